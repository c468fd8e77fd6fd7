/*
 * The front door's decisions, over plain data: the open connections of each caller process (by
 * the peer credentials' pid), the round of turns between the processes with requests waiting,
 * the order in which the connections last had a turn, whether a new caller finds room, which
 * connection gives way when it does not, and whether a dump may run. It owns no descriptor,
 * thread, clock or lock: the serving loop tells it what happened (a connection accepted, a
 * request waiting, a turn ended, a dump cut, a connection closed), under the loop's own lock,
 * asks it what to do, and does it. platform/host/README.md gives the policy.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <list>
#include <unordered_map>

namespace android {
namespace binder_host {

class FrontDoor {
public:
    struct Process;

    // One open connection, as the front door knows it; the serving loop's connection is one.
    // Its list nodes, and those of its process, are made with it and only move between lists
    // after: a turn allocates nothing.
    struct Place {
        bool busy = false;      // in a turn
        bool called = false;    // it has had a turn since it connected
        bool asked = false;     // its last turn answered a proxy's question before its calls
        bool dumpHeld = false;  // its requests were waiting when a dump of its process was cut
        Process* process = nullptr;
        std::list<Place*> self;  // its node while it is not in its process's turns
        std::list<Place*>::iterator node;
        std::list<Place*>::iterator rank;  // its place in the age order
    };

    struct Process {
        pid_t pid = 0;
        int connections = 0;       // open
        std::list<Place*> turns;   // its connections with a request, in the order they came
        std::list<Process*> self;  // its node while it is not in the round
        std::list<Process*>::iterator node;
    };

    // The connection that can best spare its place, and what the line saying so needs.
    struct Spare {
        Place* place;     // null when every connection is in a turn
        const char* why;  // why this one of its process's
        int held;         // the connections its process holds
    };

    // The bytes of the requests waiting on a connection; none means it is idle.
    using WaitingBytes = std::function<int(const Place&)>;

    // Events.
    void accepted(Place* place, pid_t pid);
    // A request is waiting on |place|; true when no turn was waiting before it.
    bool waiting(Place* place);
    void turnEnded(Place* place, bool asked);
    // |place|'s dump was cut (its reader stalled): a dump already waiting on a connection of its
    // process is refused when its turn comes, so that the process's dumps hold the others up by
    // one cut dump, not one each. Those sent after it are served.
    void dumpCut(const Place* place, const WaitingBytes& waitingBytes);
    // True when the last turn waiting went with it.
    bool closed(Place* place);
    void clear();

    // Decisions.
    // The connection whose turn it is, now busy, or null; its process goes to the end of the
    // round when it has more.
    Place* nextTurn();
    bool hasTurns() const { return !mRound.empty(); }
    // Whether a new caller has a place among |bound| without closing one.
    bool hasRoom(size_t bound) const { return mByAge.size() < bound; }
    size_t open() const { return mByAge.size(); }
    Spare spare(const WaitingBytes& waitingBytes) const;
    // Whether a dump waiting on |place| may run in its turn.
    bool mayDump(const Place* place) const { return !place->dumpHeld; }

private:
    bool leaveTurns(Place* place);

    std::unordered_map<pid_t, Process> mProcesses;  // every process holding a connection
    std::list<Process*> mRound;  // the processes with a request, in the order of their turns
    std::list<Place*> mByAge;    // every connection, the one idle the longest first
};

}  // namespace binder_host
}  // namespace android
