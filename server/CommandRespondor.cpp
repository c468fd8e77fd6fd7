/*
 * The reply channel: one "<code> <command number> <text>" line, with its zero byte, over a
 * connected socket that the caller owns.
 */
#define LOG_TAG "TavrinRespondor"

#include <errno.h>
#include <log/log.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "CommandController.h"

namespace android {
namespace tavrin {

namespace {

// Writes all |len| bytes, resuming after partial writes and interrupted calls. A peer that has
// gone away must fail the write with EPIPE, not end the process: SIGPIPE is ignored meanwhile
// and its previous action put back afterwards.
bool writeFully(int fd, const char* data, size_t len) {
    struct sigaction ignore = {};
    struct sigaction previous = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &previous);

    bool ok = true;
    while (len > 0) {
        ssize_t written = write(fd, data, len);
        if (written < 0) {
            if (errno == EINTR) continue;
            ALOGE("write error (%s)\n", strerror(errno));
            ok = false;
            break;
        }
        data += written;
        len -= static_cast<size_t>(written);
    }

    sigaction(SIGPIPE, &previous, nullptr);
    return ok;
}

}  // namespace

void CommandRespondor::sendMsg(int code, const char* message, bool addErrno) {
    // The errno text is taken before anything here can change errno.
    char* line = nullptr;
    int len = addErrno ? asprintf(&line, "%d %d %s (%s)", code, commandNumber, message,
                                  strerror(errno))
                       : asprintf(&line, "%d %d %s", code, commandNumber, message);
    if (len < 0) {
        ALOGE("memory runs out\n");
        return;
    }
    if (socketFd < 0) {
        ALOGE("Unable to send msg %s\n", message);
        free(line);
        // Set last so that logging cannot overwrite what the caller is told.
        errno = EHOSTUNREACH;
        return;
    }
    // The zero byte ends the reply for the reader.
    if (!writeFully(socketFd, line, static_cast<size_t>(len) + 1)) {
        ALOGE("Unable to send msg %s\n", message);
    }
    free(line);
}

}  // namespace tavrin
}  // namespace android
