/*
 * The ARP table parser: getUsbClientIp reading any table, served by the recording platform in
 * place of /proc/net/arp. The first byte picks whether the table can be opened at all; the rest
 * is its contents, zero bytes and overlong lines included.
 *
 * Beyond what the sanitizers catch, it checks that the operation succeeds whenever the table
 * opens (and gives -ENOENT when it does not), writes no property but "vendor.net.rndis.client",
 * at most once, and that what it publishes is the address column of one of the table's lines
 * (its first word, read as the parser reads lines), or nothing, with the "can't find"
 * line exactly when nothing is published.
 */
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>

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

// Whether |addr| is the address column of a line of |table| after its header. Lines are read
// as the parser reads them, at most 127 characters at a time, each read ending at a zero byte for
// the scanner; the address is the first word, at most 16 characters.
bool isAddressOfTable(const std::string& table, const std::string& addr) {
    bool header = true;
    for (size_t pos = 0; pos < table.size();) {
        size_t nl = table.find('\n', pos);
        size_t end = std::min(nl == std::string::npos ? table.size() : nl + 1, pos + 127);
        std::string read = table.substr(pos, end - pos);
        pos = end;
        if (header) {
            header = false;
            continue;
        }
        read.resize(strnlen(read.c_str(), read.size()));
        size_t start = 0;
        while (start < read.size() && isBlank(read[start])) ++start;
        size_t stop = start;
        while (stop < read.size() && stop - start < 16 && !isBlank(read[stop])) ++stop;
        if (stop > start && read.substr(start, stop - start) == addr) return true;
    }
    return false;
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
    check(fake.propertyWrites.size() <= 1);
    bool notFound = false;
    for (const auto& l : fake.logs) notFound |= l.text == "can't find rndis0 client!";
    if (fake.propertyWrites.empty()) {
        check(notFound == opens);
    } else {
        const auto& write = fake.propertyWrites[0];
        check(write.key == "vendor.net.rndis.client" && !notFound);
        check(isAddressOfTable(table, write.value));
    }
    return 0;
}
