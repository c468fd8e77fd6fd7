/*
 * The service manager and thread pool of the binder stand-in.
 *
 * Each registered service listens on a SOCK_SEQPACKET socket (framing in Internal.h). The
 * serving threads (those that join, and the pool's own once it is started) wait together on one
 * epoll set holding the listeners and every connection, each armed one-shot: a connection with a
 * request is the serving side's until it is re-armed, so it has at most one call in progress,
 * gets one request served per turn, and holds no thread while idle. The connections with a
 * request wait for their turns in rotation between processes (the peer credentials' pid): a
 * process gets one turn a round however many connections it holds. Every socket is
 * non-blocking and a caller that does not read its replies loses its connection, so even with
 * the one thread of a process that never starts the pool, a caller can hold the others up only
 * by the time its own call takes, and a process by one call a round.
 *
 * The front door: a refused caller is sent its refusal when it is accepted and disconnected at
 * once; at most connectionBound() stay open, and a new caller beyond that, or one that finds the
 * descriptors used up, takes the place of one of the process holding the most connections
 * (spareLocked); refusals, such closings and requests refused as too large or malformed are
 * logged one by one only up to kLogBurst a minute, the rest counted (Internal.h).
 */
#include <android/binder_host.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <android/log.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "HostRoot.h"
#include "Internal.h"

using namespace android::binder_host;

namespace {

constexpr const char* kTag = "binder";
constexpr int kListenBacklog = 128;
// Connections accepted per turn of a listener, so that a flood of new callers does not keep
// the thread from the connections already open.
constexpr int kAcceptBatch = 16;
// The kernel driver's default.
constexpr uint32_t kDefaultPoolThreads = 15;
constexpr uint64_t kStopId = 0;
// Readable while turns are waiting, so that every serving thread comes to take them.
constexpr uint64_t kTurnsId = 1;
// Events taken from the epoll set at once.
constexpr int kEventBatch = 64;

// Lines of one kind of event: the first kLogBurst of each minute one by one, then only their
// number, written with the first line of a later minute or when the services are stopped.
class LogLimiter {
public:
    LogLimiter(int priority, const char* what) : mPriority(priority), mWhat(what) {}

    // True when this event gets its own line.
    bool allow() {
        auto now = std::chrono::steady_clock::now();
        if (now - mWindowStart >= std::chrono::minutes(1)) {
            flush();
            mWindowStart = now;
        }
        if (mLogged == kLogBurst) {
            ++mSuppressed;
            return false;
        }
        ++mLogged;
        return true;
    }

