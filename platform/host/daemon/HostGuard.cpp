/*
 * The host daemon's own guard. On a device the daemon takes no options and its root is the
 * device's; on a host, "/" would be the host's own, whose wrappers would run against the host's
 * firewall. So the host build starts only with TAVRIN_HOST_ROOT set, and answers -h and --help
 * with how to run it instead. Linked into the host daemon alone, it runs before main() (glibc
 * passes the arguments to constructors), so the daemon's main() stays the device's.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr char kUsage[] =
        "Usage: TAVRIN_HOST_ROOT=DIR tavrin\n"
        "\n"
        "The tavrin daemon, host build. It takes no options and serves until it is killed. DIR\n"
        "stands for the device's root: the service socket is\n"
        "DIR/dev/socket/vendor.ombrel.hardware.tavrin.ITavrins/default, the wrappers it runs are\n"
        "DIR/system/bin/*-wrapper-1.0 and the properties DIR/dev/properties/<key>. It refuses to\n"
        "start without TAVRIN_HOST_ROOT, so that it never runs the host's own files.\n"
        "\n"
        "Run it in a sandbox, which makes DIR, the wrappers and a network namespace for it:\n"
        "  tools/try                       a shell on a sandboxed device\n"
        "  tools/sandbox up --name demo    a sandbox to use from scripts (tools/sandbox --help)\n"
        "  -h, --help                      print this text\n";

__attribute__((constructor)) void checkHostStart(int argc, char** argv) {
    if (argc >= 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        fputs(kUsage, stdout);
        exit(ferror(stdout) || fflush(stdout) != 0 ? 1 : 0);
    }
    if (argc >= 2) {
        fprintf(stderr, "tavrin: takes no arguments: '%s' (tavrin --help)\n", argv[1]);
        exit(2);
    }
    const char* root = getenv("TAVRIN_HOST_ROOT");
    if (root == nullptr || root[0] == '\0') {
        fputs("tavrin: TAVRIN_HOST_ROOT is not set; the host daemon starts only in a root made "
              "for it (tavrin --help)\n",
              stderr);
        exit(2);
    }
}

}  // namespace
