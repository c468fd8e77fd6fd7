#include <android/binder_parcel_utils.h>
#include <string.h>

#include "Internal.h"

namespace {

binder_status_t readBytes(const AParcel* parcel, void* dest, size_t size) {
    if (parcel->data.size() - parcel->pos < size) return STATUS_NOT_ENOUGH_DATA;
    memcpy(dest, parcel->data.data() + parcel->pos, size);
    parcel->pos += size;
    return STATUS_OK;
}

size_t padded(size_t size) {
    return (size + 3) & ~static_cast<size_t>(3);
}

}  // namespace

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
    parcel->data.append(reinterpret_cast<const char*>(&value), sizeof(value));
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
    if (string == nullptr || length < 0) return AParcel_writeInt32(parcel, -1);
    size_t size = static_cast<size_t>(length);
    AParcel_writeInt32(parcel, length);
    parcel->data.append(string, size);
    parcel->data.append(padded(size) - size, '\0');
    return STATUS_OK;
}

binder_status_t AParcel_readString(const AParcel* parcel, void* stringData,
                                   AParcel_stringAllocator allocator) {
    int32_t length;
    binder_status_t status = AParcel_readInt32(parcel, &length);
    if (status != STATUS_OK) return status;
    char* buffer = nullptr;
    if (length == -1) return allocator(stringData, 0, &buffer) ? STATUS_OK : STATUS_NO_MEMORY;
    size_t size = static_cast<size_t>(length);
    if (length < 0 || parcel->data.size() - parcel->pos < padded(size)) {
        return STATUS_NOT_ENOUGH_DATA;
    }
    if (!allocator(stringData, length + 1, &buffer) || buffer == nullptr) return STATUS_NO_MEMORY;
    memcpy(buffer, parcel->data.data() + parcel->pos, size);
    buffer[size] = '\0';
    parcel->pos += padded(size);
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
    return AParcel_writeString(parcel, message, static_cast<int32_t>(strlen(message)));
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
    *status = AStatus_fromExceptionCodeWithMessage(exception, message.c_str());
    return STATUS_OK;
}
