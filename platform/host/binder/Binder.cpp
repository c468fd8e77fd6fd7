#include <android/binder_host.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_stability.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "HostRoot.h"
#include "Internal.h"

using namespace android::binder_host;

struct AIBinder_Class {
    std::string descriptor;
    AIBinder_Class_onCreate onCreate;
    AIBinder_Class_onDestroy onDestroy;
    AIBinder_Class_onTransact onTransact;
    AIBinder_onDump onDump = nullptr;
};

struct AIBinder {
    // The weak count holds one extra reference for as long as any strong one is left, so the
    // object's memory outlives its last strong reference while weak handles remain.
    std::atomic<int32_t> strong{1};
    std::atomic<int32_t> weak{1};
    std::atomic<const AIBinder_Class*> clazz{nullptr};
    void* userData = nullptr;  // local objects
    int fd = -1;               // remote objects: the connection to the service
    std::mutex callLock;       // remote objects: one call at a time on the connection
    // Remote objects, under callLock: kMaxMessage bytes for replies, left uninitialised so that
    // only the pages a reply fills are ever touched (a client's whole process is one call).
    std::unique_ptr<char[]> replyBuffer;
    // Remote objects, under callLock: the refusal of this caller, when it came in place of the
    // reply to a call the library made itself; the caller's own first call gets it.
    std::string refusal;
    // Remote objects, under callLock: the last call failed before its request went out.
    bool lastCallUnsent = false;
};

struct AIBinder_Weak {
    AIBinder* binder;
};

