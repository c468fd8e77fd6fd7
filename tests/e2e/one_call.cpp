/*
 * tavrin_one_call: sends the whole of standard input, every byte as it is, to the daemon as ONE
 * command line, and prints true or false. tavrinctl ends a line at each newline; this is how
 * the end-to-end tests send lines that hold control characters.
 *
 * Exit status: 0 for true, 1 for false, 2 when the call could not be made.
 */
#include <aidl/vendor/ombrel/hardware/tavrin/ITavrins.h>
#include <android/binder_manager.h>
#include <stdio.h>

#include <string>

using aidl::vendor::ombrel::hardware::tavrin::ITavrins;

int main() {
    std::string line;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), stdin)) > 0;) line.append(buf, n);
    std::string instance = std::string(ITavrins::descriptor) + "/default";
    ndk::SpAIBinder binder(AServiceManager_checkService(instance.c_str()));
    if (binder.get() == nullptr) {
        fprintf(stderr, "tavrin_one_call: no service %s\n", instance.c_str());
        return 2;
    }
    bool result = false;
    if (!ITavrins::fromBinder(binder)->dispatchTavrinCmd(line, &result).isOk()) {
        fprintf(stderr, "tavrin_one_call: the call failed\n");
        return 2;
    }
    puts(result ? "true" : "false");
    return result ? 0 : 1;
}
