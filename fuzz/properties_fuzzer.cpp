/*
 * The property store on a host root of its own: each input is a series of writes, reads and
 * files planted under keys (regular files with any contents, FIFOs, directories, symbolic links
 * to a file outside the store and to a name there that does not exist), in any order.
 *
 * Beyond what the sanitizers catch, it keeps a model of the store and checks every answer
 * against it: a read gives the last value written, the planted contents (to the first zero byte,
 * at most 91 characters) or the default; anything planted that is not a regular file reads as
 * unset with one ERROR line, and a write to it fails and leaves it as it was. A key that is
 * empty, holds "/" or begins with "." is never written, nor is a value of 92 characters or
 * more. After each input the temporary directory holds exactly the host root and the files the
 * links point at, unchanged, and the store exactly the keys written or planted: nothing is
 * created outside it and no temporary file is left behind.
 */
#include <android/log.h>
#include <cutils/properties.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

namespace {

enum Kind { kRegular, kFifo, kDirectory, kLinkToFile, kLinkToNothing };

struct Entry {
    Kind kind;
    std::string value;  // what a read gives, for a regular file
};

constexpr char kOutsideContents[] = "outside the store";

std::string gTop;      // the temporary directory
std::string gStore;    // the property directory under the host root
std::string gOutside;  // a file the links point at
std::string gNowhere;  // a name the links point at that must never come to exist
int gErrorLines = 0;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void countErrors(const struct __android_logger_data* data, const char*) {
    if (data->priority == ANDROID_LOG_ERROR) ++gErrorLines;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

void removeTree(const std::string& path) {
    nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Removes |dir| once this process has ended, however it ended: a crash leaves through _Exit,
// past every atexit handler. A child of ours waits for the end of a pipe that only we hold.
void removeWhenGone(const std::string& dir) {
    int fds[2];
    check(pipe2(fds, O_CLOEXEC) == 0);
    pid_t pid = fork();
    check(pid >= 0);
    if (pid == 0) {
        // Nothing of ours held open: whoever waits for our output is not kept waiting.
        for (int fd = 0; fd < 1024; ++fd) {
            if (fd != fds[0]) close(fd);
        }
        char byte;
        while (read(fds[0], &byte, 1) < 0 && errno == EINTR) {
        }
        removeTree(dir);
        _exit(0);
    }
    close(fds[0]);  // the write end stays open for the life of the process
}

std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    }
    closedir(d);
    return names;
}

std::string readFile(const std::string& path) {
    std::string contents;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return contents;
    char buf[256];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) contents.append(buf, n);
    close(fd);
    return contents;
}

bool isValidKey(const std::string& key) {
    return !key.empty() && key[0] != '.' && key.find('/') == std::string::npos;
}

// The value a read of a regular file holding |contents| gives.
std::string readValue(const std::string& contents) {
    std::string value = contents.substr(0, PROPERTY_VALUE_MAX - 1);
    return value.substr(0, strnlen(value.c_str(), value.size()));
}

Kind kindOf(const std::string& path) {
    struct stat st;
    check(lstat(path.c_str(), &st) == 0);
    if (S_ISREG(st.st_mode)) return kRegular;
    if (S_ISFIFO(st.st_mode)) return kFifo;
    if (S_ISDIR(st.st_mode)) return kDirectory;
    check(S_ISLNK(st.st_mode));
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof(target));
    check(n > 0);
    std::string to(target, n);
    check(to == gOutside || to == gNowhere);
    return to == gOutside ? kLinkToFile : kLinkToNothing;
}

void plant(const std::string& key, Kind kind, const std::string& contents,
           std::map<std::string, Entry>* model) {
    std::string path = gStore + "/" + key;
    removeTree(path);
    bool made = false;
    switch (kind) {
        case kRegular: {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            made = fd >= 0 && write(fd, contents.data(), contents.size()) ==
                                      static_cast<ssize_t>(contents.size());
            if (fd >= 0) close(fd);
            break;
        }
        case kFifo:
            made = mkfifo(path.c_str(), 0644) == 0;
            break;
        case kDirectory:
            made = mkdir(path.c_str(), 0755) == 0;
            break;
        case kLinkToFile:
            made = symlink(gOutside.c_str(), path.c_str()) == 0;
            break;
        case kLinkToNothing:
            made = symlink(gNowhere.c_str(), path.c_str()) == 0;
            break;
    }
    check(made);
    (*model)[key] = {kind, readValue(contents)};
}

