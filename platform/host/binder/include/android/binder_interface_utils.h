/*
 * Host stand-in: the shared-reference base and the interface templates.
 */
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <mutex>

#include <android/binder_auto_utils.h>

namespace ndk {

class SharedRefBase {
public:
    SharedRefBase() {}
    virtual ~SharedRefBase() {}

    // Objects of this base come from malloc and go back with free.
    static void* operator new(size_t size) {
        void* p = malloc(size);
        if (p == nullptr) abort();
        return p;
    }
    static void operator delete(void* p) { free(p); }

    template <class T, class... Args>
    static std::shared_ptr<T> make(Args&&... args) {
        T* t = new T(std::forward<Args>(args)...);
        return t->template ref<T>();
    }

    template <class T = SharedRefBase>
    std::shared_ptr<T> ref() {
        std::shared_ptr<SharedRefBase> thiz = mThis.lock();
        if (thiz == nullptr) {
            thiz = std::shared_ptr<SharedRefBase>(this);
            mThis = thiz;
        }
        return std::static_pointer_cast<T>(thiz);
    }

private:
    std::weak_ptr<SharedRefBase> mThis;
};

class ICInterface : public SharedRefBase {
public:
    virtual SpAIBinder asBinder() = 0;
    virtual bool isRemote() = 0;
    virtual binder_status_t dump(int /*fd*/, const char** /*args*/, uint32_t /*numArgs*/) {
        return STATUS_OK;
    }
    virtual binder_status_t handleShellCommand(int /*in*/, int /*out*/, int /*err*/,
                                               const char** /*argv*/, uint32_t /*argc*/) {
        return STATUS_OK;
    }
};

// The server side of an interface: one binder object per service, made on first use.
template <typename INTERFACE>
class BnCInterface : public INTERFACE {
public:
    SpAIBinder asBinder() override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mBinder.get() == nullptr) mBinder = createBinder();
        return mBinder;
    }
    bool isRemote() override { return false; }

protected:
    virtual SpAIBinder createBinder() = 0;

private:
    std::mutex mMutex;
    // The binder object holds a strong reference to the service; this one stays a handle.
    SpAIBinder mBinder;
};

}  // namespace ndk