    // Writes the number of the events not logged, and starts afresh.
    void flush() {
        if (mSuppressed > 0) {
            __android_log_print(mPriority, kTag, "%u more %s, not logged one by one (%d a minute)",
                                mSuppressed, mWhat, kLogBurst);
        }
        mSuppressed = 0;
        mLogged = 0;
        mWindowStart = {};
    }

private:
    const int mPriority;
    const char* const mWhat;
    std::chrono::steady_clock::time_point mWindowStart{};
    int mLogged = 0;
    unsigned mSuppressed = 0;
};

// Requests refused before the service (too large, malformed), from whichever thread serves.
std::mutex gRequestLogMutex;
LogLimiter gRequestRefusals{ANDROID_LOG_WARN, "requests refused as too large or malformed"};

bool allowRequestLine() {
    std::lock_guard<std::mutex> lock(gRequestLogMutex);
    return gRequestRefusals.allow();
}

void flushRequestLines() {
    std::lock_guard<std::mutex> lock(gRequestLogMutex);
    gRequestRefusals.flush();
}

struct Source {
    enum Kind { kListener, kConnection } kind;
    int fd;
    uint64_t id;  // the epoll key: a closed source's late event finds nothing
};

struct Listener : Source {
    AIBinder* binder;  // one strong reference, released when the service is removed or replaced
    std::string instance;
    std::string path;
    dev_t dev;
    ino_t ino;
    bool paused;  // out of descriptors: not accepting until a connection closes
};

struct Connection;

// A process holding connections, by the peer credentials' pid. Its list nodes, and those of its
// connections, are made with it and only move between lists after: a turn allocates nothing.
struct Process {
    int connections = 0;           // open
    std::list<Connection*> turns;  // its connections with a request, in the order they came
    std::list<Process*> self;      // its node while it is not in ServiceHost::mRound
    std::list<Process*>::iterator node;
};

struct Connection : Source {
    // One strong reference to the listener's object when it was accepted, which a registration
    // of the name since has not changed (as a proxy on a device keeps its object).
    AIBinder* binder;
    Peer peer;
    bool busy;    // a thread is serving it
    bool called;  // it has had a turn since it connected
    bool asked;   // its last turn answered a proxy's question before its calls: one is coming
    Process* process;
    std::list<Connection*> self;  // its node while it is not in its process's turns
    std::list<Connection*>::iterator node;
    std::list<Connection*>::iterator rank;  // its place in ServiceHost::mByAge
};

// Set while the thread runs the serving loop: a stop asked from inside a call cannot wait for
// that call to end.
thread_local bool tServing = false;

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

// Closed so that the caller still reads what it was sent: a socket closed with requests unread
// resets the other end, which then loses the replies waiting for it.
void hangUp(int fd) {
    char byte;
    shutdown(fd, SHUT_RDWR);
    while (recv(fd, &byte, 1, MSG_DONTWAIT | MSG_TRUNC) > 0) {
    }
    close(fd);
}

// kMaxConnections, or a quarter of the descriptor limit when that is lower (it may be lowered
// while the daemon runs), so that the tool runs keep their descriptors.
size_t connectionBound() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur / 4 >= kMaxConnections) {
        return kMaxConnections;
    }
    return std::max<size_t>(1, limit.rlim_cur / 4);
}

