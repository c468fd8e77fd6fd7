/*
 * The service side of the binder stand-in: one ServiceHost per process, its lock guarding
 * everything below. Its rooms:
 *   ServiceRegistry.cpp  the names: adding a service, replacing its object, binding its socket
 *   ServingLoop.cpp      the threads: the epoll set, accepting and admitting callers, the turns,
 *                        the pool, stop
 *   FrontDoor.h          the decisions about callers, over plain data (the loop's mDoor)
 *   Turn.cpp             one connection's turn: a request read and answered (Internal.h)
 */
#pragma once

#include <android/binder_ibinder.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/types.h>
#include <sys/un.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "FrontDoor.h"
#include "Internal.h"
#include "LogLimiter.h"

namespace android {
namespace binder_host {

// The epoll keys of the serving loop's own descriptors; every source's key is above them.
constexpr uint64_t kStopId = 0;
// Readable while turns are waiting, so that every serving thread comes to take them.
constexpr uint64_t kTurnsId = 1;
constexpr uint64_t kRetryId = 2;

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
    bool paused = false;  // out of descriptors: not accepting until a connection closes or the
                          // back-off ends
    bool deaf = false;    // paused since it last caught up with its callers: logged once
};

struct Connection : Source, FrontDoor::Place {
    Connection(int fd, uint64_t id, AIBinder* binder, Peer peer)
        : Source{kConnection, fd, id}, binder(binder), peer(peer) {}
    // One strong reference to the listener's object when it was accepted, which a registration
    // of the name since has not changed (as a proxy on a device keeps its object).
    AIBinder* const binder;
    const Peer peer;
};

// Strong references dropped once the host's lock is let go: the last one to an object runs its
// interface's destructor, which may call back into the host.
using Releases = std::vector<AIBinder*>;
void release(const Releases& binders);

class ServiceHost {
public:
    static ServiceHost& get() {
        static ServiceHost* host = new ServiceHost();
        return *host;
    }

    // The registry.
    binder_exception_t addService(AIBinder* binder, const char* instance);

    // The serving loop.
    void setPoolThreads(uint32_t count);
    void startPool();
    void join();
    void stop();

private:
    // The registry.
    bool replace(AIBinder* binder, const char* instance);
    static int bindSocket(const std::string& path, const sockaddr_un& addr);
    void removeListenersLocked(Releases* release);

    // The serving loop.
    bool ensureEpollLocked();
    static void* poolThread(void* host);
    void serve();
    void takeEvents(const epoll_event* events, int count, std::string* buffer, bool* stop);
    void endBackoffLocked();
    void resumeListenersLocked();
    void leave();
    void acceptSome(Listener* listener, std::string* buffer);
    void acceptQueued(std::string* buffer);
    void pauseLocked(Listener* listener, const char* situation);
    void admit(Listener* listener, int fd, std::string* buffer);
    bool makeRoomLocked(Releases* release);
    bool closeSpareLocked(const char* situation, Releases* release);
    void endTurn(Connection* connection, Turn turn, const TurnReport& report);
    bool armLocked(Source* source, int op);
    void drainTurnsLocked();
    void removeLocked(Connection* connection, Releases* release);
    void removeAllLocked(Releases* release);
    bool allLeftLocked() const { return mServing == 0 && !mTearingDown; }

    std::mutex mMutex;
    std::condition_variable mLeft;  // a serving thread left
    int mEpoll = -1;
    int mStopFd = -1;            // stays readable once written, so it reaches every serving thread
    int mTurnsFd = -1;           // readable exactly while the front door has turns waiting
    int mRetryFd = -1;           // a timer: a paused listener's back-off
    uint32_t mPoolThreads = 15;  // the kernel driver's default
    bool mPoolStarted = false;
    int mServing = 0;           // threads in the serving loop
    bool mTearingDown = false;  // the last thread out is releasing the services
    bool mStopRequested = false;
    uint64_t mNextId = kRetryId + 1;
    std::unordered_map<uint64_t, Source*> mSources;
    std::vector<Listener*> mListeners;
    FrontDoor mDoor;
    LogLimiter mRefusals{ANDROID_LOG_ERROR, "callers refused"};
    LogLimiter mEvictions{ANDROID_LOG_WARN, "connections closed to make room"};
};

// Lines of requests refused before the service, from whichever thread serves (Turn.cpp).
void flushRequestLines();

}  // namespace binder_host
}  // namespace android
