/*
 * The host daemon's own guard. On a device the daemon takes no options and its root is the
 * device's; on a host, "/" would be the host's own, whose wrappers would run against the host's
 * firewall. So the host build starts only in a root made for it, and answers -h and --help with
 * how to run it instead. Linked into the host daemon alone, it runs before main() (glibc passes
 * the arguments to constructors), so the daemon's main() stays the device's. It only looks: a
 * refusal has created nothing and run nothing.
 */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace {

constexpr char kUsage[] =
        "Usage: TAVRIN_HOST_ROOT=DIR tavrin\n"
        "\n"
        "The tavrin daemon, host build. It takes no options and serves until it is killed. DIR\n"
        "stands for the device's root: the service socket is\n"
        "DIR/dev/socket/vendor.ombrel.hardware.tavrin.ITavrins/default, the wrappers it runs are\n"
        "DIR/system/bin/*-wrapper-1.0 and the properties DIR/dev/properties/<key>.\n"
        "\n"
        "It starts only in a root made for it: DIR is an absolute path with no symlink, '.',\n"
        "'..' or '//' in it, not /, a directory of root's (or of the user it runs as) that no\n"
        "one else may write to, nor change a directory above it, holding system/bin of the same\n"
        "owner alone. Its wrappers run real tools, so it refuses the host's own network\n"
        "namespace, and in a pid namespace of its own, where no kernel thread shows which one\n"
        "is the host's, any namespace, unless DIR holds the file inert-wrappers (written by the\n"
        "same owner alone), which says that its wrappers change nothing (the benchmark's and\n"
        "the robustness tests' roots).\n"
        "\n"
        "Run it in a sandbox, which makes DIR, the wrappers and a network namespace for it:\n"
        "  tools/try                       a shell on a sandboxed device\n"
        "  tools/sandbox up --name demo    a sandbox to use from scripts (tools/sandbox --help)\n"
        "  -h, --help                      print this text\n";

// Its presence says that the root's wrappers change nothing outside it.
constexpr char kInertMarker[] = "inert-wrappers";
// PF_KTHREAD in /proc/<pid>/stat's flags.
constexpr unsigned long kKernelThread = 0x00200000;

[[noreturn]] void refuse(const std::string& why) {
    fprintf(stderr, "tavrin: %s (tavrin --help)\n", why.c_str());
    exit(2);
}

// What |path| resolves to, or "" when it does not.
std::string realPath(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return "";
    std::string resolved = real;
    free(real);
    return resolved;
}

// What is wrong with |path| as a part of the root, or "" when nothing: it must be of |type|
// (S_IFDIR or S_IFREG), no symlink, root's (or the daemon's own user's, who runs the wrappers
// anyway), and writable by no one else. A directory above the root may be writable by others
// when it is sticky (as /tmp): they cannot rename the entries of others.
std::string fault(const std::string& path, mode_t type, bool above) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return std::string(": ") + strerror(errno);
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
        return " is a symlink to " + std::string(target, n > 0 ? n : 0);
    }
    if ((st.st_mode & S_IFMT) != type) {
        return type == S_IFDIR ? " is not a directory" : " is not a regular file";
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        return " is owned by uid " + std::to_string(st.st_uid) + ", not root" +
               (geteuid() == 0 ? "" : " or uid " + std::to_string(geteuid()));
    }
    bool sticky = above && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) {
        char mode[8];
        snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string(" is writable by ") +
               ((st.st_mode & S_IWOTH) != 0 ? "others" : "its group") + " (mode " + mode + ")";
    }
    return "";
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The network namespace of the kernel threads (kthreadd is pid 2), which is the host's own; false
// when pid 2 is no kernel thread or cannot be read.
bool kernelNetworkNamespace(struct stat* ns) {
    // The flags are the ninth field, the seventh after the parenthesised name.
    FILE* f = fopen("/proc/2/stat", "re");
    if (f == nullptr) return false;
    char line[512];
    bool got = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    const char* rest = got ? strrchr(line, ')') : nullptr;
    unsigned long flags = 0;
    if (rest == nullptr || sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) != 1 ||
        (flags & kKernelThread) == 0) {
        return false;
    }
    return stat("/proc/2/ns/net", ns) == 0;
}

