/*
 * The spawn target's child: reads the target's input from the descriptor named by argv[1] and
 * writes its bytes to stdout and stderr as SpawnOutput.h describes, then exits with the status
 * the input gives.
 */
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "SpawnOutput.h"

int main(int argc, char** argv) {
    if (argc != 2) return 125;
    int fd = atoi(argv[1]);
    std::string input;
    char buf[65536];
    for (ssize_t n; (n = pread(fd, buf, sizeof(buf), static_cast<off_t>(input.size()))) > 0;) {
        input.append(buf, static_cast<size_t>(n));
    }
    auto o = android::tavrin::fuzz::parseSpawnOutput(reinterpret_cast<const uint8_t*>(input.data()),
                                                     input.size());
    android::tavrin::fuzz::forEachWrite(o, [](int out, const char* data, size_t n) {
        while (n > 0) {
            ssize_t w = write(out, data, n);
            if (w <= 0) exit(126);
            data += w;
            n -= static_cast<size_t>(w);
        }
    });
    return o.exitCode;
}
