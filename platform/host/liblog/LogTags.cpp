/*
 * What a host program linked with the host platform makes of Debian's liblog before main():
 *
 * - Debian's host liblog shows INFO and above and ignores ANDROID_LOG_TAGS. It is read here, so
 *   that "*:v" or "*:d" shows the DEBUG lines as a device's logcat would. Only the
 *   "*:<priority>" entry is taken; per-tag entries are ignored.
 * - Its stderr lines are written as `logcat -v threadtime` prints a device's log
 *   ("MM-DD HH:MM:SS.mmm  PID  TID L TAG     : text"), so that what filters a device's log
 *   filters the host's: a message of several lines is one such line each, as logcat shows it.
 */
#include <android/log.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <string>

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

char letterOf(int priority) {
    static constexpr char kLetters[] = "??VDIWEF";
    return priority >= 0 && priority < static_cast<int>(sizeof(kLetters)) - 1 ? kLetters[priority]
                                                                              : '?';
}

void threadtimeLogger(const struct __android_logger_data* data, const char* message) {
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local = {};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%m-%d %H:%M:%S", &local);
    char head[128];
    snprintf(head, sizeof(head), "%s.%03ld %5d %5d %c %-8s: ", stamp, now.tv_nsec / 1000000,
             getpid(), gettid(), letterOf(data->priority), data->tag != nullptr ? data->tag : "");
    std::string lines;
    const char* line = message;
    do {
        const char* end = strchr(line, '\n');
        size_t length = end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
        // A message's final newline ends its last line; it starts none.
        if (length == 0 && end == nullptr && line != message) break;
        lines.append(head).append(line, length).push_back('\n');
        line = end != nullptr ? end + 1 : nullptr;
    } while (line != nullptr);
    // One write: the tool wrappers append to the same file.
    fwrite(lines.data(), 1, lines.size(), stderr);
}

__attribute__((constructor)) void applyLogTags() {
    __android_log_set_logger(threadtimeLogger);
    const char* tags = getenv("ANDROID_LOG_TAGS");
    if (tags == nullptr) return;
    for (const char* p = strstr(tags, "*:"); p != nullptr; p = strstr(p + 2, "*:")) {
        bool whole = (p == tags || p[-1] == ' ') && (p[3] == '\0' || p[3] == ' ');
        int priority = priorityOf(p[2]);
        if (whole && priority >= 0) __android_log_set_minimum_priority(priority);
    }
}

}  // namespace