namespace {

// The services of this process by instance name, each held by its registration.
std::mutex gLocalMutex;
std::map<std::string, AIBinder*, std::less<>> gLocalServices;

// The flags a call may carry: the public ones, and the private one that the generated proxies of
// a vendor build pass.
constexpr binder_flags_t kKnownFlags = FLAG_ONEWAY | FLAG_CLEAR_BUF | FLAG_PRIVATE_LOCAL;

void decWeak(AIBinder* binder) {
    if (binder->weak.fetch_sub(1, std::memory_order_acq_rel) == 1) delete binder;
}

binder_status_t lostConnection() {
    // STATUS_FAILED_TRANSACTION stays reserved for a request over the size limit.
    return errno == EPIPE || errno == ECONNRESET ? STATUS_DEAD_OBJECT : -errno;
}

bool isUserCode(transaction_code_t code) {
    return code >= FIRST_CALL_TRANSACTION && code <= LAST_CALL_TRANSACTION;
}

// The reply of a refused caller: its status header says EX_SECURITY. No reply the library
// answers itself starts so: an interface descriptor is never a null string, and a dump's reply
// is empty.
bool isRefusal(const std::string& reply) {
    int32_t first;
    if (reply.size() < sizeof(first)) return false;
    memcpy(&first, reply.data(), sizeof(first));
    return first == EX_SECURITY;
}

// |passed|, when >= 0, is a descriptor sent along with the request. A one-way request is sent
// and not answered: |*out| is then an empty parcel.
binder_status_t transactRemote(AIBinder* binder, transaction_code_t code, const AParcel& in,
                               AParcel** out, binder_flags_t flags, int passed = -1) {
    // The host transport carries bytes and a descriptor, not binder objects.
    if (!in.objects.empty()) return STATUS_INVALID_OPERATION;
    bool oneway = (flags & FLAG_ONEWAY) != 0;
    std::string request;
    putHeader(&request, oneway ? kOneWayRequestMagic : kRequestMagic, code);
    request += in.data;

    std::lock_guard<std::mutex> lock(binder->callLock);
    // The service would refuse it; refusing here spares sending it.
    if (request.size() > kMaxMessage) {
        binder->lastCallUnsent = true;
        return STATUS_FAILED_TRANSACTION;
    }
    if (!binder->refusal.empty()) {
        binder->lastCallUnsent = false;
        if (!isUserCode(code) || oneway) return STATUS_PERMISSION_DENIED;
        *out = new AParcel();
        (*out)->data.swap(binder->refusal);
        return STATUS_OK;
    }
    // A refused caller is sent its refusal unasked and disconnected at once, so a request may
    // find the connection shut with the refusal waiting to be read.
    bool sent = sendMessage(binder->fd, request, passed) >= 0;
    // A message goes whole or not at all: a failed send left nothing of the request.
    binder->lastCallUnsent = !sent;
    if (!sent && (errno != EPIPE || oneway)) return lostConnection();
    if (oneway) {
        *out = new AParcel();
        return STATUS_OK;
    }
    if (binder->replyBuffer == nullptr) binder->replyBuffer.reset(new char[kMaxMessage]);
    const char* buffer = binder->replyBuffer.get();
    ssize_t n;
    do {
        n = recv(binder->fd, binder->replyBuffer.get(), kMaxMessage,
                 MSG_TRUNC | (sent ? 0 : MSG_DONTWAIT));
    } while (n < 0 && errno == EINTR);
    if (n == 0) return STATUS_DEAD_OBJECT;
    if (n < 0) {
        if (!sent) errno = EPIPE;
        return lostConnection();
    }
    binder->lastCallUnsent = false;  // answered: by a refusal, when the request did not go
    uint32_t status;
    if (static_cast<size_t>(n) > kMaxMessage ||
        !getHeader(buffer, static_cast<size_t>(n), kReplyMagic, &status)) {
        return STATUS_BAD_VALUE;
    }
    if (static_cast<binder_status_t>(status) != STATUS_OK) {
        return static_cast<binder_status_t>(status);
    }
    *out = new AParcel();
    (*out)->data.assign(buffer + kHeaderSize, static_cast<size_t>(n) - kHeaderSize);
    return STATUS_OK;
}

// A dump request's arguments, read back, and the dump run with them.
binder_status_t dumpRequest(AIBinder* binder, int fd, const AParcel* in) {
    if (fd < 0) return STATUS_BAD_VALUE;
    int32_t count;
    binder_status_t status = AParcel_readInt32(in, &count);
    if (status != STATUS_OK) return status;
    // Each argument takes at least a word: a count beyond that is a lie, not an allocation.
    if (count < 0 || static_cast<size_t>(count) > (in->data.size() - in->pos) / 4) {
        return STATUS_BAD_VALUE;
    }
    std::vector<std::string> args(static_cast<size_t>(count));
    std::vector<const char*> argv;
    for (std::string& arg : args) {
        status = ::ndk::AParcel_readData(in, &arg);
        if (status != STATUS_OK) return status;
        argv.push_back(arg.c_str());
    }
    return AIBinder_dump(binder, fd, argv.data(), static_cast<uint32_t>(argv.size()));
}

// Classes defined apart (by two libraries, say) for one interface.
bool isSameInterface(const AIBinder_Class* a, const AIBinder_Class* b) {
    return a == b || a->descriptor == b->descriptor;
}

// Takes |clazz| for a remote object when the service's descriptor is the class's. A refused
// caller cannot learn the descriptor: its refusal is kept for its first call, which reads it as
// its answer, as it would without the question.
bool associateRemote(AIBinder* binder, const AIBinder_Class* clazz) {
    AParcel in;
    AParcel* out = nullptr;
    if (transactRemote(binder, kInterfaceTransaction, in, &out, 0) != STATUS_OK) return false;
    std::unique_ptr<AParcel> reply(out);
    std::string descriptor;
    if (isRefusal(reply->data)) {
        std::lock_guard<std::mutex> lock(binder->callLock);
        binder->refusal.swap(reply->data);
    } else if (::ndk::AParcel_readData(reply.get(), &descriptor) != STATUS_OK ||
               descriptor != clazz->descriptor) {
        return false;
    }
    const AIBinder_Class* none = nullptr;
    return binder->clazz.compare_exchange_strong(none, clazz) || isSameInterface(none, clazz);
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

ssize_t sendMessage(int fd, const std::string& message, int passed) {
    iovec iov{const_cast<char*>(message.data()), message.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (passed >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(cmsg), &passed, sizeof(int));
    }
    ssize_t n;
    do {
        n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool isValidInstance(const char* instance) {
    size_t length = strnlen(instance, kMaxInstanceName + 1);
    if (length == 0 || length > kMaxInstanceName) return false;
    for (size_t i = 0; i < length; ++i) {
        char c = instance[i];
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-' &&
            c != '/') {
            return false;
        }
    }
    return true;
}

std::string socketPath(const char* instance) {
    std::string path = android::host::hostPath("dev/socket");
    const char* component = instance;
    for (;;) {
        const char* end = strchrnul(component, '/');
        std::string name(component, end);
        path.append("/").append(name.empty() || name == "." || name == ".." ? "%" + name : name);
        if (*end == '\0') return path;
        component = end + 1;
    }
}

void setLocalService(const char* instance, AIBinder* binder) {
    std::lock_guard<std::mutex> lock(gLocalMutex);
    if (binder != nullptr) {
        gLocalServices[instance] = binder;
    } else {
        gLocalServices.erase(instance);
    }
}

binder_status_t transactLocal(AIBinder* binder, transaction_code_t code, const AParcel* in,
                              AParcel* out, int fd) {
    const AIBinder_Class* clazz = binder->clazz;
    switch (code) {
        case kPingTransaction:
            return STATUS_OK;
        case kInterfaceTransaction:
            return ::ndk::AParcel_writeData(out, clazz->descriptor);
        case kDumpTransaction:
            return dumpRequest(binder, fd, in);
    }
    if (!isUserCode(code)) return STATUS_UNKNOWN_TRANSACTION;
    std::string token;
    if (::ndk::AParcel_readData(in, &token) != STATUS_OK || token != clazz->descriptor) {
        return STATUS_BAD_TYPE;
    }
    return clazz->onTransact(binder, code, in, out);
}

}  // namespace binder_host
}  // namespace android

AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                      AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact) {
    if (interfaceDescriptor == nullptr || onCreate == nullptr || onDestroy == nullptr ||
        onTransact == nullptr) {
        return nullptr;
    }
    return new AIBinder_Class{interfaceDescriptor, onCreate, onDestroy, onTransact};
}

