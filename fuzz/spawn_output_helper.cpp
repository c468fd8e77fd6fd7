/*
 * The spawn target's child: reads the target's input from the descriptor named by argv[1] and
 * writes its bytes to stdout and stderr as SpawnOutput.h describes, then exits with the status
 * the input gives.
 */
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "SpawnOutput.h"

namespace {

// Writes the next piece of |bytes| from |*pos|; false once all of it is written.
bool writePiece(int fd, const std::string& bytes, size_t chunk, size_t* pos) {
    if (*pos >= bytes.size()) return false;
    size_t n = chunk == 0 ? bytes.size() - *pos : std::min(chunk, bytes.size() - *pos);
    while (n > 0) {
        ssize_t w = write(fd, bytes.data() + *pos, n);
        if (w <= 0) exit(126);
        *pos += static_cast<size_t>(w);
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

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
    size_t outPos = 0, errPos = 0;
    bool more = true;
    while (more) {
        more = writePiece(STDOUT_FILENO, o.out, o.chunk, &outPos);
        more = writePiece(STDERR_FILENO, o.err, o.chunk, &errPos) || more;
    }
    return o.exitCode;
}
