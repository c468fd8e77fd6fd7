/*
 * The grammar rows the handlers list are the grammar: each row takes exactly the word counts it
 * names, and every other count logs its usage line.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CommandTest.h"
#include "PriorityEvents.h"

namespace android {
namespace tavrin {
namespace testing {
namespace {

class GrammarRowsTest : public CommandTest {
protected:
    void SetUp() override {
        resetPriorityCounters(gCommandController->firewallController);
        CommandTest::SetUp();
    }
    void TearDown() override { resetPriorityCounters(gCommandController->firewallController); }
};

bool logged(const std::string& text) {
    for (const LogLine& l : FakePlatform::get().logs) {
        if (l.text == text) return true;
    }
    return false;
}

TEST_F(GrammarRowsTest, EachRowTakesExactlyItsWordCounts) {
    const int most = CommandService::kMaxWords - 1;
    size_t rows = 0;
    for (const CommandDispatch* handler : service.commands()) {
        for (const GrammarRow& row : handler->grammar()) {
            ++rows;
            // A prefix row is reached with a group word.
            std::string word = std::string(row.subcommand) + (row.prefix ? ".1" : "");
            int maxWords = row.maxWords == kAnyWords ? most : row.maxWords;
            ASSERT_GE(row.minWords, 2) << word;
            ASSERT_LE(row.minWords, maxWords) << word;
            for (int n = 2; n <= most; ++n) {
                std::string line = std::string("tavrin ") + handler->commandWord + " " + word;
                // "rx" is a word every argument position takes.
                for (int i = 2; i < n; ++i) line += " rx";
                SCOPED_TRACE(line);
                fake().clearRecords();
                dispatch(line);
                bool taken = n >= row.minWords && n <= maxWords;
                if (row.usage.empty()) {
                    EXPECT_TRUE(taken);
                } else {
                    EXPECT_EQ(!taken, logged(row.usage));
                }
            }
        }
    }
    EXPECT_EQ(27u, rows);
}

}  // namespace
}  // namespace testing
}  // namespace tavrin
}  // namespace android