// Whether a new caller waits in the listening socket |fd|'s queue.
bool hasCallerWaiting(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// The bytes of every request waiting on |fd| (a SOCK_SEQPACKET socket counts its whole queue):
// a connection with none is idle.
int waitingBytes(int fd) {
    int bytes = 0;
    return ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : 0;
}

std::string refusal() {
    std::string reply;
    putHeader(&reply, kReplyMagic, STATUS_OK);
    AStatus* status = AStatus_fromExceptionCodeWithMessage(
            EX_SECURITY, "caller is neither root nor the service's own user");
    AParcel out;
    AParcel_writeStatusHeader(&out, status);
    AStatus_delete(status);
    return reply + out.data;
}

// The reply to one request in |reply|; false for a one-way request, which gets none. |passed| is
// the descriptor that came with the request, or -1; |asked| says whether it was a question a
// proxy's library asks before its calls.
bool answer(AIBinder* binder, const Peer& peer, const char* data, size_t size, int passed,
            std::string* reply, bool* asked) {
    AParcel out;
    uint32_t code = 0;
    binder_status_t status;
    // Read from what was received of it, even past the limit.
    bool oneway = getHeader(data, std::min(size, kMaxMessage), kOneWayRequestMagic, &code);
    if (size > kMaxMessage) {
        if (allowRequestLine()) {
            __android_log_print(ANDROID_LOG_WARN, kTag,
                                "refusing a request of %zu bytes from pid %d: the limit is %zu",
                                size, peer.pid, kMaxMessage);
        }
        status = STATUS_FAILED_TRANSACTION;
    } else if (!oneway && !getHeader(data, size, kRequestMagic, &code)) {
        if (allowRequestLine()) {
            __android_log_print(ANDROID_LOG_WARN, kTag, "malformed request from pid %d", peer.pid);
        }
        status = STATUS_BAD_VALUE;
    } else {
        AParcel in;
        in.data.assign(data + kHeaderSize, size - kHeaderSize);
        status = transactLocal(binder, code, &in, &out, passed);
        // The host transport carries bytes, not binder objects.
        if (status == STATUS_OK && !out.objects.empty()) status = STATUS_INVALID_OPERATION;
        *asked = code == kInterfaceTransaction || code == kPingTransaction;
    }
    if (oneway) return false;
    putHeader(reply, kReplyMagic, static_cast<uint32_t>(status));
    if (status == STATUS_OK) *reply += out.data;
    return true;
}

// One message without blocking, and the descriptor it carries, or -1 (any more are closed as
// they arrive: there is room for one only).
ssize_t receive(int fd, std::string* buffer, int* passed) {
    iovec iov{&(*buffer)[0], buffer->size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    // Close-on-exec: a descriptor handed in for a dump must not outlive it in a tool run.
    ssize_t n = recvmsg(fd, &msg, MSG_TRUNC | MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    *passed = -1;
    if (n < 0) return n;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
        if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS &&
            cmsg->cmsg_len >= CMSG_LEN(sizeof(int))) {
            memcpy(passed, CMSG_DATA(cmsg), sizeof(int));
        }
    }
    return n;
}

class ServiceHost {
public:
    static ServiceHost& get() {
        static ServiceHost* host = new ServiceHost();
        return *host;
    }

    binder_exception_t addService(AIBinder* binder, const char* instance);
    void setPoolThreads(uint32_t count);
    void startPool();
    void join();
    void stop();

private:
    bool ensureEpollLocked();
    bool replace(AIBinder* binder, const char* instance);
    int bindSocket(const std::string& path, const sockaddr_un& addr);
    static void* poolThread(void* host);
    void serve();
    void takeEvents(const epoll_event* events, int count, std::string* buffer, bool* stop);
    Connection* nextTurnLocked();
    void leaveTurnsLocked(Connection* connection);
    void leave();
    void acceptSome(Listener* listener, std::string* buffer);
    void admit(Listener* listener, int fd, std::string* buffer);
    bool makeRoomLocked();
    bool closeSpareLocked(const char* situation);
    Connection* spareLocked(const char** why, int* held);
    void endTurn(Connection* connection, Turn turn, bool asked);
    bool armLocked(Source* source, int op);
    void removeLocked(Connection* connection);
    void removeAllLocked(std::vector<AIBinder*>* release);
    bool allLeftLocked() const { return mServing == 0 && !mTearingDown; }

    std::mutex mMutex;
    std::condition_variable mLeft;  // a serving thread left
    int mEpoll = -1;
    int mStopFd = -1;   // stays readable once written, so it reaches every serving thread
    int mTurnsFd = -1;  // readable exactly while mRound is not empty
    uint32_t mPoolThreads = kDefaultPoolThreads;
    bool mPoolStarted = false;
    int mServing = 0;           // threads in the serving loop
    bool mTearingDown = false;  // the last thread out is releasing the services
    bool mStopRequested = false;
    uint64_t mNextId = kTurnsId + 1;
    std::unordered_map<pid_t, Process> mProcesses;  // every process holding a connection
    std::list<Process*> mRound;  // the processes with a request, in the order of their turns
    std::unordered_map<uint64_t, Source*> mSources;
    std::vector<Listener*> mListeners;
    std::list<Connection*> mByAge;  // every connection, the one idle the longest first
    LogLimiter mRefusals{ANDROID_LOG_ERROR, "callers refused"};
    LogLimiter mEvictions{ANDROID_LOG_WARN, "connections closed to make room"};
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
    Listener* listener = new Listener{{Source::kListener, fd, mNextId++},
                                      binder,
                                      instance,
                                      path,
                                      st.st_dev,
                                      st.st_ino,
                                      false};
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

bool ServiceHost::ensureEpollLocked() {
    if (mEpoll >= 0) return true;
    mEpoll = epoll_create1(EPOLL_CLOEXEC);
    mStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    mTurnsFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.u64 = kStopId;
    epoll_event turns{};
    turns.events = EPOLLIN;
    turns.data.u64 = kTurnsId;
    if (mEpoll >= 0 && mStopFd >= 0 && mTurnsFd >= 0 &&
        epoll_ctl(mEpoll, EPOLL_CTL_ADD, mStopFd, &stop) == 0 &&
        epoll_ctl(mEpoll, EPOLL_CTL_ADD, mTurnsFd, &turns) == 0) {
        return true;
    }
    for (int fd : {mEpoll, mStopFd, mTurnsFd}) {
        if (fd >= 0) close(fd);
    }
    mEpoll = mStopFd = mTurnsFd = -1;
    return false;
}

// Under the lock, so that a thread which takes the event comes after this call in every sense,
// not only in the kernel's.
bool ServiceHost::armLocked(Source* source, int op) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = source->id;
    return epoll_ctl(mEpoll, op, source->fd, &ev) == 0;
}

void ServiceHost::setPoolThreads(uint32_t count) {
    std::lock_guard<std::mutex> lock(mMutex);
    mPoolThreads = count;
}

void ServiceHost::startPool() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mPoolStarted) return;
    if (!ensureEpollLocked()) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "startThreadPool: epoll: %s", strerror(errno));
        return;
    }
    mPoolStarted = true;
    for (uint32_t i = 0; i < mPoolThreads; ++i) {
        pthread_t thread;
        ++mServing;
        int err = pthread_create(&thread, nullptr, poolThread, this);
        if (err != 0) {
            --mServing;
            __android_log_print(ANDROID_LOG_WARN, kTag, "startThreadPool: %u of %u threads: %s", i,
                                mPoolThreads, strerror(err));
            break;
        }
        pthread_detach(thread);
    }
}

