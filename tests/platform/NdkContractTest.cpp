/*
 * What the device's binder library enforces and our code could notice, kept by the stand-in:
 * shared-reference objects are made only by make(), and only a status holding an OK AStatus is
 * OK. (The thread pool's rules are shown by the transport tests.)
 */
#include <android/binder_auto_utils.h>
#include <gtest/gtest.h>

#include <functional>
#include <type_traits>

#include "TestService.h"

namespace android {
namespace tavrin {
namespace platform_test {
namespace {

template <typename T, typename = void>
struct CanNew : std::false_type {};
template <typename T>
struct CanNew<T, std::void_t<decltype(new T())>> : std::true_type {};

struct Plain {};
static_assert(CanNew<Plain>::value, "the check itself");
static_assert(!CanNew<TestService>::value, "a SharedRefBase object made with new");

TEST(NdkContractDeathTest, AnObjectNeverReferencedAbortsWhenDestroyed) {
    EXPECT_DEATH({ TestService unreferenced; }, "destroyed without a reference ever made");
}

TEST(NdkContractTest, OnlyAStatusHoldingAnOkAStatusIsOk) {
    struct Case {
        const char* what;
        std::function<ndk::ScopedAStatus()> make;
        bool ok;
    } cases[] = {
            {"null", [] { return ndk::ScopedAStatus(); }, false},
            {"ok()", [] { return ndk::ScopedAStatus::ok(); }, true},
            {"from STATUS_OK", [] { return ndk::ScopedAStatus::fromStatus(STATUS_OK); }, true},
            {"from a transport failure",
             [] { return ndk::ScopedAStatus::fromStatus(STATUS_DEAD_OBJECT); }, false},
            {"an exception", [] { return ndk::ScopedAStatus::fromExceptionCode(EX_SECURITY); },
             false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.make().isOk(), c.ok) << c.what;
}

}  // namespace
}  // namespace platform_test
}  // namespace tavrin
}  // namespace android