const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz) {
    return clazz->descriptor.c_str();
}

void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump) {
    clazz->onDump = onDump;
}

// The host transport carries no shell command, and nothing traces transactions by name: there is
// nothing to keep these for.
void AIBinder_Class_setHandleShellCommand(AIBinder_Class* /*clazz*/,
                                          AIBinder_handleShellCommand /*handleShellCommand*/) {}

void AIBinder_Class_setTransactionCodeToFunctionNameMap(AIBinder_Class* /*clazz*/,
                                                        const char** /*map*/, size_t /*length*/) {}

AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args) {
    if (clazz == nullptr) return nullptr;
    AIBinder* binder = new AIBinder();
    binder->clazz = clazz;
    binder->userData = clazz->onCreate(args);
    return binder;
}

bool AIBinder_isRemote(const AIBinder* binder) {
    return binder != nullptr && binder->fd >= 0;
}

// A local object is of its own class only; a proxy takes any class of the service's interface,
// and keeps the first.
bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz) {
    if (binder == nullptr || clazz == nullptr) return false;
    const AIBinder_Class* current = binder->clazz;
    if (!AIBinder_isRemote(binder)) return current == clazz;
    if (current != nullptr) return isSameInterface(current, clazz);
    return associateRemote(binder, clazz);
}

const AIBinder_Class* AIBinder_getClass(AIBinder* binder) {
    return binder != nullptr ? binder->clazz.load() : nullptr;
}

void* AIBinder_getUserData(AIBinder* binder) {
    return binder == nullptr || AIBinder_isRemote(binder) ? nullptr : binder->userData;
}

void AIBinder_incStrong(AIBinder* binder) {
    if (binder == nullptr) return;
    binder->strong.fetch_add(1, std::memory_order_relaxed);
}

