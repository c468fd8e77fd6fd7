// The wrappers of an unmodified system image: the allow-list of `tools/sandbox up --wrappers
// stock` on lines of its own, and the table of docs/ANDROID.md ("On a stock system image"), read
// from the document itself and run row by row, so that the table cannot drift from the daemon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Sandbox.h"

namespace android::tavrin {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Lines = std::vector<std::string>;

constexpr char kHeading[] = "## On a stock system image";
constexpr char kDeviceBin[] = "/system/bin/";

// One row of the table: a command line, the lines the stock wrappers refuse while it runs
// (without "/system/bin/"), and its reply on a stock image.
struct Row {
    std::string command;
    Lines refused;
    bool answer = false;
};

// The texts between backticks in |cell|.
Lines codeSpans(const std::string& cell) {
    Lines spans;
    for (size_t open = cell.find('`'); open != std::string::npos;) {
        size_t close = cell.find('`', open + 1);
        if (close == std::string::npos) break;
        spans.push_back(cell.substr(open + 1, close - open - 1));
        open = cell.find('`', close + 1);
    }
    return spans;
}

std::string trim(const std::string& text) {
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The cells of a table line "| a | b |".
Lines cells(const std::string& line) {
    Lines out;
    std::istringstream in(line.substr(1));
    for (std::string cell; std::getline(in, cell, '|');) out.push_back(trim(cell));
    return out;
}

// The rows of the first table after the heading; a malformed row is reported in |error|.
std::vector<Row> readTable(std::string* error) {
    std::ifstream doc(TAVRIN_E2E_ANDROID_DOC);
    std::vector<Row> rows;
    bool inSection = false;
    bool inTable = false;
    int header = 2;  // the header line and the separator line
    for (std::string line; std::getline(doc, line);) {
        if (!inSection) {
            inSection = line == kHeading;
            continue;
        }
        if (line.rfind("|", 0) != 0) {
            if (inTable) break;
            continue;
        }
        inTable = true;
        if (header > 0) {
            --header;
            continue;
        }
        Lines row = cells(line);
        Lines command = row.size() == 4 ? codeSpans(row[0]) : Lines{};
        if (command.size() != 1 || (row[2] != "true" && row[2] != "false") ||
            (row[1] != "none" && codeSpans(row[1]).empty())) {
            *error += "malformed row: " + line + "\n";
            continue;
        }
        rows.push_back(
                {command[0], row[1] == "none" ? Lines{} : codeSpans(row[1]), row[2] == "true"});
    }
    if (rows.empty()) *error += std::string("no table under \"") + kHeading + "\"\n";
    return rows;
}

// What the stock wrappers refused since the last call, without "/system/bin/"; empties the
// record.
Lines takeRefused(const Sandbox& sb) {
    std::string path = sb.root() + "/refused";
    Lines lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line.rfind(kDeviceBin, 0) == 0 ? line.substr(sizeof(kDeviceBin) - 1)
                                                       : line);
    }
    std::ofstream(path, std::ios::trunc);
    return lines;
}

class StockWrappersTest : public SandboxTest {
protected:
    // A sandbox as the table's rows expect it: ccmni1 up, nothing refused so far.
    static void prepare(const Sandbox& sb) {
        ASSERT_TRUE(sb.ok()) << sb.error();
        ASSERT_EQ(sb.run("ip link set ccmni1 up").exitCode, 0);
        ASSERT_THAT(takeRefused(sb), IsEmpty()) << "refused at start-up";
    }

    static std::vector<Row> table() {
        std::string error;
        std::vector<Row> rows = readTable(&error);
        EXPECT_EQ(error, "") << TAVRIN_E2E_ANDROID_DOC;
        return rows;
    }

    static SandboxOptions wrappers(const char* kind) {
        SandboxOptions options;
        options.wrappers = kind;
        return options;
    }
};