// Why the daemon may be in the host's own network namespace, or "" when it is in another. Only
// the kernel threads tell which one is the host's: they are in sight from the host's pid
// namespace alone. In a pid namespace of its own, its first process may sit in any network
// namespace and the daemon in the host's, so there it cannot tell, and takes itself to be in it.
std::string hostNetworkNamespace() {
    struct stat self, kernel;
    if (!kernelNetworkNamespace(&kernel) || stat("/proc/self/ns/net", &self) != 0) {
        return " cannot tell the host's own network namespace from another, where its wrappers "
               "would change the host's firewall: no kernel thread is in sight (a pid namespace "
               "of its own?); run it in a sandbox, from the host's pid namespace";
    }
    if (self.st_dev != kernel.st_dev || self.st_ino != kernel.st_ino) return "";
    return " is in the host's own network namespace, where its wrappers would change the "
           "host's firewall: run it in a sandbox";
}

// The path itself: absolute, canonical, not "/", and every directory on it (the root too)
// changed by no one else. |name| begins each refusal.
void checkPath(const std::string& root, const std::string& name) {
    std::string real = realPath(root);
    const std::string resolved =
            real.empty() || real == root ? "" : " (its real path is " + real + ")";
    if (root[0] != '/') {
        if (real.empty()) {
            char cwd[PATH_MAX];
            real = getcwd(cwd, sizeof(cwd)) != nullptr ? std::string(cwd) + "/" + root : root;
        }
        refuse(name + " is not an absolute path: it would be " + real);
    }
    if (root == "/") refuse(name + " is the host's own root directory");
    // Every name between slashes is a plain one: no "", "." or "..".
    for (size_t start = 1; start <= root.size();) {
        size_t end = root.find('/', start);
        if (end == std::string::npos) end = root.size();
        std::string part = root.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            refuse(name + " is not canonical" + (real.empty() ? "" : ": its real path is " + real));
        }
        start = end + 1;
    }
    // Each directory from "/" down, so that a symlink is named where it sits.
    for (size_t end = 0;; end = root.find('/', end + 1)) {
        std::string dir =
                end == std::string::npos ? root : root.substr(0, std::max<size_t>(end, 1));
        bool above = dir != root;
        std::string why = fault(dir, S_IFDIR, above);
        if (!why.empty()) refuse(name + (above ? ": " + dir : "") + why + resolved);
        if (end == std::string::npos) break;
    }
}

// What it holds: the wrappers' directory, and in the host's own network namespace (or where it
// cannot tell) the file that says they change nothing.
void checkContents(const std::string& root, const std::string& name) {
    if (!exists(root + "/system/bin")) {
        refuse(name +
               " holds no system/bin, so it is no root made for the daemon: tools/sandbox "
               "makes one");
    }
    for (const char* dir : {"/system", "/system/bin"}) {
        std::string why = fault(root + dir, S_IFDIR, false);
        if (!why.empty()) refuse(name + ": " + root + dir + why);
    }
    std::string where = hostNetworkNamespace();
    if (where.empty()) return;
    std::string marker = root + "/" + kInertMarker;
    if (!exists(marker)) refuse(name + where);
    std::string why = fault(marker, S_IFREG, false);
    if (!why.empty()) refuse(name + ": " + marker + why);
}

void checkRoot(const std::string& root) {
    const std::string name = "TAVRIN_HOST_ROOT=" + root;
    checkPath(root, name);
    checkContents(root, name);
}

__attribute__((constructor)) void checkHostStart(int argc, char** argv) {
    if (argc >= 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        fputs(kUsage, stdout);
        exit(ferror(stdout) || fflush(stdout) != 0 ? 1 : 0);
    }
    if (argc >= 2) {
        refuse(std::string(argv[1][0] == '-' ? "unknown option '" : "takes no arguments: '") +
               argv[1] + "'");
    }
    const char* root = getenv("TAVRIN_HOST_ROOT");
    if (root == nullptr || root[0] == '\0') {
        refuse("TAVRIN_HOST_ROOT is not set; the host daemon starts only in a root made for it");
    }
    checkRoot(root);
}

}  // namespace