void* ServiceHost::poolThread(void* host) {
    ServiceHost* self = static_cast<ServiceHost*>(host);
    self->serve();
    self->leave();
    return nullptr;
}

void ServiceHost::join() {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mStopRequested) return;
    if (!ensureEpollLocked()) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "joinThreadPool: epoll: %s", strerror(errno));
        return;
    }
    ++mServing;
    lock.unlock();
    serve();
    leave();
    // Returns once the services are gone, as the caller of a stop expects.
    lock.lock();
    if (mStopRequested) mLeft.wait(lock, [this] { return allLeftLocked(); });
}

// The last thread out of a stop releases the services.
void ServiceHost::leave() {
    std::vector<AIBinder*> release;
    std::unique_lock<std::mutex> lock(mMutex);
    if (--mServing > 0 || !mStopRequested) {
        mLeft.notify_all();
        return;
    }
    removeAllLocked(&release);
    uint64_t drained;
    if (read(mStopFd, &drained, sizeof(drained)) < 0) drained = 0;
    mPoolStarted = false;
    mTearingDown = true;
    lock.unlock();
    for (AIBinder* binder : release) AIBinder_decStrong(binder);
    lock.lock();
    mTearingDown = false;
    mLeft.notify_all();
}

void ServiceHost::stop() {
    std::vector<AIBinder*> release;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mStopRequested = true;
        if (mServing > 0) {
            uint64_t one = 1;
            if (write(mStopFd, &one, sizeof(one)) < 0) {
                __android_log_print(ANDROID_LOG_ERROR, kTag, "stop: %s", strerror(errno));
            }
            if (!tServing) mLeft.wait(lock, [this] { return allLeftLocked(); });
            return;
        }
        removeAllLocked(&release);
    }
    for (AIBinder* binder : release) AIBinder_decStrong(binder);
}

void ServiceHost::removeAllLocked(std::vector<AIBinder*>* release) {
    for (Connection* connection : mByAge) {
        close(connection->fd);
        release->push_back(connection->binder);
        delete connection;
    }
    mByAge.clear();
    mRound.clear();
    mProcesses.clear();
    uint64_t drained;
    if (read(mTurnsFd, &drained, sizeof(drained)) < 0) drained = 0;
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
        delete listener;
    }
    mListeners.clear();
    mSources.clear();
    mRefusals.flush();
    mEvictions.flush();
    flushRequestLines();
}

