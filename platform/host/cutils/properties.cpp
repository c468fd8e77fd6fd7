/*
 * Properties as files: $TAVRIN_HOST_ROOT/dev/properties/<key> holds exactly the value. A write
 * goes to a temporary file that is renamed over the old one, so a reader sees the old value or
 * the new one, never a part.
 *
 * Only regular files are property files. Anything else planted under a key (a FIFO, a device, a
 * symbolic link, a directory) reads as unset, with one ERROR line, and a write leaves it alone:
 * reading a FIFO would block its caller, with the dispatcher's lock held, and a link could send a
 * write elsewhere.
 */
#include <cutils/properties.h>
#include <errno.h>
#include <fcntl.h>
#include <log/log.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "HostRoot.h"

namespace {

constexpr char kTag[] = "properties";

// A key names one file in the property directory: no separator, and no leading dot, which
// also keeps the temporary files apart from every key.
bool isValidKey(const char* key) {
    return key != nullptr && key[0] != '\0' && key[0] != '.' && strchr(key, '/') == nullptr;
}

std::string propertyDir() {
    return android::host::hostPath("dev/properties");
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The key's file opened for reading, or -1 when it is unset or no regular file. Neither a FIFO
// nor a device blocks the open, and a symbolic link is not followed.
int openProperty(const char* key) {
    if (!isValidKey(key)) return -1;
    std::string path = propertyDir() + "/" + key;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) {
        if (errno != ENOENT) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "%s: %s, read as unset", path.c_str(),
                                strerror(errno));
        }
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s: not a regular file, read as unset",
                            path.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int property_get(const char* key, char* value, const char* default_value) {
    int fd = openProperty(key);
    if (fd < 0) {
        const char* fallback = default_value != nullptr ? default_value : "";
        snprintf(value, PROPERTY_VALUE_MAX, "%s", fallback);
        return static_cast<int>(strlen(value));
    }
    size_t length = 0;
    while (length < PROPERTY_VALUE_MAX - 1) {
        ssize_t n = read(fd, value + length, PROPERTY_VALUE_MAX - 1 - length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        length += static_cast<size_t>(n);
    }
    close(fd);
    value[length] = '\0';
    return static_cast<int>(strlen(value));
}

int property_set(const char* key, const char* value) {
    if (!isValidKey(key) || value == nullptr) return -EINVAL;
    size_t length = strlen(value);
    if (length >= PROPERTY_VALUE_MAX) return -EINVAL;
    std::string dir = propertyDir();
    if (!android::host::makeDirs(dir, 0755)) return -errno;
    // The rename would replace whatever is there, but only a property file is ours to replace.
    // Something planted after this check is replaced, never written through.
    std::string path = dir + "/" + key;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s: not a regular file, not set",
                            path.c_str());
        return -EEXIST;
    }
    std::string temp = dir + "/." + key + ".XXXXXX";
    int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) return -errno;
    int err = 0;
    if (!writeAll(fd, value, length) || fchmod(fd, 0644) != 0) err = errno != 0 ? errno : EIO;
    if (close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        unlink(temp.c_str());
        return -err;
    }
    return 0;
}
