/*
 * Internals shared by the binder stand-in's sources: the parcel layout and the socket framing.
 *
 * Framing: one SOCK_SEQPACKET message is one request, and one message back is its reply.
 *   request: u32 kRequestMagic, u32 transaction code, parcel bytes (the interface token as a
 *            string, then the arguments)
 *   reply:   u32 kReplyMagic, i32 transport status, then only when that is STATUS_OK the reply
 *            parcel (the status header, then the return value)
 * A dump request (kDumpTransaction) carries no token: its parcel is the i32 number of arguments
 * and the arguments as strings, and the descriptor to write into comes with the message
 * (SCM_RIGHTS). Its reply is its status alone. Any other descriptor sent along is closed.
 * A one-way request has kOneWayRequestMagic in place of kRequestMagic, and no reply.
 * All words are in the host's byte order (little-endian on the supported hosts). A message
 * over kMaxMessage bytes, header included, is refused with STATUS_FAILED_TRANSACTION before
 * it reaches the service; one that does not start with a request header gets
 * STATUS_BAD_VALUE. A caller that is neither root nor the service's own user is sent one
 * reply whose status header is EX_SECURITY as soon as it connects, unasked, and is
 * disconnected.
 */
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

struct AParcel {
    AParcel() = default;
    AParcel(const AParcel&) = delete;
    AParcel& operator=(const AParcel&) = delete;
    ~AParcel();

    std::string data;
    // One position for reads and writes, as on a device: a write goes there (over what is there,
    // or past the end) and moves it on, a read starts there. Reads move it through a const
    // parcel.
    mutable size_t pos = 0;
    // A strong reference to each binder object written, in the order written; only a parcel
    // that stays in the process can hold any.
    std::vector<AIBinder*> objects;
    // The object AIBinder_prepareTransaction made the parcel for (a strong reference), the only
    // one it can be sent to; null for any other parcel.
    AIBinder* binder = nullptr;
};

namespace android {
namespace binder_host {

constexpr uint32_t kRequestMagic = 0x51525654;  // "TVRQ"
constexpr uint32_t kReplyMagic = 0x50525654;    // "TVRP"
// A one-way request: served, and never answered.
constexpr uint32_t kOneWayRequestMagic = 0x4f525654;  // "TVRO"
constexpr size_t kHeaderSize = 8;
// Well under the 1 MiB transaction buffer of kernel binder; a command line is a few hundred
// bytes.
constexpr size_t kMaxMessage = 64 * 1024;

// Header words at the start of |out|.
void putHeader(std::string* out, uint32_t magic, uint32_t word);
// Splits a received message; false when it is shorter than a header or has another magic.
bool getHeader(const char* data, size_t size, uint32_t magic, uint32_t* word);

// Codes outside the user range that the library answers itself, as the device's does.
constexpr transaction_code_t packChars(char a, char b, char c, char d) {
    return static_cast<transaction_code_t>(a) << 24 | static_cast<transaction_code_t>(b) << 16 |
           static_cast<transaction_code_t>(c) << 8 | static_cast<transaction_code_t>(d);
}
constexpr transaction_code_t kDumpTransaction = packChars('_', 'D', 'M', 'P');
// Answered with the class's descriptor, as a string.
constexpr transaction_code_t kInterfaceTransaction = packChars('_', 'N', 'T', 'F');
// Answered with an empty reply.
constexpr transaction_code_t kPingTransaction = packChars('_', 'P', 'N', 'G');

// |status| when it is one of binder_status.h's, STATUS_UNKNOWN_ERROR otherwise.
binder_status_t prunedStatus(binder_status_t status);

// Sends one message, blocking, with the descriptor |passed| along when it is >= 0.
ssize_t sendMessage(int fd, const std::string& message, int passed);

// servicemanager's rule for a service name: 1 to kMaxInstanceName of A-Z, a-z, 0-9, '.', '_',
// '-' and '/'.
constexpr size_t kMaxInstanceName = 127;
bool isValidInstance(const char* instance);

// "$TAVRIN_HOST_ROOT/dev/socket/<instance>" for a valid name, with each empty, "." or ".."
// component between its slashes written "%", "%." or "%.." ('%' is in no name): every name has
// a socket of its own, inside that directory.
std::string socketPath(const char* instance);

// Registers |binder| (null: removes the name) as this process's service |instance|, which
// AServiceManager_checkService then gives as the local object. The registration holds a strong
// reference for as long as the name is set.
void setLocalService(const char* instance, AIBinder* binder);

// Serves one transaction on a local object. A code in the user range has the interface token at
// the start of |in| checked against |binder|'s class (STATUS_BAD_TYPE when it differs) and runs
// the class's onTransact. A dump request writes into |fd|, the descriptor that came with it.
binder_status_t transactLocal(AIBinder* binder, transaction_code_t code, const AParcel* in,
                              AParcel* out, int fd = -1);

// Open connections of one process at most; a refused caller's connection is closed at once and
// never counts. The daemon's callers are a few system components with a connection or two
// each, so this leaves room to spare, while taking at most a quarter of a 512-descriptor limit
// (Linux's default is 1024) and leaving the rest to the tool runs. A new caller beyond it takes
// the place of one that can spare it (platform/host/README.md gives the order), so none can
// starve root of a connection.
constexpr size_t kMaxConnections = 128;
// Refused callers, connections closed to make room, requests refused as too large or malformed,
// and dumps refused behind a cut one, logged one by one each minute; the number of the rest is
// written with the first line of a later minute, or when the services are stopped.
constexpr int kLogBurst = 5;

// The other end of a connection, from its credentials when it was accepted.
struct Peer {
    pid_t pid;
    uid_t uid;
};

// Calls are served for root and for the service's own user only.
bool isAllowedCaller(uid_t caller, uid_t service);

enum class Turn {
    kKeep,     // the waiting request, if any, was answered: the connection stays
    kClose,    // the caller is gone, or does not read its replies
    kRefused,  // the caller may not call: it was sent its refusal, and the connection goes
};

// What a turn tells the front door.
struct TurnReport {
    bool asked = false;    // it answered one of the questions a proxy's library asks before its
                           // calls (_NTF, _PNG)
    bool dumpCut = false;  // it served a dump that the service cut (STATUS_TIMED_OUT)
};

// One turn of a connection, as the serving loop takes it: for a refused caller (one that
// |service| may not serve) when it is accepted, for an allowed one each time its connection is
// readable. A refused caller is sent its refusal and nothing of it is read. Otherwise the one
// request waiting, if any, is read without blocking and answered: one over kMaxMessage bytes, or
// malformed, never reaches |binder|, nor does a dump unless |mayDump| (it gets STATUS_TIMED_OUT
// at once). |buffer| holds kMaxMessage bytes of scratch space.
Turn serveConnection(int fd, AIBinder* binder, const Peer& peer, uid_t service, std::string* buffer,
                     bool mayDump = true, TurnReport* report = nullptr);

}  // namespace binder_host
}  // namespace android
