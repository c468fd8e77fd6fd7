/*
 * The service manager and thread pool of the binder stand-in.
 *
 * Each registered service listens on a SOCK_SEQPACKET socket (framing in Internal.h). The pool's
 * threads wait together on one epoll set holding the listeners and every connection, each
 * armed one-shot: a thread that takes an event owns that socket until it re-arms it, so one
 * connection has at most one call in progress, an idle connection holds no thread, and a
 * connection gets one request served per wake-up, so none can keep a thread to itself.
 */
#include <android/binder_host.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <android/log.h>
#include <ctype.h>
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "HostRoot.h"
#include "Internal.h"

using namespace android::binder_host;

namespace {

constexpr const char* kTag = "binder";

// Arming a socket hands it to whichever thread takes its event. The kernel orders the two;
// ThreadSanitizer does not see that through EPOLL_CTL_MOD, so it is told.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
void handOff(void* source) {
    __tsan_release(source);
}
void takeOver(void* source) {
    __tsan_acquire(source);
}
#else
void handOff(void*) {}
void takeOver(void*) {}
#endif
constexpr size_t kMaxInstanceName = 127;
constexpr int kListenBacklog = 128;

struct Source {
    enum Kind { kStop, kListener, kConnection } kind;
    int fd;
};

struct Listener : Source {
    AIBinder* binder;  // one strong reference, released when the service is removed
    std::string path;
    dev_t dev;
    ino_t ino;
    bool paused;  // out of descriptors: not accepting until a connection closes
};

struct Connection : Source {
    AIBinder* binder;  // the listener's, which outlives every connection
    pid_t pid;
    uid_t uid;
    bool allowed;
};

// servicemanager's rule, and no path component that could leave the socket directory.
bool isValidInstance(const char* instance) {
    size_t length = strnlen(instance, kMaxInstanceName + 1);
    if (length == 0 || length > kMaxInstanceName) return false;
    for (size_t i = 0; i < length; ++i) {
        char c = instance[i];
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-' &&
            c != '/') {
            return false;
        }
    }
    std::string name = "/" + std::string(instance) + "/";
    return name.find("//") == std::string::npos && name.find("/./") == std::string::npos &&
           name.find("/../") == std::string::npos;
}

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

class ServiceHost {
public:
    static ServiceHost& get() {
        static ServiceHost* host = new ServiceHost();
        return *host;
    }

    binder_exception_t addService(AIBinder* binder, const char* instance);
    void join();
    void stop();

    std::atomic<uint32_t> maxThreads{15};

private:
    bool ensureEpollLocked();
    int bindSocket(const std::string& path, const sockaddr_un& addr);
    static void* serveThread(void* host);
    void serve();
    void acceptAll(Listener* listener);
    void serveOne(Connection* connection, std::string* buffer);
    std::string answer(Connection* connection, const char* data, size_t size);
    bool armLocked(Source* source, int op);
    bool rearm(Source* source);
    void closeConnection(Connection* connection);
    void removeAllLocked(std::vector<AIBinder*>* release);

    std::mutex mMutex;
    int mEpoll = -1;
    Source mStop{Source::kStop, -1};
    bool mRunning = false;
    bool mStopRequested = false;
    std::vector<Listener*> mListeners;
    std::unordered_set<Connection*> mConnections;
};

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
    int fd = bindSocket(path, addr);
    if (fd < 0) return EX_ILLEGAL_STATE;

    std::vector<AIBinder*> none;
    std::lock_guard<std::mutex> lock(mMutex);
    struct stat st;
    if (!ensureEpollLocked() || stat(path.c_str(), &st) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "addService %s: %s", instance,
                            strerror(errno));
        close(fd);
        return EX_ILLEGAL_STATE;
    }
    AIBinder_incStrong(binder);
    Listener* listener =
            new Listener{{Source::kListener, fd}, binder, path, st.st_dev, st.st_ino, false};
    mListeners.push_back(listener);
    mStopRequested = false;
    armLocked(listener, EPOLL_CTL_ADD);
    __android_log_print(ANDROID_LOG_INFO, kTag, "serving %s on %s", instance, path.c_str());
    return EX_NONE;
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

