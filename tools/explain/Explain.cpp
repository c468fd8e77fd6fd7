/*
 * tavrin-explain: what a command line makes the daemon do, shown without a device, root or a
 * kernel. The daemon's own sources run the lines in-process on the recording platform, from the
 * state a fresh start leaves; nothing of the machine is touched and no process is started.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "CommandController.h"
#include "CommandService.h"
#include "Descriptions.h"
#include "Listing.h"
#include "RecordingPlatform.h"
#include "RunDeadline.h"

namespace android {
namespace tavrin {
namespace explain {
namespace {

using testing::ExecResult;
using testing::FakePlatform;
using testing::RecordKind;
using testing::setRunClock;

// Turns command lines into a printed account of what the daemon would do with them. parseOptions()
// fills an Options, and run() seeds the FakePlatform singleton from it, builds the controller and
// the service on top, and then either lists the grammar or sends lines through
// dispatchTavrinCmd(). What the daemon code does lands in the fake's journal, which printRecords()
// writes as text or JSON after each line. The order in run() matters: seeding comes before the
// daemon objects are built, and the start-up's records are printed before runLine() clears them.
// The controller and service live across lines, which is how state carries over.
constexpr int kUsageError = 2;
// The most characters of an interface name the kernel keeps.
constexpr size_t kMaxIfaceName = 15;
// The most bytes of an --arp file: a device's table is a few kilobytes.
constexpr size_t kMaxArpBytes = 1 << 20;
// A table with no entries, as a device without neighbours shows it.
constexpr char kEmptyArpTable[] =
        "IP address       HW type     Flags       HW address            Mask     Device\n";

// Written with fputs(), not as a printf format, so a percent sign needs no doubling here. The
// option names, ranges and exit codes repeat what parseOptions(), parseFailure() and run()
// enforce, so change them together.
constexpr char kHelp[] =
        R"(Usage: tavrin-explain [OPTION]... [WORD]...
       tavrin-explain --list [--markdown]

Shows what the daemon does for a command line: every tool run (its full argument vector, device
paths), every log line (priority and tag), every TCP ACK priority switch, every property written,
every interface brought up, and the reply. The words form one command line, e.g.
  tavrin-explain tavrin firewall priority_set_uid.2 10010
Without words, each line of standard input is one command line, the daemon's state (booster
counters, test-mode firewall flags, modem rates) carrying over from line to line. Options end at
the first word that does not begin with '-', or at "--".

The lines run in-process on a recording platform from the state a fresh start leaves: no process
is started, no file written, no interface or firewall touched. Every run succeeds unless --fail
says otherwise; interfaces are present and down unless --up names them.

Options:
  --fail N=CODE      the Nth run of each line exits with CODE (0-255)
  --fail N=signal:S  the Nth run of each line is killed by signal S (1-64)
  --fail N=exec      the Nth run of each line cannot be started (ENOENT)
  --fail N=timeout   the Nth run of each line outlasts the 10-s deadline: the daemon kills it
                     (SIGKILL) and fails it
                     (--fail may be given several times, once for each N; an N that no line
                     reaches is named on stderr, and the exit status is then 2)
  --up IF[,IF...]    these interfaces are up (e.g. ccmni0,ccmni2)
  --build-type T     the value of ro.build.type (default: none, read as "user")
  --arp FILE         the contents of /proc/net/arp, a regular file of at most 1 MiB
                     (default: a table without entries)
  --startup          also show what the start-up does: the hook chain's set-up, then
                     oem_data rebuilt (the test-mode filters closed)
  --dump             after the lines, the daemon's dump: what it holds in memory, the lines it
                     served and their failed runs, the runs per tool (with --json: {"dump"})
  --json             one JSON object per command line: {"line", "records", "reply"} (the
                     start-up's: {"startup": true, "records"}); each record has the text
                     form's word as its "type" (run, log, ack, prop, up, down), a run record
                     how it ended ("exit": 0, "signal": 9 or "started": false) and a log
                     record the priority letter ("E"); strings are the bytes, each byte of
                     0x80 and above written as \u00XX
  --list             every subcommand of the command words, one per line, six TAB-separated
                     fields: command, subcommand, word counts (from the command word on),
                     usage line, what it changes, the words after the subcommand
  --markdown         with --list: the same as a Markdown table
  -h, --help         this text

Exit status: 0 when every line ran, whatever the replies; 1 when the output could not be
written or the listing and its descriptions disagree; 2 for a usage error, or when no line made
as many runs as a --fail names.
)";

struct Options {
    std::map<int, ExecResult> failures;  // by run number, from 1
    std::set<int> late;                  // the failures that outlast the deadline
    std::vector<std::string> up;
    std::optional<std::string> buildType;
    std::optional<std::string> arpFile;
    bool startup = false;
    bool dump = false;
    bool json = false;
    bool list = false;
    bool markdown = false;
    bool help = false;
    // When this stays empty, run() reads command lines from standard input instead.
    std::vector<std::string> words;
};

// A whole decimal number in [min, max].
bool parseNumber(const std::string& text, long min, long max, int* value) {
    // Nine digits at most, so the largest value is 999999999, which fits a 32-bit long and int,
    // and strtol() cannot overflow. Leading zeros count towards the nine.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text) {
        // strtol() itself would accept leading blanks and a sign and stop quietly at trailing
        // text, so " 5", "+5" and "5x" are refused here first.
        if (c < '0' || c > '9') return false;
    }
    // The fixed base 10 makes "010" ten, not octal eight.
    long v = strtol(text.c_str(), nullptr, 10);
    if (v < min || v > max) return false;
    *value = static_cast<int>(v);
    return true;
}

// The run deadline's clock: it stands still but for the runs that outlast the deadline.
constexpr int64_t kNs = 1000000000;
std::atomic<int64_t> gDeadlineClockNs{0};
int64_t deadlineClock() {
    return gDeadlineClockNs.load();
}

bool parseFailure(const std::string& spec, Options* options, std::string* error) {
    size_t eq = spec.find('=');
    int run = 0;
    if (eq == std::string::npos || !parseNumber(spec.substr(0, eq), 1, 100000, &run)) {
        *error = "--fail wants N=CODE, N=signal:S, N=exec or N=timeout with N from 1: " + spec;
        return false;
    }
    std::string what = spec.substr(eq + 1);
    const std::string signalWord = "signal:";
    int n = 0;
    ExecResult result{};
    if (what == "exec") {
        result = ExecResult::notStarted();
    } else if (what == "timeout") {
        // What the run gives once the deadline's watcher has killed it.
        result = ExecResult::killed(SIGKILL);
        options->late.insert(run);
    } else if (what.compare(0, signalWord.size(), signalWord) == 0) {
        if (!parseNumber(what.substr(signalWord.size()), 1, 64, &n)) {
            *error = "--fail: a signal is 1 to 64: " + spec;
            return false;
        }
        result = ExecResult::killed(n);
    } else if (parseNumber(what, 0, 255, &n)) {
        result = ExecResult::exited(n);
    } else {
        *error = "--fail: an exit code is 0 to 255: " + spec;
        return false;
    }
    if (!options->failures.emplace(run, result).second) {
        *error = "--fail: run " + std::to_string(run) + " is given twice";
        return false;
    }
    return true;
}

// Adds to the names of earlier --up options. In "ccmni0,,ccmni2" the gap yields an empty name and
// is refused, but a comma at the very end is accepted, since getline() finds nothing more after
// it.
bool parseUp(const std::string& list, Options* options, std::string* error) {
    std::stringstream names(list);
    std::string name;
    bool any = false;
    while (std::getline(names, name, ',')) {
        if (name.empty() || name.size() > kMaxIfaceName) {
            *error = "--up: an interface name has 1 to 15 characters: " + list;
            return false;
        }
        options->up.push_back(name);
        any = true;
    }
    // Reached without a name only when the list is empty, because then the loop body never runs.
    if (!any) *error = "--up wants at least one interface";
    return any;
}

bool parseOptions(int argc, char** argv, Options* options, std::string* error) {
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.empty() || arg[0] != '-') break;
        bool takesValue =
                arg == "--fail" || arg == "--up" || arg == "--build-type" || arg == "--arp";
        if (takesValue && i + 1 >= argc) {
            *error = arg + " needs a value";
            return false;
        }
        if (arg == "--fail") {
            if (!parseFailure(argv[++i], options, error)) return false;
        } else if (arg == "--up") {
            if (!parseUp(argv[++i], options, error)) return false;
        } else if (arg == "--build-type") {
            options->buildType = argv[++i];
        } else if (arg == "--arp") {
            options->arpFile = argv[++i];
        } else if (arg == "--startup") {
            options->startup = true;
        } else if (arg == "--dump") {
            options->dump = true;
        } else if (arg == "--json") {
            options->json = true;
        } else if (arg == "--list") {
            options->list = true;
        } else if (arg == "--markdown") {
            options->markdown = true;
        } else if (arg == "-h" || arg == "--help") {
            options->help = true;
        } else {
            *error = "unknown option '" + arg + "'";
            return false;
        }
    }
    for (; i < argc; ++i) options->words.push_back(argv[i]);
    if (options->markdown && !options->list) {
        *error = "--markdown goes with --list";
        return false;
    }
    if (options->list && !options->words.empty()) {
        *error = "--list takes no words";
        return false;
    }
    return true;
}

// ---- Output ----

char priorityLetter(int priority) {
    // The index is Android's log priority: 2 is verbose and 7 is fatal, so priority 6 gives 'E'.
    // The two lowest values have no letter.
    static const char kLetters[] = "??VDIWEF";
    return priority >= 0 && priority < 8 ? kLetters[priority] : '?';
}

// The length of the character that |s| (|n| bytes, at least 1) begins with when it is text:
// printable ASCII, or well-formed UTF-8 from U+00A0 up. 0 for a control character (C0, DEL, the
// C1 controls U+0080 to U+009F) and for bytes that are no character: a lone continuation byte,
// an overlong form, a surrogate, a sequence cut short, a value above U+10FFFF. A terminal showing
// a log line or a rule may take either as an escape.
size_t textCharLength(const char* s, size_t n) {
    // The least code point of each length: anything below it is an overlong form.
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    unsigned char lead = s[0];
    size_t len;
    if (lead < 0x80) {
        len = 1;
    } else if ((lead & 0xe0) == 0xc0) {
        len = 2;
    } else if ((lead & 0xf0) == 0xe0) {
        len = 3;
    } else if ((lead & 0xf8) == 0xf0) {
        len = 4;
    } else {
        return 0;
    }
    if (n < len) return 0;
    uint32_t cp = len == 1 ? lead : lead & (0x7f >> len);
    for (size_t k = 1; k < len; ++k) {
        unsigned char next = s[k];
        if ((next & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (next & 0x3f);
    }
    if (cp < kLeast[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return 0;
    return len;
}

// One record per line: the backslash, and every control character (C0, DEL, C1, and any byte
// that is not part of well-formed UTF-8) are written as escapes, so that no text of a command
// line reaches the terminal as a control sequence.
std::string escapeText(const std::string& text) {
    std::string out;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = bytes[i];
        switch (c) {
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
        }
        size_t length = textCharLength(text.data() + i, text.size() - i);
        if (length == 0) {
            char hex[5];
            snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
            continue;
        }
        out.append(text, i, length);
        i += length - 1;
    }
    return out;
}

// An argument vector as blank-separated words; an empty word shows as ''.
std::string argvText(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& word : argv) {
        // Testing the output is enough to tell the first word, since even an empty word adds two
        // quotes to it.
        if (!out.empty()) out += ' ';
        // Blanks inside a word are not marked, so one word "a b" looks the same as two here; the
        // JSON form keeps the words apart.
        out += word.empty() ? "''" : escapeText(word);
    }
    return out;
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    // The unsigned type matters: a negative char would be widened with its sign and print as eight
    // hex digits instead of four.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[7];
            snprintf(hex, sizeof(hex), "\\u%04x", c);
            out += hex;
        }
    }
    return out + "\"";
}

// The journal keeps the order in which things happened across all kinds, and each entry's index
// points into the vector for its kind. Walking those vectors one after another would lose whether
// a log line came before or after a run.
void printTextRecords(const FakePlatform& fake) {
    for (const auto& record : fake.journal) {
        switch (record.kind) {
            case RecordKind::Run:
                printf("run    %s\n", argvText(fake.execCalls[record.index].argv).c_str());
                break;
            case RecordKind::Log: {
                const auto& l = fake.logs[record.index];
                // The one closing newline is dropped before escaping, else the line would end in a
                // visible \n; newlines further inside still show that way.
                printf("log    %c %s: %s\n", priorityLetter(l.priority), escapeText(l.tag).c_str(),
                       escapeText(withoutNewline(l.text)).c_str());
                break;
            }
            case RecordKind::AckPrio:
                printf("ack    ifc_enable_ack_prio(%d)\n", fake.ackPrioCalls[record.index]);
                break;
            case RecordKind::Property: {
                const auto& p = fake.propertyWrites[record.index];
                printf("prop   %s=%s\n", escapeText(p.key).c_str(), escapeText(p.value).c_str());
                break;
            }
            case RecordKind::Flags: {
                const auto& f = fake.flagsCalls[record.index];
                // The padding brings both words to the same seven columns as the other labels.
                printf("%s %s\n", f.up ? "up    " : "down  ", escapeText(f.name).c_str());
                break;
            }
        }
    }
}

// How a run ended, as the dump decodes it: "exit":N, "signal":N, or "started":false.
std::string jsonOutcome(const ExecResult& result) {
    RunOutcome outcome = runOutcome(result.res, result.status);
    switch (outcome.kind) {
        case RunOutcome::kExited:
            return "\"exit\":" + std::to_string(outcome.value);
        case RunOutcome::kSignalled:
            return "\"signal\":" + std::to_string(outcome.value);
        case RunOutcome::kNotStarted:
            break;
    }
    return "\"started\":false";
}

std::string jsonRecords(const FakePlatform& fake) {
    std::string out = "[";
    for (const auto& record : fake.journal) {
        if (out.size() > 1) out += ',';
        switch (record.kind) {
            case RecordKind::Run: {
                out += "{\"type\":\"run\",\"argv\":[";
                const auto& call = fake.execCalls[record.index];
                for (size_t i = 0; i < call.argv.size(); ++i) {
                    if (i > 0) out += ',';
                    out += jsonString(call.argv[i]);
                }
                out += "]," + jsonOutcome(call.result) + "}";
                break;
            }
            case RecordKind::Log: {
                const auto& l = fake.logs[record.index];
                out += std::string("{\"type\":\"log\",\"priority\":\"") +
                       priorityLetter(l.priority) + "\",\"tag\":" + jsonString(l.tag) +
                       ",\"text\":" + jsonString(l.text) + "}";
                break;
            }
            case RecordKind::AckPrio:
                out += "{\"type\":\"ack\",\"enable\":" +
                       std::to_string(fake.ackPrioCalls[record.index]) + "}";
                break;
            case RecordKind::Property: {
                const auto& p = fake.propertyWrites[record.index];
                out += "{\"type\":\"prop\",\"key\":" + jsonString(p.key) +
                       ",\"value\":" + jsonString(p.value) + "}";
                break;
            }
            case RecordKind::Flags: {
                const auto& f = fake.flagsCalls[record.index];
                out += std::string("{\"type\":\"") + (f.up ? "up" : "down") +
                       "\",\"interface\":" + jsonString(f.name) + "}";
                break;
            }
        }
    }
    return out + "]";
}

// |line| is null for the start-up.
void printRecords(const Options& options, const std::string* line, const bool* reply) {
    // Prints whatever the fake has recorded since the last clearing, so it has to be called before
    // the next runLine(). |reply| is null for the start-up too, which answers nobody, and then no
    // reply is written.
    const FakePlatform& fake = FakePlatform::get();
    if (options.json) {
        std::string out = line != nullptr ? "{\"line\":" + jsonString(*line) : "{\"startup\":true";
        out += ",\"records\":" + jsonRecords(fake);
        if (reply != nullptr) out += std::string(",\"reply\":") + (*reply ? "true" : "false");
        // One object to a line, so that the output can be read line by line.
        printf("%s}\n", out.c_str());
        return;
    }
    printf("%s\n", line != nullptr ? ("> " + escapeText(*line)).c_str() : "> (start-up)");
    printTextRecords(fake);
    if (reply != nullptr) printf("reply  %s\n", *reply ? "true" : "false");
    printf("\n");
}

// ---- The listing ----

int list(const Options& options, const CommandService& service) {
    std::vector<ListRow> rows;
    std::vector<std::string> errors = listRows(
            service.commands(), {std::begin(kDescriptions), std::end(kDescriptions)}, &rows);
    for (const std::string& e : errors) fprintf(stderr, "tavrin-explain: %s\n", e.c_str());
    if (!errors.empty()) return 1;
    fputs((options.markdown ? markdownTable(rows) : listText(rows)).c_str(), stdout);
    return 0;
}

// ---- Running lines ----

// The --arp file: a regular file only, opened without blocking (a FIFO would wait for a writer,
// a device might never end), of at most kMaxArpBytes. False with the reason in |error|.
bool readArpFile(const std::string& path, std::string* contents, std::string* error) {
    // O_NOCTTY keeps a terminal opened by this path from becoming the controlling terminal. What
    // kind of file it is gets checked on the open descriptor, so the file that is checked is the
    // one that is read.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = strerror(errno);
        return false;
    }
    struct stat st;
    std::string data;
    std::string reason;
    if (fstat(fd, &st) != 0) {
        reason = strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        // Failures only set |reason| here and do not return, so that all of them pass the single
        // close() below.
        reason = "not a regular file";
    } else {
        // One byte past the cap tells a file that grew since fstat.
        data.resize(kMaxArpBytes + 1);
        size_t got = 0;
        ssize_t n = 0;
        // Ends at the end of the file, on an error, or when the buffer is full. A read may deliver
        // less than asked, hence the running total; one interrupted by a signal is tried again.
        while (got < data.size() && (n = read(fd, &data[got], data.size() - got)) != 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            got += static_cast<size_t>(n);
        }
        // A negative |n| can only come from the read that broke the loop, and errno still belongs
        // to it. A file of exactly 1048576 bytes passes; one byte more fills the buffer and is
        // refused.
        if (n < 0) {
            reason = strerror(errno);
        } else if (got > kMaxArpBytes) {
            reason = "larger than " + std::to_string(kMaxArpBytes) + " bytes";
        }
        // Cuts off the zero bytes that the first resize put behind the real contents.
        data.resize(got);
    }
    // The reason was turned into text earlier, as close() may change errno.
    close(fd);
    if (!reason.empty()) {
        *error = reason;
        return false;
    }
    *contents = std::move(data);
    return true;
}

// The service's dump, as the binder library asks for it, then printed like the lines.
bool printDump(const Options& options, CommandService* service) {
    int fd = memfd_create("dump", MFD_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    bool ok = service->dump(fd, nullptr, 0) == STATUS_OK && lseek(fd, 0, SEEK_SET) == 0;
    char buf[4096];
    for (ssize_t n; ok && (n = read(fd, buf, sizeof(buf))) != 0;) {
        if (n < 0) ok = false;
        if (n > 0) text.append(buf, n);
    }
    close(fd);
    if (!ok) return false;
    if (options.json) {
        printf("{\"dump\":%s}\n", jsonString(text).c_str());
    } else {
        printf("> (dump)\n%s", text.c_str());
    }
    return true;
}

// Runs one line; returns the number of runs it made.
size_t runLine(const Options& options, CommandService* service, const std::string& line) {
    FakePlatform& fake = FakePlatform::get();
    fake.clearRecords();
    bool reply = false;
    service->dispatchTavrinCmd(line, &reply);
    printRecords(options, &line, &reply);
    return fake.execCalls.size();
}

// False when a --fail names a run that no line made (|mostRuns| the most a line made), which
// is said on stderr: that failure was never shown.
bool failuresMet(const Options& options, size_t mostRuns) {
    bool met = true;
    for (const auto& [run, result] : options.failures) {
        if (static_cast<size_t>(run) <= mostRuns) continue;
        fprintf(stderr,
                "tavrin-explain: --fail %d: no run %d failed, as no line made that many "
                "(the most was %zu)\n",
                run, run, mostRuns);
        met = false;
    }
    return met;
}

int run(const Options& options) {
    FakePlatform& fake = FakePlatform::get();
    fake.reset();
    for (const std::string& name : options.up) fake.interfaceUp[name] = true;
    if (options.buildType) fake.properties["ro.build.type"] = *options.buildType;
    std::string table = kEmptyArpTable;
    std::string error;
    if (options.arpFile && !readArpFile(*options.arpFile, &table, &error)) {
        fprintf(stderr, "tavrin-explain: cannot read %s: %s\n", options.arpFile->c_str(),
                error.c_str());
        return kUsageError;
    }
    fake.arpTable = table;

    // The daemon's start-up, as main() does it.
    CommandController controller;
    gCommandController = &controller;
    std::shared_ptr<CommandService> service =
            ndk::SharedRefBase::make<CommandService>(10, "default");
    if (options.list) return list(options, *service);
    if (options.startup) printRecords(options, nullptr, nullptr);

    // The Nth run of each line: the fake records a run before it asks for its result. A late
    // one moves the deadline's clock past the deadline, as the run would have taken it.
    setRunClock(deadlineClock);
    fake.execHandler = [&options, &fake](const std::vector<std::string>&) -> ExecResult {
        int run = static_cast<int>(fake.execCalls.size());
        if (options.late.count(run) != 0) gDeadlineClockNs += int64_t{kRunDeadlineSeconds} * kNs;
        auto it = options.failures.find(run);
        return it != options.failures.end() ? it->second : ExecResult{0, 0};
    };

    size_t mostRuns = 0;
    if (!options.words.empty()) {
        std::string line;
        for (const std::string& w : options.words) line += (line.empty() ? "" : " ") + w;
        mostRuns = runLine(options, service.get(), line);
    } else {
        if (isatty(STDIN_FILENO)) {
            fputs("tavrin-explain: reading command lines from the terminal, one per line; Ctrl-D "
                  "ends (tavrin-explain --help)\n",
                  stderr);
        }
        std::string line;
        while (std::getline(std::cin, line)) {
            mostRuns = std::max(mostRuns, runLine(options, service.get(), line));
        }
    }
    if (options.dump && !printDump(options, service.get())) {
        fprintf(stderr, "tavrin-explain: the dump could not be made\n");
        return 1;
    }
    if (fflush(stdout) != 0 || ferror(stdout)) return 1;
    return failuresMet(options, mostRuns) ? 0 : kUsageError;
}

}  // namespace
}  // namespace explain
}  // namespace tavrin
}  // namespace android

int main(int argc, char** argv) {
    using namespace android::tavrin::explain;
    Options options;
    std::string error;
    if (!parseOptions(argc, argv, &options, &error)) {
        fprintf(stderr, "tavrin-explain: %s (tavrin-explain --help)\n", error.c_str());
        return kUsageError;
    }
    // Handled before run(), so asking for help builds no daemon objects and reads no input.
    if (options.help) {
        fputs(kHelp, stdout);
        return 0;
    }
    return run(options);
}