void AIBinder_decStrong(AIBinder* binder) {
    if (binder == nullptr || binder->strong.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (AIBinder_isRemote(binder)) {
        close(binder->fd);
    } else {
        binder->clazz.load()->onDestroy(binder->userData);
    }
    decWeak(binder);
}

// No object crosses a partition's boundary on the host, so none is checked for its stability.
void AIBinder_markVintfStability(AIBinder* /*binder*/) {}

bool AIBinder_hostLastCallUnsent(AIBinder* binder) {
    if (binder == nullptr || !AIBinder_isRemote(binder)) return false;
    std::lock_guard<std::mutex> lock(binder->callLock);
    return binder->lastCallUnsent;
}

binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in) {
    if (binder == nullptr || in == nullptr) return STATUS_UNEXPECTED_NULL;
    const AIBinder_Class* clazz = binder->clazz;
    if (clazz == nullptr) return STATUS_INVALID_OPERATION;
    *in = AParcel_create();
    AIBinder_incStrong(binder);
    (*in)->binder = binder;
    return ::ndk::AParcel_writeData(*in, clazz->descriptor);
}

// |*in| is taken (deleted, and nulled) whatever the outcome. The codes the library answers itself
// (_PNG, _NTF, _DMP) are its own to send: a caller's are refused here, before anything else.
binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags) {
    if (in == nullptr) return STATUS_UNEXPECTED_NULL;
    std::unique_ptr<AParcel> request(*in);
    *in = nullptr;
    if (!isUserCode(code)) return STATUS_UNKNOWN_TRANSACTION;
    if ((flags & ~kKnownFlags) != 0) return STATUS_BAD_VALUE;
    if (binder == nullptr || request == nullptr || out == nullptr) return STATUS_UNEXPECTED_NULL;
    if (request->binder != binder) return STATUS_BAD_VALUE;
    *out = nullptr;
    if (AIBinder_isRemote(binder)) {
        return prunedStatus(transactRemote(binder, code, *request, out, flags));
    }
    // As a transaction hands them over: each parcel read from its start.
    request->pos = 0;
    std::unique_ptr<AParcel> reply(new AParcel());
    binder_status_t status = prunedStatus(transactLocal(binder, code, request.get(), reply.get()));
    reply->pos = 0;
    if (status == STATUS_OK) *out = reply.release();
    return status;
}

binder_status_t AIBinder_dump(AIBinder* binder, int fd, const char** args, uint32_t numArgs) {
    if (binder == nullptr || (args == nullptr && numArgs > 0)) return STATUS_UNEXPECTED_NULL;
    if (!AIBinder_isRemote(binder)) {
        AIBinder_onDump onDump = binder->clazz.load()->onDump;
        return onDump != nullptr ? prunedStatus(onDump(binder, fd, args, numArgs)) : STATUS_OK;
    }
    // Only an open descriptor can travel with the request.
    if (fcntl(fd, F_GETFD) < 0) return STATUS_BAD_VALUE;
    AParcel in;
    AParcel_writeInt32(&in, static_cast<int32_t>(numArgs));
    for (uint32_t i = 0; i < numArgs; ++i) {
        if (args[i] == nullptr) return STATUS_UNEXPECTED_NULL;
        binder_status_t status =
                AParcel_writeString(&in, args[i], static_cast<int32_t>(strlen(args[i])));
        if (status != STATUS_OK) return status;
    }
    AParcel* out = nullptr;
    binder_status_t status = transactRemote(binder, kDumpTransaction, in, &out, 0, fd);
    // A dump's reply is its status alone; a reply with a parcel is the refusal of the caller.
    if (status == STATUS_OK && out->data.size() > 0) status = STATUS_PERMISSION_DENIED;
    AParcel_delete(out);
    return prunedStatus(status);
}

binder_status_t AIBinder_ping(AIBinder* binder) {
    if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
    if (!AIBinder_isRemote(binder)) return STATUS_OK;
    AParcel in;
    AParcel* out = nullptr;
    binder_status_t status = transactRemote(binder, kPingTransaction, in, &out, 0);
    AParcel_delete(out);
    return prunedStatus(status);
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
    if (instance == nullptr || !isValidInstance(instance)) {
        errno = EINVAL;
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(gLocalMutex);
        auto found = gLocalServices.find(std::string_view(instance));
        if (found != gLocalServices.end()) {
            AIBinder_incStrong(found->second);
            return found->second;
        }
    }
    return AServiceManager_hostConnect(instance);
}

AIBinder* AServiceManager_hostConnect(const char* instance) {
    if (instance == nullptr || !isValidInstance(instance)) {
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
