// Command lines as binder delivers them, on a real kernel: the client's library carries a line as
// UTF-16, decoded the platform's way, and the daemon reads what that gives back. Bytes that are
// not well-formed UTF-8 reach the dispatcher changed, and its checks then meet the changed line:
// an overlong blank splits words, an overlong newline or quote is refused as the plain one is,
// and whatever else arrives beyond ASCII is refused as such.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Sandbox.h"

namespace android::tavrin {
namespace {

using ::testing::HasSubstr;
using Lines = std::vector<std::string>;

class BinderTextTest : public SandboxTest {};

// Sends |line|, every byte as it is, as one call: 0 for true, 1 for false, 2 for no call.
int oneCall(const Sandbox& sb, const std::string& line) {
    const std::string input = sb.root() + "/one-call-line";
    std::ofstream(input, std::ios::binary) << line;
    return sb.run(std::string(TAVRIN_E2E_ONE_CALL) + " < " + input).exitCode;
}

std::string filters(const Sandbox& sb) {
    return sb.save(Family::V4, "filter") + sb.save(Family::V6, "filter");
}

TEST_F(BinderTextTest, TheDispatcherMeetsTheLineAsTheDecodingGivesItBack) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    const std::string before = filters(sb);
    struct Case {
        const char* what;
        std::string line;
        int result;
        std::string logged;  // what the daemon writes for it; for no call, nothing
    } cases[] = {
            // 0xc3 leads two bytes, and 0x28 gives its low six bits: U+00E8.
            {"a lead byte before ASCII", "\xc3\x28 firewall x", 1,
             "Command contains a non-ASCII character"},
            {"an overlong newline", "tavrin firewall set_uid_fw_rule 10124\xc0\x8a mobile allow", 1,
             "Command contains a control character"},
            {"an overlong quote",
             "tavrin firewall clear_fw_chain oem\xc0\xa2"
             "cta_all",
             1, "Command contains a double quote"},
            // A stray continuation byte stands for itself: U+0080.
            {"a lone continuation byte", "tavrin firewall set_volte_nsiot_firewall cc\x80", 1,
             "Command contains a non-ASCII character"},
            // A surrogate, or a value past U+10FFFF, arrives as lone surrogates.
            {"a surrogate", "tavrin firewall set_volte_nsiot_firewall cc\xed\xa0\x80", 1,
             "Command contains a non-ASCII character"},
            {"past U+10FFFF", "tavrin firewall set_volte_nsiot_firewall cc\xf4\x90\x80\x80", 1,
             "Command contains a non-ASCII character"},
            // The control character is named where both stand.
            {"an overlong newline beyond ASCII", "tavrin firewall x\xc0\x8a\xc3\xa9", 1,
             "Command contains a control character"},
            // The client's library refuses it: no call is made.
            {"a line cut inside a sequence", "tavrin firewall x\xe2\x82", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t logged = sb.log().size();
        EXPECT_EQ(oneCall(sb, c.line), c.result) << sb.log();
        const std::string added = sb.log().substr(logged);
        if (c.logged.empty()) {
            EXPECT_EQ(added, "");
        } else {
            EXPECT_THAT(added, HasSubstr(c.logged));
        }
        EXPECT_EQ(filters(sb), before);
    }

    // Overlong blanks arrive as blanks: six words, and the rule is in.
    EXPECT_EQ(oneCall(sb,
                      "tavrin\xc0\xa0"
                      "firewall\xc0\xa0set_uid_fw_rule\xc0\xa0"
                      "10123\xc0\xa0"
                      "mobile\xc0\xa0"
                      "allow"),
              0)
            << sb.log();
    for (Family f : {Family::V4, Family::V6}) {
        EXPECT_EQ(sb.chain(f, "filter", "oem_cta_mobile"),
                  (Lines{"-A oem_cta_mobile -m owner --uid-owner 10123 -j DROP"}));
    }
}

}  // namespace
}  // namespace android::tavrin
