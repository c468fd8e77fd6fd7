#include <android/binder_parcel_utils.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#include "Internal.h"

namespace {

// How a binder object is written: the kind, then for an object its index in AParcel::objects.
constexpr int32_t kNullBinder = 0;
constexpr int32_t kObject = 1;

binder_status_t readBytes(const AParcel* parcel, void* dest, size_t size) {
    if (parcel->data.size() - parcel->pos < size) return STATUS_NOT_ENOUGH_DATA;
    memcpy(dest, parcel->data.data() + parcel->pos, size);
    parcel->pos += size;
    return STATUS_OK;
}

void writeBytes(AParcel* parcel, const void* source, size_t size) {
    size_t end = parcel->pos + size;
    if (parcel->data.size() < end) parcel->data.resize(end);
    memcpy(&parcel->data[parcel->pos], source, size);
    parcel->pos = end;
}

size_t padded(size_t size) {
    return (size + 3) & ~static_cast<size_t>(3);
}

// How the platform's writer reads UTF-8 into UTF-16: the lead byte's top bits give the length
// of its sequence (110xxxxx two bytes, 1110xxxx three, 1111xxxx four, any other byte one: ASCII,
// and a stray continuation byte, which stands for its own value), and each byte after the lead
// gives its low six bits, whatever its top two. So "\xc3\x28" is U+00E8, an overlong form the
// character it spells, and a value past U+FFFF two units (past U+10FFFF, two low surrogates).
size_t sequenceLength(unsigned char lead) {
    return lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
}

uint32_t codePoint(const unsigned char* s, size_t length) {
    static const unsigned char kLeadBits[] = {0xff, 0x1f, 0x0f, 0x07};
    uint32_t code = s[0] & kLeadBits[length - 1];
    for (size_t k = 1; k < length; ++k) code = code << 6 | (s[k] & 0x3f);
    return code;
}

bool isHighSurrogate(uint32_t unit) {
    return unit >= 0xd800 && unit <= 0xdbff;
}

bool isLowSurrogate(uint32_t unit) {
    return unit >= 0xdc00 && unit <= 0xdfff;
}

// The UTF-8 that the platform's reader writes for UTF-16 units, counted, and written into |out|
// when it is not null: a high surrogate followed by a low one as the code point they make, any
// other unit on its own (a lone surrogate in three bytes).
class Utf8Writer {
public:
    explicit Utf8Writer(char* out) : mOut(out) {}

    void unit(uint32_t unit) {
        if (mHigh != kNone) {
            uint32_t high = mHigh;
            mHigh = kNone;
            if (isLowSurrogate(unit)) {
                put(0x10000 + ((high - 0xd800) << 10) + (unit - 0xdc00));
                return;
            }
            put(high);
        }
        if (isHighSurrogate(unit)) {
            mHigh = unit;
        } else {
            put(unit);
        }
    }

    size_t finish() {
        if (mHigh != kNone) put(mHigh);
        mHigh = kNone;
        return mLength;
    }

private:
    static constexpr uint32_t kNone = 0xffffffff;

    void put(uint32_t code) {
        size_t extra = code < 0x80 ? 0 : code < 0x800 ? 1 : code < 0x10000 ? 2 : 3;
        if (mOut != nullptr) {
            static const unsigned char kLead[] = {0x00, 0xc0, 0xe0, 0xf0};
            char* at = mOut + mLength;
            at[0] = static_cast<char>(kLead[extra] | code >> (6 * extra));
            for (size_t k = 1; k <= extra; ++k) {
                at[k] = static_cast<char>(0x80 | ((code >> (6 * (extra - k))) & 0x3f));
            }
        }
        mLength += extra + 1;
    }

    char* mOut;
    size_t mLength = 0;
    uint32_t mHigh = kNone;
};

// What a device's reader gives back for |size| bytes handed to its writer: the writer's UTF-16,
// read back into UTF-8. Written into |out| when it is not null; the length, or -1 when the last
// sequence is cut short, the one thing the writer refuses.
ssize_t asDelivered(const unsigned char* s, size_t size, char* out) {
    Utf8Writer writer(out);
    for (size_t i = 0; i < size;) {
        size_t length = sequenceLength(s[i]);
        if (size - i < length) return -1;
        uint32_t code = codePoint(s + i, length);
        if (code <= 0xffff) {
            writer.unit(code);
        } else {
            code -= 0x10000;
            writer.unit(0xd800 + (code >> 10));
            writer.unit(0xdc00 + (code & 0x3ff));
        }
        i += length;
    }
    return static_cast<ssize_t>(writer.finish());
}

}  // namespace

AParcel::~AParcel() {
    for (AIBinder* binder : objects) AIBinder_decStrong(binder);
    AIBinder_decStrong(binder);
}

AParcel* AParcel_create() {
    return new AParcel();
}

void AParcel_delete(AParcel* parcel) {
    delete parcel;
}

int32_t AParcel_getDataSize(const AParcel* parcel) {
    return static_cast<int32_t>(parcel->data.size());
}

binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value) {
    writeBytes(parcel, &value, sizeof(value));
    return STATUS_OK;
}

binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value) {
    return readBytes(parcel, value, sizeof(*value));
}

