// The front door's decisions, driven by sequences of events with no socket: whose turn it is,
// whether a new caller finds room, which connection gives way, whether a dump may run.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "FrontDoor.h"

namespace android {
namespace tavrin {
namespace platform_test {
namespace {

using android::binder_host::FrontDoor;

// Connections by the order they were accepted (0, 1, ...), with the bytes waiting on each.
class Door {
public:
    int accept(pid_t pid) {
        places.emplace_back();
        door.accepted(&places.back(), pid);
        return static_cast<int>(places.size()) - 1;
    }
    bool wait(int c) { return door.waiting(&places[c]); }
    // The connection whose turn it is, or -1; it stays busy until end().
    int next() {
        FrontDoor::Place* place = door.nextTurn();
        return place == nullptr ? -1 : indexOf(place);
    }
    void end(int c, bool asked = false) { door.turnEnded(&places[c], asked); }
    // One whole turn of |c|: a request, its turn, its end.
    void call(int c, bool asked = false) {
        wait(c);
        ASSERT_EQ(next(), c);
        end(c, asked);
    }
    bool close(int c) { return door.closed(&places[c]); }
    // "<connection> <why> <held>", or "none".
    std::string spare() {
        FrontDoor::Spare s = door.spare(waitingBytes());
        if (s.place == nullptr) return "none";
        return std::to_string(indexOf(s.place)) + " " + s.why + " " + std::to_string(s.held);
    }

    // |c|'s dump was cut.
    void cut(int c) { door.dumpCut(&places[c], waitingBytes()); }
    bool mayDump(int c) const { return door.mayDump(&places[c]); }

