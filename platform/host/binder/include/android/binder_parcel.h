/*
 * Host stand-in: parcels, the byte containers of transactions.
 *
 * Host encoding (little-endian, every item 4-byte aligned): int32 as 4 bytes; bool as an int32
 * 0 or 1; a string as an int32 byte length (-1 for null) followed by its bytes, unchanged (an
 * embedded NUL stays), zero-padded to a multiple of 4. Reads past the end fail with
 * STATUS_NOT_ENOUGH_DATA.
 */
#pragma once

#include <android/binder_status.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/cdefs.h>

__BEGIN_DECLS

typedef struct AParcel AParcel;

// Asked for a buffer of |length| bytes (the string plus a terminating NUL; length 0 for null);
// stores it in |*buffer| and returns true, or false to abandon the read.
typedef bool (*AParcel_stringAllocator)(void* stringData, int32_t length, char** buffer);

AParcel* AParcel_create(void);
void AParcel_delete(AParcel* parcel);
int32_t AParcel_getDataSize(const AParcel* parcel);

binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value);
binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value);
binder_status_t AParcel_writeBool(AParcel* parcel, bool value);
binder_status_t AParcel_readBool(const AParcel* parcel, bool* value);
// |length| bytes of |string|; length -1 writes a null string.
binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length);
binder_status_t AParcel_readString(const AParcel* parcel, void* stringData,
                                   AParcel_stringAllocator allocator);

// The status header that starts every reply: the exception code, then for an exception its
// message. A null status is OK. A status made from a transport failure writes nothing and
// returns that failure, which then answers the call instead of a reply parcel.
binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status);
binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status);

__END_DECLS