TEST_F(StockWrappersTest, EveryRowOfTheDocumentedTableHoldsOnAStockImage) {
    Sandbox sb(wrappers("stock"));
    ASSERT_NO_FATAL_FAILURE(prepare(sb));
    for (const Row& row : table()) {
        SCOPED_TRACE(row.command);
        EXPECT_EQ(sb.ctl(row.command), row.answer ? 0 : 1);
        EXPECT_THAT(takeRefused(sb), ElementsAreArray(row.refused));
    }
    if (HasFailure()) ADD_FAILURE() << sb.log();
}

// So every false of the table comes from the allow-list, not from the sequence.
TEST_F(StockWrappersTest, EveryRowAnswersTrueWithWrappersThatRunTheTool) {
    Sandbox sb(wrappers("open"));
    ASSERT_NO_FATAL_FAILURE(prepare(sb));
    for (const Row& row : table()) {
        EXPECT_EQ(sb.ctl(row.command), 0) << row.command;
    }
    EXPECT_THAT(takeRefused(sb), IsEmpty());
    if (HasFailure()) ADD_FAILURE() << sb.log();
}

TEST(StockWrappersTable, NamesEverySubcommandOfTheGrammar) {
    std::string error;
    std::vector<Row> rows = readTable(&error);
    ASSERT_EQ(error, "");
    const Lines subcommands = {
            "firewall set_udp_forwarding",
            "firewall clear_udp_forwarding",
            "firewall get_usb_client",
            "firewall set_nsiot_firewall",
            "firewall clear_nsiot_firewall",
            "firewall set_volte_nsiot_firewall",
            "firewall clear_volte_nsiot_firewall",
            "firewall set_plmn_iface_rule",
            "firewall set_uid_fw_rule",
            "firewall clear_fw_chain",
            "firewall set_interface_for_chain_rule",
            "firewall priority_set_uid",
            "firewall priority_set_uid.",
            "firewall priority_clear_uid",
            "firewall priority_clear_uid.",
            "firewall priority_clear_uid_all",
            "firewall priority_clear_uid_all.",
            "firewall priority_set_toup",
            "firewall priority_set_toup.",
            "firewall priority_clear_toup",
            "firewall priority_clear_toup.",
            "firewall priority_clear_toup_all",
            "firewall priority_clear_toup_all.",
            "firewall set_nfqueue_fw_rule",
            "throttle set",
            "throttle cat",
            "network forward",
    };
    for (const std::string& subcommand : subcommands) {
        // A booster form ends in "." and is followed by its group; the others by a blank or
        // the end of the line.
        bool booster = subcommand.back() == '.';
        bool found = false;
        for (const Row& row : rows) {
            std::string prefix = "tavrin " + subcommand;
            if (row.command.rfind(prefix, 0) != 0) continue;
            char next = row.command.size() > prefix.size() ? row.command[prefix.size()] : ' ';
            found = found || (booster ? isdigit(static_cast<unsigned char>(next)) : next == ' ');
        }
        EXPECT_TRUE(found) << "no row for " << subcommand;
    }
}

struct Case {
    const char* tool;
    const char* args;
    bool allowed;
};