bool ServiceHost::ensureEpollLocked() {
    if (mEpoll >= 0) return true;
    mEpoll = epoll_create1(EPOLL_CLOEXEC);
    mStop.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The stop event stays readable once written, so it reaches every thread.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &mStop;
    if (mEpoll >= 0 && mStop.fd >= 0 && epoll_ctl(mEpoll, EPOLL_CTL_ADD, mStop.fd, &ev) == 0) {
        return true;
    }
    if (mEpoll >= 0) close(mEpoll);
    if (mStop.fd >= 0) close(mStop.fd);
    mEpoll = mStop.fd = -1;
    return false;
}

// Under the lock, so that a thread which takes the event and closes the socket comes after
// this call in every sense, not only in the kernel's.
bool ServiceHost::armLocked(Source* source, int op) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = source;
    handOff(source);
    return epoll_ctl(mEpoll, op, source->fd, &ev) == 0;
}

bool ServiceHost::rearm(Source* source) {
    std::lock_guard<std::mutex> lock(mMutex);
    return armLocked(source, EPOLL_CTL_MOD);
}

void ServiceHost::join() {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mRunning) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "joinThreadPool: the pool already runs");
        return;
    }
    if (mStopRequested) return;
    if (!ensureEpollLocked()) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "joinThreadPool: epoll: %s", strerror(errno));
        return;
    }
    mRunning = true;
    lock.unlock();

    // The joining thread is one of the serving threads.
    uint32_t count = std::max<uint32_t>(maxThreads.load(), 1);
    std::vector<pthread_t> workers;
    for (uint32_t i = 1; i < count; ++i) {
        pthread_t thread;
        int err = pthread_create(&thread, nullptr, serveThread, this);
        if (err != 0) {
            __android_log_print(ANDROID_LOG_WARN, kTag, "joinThreadPool: %u of %u threads: %s", i,
                                count, strerror(err));
            break;
        }
        workers.push_back(thread);
    }
    serve();
    for (pthread_t thread : workers) pthread_join(thread, nullptr);

    std::vector<AIBinder*> release;
    lock.lock();
    removeAllLocked(&release);
    uint64_t drained;
    if (read(mStop.fd, &drained, sizeof(drained)) < 0) drained = 0;
    mRunning = false;
    lock.unlock();
    for (AIBinder* binder : release) AIBinder_decStrong(binder);
}

void ServiceHost::stop() {
    std::vector<AIBinder*> release;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopRequested = true;
        if (mRunning) {
            uint64_t one = 1;
            if (write(mStop.fd, &one, sizeof(one)) < 0) {
                __android_log_print(ANDROID_LOG_ERROR, kTag, "stop: %s", strerror(errno));
            }
            return;
        }
        removeAllLocked(&release);
    }
    for (AIBinder* binder : release) AIBinder_decStrong(binder);
}

void ServiceHost::removeAllLocked(std::vector<AIBinder*>* release) {
    for (Connection* connection : mConnections) {
        close(connection->fd);
        delete connection;
    }
    mConnections.clear();
    for (Listener* listener : mListeners) {
        close(listener->fd);
        // Only our own socket: another process may have registered the name since.
        struct stat st;
        if (lstat(listener->path.c_str(), &st) == 0 && st.st_dev == listener->dev &&
            st.st_ino == listener->ino) {
            unlink(listener->path.c_str());
        }
        release->push_back(listener->binder);
        delete listener;
    }
    mListeners.clear();
}

void* ServiceHost::serveThread(void* host) {
    static_cast<ServiceHost*>(host)->serve();
    return nullptr;
}

void ServiceHost::serve() {
    std::string buffer(kMaxMessage, '\0');
    for (;;) {
        epoll_event ev;
        int n = epoll_wait(mEpoll, &ev, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "epoll_wait: %s", strerror(errno));
            return;
        }
        Source* source = static_cast<Source*>(ev.data.ptr);
        takeOver(source);
        switch (source->kind) {
            case Source::kStop:
                return;
            case Source::kListener:
                acceptAll(static_cast<Listener*>(source));
                break;
            case Source::kConnection:
                serveOne(static_cast<Connection*>(source), &buffer);
                break;
        }
    }
}

