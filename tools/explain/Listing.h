/*
 * The command listing: every subcommand of the command words from the handlers' own grammar
 * rows, with what it changes from the descriptions, as TAB-separated lines or a Markdown table.
 */
#pragma once

#include <list>
#include <string>
#include <vector>

#include "CommandController.h"
#include "Descriptions.h"

namespace android {
namespace tavrin {
namespace explain {

struct ListRow {
    std::string command;
    std::string subcommand;  // a prefix row as "<word>.N"
    std::string counts;      // the word counts taken, from the command word on: "3", "8,9,...,25"
    std::string usage;       // without its newline
    std::string description;
    std::string arguments;  // the words after the subcommand, as the descriptions name them
};

// |text| without the newline that ends most log lines.
std::string withoutNewline(const std::string& text);

// The rows of every handler's grammar, in the dispatcher's order, with their descriptions.
// Returns what disagrees, a line for each row without a description, each description that
// names no row and each whose arguments do not fit the row's word counts; empty when they agree.
std::vector<std::string> listRows(const std::list<CommandDispatch*>& commands,
                                  const std::vector<Description>& descriptions,
                                  std::vector<ListRow>* rows);

// One line per row, six TAB-separated fields: command, subcommand, counts, usage, description,
// arguments.
std::string listText(const std::vector<ListRow>& rows);
// The same as a Markdown table; runs of three or more counts shown as "a-b".
std::string markdownTable(const std::vector<ListRow>& rows);

}  // namespace explain
}  // namespace tavrin
}  // namespace android
