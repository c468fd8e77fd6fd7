/*
 * Host stand-in: typed parcel access for the generated interface code.
 */
#pragma once

#include <android/binder_parcel.h>

#include <optional>
#include <string>

namespace ndk {

// The argument's C++ type alone picks the encoding, through overload resolution.
inline binder_status_t AParcel_writeData(AParcel* parcel, bool value) {
    return AParcel_writeBool(parcel, value);
}
inline binder_status_t AParcel_writeData(AParcel* parcel, int32_t value) {
    return AParcel_writeInt32(parcel, value);
}
// The length is passed explicitly, so an embedded NUL does not cut the string short; an empty
// string goes out with length 0, not as null.
inline binder_status_t AParcel_writeData(AParcel* parcel, const std::string& value) {
    return AParcel_writeString(parcel, value.data(), static_cast<int32_t>(value.size()));
}

inline binder_status_t AParcel_readData(const AParcel* parcel, bool* value) {
    return AParcel_readBool(parcel, value);
}
inline binder_status_t AParcel_readData(const AParcel* parcel, int32_t* value) {
    return AParcel_readInt32(parcel, value);
}
// No value becomes a null string with length -1, which stays distinct from a present but empty
// string.
inline binder_status_t AParcel_writeData(AParcel* parcel, const std::optional<std::string>& value) {
    return value ? AParcel_writeData(parcel, *value) : AParcel_writeString(parcel, nullptr, -1);
}

// A null string cannot become a std::string: STATUS_UNEXPECTED_NULL.
inline binder_status_t AParcel_readData(const AParcel* parcel, std::string* value) {
    // The lambda captures nothing so that it converts to the plain function pointer; the target
    // string reaches it through the data argument.
    return AParcel_readString(parcel, value, [](void* data, int32_t length, char** buffer) {
        // Refuses the null string's -1, and keeps the subtraction below from going under zero.
        if (length <= 0) return false;
        std::string* string = static_cast<std::string*>(data);
        string->resize(static_cast<size_t>(length) - 1);  // the terminating NUL is its own
        *buffer = &(*string)[0];
        return true;
    });
}
// A null string is no value.
inline binder_status_t AParcel_readData(const AParcel* parcel, std::optional<std::string>* value) {
    return AParcel_readString(parcel, value, [](void* data, int32_t length, char** buffer) {
        std::optional<std::string>* string = static_cast<std::optional<std::string>*>(data);
        // Clears any earlier value; returning true accepts the null.
        if (length < 0) {
            string->reset();
            return true;
        }
        if (length == 0) return false;
        // Length counts the NUL: "abc" arrives as 4 and makes 3 characters, an empty string as 1
        // and makes a present, empty value.
        string->emplace(static_cast<size_t>(length) - 1, '\0');
        *buffer = &(**string)[0];
        return true;
    });
}

}  // namespace ndk
