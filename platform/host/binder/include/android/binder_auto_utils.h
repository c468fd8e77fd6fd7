/*
 * Host stand-in: owning wrappers of binder handles.
 */
#pragma once

#include <android/binder_ibinder.h>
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
            set(other.binder_);
            if (binder_ != nullptr) AIBinder_incStrong(binder_);
        }
        return *this;
    }
    ~SpAIBinder() { set(nullptr); }

    AIBinder* get() const { return binder_; }
    void set(AIBinder* binder) {
        if (binder_ != nullptr) AIBinder_decStrong(binder_);
        binder_ = binder;
    }

private:
    AIBinder* binder_;
};

class ScopedAStatus {
public:
    ScopedAStatus() : status_(nullptr) {}
    explicit ScopedAStatus(AStatus* status) : status_(status) {}
    ScopedAStatus(ScopedAStatus&& other) noexcept : status_(other.status_) {
        other.status_ = nullptr;
    }
    ScopedAStatus& operator=(ScopedAStatus&& other) noexcept {
        if (this != &other) {
            if (status_ != nullptr) AStatus_delete(status_);
            status_ = other.status_;
            other.status_ = nullptr;
        }
        return *this;
    }
    ScopedAStatus(const ScopedAStatus&) = delete;
    ScopedAStatus& operator=(const ScopedAStatus&) = delete;
    ~ScopedAStatus() {
        if (status_ != nullptr) AStatus_delete(status_);
    }

    static ScopedAStatus ok() { return ScopedAStatus(AStatus_newOk()); }
    static ScopedAStatus fromStatus(binder_status_t status) {
        return ScopedAStatus(AStatus_fromStatus(status));
    }
    static ScopedAStatus fromExceptionCode(binder_exception_t exception) {
        return ScopedAStatus(AStatus_fromExceptionCode(exception));
    }

    bool isOk() const { return status_ == nullptr || AStatus_isOk(status_); }
    binder_exception_t getExceptionCode() const {
        return status_ == nullptr ? EX_NONE : AStatus_getExceptionCode(status_);
    }
    binder_status_t getStatus() const {
        return status_ == nullptr ? STATUS_OK : AStatus_getStatus(status_);
    }

private:
    AStatus* status_;
};

}  // namespace ndk
