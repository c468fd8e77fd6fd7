/*
 * Host stand-in: parcels, the byte containers of transactions.
 *
 * Host encoding (little-endian, every item 4-byte aligned): int32 as 4 bytes; bool as an int32
 * 0 or 1; a string as an int32 byte length (-1 for null) followed by its bytes, unchanged (an
 * embedded NUL stays), zero-padded to a multiple of 4; a binder object as an int32 0 for null,
 * or 1 and its index among the parcel's objects (which only a parcel kept in the process holds).
 * Reads past the end fail with STATUS_NOT_ENOUGH_DATA.
 *
 * A parcel has one position for reads and writes, as on a device: each write goes at it and
 * moves it on, and a read starts from it, so a parcel just written reads nothing until a
 * transaction hands it over. The parcels a transaction hands over are positioned at their start.
 */
#pragma once

#include <android/binder_status.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/cdefs.h>

__BEGIN_DECLS

typedef struct AParcel AParcel;
typedef struct AIBinder AIBinder;

// Asked for a buffer of |length| bytes (the string plus a terminating NUL), stores it in
// |*buffer| and returns true, or false to abandon the read. For a null string |length| is -1 and
// |buffer| null: true accepts the null, false makes the read STATUS_UNEXPECTED_NULL.
typedef bool (*AParcel_stringAllocator)(void* stringData, int32_t length, char** buffer);

AParcel* AParcel_create(void);
void AParcel_delete(AParcel* parcel);
int32_t AParcel_getDataSize(const AParcel* parcel);

binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value);
binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value);
binder_status_t AParcel_writeBool(AParcel* parcel, bool value);
binder_status_t AParcel_readBool(const AParcel* parcel, bool* value);
// |length| bytes of |string|, which must be well-formed UTF-8; a null |string| with length -1
// writes a null string. STATUS_BAD_VALUE for anything else.
binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length);
binder_status_t AParcel_readString(const AParcel* parcel, void* stringData,
                                   AParcel_stringAllocator allocator);

// |binder| may be null. A parcel holding an object cannot travel over the host transport
// (STATUS_INVALID_OPERATION). A binder read is a new strong reference, or null.
binder_status_t AParcel_writeStrongBinder(AParcel* parcel, AIBinder* binder);
binder_status_t AParcel_readStrongBinder(const AParcel* parcel, AIBinder** binder);

// The status header that starts every reply: the exception code, then for an exception its
// message (and for EX_SERVICE_SPECIFIC its error). A null status is OK. A status made from a
// transport failure writes nothing and returns that failure, which then answers the call
// instead of a reply parcel.
binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status);
binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status);

__END_DECLS
