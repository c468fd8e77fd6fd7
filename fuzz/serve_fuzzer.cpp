/*
 * Requests of one caller, allowed or refused, over a socketpair through serveConnection, the
 * function the daemon's serving loop takes each connection's turns with, into a service that
 * counts the calls reaching its dispatcher.
 *
 * Input: the first byte picks the caller (root, the service's own user, or another user); then
 * messages, each a flag byte (bit 0: followed by padding past the size limit), a 16-bit
 * little-endian length and that many bytes. An allowed caller's messages are sent one at a time,
 * each given one turn and its reply read back; a refused caller's are all sent before its one
 * turn, as if they came with the connect.
 *
 * Asserts, beyond what the sanitizers catch:
 * - a refused caller never reaches the dispatcher: its first turn sends exactly one reply,
 *   the EX_SECURITY refusal, reads nothing, and ends the connection;
 * - a request over kMaxMessage never reaches it, and is answered STATUS_FAILED_TRANSACTION;
 * - an allowed caller's request gets exactly one reply (a one-way request none), a well-formed
 *   frame: the reply magic, a status word, and either nothing more (a transport failure) or a
 *   reply parcel read to its end: the status header, then, for an answered call, the value of
 *   its method (for the codes the library answers itself, the descriptor or nothing);
 * - only a zero-length message (read as the end of the connection) ends an allowed caller's
 *   connection.
 */
#include <aidl/vendor/ombrel/hardware/tavrin/BnTavrins.h>
#include <android/binder_parcel_utils.h>
#include <android/log.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Internal.h"

namespace {

using aidl::vendor::ombrel::hardware::tavrin::BnTavrins;
using aidl::vendor::ombrel::hardware::tavrin::ITavrins;
using namespace android::binder_host;

constexpr uid_t kServiceUid = 1000;

class CountingService : public BnTavrins {
public:
    ndk::ScopedAStatus dispatchTavrinCmd(const std::string& cmd, bool* reply) override {
        ++calls;
        *reply = cmd.size() % 2 == 0;
        return ndk::ScopedAStatus::ok();
    }
    int calls = 0;
};

CountingService* service() {
    static std::shared_ptr<CountingService> made = ndk::SharedRefBase::make<CountingService>();
    return made.get();
}

AIBinder* binder() {
    static ndk::SpAIBinder made = service()->asBinder();
    return made.get();
}

void check(bool holds) {
    if (!holds) __builtin_trap();
}

// The one message waiting on |fd|, or false when there is none.
bool receive(int fd, std::string* message) {
    message->resize(kMaxMessage + 1);
    ssize_t n = recv(fd, &(*message)[0], message->size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n <= 0) return false;
    check(static_cast<size_t>(n) <= kMaxMessage);
    message->resize(static_cast<size_t>(n));
    return true;
}

// Reads the reply parcel of a call of |code| to its end; false when it is not one.
bool readsAsReply(const AParcel& parcel, uint32_t code) {
    // What the library answers itself: the descriptor alone, or nothing.
    if (code == kInterfaceTransaction) {
        std::string descriptor;
        return ndk::AParcel_readData(&parcel, &descriptor) == STATUS_OK &&
               descriptor == ITavrins::descriptor && parcel.pos == parcel.data.size();
    }
    if (code == kPingTransaction) return parcel.data.empty();
    AStatus* status = nullptr;
    if (AParcel_readStatusHeader(&parcel, &status) != STATUS_OK) return false;
    bool ok = AStatus_isOk(status);
    AStatus_delete(status);
    binder_status_t read = STATUS_OK;
    if (ok && code == ITavrins::TRANSACTION_dispatchTavrinCmd) {
        bool value;
        read = ndk::AParcel_readData(&parcel, &value);
    } else if (ok && code == ITavrins::TRANSACTION_getInterfaceVersion) {
        int32_t value;
        read = ndk::AParcel_readData(&parcel, &value);
    } else if (ok && code == ITavrins::TRANSACTION_getInterfaceHash) {
        std::string value;
        read = ndk::AParcel_readData(&parcel, &value);
    } else if (ok) {
        return false;  // an unknown method cannot have been answered
    }
    return read == STATUS_OK && parcel.pos == parcel.data.size();
}

// The frame's transport status, after checking it is a well-formed reply to |request|.
int32_t checkedReply(const std::string& reply, const std::string& request) {
    uint32_t status;
    check(getHeader(reply.data(), reply.size(), kReplyMagic, &status));
    if (static_cast<int32_t>(status) != STATUS_OK) {
        check(reply.size() == kHeaderSize);
        return static_cast<int32_t>(status);
    }
    uint32_t code;
    check(getHeader(request.data(), request.size(), kRequestMagic, &code));
    AParcel parcel;
    parcel.data = reply.substr(kHeaderSize);
    check(readsAsReply(parcel, code));
    return STATUS_OK;
}

void checkRefusal(const std::string& reply) {
    uint32_t status;
    check(getHeader(reply.data(), reply.size(), kReplyMagic, &status) && status == STATUS_OK);
    AParcel parcel;
    parcel.data = reply.substr(kHeaderSize);
    AStatus* refusal = nullptr;
    check(AParcel_readStatusHeader(&parcel, &refusal) == STATUS_OK);
    check(AStatus_getExceptionCode(refusal) == EX_SECURITY);
    AStatus_delete(refusal);
    check(parcel.pos == parcel.data.size());
}

}  // namespace

