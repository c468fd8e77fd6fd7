#include <cutils/properties.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PlatformTestSupport.h"
#include "TestTime.h"

namespace android {
namespace tavrin {
namespace platform_test {
namespace {

std::string get(const char* key, const char* fallback = nullptr) {
    char value[PROPERTY_VALUE_MAX];
    int length = property_get(key, value, fallback);
    EXPECT_EQ(length, static_cast<int>(strlen(value)));
    return value;
}

std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    }
    closedir(d);
    return names;
}

TEST(PropertiesTest, SetGetUnsetAndEmpty) {
    TempRoot root;
    EXPECT_EQ(get("vendor.net.rndis.client", "fallback"), "fallback");
    EXPECT_EQ(get("vendor.net.rndis.client"), "");

    ASSERT_EQ(property_set("vendor.net.rndis.client", "192.168.42.20"), 0);
    EXPECT_EQ(get("vendor.net.rndis.client", "fallback"), "192.168.42.20");
    EXPECT_EQ(readFile(root / "dev/properties/vendor.net.rndis.client"), "192.168.42.20");

    // Set to empty is set: the file is empty and the default no longer applies.
    ASSERT_EQ(property_set("vendor.net.rndis.client", ""), 0);
    EXPECT_EQ(get("vendor.net.rndis.client", "fallback"), "");
    struct stat st;
    ASSERT_EQ(stat((root / "dev/properties/vendor.net.rndis.client").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);

    // Written by hand, as a test set-up does: read exactly.
    writeFile(root / "dev/properties/ro.build.type", "userdebug");
    EXPECT_EQ(get("ro.build.type", "user"), "userdebug");
    EXPECT_EQ(entries(root / "dev/properties"),
              (std::set<std::string>{"ro.build.type", "vendor.net.rndis.client"}));
}

TEST(PropertiesTest, RefusesKeysOutsideTheStoreAndOverlongValues) {
    TempRoot root;
    ASSERT_EQ(property_set("kept", "old"), 0);
    for (const char* key : {"a/b", "../escape", ".hidden", ""}) {
        EXPECT_LT(property_set(key, "x"), 0) << key;
        EXPECT_EQ(get(key, "fallback"), "fallback") << key;
    }
    EXPECT_LT(property_set(nullptr, "x"), 0);
    EXPECT_LT(property_set("kept", nullptr), 0);
    EXPECT_EQ(entries(root.path()), std::set<std::string>{"dev"});
    EXPECT_EQ(entries(root / "dev/properties"), std::set<std::string>{"kept"});

    std::string longest(PROPERTY_VALUE_MAX - 1, 'v');
    EXPECT_LT(property_set("kept", (longest + "v").c_str()), 0);
    EXPECT_EQ(get("kept"), "old");
    EXPECT_EQ(property_set("kept", longest.c_str()), 0);
    EXPECT_EQ(get("kept"), longest);
}

// A reader racing with writes sees the old value or the new one, never an empty or partial
// file, and no temporary file stays behind.
TEST(PropertiesTest, WritesAreAtomic) {
    TempRoot root;
    const std::string a(80, 'a');
    const std::string b = "b";
    ASSERT_EQ(property_set("race", a.c_str()), 0);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            std::string v = get("race");
            if (v != a && v != b) ++torn;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(property_set("race", (i % 2 == 0 ? b : a).c_str()), 0);
    }
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(entries(root / "dev/properties"), std::set<std::string>{"race"});
}

// Only a regular file is a property: whatever else is planted under a key reads as unset with
// one ERROR line, without blocking, and a set leaves it as it is.
TEST(PropertiesTest, AnythingButARegularFileIsUnsetAndNeverWrittenThrough) {
    TempRoot root;
    const std::string dir = root / "dev/properties";
    const std::string target = root / "elsewhere";
    writeFile(target, "userdebug");
    ASSERT_EQ(property_set("made", "x"), 0);  // the directory
    const struct {
        const char* name;
        std::function<bool(const std::string&)> plant;
        mode_t type;
    } cases[] = {
            // Opened for reading, a FIFO without a writer blocks its reader for ever.
            {"FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0644) == 0; }, S_IFIFO},
            {"symbolic link to a property file",
             [&target](const std::string& p) { return symlink(target.c_str(), p.c_str()) == 0; },
             S_IFLNK},
            {"dangling symbolic link",
             [&root](const std::string& p) {
                 return symlink((root / "nowhere").c_str(), p.c_str()) == 0;
             },
             S_IFLNK},
            {"directory", [](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; },
             S_IFDIR},
            // A device like /dev/null (needs root), and a socket, which open() refuses outright.
            {"character device",
             [](const std::string& p) {
                 return mknod(p.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
             },
             S_IFCHR},
            {"socket",
             [](const std::string& p) {
                 int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                 sockaddr_un addr = {};
                 addr.sun_family = AF_UNIX;
                 snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", p.c_str());
                 bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
                 close(fd);
                 return bound;
             },
             S_IFSOCK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = "ro.build.type";
        const std::string path = dir + "/" + key;
        unlink(path.c_str());
        rmdir(path.c_str());
        if (c.type == S_IFCHR && geteuid() != 0) continue;
        if (!c.plant(path)) {
            ADD_FAILURE() << "cannot plant " << path << ": " << strerror(errno);
            continue;
        }
        LogCapture logs;
        // Read on another thread: if it blocks, a writer's open lets it go and the case fails.
        auto read = std::async(std::launch::async, [&key] { return get(key.c_str(), "user"); });
        if (read.wait_for(test::scaled(std::chrono::seconds(10))) != std::future_status::ready) {
            ADD_FAILURE() << "property_get blocked";
            close(open(path.c_str(), O_WRONLY | O_NONBLOCK));
        }
        EXPECT_EQ(read.get(), "user");
        EXPECT_EQ(logs.texts("properties").size(), 1u);

        EXPECT_LT(property_set(key.c_str(), "eng"), 0);
        EXPECT_EQ(logs.texts("properties").size(), 2u);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.type);
        EXPECT_EQ(readFile(target), "userdebug");
        EXPECT_EQ(entries(dir), (std::set<std::string>{key, "made"}));
    }
}

}  // namespace
}  // namespace platform_test
}  // namespace tavrin
}  // namespace android
