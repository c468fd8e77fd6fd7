/*
 * The client's side of a call: any reply message, as the service's end of a connection would
 * send it, decoded by the generated BpTavrins through the transport's client and the status
 * decoding. The first byte picks the method (dispatchTavrinCmd, the version or the hash) and
 * whether the reply is blown up past the message limit; the rest is the reply message.
 *
 * Beyond what the sanitizers catch, it checks that every request the client sends is a
 * well-formed frame (the request header with the method's code, the interface token and the
 * command line), and decodes each reply itself to check the call's outcome: a message that is
 * short, of another kind or over the limit, a transport error, a status header that cannot be
 * read and a missing return value each fail the call; a reply with an exception gives that
 * exception and its message (one the library does not know a failed transaction, and a status
 * value it does not know STATUS_UNKNOWN_ERROR); only an OK header followed by a value succeeds,
 * with that value.
 * A failed call leaves the caller's return variable untouched. Each input is decoded by a proxy
 * of its own, which has kept no version or hash from an earlier one.
 */
#include <aidl/vendor/ombrel/hardware/tavrin/BpTavrins.h>
#include <aidl/vendor/ombrel/hardware/tavrin/ITavrins.h>
#include <android/binder_manager.h>
#include <android/binder_status.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "Internal.h"

namespace {

using aidl::vendor::ombrel::hardware::tavrin::BpTavrins;
using aidl::vendor::ombrel::hardware::tavrin::ITavrins;
using namespace android::binder_host;

// Any name serves: the client takes whatever answers on it for the service.
constexpr char kInstance[] = "reply-fuzz";
constexpr char kCommand[] = "tavrin firewall set_nsiot_firewall";

ndk::SpAIBinder gBinder;
int gServiceFd = -1;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void appendUtf8(std::string* out, uint32_t c) {
    if (c < 0x80) {
        *out += static_cast<char>(c);
        return;
    }
    int extra = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
    *out += static_cast<char>(((0xff00 >> (extra + 1)) & 0xff) | (c >> (6 * extra)));
    for (int k = extra - 1; k >= 0; --k) *out += static_cast<char>(0x80 | ((c >> (6 * k)) & 0x3f));
}

// What a device's library delivers for a string's bytes: decoded into UTF-16 the platform's way
// (a lead byte's top bits give its sequence's length, each byte after it its low six bits), then
// back into UTF-8, a surrogate pair as one code point; nothing when the last sequence is cut.
std::optional<std::string> delivered(const std::string& bytes) {
    std::u16string units;
    for (size_t i = 0; i < bytes.size();) {
        unsigned char lead = static_cast<unsigned char>(bytes[i]);
        size_t n = lead < 0xc0 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        if (bytes.size() - i < n) return std::nullopt;
        uint32_t c = n == 1 ? lead : lead & (0x7f >> n);
        for (size_t k = 1; k < n; ++k)
            c = c << 6 | (static_cast<unsigned char>(bytes[i + k]) & 0x3f);
        if (c < 0x10000) {
            units += static_cast<char16_t>(c);
        } else {
            units += static_cast<char16_t>(0xd800 + ((c - 0x10000) >> 10));
            units += static_cast<char16_t>(0xdc00 + ((c - 0x10000) & 0x3ff));
        }
        i += n;
    }
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t c = units[i];
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < units.size() && units[i + 1] >= 0xdc00 &&
            units[i + 1] < 0xe000) {
            c = 0x10000 + ((c - 0xd800) << 10) + (units[++i] - 0xdc00);
        }
        appendUtf8(&out, c);
    }
    return out;
}

// The parcel format, read independently of the stand-in.
struct Reader {
    const std::string& data;
    size_t pos;

    std::optional<int32_t> int32() {
        if (data.size() - pos < 4) return std::nullopt;
        int32_t v;
        memcpy(&v, data.data() + pos, 4);
        pos += 4;
        return v;
    }
    // A null string (length -1) reads as nothing, as it cannot become a std::string; so does
    // one the library cannot deliver.
    std::optional<std::string> string() {
        std::optional<int32_t> length = int32();
        if (!length || *length < 0) return std::nullopt;
        size_t size = static_cast<size_t>(*length);
        size_t padded = (size + 3) & ~size_t{3};
        if (data.size() - pos < padded) return std::nullopt;
        std::string s = data.substr(pos, size);
        pos += padded;
        return delivered(s);
    }
};

// A connection to a listener of our own: its far end stands for the service.
void connect() {
    const char* tmp = getenv("TMPDIR");
    std::string root = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                       "/tavrin-reply-fuzz.XXXXXX";
    check(mkdtemp(&root[0]) != nullptr);
    setenv("TAVRIN_HOST_ROOT", root.c_str(), 1);
    std::string dir = root + "/dev/socket";
    check(mkdir((root + "/dev").c_str(), 0700) == 0 && mkdir(dir.c_str(), 0700) == 0);
    std::string path = socketPath(kInstance);
    int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    check(listener >= 0 && path.size() < sizeof(addr.sun_path));
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    check(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0);
    check(listen(listener, 1) == 0);
    ndk::SpAIBinder binder(AServiceManager_checkService(kInstance));
    check(binder.get() != nullptr);
    gServiceFd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    check(gServiceFd >= 0);
    // The client first asks the service's descriptor: the answer waits for it.
    std::string descriptor;
    putHeader(&descriptor, kReplyMagic, STATUS_OK);
    AParcel parcel;
    check(AParcel_writeString(&parcel, ITavrins::descriptor,
                              static_cast<int32_t>(strlen(ITavrins::descriptor))) == STATUS_OK);
    descriptor += parcel.data;
    check(send(gServiceFd, descriptor.data(), descriptor.size(), 0) ==
          static_cast<ssize_t>(descriptor.size()));
    check(ITavrins::fromBinder(binder) != nullptr);
    gBinder = binder;
    char question[kHeaderSize];
    uint32_t code;
    check(recv(gServiceFd, question, sizeof(question), 0) == sizeof(question) &&
          getHeader(question, sizeof(question), kRequestMagic, &code) &&
          code == kInterfaceTransaction);
    // The connection outlives the files.
    close(listener);
    unlink(path.c_str());
    rmdir(dir.c_str());
    rmdir((root + "/dev").c_str());
    rmdir(root.c_str());
}