// The lines are formatted as the daemon formats them, and dropped.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __android_log_set_logger([](const struct __android_logger_data*, const char*) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uid_t uids[] = {0, kServiceUid, 2000u + data[0]};
    const Peer peer{getpid(), uids[data[0] % 3]};
    const bool allowed = isAllowedCaller(peer.uid, kServiceUid);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return 0;
    const int client = ends[0], server = ends[1];
    int bufferSize = 4 * kMaxMessage;
    setsockopt(client, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize));

    std::vector<std::string> requests;
    for (size_t at = 1; at + 3 <= size;) {
        size_t length = std::min<size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
        requests.emplace_back(reinterpret_cast<const char*>(data) + at + 3, length);
        if ((data[at] & 1) != 0) requests.back().append(kMaxMessage, 'x');
        at += 3 + length;
    }
    auto sent = [&](const std::string& request) {
        return send(client, request.data(), request.size(), MSG_DONTWAIT) ==
               static_cast<ssize_t>(request.size());
    };

    std::string buffer(kMaxMessage, '\0');
    std::string reply;
    if (!allowed) {
        // Refused when accepted, whatever it has sent by then: nothing of it is read.
        size_t queued = 0;
        while (queued < requests.size() && sent(requests[queued])) ++queued;
        const int before = service()->calls;
        check(serveConnection(server, binder(), peer, kServiceUid, &buffer) == Turn::kRefused);
        check(service()->calls == before);
        char byte;
        check(queued == 0 || requests[0].empty() ||
              recv(server, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1);
        check(receive(client, &reply));
        checkRefusal(reply);
        check(!receive(client, &reply));
    }
    for (size_t i = 0; allowed && i < requests.size() && sent(requests[i]); ++i) {
        const std::string& request = requests[i];
        const int before = service()->calls;
        Turn turn = serveConnection(server, binder(), peer, kServiceUid, &buffer);
        if (request.empty()) {
            check(turn == Turn::kClose && service()->calls == before);
            break;
        }
        check(turn == Turn::kKeep);
        uint32_t code;
        if (getHeader(request.data(), std::min(request.size(), kMaxMessage), kOneWayRequestMagic,
                      &code)) {
            check(!receive(client, &reply));  // a one-way request is never answered
            continue;
        }
        check(receive(client, &reply));
        int32_t status = checkedReply(reply, request);
        check(!receive(client, &reply));
        if (request.size() > kMaxMessage) {
            check(status == STATUS_FAILED_TRANSACTION && service()->calls == before);
        }
    }
    close(client);
    close(server);
    return 0;
}