void ServiceHost::acceptAll(Listener* listener) {
    for (;;) {
        int fd = accept4(listener->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                __android_log_print(ANDROID_LOG_WARN, kTag,
                                    "accept: %s; waiting for a connection to close",
                                    strerror(errno));
                std::lock_guard<std::mutex> lock(mMutex);
                listener->paused = true;
                return;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                __android_log_print(ANDROID_LOG_ERROR, kTag, "accept: %s", strerror(errno));
            }
            break;
        }
        ucred cred{};
        socklen_t length = sizeof(cred);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "SO_PEERCRED: %s", strerror(errno));
            close(fd);
            continue;
        }
        bool allowed = cred.uid == 0 || cred.uid == geteuid();
        if (!allowed) {
            __android_log_print(
                    ANDROID_LOG_ERROR, kTag,
                    "refusing calls from pid %d uid %u to %s: caller is neither root nor uid %u",
                    cred.pid, cred.uid, listener->path.c_str(), geteuid());
        }
        Connection* connection = new Connection{
                {Source::kConnection, fd}, listener->binder, cred.pid, cred.uid, allowed};
        std::lock_guard<std::mutex> lock(mMutex);
        mConnections.insert(connection);
        if (!armLocked(connection, EPOLL_CTL_ADD)) {
            mConnections.erase(connection);
            close(fd);
            delete connection;
        }
    }
    rearm(listener);
}

void ServiceHost::serveOne(Connection* connection, std::string* buffer) {
    ssize_t n = recv(connection->fd, &(*buffer)[0], buffer->size(), MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (!rearm(connection)) closeConnection(connection);
        return;
    }
    if (n <= 0) {  // the caller closed its end, or the connection broke
        closeConnection(connection);
        return;
    }
    std::string reply = answer(connection, buffer->data(), static_cast<size_t>(n));
    // A caller that is gone, or that does not read its replies, loses its connection; the
    // call's work stays done.
    if (send(connection->fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 ||
        !rearm(connection)) {
        closeConnection(connection);
    }
}

std::string ServiceHost::answer(Connection* connection, const char* data, size_t size) {
    std::string reply;
    putHeader(&reply, kReplyMagic, STATUS_OK);
    AParcel out;
    if (!connection->allowed) {
        AStatus* refusal = AStatus_fromExceptionCodeWithMessage(
                EX_SECURITY, "caller is neither root nor the service's own user");
        AParcel_writeStatusHeader(&out, refusal);
        AStatus_delete(refusal);
        return reply + out.data;
    }
    uint32_t code;
    binder_status_t status;
    if (size > kMaxMessage) {
        __android_log_print(ANDROID_LOG_WARN, kTag,
                            "refusing a request of %zu bytes from pid %d: the limit is %zu", size,
                            connection->pid, kMaxMessage);
        status = STATUS_FAILED_TRANSACTION;
    } else if (!getHeader(data, size, kRequestMagic, &code)) {
        __android_log_print(ANDROID_LOG_WARN, kTag, "malformed request from pid %d",
                            connection->pid);
        status = STATUS_BAD_VALUE;
    } else {
        AParcel in;
        in.data.assign(data + kHeaderSize, size - kHeaderSize);
        status = transactLocal(connection->binder, code, &in, &out);
    }
    if (status != STATUS_OK) {
        putHeader(&reply, kReplyMagic, static_cast<uint32_t>(status));
        return reply;
    }
    return reply + out.data;
}

void ServiceHost::closeConnection(Connection* connection) {
    std::lock_guard<std::mutex> lock(mMutex);
    mConnections.erase(connection);
    close(connection->fd);
    delete connection;
    for (Listener* listener : mListeners) {
        if (listener->paused && armLocked(listener, EPOLL_CTL_MOD)) listener->paused = false;
    }
}

}  // namespace

binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance) {
    return ServiceHost::get().addService(binder, instance);
}

bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads) {
    ServiceHost::get().maxThreads = numThreads;
    return true;
}

void ABinderProcess_joinThreadPool() {
    ServiceHost::get().join();
}

void ABinderProcess_hostStop() {
    ServiceHost::get().stop();
}
