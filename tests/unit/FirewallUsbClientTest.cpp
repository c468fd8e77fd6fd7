/*
 * Finding the tethered client in the kernel's ARP table. Each case builds the table for real:
 * veth devices and neighbour entries in a private network namespace. The kernel lists entries
 * in hash order, so a case that needs an order rebuilds its namespace until the table shows it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CommandTest.h"
#include "FakePlatform.h"
#include "FirewallController.h"
#include "Netns.h"

namespace android {
namespace tavrin {
namespace testing {
namespace {

using Lines = std::vector<std::string>;

constexpr char kProperty[] = "vendor.net.rndis.client";
// What the kernel shows for these states: reachable 0x2 (complete), permanent 0x6 (complete
// and permanent), incomplete 0x0.
constexpr char kComplete[] = "reachable";
// Its 0x6 contains the complete bit 0x2, yet the scan does not count it as complete, so such an
// entry can only be the fallback.
constexpr char kPermanent[] = "permanent";
constexpr char kIncomplete[] = "incomplete";

struct Neigh {
    std::string addr;
    std::string dev;
    std::string nud;
};

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The addresses of the table's entries, in the kernel's order, after the header line.
Lines arpOrder() {
    std::istringstream table(readFile("/proc/net/arp"));
    std::string line;
    std::getline(table, line);
    Lines order;
    while (std::getline(table, line)) order.push_back(line.substr(0, line.find(' ')));
    return order;
}

bool addNeighbours(const std::vector<Neigh>& entries) {
    std::set<std::string> devices;
    for (const auto& e : entries) {
        // insert reports true only for a name not seen before, so two entries on one device create
        // its veth pair once. The peer takes the name plus "p", as in usb0 and usb0p.
        if (devices.insert(e.dev).second && !ScopedNetns::addVeth(e.dev, e.dev + "p", true)) {
            return false;
        }
        // An entry still being resolved has no hardware address, so lladdr is left out for it. The
        // others can share one address because the cases tell entries apart by IP address, flags
        // and device.
        std::string lladdr = e.nud == kIncomplete ? "" : " lladdr 02:00:00:00:00:01";
        if (!ScopedNetns::sh("ip neigh add " + e.addr + lladdr + " dev " + e.dev + " nud " +
                             e.nud)) {
            return false;
        }
    }
    return true;
}

class UsbClientTest : public FakePlatformTest {
protected:
    // A namespace whose ARP table lists |entries| in their order; false if none came about.
    bool makeTable(const std::vector<Neigh>& entries) {
        Lines wanted;
        for (const auto& e : entries) wanted.push_back(e.addr);
        for (int attempt = 0; attempt < 200; ++attempt) {
            // Destroys the old namespace before the new one is built. The assignment alone would
            // construct the new object first and only then destroy the old one, so the two would
            // overlap.
            ns.reset();
            ns = std::make_unique<ScopedNetns>();
            // Only a wrong order is worth another attempt; a namespace or command that fails ends
            // the search at once.
            if (!ns->ok() || !addNeighbours(entries)) return false;
            if (arpOrder() == wanted) {
                header = readFile("/proc/net/arp");
                header = header.substr(0, header.find('\n') + 1);
                return true;
            }
        }
        return false;
    }

    std::string headLine() const { return "3 TavrinFirewall arp head: " + header; }

    static std::string entryLine(const std::string& addr, const std::string& flags,
                                 const std::string& dev) {
        return "3 TavrinFirewall IP addr = " + addr + ", flag=" + flags + ", dev=" + dev + "\n";
    }

    std::unique_ptr<ScopedNetns> ns;
    std::string header;
    FirewallController firewall;
};

// A macro because GTEST_SKIP and ASSERT_TRUE return from the function they stand in; inside a
// helper they would leave only the helper, and the test would go on without a table.
#define REQUIRE_TABLE(entries)                                              \
    do {                                                                    \
        if (geteuid() != 0) GTEST_SKIP() << "needs root and namespaces";    \
        ASSERT_TRUE(makeTable(entries)) << "could not build the ARP table"; \
    } while (0)

TEST_F(UsbClientTest, PublishesTheFirstCompleteEntryOfAClientDevice) {
    const struct {
        const char* name;
        std::vector<Neigh> entries;
        std::string published;
        // The entry lines the scan logs: it stops at the first complete client entry.
        Lines scanned;
        // Whether the "find rndis client" line is expected: a fallback address is published
        // without it.
        bool complete;
    } cases[] = {
            {"one incomplete usb0 entry is the fallback",
             {{"10.0.1.1", "usb0", kIncomplete}},
             "10.0.1.1",
             {entryLine("10.0.1.1", "0x0", "usb0")},
             false},
            {"of two complete entries the first wins",
             {{"10.0.1.1", "rndis0", kComplete}, {"10.0.1.2", "usb0", kComplete}},
             "10.0.1.1",
             {entryLine("10.0.1.1", "0x2", "rndis0")},
             true},
            {"a complete entry after an incomplete one",
             {{"10.0.1.1", "usb0", kIncomplete}, {"10.0.1.2", "rndis0", kComplete}},
             "10.0.1.2",
             {entryLine("10.0.1.1", "0x0", "usb0"), entryLine("10.0.1.2", "0x2", "rndis0")},
             true},
            {"mdbr devices are clients",
             {{"10.0.1.1", "mdbr0", kComplete}},
             "10.0.1.1",
             {entryLine("10.0.1.1", "0x2", "mdbr0")},
             true},
            {"so are devices that begin with usb",
             {{"10.0.1.1", "usbnet1", kComplete}},
             "10.0.1.1",
             {entryLine("10.0.1.1", "0x2", "usbnet1")},
             true},
            {"0x6 is no complete entry: the last candidate stands in",
             {{"10.0.1.1", "rndis0", kPermanent}, {"10.0.1.2", "wlan0", kComplete}},
             "10.0.1.1",
             {entryLine("10.0.1.1", "0x6", "rndis0"), entryLine("10.0.1.2", "0x2", "wlan0")},
             false},
            {"the last of several candidates",
             {{"10.0.1.1", "rndis0", kPermanent}, {"10.0.1.2", "usb0", kIncomplete}},
             "10.0.1.2",
             {entryLine("10.0.1.1", "0x6", "rndis0"), entryLine("10.0.1.2", "0x0", "usb0")},
             false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        REQUIRE_TABLE(c.entries);
        fake().reset();
        // The argument stays rndis0 even where usb0 or mdbr0 holds the answer: it does not select
        // the device, and shows up in the warning when no client is found.
        EXPECT_EQ(0, firewall.getUsbClientIp("rndis0"));
        EXPECT_EQ(c.published, fake().properties[kProperty]);
        Lines logs = {headLine()};
        logs.insert(logs.end(), c.scanned.begin(), c.scanned.end());
        if (c.complete) logs.push_back("4 TavrinFirewall find rndis client: " + c.published + "\n");
        EXPECT_EQ(logs, fake().logLines());
    }
}

TEST_F(UsbClientTest, NoClientLeavesThePropertyAlone) {
    const struct {
        const char* name;
        std::vector<Neigh> entries;
        Lines scanned;
    } cases[] = {
            {"header only", {}, {}},
            {"eth0 and wlan0 never match",
             {{"10.0.1.1", "eth0", kComplete}, {"10.0.1.2", "wlan0", kComplete}},
             {entryLine("10.0.1.1", "0x2", "eth0"), entryLine("10.0.1.2", "0x2", "wlan0")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        REQUIRE_TABLE(c.entries);
        fake().reset();
        // A value set beforehand tells a property left alone from one overwritten with an empty
        // string.
        fake().properties[kProperty] = "192.168.42.7";
        EXPECT_EQ(0, firewall.getUsbClientIp("rndis0"));
        EXPECT_EQ("192.168.42.7", fake().properties[kProperty]);
        Lines logs = {headLine()};
        logs.insert(logs.end(), c.scanned.begin(), c.scanned.end());
        logs.push_back("5 TavrinFirewall can't find rndis0 client!");
        EXPECT_EQ(logs, fake().logLines());
    }
}

// Puts an empty directory, or one holding an empty "arp", over this process's /proc/net, in
// a private mount namespace of the calling thread, and lets the scan read it.
class ScopedProcNet {
public:
    // A step that fails before the mount is in place returns with ok_ still false, and the flags
    // record how far it came, so the destructor undoes just the steps that were done.
    explicit ScopedProcNet(bool withEmptyArp) {
        // Opened before unshare, so it still refers to the namespace the thread has to return to.
        original_ = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (original_ < 0 || unshare(CLONE_NEWNS) != 0) return;
        entered_ = true;
        dir_ = "/proc/" + std::to_string(getpid()) + "/net";
        // Where the root mount is shared, a mount made here would spread to the original namespace
        // too; making the whole tree private first keeps the tmpfs inside.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        if (mount("tavrin-test", dir_.c_str(), "tmpfs", 0, nullptr) != 0) return;
        mounted_ = true;
        // A new tmpfs is empty, so without this file opening the table fails with ENOENT; with it
        // the table opens but lacks even a header line.
        if (withEmptyArp)
            ok_ = std::ofstream(dir_ + "/arp").good();
        else
            ok_ = true;
        FakePlatform::get().realNetwork = true;
    }
    // The order matters: the tmpfs is unmounted while the thread is still in the private
    // namespace, and setns needs the descriptor that is closed last.
    ~ScopedProcNet() {
        FakePlatform::get().realNetwork = wasReal_;
        if (mounted_) umount(dir_.c_str());
        if (entered_) setns(original_, CLONE_NEWNS);
        if (original_ >= 0) close(original_);
    }
    bool ok() const { return ok_; }

private:
    int original_ = -1;
    bool entered_ = false;
    bool mounted_ = false;
    bool ok_ = false;
    // Initialised before the constructor body runs, so it holds the value from before the switch.
    bool wasReal_ = FakePlatform::get().realNetwork;
    std::string dir_;
};

TEST_F(UsbClientTest, TableWithNoLinesAtAll) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ScopedProcNet procNet(true);
    ASSERT_TRUE(procNet.ok());
    fake().properties[kProperty] = "192.168.42.7";
    EXPECT_EQ(0, firewall.getUsbClientIp("usb0"));
    EXPECT_EQ("192.168.42.7", fake().properties[kProperty]);
    EXPECT_EQ(Lines({"5 TavrinFirewall can't find usb0 client!"}), fake().logLines());
}

// The open error comes back as a negative errno, and the property is not even created.
TEST_F(UsbClientTest, UnreadableTableFailsWithTheError) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ScopedProcNet procNet(false);
    ASSERT_TRUE(procNet.ok());
    EXPECT_EQ(-ENOENT, firewall.getUsbClientIp("usb0"));
    EXPECT_EQ(0u, fake().properties.count(kProperty));
    EXPECT_EQ(Lines({"6 TavrinFirewall open file:/proc/net/arp failed\n"}), fake().logLines());
}

// Through the grammar: the word after get_usb_client names the interface in the warning, and a
// table that cannot be opened fails the reply.
class UsbClientCommandTest : public CommandTest {};

TEST_F(UsbClientCommandTest, WordReachesTheOperationAndAnUnreadableTableFails) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    {
        ScopedProcNet procNet(true);
        ASSERT_TRUE(procNet.ok());
        EXPECT_TRUE(dispatch("tavrin firewall get_usb_client usb9", false));
        EXPECT_EQ(Lines({"5 TavrinFirewall can't find usb9 client!"}), fake().logLines());
    }
    fake().reset();
    {
        ScopedProcNet procNet(false);
        ASSERT_TRUE(procNet.ok());
        // The failure is logged twice, first by the scan and then by the service, which turns the
        // error into a failed reply.
        EXPECT_FALSE(dispatch("tavrin firewall get_usb_client usb9"));
        EXPECT_EQ(Lines({"6 TavrinFirewall open file:/proc/net/arp failed\n",
                         "6 TavrinService run command firewall failed\n"}),
                  fake().logLines());
    }
}

}  // namespace
}  // namespace testing
}  // namespace tavrin
}  // namespace android
