/*
 * The recording platform's own fakes of the interface flags and the ARP table: by default the
 * daemon's calls never reach the machine, and what they see is what the test set.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FakePlatform.h"
#include "FirewallController.h"
#include "TavrinUtils.h"

namespace android {
namespace tavrin {
namespace testing {
namespace {

using Lines = std::vector<std::string>;

class RecordingPlatformTest : public FakePlatformTest {};

size_t openSockets() {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string().rfind("socket:", 0) == 0) {
            ++count;
        }
    }
    return count;
}

TEST_F(RecordingPlatformTest, FlagsComeFromTheFakeAndUpIsRecorded) {
    fake().interfaceUp["ccmni0"] = true;
    const size_t sockets = openSockets();
    ASSERT_EQ(0, ifc_init());
    // The interface socket is faked too: nothing of the machine's network is opened.
    EXPECT_EQ(sockets, openSockets());
    unsigned int isUp = 7;
    EXPECT_EQ(0, ifc_is_up("ccmni0", &isUp));
    EXPECT_EQ(1u, isUp);
    // Not listed: present and down. The host's own lo is never asked.
    EXPECT_EQ(0, ifc_is_up("lo", &isUp));
    EXPECT_EQ(0u, isUp);
    EXPECT_EQ(0, ifc_up("lo"));
    EXPECT_EQ(0, ifc_is_up("lo", &isUp));
    EXPECT_EQ(1u, isUp);
    // The name as the kernel would keep it: its first 15 characters.
    EXPECT_EQ(0, ifc_up("abcdefghijklmnopqrst"));
    ifc_close();

    EXPECT_EQ(Lines({"ifc_up lo", "ifc_up abcdefghijklmno"}), fake().events);
    ASSERT_EQ(2u, fake().flagsCalls.size());
    EXPECT_EQ("lo", fake().flagsCalls[0].name);
    EXPECT_TRUE(fake().flagsCalls[0].up);
    EXPECT_TRUE(fake().interfaceUp["abcdefghijklmno"]);
    EXPECT_TRUE(fake().logLines().empty());
}

TEST_F(RecordingPlatformTest, AbsentInterfacesAndClosedSocketsFailAsTheKernelWould) {
    fake().absentInterfaceErrno = ENODEV;
    fake().interfaceUp["ifb0"] = false;
    ASSERT_EQ(0, ifc_init());
    unsigned int isUp = 7;
    EXPECT_EQ(-1, ifc_is_up("ccmni9", &isUp));
    EXPECT_EQ(7u, isUp);
    EXPECT_EQ(-1, ifc_up("ccmni9"));
    EXPECT_EQ(0, ifc_up("ifb0"));
    ifc_close();
    // The bracket is closed: the socket is gone.
    EXPECT_EQ(-1, ifc_is_up("ifb0", &isUp));
    EXPECT_EQ(Lines({"6 TavrinUtils ifc_is_up get flags error:19(No such device)",
                     "6 TavrinUtils ifc_is_up get flags error:9(Bad file descriptor)"}),
              fake().logLines());
    EXPECT_EQ(Lines({"ifc_up ifb0"}), fake().events);
}

TEST_F(RecordingPlatformTest, ArpTableIsServedFromTheFake) {
    FirewallController firewall;
    // Nothing set: the table cannot be opened.
    EXPECT_EQ(-ENOENT, firewall.getUsbClientIp("rndis0"));
    EXPECT_EQ(Lines({"6 TavrinFirewall open file:/proc/net/arp failed\n"}), fake().logLines());

    const std::string head =
            "IP address       HW type     Flags       HW address            Mask"
            "     Device\n";
    fake().clearRecords();
    fake().arpTable = head +
                      "10.0.1.1         0x1         0x2         02:00:00:00:00:01     *        "
                      "rndis0\n";
    EXPECT_EQ(0, firewall.getUsbClientIp("rndis0"));
    EXPECT_EQ("10.0.1.1", fake().properties["vendor.net.rndis.client"]);
    EXPECT_EQ(Lines({"3 TavrinFirewall arp head: " + head,
                     "3 TavrinFirewall IP addr = 10.0.1.1, flag=0x2, dev=rndis0\n",
                     "4 TavrinFirewall find rndis client: 10.0.1.1\n"}),
              fake().logLines());

    // An empty table has not even a header.
    fake().clearRecords();
    fake().arpTable = "";
    EXPECT_EQ(0, firewall.getUsbClientIp("usb0"));
    EXPECT_EQ(Lines({"5 TavrinFirewall can't find usb0 client!"}), fake().logLines());
}

TEST_F(RecordingPlatformTest, OtherFilesStillOpen) {
    FILE* f = fopen("/proc/self/stat", "re");
    ASSERT_NE(nullptr, f);
    fclose(f);
}

TEST_F(RecordingPlatformTest, JournalKeepsTheOrderAcrossKinds) {
    fake().pushExecResult(ExecResult::notStarted());
    FirewallController firewall;
    errno = 0;
    firewall.clearUdpForwarding("rndis0", "ccmni0");
    ASSERT_EQ(2u, fake().execCalls.size());
    ASSERT_EQ(1u, fake().propertyWrites.size());
    EXPECT_EQ("vendor.net.rndis.client", fake().propertyWrites[0].key);
    EXPECT_EQ("", fake().propertyWrites[0].value);

    std::vector<RecordKind> kinds;
    for (const Record& r : fake().journal) kinds.push_back(r.kind);
    // The debug line, the failed first run and its failure line, the second run, the write.
    EXPECT_EQ(std::vector<RecordKind>({RecordKind::Log, RecordKind::Run, RecordKind::Log,
                                       RecordKind::Run, RecordKind::Property}),
              kinds);
}

TEST(ExecResultTest, FormsAndTheErrnoOfAFailedStart) {
    EXPECT_EQ(exitStatus(3), ExecResult::exited(3).status);
    EXPECT_EQ(signalStatus(9), ExecResult::killed(9).status);
    FakePlatform::get().reset();
    FakePlatform::get().pushExecResult(ExecResult::notStarted());
    errno = 0;
    EXPECT_EQ(-1, execTcCmd("qdisc del dev ccmni0 root"));
    EXPECT_EQ(ENOENT, errno);
}

}  // namespace
}  // namespace testing
}  // namespace tavrin
}  // namespace android
