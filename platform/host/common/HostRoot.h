/*
 * The host's stand-in for the device's root directory: $TAVRIN_HOST_ROOT, "/" when unset or
 * empty. Only the platform stand-ins read it.
 */
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

namespace android {
namespace host {

// |devicePath| ("/dev/socket/x" or "dev/socket/x") under the host root.
inline std::string hostPath(const char* devicePath) {
    const char* root = getenv("TAVRIN_HOST_ROOT");
    std::string path = root != nullptr && root[0] != '\0' ? root : "/";
    if (path.back() != '/') path += '/';
    while (*devicePath == '/') ++devicePath;
    return path + devicePath;
}

// Creates every missing directory of |path| with |mode|; true when they all exist afterwards.
inline bool makeDirs(const std::string& path, mode_t mode) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

}  // namespace host
}  // namespace android
