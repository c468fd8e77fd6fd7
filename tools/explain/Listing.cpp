/*
 * The command listing from the grammar rows and the descriptions.
 */
#include "Listing.h"

#include <stdlib.h>

#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "CommandService.h"

namespace android {
namespace tavrin {
namespace explain {

namespace {

// Joins the daemon's grammar rows with the table of descriptions and renders the result.
// listRows() comes first: it matches both sides by command and subcommand, fills the rows and
// returns each disagreement as a message; listText() and markdownTable() then only format those
// rows. Word counts travel between them as text such as "5,6,7", written by wordCounts() with an
// open-ended row stopped at one below the service's word limit, and parsed again by
// compactCounts() for the table.
std::string wordCounts(const GrammarRow& row) {
    int most = row.maxWords == kAnyWords ? CommandService::kMaxWords - 1 : row.maxWords;
    std::string counts;
    for (int n = row.minWords; n <= most; ++n) {
        if (!counts.empty()) counts += ',';
        counts += std::to_string(n);
    }
    return counts;
}

// Text for a table cell outside code: no column breaks, no markup.
std::string markdownCell(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Unescaped, a placeholder such as <channel> would be taken for an HTML tag and vanish
        // from the rendered text.
        if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else {
            if (c == '|' || c == '`') out += '\\';
            out += c;
        }
    }
    return out;
}

// A code span: only its column breaks need an escape.
std::string markdownCode(const std::string& text) {
    std::string out = "`";
    for (char c : text) {
        // Table columns are split before code spans are read, so the bar in <allow|deny> would end
        // the cell even between backquotes.
        if (c == '|') out += '\\';
        out += c;
    }
    return out + "`";
}

// Runs of three or more consecutive counts as "a-b".
std::string compactCounts(const std::string& counts) {
    std::vector<int> n;
    std::stringstream s(counts);
    std::string item;
    while (std::getline(s, item, ',')) n.push_back(atoi(item.c_str()));
    std::string out;
    for (size_t i = 0; i < n.size();) {
        // |i| is the first and |j| the last count of a run without gaps. "3,4,5,7,8" becomes "3-5,
        // 7, 8": the first run spans three counts and is shortened, the second has two and is
        // written out.
        size_t j = i;
        while (j + 1 < n.size() && n[j + 1] == n[j] + 1) ++j;
        if (!out.empty()) out += ", ";
        out += std::to_string(n[i]);
        if (j >= i + 2) {
            out += "-" + std::to_string(n[j]);
        } else if (j == i + 1) {
            out += ", " + std::to_string(n[j]);
        }
        i = j + 1;
    }
    return out;
}

// Whether |arguments| fit |row|: a "<name>" for each word the row needs, and "[word...]" last
// exactly when it takes more.
bool argumentsFit(const GrammarRow& row, const std::string& arguments) {
    std::stringstream words(arguments);
    std::string word;
    int needed = 0;
    bool more = false;
    while (words >> word) {
        // Something followed "[word...]", which has to be the last word.
        if (more) return false;
        if (word == "[word...]") {
            more = true;
        } else if (word.size() > 2 && word.front() == '<' && word.back() == '>') {
            // The size test refuses a bare "<>". Words are split at blanks, so a placeholder with
            // a blank inside breaks into pieces that fail here.
            ++needed;
        } else {
            return false;
        }
    }
    // The 2 stands for the command word and the subcommand, which the grammar counts as well:
    // "<interface> <rx|tx>" fits a row that needs 4 words.
    return row.minWords == 2 + needed && more == (row.maxWords != row.minWords);
}

}  // namespace

// Takes off one newline at most, so a text ending in two keeps the first.
std::string withoutNewline(const std::string& text) {
    if (!text.empty() && text.back() == '\n') return text.substr(0, text.size() - 1);
    return text;
}

std::vector<std::string> listRows(const std::list<CommandDispatch*>& commands,
                                  const std::vector<Description>& descriptions,
                                  std::vector<ListRow>* rows) {
    // Points into |descriptions|, which outlives the map because the caller holds it during the
    // call.
    std::map<std::pair<std::string, std::string>, const Description*> texts;
    for (const Description& d : descriptions) texts[{d.command, d.subcommand}] = &d;
    std::vector<std::string> errors;
    std::set<std::pair<std::string, std::string>> seen;
    for (const CommandDispatch* handler : commands) {
        for (const GrammarRow& row : handler->grammar()) {
            ListRow out;
            out.command = handler->commandWord;
            out.subcommand = std::string(row.subcommand) + (row.prefix ? ".N" : "");
            out.counts = wordCounts(row);
            out.usage = withoutNewline(row.usage);
            auto key = std::make_pair(out.command, out.subcommand);
            auto it = texts.find(key);
            if (it == texts.end()) {
                // The row is still added and the loop goes on, so one call reports every problem;
                // the caller must look at the errors before using the rows.
                errors.push_back(out.command + " " + out.subcommand + " has no description");
            } else {
                out.description = it->second->text;
                out.arguments = it->second->arguments;
                if (!argumentsFit(row, out.arguments)) {
                    errors.push_back(out.command + " " + out.subcommand + ": the arguments \"" +
                                     out.arguments + "\" do not fit its word counts " + out.counts);
                }
            }
            seen.insert(key);
            rows->push_back(out);
        }
    }
    // The opposite check: an entry whose key no grammar row produced is left over from a renamed
    // or removed subcommand, or is misspelt.
    for (const auto& t : texts) {
        if (seen.count(t.first) == 0) {
            errors.push_back("the description of " + t.first.first + " " + t.first.second +
                             " names no grammar row");
        }
    }
    return errors;
}

std::string listText(const std::vector<ListRow>& rows) {
    std::string out;
    for (const ListRow& r : rows) {
        // The field order is the one the help text promises to scripts, and nothing is escaped
        // here.
        out += r.command + "\t" + r.subcommand + "\t" + r.counts + "\t" + r.usage + "\t" +
               r.description + "\t" + r.arguments + "\n";
    }
    return out;
}

std::string markdownTable(const std::vector<ListRow>& rows) {
    std::string out =
            "| command | words | usage line | what it changes |\n| --- | --- | --- | --- |\n";
    for (const ListRow& r : rows) {
        std::string line = r.command + " " + r.subcommand;
        if (!r.arguments.empty()) line += " " + r.arguments;
        // An empty usage line leaves its cell blank, because an empty code span would show as two
        // bare backquotes.
        out += "| " + markdownCode(line) + " | " + compactCounts(r.counts) + " | " +
               (r.usage.empty() ? "" : markdownCode(r.usage)) + " | " +
               markdownCell(r.description) + " |\n";
    }
    return out;
}

}  // namespace explain
}  // namespace tavrin
}  // namespace android