void ServiceHost::serve() {
    tServing = true;
    std::string buffer(kMaxMessage, '\0');
    epoll_event events[kEventBatch];
    for (bool stop = false; !stop;) {
        int n = epoll_wait(mEpoll, events, kEventBatch, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "epoll_wait: %s", strerror(errno));
            break;
        }
        takeEvents(events, n, &buffer, &stop);
        if (stop) break;
        std::unique_lock<std::mutex> lock(mMutex);
        Connection* connection = nextTurnLocked();
        if (connection == nullptr) continue;
        connection->busy = true;
        lock.unlock();
        bool asked;
        Turn turn = serveConnection(connection->fd, connection->binder, connection->peer, geteuid(),
                                    &buffer, &asked);
        endTurn(connection, turn, asked);
    }
    tServing = false;
}

// New callers are accepted at once; a connection with a request joins its process's turns.
void ServiceHost::takeEvents(const epoll_event* events, int count, std::string* buffer,
                             bool* stop) {
    Listener* ready[kEventBatch];
    int listeners = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (int i = 0; i < count; ++i) {
            uint64_t id = events[i].data.u64;
            if (id == kStopId) *stop = true;
            if (id == kStopId || id == kTurnsId) continue;
            auto found = mSources.find(id);
            if (found == mSources.end()) continue;  // closed since its event came
            if (found->second->kind == Source::kListener) {
                ready[listeners++] = static_cast<Listener*>(found->second);
                continue;
            }
            Connection* connection = static_cast<Connection*>(found->second);
            Process* process = connection->process;
            process->turns.splice(process->turns.end(), connection->self, connection->node);
            if (process->turns.size() > 1) continue;
            mRound.splice(mRound.end(), process->self, process->node);
            uint64_t one = 1;
            if (mRound.size() == 1 && write(mTurnsFd, &one, sizeof(one)) < 0) {
                __android_log_print(ANDROID_LOG_ERROR, kTag, "turns: %s", strerror(errno));
            }
        }
    }
    if (*stop) return;
    for (int i = 0; i < listeners; ++i) acceptSome(ready[i], buffer);
}

// The first connection of the process whose turn it is; that process goes to the end of the
// round when it has more.
Connection* ServiceHost::nextTurnLocked() {
    if (mRound.empty()) return nullptr;
    Process* process = mRound.front();
    mRound.splice(mRound.end(), mRound, process->node);
    Connection* connection = process->turns.front();
    leaveTurnsLocked(connection);
    return connection;
}

// Takes |connection| out of its process's turns, when it is there, and the process out of the
// round when it has no more.
void ServiceHost::leaveTurnsLocked(Connection* connection) {
    if (!connection->self.empty()) return;
    Process* process = connection->process;
    connection->self.splice(connection->self.end(), process->turns, connection->node);
    if (!process->turns.empty()) return;
    process->self.splice(process->self.end(), mRound, process->node);
    uint64_t drained;
    if (mRound.empty() && read(mTurnsFd, &drained, sizeof(drained)) < 0) drained = 0;
}

void ServiceHost::acceptSome(Listener* listener, std::string* buffer) {
    for (int i = 0; i < kAcceptBatch; ++i) {
        int fd = accept4(listener->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            admit(listener, fd, buffer);
            continue;
        }
        int error = errno;
        if (error == EINTR || error == ECONNABORTED) continue;
        // The descriptor is taken before the queue is looked at: no caller may be waiting.
        if ((error == EMFILE || error == ENFILE) && !hasCallerWaiting(listener->fd)) break;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            std::lock_guard<std::mutex> lock(mMutex);
            // Out of descriptors: the one a spare connection frees is the next caller's.
            std::string situation = std::string("accept: ") + strerror(error);
            if ((error == EMFILE || error == ENFILE) && closeSpareLocked(situation.c_str())) {
                continue;
            }
            if (mEvictions.allow()) {
                __android_log_print(ANDROID_LOG_WARN, kTag, "%s; waiting for a connection to close",
                                    situation.c_str());
            }
            listener->paused = true;
            return;
        }
        if (error != EAGAIN && error != EWOULDBLOCK) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "accept: %s", strerror(error));
        }
        break;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    armLocked(listener, EPOLL_CTL_MOD);
}