// The request the client sent for |code|, with |arg| after the token when given.
void checkRequest(uint32_t code, const char* arg) {
    std::string request(kMaxMessage, '\0');
    ssize_t n = recv(gServiceFd, &request[0], request.size(), MSG_DONTWAIT);
    if (n < 0) return;  // the client refused to send it
    request.resize(static_cast<size_t>(n));
    uint32_t got;
    check(getHeader(request.data(), request.size(), kRequestMagic, &got) && got == code);
    Reader r{request, kHeaderSize};
    check(r.string() == std::string(ITavrins::descriptor));
    if (arg != nullptr) check(r.string() == std::string(arg));
    check(r.pos == request.size());
}

// What the call must give, decoded from |reply|: nullopt for success, else the exception and
// (for a transport error) the status; |value| receives the return value's reader on success.
struct Outcome {
    bool ok;
    binder_exception_t exception;
    binder_status_t status;
    std::string message;
};

template <typename ReadValue>
Outcome expected(const std::string& reply, ReadValue readValue) {
    const Outcome failed{false, EX_TRANSACTION_FAILED, 0, ""};
    uint32_t word;
    if (reply.size() > kMaxMessage || !getHeader(reply.data(), reply.size(), kReplyMagic, &word)) {
        return failed;
    }
    if (word != 0) {
        return {false, EX_TRANSACTION_FAILED, prunedStatus(static_cast<binder_status_t>(word)), ""};
    }
    Reader r{reply, kHeaderSize};
    std::optional<int32_t> exception = r.int32();
    if (!exception) return failed;
    if (*exception != EX_NONE) {
        std::optional<std::string> message = r.string();
        if (!message) return failed;
        // A service-specific error follows its message.
        if (*exception == EX_SERVICE_SPECIFIC && !r.int32()) return failed;
        // An exception code the library does not know is a failed transaction.
        bool known = (*exception >= EX_PARCELABLE && *exception <= EX_SECURITY) ||
                     *exception == EX_TRANSACTION_FAILED;
        if (!known || *exception == EX_TRANSACTION_FAILED) {
            return {false, EX_TRANSACTION_FAILED, STATUS_FAILED_TRANSACTION, ""};
        }
        return {false, *exception, STATUS_OK,
                message->substr(0, strnlen(message->c_str(), message->size()))};
    }
    return readValue(r) ? Outcome{true, EX_NONE, STATUS_OK, ""} : failed;
}

void checkOutcome(const ndk::ScopedAStatus& status, const Outcome& want) {
    check(status.isOk() == want.ok);
    if (want.ok) return;
    check(status.getExceptionCode() == want.exception);
    if (want.exception == EX_TRANSACTION_FAILED && want.status != 0) {
        check(status.getStatus() == want.status);
    }
    if (want.exception != EX_TRANSACTION_FAILED) check(want.message == status.getMessage());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    connect();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 4) != 0) reply.resize(kMaxMessage + 1, '\0');
    check(send(gServiceFd, reply.data(), reply.size(), MSG_DONTWAIT) ==
          static_cast<ssize_t>(reply.size()));
    std::shared_ptr<ITavrins> client = ndk::SharedRefBase::make<BpTavrins>(gBinder);

    switch (data[0] & 3) {
        case 0: {
            bool value = true;
            std::optional<bool> sent;
            Outcome want = expected(reply, [&](Reader& r) {
                std::optional<int32_t> v = r.int32();
                if (v) sent = *v != 0;
                return v.has_value();
            });
            ndk::ScopedAStatus status = client->dispatchTavrinCmd(kCommand, &value);
            checkRequest(ITavrins::TRANSACTION_dispatchTavrinCmd, kCommand);
            checkOutcome(status, want);
            check(value == (want.ok ? *sent : true));
            break;
        }
        case 1: {
            int32_t value = -7;
            std::optional<int32_t> sent;
            Outcome want = expected(reply, [&](Reader& r) {
                sent = r.int32();
                return sent.has_value();
            });
            ndk::ScopedAStatus status = client->getInterfaceVersion(&value);
            checkRequest(ITavrins::TRANSACTION_getInterfaceVersion, nullptr);
            checkOutcome(status, want);
            check(value == (want.ok ? *sent : -7));
            break;
        }
        default: {
            std::string value = "untouched";
            std::optional<std::string> sent;
            Outcome want = expected(reply, [&](Reader& r) {
                sent = r.string();
                return sent.has_value();
            });
            ndk::ScopedAStatus status = client->getInterfaceHash(&value);
            checkRequest(ITavrins::TRANSACTION_getInterfaceHash, nullptr);
            checkOutcome(status, want);
            check(value == (want.ok ? *sent : "untouched"));
            break;
        }
    }
    return 0;
}
