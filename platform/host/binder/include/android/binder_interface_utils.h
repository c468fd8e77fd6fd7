/*
 * Host stand-in: the shared-reference base and the interface templates that the generated
 * interface code builds on.
 */
#pragma once

#include <android/binder_auto_utils.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <mutex>

namespace ndk {

// Objects of this base are made only by make(), which hands out the first shared reference:
// operator new is private, and an object destroyed without ever having been referenced (made
// on the stack, or leaked from a raw new) aborts, as the device's library does.
class SharedRefBase {
public:
    SharedRefBase() {}
    virtual ~SharedRefBase() {
        std::call_once(mFirstRef, [] {
            fprintf(stderr, "SharedRefBase: an object destroyed without a reference ever made\n");
            abort();
        });
    }

    // Storage from malloc, released with free.
    static void operator delete(void* p) { free(p); }

    template <class T, class... Args>
    static std::shared_ptr<T> make(Args&&... args) {
        T* t = new T(std::forward<Args>(args)...);
        return t->template ref<T>();
    }

    template <class T = SharedRefBase>
    std::shared_ptr<T> ref() {
        std::shared_ptr<SharedRefBase> thiz;
        std::call_once(mFirstRef, [&] {
            thiz = std::shared_ptr<SharedRefBase>(this);
            mThis = thiz;
        });
        if (thiz == nullptr) thiz = mThis.lock();
        return std::static_pointer_cast<T>(thiz);
    }

private:
    static void* operator new(size_t size) {
        void* p = malloc(size);
        if (p == nullptr) abort();
        return p;
    }

    std::once_flag mFirstRef;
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

    // A class whose local objects each hold a strong reference to the interface they serve,
    // whose dump requests run that interface's dump() and shell commands its
    // handleShellCommand(). |functionNames|[i], when given, names code FIRST_CALL_TRANSACTION + i.
    static AIBinder_Class* defineClass(const char* descriptor, AIBinder_Class_onTransact onTransact,
                                       const char** functionNames = nullptr,
                                       size_t functionCount = 0) {
        AIBinder_Class* clazz =
                AIBinder_Class_define(descriptor, Data::onCreate, Data::onDestroy, onTransact);
        if (clazz == nullptr) return nullptr;
        AIBinder_Class_setOnDump(clazz, Data::onDump);
        AIBinder_Class_setHandleShellCommand(clazz, Data::handleShellCommand);
        if (functionNames != nullptr) {
            AIBinder_Class_setTransactionCodeToFunctionNameMap(clazz, functionNames, functionCount);
        }
        return clazz;
    }
    // The interface a local object of such a class serves; null for a remote object.
    static std::shared_ptr<ICInterface> asInterface(AIBinder* binder) {
        Data* data = static_cast<Data*>(AIBinder_getUserData(binder));
        return data != nullptr ? data->interface : nullptr;
    }

private:
    struct Data {
        std::shared_ptr<ICInterface> interface;
        static void* onCreate(void* args) {
            return new Data{static_cast<ICInterface*>(args)->ref<ICInterface>()};
        }
        static void onDestroy(void* userData) { delete static_cast<Data*>(userData); }
        static binder_status_t onDump(AIBinder* binder, int fd, const char** args,
                                      uint32_t numArgs) {
            std::shared_ptr<ICInterface> interface = asInterface(binder);
            return interface != nullptr ? interface->dump(fd, args, numArgs) : STATUS_DEAD_OBJECT;
        }
        static binder_status_t handleShellCommand(AIBinder* binder, int in, int out, int err,
                                                  const char** argv, uint32_t argc) {
            std::shared_ptr<ICInterface> interface = asInterface(binder);
            return interface != nullptr ? interface->handleShellCommand(in, out, err, argv, argc)
                                        : STATUS_DEAD_OBJECT;
        }
    };
};

// The server side of an interface. Its binder object is made on first use and kept only
// weakly here: the object holds the strong reference to the service, so the two do not keep
// each other alive, and a new object is made once the last one is gone.
template <typename INTERFACE>
class BnCInterface : public INTERFACE {
public:
    SpAIBinder asBinder() override {
        std::lock_guard<std::mutex> lock(mMutex);
        SpAIBinder binder(AIBinder_Weak_promote(mWeakBinder.get()));
        if (binder.get() == nullptr) {
            binder = createBinder();
            mWeakBinder.set(AIBinder_Weak_new(binder.get()));
        }
        return binder;
    }
    bool isRemote() override { return false; }

protected:
    virtual SpAIBinder createBinder() = 0;

private:
    std::mutex mMutex;
    ScopedAIBinder_Weak mWeakBinder;
};

// The client side of an interface: a proxy holding the remote object.
template <typename INTERFACE>
class BpCInterface : public INTERFACE {
public:
    explicit BpCInterface(const SpAIBinder& binder) : mBinder(binder) {}
    SpAIBinder asBinder() override { return mBinder; }
    bool isRemote() override { return AIBinder_isRemote(mBinder.get()); }

private:
    SpAIBinder mBinder;
};

}  // namespace ndk
