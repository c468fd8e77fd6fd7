#include <cutils/properties.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PlatformTestSupport.h"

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

}  // namespace
}  // namespace platform_test
}  // namespace tavrin
}  // namespace android
