/*
 * The serving threads of the binder stand-in (those that join, and the pool's own once it is
 * started), and what they do with the sockets: they wait together on one epoll set holding the
 * listeners and every connection, each armed one-shot, so that a connection with a request is
 * the serving side's until it is re-armed: it has at most one call in progress, gets one request
 * served per turn (Turn.cpp), and holds no thread while idle. Every socket is non-blocking and a
 * caller that does not read its replies loses its connection, so even with the one thread of a
 * process that never starts the pool, a caller can hold the others up only by the time its own
 * call takes, and a process by one call a round.
 *
 * Whose turn it is, whether a new caller finds room and which connection gives way, and whether
 * a dump may run are the front door's decisions (FrontDoor.h); this file tells it what happened
 * and acts on its answers. A listener out of descriptors with none to spare rests until a
 * connection closes or its back-off ends. Refusals and closings are logged one by one only up
 * to kLogBurst a minute, the rest counted.
 */
#include <android/binder_host.h>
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
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "ServiceHost.h"

namespace android {
namespace binder_host {

namespace {

constexpr const char* kTag = "binder";
// Connections accepted per turn of a listener, so that a flood of new callers does not keep
// the thread from the connections already open.
constexpr int kAcceptBatch = 16;
// Events taken from the epoll set at once.
constexpr int kEventBatch = 64;
// How long a listener out of descriptors, with no connection to spare, rests before it tries
// again: the descriptors may come back without a connection of ours closing.
constexpr int kAcceptBackoffMs = 200;

// Set while the thread runs the serving loop: a stop asked from inside a call cannot wait for
// that call to end.
thread_local bool tServing = false;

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

// The bytes of every request waiting on |place|'s socket (a SOCK_SEQPACKET socket counts its
// whole queue): a connection with none is idle.
int waitingBytes(const FrontDoor::Place& place) {
    int bytes = 0;
    return ioctl(static_cast<const Connection&>(place).fd, FIONREAD, &bytes) == 0 ? bytes : 0;
}

}  // namespace

void release(const Releases& binders) {
    for (AIBinder* binder : binders) AIBinder_decStrong(binder);
}

bool ServiceHost::ensureEpollLocked() {
    if (mEpoll >= 0) return true;
    mEpoll = epoll_create1(EPOLL_CLOEXEC);
    mStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    mTurnsFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    mRetryFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    bool added = mEpoll >= 0;
    for (auto [fd, id] :
         {std::pair{mStopFd, kStopId}, {mTurnsFd, kTurnsId}, {mRetryFd, kRetryId}}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = id;
        added = added && fd >= 0 && epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &ev) == 0;
    }
    if (added) return true;
    for (int fd : {mEpoll, mStopFd, mTurnsFd, mRetryFd}) {
        if (fd >= 0) close(fd);
    }
    mEpoll = mStopFd = mTurnsFd = mRetryFd = -1;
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
    Releases releases;
    std::unique_lock<std::mutex> lock(mMutex);
    if (--mServing > 0 || !mStopRequested) {
        mLeft.notify_all();
        return;
    }
    removeAllLocked(&releases);
    uint64_t drained;
    if (read(mStopFd, &drained, sizeof(drained)) < 0) drained = 0;
    mPoolStarted = false;
    mTearingDown = true;
    lock.unlock();
    release(releases);
    lock.lock();
    mTearingDown = false;
    mLeft.notify_all();
}

void ServiceHost::stop() {
    Releases releases;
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
        removeAllLocked(&releases);
    }
    release(releases);
}

void ServiceHost::removeAllLocked(Releases* release) {
    for (const auto& [id, source] : mSources) {
        if (source->kind != Source::kConnection) continue;
        Connection* connection = static_cast<Connection*>(source);
        close(connection->fd);
        release->push_back(connection->binder);
        delete connection;
    }
    mDoor.clear();
    drainTurnsLocked();
    removeListenersLocked(release);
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
        FrontDoor::Place* place = mDoor.nextTurn();
        if (place == nullptr) continue;
        if (!mDoor.hasTurns()) drainTurnsLocked();
        Connection* connection = static_cast<Connection*>(place);
        const bool mayDump = mDoor.mayDump(place);
        lock.unlock();
        TurnReport report;
        Turn turn = serveConnection(connection->fd, connection->binder, connection->peer, geteuid(),
                                    &buffer, mayDump, &report);
        if (report.dumpCut) acceptQueued(&buffer);
        endTurn(connection, turn, report);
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
            if (id == kRetryId) endBackoffLocked();
            if (id <= kRetryId) continue;
            auto found = mSources.find(id);
            if (found == mSources.end()) continue;  // closed since its event came
            if (found->second->kind == Source::kListener) {
                ready[listeners++] = static_cast<Listener*>(found->second);
                continue;
            }
            uint64_t one = 1;
            if (mDoor.waiting(static_cast<Connection*>(found->second)) &&
                write(mTurnsFd, &one, sizeof(one)) < 0) {
                __android_log_print(ANDROID_LOG_ERROR, kTag, "turns: %s", strerror(errno));
            }
        }
    }
    if (*stop) return;
    for (int i = 0; i < listeners; ++i) acceptSome(ready[i], buffer);
}

void ServiceHost::endBackoffLocked() {
    uint64_t expired;
    if (read(mRetryFd, &expired, sizeof(expired)) < 0) expired = 0;
    resumeListenersLocked();
}

// Armed again: a connection closed, or the back-off ended.
void ServiceHost::resumeListenersLocked() {
    for (Listener* listener : mListeners) {
        if (listener->paused && armLocked(listener, EPOLL_CTL_MOD)) listener->paused = false;
    }
}