// An allowed caller takes a place among the open connections and waits for its turn like the
// others. A refused one takes its only turn at once: it is sent its refusal and is gone before
// the next accept.
void ServiceHost::admit(Listener* listener, int fd, std::string* buffer) {
    ucred cred{};
    socklen_t length = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "SO_PEERCRED: %s", strerror(errno));
        close(fd);
        return;
    }
    Peer peer{cred.pid, cred.uid};
    if (isAllowedCaller(peer.uid, geteuid())) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!makeRoomLocked()) {
            hangUp(fd);
            return;
        }
        AIBinder_incStrong(listener->binder);
        Process& process = mProcesses[peer.pid];
        if (process.connections++ == 0)
            process.node = process.self.insert(process.self.end(), &process);
        Connection* connection = new Connection{{Source::kConnection, fd, mNextId++},
                                                listener->binder,
                                                peer,
                                                false,
                                                false,
                                                false,
                                                &process,
                                                {},
                                                {},
                                                {}};
        connection->node = connection->self.insert(connection->self.end(), connection);
        connection->rank = mByAge.insert(mByAge.end(), connection);
        mSources[connection->id] = connection;
        if (!armLocked(connection, EPOLL_CTL_ADD)) removeLocked(connection);
        return;
    }
    // Refused before anything of it is read: it meets no object.
    serveConnection(fd, nullptr, peer, geteuid(), buffer);
    std::lock_guard<std::mutex> lock(mMutex);
    if (mRefusals.allow()) {
        __android_log_print(
                ANDROID_LOG_ERROR, kTag,
                "refusing calls from pid %d uid %u to %s: caller is neither root nor uid %u",
                peer.pid, peer.uid, listener->path.c_str(), geteuid());
    }
    hangUp(fd);
}

// Closes spare connections while the bound is reached. False when none can go: every one is in a
// call (only a pool of as many threads could see that).
bool ServiceHost::makeRoomLocked() {
    const size_t bound = connectionBound();
    while (mByAge.size() >= bound) {
        std::string situation = std::to_string(mByAge.size()) + " connections open";
        if (!closeSpareLocked(situation.c_str())) return false;
    }
    return true;
}

// Closes the connection that can best spare its place (spareLocked), with a line saying so under
// |situation|; false, with a line of its own, when every one is in a call.
bool ServiceHost::closeSpareLocked(const char* situation) {
    const char* why = nullptr;
    int held = 0;
    Connection* spare = spareLocked(&why, &held);
    bool logged = mEvictions.allow();
    if (spare == nullptr) {
        if (logged) {
            __android_log_print(ANDROID_LOG_WARN, kTag, "%s, all in a call: closing the new one",
                                situation);
        }
        return false;
    }
    if (logged) {
        __android_log_print(ANDROID_LOG_WARN, kTag, "%s: closing one of the %d of pid %d, %s",
                            situation, held, spare->peer.pid, why);
    }
    removeLocked(spare);
    return true;
}