void set(const std::string& key, const std::string& value, std::map<std::string, Entry>* model) {
    gErrorLines = 0;
    int res = property_set(key.c_str(), value.c_str());
    auto it = model->find(key);
    if (!isValidKey(key) || value.size() >= PROPERTY_VALUE_MAX) {
        check(res < 0 && gErrorLines == 0);
    } else if (it != model->end() && it->second.kind != kRegular) {
        check(res < 0 && gErrorLines == 1);
        check(kindOf(gStore + "/" + key) == it->second.kind);
    } else {
        check(res == 0 && gErrorLines == 0);
        (*model)[key] = {kRegular, value};
    }
}

void get(const std::string& key, const std::string& fallback,
         const std::map<std::string, Entry>& model) {
    gErrorLines = 0;
    char value[PROPERTY_VALUE_MAX];
    int length = property_get(key.c_str(), value, fallback.c_str());
    check(length == static_cast<int>(strlen(value)));
    auto it = isValidKey(key) ? model.find(key) : model.end();
    if (it != model.end() && it->second.kind == kRegular) {
        check(value == it->second.value && gErrorLines == 0);
    } else {
        check(value == readValue(fallback));
        check(gErrorLines == (it != model.end() ? 1 : 0));
    }
}

// Nothing but the store changed: the links' files are as made, and the store holds exactly
// what the model says.
void checkTree(const std::map<std::string, Entry>& model) {
    check(entries(gTop) == (std::set<std::string>{"outside", "root"}));
    check(entries(gTop + "/outside") == (std::set<std::string>{"file"}));
    check(readFile(gOutside) == kOutsideContents);
    check(entries(gTop + "/root") == (std::set<std::string>{"dev"}));
    check(entries(gTop + "/root/dev") == (std::set<std::string>{"properties"}));
    std::set<std::string> keys;
    for (const auto& [key, entry] : model) {
        keys.insert(key);
        check(kindOf(gStore + "/" + key) == entry.kind);
        if (entry.kind == kRegular) check(readValue(readFile(gStore + "/" + key)) == entry.value);
        if (entry.kind == kDirectory) check(entries(gStore + "/" + key).empty());
    }
    check(entries(gStore) == keys);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = getenv("TMPDIR");
    std::string top = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                      "/tavrin-properties-fuzz.XXXXXX";
    check(mkdtemp(&top[0]) != nullptr);
    gTop = top;
    removeWhenGone(gTop);
    gStore = gTop + "/root/dev/properties";
    gOutside = gTop + "/outside/file";
    gNowhere = gTop + "/outside/nothing";
    check(mkdir((gTop + "/outside").c_str(), 0755) == 0);
    int fd = open(gOutside.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    check(fd >= 0 && write(fd, kOutsideContents, strlen(kOutsideContents)) ==
                             static_cast<ssize_t>(strlen(kOutsideContents)));
    close(fd);
    setenv("TAVRIN_HOST_ROOT", (gTop + "/root").c_str(), 1);
    __android_log_set_logger(countErrors);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    removeTree(gTop + "/root");
    check(mkdir((gTop + "/root").c_str(), 0755) == 0);
    check(mkdir((gTop + "/root/dev").c_str(), 0755) == 0);
    check(mkdir(gStore.c_str(), 0755) == 0);

    std::map<std::string, Entry> model;
    while (input.remaining_bytes() > 0) {
        // Keys are C strings: a zero byte ends one.
        std::string key = input.ConsumeRandomLengthString(48);
        key.resize(strnlen(key.c_str(), key.size()));
        switch (input.ConsumeIntegralInRange(0, 2)) {
            case 0: {
                std::string value = input.ConsumeRandomLengthString(128);
                value.resize(strnlen(value.c_str(), value.size()));
                set(key, value, &model);
                break;
            }
            case 1: {
                std::string fallback = input.ConsumeRandomLengthString(128);
                fallback.resize(strnlen(fallback.c_str(), fallback.size()));
                get(key, fallback, model);
                break;
            }
            default: {
                Kind kind = static_cast<Kind>(input.ConsumeIntegralInRange(0, 4));
                std::string contents = input.ConsumeRandomLengthString(128);
                if (isValidKey(key)) plant(key, kind, contents, &model);
                break;
            }
        }
    }
    checkTree(model);
    return 0;
}
