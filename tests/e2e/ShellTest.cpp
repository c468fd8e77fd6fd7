// tools/try as a user meets it: typed at in a real pseudo-terminal, with line editing, history
// and completion, against the real daemon in a sandbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Sandbox.h"
#include "TestTime.h"
#include "Watchdog.h"

namespace android::tavrin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const auto kPatience = test::scaled(std::chrono::seconds(60));
constexpr char kPrompt[] = "tavrin> ";
// What the shell writes, and then blanks out, while a slow look at the device goes on: a
// loaded machine's transcript holds it where an idle one's does not.
constexpr char kProgress[] = "reading the device...\r                     \r";

std::string parentOf(const std::string& path) {
    return std::filesystem::path(path).parent_path().string();
}

// tools/try on a terminal of its own, run from the repository (so that file names are there to
// be wrongly completed), with HOME set to |home|.
class Terminal {
public:
    Terminal(const std::string& home, const std::string& name,
             const std::vector<std::string>& options = {})
        : name_(name) {
        // The shell is killed with the binary; its sandbox goes this way.
        teardown_ = test::onEnd([name] { Sandbox::tool({"down", name}); });
        std::vector<std::string> programs = Sandbox::programs();
        const std::string daemon = programs[1];
        const std::string tools = parentOf(Sandbox::toolPath());
        std::vector<std::string> args = {tools + "/try", "--no-build",
                                         "--build-dir",  parentOf(parentOf(daemon)),
                                         "--name",       name};
        args.insert(args.end(), programs.begin(), programs.end());
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);

        pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            setenv("HOME", home.c_str(), 1);
            setenv("TERM", "dumb", 1);
            if (chdir(parentOf(tools).c_str()) == 0) execv(argv[0], argv.data());
            _exit(127);
        }
    }

    ~Terminal() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);  // the shell tears its sandbox down
            if (wait() < 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (fd_ >= 0) close(fd_);
        Sandbox::tool({"down", name_});
        test::forgetTeardown(teardown_);
    }

    bool started() const { return pid_ > 0; }

    void type(const std::string& keys) {
        ssize_t written = write(fd_, keys.data(), keys.size());
        EXPECT_EQ(written, static_cast<ssize_t>(keys.size()));
    }

    // Reads until |text| has appeared after what earlier calls matched; true when it did.
    bool expect(const std::string& text) {
        test::noteStep("the shell's output: waiting for \"" + text + "\"");
        auto deadline = std::chrono::steady_clock::now() + kPatience;
        size_t found;
        while ((found = out_.find(text, mark_)) == std::string::npos) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                deadline - std::chrono::steady_clock::now())
                                                .count());
            pollfd p = {fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) break;
            char buf[4096];
            ssize_t n = read(fd_, buf, sizeof(buf));
            if (n <= 0) break;
            out_.append(buf, n);
            for (size_t at; (at = out_.find(kProgress, mark_)) != std::string::npos;) {
                out_.erase(at, sizeof(kProgress) - 1);
            }
        }
        if (found == std::string::npos) {
            ADD_FAILURE() << "no \"" << text << "\" in what followed:\n" << out_.substr(mark_);
            return false;
        }
        mark_ = found + text.size();
        return true;
    }

    // Where the reading stands, and what was read from |from| up to there.
    size_t mark() const { return mark_; }
    std::string readSince(size_t from) const { return out_.substr(from, mark_ - from); }

    // Reads until a line beginning with |text| has appeared after what earlier calls matched.
    bool expectLine(const std::string& text) {
        while (expect(text)) {
            size_t start = mark_ - text.size();
            if (start == 0 || out_[start - 1] == '\n') return true;
        }
        return false;
    }

    // Types |keys|, then reads until each of |texts| has appeared in order and, with |prompt|,
    // the prompt after them.
    bool answer(const std::string& keys, const std::vector<std::string>& texts,
                bool prompt = true) {
        type(keys);
        for (const std::string& text : texts) {
            if (!expect(text)) return false;
        }
        return !prompt || expect(kPrompt);
    }

    // The shell's exit status once it has ended; -1 when it is still running after a while.
    int wait() {
        test::noteStep("waiting for the shell (pid " + std::to_string(pid_) + ") to end");
        auto deadline = std::chrono::steady_clock::now() + kPatience;
        int status = 0;
        pid_t ended;
        while ((ended = waitpid(pid_, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            usleep(20000);
        }
        if (ended != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    std::string name_;
    pid_t pid_ = -1;
    int fd_ = -1;
    int teardown_ = 0;  // the watchdog's
    std::string out_;
    size_t mark_ = 0;
};

class ShellTest : public SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        char dir[] = "/tmp/tavrin-shell-home-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        home_ = dir;
        teardown_ = test::onEnd([home = home_] { std::filesystem::remove_all(home); });
    }
    void TearDown() override {
        if (!home_.empty()) std::filesystem::remove_all(home_);
        test::forgetTeardown(teardown_);
    }

    std::string name(int session) const {
        return "pty" + std::to_string(getpid()) + "-" + std::to_string(session);
    }

    std::string home_;
    int teardown_ = 0;  // the watchdog's
};

TEST_F(ShellTest, TypedLinesReachTheDaemonAsTyped) {
    const std::string rule =
            "-A oem_priou -m owner --uid-owner 10010 -j MARK --set-xmark 0x80000000/0x80000000\r\n";
    {
        Terminal t(home_, name(1));
        ASSERT_TRUE(t.started());
        ASSERT_TRUE(t.expect(kPrompt));

        // Ctrl-V Tab puts a tab inside the word and the line goes as typed: the daemon refuses
        // it, and the false reply comes with the daemon's reason.
        ASSERT_TRUE(t.answer(
                "tavrin\x16\tfirewall x\r",
                {"\r\nfalse\r\nE TavrinService: Command contains a control character\r\n"}));

        // Ctrl-C drops the half-typed line and the shell stays: only "tavrin" is sent.
        ASSERT_TRUE(t.answer("tavrin fire", {"tavrin fire"}, false));
        ASSERT_TRUE(t.answer("\x03", {"^C\r\n"}));
        ASSERT_TRUE(
                t.answer("tavrin\r", {"\r\nfalse\r\nE TavrinService: Missing command tavrin\r\n"}));

        // Tab completes the command, subcommand and interface words, and never a file name.
        ASSERT_TRUE(t.answer("tavrin fire\tget_usb_c\trndi\t\r",
                             {"tavrin firewall get_usb_client rndis0 \r\n",
                              "W TavrinFirewall: can't find rndis0 client!\r\n"}));
        ASSERT_TRUE(t.answer("CMake\t\r", {"\r\nfalse\r\nE TavrinService: unknown command CMake\r\n"
                                           "(a command line begins with the program word tavrin"}));
        // The daemon names only "tavrin"; the shell says which word it did not know.
        ASSERT_TRUE(t.answer("tavrin firewal x\r",
                             {"\r\nfalse\r\nE TavrinService: unknown command tavrin\r\n"
                              "(no command word \"firewal\": after tavrin comes firewall, "
                              "throttle or network)\r\n"}));

        // Completion by position: a choice of the grammar where it takes one, interfaces only
        // where it takes an interface.
        size_t from = t.mark();
        ASSERT_TRUE(t.answer("tavrin network forward \t\t", {"disable", "enable"}, false));
        EXPECT_THAT(t.readSince(from), Not(HasSubstr("ccmni0")));
        ASSERT_TRUE(t.answer("e\twl\t", {"forward enable wlan0 "}, false));
        ASSERT_TRUE(t.answer("\x03", {"^C\r\n"}));
        ASSERT_TRUE(t.answer("tavrin firewall set_uid_fw_rule 10010 m\ta\t",
                             {"set_uid_fw_rule 10010 mobile allow "}, false));
        ASSERT_TRUE(t.answer("\x03", {"^C\r\n"}));
        ASSERT_TRUE(t.answer("tavrin throttle cat modem t\t\r",
                             {"tavrin throttle cat modem tx \r\ntrue\r\n"
                              "(the reply form answers 200 4294967295: the modem tx rate the "
                              "daemon holds, -1 as unsigned)\r\n"}));
        // Tab after throttle cat offers modem beside the interfaces.
        ASSERT_TRUE(t.answer("tavrin throttle cat mo\t", {"tavrin throttle cat modem "}, false));
        ASSERT_TRUE(t.answer("\x03", {"^C\r\n"}));
        // A mistyped subcommand is named, with the one meant.
        ASSERT_TRUE(t.answer("tavrin firewall priority_set_ui 10010\r",
                             {"\r\nfalse\r\n",
                              "(no subcommand \"priority_set_ui\" of firewall: "
                              "did you mean priority_set_uid? help firewall "
                              "lists them)\r\n"}));
        // clear clears the screen; nothing goes to the daemon.
        from = t.mark();
        ASSERT_TRUE(t.answer("clear\r", {"clear\r\n\x1b[H\x1b[2J"}));
        EXPECT_THAT(t.readSince(from), Not(HasSubstr("false")));

        // tc's own words, which the daemon discards, come with the daemon's line for the run.
        ASSERT_TRUE(t.answer("tavrin throttle set wlan9 100 100\r",
                             {"\r\nfalse\r\ntc-wrapper-1.0 qdisc del dev wlan9 root: Cannot find "
                              "device \"wlan9\"\r\n"
                              "E TavrinThrottle: Fail to execute qdisc del dev wlan9 root\r\n"}));

        // Every row names its arguments, the booster group forms and the variable rows too.
        ASSERT_TRUE(t.answer("help\r", {"  tavrin firewall set_nsiot_firewall [word...]\r\n",
                                        "  tavrin firewall priority_set_uid <uid>\r\n",
                                        "  tavrin firewall priority_set_uid.N <uid>\r\n",
                                        "  tavrin throttle set <interface> <rx_kbit> <tx_kbit>\r\n",
                                        "  show ", "  up IF..."}));
        ASSERT_TRUE(
                t.answer("help set_uid_fw_rule\r",
                         {"  tavrin firewall set_uid_fw_rule <uid> <mobile|all> <allow|deny>\r\n"
                          "      allow INSERTS the uid's DROP rule"}));
        ASSERT_TRUE(t.answer("help priority_set_uid.2\r",
                             {"  tavrin firewall priority_set_uid.N <uid>\r\n"}));
        // Completion offers a group form with its number, never a literal ".N".
        ASSERT_TRUE(
                t.answer("tavrin firewall priority_set_uid.\t\t", {"priority_set_uid.1 "}, false));
        ASSERT_TRUE(t.answer("\x03", {"^C\r\n"}));

        // After the kernel, what changed in the daemon's memory.
        ASSERT_TRUE(t.answer("tavrin firewall priority_set_uid 10010\r",
                             {"\r\ntrue\r\niptables filter changed:\r\n+ " + rule +
                              "ip6tables filter changed:\r\n+ " + rule +
                              "daemon changed:\r\n"
                              "- priority counters: uid 0, five-tuple 0, total 0\r\n"
                              "+ priority counters: uid 1, five-tuple 0, total 1\r\n"}));
        ASSERT_TRUE(t.answer(
                "show\r", {"interfaces:\r\n  lo up", "  ccmni0 down\r\n",
                           "  rndis0 up 192.168.42.1/24\r\n", "iptables filter:\r\n", "  " + rule,
                           "iptables nat:\r\n", "iptables mangle:\r\n", "ip6tables filter:\r\n",
                           "  " + rule, "tc:\r\n", "rules:\r\n  ipv4 0: from all lookup local\r\n",
                           "properties:\r\n  ro.build.type=userdebug\r\n",
                           "forwarding:\r\n  net.ipv4.ip_forward = 0\r\n",
                           // Last, what the daemon holds in memory.
                           "daemon:\r\n  nsiot firewall: closed\r\n",
                           "  priority counters: uid 1, five-tuple 0, total 1\r\n"}));

        ASSERT_TRUE(t.answer("tavrin firewall priority_set_uid 10020\r", {"\r\ntrue\r\n"}));
        // Ctrl-D leaves.
        ASSERT_TRUE(t.answer("\x04", {"sandbox " + name(1) + " removed"}, false));
        EXPECT_EQ(t.wait(), 0);
    }
    EXPECT_FALSE(std::filesystem::exists("/run/netns/tavrin-" + name(1)));

    // A second session recalls the first one's last line (Up) and sends it to its own daemon.
    Terminal t(home_, name(2));
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.expect(kPrompt));
    ASSERT_TRUE(t.answer("\x1b[A\r", {"tavrin firewall priority_set_uid 10020\r\ntrue\r\n"
                                      "iptables filter changed:\r\n+ -A oem_priou -m owner "
                                      "--uid-owner 10020 "}));
    ASSERT_TRUE(t.answer("exit\r", {"sandbox " + name(2) + " removed"}, false));
    EXPECT_EQ(t.wait(), 0);
}

