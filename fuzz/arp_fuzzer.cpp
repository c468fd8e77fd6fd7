/*
 * The ARP table parser: getUsbClientIp reading any table, served by the recording platform in
 * place of /proc/net/arp. The first byte picks whether the table can be opened at all; the rest
 * is its contents, zero bytes and overlong lines included.
 *
 * Beyond what the sanitizers catch, it checks that the operation succeeds whenever the table
 * opens (and gives -ENOENT when it does not), and that it publishes exactly the client that the
 * selection rule, written here on its own, picks from the table read as the parser reads it:
 * the first complete entry of a USB or RNDIS device, else the last such entry, else nothing.
 * One write of "vendor.net.rndis.client" when there is a client, the "find rndis client" line
 * exactly for a complete one, and the "can't find" line exactly when there is none.
 */
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FirewallController.h"
#include "RecordingPlatform.h"

namespace {

using android::tavrin::FirewallController;
using android::tavrin::testing::FakePlatform;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The parser's reads of |table|: at most 127 characters at a time, up to and with a newline,
// each ending for the scanner at its first zero byte.
std::vector<std::string> reads(const std::string& table) {
    std::vector<std::string> out;
    for (size_t pos = 0; pos < table.size();) {
        size_t nl = table.find('\n', pos);
        size_t end = std::min(nl == std::string::npos ? table.size() : nl + 1, pos + 127);
        std::string read = table.substr(pos, end - pos);
        read.resize(strnlen(read.c_str(), read.size()));
        out.push_back(read);
        pos = end;
    }
    return out;
}

// The columns a line gives: address, flags and device, each a run of at most 16, 8 and 16
// non-blank characters, with the other columns (at most 8, 18 and 16) passed over between them.
// A column cut by its width leaves the rest of its characters to the next one. Fewer than three
// when the line ends first.
std::vector<std::string> columns(const std::string& line) {
    const struct {
        size_t width;
        bool kept;
    } kColumns[] = {{16, true}, {8, false}, {8, true}, {18, false}, {16, false}, {16, true}};
    std::vector<std::string> kept;
    size_t pos = 0;
    for (const auto& c : kColumns) {
        while (pos < line.size() && isBlank(line[pos])) ++pos;
        size_t start = pos;
        while (pos < line.size() && pos - start < c.width && !isBlank(line[pos])) ++pos;
        if (pos == start) break;
        if (c.kept) kept.push_back(line.substr(start, pos - start));
    }
    return kept;
}

bool startsWith(const std::string& s, const char* prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// The selection rule: after the header, the first client whose entry is complete (flags
// beginning "0x2"), else the last client at all; a client is a line whose device begins
// "rndis", "mdbr" or "usb". Empty when there is none. |complete| tells which case it was.
std::string selectClient(const std::string& table, bool* complete) {
    std::vector<std::string> lines = reads(table);
    std::string last;
    *complete = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> c = columns(lines[i]);
        if (c.size() < 3) continue;
        if (!startsWith(c[2], "rndis") && !startsWith(c[2], "mdbr") && !startsWith(c[2], "usb")) {
            continue;
        }
        if (startsWith(c[1], "0x2")) {
            *complete = true;
            return c[0];
        }
        last = c[0];
    }
    return last;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FakePlatform::get().reset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FakePlatform& fake = FakePlatform::get();
    fake.clearRecords();
    std::string table(reinterpret_cast<const char*>(data) + 1, size - 1);
    bool opens = (data[0] & 1) == 0;
    if (opens) {
        fake.arpTable = table;
    } else {
        fake.arpTable.reset();
    }

    FirewallController firewall;
    int res = firewall.getUsbClientIp("rndis0");

    check(res == (opens ? 0 : -ENOENT));
    bool notFound = false;
    bool foundLine = false;
    for (const auto& l : fake.logs) {
        notFound |= l.text == "can't find rndis0 client!";
        foundLine |= l.text.rfind("find rndis client: ", 0) == 0;
    }
    bool complete = false;
    std::string client = opens ? selectClient(table, &complete) : "";
    if (client.empty()) {
        check(fake.propertyWrites.empty() && notFound == opens && !foundLine);
    } else {
        check(fake.propertyWrites.size() == 1 && !notFound && foundLine == complete);
        check(fake.propertyWrites[0].key == "vendor.net.rndis.client");
        check(fake.propertyWrites[0].value == client);
    }
    return 0;
}
