#include <android/binder_host.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel_utils.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "HostRoot.h"
#include "Internal.h"

using namespace android::binder_host;

struct AIBinder_Class {
    std::string descriptor;
    AIBinder_Class_onCreate onCreate;
    AIBinder_Class_onDestroy onDestroy;
    AIBinder_Class_onTransact onTransact;
};

struct AIBinder {
    // The weak count holds one extra reference for as long as any strong one is left, so the
    // object's memory outlives its last strong reference while weak handles remain.
    std::atomic<int32_t> strong{1};
    std::atomic<int32_t> weak{1};
    const AIBinder_Class* clazz = nullptr;
    void* userData = nullptr;  // local objects
    int fd = -1;               // remote objects: the connection to the service
    std::mutex callLock;       // remote objects: one call at a time on the connection
    std::string replyBuffer;   // remote objects: reused under callLock
    // Remote objects, under callLock: the last call failed before its request went out.
    bool lastCallUnsent = false;
};

struct AIBinder_Weak {
    AIBinder* binder;
};

namespace {

void decWeak(AIBinder* binder) {
    if (binder->weak.fetch_sub(1, std::memory_order_acq_rel) == 1) delete binder;
}

ssize_t sendMessage(int fd, const std::string& message) {
    ssize_t n;
    do {
        n = send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

binder_status_t lostConnection() {
    // STATUS_FAILED_TRANSACTION stays reserved for a request over the size limit.
    return errno == EPIPE || errno == ECONNRESET ? STATUS_DEAD_OBJECT : -errno;
}

binder_status_t transactRemote(AIBinder* binder, transaction_code_t code, const AParcel& in,
                               AParcel** out) {
    std::string request;
    putHeader(&request, kRequestMagic, code);
    request += in.data;

    std::lock_guard<std::mutex> lock(binder->callLock);
    // The service would refuse it; refusing here spares sending it.
    if (request.size() > kMaxMessage) {
        binder->lastCallUnsent = true;
        return STATUS_FAILED_TRANSACTION;
    }
    // A refused caller is sent its refusal unasked and disconnected at once, so a request may
    // find the connection shut with the refusal waiting to be read.
    bool sent = sendMessage(binder->fd, request) >= 0;
    // A message goes whole or not at all: a failed send left nothing of the request.
    binder->lastCallUnsent = !sent;
    if (!sent && errno != EPIPE) return lostConnection();
    std::string& buffer = binder->replyBuffer;
    buffer.resize(kMaxMessage);
    ssize_t n;
    do {
        n = recv(binder->fd, &buffer[0], buffer.size(), MSG_TRUNC | (sent ? 0 : MSG_DONTWAIT));
    } while (n < 0 && errno == EINTR);
    if (n == 0) return STATUS_DEAD_OBJECT;
    if (n < 0) {
        if (!sent) errno = EPIPE;
        return lostConnection();
    }
    binder->lastCallUnsent = false;  // answered: by a refusal, when the request did not go
    uint32_t status;
    if (static_cast<size_t>(n) > buffer.size() ||
        !getHeader(buffer.data(), static_cast<size_t>(n), kReplyMagic, &status)) {
        return STATUS_BAD_VALUE;
    }
    if (static_cast<binder_status_t>(status) != STATUS_OK) {
        return static_cast<binder_status_t>(status);
    }
    *out = new AParcel();
    (*out)->data.assign(buffer.data() + kHeaderSize, static_cast<size_t>(n) - kHeaderSize);
    return STATUS_OK;
}

}  // namespace

namespace android {
namespace binder_host {

void putHeader(std::string* out, uint32_t magic, uint32_t word) {
    uint32_t header[2] = {magic, word};
    out->assign(reinterpret_cast<const char*>(header), sizeof(header));
}

bool getHeader(const char* data, size_t size, uint32_t magic, uint32_t* word) {
    uint32_t header[2];
    if (size < sizeof(header)) return false;
    memcpy(header, data, sizeof(header));
    *word = header[1];
    return header[0] == magic;
}

std::string socketPath(const char* instance) {
    return android::host::hostPath((std::string("dev/socket/") + instance).c_str());
}

binder_status_t transactLocal(AIBinder* binder, transaction_code_t code, const AParcel* in,
                              AParcel* out) {
    std::string token;
    if (binder->clazz == nullptr || ::ndk::AParcel_readData(in, &token) != STATUS_OK ||
        token != binder->clazz->descriptor) {
        return STATUS_BAD_TYPE;
    }
    return binder->clazz->onTransact(binder, code, in, out);
}

}  // namespace binder_host
}  // namespace android

AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                      AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact) {
    return new AIBinder_Class{interfaceDescriptor, onCreate, onDestroy, onTransact};
}

const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz) {
    return clazz->descriptor.c_str();
}

AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args) {
    if (clazz == nullptr) return nullptr;
    AIBinder* binder = new AIBinder();
    binder->clazz = clazz;
    binder->userData = clazz->onCreate != nullptr ? clazz->onCreate(args) : args;
    return binder;
}

bool AIBinder_isRemote(const AIBinder* binder) {
    return binder->fd >= 0;
}

bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz) {
    if (binder == nullptr || clazz == nullptr) return false;
    if (binder->clazz == nullptr && AIBinder_isRemote(binder)) binder->clazz = clazz;
    return binder->clazz == clazz;
}

const AIBinder_Class* AIBinder_getClass(AIBinder* binder) {
    return binder->clazz;
}

void* AIBinder_getUserData(AIBinder* binder) {
    return AIBinder_isRemote(binder) ? nullptr : binder->userData;
}

void AIBinder_incStrong(AIBinder* binder) {
    binder->strong.fetch_add(1, std::memory_order_relaxed);
}

void AIBinder_decStrong(AIBinder* binder) {
    if (binder->strong.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (AIBinder_isRemote(binder)) {
        close(binder->fd);
    } else if (binder->clazz->onDestroy != nullptr) {
        binder->clazz->onDestroy(binder->userData);
    }
    decWeak(binder);
}

bool AIBinder_hostLastCallUnsent(AIBinder* binder) {
    if (binder == nullptr || !AIBinder_isRemote(binder)) return false;
    std::lock_guard<std::mutex> lock(binder->callLock);
    return binder->lastCallUnsent;
}

binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in) {
    if (binder == nullptr || in == nullptr) return STATUS_UNEXPECTED_NULL;
    if (binder->clazz == nullptr) return STATUS_INVALID_OPERATION;
    *in = AParcel_create();
    const std::string& token = binder->clazz->descriptor;
    return AParcel_writeString(*in, token.data(), static_cast<int32_t>(token.size()));
}

binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t /*flags*/) {
    if (binder == nullptr || in == nullptr || *in == nullptr || out == nullptr) {
        return STATUS_UNEXPECTED_NULL;
    }
    std::unique_ptr<AParcel> request(*in);
    *in = nullptr;
    *out = nullptr;
    if (AIBinder_isRemote(binder)) return transactRemote(binder, code, *request, out);
    request->pos = 0;
    std::unique_ptr<AParcel> reply(new AParcel());
    binder_status_t status = transactLocal(binder, code, request.get(), reply.get());
    if (status == STATUS_OK) *out = reply.release();
    return status;
}

AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder) {
    if (binder == nullptr) return nullptr;
    binder->weak.fetch_add(1, std::memory_order_relaxed);
    return new AIBinder_Weak{binder};
}

void AIBinder_Weak_delete(AIBinder_Weak* weakBinder) {
    if (weakBinder == nullptr) return;
    decWeak(weakBinder->binder);
    delete weakBinder;
}

AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder) {
    if (weakBinder == nullptr) return nullptr;
    AIBinder* binder = weakBinder->binder;
    int32_t strong = binder->strong.load(std::memory_order_relaxed);
    while (strong > 0) {
        if (binder->strong.compare_exchange_weak(strong, strong + 1, std::memory_order_acq_rel)) {
            return binder;
        }
    }
    return nullptr;
}

AIBinder* AServiceManager_checkService(const char* instance) {
    if (instance == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::string path = socketPath(instance);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return nullptr;
    }
    AIBinder* binder = new AIBinder();
    binder->fd = fd;
    return binder;
}
