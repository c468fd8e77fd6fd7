/*
 * Any received message through the transport's request decoding, as the serving thread handles
 * it: the framing header, the interface token, the transaction code and its parcel, into the
 * real service on the fake platform. A decoded call must produce a reply parcel the client side
 * can read back.
 */
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "CommandController.h"
#include "CommandService.h"
#include "Internal.h"
#include "RecordingPlatform.h"

namespace {

using android::tavrin::CommandController;
using android::tavrin::CommandService;
using android::tavrin::testing::FakePlatform;
using namespace android::binder_host;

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
    AParcel out;
    // The codes the library answers itself have replies of their own, without a status header.
    bool user = code >= FIRST_CALL_TRANSACTION && code <= LAST_CALL_TRANSACTION;
    if (transactLocal(binder, code, &in, &out) == STATUS_OK && user) {
        // What the client reads first, from the start as the reply reaches it: the status
        // header.
        out.pos = 0;
        AStatus* status = nullptr;
        if (AParcel_readStatusHeader(&out, &status) != STATUS_OK) __builtin_trap();
        AStatus_delete(status);
    }
    FakePlatform::get().clearRecords();
    return 0;
}
