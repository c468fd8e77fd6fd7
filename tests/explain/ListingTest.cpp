/*
 * The listing's check that the grammar rows and their descriptions agree, and its two forms.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <list>
#include <string>
#include <vector>

#include "CommandController.h"
#include "Descriptions.h"
#include "Listing.h"

namespace android {
namespace tavrin {
namespace explain {
namespace {

// Runs listRows over the three real command objects, with descriptions each test supplies. list()
// returns the error messages and leaves the produced rows in |rows|.
class ListingTest : public ::testing::Test {
protected:
    std::vector<std::string> list(const std::vector<Description>& descriptions) {
        // Some tests call list() more than once, so rows of an earlier call must not stay behind.
        rows.clear();
        return listRows(commands, descriptions, &rows);
    }

    FirewallCmd firewall;
    ThrottleCmd throttle;
    NetworkCmd network;
    // Bare pointers to the three members above, which are declared first and so outlive the list.
    // The order matters: EveryRowHasItsDescription expects firewall in the first row and network
    // in the last.
    std::list<CommandDispatch*> commands{&firewall, &throttle, &network};
    const std::vector<Description> all{std::begin(kDescriptions), std::end(kDescriptions)};
    std::vector<ListRow> rows;
};

// The first match wins, and null means no such row. The pointer goes into |rows|, so it is good
// only until that vector changes.
const ListRow* find(const std::vector<ListRow>& rows, const std::string& command,
                    const std::string& subcommand) {
    for (const ListRow& r : rows) {
        if (r.command == command && r.subcommand == subcommand) return &r;
    }
    return nullptr;
}

TEST_F(ListingTest, EveryRowHasItsDescription) {
    EXPECT_TRUE(list(all).empty());
    ASSERT_EQ(all.size(), rows.size());
    for (const ListRow& r : rows) EXPECT_FALSE(r.description.empty()) << r.subcommand;
    EXPECT_EQ("firewall", rows.front().command);
    EXPECT_EQ("network", rows.back().command);
}

TEST_F(ListingTest, DriftEitherWayIsReported) {
    std::vector<Description> missing;
    for (const Description& d : all) {
        // Comparing the whole error vector proves that the one dropped description gives one
        // message and nothing else.
        if (std::string(d.subcommand) != "priority_set_uid.N") missing.push_back(d);
    }
    EXPECT_EQ(std::vector<std::string>({"firewall priority_set_uid.N has no description"}),
              list(missing));

    std::vector<Description> extra = all;
    // The command exists and only the subcommand is unknown, so the pair has to be checked, not
    // the command alone.
    extra.push_back({"throttle", "get", "", "Nothing."});
    EXPECT_EQ(std::vector<std::string>({"the description of throttle get names no grammar row"}),
              list(extra));
}

// Word counts include the command and the subcommand: "throttle cat" counts 4, which leaves two
// arguments, and "throttle set" takes three. Each case swaps the arguments of one throttle row and
// keeps the other descriptions, so an error can come only from that swap.
TEST_F(ListingTest, ArgumentsMustFitTheWordCounts) {
    const struct {
        const char* subcommand;
        const char* arguments;
        bool fits;
    } cases[] = {
            {"set", "<interface> <rx_kbit> <tx_kbit>", true},
            {"set", "<interface> <rx_kbit>", false},                      // a word short
            {"set", "<interface> <rx_kbit> <tx_kbit> <x>", false},        // a word too many
            {"set", "<interface> <rx_kbit> <tx_kbit> [word...]", false},  // takes no more
            {"set", "<interface> rx <tx_kbit>", false},                   // not a name
            {"cat", "<interface> <rx|tx>", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.subcommand) + " " + c.arguments);
        std::vector<Description> changed;
        for (const Description& d : all) {
            bool mine = std::string(d.command) == "throttle" &&
                        d.subcommand == std::string(c.subcommand);
            changed.push_back(mine ? Description{d.command, d.subcommand, c.arguments, d.text} : d);
        }
        std::vector<std::string> errors = list(changed);
        // A case that should fail but passes has no errors, hence the test before errors[0].
        EXPECT_EQ(c.fits, errors.empty()) << (errors.empty() ? "" : errors[0]);
    }
    // Variable counts need the trailing "[word...]", and only there.
    std::vector<Description> changed;
    for (const Description& d : all) {
        bool forward = std::string(d.subcommand) == "forward";
        // Six placeholders and the two command words make 8, the lowest count of the row. That is
        // still refused, because the row goes on to 25 words and the text lacks the trailing part.
        changed.push_back(
                forward ? Description{d.command, d.subcommand, "<a> <b> <c> <d> <e> <f>", d.text}
                        : d);
    }
    EXPECT_EQ(std::vector<std::string>({"network forward: the arguments \"<a> <b> <c> <d> <e> "
                                        "<f>\" do not fit its word counts "
                                        "8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25"}),
              list(changed));
}

TEST_F(ListingTest, CountsAndUsageAsTheGrammarHasThem) {
    // Called only to fill |rows|; the errors are checked in the tests above.
    list(all);
    const struct {
        const char* command;
        const char* subcommand;
        std::string counts;
        std::string usage;
    } cases[] = {
            {"firewall", "get_usb_client", "3", "Missing command using firewall get_usb_client"},
            {"firewall", "set_nsiot_firewall",
             "2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25", ""},
            {"firewall", "priority_clear_uid.N", "3",
             "[Booster]: firewall priority_clear_uid <uid>"},
            {"throttle", "cat", "4", "Missing command using throttle cat"},
            {"network", "forward", "8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25",
             "Missing command using network forward"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subcommand);
        const ListRow* r = find(rows, c.command, c.subcommand);
        // Has to be an ASSERT, since the lines below dereference |r|.
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(c.counts, r->counts);
        EXPECT_EQ(c.usage, r->usage);
    }
}

TEST(ListingFormsTest, TextFieldsAndMarkdownCells) {
    std::vector<ListRow> rows = {
            {"network", "forward", "8,9,10", "Missing command using network forward", "a|b <x>",
             "<on|off> [word...]"},
            {"firewall", "clear_fw_chain", "3,4", "x|y", "", ""},
    };
    // Text fields stay unescaped, and empty ones keep their tabs, so a row splits into six fields
    // even when the last two are empty.
    EXPECT_EQ(
            "network\tforward\t8,9,10\tMissing command using network forward\ta|b <x>\t"
            "<on|off> [word...]\n"
            "firewall\tclear_fw_chain\t3,4\tx|y\t\t\n",
            listText(rows));
    // Counts are shortened here: the run 8,9,10 becomes 8-10, while the pair 3,4 is only spaced. A
    // pipe would end a table cell, so it is escaped even inside backquotes; angle brackets become
    // entities only outside them, as code spans show entities literally.
    EXPECT_EQ(
            "| command | words | usage line | what it changes |\n"
            "| --- | --- | --- | --- |\n"
            "| `network forward <on\\|off> [word...]` | 8-10 | "
            "`Missing command using network forward` | a\\|b &lt;x&gt; |\n"
            "| `firewall clear_fw_chain` | 3, 4 | `x\\|y` |  |\n",
            markdownTable(rows));
}

}  // namespace
}  // namespace explain
}  // namespace tavrin
}  // namespace android
