/*
 * The dispatcher: how a line is split, checked and routed, with the exact log lines and reply.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BlockedThread.h"
#include "CommandController.h"
#include "CommandService.h"
#include "CommandTest.h"
#include "FakePlatform.h"

namespace android {
namespace tavrin {
namespace testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Case {
    const char* name;
    std::string line;
    bool reply;
    std::vector<std::string> logs;
};

class DispatchTest : public CommandTest {
protected:
    // A line refused before any handler: its reply and log lines, and no run.
    void expectNoHandler(const Case& c) {
        SCOPED_TRACE(c.name);
        fake().reset();
        EXPECT_EQ(c.reply, dispatch(c.line));
        EXPECT_EQ(c.logs, fake().logLines());
        EXPECT_THAT(fake().execCalls, IsEmpty());
    }
};

const std::string kControlCharacter = "6 TavrinService Command contains a control character\n";
const std::string kQuote = "6 TavrinService Command contains a double quote\n";
const std::string kNonAscii = "6 TavrinService Command contains a non-ASCII character";

std::string words(int n) {
    // "tavrin network forward enable wlan0 ccmni0 10.1.0.0/16 100 2" and filler words: the
    // network handler ignores words after the eighth, so the line reaches a real run.
    std::string line = "tavrin network forward enable wlan0 ccmni0 10.1.0.0/16 100 2";
    for (int i = 9; i < n; ++i) line += " x";
    return line;
}

TEST_F(DispatchTest, LinesThatReachNoHandler) {
    const std::vector<Case> cases = {
            {"empty", "", false, {"6 TavrinService Command is empty\n"}},
            {"blanks only", "     ", false, {"6 TavrinService Command is empty\n"}},
            {"program word alone", "tavrin", false, {"6 TavrinService Missing command tavrin\n"}},
            {"program word and blanks",
             "  tavrin  ",
             false,
             {"6 TavrinService Missing command tavrin\n"}},
            {"wrong program word",
             "shell firewall set_nsiot_firewall",
             false,
             {"6 TavrinService unknown command shell\n"}},
            {"program word case",
             "Tavrin firewall",
             false,
             {"6 TavrinService unknown command Tavrin\n"}},
            {"command word case",
             "tavrin Firewall set_nsiot_firewall",
             false,
             {"6 TavrinService unknown command tavrin\n"}},
            {"unknown command word",
             "tavrin nosuch x",
             false,
             {"6 TavrinService unknown command tavrin\n"}},
            {"27 words",
             words(27),
             false,
             {"6 TavrinService Command contains too many parameters\n"}},
            {"27 words, any first word",
             "x" + words(27).substr(6),
             false,
             {"6 TavrinService Command contains too many parameters\n"}},
            // A control character refuses the line: checked before the line is seen as
            // empty or its first word compared, but after the word limit.
            {"the forged rule lines",
             "tavrin firewall set_volte_nsiot_firewall x\n-A\tINPUT",
             false,
             {kControlCharacter}},
            {"forged words after the address",
             "tavrin firewall set_udp_forwarding rndis0 cc\n-I\tOUTPUT 192.168.42.129",
             false,
             {kControlCharacter}},
            {"a control character alone", "\t", false, {kControlCharacter}},
            {"blanks around a newline", "  \n  ", false, {kControlCharacter}},
            {"an unknown program word", "shell\tfirewall", false, {kControlCharacter}},
            {"the program word alone", "tavrin\n", false, {kControlCharacter}},
            {"an unknown command word", "tavrin nosuch\x7f", false, {kControlCharacter}},
            {"27 words and a newline",
             words(27) + "\n",
             false,
             {"6 TavrinService Command contains too many parameters\n"}},
            {"27 words, the byte in the first",
             "\x01" + words(27),
             false,
             {"6 TavrinService Command contains too many parameters\n"}},
            {"26 words", words(26) + "\t", false, {kControlCharacter}},
            // Every byte received counts: what stands before a zero byte must not run.
            {"a zero byte after the program word",
             std::string("tavrin\0 firewall x", 18),
             false,
             {kControlCharacter}},
            {"a zero byte after a whole command",
             std::string("tavrin firewall priority_set_uid 10010\0; anything", 50),
             false,
             {kControlCharacter}},
            {"a zero byte at the end",
             std::string("tavrin firewall set_nsiot_firewall\0", 35),
             false,
             {kControlCharacter}},
            // The words end at the zero byte: only those before it are counted.
            {"27 words, then a zero byte",
             words(27) + std::string("\0", 1),
             false,
             {"6 TavrinService Command contains too many parameters\n"}},
            {"26 words, then a zero byte and more",
             words(26) + std::string("\0 x x", 5),
             false,
             {kControlCharacter}},
            // A double quote: after the control characters, before everything else.
            {"a quote in an interface word",
             "tavrin firewall set_volte_nsiot_firewall cc\"x",
             false,
             {kQuote}},
            {"quoted words in an interface word",
             "tavrin firewall set_udp_forwarding rndis0 cc\"\"-j\"\"DROP\" 192.168.42.129",
             false,
             {kQuote}},
            {"a quote alone", "\"", false, {kQuote}},
            {"a quoted program word", "\"tavrin\" firewall set_nsiot_firewall", false, {kQuote}},
            {"a quote and a control character", "tavrin \"\tx", false, {kControlCharacter}},
            {"27 words and a quote",
             words(27) + "\"",
             false,
             {"6 TavrinService Command contains too many parameters\n"}},
    };
    for (const auto& c : cases) expectNoHandler(c);
}

// Wherever a control character, a zero byte or a double quote stands, the line is refused.
TEST_F(DispatchTest, ControlCharactersRefuseTheLineWhereverTheyStand) {
    const std::string line = "tavrin firewall set_udp_forwarding rndis0 ccmni1 192.168.42.129";
    ASSERT_TRUE(dispatch(line));  // the line itself runs
    struct Where {
        const char* name;
        size_t offset;  // where the byte goes into |line|
    };
    const Where places[] = {
            {"before the program word", 0}, {"in the program word", 3},
            {"after the program word", 6},  {"in the command word", 11},
            {"in an argument", 40},         {"at the end", line.size()},
    };
    for (char byte : {'\0', '\t', '\n', '\r', '\x01', '\x1f', '\x7f', '"'}) {
        for (const Where& where : places) {
            SCOPED_TRACE("byte " + std::to_string(byte));
            std::string bad = line;
            bad.insert(where.offset, 1, byte);
            expectNoHandler({where.name, bad, false, {byte == '"' ? kQuote : kControlCharacter}});
        }
    }
}

// A line is ASCII: any byte above 0x7F refuses it, right after the control characters. Format
// characters such as U+FEFF and U+202E passed and reached tc's words and the log as they were.
TEST_F(DispatchTest, BytesBeyondAsciiRefuseTheLine) {
    struct Bytes {
        const char* name;
        std::string bytes;
    };
    const Bytes bytes[] = {
            {"0x80, the first byte beyond", "\x80"},
            {"0xff, the last", "\xff"},
            {"U+FEFF", "\xef\xbb\xbf"},
            {"U+202E", "\xe2\x80\xae"},
            {"U+00A0", "\xc2\xa0"},
            {"CSI, a C1 control", "\xc2\x9b"},
            {"a letter", "\xc3\xa9"},
            {"U+10FFFF", "\xf4\x8f\xbf\xbf"},
            {"an overlong form", "\xc0\x80"},
            {"a sequence cut short", "\xe2\x82"},
    };
    for (const auto& c : bytes) {
        // In a word that would run, in the program word, and after a whole command.
        for (const std::string& line :
             {"tavrin throttle set ccmni0" + c.bytes + " -1 -1",
              "tavrin firewall set_plmn_iface_rule ccmni 1" + c.bytes + " deny",
              "tavrin" + c.bytes + " firewall set_nsiot_firewall",
              "tavrin firewall set_nsiot_firewall " + c.bytes}) {
            expectNoHandler({c.name, line, false, {kNonAscii}});
        }
    }
    // The control character is named where both stand, whichever comes first; and before a
    // double quote. 0x7F itself is a control character.
    expectNoHandler({"both", "tavrin \xef\xbb\xbf firewall\t", false, {kControlCharacter}});
    expectNoHandler({"0x7f", "tavrin firewall\x7f", false, {kControlCharacter}});
    expectNoHandler({"and a quote", "tavrin \"\xc3\xa9", false, {kNonAscii}});
    // Before the word limit nothing is looked at.
    expectNoHandler({"27 words",
                     words(27) + "\xc3\xa9",
                     false,
                     {"6 TavrinService Command contains too many parameters\n"}});
}

TEST_F(DispatchTest, HandlerResultsBecomeTheReply) {
    const std::vector<Case> cases = {
            // The handler sees its own word as argv[0]: argc 1 here.
            {"handler result -1",
             "tavrin firewall",
             false,
             {"6 TavrinDispatch Missing command using firewall\n",
              "6 TavrinService run command firewall failed\n"}},
            {"handler result 1",
             "tavrin firewall priority_set_uid.12 123",
             false,
             {"4 TavrinFirewall [Booster]: boosterConfigByUid, group: 12, set: 1, uid: 123",
              "4 TavrinFirewall [Booster]: boosterConfigByUid, unsupported group: 12",
              "6 TavrinService run command firewall failed\n"}},
            {"handler result 0",
             "tavrin throttle cat wlan0 tx",
             true,
             {"4 TavrinThrottle getInterfaceTxThrottle wlan0"}},
            {"blanks before, between and after",
             "  tavrin   throttle   cat  wlan0   rx  ",
             true,
             {"4 TavrinThrottle getInterfaceRxThrottle wlan0"}},
            // A wrong word count in the priority rows fails, though its line is a usage line.
            {"usage line",
             "tavrin firewall priority_set_uid",
             false,
             {"6 TavrinDispatch Usage: firewall priority_set_uid <uid>",
              "6 TavrinService run command firewall failed\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake().reset();
        EXPECT_EQ(c.reply, dispatch(c.line));
        EXPECT_EQ(c.logs, fake().logLines());
    }
}

TEST_F(DispatchTest, TwentySixWordsReachTheHandler) {
    EXPECT_TRUE(dispatch(words(26)));
    const std::string fwd = "/system/bin/iptables-wrapper-1.0 -w -t filter -I oem_fwd";
    EXPECT_THAT(fake().execLines(),
                ElementsAre("/system/bin/ndc-wrapper-1.0 ipfwd enable ipsec",
                            "/system/bin/iptables-wrapper-1.0 -w -t mangle -I oem_mangle_pre -i "
                            "wlan0 -j MARK --set-mark 0x10000",
                            "/system/bin/ip6tables-wrapper-1.0 -w -t mangle -I oem_mangle_pre -i "
                            "wlan0 -j MARK --set-mark 0x10000",
                            fwd + " -i wlan0 -o ccmni0 -j ACCEPT",
                            "/system/bin/ip6tables-wrapper-1.0 -w -t filter -I oem_fwd -i wlan0 -o "
                            "ccmni0 -j ACCEPT",
                            "/system/bin/iptables-wrapper-1.0 -w -t filter -I oem_out -o ccmni0 -m "
                            "mark --mark 0x10000 -j ACCEPT",
                            "/system/bin/ip6tables-wrapper-1.0 -w -t filter -I oem_out -o ccmni0 "
                            "-m mark --mark 0x10000 -j ACCEPT",
                            "/system/bin/iptables-wrapper-1.0 -w -t filter -I oem_input -i ccmni0 "
                            "-j ACCEPT",
                            "/system/bin/ip6tables-wrapper-1.0 -w -t filter -I oem_input -i "
                            "ccmni0 -j ACCEPT",
                            "/system/bin/ip-wrapper-1.0 -4 route add 10.1.0.0/16 dev ccmni0 table "
                            "100"));
}

TEST_F(DispatchTest, OneCommandRunsAtATime) {
    const std::string line = words(9);  // ten runs
    std::mutex m;
    std::vector<pid_t> runners;  // the thread of each run, in order
    std::atomic<pid_t> secondTid{0};
    bool secondReply = false;
    std::thread second;
    fake().execHandler = [&](const std::vector<std::string>&) {
        bool first;
        {
            std::lock_guard<std::mutex> lock(m);
            first = runners.empty();
            runners.push_back(threadId());
        }
        if (first) {
            // Hold the first run until a second command either runs too (the fault) or sleeps
            // on the dispatcher's lock.
            second = std::thread([&] {
                secondTid = threadId();
                secondReply = dispatch(line);
            });
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(m);
                    if (runners.size() > 1) break;
                }
                if (secondTid != 0 && sleepsOnLock(secondTid)) break;
                std::this_thread::yield();
            }
        }
        return ExecResult{0, 0};
    };
    EXPECT_TRUE(dispatch(line));
    second.join();
    EXPECT_TRUE(secondReply);

    // All ten runs of the first command, then all ten of the second.
    std::vector<pid_t> expected(10, threadId());
    expected.insert(expected.end(), 10, secondTid.load());
    EXPECT_EQ(expected, runners);
}

TEST_F(DispatchTest, HandlerMayChangeItsWordsInPlaceWithoutHarm) {
    // The booster form cuts its word at the '.', inside the dispatcher's own copy.
    std::string line = "tavrin firewall priority_set_uidx 123";
    EXPECT_TRUE(dispatch(line));
    EXPECT_EQ("tavrin firewall priority_set_uidx 123", line);
    EXPECT_THAT(fake().logLines(),
                ElementsAre("6 TavrinDispatch [Booster]: old cmd priority_set_uidx, not "
                            "integrated now\n"));
}

}  // namespace
}  // namespace testing
}  // namespace tavrin
}  // namespace android