// The README's shell session, typed as it stands: every line it shows comes, in its order ("..."
// stands for lines left out), and its command lines are the README's first examples, in order.
TEST_F(ShellTest, TheReadmeSessionAnswersAsShown) {
    std::ifstream readme(TAVRIN_E2E_README);
    ASSERT_TRUE(readme) << TAVRIN_E2E_README;
    const std::string typed = "    tavrin> ";
    std::vector<std::string> examples;
    std::vector<std::pair<std::string, std::vector<std::string>>> session;
    bool inSession = false;
    for (std::string line; std::getline(readme, line);) {
        if (session.empty() && line.rfind("    tavrin ", 0) == 0)
            examples.push_back(line.substr(4));
        if (line.rfind(typed, 0) == 0) {
            inSession = true;
            session.push_back({line.substr(typed.size()), {}});
        } else if (inSession && line.rfind("    ", 0) == 0) {
            if (line != "    ...") session.back().second.push_back(line.substr(4));
        } else if (inSession) {
            break;
        }
    }
    ASSERT_EQ(examples.size(), 4u);
    std::vector<std::string> sent;
    for (const auto& step : session) {
        if (step.first.rfind("tavrin ", 0) == 0) sent.push_back(step.first);
    }
    ASSERT_GE(sent.size(), examples.size());
    EXPECT_EQ(examples, std::vector<std::string>(sent.begin(), sent.begin() + examples.size()));

    Terminal t(home_, name(1));
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.expect("Wrappers: open"));
    ASSERT_TRUE(t.expect("Down: ccmni0 ccmni1 ccmni2 wlan0 ifb0"));
    ASSERT_TRUE(t.expect(kPrompt));
    for (const auto& [line, shown] : session) {
        SCOPED_TRACE(line);
        t.type(line + "\r");
        ASSERT_TRUE(t.expect(line + "\r\n"));
        for (const std::string& out : shown) {
            // A trailing blank may have been lost in the README; the line's start must match.
            std::string start = out.substr(0, out.find_last_not_of(' ') + 1);
            ASSERT_TRUE(t.expectLine(start));
        }
        ASSERT_TRUE(t.expect(kPrompt));
    }
}

