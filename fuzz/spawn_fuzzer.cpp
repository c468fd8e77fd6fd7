/*
 * The spawn routine's copying of a child's output into the log. Each input is handed to a
 * helper program (bin/tavrin_spawn_output_helper) that writes its bytes to stdout, stderr or
 * both in writes of the size the input gives (zero bytes, no final newline and lines of
 * thousands of characters included), then exits with the input's status; the routine runs it
 * with log target 1, as the runners do.
 *
 * Beyond what the sanitizers catch, it checks that the routine stores the exit status, logs
 * nothing else, and that the INFO lines under the helper's name are exactly the helper's
 * writes joined in the order it made them, split at the newlines, a line longer than 1024 bytes
 * in pieces of 1024 and a zero byte shown as "\0", however the writes fell. stdout and stderr
 * are one raw terminal, so the two streams are one and no byte is added; none is lost either,
 * though the helper may exit with all it wrote still unread.
 */
#include <android/log.h>
#include <forkexecwrap/forkexecwrap.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "SpawnOutput.h"

namespace {

using Lines = std::vector<std::string>;

constexpr char kHelperName[] = "tavrin_spawn_output_helper";
constexpr size_t kPiece = 1024;

int gInputFd = -1;
std::string gHelperPath;
std::string gFdWord;
Lines gLogged;
int gOtherLines = 0;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void capture(const struct __android_logger_data* data, const char* message) {
    if (data->priority == ANDROID_LOG_INFO && data->tag != nullptr &&
        strcmp(data->tag, kHelperName) == 0) {
        gLogged.push_back(message);
    } else {
        ++gOtherLines;
    }
}

std::string shown(const std::string& bytes) {
    std::string text;
    for (char c : bytes) {
        if (c == '\0') {
            text += "\\0";
        } else {
            text += c;
        }
    }
    return text;
}

// The lines the log must show for the child's output.
Lines expectedLines(const std::string& output) {
    Lines lines;
    for (size_t start = 0; start < output.size();) {
        size_t nl = output.find('\n', start);
        size_t end = nl == std::string::npos ? output.size() : nl;
        size_t pos = start;
        do {
            size_t n = std::min(kPiece, end - pos);
            lines.push_back(shown(output.substr(pos, n)));
            pos += n;
        } while (pos < end);
        start = nl == std::string::npos ? end : nl + 1;
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    check(n > 0);
    std::string dir(self, static_cast<size_t>(n));
    gHelperPath = dir.substr(0, dir.rfind('/') + 1) + kHelperName;
    check(access(gHelperPath.c_str(), X_OK) == 0);
    // Left open across exec, so the helper reads the input from it; no file is written.
    gInputFd = memfd_create("spawn-input", 0);
    check(gInputFd >= 0);
    gFdWord = std::to_string(gInputFd);
    __android_log_set_logger(capture);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check(ftruncate(gInputFd, 0) == 0);
    check(pwrite(gInputFd, data, size, 0) == static_cast<ssize_t>(size));
    gLogged.clear();
    gOtherLines = 0;

    char* argv[] = {&gHelperPath[0], &gFdWord[0], nullptr};
    int status = -1;
    int res =
            android_fork_execvp_ext(2, argv, &status, false, LOG_ALOG, false, nullptr, nullptr, 0);
    auto o = android::tavrin::fuzz::parseSpawnOutput(data, size);
    check(res == 0 && status == (o.exitCode << 8) && gOtherLines == 0);
    std::string written;
    android::tavrin::fuzz::forEachWrite(
            o, [&written](int, const char* bytes, size_t n) { written.append(bytes, n); });
    check(gLogged == expectedLines(written));
    return 0;
}