// A connection of the process holding the most (every caller may be root, so only the process
// tells one caller from another): a flood from one process closes its own connections, never
// another caller's. |held| is that number. Within the process, in order: the oldest connection
// that has not called since it connected, so that a loop of new connections closes its own and
// not one pausing between calls; else the one idle the longest; else, every one having requests
// waiting, the one holding the most of them, so that a burst closes the connections that pipeline
// beyond their one turn; last, one idle only since a proxy's library had its question answered
// (its first call comes next). Only requests not yet read are lost with it: none of them has run.
Connection* ServiceHost::spareLocked(const char** why, int* held) {
    const Process* most = nullptr;
    *held = 0;
    for (Connection* connection : mByAge) {
        if (!connection->busy && connection->process->connections > *held) {
            most = connection->process;
            *held = most->connections;
        }
    }
    Connection* idle = nullptr;
    Connection* asked = nullptr;
    Connection* fullest = nullptr;
    int mostWaiting = 0;
    for (Connection* connection : mByAge) {
        if (connection->busy || connection->process != most) continue;
        int waiting = waitingBytes(connection->fd);
        if (waiting == 0) {
            if (!connection->called) {
                *why = "unused since it connected";
                return connection;
            }
            Connection*& slot = connection->asked ? asked : idle;
            if (slot == nullptr) slot = connection;
        } else if (waiting > mostWaiting) {
            fullest = connection;
            mostWaiting = waiting;
        }
    }
    if (idle != nullptr) {
        *why = "idle the longest";
        return idle;
    }
    if (fullest != nullptr) {
        *why = "holding the most requests";
        return fullest;
    }
    if (asked != nullptr) *why = "idle the longest";
    return asked;
}

void ServiceHost::endTurn(Connection* connection, Turn turn, bool asked) {
    std::lock_guard<std::mutex> lock(mMutex);
    connection->busy = false;
    connection->called = true;
    connection->asked = asked;
    mByAge.splice(mByAge.end(), mByAge, connection->rank);
    if (turn != Turn::kKeep || !armLocked(connection, EPOLL_CTL_MOD)) removeLocked(connection);
}

void ServiceHost::removeLocked(Connection* connection) {
    leaveTurnsLocked(connection);
    if (--connection->process->connections == 0) mProcesses.erase(connection->peer.pid);
    epoll_ctl(mEpoll, EPOLL_CTL_DEL, connection->fd, nullptr);
    mSources.erase(connection->id);
    mByAge.erase(connection->rank);
    hangUp(connection->fd);
    // The last reference only to an object replaced since: its interface's destructor runs here.
    AIBinder_decStrong(connection->binder);
    delete connection;
    for (Listener* listener : mListeners) {
        if (listener->paused && armLocked(listener, EPOLL_CTL_MOD)) listener->paused = false;
    }
}

}  // namespace

namespace android {
namespace binder_host {

bool isAllowedCaller(uid_t caller, uid_t service) {
    return caller == 0 || caller == service;
}

Turn serveConnection(int fd, AIBinder* binder, const Peer& peer, uid_t service, std::string* buffer,
                     bool* asked) {
    bool ignored;
    if (asked == nullptr) asked = &ignored;
    *asked = false;
    if (!isAllowedCaller(peer.uid, service)) {
        // Sent unasked: the caller reads it as the reply to whatever it sends first.
        std::string reply = refusal();
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return Turn::kRefused;
    }
    int passed;
    ssize_t n = receive(fd, buffer, &passed);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Turn::kKeep;
    std::string reply;
    bool answers = n > 0 && answer(binder, peer, buffer->data(), static_cast<size_t>(n), passed,
                                   &reply, asked);
    if (passed >= 0) close(passed);
    if (n <= 0) return Turn::kClose;  // the caller closed its end, or the connection broke
    // A caller that is gone, or that does not read its replies, loses its connection; the
    // call's work stays done.
    if (answers && send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        return Turn::kClose;
    }
    return Turn::kKeep;
}

}  // namespace binder_host
}  // namespace android

binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance) {
    return ServiceHost::get().addService(binder, instance);
}

bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads) {
    ServiceHost::get().setPoolThreads(numThreads);
    return true;
}

void ABinderProcess_startThreadPool() {
    ServiceHost::get().startPool();
}

void ABinderProcess_joinThreadPool() {
    ServiceHost::get().join();
}

void ABinderProcess_hostStop() {
    ServiceHost::get().stop();
}