    FrontDoor door;
    std::deque<FrontDoor::Place> places;  // addresses stay as it grows
    std::map<int, int> bytes;

private:
    FrontDoor::WaitingBytes waitingBytes() {
        return [this](const FrontDoor::Place& place) {
            auto found = bytes.find(indexOf(&place));
            return found == bytes.end() ? 0 : found->second;
        };
    }
    int indexOf(const FrontDoor::Place* place) const {
        for (size_t i = 0; i < places.size(); ++i) {
            if (&places[i] == place) return static_cast<int>(i);
        }
        return -2;
    }
};

// Which connection gives way. A row's connections are accepted in order, each of a process
// ('a', 'b', ...), and then, in the order written, the ones that call have a turn: so the age
// order is the unused ones first, then the ones that called, the latest last.
struct Conn {
    char process;
    enum { kUnused, kCalled, kAsked } use;  // kAsked: its one turn was a proxy's question
    int waiting;                            // bytes of requests waiting
    bool busy;                              // in a turn when the choice is made
};

struct SpareCase {
    const char* name;
    std::vector<Conn> conns;
    std::vector<int> calls;  // the turns taken, in order (indexes into conns)
    std::string expected;
};

TEST(FrontDoorTableTest, TheConnectionThatGivesWay) {
    constexpr auto U = Conn::kUnused;
    constexpr auto C = Conn::kCalled;
    constexpr auto A = Conn::kAsked;
    const std::vector<SpareCase> cases = {
            {"the oldest unused, before any idle one",
             {{'a', C, 0, false}, {'a', U, 0, false}, {'a', U, 0, false}, {'a', C, 0, false}},
             {3, 0},
             "1 unused since it connected 4"},
            {"an unused one with requests waiting is not unused",
             {{'a', U, 30, false}, {'a', C, 0, false}},
             {1},
             "1 idle the longest 2"},
            {"the one idle the longest: called earliest",
             {{'a', C, 0, false}, {'a', C, 0, false}, {'a', C, 0, false}},
             {1, 2, 0},
             "1 idle the longest 3"},
            {"an idle one before the fullest",
             {{'a', C, 90, false}, {'a', C, 0, false}, {'a', C, 10, false}},
             {0, 2, 1},
             "1 idle the longest 3"},
            {"every one with requests waiting: the one holding the most",
             {{'a', C, 20, false}, {'a', C, 60, false}, {'a', C, 40, false}},
             {0, 1, 2},
             "1 holding the most requests 3"},
            {"the fullest before one whose proxy only asked",
             {{'a', A, 0, false}, {'a', C, 5, false}},
             {0, 1},
             "1 holding the most requests 2"},
            {"an idle one before one whose proxy only asked, though younger",
             {{'a', A, 0, false}, {'a', C, 0, false}},
             {0, 1},
             "1 idle the longest 2"},
            {"last, one whose proxy only asked",
             {{'a', A, 0, false}, {'a', A, 0, false}},
             {1, 0},
             "1 idle the longest 2"},
            {"one in a turn never goes",
             {{'a', U, 0, true}, {'a', C, 0, true}, {'a', C, 0, false}},
             {1, 2},
             "2 idle the longest 3"},
            {"every one in a turn: none", {{'a', C, 0, true}, {'b', C, 0, true}}, {0, 1}, "none"},
            {"the process holding the most gives way, not the older unused one of another",
             {{'b', U, 0, false}, {'a', A, 0, false}, {'a', A, 0, false}},
             {1, 2},
             "1 idle the longest 2"},
            {"the process's count holds its connections in a turn",
             {{'a', C, 0, true},
              {'a', C, 0, true},
              {'a', C, 0, false},
              {'b', U, 0, false},
              {'b', U, 0, false}},
             {0, 1, 2},
             "2 idle the longest 3"},
            {"a process with every connection in a turn is passed over",
             {{'a', C, 0, true}, {'a', C, 0, true}, {'a', C, 0, true}, {'b', C, 0, false}},
             {0, 1, 2, 3},
             "3 idle the longest 1"},
            {"processes holding equally many: the one with the oldest free connection",
             {{'b', U, 0, false}, {'a', U, 0, false}, {'a', C, 0, false}, {'b', C, 0, false}},
             {2, 3},
             "0 unused since it connected 2"},
    };
    for (const SpareCase& c : cases) {
        SCOPED_TRACE(c.name);
        Door d;
        for (const Conn& conn : c.conns) d.accept(conn.process);
        for (int i : c.calls) d.call(i, c.conns[i].use == Conn::kAsked);
        for (size_t i = 0; i < c.conns.size(); ++i) {
            if (c.conns[i].waiting > 0) d.bytes[i] = c.conns[i].waiting;
            if (!c.conns[i].busy) continue;
            d.wait(i);
            ASSERT_EQ(d.next(), static_cast<int>(i));
        }
        EXPECT_EQ(d.spare(), c.expected);
    }
}

// A loop of new connections at the bound: each new caller takes the place of the oldest unused
// one, so the used first and last stay, and the ones after the first go in order.
TEST(FrontDoorTableTest, AtTheBoundEachNewCallerTakesTheOldestUnusedPlace) {
    constexpr size_t kBound = 128;
    Door d;
    for (size_t i = 0; i < kBound; ++i) d.accept(7);
    d.call(0);
    d.call(kBound - 1);
    EXPECT_FALSE(d.door.hasRoom(kBound));
    EXPECT_TRUE(d.door.hasRoom(kBound + 1));
    for (size_t i = 1; i <= 10; ++i) {
        ASSERT_EQ(d.spare(), std::to_string(i) + " unused since it connected 128");
        d.close(static_cast<int>(i));
        EXPECT_TRUE(d.door.hasRoom(kBound));
        d.call(d.accept(7));
        EXPECT_EQ(d.door.open(), kBound);
    }
    // Ten new callers in, ten unused ones out: the next to go is the eleventh.
    EXPECT_EQ(d.spare(), "11 unused since it connected 128");
}

// Turns go round the processes, not the connections: one holding thirty connections with a
// request each gets one turn a round.
TEST(FrontDoorTableTest, TurnsGoRoundTheProcesses) {
    Door d;
    std::vector<int> flood;
    for (int i = 0; i < 30; ++i) flood.push_back(d.accept(1));
    const int ours = d.accept(2);
    EXPECT_FALSE(d.door.hasTurns());
    EXPECT_TRUE(d.wait(flood[0])) << "the first turn waiting";
    for (size_t i = 1; i < flood.size(); ++i) EXPECT_FALSE(d.wait(flood[i]));
    EXPECT_FALSE(d.wait(ours));
    // The flood's first, then ours, then the rest of the flood in the order they came.
    std::vector<int> order;
    for (int c; (c = d.next()) >= 0;) {
        order.push_back(c);
        d.end(c);
    }
    std::vector<int> expected = {flood[0], ours};
    expected.insert(expected.end(), flood.begin() + 1, flood.end());
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(d.door.hasTurns());
}

// A request that comes while its process's turn is being served waits one turn of the flood
// at most: the process whose turn began went to the end of the round.
TEST(FrontDoorTableTest, ANewcomerWaitsAtMostOneTurnOfEachOtherProcess) {
    Door d;
    const int a1 = d.accept(1), a2 = d.accept(1), a3 = d.accept(1);
    const int b = d.accept(2);
    d.wait(a1);
    d.wait(a2);
    d.wait(a3);
    ASSERT_EQ(d.next(), a1);
    d.wait(b);
    d.end(a1);
    EXPECT_EQ(d.next(), a2);
    d.end(a2);
    EXPECT_EQ(d.next(), b);
    d.end(b);
    EXPECT_EQ(d.next(), a3);
}

// A connection closed with a request waiting leaves the turns; the last one says so, and a
// process whose last connection closed is forgotten.
TEST(FrontDoorTableTest, AClosedConnectionLeavesTheTurns) {
    Door d;
    const int a1 = d.accept(1), a2 = d.accept(1), b = d.accept(2);
    d.wait(a1);
    d.wait(a2);
    d.wait(b);
    EXPECT_FALSE(d.close(a1));
    EXPECT_FALSE(d.close(b));
    EXPECT_TRUE(d.door.hasTurns());
    EXPECT_TRUE(d.close(a2)) << "the last turn waiting";
    EXPECT_FALSE(d.door.hasTurns());
    EXPECT_EQ(d.next(), -1);
    EXPECT_EQ(d.door.open(), 0u);
    // A connection closed in its turn, or idle, takes no turn with it.
    const int c = d.accept(3);
    d.wait(c);
    ASSERT_EQ(d.next(), c);
    EXPECT_FALSE(d.close(c));
    EXPECT_FALSE(d.close(d.accept(3)));
}

// A cut dump: the requests already waiting on its process's connections, its own included,
// may run no dump in their next turn; another process's, and a connection idle then, may.
TEST(FrontDoorTableTest, ACutDumpHoldsBackTheDumpsAlreadyWaitingOfItsProcess) {
    Door d;
    const int a1 = d.accept(1), a2 = d.accept(1), a3 = d.accept(1), b = d.accept(2);
    for (int c : {a1, a2, a3, b}) EXPECT_TRUE(d.mayDump(c)) << c;
    d.wait(a1);
    ASSERT_EQ(d.next(), a1);
    d.end(a1);
    for (int c : {a1, a2, b}) d.bytes[c] = 12;
    d.cut(a1);
    const std::map<int, bool> expected = {{a1, false}, {a2, false}, {a3, true}, {b, true}};
    for (const auto& [c, may] : expected) EXPECT_EQ(d.mayDump(c), may) << c;
    // Each held back for its next turn only.
    d.call(a2);
    EXPECT_TRUE(d.mayDump(a2));
    EXPECT_FALSE(d.mayDump(a1));
}

}  // namespace
}  // namespace platform_test
}  // namespace tavrin
}  // namespace android