// What happens between two lines is shown before the next one: a rule added from another
// terminal, a restart (after which the line goes to the new daemon over a new connection), a
// stop (after which a line is not sent, and the shell says how to start the daemon).
TEST_F(ShellTest, SaysWhatChangedSinceTheLastLine) {
    Terminal t(home_, name(1));
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.expect(kPrompt));
    ASSERT_TRUE(t.answer("tavrin firewall priority_set_uid 10010\r", {"\r\ntrue\r\n"}));
    ASSERT_EQ(Sandbox::tool({"exec", name(1), "--", "iptables", "-A", "oem_cta_all", "-j", "DROP"})
                      .exitCode,
              0);
    ASSERT_TRUE(t.answer("tavrin firewall priority_set_uid 10020\r",
                         {"\r\nsince the last line:\r\n  iptables filter changed:\r\n"
                          "  + -A oem_cta_all -j DROP\r\ntrue\r\n"}));

    ASSERT_EQ(Sandbox::tool({"restart", name(1)}).exitCode, 0);
    ASSERT_TRUE(t.answer("tavrin firewall priority_set_uid 10030\r",
                         {"\r\nsince the last line:\r\n  the daemon was restarted: pid ",
                          // What the old process counted is gone; the kernel kept its rules.
                          "\r\n  daemon changed:\r\n"
                          "  - priority counters: uid 2, five-tuple 0, total 2\r\n"
                          "  + priority counters: uid 0, five-tuple 0, total 0\r\n",
                          "true\r\n", "+ -A oem_priou -m owner --uid-owner 10030 "}));

    ASSERT_EQ(Sandbox::tool({"stop", name(1)}).exitCode, 0);
    const std::string stopped =
            "the daemon is stopped; tools/sandbox restart " + name(1) + " starts it\r\n";
    size_t from = t.mark();
    ASSERT_TRUE(t.answer("tavrin firewall priority_set_uid 10040\r",
                         {"\r\nsince the last line:\r\n  the daemon stopped (it was pid ",
                          "\r\n(not sent: " + stopped.substr(0, stopped.size() - 2) + ")\r\n"}));
    EXPECT_THAT(t.readSince(from), Not(HasSubstr("no reply")));
    ASSERT_TRUE(t.answer("show\r", {"daemon:\r\n  " + stopped}));

    ASSERT_EQ(Sandbox::tool({"restart", name(1)}).exitCode, 0);
    ASSERT_TRUE(t.answer(
            "tavrin firewall priority_set_uid 10050\r",
            {"\r\nsince the last line:\r\n  the daemon was started: pid ", "\r\ntrue\r\n"}));
    ASSERT_TRUE(t.answer("exit\r", {"sandbox " + name(1) + " removed"}, false));
    EXPECT_EQ(t.wait(), 0);
}

// With the stock wrappers the banner says so, and a refused run shows the wrapper's own words
// and the refused line.
TEST_F(ShellTest, StockModeShowsTheRefusedLine) {
    Terminal t(home_, name(1), {"--wrappers", "stock"});
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.expect("Wrappers: stock"));
    ASSERT_TRUE(t.expect(kPrompt));
    ASSERT_TRUE(
            t.answer("tavrin firewall clear_fw_chain fw_INPUT\r",
                     {"\r\nfalse\r\nI iptables-wrapper-1.0: NetUtilsWrapper: Unexpected "
                      "command: /system/bin/iptables -w -F fw_INPUT\r\n",
                      "E TavrinIptables: ",
                      "refused by the stock wrapper: /system/bin/iptables -w -F fw_INPUT\r\n"}));
}

}  // namespace
}  // namespace android::tavrin
