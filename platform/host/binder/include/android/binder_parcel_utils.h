/*
 * Host stand-in: typed parcel access for the generated interface code.
 */
#pragma once

#include <android/binder_parcel.h>

#include <string>

namespace ndk {

inline binder_status_t AParcel_writeData(AParcel* parcel, bool value) {
    return AParcel_writeBool(parcel, value);
}
inline binder_status_t AParcel_writeData(AParcel* parcel, int32_t value) {
    return AParcel_writeInt32(parcel, value);
}
inline binder_status_t AParcel_writeData(AParcel* parcel, const std::string& value) {
    return AParcel_writeString(parcel, value.data(), static_cast<int32_t>(value.size()));
}

inline binder_status_t AParcel_readData(const AParcel* parcel, bool* value) {
    return AParcel_readBool(parcel, value);
}
inline binder_status_t AParcel_readData(const AParcel* parcel, int32_t* value) {
    return AParcel_readInt32(parcel, value);
}
// A null string cannot become a std::string: STATUS_UNEXPECTED_NULL.
inline binder_status_t AParcel_readData(const AParcel* parcel, std::string* value) {
    struct Target {
        std::string* value;
        bool null;
    } target{value, false};
    binder_status_t status =
            AParcel_readString(parcel, &target, [](void* data, int32_t length, char** buffer) {
                Target* t = static_cast<Target*>(data);
                if (length == 0) {
                    t->null = true;
                    *buffer = nullptr;
                    return true;
                }
                t->value->resize(static_cast<size_t>(length));
                *buffer = &(*t->value)[0];
                return true;
            });
    if (status != STATUS_OK) return status;
    if (target.null) return STATUS_UNEXPECTED_NULL;
    value->resize(value->size() - 1);  // the terminating NUL
    return STATUS_OK;
}

}  // namespace ndk