// Lines of the stock image's list and near misses of each pattern. An allowed line runs the
// real tool in the sandbox, whatever that tool then makes of it.
const Case kCases[] = {
        {"ndc", "ipfwd enable tethering", true},
        {"ndc", "ipfwd disable", true},
        {"ndc", "ipfwd enabled tethering", false},
        {"ndc", "ipfwd add wlan0 rmnet_data0", true},
        {"ndc", "ipfwd remove wlan0 r_rmnet_data12", true},
        {"ndc", "ipfwd add rmnet_data0 wlan0", false},
        {"ndc", "network create oem3", true},
        {"ndc", "network destroy oem10", true},
        {"ndc", "network create oem", false},
        {"ndc", "network create wlan0", false},
        {"ndc", "network interface add oem1 rmnet_data0", true},
        {"ndc", "network interface remove oem1 xyzoem7", true},
        {"ndc", "network interface remove oem1", true},
        {"ndc", "network interface add oem1 wlan0", false},
        {"ndc", "network interface add oem1 rmnet_data0x", false},
        {"ndc", "network route add oem1 rmnet_data0 10.0.0.0/8", true},
        {"ndc", "network route add local rmnet_data0 10.0.0.0/8", false},
        {"iptables", "-w -N oem_test", true},
        {"iptables", "-w -t filter -X nm_test", true},
        {"ip6tables", "-w -t mangle -F qcom_test", true},
        {"iptables", "-N oem_test", false},
        {"iptables", "-w -L oem_test", false},
        {"iptables", "-w -F fw_INPUT", false},
        {"iptables", "-w -A INPUT -m comment --comment oem_x -j ACCEPT", false},
        {"ip6tables", "-w -A INPUT -i rmnet_data0 -j ACCEPT", true},
        {"iptables", "-w -A OUTPUT -o r_rmnet_3 -j ACCEPT", true},
        {"iptables", "-w -A OUTPUT -o ccmnioem1 -j ACCEPT", true},
        {"iptables", "-w -A INPUT -i rmnet_data0x -j ACCEPT", false},
        {"iptables", "-w -A INPUT -i wlan0 -j ACCEPT", false},
        {"iptables", "-w -A INPUT -j oem_input", true},
        {"iptables", "-w -A INPUT -j ACCEPT", false},
        {"iptables", "-w -t mangle -A PREROUTING -m socket --nowildcard --restore-skmark -j ACCEPT",
         true},
        {"iptables", "-w -t mangle -D PREROUTING -m socket --nowildcard --restore-skmark -j ACCEPT",
         true},
        {"iptables", "-w -t mangle -I PREROUTING -m socket --nowildcard --restore-skmark -j ACCEPT",
         false},
        {"ip6tables",
         "-w -t mangle -A PREROUTING -m socket --nowildcard --restore-skmark -j ACCEPT", false},
        {"tc", "qdisc add dev rmnet_data0 root handle 1: htb", true},
        {"tc", "filter add dev wlan0 parent ffff: action mirred egress redirect dev xoem2", true},
        {"tc", "qdisc del dev root", true},
        {"tc", "qdisc del dev root handle 1:", false},
        {"tc", "qdisc show dev ccmni0", false},
        {"tc", "qdisc add dev ifb0 root handle 1: htb", false},
        {"ip", "xfrm state list", true},
        {"ip", "-4 xfrm state list", false},
        {"ip", "-4 addr add 10.9.0.1/24 dev rmnet_data0", true},
        {"ip", "address flush dev xoem2", true},
        {"ip", "-6 address delete fd00::1/64 dev rmnet0", false},
        {"ip", "-6 addr del fd00::1/64 dev wlan0", false},
        {"ip", "-4 addr show dev rmnet_data0", false},
        {"ip", "-4 route add 10.1.0.0/16 dev rmnet_data0 table 100", false},
        {"ip", "-4 rule add from all goto 13000 prio 11999", true},
        {"ip", "rule add from all goto 13000 prio 11998", false},
        {"ip", "-6 rule del from all unreachable prio 25000", true},
        {"ip", "-4 rule del from all unreachable prio 2500", false},
};

TEST_F(StockWrappersTest, TheAllowListAcceptsItsLinesAndRefusesTheRest) {
    Sandbox sb(wrappers("stock"));
    ASSERT_NO_FATAL_FAILURE(prepare(sb));
    for (const Case& c : kCases) {
        std::string line = std::string(c.tool) + " " + c.args;
        SCOPED_TRACE(line);
        RunResult run =
                sb.run("'" + sb.root() + kDeviceBin + c.tool + "-wrapper-1.0' " + c.args + " 2>&1");
        if (c.allowed) {
            EXPECT_THAT(takeRefused(sb), IsEmpty());
        } else {
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.out, std::string(c.tool) +
                                       "-wrapper-1.0: not allowed on a stock system image: " +
                                       kDeviceBin + line + "\n");
            EXPECT_THAT(takeRefused(sb), ElementsAreArray({line}));
        }
    }
}

}  // namespace
}  // namespace android::tavrin
