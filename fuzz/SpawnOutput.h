/*
 * The spawn target's input, as the target and its helper program both read it: a mode byte
 * (which streams the helper writes), the size of the helper's writes, its exit status, and the
 * bytes it writes. With both streams, the first half goes to stdout and the second to stderr,
 * written in turns, stdout first.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace android {
namespace tavrin {
namespace fuzz {

struct SpawnOutput {
    std::string out;
    std::string err;
    size_t chunk;  // bytes per write, a multiple of 8; 0 writes each stream at once
    int exitCode;
};

inline SpawnOutput parseSpawnOutput(const uint8_t* data, size_t size) {
    SpawnOutput o{{}, {}, 0, 0};
    if (size < 3) return o;
    std::string bytes(reinterpret_cast<const char*>(data) + 3, size - 3);
    // Writes of a few bytes each would make a long input cost thousands of system calls.
    o.chunk = data[1] * size_t{8};
    o.exitCode = data[2];
    switch (data[0] % 3) {
        case 0:
            o.out = bytes;
            break;
        case 1:
            o.err = bytes;
            break;
        default:
            o.out = bytes.substr(0, bytes.size() / 2);
            o.err = bytes.substr(bytes.size() / 2);
            break;
    }
    return o;
}

// The helper's writes in the order it makes them: |write(fd, data, size)| for each.
template <typename Write>
void forEachWrite(const SpawnOutput& o, Write write) {
    struct Stream {
        int fd;
        const std::string& bytes;
        size_t pos;
    } streams[] = {{STDOUT_FILENO, o.out, 0}, {STDERR_FILENO, o.err, 0}};
    for (bool more = true; more;) {
        more = false;
        for (Stream& s : streams) {
            if (s.pos >= s.bytes.size()) continue;
            size_t left = s.bytes.size() - s.pos;
            size_t n = o.chunk == 0 ? left : std::min(o.chunk, left);
            write(s.fd, s.bytes.data() + s.pos, n);
            s.pos += n;
            more = true;
        }
    }
}

}  // namespace fuzz
}  // namespace tavrin
}  // namespace android
