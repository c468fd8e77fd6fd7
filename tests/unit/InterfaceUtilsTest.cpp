/*
 * Interface utilities: the interface-name check, and the up-flag bracket on real interfaces in
 * a private network namespace.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BlockedThread.h"
#include "FakePlatform.h"
#include "Netns.h"
#include "TavrinUtils.h"

namespace android {
namespace tavrin {
namespace testing {
namespace {

using Lines = std::vector<std::string>;

TEST(IsIfaceName, AcceptsOnlyTheFormOfAnInterfaceName) {
    const struct {
        std::string name;
        bool ok;
    } cases[] = {
            {"", false},
            {"a", true},
            {"7", true},
            {"wlan0", true},
            {"eth0:1", true},
            {"rmnet_data0", true},
            {"v-eth", true},
            // The kernel's name field holds 15 characters and the terminator.
            {"ABCDEFGHIJKLMNO", true},
            {"ABCDEFGHIJKLMNOP", false},
            {"ABCDEFGHIJKLMNOPQ", false},
            {"-i", false},
            {":0", false},
            {"_x", false},
            {"wlan0.1", false},
            {".", false},
            {"wlan 0", false},
            {"a/b", false},
            {"!", false},
            {"a!", false},
            {"w\xc3\xa4n", false},
            {"\xc3\xa4", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.ok, isIfaceName(c.name.c_str()));
    }
}

// ip and tc read "if" and digits as an interface index; anything else a name may be is a device.
TEST(IsDeviceName, RefusesWhatIpReadsAsAnIndex) {
    const struct {
        const char* name;
        bool ok;
    } cases[] = {
            {"if0", false},
            {"if1", false},
            {"if3", false},
            {"if0123456789012", false},
            {"if", true},
            {"ifb0", true},
            {"if1a", true},
            {"If1", true},
            {"wlan0", true},
            {"x-if1", true},
            {"1if", true},
            {"ccmni0123456789", true},
            {"", false},
            {"cc+", false},
            {"ccmni0123456789A", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.ok, isDeviceName(c.name));
    }
}

// The one reader of number words: plain decimal up to its bound, nothing else.
TEST(ReadNumber, TakesPlainDecimalUpToItsBound) {
    const struct {
        const char* word;
        int max;
        bool ok;
        int value;
    } cases[] = {
            {"0", 10, true, 0},
            {"10", 10, true, 10},
            {"11", 10, false, 0},
            {"2147483647", 2147483647, true, 2147483647},
            {"2147483648", 2147483647, false, 0},
            {"4294967295", 2147483647, false, 0},
            {"4294967298", 2147483647, false, 0},
            {"99999999999", 2147483647, false, 0},
            {"", 10, false, 0},
            {"-1", 10, false, 0},
            {"+1", 10, false, 0},
            {" 1", 10, false, 0},
            {"01", 10, false, 0},
            {"0x10", 100, false, 0},
            {"2x", 10, false, 0},
            {"1:2", 10, false, 0},
            {"1e3", 10000, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        int value = -7;
        EXPECT_EQ(c.ok, readNumber(c.word, c.max, &value));
        EXPECT_EQ(c.ok ? c.value : -7, value);
    }
}

// Asks the ip tool, so the result does not rest on ifc_is_up. The delimiters keep UP from matching
// inside LOWER_UP: "<BROADCAST,UP,LOWER_UP>" matches at ",UP,".
bool isUpInKernel(const std::string& name) {
    return ScopedNetns::sh("ip -o link show " + name + " | grep -Eq '[<,]UP[,>]'");
}

// ifc_init opens a socket and takes a lock, and ifc_close gives both up. ifc_is_up and ifc_up work
// through that socket, so they belong between the two.
class IfcBracketTest : public FakePlatformTest {};

TEST_F(IfcBracketTest, ReadsAndSetsTheUpFlag) {
    ScopedNetns ns;
    TAVRIN_REQUIRE_NETNS(ns);
    ASSERT_TRUE(ScopedNetns::addVeth("eth0", "eth0p", false));
    // 15 characters, the most the kernel keeps.
    ASSERT_TRUE(ScopedNetns::addVeth("abcdefghijklmno", "abcp", false));

    ASSERT_EQ(0, ifc_init());
    // 7 is no value the call reports here, so it shows whether isUp was written at all.
    unsigned int isUp = 7;
    EXPECT_EQ(0, ifc_is_up("eth0", &isUp));
    EXPECT_EQ(0u, isUp);
    EXPECT_EQ(0, ifc_up("eth0"));
    EXPECT_EQ(0, ifc_is_up("eth0", &isUp));
    EXPECT_EQ(1u, isUp);
    // A longer name reaches the kernel as its first 15 characters.
    EXPECT_EQ(0, ifc_up("abcdefghijklmnopqrst"));
    ifc_close();

    EXPECT_TRUE(isUpInKernel("eth0"));
    EXPECT_TRUE(isUpInKernel("abcdefghijklmno"));
    EXPECT_TRUE(fake().logLines().empty());
}

TEST_F(IfcBracketTest, AbsentInterface) {
    ScopedNetns ns;
    TAVRIN_REQUIRE_NETNS(ns);
    ASSERT_EQ(0, ifc_init());
    unsigned int isUp = 7;
    EXPECT_EQ(-1, ifc_is_up("ccmni9", &isUp));
    EXPECT_EQ(7u, isUp);
    EXPECT_EQ(-1, ifc_up("ccmni9"));
    ifc_close();
    EXPECT_EQ(Lines({"6 TavrinUtils ifc_is_up get flags error:19(No such device)"}),
              fake().logLines());
}

// Every ifc_close closes the socket, even inside an outer bracket of the same thread.
TEST_F(IfcBracketTest, InnerCloseClosesTheSocketOfTheOuterBracket) {
    ScopedNetns ns;
    TAVRIN_REQUIRE_NETNS(ns);
    ASSERT_TRUE(ScopedNetns::addVeth("eth0", "eth0p", true));
    ASSERT_EQ(0, ifc_init());
    // The lock admits the thread that already holds it, so a nested ifc_init returns 0 instead of
    // blocking.
    ASSERT_EQ(0, ifc_init());
    ifc_close();
    unsigned int isUp = 7;
    EXPECT_EQ(-1, ifc_is_up("eth0", &isUp));
    ifc_close();
    EXPECT_EQ(Lines({"6 TavrinUtils ifc_is_up get flags error:9(Bad file descriptor)"}),
              fake().logLines());
}

TEST_F(IfcBracketTest, NoSocketStillGivesABracket) {
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    struct rlimit none = saved;
    // A new descriptor must be numbered below the soft limit, so with 0 socket() fails with
    // EMFILE, while descriptors already open keep working.
    none.rlim_cur = 0;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &none));
    int res = ifc_init();
    // Restored before any check, so a failed assertion cannot leave later tests without
    // descriptors.
    setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_EQ(-1, res);
    unsigned int isUp = 7;
    EXPECT_EQ(-1, ifc_is_up("lo", &isUp));
    EXPECT_EQ(-1, ifc_up("lo"));
    // Needed although ifc_init failed: the lock was taken all the same and would stay held.
    ifc_close();
    EXPECT_EQ(Lines({"6 TavrinUtils socket() failed: Too many open files\n",
                     "6 TavrinUtils ifc_is_up get flags error:9(Bad file descriptor)"}),
              fake().logLines());

    // The lock is free again: another thread gets its own bracket.
    int other = 1;
    // It has to be another thread, since this one would get in even if it still held the lock.
    std::thread([&] {
        other = ifc_init();
        ifc_close();
    }).join();
    EXPECT_EQ(0, other);
}

TEST_F(IfcBracketTest, SecondThreadWaitsForTheFirstBracket) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> order;
    pid_t secondTid = 0;
    auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(what);
        cv.notify_all();
    };

    ASSERT_EQ(0, ifc_init());
    std::thread second([&] {
        {
            std::lock_guard<std::mutex> lock(m);
            // Stored before the first note, so once the main thread sees an entry in order, the id
            // is there for sleepsOnLock.
            secondTid = threadId();
        }
        note("second calls ifc_init");
        int res = ifc_init();
        note("second in its bracket");
        ifc_close();
        EXPECT_EQ(0, res);
    });

    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return !order.empty(); });
    }
    // Wait until the second thread either got in (a fault) or sleeps on the lock.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m);
            if (order.size() > 1) break;
        }
        if (sleepsOnLock(secondTid)) break;
        std::this_thread::yield();
    }
    // Noted before the close, because afterwards the second thread may run at once and put its own
    // note first.
    note("first closes");
    ifc_close();
    second.join();

    EXPECT_EQ(Lines({"second calls ifc_init", "first closes", "second in its bracket"}), order);
}

}  // namespace
}  // namespace testing
}  // namespace tavrin
}  // namespace android
