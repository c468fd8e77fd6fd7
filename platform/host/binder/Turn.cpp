/*
 * One connection's turn: its one waiting request read without blocking, refused before the
 * service when it is too large, malformed, or a dump the front door holds back, else served on
 * the object, and its reply sent without blocking (framing in Internal.h). A refused caller's
 * only turn is its refusal. The fuzzers drive it through serveConnection alone.
 */
#include <android/binder_status.h>
#include <android/log.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "Internal.h"
#include "LogLimiter.h"

namespace android {
namespace binder_host {

namespace {

constexpr const char* kTag = "binder";

// Requests refused before the service, from whichever thread serves.
std::mutex gRequestLogMutex;
LogLimiter gRequestRefusals{ANDROID_LOG_WARN, "requests refused as too large or malformed"};
LogLimiter gDumpRefusals{ANDROID_LOG_WARN, "dumps refused behind a cut one"};

bool allowLine(LogLimiter* limiter) {
    std::lock_guard<std::mutex> lock(gRequestLogMutex);
    return limiter->allow();
}

std::string refusal() {
    std::string reply;
    putHeader(&reply, kReplyMagic, STATUS_OK);
    AStatus* status = AStatus_fromExceptionCodeWithMessage(
            EX_SECURITY, "caller is neither root nor the service's own user");
    AParcel out;
    AParcel_writeStatusHeader(&out, status);
    AStatus_delete(status);
    return reply + out.data;
}

// The reply to one request in |reply|; false for a one-way request, which gets none. |passed| is
// the descriptor that came with the request, or -1.
bool answer(AIBinder* binder, const Peer& peer, const char* data, size_t size, int passed,
            bool mayDump, std::string* reply, TurnReport* report) {
    AParcel out;
    uint32_t code = 0;
    binder_status_t status;
    // Read from what was received of it, even past the limit.
    bool oneway = getHeader(data, std::min(size, kMaxMessage), kOneWayRequestMagic, &code);
    if (size > kMaxMessage) {
        if (allowLine(&gRequestRefusals)) {
            __android_log_print(ANDROID_LOG_WARN, kTag,
                                "refusing a request of %zu bytes from pid %d: the limit is %zu",
                                size, peer.pid, kMaxMessage);
        }
        status = STATUS_FAILED_TRANSACTION;
    } else if (!oneway && !getHeader(data, size, kRequestMagic, &code)) {
        if (allowLine(&gRequestRefusals)) {
            __android_log_print(ANDROID_LOG_WARN, kTag, "malformed request from pid %d", peer.pid);
        }
        status = STATUS_BAD_VALUE;
    } else if (code == kDumpTransaction && !mayDump) {
        if (allowLine(&gDumpRefusals)) {
            __android_log_print(ANDROID_LOG_WARN, kTag,
                                "refusing a dump from pid %d: it was waiting behind one of its "
                                "process's that was cut",
                                peer.pid);
        }
        status = STATUS_TIMED_OUT;
    } else {
        AParcel in;
        in.data.assign(data + kHeaderSize, size - kHeaderSize);
        status = transactLocal(binder, code, &in, &out, passed);
        // The host transport carries bytes, not binder objects.
        if (status == STATUS_OK && !out.objects.empty()) status = STATUS_INVALID_OPERATION;
        report->asked = code == kInterfaceTransaction || code == kPingTransaction;
        report->dumpCut = code == kDumpTransaction && status == STATUS_TIMED_OUT;
    }
    if (oneway) return false;
    putHeader(reply, kReplyMagic, static_cast<uint32_t>(status));
    if (status == STATUS_OK) *reply += out.data;
    return true;
}

// One message without blocking, and the descriptor it carries, or -1 (any more are closed as
// they arrive: there is room for one only).
ssize_t receive(int fd, std::string* buffer, int* passed) {
    iovec iov{&(*buffer)[0], buffer->size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    // Close-on-exec: a descriptor handed in for a dump must not outlive it in a tool run.
    ssize_t n = recvmsg(fd, &msg, MSG_TRUNC | MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    *passed = -1;
    if (n < 0) return n;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
        if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS &&
            cmsg->cmsg_len >= CMSG_LEN(sizeof(int))) {
            memcpy(passed, CMSG_DATA(cmsg), sizeof(int));
        }
    }
    return n;
}

}  // namespace

void flushRequestLines() {
    std::lock_guard<std::mutex> lock(gRequestLogMutex);
    gRequestRefusals.flush();
    gDumpRefusals.flush();
}

bool isAllowedCaller(uid_t caller, uid_t service) {
    return caller == 0 || caller == service;
}

Turn serveConnection(int fd, AIBinder* binder, const Peer& peer, uid_t service, std::string* buffer,
                     bool mayDump, TurnReport* report) {
    TurnReport ignored;
    if (report == nullptr) report = &ignored;
    *report = {};
    if (!isAllowedCaller(peer.uid, service)) {
        // Sent unasked: the caller reads it as the reply to whatever it sends first.
        std::string reply = refusal();
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return Turn::kRefused;
    }
    int passed;
    ssize_t n = receive(fd, buffer, &passed);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Turn::kKeep;
    std::string reply;
    bool answers = n > 0 && answer(binder, peer, buffer->data(), static_cast<size_t>(n), passed,
                                   mayDump, &reply, report);
    if (passed >= 0) close(passed);
    if (n <= 0) return Turn::kClose;  // the caller closed its end, or the connection broke
    // A caller that is gone, or that does not read its replies, loses its connection; the
    // call's work stays done.
    if (answers && send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        return Turn::kClose;
    }
    return Turn::kKeep;
}

}  // namespace binder_host
}  // namespace android
