/*
 * The service manager's side of the stand-in: the names this process serves, each with its
 * object and its listening SOCK_SEQPACKET socket at socketPath(name). A name served again gets
 * the new object; a stale socket is replaced, a live one of another process or a file is left
 * alone. The serving loop (ServingLoop.cpp) takes the listeners from here.
 */
#include <android/binder_manager.h>
#include <android/log.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "HostRoot.h"
#include "Internal.h"
#include "ServiceHost.h"

namespace android {
namespace binder_host {

namespace {

constexpr const char* kTag = "binder";
constexpr int kListenBacklog = 128;

bool toAddress(const std::string& path, sockaddr_un* addr) {
    *addr = {};
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr->sun_path)) return false;
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// True when a process accepts connections at |path|.
bool isLive(const sockaddr_un& addr) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool live = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return live;
}

}  // namespace

binder_exception_t ServiceHost::addService(AIBinder* binder, const char* instance) {
    if (binder == nullptr || AIBinder_isRemote(binder) || AIBinder_getClass(binder) == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "addService: not a local service object");
        return EX_ILLEGAL_ARGUMENT;
    }
    if (instance == nullptr || !isValidInstance(instance)) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "addService: invalid instance name '%s'",
                            instance != nullptr ? instance : "(null)");
        return EX_ILLEGAL_ARGUMENT;
    }
    std::string path = socketPath(instance);
    sockaddr_un addr;
    if (!toAddress(path + ".new", &addr) || !toAddress(path, &addr)) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "addService: socket path too long: %s",
                            path.c_str());
        return EX_ILLEGAL_STATE;
    }
    if (replace(binder, instance)) return EX_NONE;
    int fd = bindSocket(path, addr);
    if (fd < 0) return EX_ILLEGAL_STATE;

    std::lock_guard<std::mutex> lock(mMutex);
    struct stat st;
    if (!ensureEpollLocked() || stat(path.c_str(), &st) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "addService %s: %s", instance,
                            strerror(errno));
        close(fd);
        return EX_ILLEGAL_STATE;
    }
    AIBinder_incStrong(binder);
    Listener* listener = new Listener{
            {Source::kListener, fd, mNextId++}, binder, instance, path, st.st_dev, st.st_ino};
    mListeners.push_back(listener);
    setLocalService(instance, binder);
    mSources[listener->id] = listener;
    mStopRequested = false;
    armLocked(listener, EPOLL_CTL_ADD);
    __android_log_print(ANDROID_LOG_INFO, kTag, "serving %s on %s", instance, path.c_str());
    return EX_NONE;
}

// A name this process serves already is given |binder|, as the service manager does; the
// connections made before keep the object they were accepted with. False when it serves no such
// name.
bool ServiceHost::replace(AIBinder* binder, const char* instance) {
    AIBinder* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (Listener* listener : mListeners) {
            if (listener->instance != instance) continue;
            AIBinder_incStrong(binder);
            old = listener->binder;
            listener->binder = binder;
            setLocalService(instance, binder);
            break;
        }
    }
    if (old == nullptr) return false;
    AIBinder_decStrong(old);
    __android_log_print(ANDROID_LOG_INFO, kTag, "serving %s in place of the object before",
                        instance);
    return true;
}

// Binds under a temporary name, sets the mode, then renames over |path|: the socket never
// exists with another mode, and a stale one is replaced in one step.
int ServiceHost::bindSocket(const std::string& path, const sockaddr_un& addr) {
    const char* failed = nullptr;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && (!S_ISSOCK(st.st_mode) || isLive(addr))) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "addService: %s %s", path.c_str(),
                            S_ISSOCK(st.st_mode) ? "is served by a live process"
                                                 : "exists and is not a socket");
        return -1;
    }
    std::string temp = path + ".new";
    sockaddr_un tempAddr;
    toAddress(temp, &tempAddr);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failed = "socket";
    } else if (!android::host::makeDirs(path.substr(0, path.rfind('/')), 0755)) {
        failed = "mkdir";
    } else if (unlink(temp.c_str()),
               bind(fd, reinterpret_cast<const sockaddr*>(&tempAddr), sizeof(tempAddr)) != 0) {
        failed = "bind";
    } else if (chmod(temp.c_str(), 0660) != 0) {
        failed = "chmod";
    } else if (listen(fd, kListenBacklog) != 0) {
        failed = "listen";
    } else if (rename(temp.c_str(), path.c_str()) != 0) {
        failed = "rename";
    }
    if (failed == nullptr) return fd;
    __android_log_print(ANDROID_LOG_ERROR, kTag, "addService: %s %s: %s", failed, path.c_str(),
                        strerror(errno));
    if (fd >= 0) {
        unlink(temp.c_str());
        close(fd);
    }
    return -1;
}

void ServiceHost::removeListenersLocked(Releases* release) {
    for (Listener* listener : mListeners) {
        close(listener->fd);
        // Only our own socket: another process may have registered the name since.
        struct stat st;
        if (lstat(listener->path.c_str(), &st) == 0 && st.st_dev == listener->dev &&
            st.st_ino == listener->ino) {
            unlink(listener->path.c_str());
        }
        setLocalService(listener->instance.c_str(), nullptr);
        release->push_back(listener->binder);
        mSources.erase(listener->id);
        delete listener;
    }
    mListeners.clear();
}

}  // namespace binder_host
}  // namespace android

binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance) {
    return android::binder_host::ServiceHost::get().addService(binder, instance);
}
