/*
 * Debian's host liblog shows INFO and above and ignores ANDROID_LOG_TAGS. A daemon linked with the
 * host platform reads it here, before main(), so that "*:v" or "*:d" shows the DEBUG lines as a
 * device's logcat would. Only the "*:<priority>" entry is taken; per-tag entries are ignored.
 */
#include <android/log.h>
#include <stdlib.h>
#include <string.h>

namespace {

int priorityOf(char c) {
    switch (c) {
        case 'v':
            return ANDROID_LOG_VERBOSE;
        case 'd':
            return ANDROID_LOG_DEBUG;
        case 'i':
            return ANDROID_LOG_INFO;
        case 'w':
            return ANDROID_LOG_WARN;
        case 'e':
            return ANDROID_LOG_ERROR;
        case 'f':
            return ANDROID_LOG_FATAL;
        case 's':
            return ANDROID_LOG_SILENT;
        default:
            return -1;
    }
}

__attribute__((constructor)) void applyLogTags() {
    const char* tags = getenv("ANDROID_LOG_TAGS");
    if (tags == nullptr) return;
    for (const char* p = strstr(tags, "*:"); p != nullptr; p = strstr(p + 2, "*:")) {
        bool whole = (p == tags || p[-1] == ' ') && (p[3] == '\0' || p[3] == ' ');
        int priority = priorityOf(p[2]);
        if (whole && priority >= 0) __android_log_set_minimum_priority(priority);
    }
}

}  // namespace
