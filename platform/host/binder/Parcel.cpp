#include <android/binder_parcel_utils.h>
#include <string.h>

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

// Well-formed UTF-8: every sequence complete, in its shortest form, and neither a surrogate nor
// past U+10FFFF.
bool isUtf8(const unsigned char* s, size_t size) {
    for (size_t i = 0; i < size;) {
        unsigned char lead = s[i];
        size_t extra;
        uint32_t code;
        uint32_t least;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xe0) == 0xc0) {
            extra = 1, code = lead & 0x1f, least = 0x80;
        } else if ((lead & 0xf0) == 0xe0) {
            extra = 2, code = lead & 0x0f, least = 0x800;
        } else if ((lead & 0xf8) == 0xf0) {
            extra = 3, code = lead & 0x07, least = 0x10000;
        } else {
            return false;
        }
        if (size - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return false;
            code = code << 6 | (s[i + k] & 0x3f);
        }
        if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

AParcel::~AParcel() {
    for (AIBinder* binder : objects) AIBinder_decStrong(binder);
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

binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length) {
    if (string == nullptr) {
        return length == -1 ? AParcel_writeInt32(parcel, -1) : STATUS_BAD_VALUE;
    }
    size_t size = static_cast<size_t>(length);
    if (length < 0 || !isUtf8(reinterpret_cast<const unsigned char*>(string), size)) {
        return STATUS_BAD_VALUE;
    }
    static const char kZeros[3] = {};
    AParcel_writeInt32(parcel, length);
    writeBytes(parcel, string, size);
    writeBytes(parcel, kZeros, padded(size) - size);
    return STATUS_OK;
}

binder_status_t AParcel_readString(const AParcel* parcel, void* stringData,
                                   AParcel_stringAllocator allocator) {
    int32_t length;
    binder_status_t status = AParcel_readInt32(parcel, &length);
    if (status != STATUS_OK) return status;
    if (length == -1) {
        return allocator(stringData, -1, nullptr) ? STATUS_OK : STATUS_UNEXPECTED_NULL;
    }
    size_t size = static_cast<size_t>(length);
    if (length < 0 || parcel->data.size() - parcel->pos < padded(size)) {
        return STATUS_NOT_ENOUGH_DATA;
    }
    char* buffer = nullptr;
    if (!allocator(stringData, length + 1, &buffer) || buffer == nullptr) return STATUS_NO_MEMORY;
    memcpy(buffer, parcel->data.data() + parcel->pos, size);
    buffer[size] = '\0';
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
    int32_t kind;
    binder_status_t status = AParcel_readInt32(parcel, &kind);
    if (status != STATUS_OK) return status;
    if (kind == kNullBinder) {
        *binder = nullptr;
        return STATUS_OK;
    }
    int32_t index;
    status = kind == kObject ? AParcel_readInt32(parcel, &index) : STATUS_BAD_TYPE;
    if (status != STATUS_OK) return status;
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
