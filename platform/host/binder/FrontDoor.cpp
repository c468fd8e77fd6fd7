#include "FrontDoor.h"

namespace android {
namespace binder_host {

void FrontDoor::accepted(Place* place, pid_t pid) {
    Process& process = mProcesses[pid];
    if (process.connections++ == 0) {
        process.pid = pid;
        process.node = process.self.insert(process.self.end(), &process);
    }
    place->process = &process;
    place->node = place->self.insert(place->self.end(), place);
    place->rank = mByAge.insert(mByAge.end(), place);
}

bool FrontDoor::waiting(Place* place) {
    Process* process = place->process;
    process->turns.splice(process->turns.end(), place->self, place->node);
    if (process->turns.size() > 1) return false;
    mRound.splice(mRound.end(), process->self, process->node);
    return mRound.size() == 1;
}

FrontDoor::Place* FrontDoor::nextTurn() {
    if (mRound.empty()) return nullptr;
    Process* process = mRound.front();
    mRound.splice(mRound.end(), mRound, process->node);
    Place* place = process->turns.front();
    leaveTurns(place);
    place->busy = true;
    return place;
}

void FrontDoor::turnEnded(Place* place, bool asked) {
    place->busy = false;
    place->dumpHeld = false;
    place->called = true;
    place->asked = asked;
    mByAge.splice(mByAge.end(), mByAge, place->rank);
}

void FrontDoor::dumpCut(const Place* place, const WaitingBytes& waitingBytes) {
    for (Place* other : mByAge) {
        if (other->process == place->process && waitingBytes(*other) > 0) other->dumpHeld = true;
    }
}

bool FrontDoor::closed(Place* place) {
    bool emptied = leaveTurns(place);
    if (--place->process->connections == 0) mProcesses.erase(place->process->pid);
    mByAge.erase(place->rank);
    return emptied;
}

void FrontDoor::clear() {
    mByAge.clear();
    mRound.clear();
    mProcesses.clear();
}

// Takes |place| out of its process's turns, when it is there, and the process out of the round
// when it has no more; true when that left the round empty.
bool FrontDoor::leaveTurns(Place* place) {
    if (!place->self.empty()) return false;
    Process* process = place->process;
    place->self.splice(place->self.end(), process->turns, place->node);
    if (!process->turns.empty()) return false;
    process->self.splice(process->self.end(), mRound, process->node);
    return mRound.empty();
}

// A connection of the process holding the most (every caller may be root, so only the process
// tells one caller from another): a flood from one process closes its own connections, never
// another caller's. Within the process, in order: the oldest connection that has not called
// since it connected, so that a loop of new connections closes its own and not one pausing
// between calls; else the one idle the longest; else, every one having requests waiting, the
// one holding the most of them, so that a burst closes the connections that pipeline beyond
// their one turn; last, one idle only since a proxy's library had its question answered (its
// first call comes next). Only requests not yet read are lost with it: none of them has run.
FrontDoor::Spare FrontDoor::spare(const WaitingBytes& waitingBytes) const {
    const Process* most = nullptr;
    int held = 0;
    for (const Place* place : mByAge) {
        if (!place->busy && place->process->connections > held) {
            most = place->process;
            held = most->connections;
        }
    }
    Place* idle = nullptr;
    Place* asked = nullptr;
    Place* fullest = nullptr;
    int mostWaiting = 0;
    for (Place* place : mByAge) {
        if (place->busy || place->process != most) continue;
        int waiting = waitingBytes(*place);
        if (waiting == 0) {
            if (!place->called) return {place, "unused since it connected", held};
            Place*& slot = place->asked ? asked : idle;
            if (slot == nullptr) slot = place;
        } else if (waiting > mostWaiting) {
            fullest = place;
            mostWaiting = waiting;
        }
    }
    if (idle != nullptr) return {idle, "idle the longest", held};
    if (fullest != nullptr) return {fullest, "holding the most requests", held};
    return {asked, asked != nullptr ? "idle the longest" : nullptr, held};
}

}  // namespace binder_host
}  // namespace android
