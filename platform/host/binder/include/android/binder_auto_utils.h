/*
 * Host stand-in: owning wrappers of binder handles.
 */
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

namespace ndk {

class SpAIBinder {
public:
    SpAIBinder() : binder_(nullptr) {}
    // Takes over one strong reference.
    explicit SpAIBinder(AIBinder* binder) : binder_(binder) {}
    SpAIBinder(const SpAIBinder& other) : binder_(other.binder_) {
        if (binder_ != nullptr) AIBinder_incStrong(binder_);
    }
    SpAIBinder& operator=(const SpAIBinder& other) {
        if (this != &other) {
            if (other.binder_ != nullptr) AIBinder_incStrong(other.binder_);
            set(other.binder_);
        }
        return *this;
    }
    ~SpAIBinder() { set(nullptr); }

    AIBinder* get() const { return binder_; }
    // Takes over one strong reference to |binder| and drops the one held before.
    void set(AIBinder* binder) {
        if (binder_ != nullptr) AIBinder_decStrong(binder_);
        binder_ = binder;
    }

private:
    AIBinder* binder_;
};

// Owns one handle and frees it with |Destroy|.
template <typename T, void (*Destroy)(T*)>
class ScopedAResource {
public:
    ScopedAResource() : handle_(nullptr) {}
    explicit ScopedAResource(T* handle) : handle_(handle) {}
    ScopedAResource(ScopedAResource&& other) noexcept : handle_(other.release()) {}
    ScopedAResource& operator=(ScopedAResource&& other) noexcept {
        if (this != &other) set(other.release());
        return *this;
    }
    ScopedAResource(const ScopedAResource&) = delete;
    ScopedAResource& operator=(const ScopedAResource&) = delete;
    ~ScopedAResource() { set(nullptr); }

    T* get() const { return handle_; }
    // The slot itself, for calls that fill it or take its handle over (and null it).
    T** getR() { return &handle_; }
    void set(T* handle) {
        if (handle_ != nullptr) Destroy(handle_);
        handle_ = handle;
    }
    T* release() {
        T* handle = handle_;
        handle_ = nullptr;
        return handle;
    }

private:
    T* handle_;
};

using ScopedAParcel = ScopedAResource<AParcel, AParcel_delete>;
using ScopedAIBinder_Weak = ScopedAResource<AIBinder_Weak, AIBinder_Weak_delete>;

// A status holding no AStatus is not OK; the other accessors read it as EX_NONE.
class ScopedAStatus : public ScopedAResource<AStatus, AStatus_delete> {
public:
    ScopedAStatus() {}
    explicit ScopedAStatus(AStatus* status) : ScopedAResource(status) {}

    static ScopedAStatus ok() { return ScopedAStatus(AStatus_newOk()); }
    static ScopedAStatus fromStatus(binder_status_t status) {
        return ScopedAStatus(AStatus_fromStatus(status));
    }
    static ScopedAStatus fromExceptionCode(binder_exception_t exception) {
        return ScopedAStatus(AStatus_fromExceptionCode(exception));
    }
    static ScopedAStatus fromExceptionCodeWithMessage(binder_exception_t exception,
                                                      const char* message) {
        return ScopedAStatus(AStatus_fromExceptionCodeWithMessage(exception, message));
    }

    bool isOk() const { return get() != nullptr && AStatus_isOk(get()); }
    binder_exception_t getExceptionCode() const {
        return get() == nullptr ? EX_NONE : AStatus_getExceptionCode(get());
    }
    binder_status_t getStatus() const {
        return get() == nullptr ? STATUS_OK : AStatus_getStatus(get());
    }
    const char* getMessage() const { return get() == nullptr ? "" : AStatus_getMessage(get()); }
};

}  // namespace ndk