binder_status_t AParcel_writeBool(AParcel* parcel, bool value) {
    return AParcel_writeInt32(parcel, value ? 1 : 0);
}

binder_status_t AParcel_readBool(const AParcel* parcel, bool* value) {
    int32_t v;
    binder_status_t status = AParcel_readInt32(parcel, &v);
    if (status == STATUS_OK) *value = v != 0;
    return status;
}

// The bytes go as they are; the reader turns them into what a device delivers (asDelivered).
binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length) {
    if (string == nullptr) {
        return length == -1 ? AParcel_writeInt32(parcel, -1) : STATUS_BAD_VALUE;
    }
    size_t size = static_cast<size_t>(length);
    if (length < 0 ||
        asDelivered(reinterpret_cast<const unsigned char*>(string), size, nullptr) < 0) {
        return STATUS_BAD_VALUE;
    }
    static const char kZeros[3] = {};
    AParcel_writeInt32(parcel, length);
    writeBytes(parcel, string, size);
    writeBytes(parcel, kZeros, padded(size) - size);
    return STATUS_OK;
}

// Where no string is (the parcel ends, or its length is negative or past the end), a null one
// is read, as on a device.
binder_status_t AParcel_readString(const AParcel* parcel, void* stringData,
                                   AParcel_stringAllocator allocator) {
    int32_t length = -1;
    AParcel_readInt32(parcel, &length);
    size_t size = static_cast<size_t>(length);
    if (length < 0 || parcel->data.size() - parcel->pos < padded(size)) {
        return allocator(stringData, -1, nullptr) ? STATUS_OK : STATUS_UNEXPECTED_NULL;
    }
    const unsigned char* bytes =
            reinterpret_cast<const unsigned char*>(parcel->data.data() + parcel->pos);
    // Cut short: no writer sends that, only a raw client of the socket.
    ssize_t delivered = asDelivered(bytes, size, nullptr);
    if (delivered < 0 || delivered >= INT32_MAX) return STATUS_BAD_VALUE;
    char* buffer = nullptr;
    if (!allocator(stringData, static_cast<int32_t>(delivered) + 1, &buffer) || buffer == nullptr) {
        return STATUS_NO_MEMORY;
    }
    asDelivered(bytes, size, buffer);
    buffer[delivered] = '\0';
    parcel->pos += padded(size);
    return STATUS_OK;
}

binder_status_t AParcel_writeStrongBinder(AParcel* parcel, AIBinder* binder) {
    if (binder == nullptr) return AParcel_writeInt32(parcel, kNullBinder);
    AIBinder_incStrong(binder);
    parcel->objects.push_back(binder);
    AParcel_writeInt32(parcel, kObject);
    return AParcel_writeInt32(parcel, static_cast<int32_t>(parcel->objects.size() - 1));
}

binder_status_t AParcel_readStrongBinder(const AParcel* parcel, AIBinder** binder) {
    if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
    // As on a device, where no object is there is the wrong type.
    int32_t kind;
    if (AParcel_readInt32(parcel, &kind) != STATUS_OK) return STATUS_BAD_TYPE;
    if (kind == kNullBinder) {
        *binder = nullptr;
        return STATUS_OK;
    }
    int32_t index;
    if (kind != kObject || AParcel_readInt32(parcel, &index) != STATUS_OK) return STATUS_BAD_TYPE;
    if (index < 0 || static_cast<size_t>(index) >= parcel->objects.size()) return STATUS_BAD_TYPE;
    *binder = parcel->objects[static_cast<size_t>(index)];
    AIBinder_incStrong(*binder);
    return STATUS_OK;
}

binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status) {
    if (status == nullptr) return AParcel_writeInt32(parcel, EX_NONE);
    // A transport failure answers the call with no reply parcel.
    if (AStatus_getExceptionCode(status) == EX_TRANSACTION_FAILED) return AStatus_getStatus(status);
    binder_exception_t exception = AStatus_getExceptionCode(status);
    AParcel_writeInt32(parcel, exception);
    if (exception == EX_NONE) return STATUS_OK;
    const char* message = AStatus_getMessage(status);
    binder_status_t result =
            AParcel_writeString(parcel, message, static_cast<int32_t>(strlen(message)));
    if (result != STATUS_OK || exception != EX_SERVICE_SPECIFIC) return result;
    return AParcel_writeInt32(parcel, AStatus_getServiceSpecificError(status));
}

binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status) {
    int32_t exception;
    binder_status_t result = AParcel_readInt32(parcel, &exception);
    if (result != STATUS_OK) return result;
    if (exception == EX_NONE) {
        *status = AStatus_newOk();
        return STATUS_OK;
    }
    std::string message;
    result = ::ndk::AParcel_readData(parcel, &message);
    if (result != STATUS_OK) return result;
    if (exception == EX_SERVICE_SPECIFIC) {
        int32_t error;
        result = AParcel_readInt32(parcel, &error);
        if (result != STATUS_OK) return result;
        *status = AStatus_fromServiceSpecificErrorWithMessage(error, message.c_str());
        return STATUS_OK;
    }
    *status = AStatus_fromExceptionCodeWithMessage(exception, message.c_str());
    return STATUS_OK;
}
