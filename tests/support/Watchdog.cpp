#include "Watchdog.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace android::tavrin::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Step {
    std::string context;
    std::string what;
    Clock::time_point since;
};

class Watchdog {
public:
    static Watchdog& instance() {
        // Never destroyed: the thread may still read it while exit() runs the destructors.
        static Watchdog* watchdog = new Watchdog();
        return *watchdog;
    }

    void note(const std::string& step) {
        std::lock_guard<std::mutex> lock(mutex_);
        Step& last = steps_[std::this_thread::get_id()];
        last.what = step;
        last.since = Clock::now();
    }

    void noteContext(const std::string& context) {
        std::lock_guard<std::mutex> lock(mutex_);
        steps_[std::this_thread::get_id()].context = context;
    }

    int add(std::function<void()> teardown) {
        std::lock_guard<std::mutex> lock(mutex_);
        teardowns_[++lastId_] = std::move(teardown);
        return lastId_;
    }

    void forget(int id) {
        std::lock_guard<std::mutex> lock(mutex_);
        teardowns_.erase(id);
    }

    void holdIfEnding() const {
        if (!ending_ || std::this_thread::get_id() == watcher_) return;
        while (true) pause();
    }

private:
    Watchdog() : start_(Clock::now()) {
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
        wakeFd_ = wake_[1];
        owner_ = getpid();
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
        atexit([] { instance().holdIfEnding(); });
        std::thread([this] { watch(); }).detach();
    }

    // Async-signal-safe: the watchdog's thread does the rest. A child forked by a test has no
    // such thread: there the signal does what it would have done.
    static void onSignal(int sig) {
        if (getpid() != owner_) {
            signal(sig, SIG_DFL);
            raise(sig);
            return;
        }
        unsigned char byte = static_cast<unsigned char>(sig);
        ssize_t written = write(wakeFd_, &byte, 1);
        (void)written;
    }

    // Ends the binary ahead of ctest's SIGKILL, leaving time for the teardowns.
    int graceMs() const {
        const char* text = getenv("TAVRIN_TEST_TIMEOUT");
        long timeout = text != nullptr ? strtol(text, nullptr, 10) : 0;
        if (timeout <= 0) return -1;
        long margin = std::max(15L, timeout / 10);
        return static_cast<int>(std::max(1L, timeout - margin) * 1000);
    }

    // A file of /proc, read with plain reads: one whose process has just ended fails with
    // ESRCH, which a filebuf would throw.
    static std::string readProc(const std::string& path) {
        std::string text;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return text;
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) text.append(buf, n);
        ::close(fd);
        return text;
    }

    // The tests ctest runs in this process: its --gtest_filter, or the whole binary.
    static std::string testsRun() {
        std::istringstream in(readProc("/proc/self/cmdline"));
        const std::string flag = "--gtest_filter=";
        std::string first;
        std::getline(in, first, '\0');
        for (std::string arg; std::getline(in, arg, '\0');) {
            if (arg.compare(0, flag.size(), flag) == 0) return arg.substr(flag.size());
        }
        return first;
    }

    // Every process below this one, found by their parents in /proc, gets SIGKILL: a tool
    // sandbox run half done must not go on beside the teardown. A sandbox's daemon has left
    // the tree (its own session, its parent gone) and goes with its sandbox.
    static void killDescendants() {
        std::map<pid_t, std::vector<pid_t>> children;
        DIR* proc = opendir("/proc");
        if (proc == nullptr) return;
        while (dirent* entry = readdir(proc)) {
            pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
            if (pid <= 0) continue;
            std::string text = readProc("/proc/" + std::to_string(pid) + "/stat");
            size_t close = text.rfind(')');
            if (close == std::string::npos) continue;
            char state;
            int parent;
            if (sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2) {
                children[parent].push_back(pid);
            }
        }
        closedir(proc);
        std::vector<pid_t> todo = children[getpid()];
        while (!todo.empty()) {
            pid_t pid = todo.back();
            todo.pop_back();
            kill(pid, SIGKILL);
            for (pid_t child : children[pid]) todo.push_back(child);
        }
    }

    void watch() {
        watcher_ = std::this_thread::get_id();
        int waitMs = graceMs();
        pollfd p{wake_[0], POLLIN, 0};
        while (true) {
            int elapsed = static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_)
                            .count());
            int left = waitMs < 0 ? -1 : std::max(0, waitMs - elapsed);
            int n = poll(&p, 1, left);
            if (n < 0) continue;
            unsigned char sig = 0;
            if (n > 0 && read(wake_[0], &sig, 1) != 1) continue;
            end(sig);
        }
    }

    [[noreturn]] void end(int sig) {
        std::ostringstream text;
        long seconds =
                std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_).count();
        text << "\nwatchdog: "
             << (sig != 0 ? std::string(strsignal(sig)) + " received"
                          : "close to ctest's timeout (TAVRIN_TEST_TIMEOUT)")
             << " after " << seconds << " s, in " << testsRun() << "\n";
        std::map<int, std::function<void()>> teardowns;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& [thread, step] : steps_) {
                long since =
                        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - step.since)
                                .count();
                text << "watchdog: " << (step.context.empty() ? "" : step.context + ": ")
                     << "last step, " << since << " s ago: " << step.what << "\n";
            }
            teardowns.swap(teardowns_);
        }
        text << "watchdog: tearing down " << teardowns.size() << " sandbox(es) and daemon(s)\n";
        fflush(stdout);
        fputs(text.str().c_str(), stderr);
        ending_ = true;
        killDescendants();
        // The newest first, as destructors would.
        for (auto it = teardowns.rbegin(); it != teardowns.rend(); ++it) it->second();
        fflush(stderr);
        _exit(sig != 0 ? 128 + sig : 1);
    }

    static inline int wakeFd_ = -1;
    static inline pid_t owner_ = -1;
    int wake_[2] = {-1, -1};
    const Clock::time_point start_;
    std::mutex mutex_;
    std::map<std::thread::id, Step> steps_;
    std::map<int, std::function<void()>> teardowns_;
    int lastId_ = 0;
    std::atomic<bool> ending_{false};
    std::thread::id watcher_;
};

// Under ctest the deadline holds from the start, whatever the test registers.
[[maybe_unused]] const bool kWatched =
        getenv("TAVRIN_TEST_TIMEOUT") != nullptr && (Watchdog::instance(), true);

}  // namespace

void noteStep(const std::string& step) {
    Watchdog::instance().note(step);
}

void noteContext(const std::string& context) {
    Watchdog::instance().noteContext(context);
}

int onEnd(std::function<void()> teardown) {
    return Watchdog::instance().add(std::move(teardown));
}

void forgetTeardown(int id) {
    Watchdog::instance().forget(id);
}

void holdIfEnding() {
    Watchdog::instance().holdIfEnding();
}

}  // namespace android::tavrin::test