void ServiceHost::drainTurnsLocked() {
    uint64_t drained;
    if (read(mTurnsFd, &drained, sizeof(drained)) < 0) drained = 0;
}

void ServiceHost::acceptSome(Listener* listener, std::string* buffer) {
    bool caughtUp = false;  // no caller left waiting
    for (int i = 0; i < kAcceptBatch; ++i) {
        int fd = accept4(listener->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            admit(listener, fd, buffer);
            continue;
        }
        int error = errno;
        if (error == EINTR || error == ECONNABORTED) continue;
        // The descriptor is taken before the queue is looked at: no caller may be waiting.
        if ((error == EMFILE || error == ENFILE) && !hasCallerWaiting(listener->fd)) {
            caughtUp = true;
            break;
        }
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            Releases releases;
            std::unique_lock<std::mutex> lock(mMutex);
            // Out of descriptors: the one a spare connection frees is the next caller's.
            std::string situation = std::string("accept: ") + strerror(error);
            if ((error == EMFILE || error == ENFILE) &&
                closeSpareLocked(situation.c_str(), &releases)) {
                lock.unlock();
                release(releases);
                continue;
            }
            pauseLocked(listener, situation.c_str());
            return;
        }
        caughtUp = error == EAGAIN || error == EWOULDBLOCK;
        if (!caughtUp) __android_log_print(ANDROID_LOG_ERROR, kTag, "accept: %s", strerror(error));
        break;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    if (caughtUp) listener->deaf = false;
    armLocked(listener, EPOLL_CTL_MOD);
}

// The callers that connected while a dump ran wait in the listeners' queues, unseen: taken in
// before the cut is told, so that a dump sent before it counts as waiting behind it, whether or
// not a thread was free to accept it. A paused listener keeps its back-off.
void ServiceHost::acceptQueued(std::string* buffer) {
    std::vector<Listener*> listeners;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (Listener* listener : mListeners) {
            if (!listener->paused) listeners.push_back(listener);
        }
    }
    for (Listener* listener : listeners) acceptSome(listener, buffer);
}

// Left disarmed until a connection closes or the back-off ends. The first pause of an episode
// (until the listener has caught up with its callers) is logged whatever the minute's lines: a
// deaf listener is news, and its retries are not.
void ServiceHost::pauseLocked(Listener* listener, const char* situation) {
    if (!listener->deaf) {
        __android_log_print(ANDROID_LOG_WARN, kTag,
                            "%s; waiting for a connection to close, or %d ms", situation,
                            kAcceptBackoffMs);
    }
    listener->deaf = true;
    listener->paused = true;
    itimerspec backoff{};
    backoff.it_value.tv_nsec = kAcceptBackoffMs * 1000000L;
    if (timerfd_settime(mRetryFd, 0, &backoff, nullptr) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "accept back-off: %s", strerror(errno));
        resumeListenersLocked();
    }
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
        Releases releases;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!makeRoomLocked(&releases)) {
                hangUp(fd);
            } else {
                AIBinder_incStrong(listener->binder);
                Connection* connection = new Connection(fd, mNextId++, listener->binder, peer);
                mDoor.accepted(connection, peer.pid);
                mSources[connection->id] = connection;
                if (!armLocked(connection, EPOLL_CTL_ADD)) removeLocked(connection, &releases);
            }
        }
        release(releases);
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
bool ServiceHost::makeRoomLocked(Releases* release) {
    const size_t bound = connectionBound();
    while (!mDoor.hasRoom(bound)) {
        std::string situation = std::to_string(mDoor.open()) + " connections open";
        if (!closeSpareLocked(situation.c_str(), release)) return false;
    }
    return true;
}

// Closes the connection the front door says can best spare its place, with a line saying so
// under |situation|; false, with a line of its own, when every one is in a call.
bool ServiceHost::closeSpareLocked(const char* situation, Releases* release) {
    FrontDoor::Spare spare = mDoor.spare(waitingBytes);
    bool logged = mEvictions.allow();
    if (spare.place == nullptr) {
        if (logged) {
            __android_log_print(ANDROID_LOG_WARN, kTag, "%s, all in a call: closing the new one",
                                situation);
        }
        return false;
    }
    if (logged) {
        __android_log_print(ANDROID_LOG_WARN, kTag, "%s: closing one of the %d of pid %d, %s",
                            situation, spare.held, spare.place->process->pid, spare.why);
    }
    removeLocked(static_cast<Connection*>(spare.place), release);
    return true;
}

void ServiceHost::endTurn(Connection* connection, Turn turn, const TurnReport& report) {
    Releases releases;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mDoor.turnEnded(connection, report.asked);
        if (report.dumpCut) mDoor.dumpCut(connection, waitingBytes);
        if (turn != Turn::kKeep || !armLocked(connection, EPOLL_CTL_MOD)) {
            removeLocked(connection, &releases);
        }
    }
    release(releases);
}

// The connection's reference to its object goes into |release|: the last one only to an object
// replaced since, whose interface's destructor must not run under the lock.
void ServiceHost::removeLocked(Connection* connection, Releases* release) {
    if (mDoor.closed(connection)) drainTurnsLocked();
    epoll_ctl(mEpoll, EPOLL_CTL_DEL, connection->fd, nullptr);
    mSources.erase(connection->id);
    hangUp(connection->fd);
    release->push_back(connection->binder);
    delete connection;
    resumeListenersLocked();
}

}  // namespace binder_host
}  // namespace android

using android::binder_host::ServiceHost;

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
