/*
 * Any received message through the transport's request decoding, as the serving thread handles
 * it: the framing header, the interface token, the transaction code and its parcel, into the
 * real service on the fake platform. A decoded call must produce a reply parcel the client side
 * can read back. For a command call whose line this target reads out of the request itself, the
 * reply must be what the dispatcher makes of that line: false with exactly its refusal line and
 * no run for a line it refuses; otherwise true exactly when it wrote no line of its own.
 */
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_status.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "CommandController.h"
#include "CommandService.h"
#include "DispatchOracle.h"
#include "Internal.h"
#include "RecordingPlatform.h"

namespace {

using aidl::vendor::ombrel::hardware::tavrin::ITavrins;
using android::tavrin::CommandController;
using android::tavrin::CommandService;
using android::tavrin::fuzzing::isOutcome;
using android::tavrin::fuzzing::refusal;
using android::tavrin::testing::FakePlatform;
using namespace android::binder_host;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

AIBinder* serviceBinder() {
    static AIBinder* binder = [] {
        FakePlatform::get().reset();
        android::tavrin::gCommandController = new CommandController();
        auto service = ndk::SharedRefBase::make<CommandService>(10, "default");
        ndk::SpAIBinder sp = service->asBinder();
        AIBinder* raw = sp.get();
        AIBinder_incStrong(raw);  // kept for the life of the process
        return raw;
    }();
    return binder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AIBinder* binder = serviceBinder();
    const char* bytes = reinterpret_cast<const char*>(data);
    uint32_t code;
    if (size > kMaxMessage || !getHeader(bytes, size, kRequestMagic, &code)) return 0;
    AParcel in;
    in.data.assign(bytes + kHeaderSize, size - kHeaderSize);
    // The line as the request carries it: the interface token, then the string.
    AParcel copy;
    copy.data = in.data;
    std::string token;
    std::string line;
    bool command =
            code == FIRST_CALL_TRANSACTION && ndk::AParcel_readData(&copy, &token) == STATUS_OK &&
            token == ITavrins::descriptor && ndk::AParcel_readData(&copy, &line) == STATUS_OK;
    FakePlatform& fake = FakePlatform::get();
    AParcel out;
    // The codes the library answers itself have replies of their own, without a status header.
    bool user = code >= FIRST_CALL_TRANSACTION && code <= LAST_CALL_TRANSACTION;
    if (transactLocal(binder, code, &in, &out) == STATUS_OK && user) {
        // What the client reads first, from the start as the reply reaches it: the status
        // header.
        out.pos = 0;
        AStatus* status = nullptr;
        check(AParcel_readStatusHeader(&out, &status) == STATUS_OK);
        bool ok = AStatus_isOk(status);
        AStatus_delete(status);
        bool reply = false;
        if (command && ok && AParcel_readBool(&out, &reply) == STATUS_OK) {
            std::vector<std::string> serviceLines;
            for (const auto& l : fake.logs) {
                if (l.tag == "TavrinService") serviceLines.push_back(l.text);
            }
            std::string refused = refusal(line);
            if (!refused.empty()) {
                check(!reply && fake.execCalls.empty());
                check(serviceLines == std::vector<std::string>{refused});
            }
            check(refused.empty() ? isOutcome(serviceLines, reply) : !reply);
        }
    }
    fake.clearRecords();
    return 0;
}
