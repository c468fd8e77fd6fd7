/*
 * Internals shared by the binder stand-in's sources: the parcel layout and the socket framing.
 *
 * Framing: one SOCK_SEQPACKET message is one request, and one message back is its reply.
 *   request: u32 kRequestMagic, u32 transaction code, parcel bytes (the interface token as a
 *            string, then the arguments)
 *   reply:   u32 kReplyMagic, i32 transport status, then only when that is STATUS_OK the reply
 *            parcel (the status header, then the return value)
 * All words are in the host's byte order (little-endian on the supported hosts). A message
 * over kMaxMessage bytes, header included, is refused with STATUS_FAILED_TRANSACTION before
 * it reaches the service; one that does not start with a request header gets
 * STATUS_BAD_VALUE; a request of a caller that is neither root nor the service's own user
 * gets a reply whose status header is EX_SECURITY.
 */
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

struct AParcel {
    std::string data;
    mutable size_t pos = 0;  // reads advance it through a const parcel
};

namespace android {
namespace binder_host {

constexpr uint32_t kRequestMagic = 0x51525654;  // "TVRQ"
constexpr uint32_t kReplyMagic = 0x50525654;    // "TVRP"
constexpr size_t kHeaderSize = 8;
// Well under the 1 MiB transaction buffer of kernel binder; a command line is a few hundred
// bytes.
constexpr size_t kMaxMessage = 64 * 1024;

// Header words at the start of |out|.
void putHeader(std::string* out, uint32_t magic, uint32_t word);
// Splits a received message; false when it is shorter than a header or has another magic.
bool getHeader(const char* data, size_t size, uint32_t magic, uint32_t* word);

// "$TAVRIN_HOST_ROOT/dev/socket/<instance>".
std::string socketPath(const char* instance);

// Checks the interface token at the start of |in| against |binder|'s class (STATUS_BAD_TYPE when
// it differs) and runs the class's onTransact for a local object.
binder_status_t transactLocal(AIBinder* binder, transaction_code_t code, const AParcel* in,
                              AParcel* out);

}  // namespace binder_host
}  // namespace android
