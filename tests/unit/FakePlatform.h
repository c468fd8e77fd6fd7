/*
 * The unit tests' view of the recording platform: a fixture that gives every test a fresh one.
 */
#pragma once

#include <gtest/gtest.h>

#include "RecordingPlatform.h"

namespace android {
namespace tavrin {
namespace testing {

// Base fixture: a fresh fake platform for every test.
class FakePlatformTest : public ::testing::Test {
protected:
    void SetUp() override { fake().reset(); }
    static FakePlatform& fake() { return FakePlatform::get(); }
};

}  // namespace testing
}  // namespace tavrin
}  // namespace android
