/*
 * Defines the platform's C functions itself, so code linked with it calls them unchanged and
 * reaches one process-wide FakePlatform. Runs and switch calls are noted both in their own list
 * and in |events|, which keeps their common order; properties live in a map. That state outlasts a
 * single test, so reset() has to come before each one, and it also installs the log capture.
 */
#include "FakePlatform.h"

#include <android/log.h>
#include <cutils/properties.h>
#include <forkexecwrap/forkexecwrap.h>
#include <ifcutils/ifc.h>
#include <string.h>

namespace android {
namespace tavrin {
namespace testing {

namespace {

std::string join(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& w : words) {
        if (!line.empty()) line += ' ';
        line += w;
    }
    return line;
}

void captureLog(const struct __android_logger_data* data, const char* message) {
    FakePlatform::get().logs.push_back(
            {data->priority, data->tag != nullptr ? data->tag : "", message});
}

}  // namespace

// Never deleted, so calls made while static objects are destroyed still find it.
FakePlatform& FakePlatform::get() {
    static FakePlatform* platform = new FakePlatform();
    return *platform;
}

void FakePlatform::reset() {
    execHandler = nullptr;
    scripted.clear();
    execCalls.clear();
    ackPrioCalls.clear();
    logs.clear();
    events.clear();
    properties.clear();
    __android_log_set_logger(captureLog);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

std::vector<std::string> FakePlatform::execLines() const {
    std::vector<std::string> lines;
    for (const auto& call : execCalls) lines.push_back(join(call.argv));
    return lines;
}

std::vector<std::string> FakePlatform::logLines() const {
    std::vector<std::string> lines;
    for (const auto& l : logs)
        lines.push_back(std::to_string(l.priority) + " " + l.tag + " " + l.text);
    return lines;
}

// A scripted result is used up first, whatever |argv| holds, even when a handler is set.
ExecResult FakePlatform::nextResult(const std::vector<std::string>& argv) {
    if (!scripted.empty()) {
        ExecResult r = scripted.front();
        scripted.erase(scripted.begin());
        return r;
    }
    if (execHandler) return execHandler(argv);
    return {0, 0};
}

}  // namespace testing
}  // namespace tavrin
}  // namespace android

using android::tavrin::testing::FakePlatform;

extern "C" int android_fork_execvp_ext(int argc, char* argv[], int* status,
                                       bool /*ignore_int_quit*/, int log_target,
                                       bool /*abbreviated*/, char* /*file_path*/, void* /*opts*/,
                                       int /*opts_len*/) {
    FakePlatform& fake = FakePlatform::get();
    std::vector<std::string> words;
    // Reads up to the null entry, not |argc| words; |argc| is recorded apart so a test can compare
    // the two.
    for (int i = 0; argv[i] != nullptr; ++i) words.push_back(argv[i]);
    fake.execCalls.push_back({words, argc, status != nullptr, log_target});
    std::string line = "exec";
    for (const auto& w : words) line += " " + w;
    fake.events.push_back(line);
    auto result = fake.nextResult(words);
    // With {0, 256}, a caller that passes |status| gets 0 back and 256 stored; one that passes
    // null gets 256.
    if (status != nullptr) {
        *status = result.status;
        return result.res;
    }
    // Without a status variable the routine folds the status into its result.
    return result.res != 0 ? result.res : result.status;
}

extern "C" int property_get(const char* key, char* value, const char* default_value) {
    auto& props = FakePlatform::get().properties;
    auto it = props.find(key);
    // The default serves only an absent key; a key stored as empty gives an empty value.
    const char* v = it != props.end() ? it->second.c_str() : default_value;
    if (v == nullptr) v = "";
    // |value| must have room for PROPERTY_VALUE_MAX bytes, as strncpy pads with zeros. Longer
    // values are cut, and the cut length is returned.
    strncpy(value, v, PROPERTY_VALUE_MAX - 1);
    value[PROPERTY_VALUE_MAX - 1] = '\0';
    return static_cast<int>(strlen(value));
}

extern "C" int property_set(const char* key, const char* value) {
    FakePlatform::get().properties[key] = value;
    return 0;
}

extern "C" int ifc_enable_ack_prio(int enable) {
    FakePlatform& fake = FakePlatform::get();
    fake.ackPrioCalls.push_back(enable);
    fake.events.push_back("ack_prio " + std::to_string(enable));
    return 0;
}
