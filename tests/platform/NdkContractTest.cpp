/*
 * What the device's binder library does and our code could notice, kept by the stand-in, shown
 * through its C functions (and the few templates the generated code builds on): shared-reference
 * objects are made only by make(); only a status holding an OK AStatus is OK; null objects,
 * unknown status values and exception codes, descriptions, strings as a device carries them,
 * reads of what is not there, transaction codes, flags and parcels, one-way calls, parcel
 * positions, binder objects in parcels, a local dump's result, and the service manager's answer
 * for a service of the caller's own process are handled as on a device. (The thread pool's rules
 * and the dump are shown by the transport tests.)
 */
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_stability.h>
#include <android/binder_status.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "Internal.h"
#include "TestService.h"

namespace android {
namespace tavrin {
namespace platform_test {
namespace {

using android::binder_host::kDumpTransaction;
using android::binder_host::kInterfaceTransaction;
using android::binder_host::kPingTransaction;

// Fallback, chosen whenever `new T()` does not compile. The failed expression only removes the
// specialisation below from the choice, so a type that cannot be made with new gives false instead
// of a compile error.
template <typename T, typename = void>
struct CanNew : std::false_type {};
template <typename T>
struct CanNew<T, std::void_t<decltype(new T())>> : std::true_type {};

struct Plain {};
// Guards the next assertion: a trait that was false for every type would make that one pass
// without showing anything.
static_assert(CanNew<Plain>::value, "the check itself");
static_assert(!CanNew<TestService>::value, "a SharedRefBase object made with new");

// EXPECT_DEATH runs the block in a child process, so the abort does not take the other tests with
// it, and the text is matched against what the child wrote to stderr. The object lives on the
// stack and goes out of scope with no reference ever taken.
TEST(NdkContractDeathTest, AnObjectNeverReferencedAbortsWhenDestroyed) {
    EXPECT_DEATH({ TestService unreferenced; }, "destroyed without a reference ever made");
}

TEST(NdkContractTest, OnlyAStatusHoldingAnOkAStatusIsOk) {
    struct Case {
        const char* what;
        // ScopedAStatus can be moved but not copied, so a row holds a function that makes a fresh
        // status instead of the status itself.
        std::function<ndk::ScopedAStatus()> make;
        bool ok;
    } cases[] = {
            {"null", [] { return ndk::ScopedAStatus(); }, false},
            {"ok()", [] { return ndk::ScopedAStatus::ok(); }, true},
            {"from STATUS_OK", [] { return ndk::ScopedAStatus::fromStatus(STATUS_OK); }, true},
            {"from a transport failure",
             [] { return ndk::ScopedAStatus::fromStatus(STATUS_DEAD_OBJECT); }, false},
            {"an exception", [] { return ndk::ScopedAStatus::fromExceptionCode(EX_SECURITY); },
             false},
    };
    // The "null" row is the one to watch: a default-constructed ScopedAStatus holds no AStatus at
    // all, and that must count as a failure, not as the absence of an error.
    for (const Case& c : cases) EXPECT_EQ(c.make().isOk(), c.ok) << c.what;
}

// A local object of a test class: its transactions run |serve|, and it says when it is gone.
struct Local {
    using Serve = std::function<binder_status_t(transaction_code_t, const AParcel*, AParcel*)>;
    // Tests replace this to act inside the transaction; the default accepts any code and leaves
    // the reply empty.
    Serve serve = [](transaction_code_t, const AParcel*, AParcel*) { return STATUS_OK; };
    // Counts what really reached onTransact. Tests compare it to tell a transaction the library
    // answered or refused itself from one the object served.
    int calls = 0;
    // Set when the last strong reference goes. The flag lies in the Local and not in the binder,
    // so it can still be read after the binder is gone.
    bool destroyed = false;

    // The pointer given to AIBinder_new becomes the user data unchanged, which is why the casts
    // below get the Local back. The binder does not own it: onDestroy writes to it but frees
    // nothing, so the Local must outlive every reference to its binder.
    static void* onCreate(void* args) { return args; }
    static void onDestroy(void* userData) { static_cast<Local*>(userData)->destroyed = true; }
    static binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                                      AParcel* out) {
        Local* local = static_cast<Local*>(AIBinder_getUserData(binder));
        ++local->calls;
        return local->serve(code, in, out);
    }
    // Defined once, at first use. The tests compare classes by pointer, so each caller has to get
    // the same one.
    static AIBinder_Class* clazz() {
        static AIBinder_Class* defined =
                AIBinder_Class_define("test.ILocal", onCreate, onDestroy, onTransact);
        return defined;
    }
};

// One transaction of |code| with |flags| on |binder|, the arguments written by |write|; the reply
// (null when there is none) goes to |reply|.
binder_status_t call(AIBinder* binder, transaction_code_t code,
                     const std::function<void(AParcel*)>& write, ndk::ScopedAParcel* reply,
                     binder_flags_t flags = 0) {
    ndk::ScopedAParcel in;
    // Makes the argument parcel, owned by |in| from here on. If this fails, |write| is not run and
    // |reply| keeps what it held.
    binder_status_t status = AIBinder_prepareTransaction(binder, in.getR());
    if (status != STATUS_OK) return status;
    write(in.get());
    // Frees the reply of an earlier call first. getR() below hands out the bare pointer to be
    // overwritten, so an old parcel still held there would leak.
    reply->set(nullptr);
    // The transaction takes the argument parcel over and clears the pointer in |in|, so it is not
    // deleted a second time when |in| goes out of scope.
    return AIBinder_transact(binder, code, in.getR(), reply->getR(), flags);
}

void noArguments(AParcel*) {}

TEST(NdkContractTest, NullObjectsAreAcceptedWhereTheLibraryAcceptsThem) {
    AIBinder_incStrong(nullptr);
    AIBinder_decStrong(nullptr);
    EXPECT_FALSE(AIBinder_isRemote(nullptr));
    EXPECT_EQ(AIBinder_getClass(nullptr), nullptr);
    EXPECT_EQ(AIBinder_getUserData(nullptr), nullptr);
    EXPECT_FALSE(AIBinder_associateClass(nullptr, Local::clazz()));
    EXPECT_EQ(AIBinder_new(nullptr, nullptr), nullptr);
    EXPECT_EQ(AIBinder_Weak_new(nullptr), nullptr);
    AIBinder* binder = nullptr;
    ndk::ScopedAParcel parcel(AParcel_create());
    EXPECT_EQ(AParcel_readStrongBinder(parcel.get(), nullptr), STATUS_UNEXPECTED_NULL);
    // Where no object is, the type is wrong.
    EXPECT_EQ(AParcel_readStrongBinder(parcel.get(), &binder), STATUS_BAD_TYPE);
}

TEST(NdkContractTest, AClassNeedsEveryFunction) {
    // Each call leaves out one thing, in turn onCreate, onDestroy, onTransact and the descriptor,
    // so each null is shown to be enough for a refusal by itself.
    EXPECT_EQ(AIBinder_Class_define("a.I", nullptr, Local::onDestroy, Local::onTransact), nullptr);
    EXPECT_EQ(AIBinder_Class_define("a.I", Local::onCreate, nullptr, Local::onTransact), nullptr);
    EXPECT_EQ(AIBinder_Class_define("a.I", Local::onCreate, Local::onDestroy, nullptr), nullptr);
    EXPECT_EQ(AIBinder_Class_define(nullptr, Local::onCreate, Local::onDestroy, Local::onTransact),
              nullptr);
    ASSERT_NE(Local::clazz(), nullptr);
    EXPECT_STREQ(AIBinder_Class_getDescriptor(Local::clazz()), "test.ILocal");
}

// The generated class set-up calls these at static initialisation; the shell command one is
// declared weak, so without it the process would crash before main.
TEST(NdkContractTest, TheClassSetUpFunctionsExist) {
    // A weak function that nothing defines has a null address, so comparing the address tells
    // whether it was linked in. It must be an ASSERT, since nothing after it matters if the set-up
    // could not run.
    ASSERT_NE(&AIBinder_Class_setHandleShellCommand, nullptr);
    // The null entry shows that a gap in the names is accepted. The names do not decide what is
    // served: code 3 below still reaches the object.
    const char* names[] = {"first", nullptr, "third"};
    AIBinder_Class_setTransactionCodeToFunctionNameMap(Local::clazz(), names, 3);
    Local local;
    AIBinder* binder = AIBinder_new(Local::clazz(), &local);
    AIBinder_markVintfStability(binder);
    ndk::ScopedAParcel reply;
    EXPECT_EQ(call(binder, 3, noArguments, &reply), STATUS_OK);
    EXPECT_EQ(local.calls, 1);
    // A class without an onDump writes nothing and succeeds.
    EXPECT_EQ(AIBinder_dump(binder, -1, nullptr, 0), STATUS_OK);
    // Gives up the reference AIBinder_new returned. It is the last one, so onDestroy runs before
    // this call returns and the flag can be checked at once.
    AIBinder_decStrong(binder);
    EXPECT_TRUE(local.destroyed);
}

TEST(NdkContractTest, UnknownStatusValuesAndExceptionCodesArePruned) {
    struct Case {
        const char* what;
        AStatus* status;
        binder_exception_t exception;
        binder_status_t transport;
        int32_t serviceSpecific;
        const char* description;
    } cases[] = {
            {"ok", AStatus_newOk(), EX_NONE, STATUS_OK, 0, "No error"},
            {"a known status", AStatus_fromStatus(STATUS_DEAD_OBJECT), EX_TRANSACTION_FAILED,
             STATUS_DEAD_OBJECT, 0, "Status(-129, EX_TRANSACTION_FAILED): 'DEAD_OBJECT: '"},
            {"an unknown status", AStatus_fromStatus(-1234), EX_TRANSACTION_FAILED,
             STATUS_UNKNOWN_ERROR, 0, "Status(-129, EX_TRANSACTION_FAILED): 'UNKNOWN_ERROR: '"},
            {"a known exception", AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, "why"),
             EX_ILLEGAL_STATE, STATUS_OK, 0, "Status(-5, EX_ILLEGAL_STATE): 'why'"},
            {"an unknown exception", AStatus_fromExceptionCode(-77), EX_TRANSACTION_FAILED,
             STATUS_FAILED_TRANSACTION, 0,
             "Status(-129, EX_TRANSACTION_FAILED): 'FAILED_TRANSACTION: '"},
            {"a failed transaction with a message",
             AStatus_fromExceptionCodeWithMessage(EX_TRANSACTION_FAILED, "lost"),
             EX_TRANSACTION_FAILED, STATUS_FAILED_TRANSACTION, 0,
             "Status(-129, EX_TRANSACTION_FAILED): 'FAILED_TRANSACTION: lost'"},
            {"a service-specific error", AStatus_fromServiceSpecificError(42), EX_SERVICE_SPECIFIC,
             STATUS_OK, 42, "Status(-8, EX_SERVICE_SPECIFIC): '42: '"},
            {"a service-specific error with a message",
             AStatus_fromServiceSpecificErrorWithMessage(5, "boom"), EX_SERVICE_SPECIFIC, STATUS_OK,
             5, "Status(-8, EX_SERVICE_SPECIFIC): '5: boom'"},
    };
    for (Case& c : cases) {
        EXPECT_EQ(AStatus_getExceptionCode(c.status), c.exception) << c.what;
        EXPECT_EQ(AStatus_getStatus(c.status), c.transport) << c.what;
        EXPECT_EQ(AStatus_getServiceSpecificError(c.status), c.serviceSpecific) << c.what;
        EXPECT_EQ(AStatus_isOk(c.status), c.exception == EX_NONE) << c.what;
        const char* description = AStatus_getDescription(c.status);
        EXPECT_STREQ(description, c.description) << c.what;
        AStatus_deleteDescription(description);
        AStatus_delete(c.status);
    }

    // A status value a service returns that the library does not know reaches the caller pruned.
    Local local;
    local.serve = [](transaction_code_t, const AParcel*, AParcel*) { return -1234; };
    AIBinder* binder = AIBinder_new(Local::clazz(), &local);
    ndk::ScopedAParcel reply;
    EXPECT_EQ(call(binder, 1, noArguments, &reply), STATUS_UNKNOWN_ERROR);
    AIBinder_decStrong(binder);
}

// Runs |read| on a parcel holding what |write| wrote, as a transaction hands it over.
void handOver(const std::function<void(AParcel*)>& write,
              const std::function<void(const AParcel*)>& read) {
    Local local;
    // |read| runs inside onTransact, while the library still owns the parcel. It must not keep the
    // pointer, but can store what it read in variables of the test.
    local.serve = [&](transaction_code_t, const AParcel* in, AParcel*) {
        read(in);
        return STATUS_OK;
    };
    AIBinder* binder = AIBinder_new(Local::clazz(), &local);
    ndk::ScopedAParcel reply;
    EXPECT_EQ(call(binder, 1, write, &reply), STATUS_OK);
    // Without this, a transaction that never arrived would skip |read| and all the expectations in
    // it, and the test would pass.
    EXPECT_EQ(local.calls, 1);
    AIBinder_decStrong(binder);
}

TEST(NdkContractTest, StatusHeadersCarryExceptionsMessagesAndServiceSpecificErrors) {
    AStatus* sent = AStatus_fromServiceSpecificErrorWithMessage(7, "busy");
    // Writing the header only copies from the status, so |sent| stays the test's own and is
    // deleted at the end.
    handOver([&](AParcel* p) { EXPECT_EQ(AParcel_writeStatusHeader(p, sent), STATUS_OK); },
             [](const AParcel* p) {
                 ndk::ScopedAStatus got;
                 // Fills |got|, which starts out null. The ASSERT leaves only this lambda on
                 // failure, which is enough to keep the lines below from using a null status.
                 ASSERT_EQ(AParcel_readStatusHeader(p, got.getR()), STATUS_OK);
                 EXPECT_EQ(got.getExceptionCode(), EX_SERVICE_SPECIFIC);
                 EXPECT_EQ(AStatus_getServiceSpecificError(got.get()), 7);
                 EXPECT_STREQ(got.getMessage(), "busy");
             });
    AStatus_delete(sent);
}

// A device carries a string as UTF-16, decoded the platform's way: a lead byte's top bits give
// its sequence's length and each byte after it gives its low six bits, whatever its top two; any
// other byte stands for its own value. Read back, a high surrogate followed by a low one is the
// code point they make, any other unit is written alone. So only a sequence cut short is refused.
TEST(NdkContractTest, StringsTravelAsTheDevicesUtf16DecodingGivesThemBack) {
    struct Case {
        const char* what;
        std::string string;
        binder_status_t status;
        std::string delivered;
    } cases[] = {
            {"ascii", "abc", STATUS_OK, "abc"},
            {"empty", "", STATUS_OK, ""},
            {"an embedded NUL", std::string("a\0b", 3), STATUS_OK, std::string("a\0b", 3)},
            {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", STATUS_OK,
             "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
            // The second byte's top bits are not looked at: 0x03 << 6 | 0x28.
            {"a lead and an ASCII byte", "\xc3\x28", STATUS_OK, "\xc3\xa8"},
            {"a lone continuation byte", "\x80", STATUS_OK, "\xc2\x80"},
            {"a continuation byte after ASCII", "a\xbf", STATUS_OK, "a\xc2\xbf"},
            {"an overlong slash", "\xc0\xaf", STATUS_OK, "/"},
            {"an overlong blank",
             "a\xc0\xa0"
             "b",
             STATUS_OK, "a b"},
            {"an overlong NUL", "\xc0\x80", STATUS_OK, std::string("\0", 1)},
            {"a surrogate", "\xed\xa0\x80", STATUS_OK, "\xed\xa0\x80"},
            {"a surrogate pair, each half in three bytes", "\xed\xa0\xbd\xed\xb8\x80", STATUS_OK,
             "\xf0\x9f\x98\x80"},
            // U+110000 makes the units DC00 DC00, two lone low surrogates.
            {"past U+10FFFF", "\xf4\x90\x80\x80", STATUS_OK, "\xed\xb0\x80\xed\xb0\x80"},
            {"a three-byte lead taking the byte after it",
             "\xe2\x82"
             "a",
             STATUS_OK, "\xe2\x82\xa1"},
            {"a cut sequence", "\xe2\x82", STATUS_BAD_VALUE, ""},
            {"0xff, a four-byte lead", "\xff", STATUS_BAD_VALUE, ""},
            {"a four-byte sequence cut at three", "ab\xf0\x9f\x98", STATUS_BAD_VALUE, ""},
    };
    for (const Case& c : cases) {
        ndk::ScopedAParcel parcel(AParcel_create());
        EXPECT_EQ(AParcel_writeString(parcel.get(), c.string.data(),
                                      static_cast<int32_t>(c.string.size())),
                  c.status)
                << c.what;
        if (c.status != STATUS_OK) {
            EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0) << c.what << ": nothing written";
            continue;
        }
        handOver([&](AParcel* p) { ASSERT_EQ(ndk::AParcel_writeData(p, c.string), STATUS_OK); },
                 [&](const AParcel* p) {
                     std::string read = "untouched";
                     EXPECT_EQ(ndk::AParcel_readData(p, &read), STATUS_OK) << c.what;
                     EXPECT_EQ(read, c.delivered) << c.what;
                 });
    }
}

TEST(NdkContractTest, WriteStringTakesNullOnlyWithMinusOneAndNoOtherNegativeLength) {
    struct Case {
        const char* what;
        const char* string;
        int32_t length;
        binder_status_t status;
    } cases[] = {
            {"null", nullptr, -1, STATUS_OK},
            {"null with a length", nullptr, 3, STATUS_BAD_VALUE},
            {"null with length 0", nullptr, 0, STATUS_BAD_VALUE},
            {"a negative length", "abc", -2, STATUS_BAD_VALUE},
            {"a string with length -1", "abc", -1, STATUS_BAD_VALUE},
            {"a sequence cut by the length", "\xc3\xa9", 1, STATUS_BAD_VALUE},
    };
    for (const Case& c : cases) {
        ndk::ScopedAParcel parcel(AParcel_create());
        EXPECT_EQ(AParcel_writeString(parcel.get(), c.string, c.length), c.status) << c.what;
        // A refused string writes nothing.
        if (c.status != STATUS_OK) {
            EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0) << c.what;
        }
    }
}

TEST(NdkContractTest, ANullStringIsOfferedToTheAllocatorAsLengthMinusOne) {
    std::vector<int32_t> asked;
    handOver([](AParcel* p) { AParcel_writeString(p, nullptr, -1); },
             [&](const AParcel* p) {
                 EXPECT_EQ(AParcel_readString(
                                   p, &asked,
                                   [](void* data, int32_t length, char** buffer) {
                                       static_cast<std::vector<int32_t>*>(data)->push_back(length);
                                       return buffer == nullptr;
                                   }),
                           STATUS_OK);
             });
    EXPECT_EQ(asked, std::vector<int32_t>{-1});

    // Where no string is, a null one is read.
    struct Missing {
        const char* what;
        std::string bytes;
    } missing[] = {
            {"an empty parcel", ""},
            {"half a length", std::string("\x03\x00", 2)},
            {"a length past the end", std::string("\x08\x00\x00\x00"
                                                  "abcd",
                                                  8)},
            {"a negative length", std::string("\xfb\xff\xff\xff"
                                              "abcd",
                                              8)},
    };
    for (const Missing& m : missing) {
        AParcel parcel;
        parcel.data = m.bytes;
        asked.clear();
        EXPECT_EQ(
                AParcel_readString(&parcel, &asked,
                                   [](void* data, int32_t length, char**) {
                                       static_cast<std::vector<int32_t>*>(data)->push_back(length);
                                       return false;
                                   }),
                STATUS_UNEXPECTED_NULL)
                << m.what;
        EXPECT_EQ(asked, std::vector<int32_t>{-1}) << m.what;
        std::optional<std::string> none = "untouched";
        parcel.pos = 0;
        EXPECT_EQ(ndk::AParcel_readData(&parcel, &none), STATUS_OK) << m.what;
        EXPECT_EQ(none, std::nullopt) << m.what;
    }

    // So a std::string cannot hold it, and an optional one holds no value.
    handOver(
            [](AParcel* p) {
                AParcel_writeString(p, nullptr, -1);
                AParcel_writeString(p, nullptr, -1);
                ndk::AParcel_writeData(p, std::optional<std::string>("x"));
            },
            [](const AParcel* p) {
                std::string plain = "untouched";
                EXPECT_EQ(ndk::AParcel_readData(p, &plain), STATUS_UNEXPECTED_NULL);
                std::optional<std::string> none = "untouched";
                EXPECT_EQ(ndk::AParcel_readData(p, &none), STATUS_OK);
                EXPECT_EQ(none, std::nullopt);
                std::optional<std::string> some;
                EXPECT_EQ(ndk::AParcel_readData(p, &some), STATUS_OK);
                EXPECT_EQ(some, std::optional<std::string>("x"));
            });
}

TEST(NdkContractTest, AParcelHasOnePositionForReadsAndWrites) {
    // Just written, it is at its end: there is nothing to read.
    ndk::ScopedAParcel parcel(AParcel_create());
    // Four bytes written, so position and size are both 4 and the read below finds nothing left.
    // To be read back, a parcel must go through a transaction.
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 1), STATUS_OK);
    int32_t value = 0;
    EXPECT_EQ(AParcel_readInt32(parcel.get(), &value), STATUS_NOT_ENOUGH_DATA);

    // A transaction hands each parcel over at its start; a write after a read goes at the
    // read's position, over what was there.
    Local local;
    local.serve = [](transaction_code_t, const AParcel* in, AParcel* out) {
        int32_t got = 0;
        EXPECT_EQ(AParcel_readInt32(in, &got), STATUS_OK);
        EXPECT_EQ(got, 5);
        // The reply becomes 7 at bytes 0 to 3 and 8 at bytes 4 to 7; the checks after the call
        // rely on this layout.
        AParcel_writeInt32(out, 7);
        AParcel_writeInt32(out, 8);
        return STATUS_OK;
    };
    AIBinder* binder = AIBinder_new(Local::clazz(), &local);
    ndk::ScopedAParcel reply;
    ASSERT_EQ(call(
                      binder, 1, [](AParcel* p) { AParcel_writeInt32(p, 5); }, &reply),
              STATUS_OK);
    ASSERT_EQ(AParcel_readInt32(reply.get(), &value), STATUS_OK);
    EXPECT_EQ(value, 7);
    // The read of 7 left the position at 4, so the 9 replaces the 8. The size stays 8 instead of
    // growing to 12, and the position is now at the end, so the next read fails.
    ASSERT_EQ(AParcel_writeInt32(reply.get(), 9), STATUS_OK);
    EXPECT_EQ(AParcel_getDataSize(reply.get()), 8);
    EXPECT_EQ(AParcel_readInt32(reply.get(), &value), STATUS_NOT_ENOUGH_DATA);
    AIBinder_decStrong(binder);
}

// The codes the library answers itself (_PNG, _NTF, _DMP) are its own to send: a caller's
// transaction with one never goes anywhere. (The transport tests show them answered.)
TEST(NdkContractTest, ACallerMaySendOnlyCodesOfTheUserRange) {
    Local local;
    AIBinder* binder = AIBinder_new(Local::clazz(), &local);
    for (transaction_code_t code : {0u, 0x01000000u, 0xffffffffu, 0x5f434d44u /* _CMD */,
                                    kPingTransaction, kInterfaceTransaction, kDumpTransaction}) {
        ndk::ScopedAParcel reply;
        EXPECT_EQ(call(binder, code, noArguments, &reply), STATUS_UNKNOWN_TRANSACTION) << code;
        EXPECT_EQ(reply.get(), nullptr) << code;
    }
    for (transaction_code_t code : {FIRST_CALL_TRANSACTION, LAST_CALL_TRANSACTION}) {
        ndk::ScopedAParcel reply;
        EXPECT_EQ(call(binder, code, noArguments, &reply), STATUS_OK) << code;
    }
    EXPECT_EQ(local.calls, 2);
    AIBinder_decStrong(binder);
}

// The code is checked first, then the flags.
TEST(NdkContractTest, UnknownFlagsAreRefused) {
    Local local;
    AIBinder* binder = AIBinder_new(Local::clazz(), &local);
    for (binder_flags_t flags : {0x02u, 0x100u, 0x80000000u}) {
        ndk::ScopedAParcel reply;
        EXPECT_EQ(call(binder, 1, noArguments, &reply, flags), STATUS_BAD_VALUE) << flags;
        EXPECT_EQ(call(binder, 0, noArguments, &reply, flags), STATUS_UNKNOWN_TRANSACTION) << flags;
    }
    EXPECT_EQ(local.calls, 0);
    // The generated proxies of a vendor build pass FLAG_PRIVATE_LOCAL.
    for (binder_flags_t flags : {FLAG_CLEAR_BUF, FLAG_PRIVATE_LOCAL}) {
        ndk::ScopedAParcel reply;
        EXPECT_EQ(call(binder, 1, noArguments, &reply, flags), STATUS_OK) << flags;
    }
    EXPECT_EQ(local.calls, 2);
    AIBinder_decStrong(binder);
}

// A parcel that holds the only reference to a local object: the object says when the parcel is
// gone.
AParcel* parcelHolding(AIBinder* binder) {
    AParcel* parcel = AParcel_create();
    EXPECT_EQ(AParcel_writeStrongBinder(parcel, binder), STATUS_OK);
    AIBinder_decStrong(binder);
    return parcel;
}

TEST(NdkContractTest, TransactTakesItsParcelWhateverTheOutcome) {
    Local target;
    AIBinder* binder = AIBinder_new(Local::clazz(), &target);
    struct Case {
        const char* what;
        AIBinder* binder;
        bool out;
        transaction_code_t code;
        binder_status_t status;
    } cases[] = {
            {"a null binder", nullptr, true, 1, STATUS_UNEXPECTED_NULL},
            {"a null out", binder, false, 1, STATUS_UNEXPECTED_NULL},
            {"a code of the library's", binder, true, kPingTransaction, STATUS_UNKNOWN_TRANSACTION},
            // Not made by AIBinder_prepareTransaction for this binder.
            {"a parcel not prepared", binder, true, 1, STATUS_BAD_VALUE},
    };
    for (const Case& c : cases) {
        Local held;
        AParcel* in = parcelHolding(AIBinder_new(Local::clazz(), &held));
        AParcel* out = nullptr;
        EXPECT_EQ(AIBinder_transact(c.binder, c.code, &in, c.out ? &out : nullptr, 0), c.status)
                << c.what;
        EXPECT_EQ(in, nullptr) << c.what;
        EXPECT_TRUE(held.destroyed) << c.what << ": the parcel was not deleted";
        EXPECT_EQ(out, nullptr) << c.what;
    }
    EXPECT_EQ(AIBinder_transact(binder, 1, nullptr, nullptr, 0), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(target.calls, 0);
    AIBinder_decStrong(binder);
}

TEST(NdkContractTest, AParcelGoesOnlyToTheBinderItWasPreparedFor) {
    Local first, second;
    AIBinder* one = AIBinder_new(Local::clazz(), &first);
    AIBinder* other = AIBinder_new(Local::clazz(), &second);
    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(one, &in), STATUS_OK);
    AParcel* out = nullptr;
    EXPECT_EQ(AIBinder_transact(other, 1, &in, &out, 0), STATUS_BAD_VALUE);
    EXPECT_EQ(in, nullptr);
    ASSERT_EQ(AIBinder_prepareTransaction(one, &in), STATUS_OK);
    // The parcel keeps its binder while it waits to be sent.
    AIBinder_decStrong(one);
    EXPECT_FALSE(first.destroyed);
    EXPECT_EQ(AIBinder_transact(one, 1, &in, &out, 0), STATUS_OK);
    AParcel_delete(out);
    EXPECT_TRUE(first.destroyed);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);
    AIBinder_decStrong(other);
}

// A local dump's result is pruned as a transaction's is.
TEST(NdkContractTest, ALocalDumpsResultIsPruned) {
    static binder_status_t result;
    static AIBinder_Class* dumping = [] {
        AIBinder_Class* clazz = AIBinder_Class_define("test.IDumping", Local::onCreate,
                                                      Local::onDestroy, Local::onTransact);
        AIBinder_Class_setOnDump(clazz,
                                 [](AIBinder*, int, const char**, uint32_t) { return result; });
        return clazz;
    }();
    Local local;
    AIBinder* binder = AIBinder_new(dumping, &local);
    for (auto [returned, seen] : {std::pair<binder_status_t, binder_status_t>{STATUS_OK, STATUS_OK},
                                  {STATUS_DEAD_OBJECT, STATUS_DEAD_OBJECT},
                                  {-12345, STATUS_UNKNOWN_ERROR}}) {
        result = returned;
        EXPECT_EQ(AIBinder_dump(binder, -1, nullptr, 0), seen) << returned;
    }
    AIBinder_decStrong(binder);
}

TEST(NdkContractTest, ABinderInAParcelIsAStrongReference) {
    Local local;
    AIBinder* binder = AIBinder_new(Local::clazz(), &local);
    // Starts as a non-null pointer, so the first read is seen to store null and not merely to
    // leave the variable alone.
    AIBinder* read = binder;
    handOver(
            [&](AParcel* p) {
                EXPECT_EQ(AParcel_writeStrongBinder(p, nullptr), STATUS_OK);
                EXPECT_EQ(AParcel_writeStrongBinder(p, binder), STATUS_OK);
                // The parcel's reference keeps the object while it travels.
                AIBinder_decStrong(binder);
                // The test's only reference is gone by now, and the object lives on because of the
                // one in the parcel. This Local is not the one inside handOver, which only carries
                // the transaction.
                EXPECT_FALSE(local.destroyed);
            },
            [&](const AParcel* p) {
                EXPECT_EQ(AParcel_readStrongBinder(p, &read), STATUS_OK);
                EXPECT_EQ(read, nullptr);
                // Reading takes a new reference for the caller. It must outlast the parcel, which
                // is gone once handOver returns, and it is the one released at the end of the
                // test.
                EXPECT_EQ(AParcel_readStrongBinder(p, &read), STATUS_OK);
            });
    ASSERT_EQ(read, binder);
    EXPECT_FALSE(local.destroyed);
    AIBinder_decStrong(read);
    EXPECT_TRUE(local.destroyed);
}

// Against a real service on the host transport: proxies over connections of their own, as another
// process would have them.
class NdkRemoteContractTest : public ServedTest {
protected:
    void SetUp() override {
        ServedTest::SetUp();
        other = AIBinder_new(Local::clazz(), &local);
        ASSERT_EQ(AServiceManager_addService(other, kOther), EX_NONE);
        AIBinder_decStrong(other);
    }

    // A class of the service's own descriptor, for calls made by hand.
    static AIBinder_Class* tavrinsClass() {
        // The descriptor must be the service's, since associating a class with a remote binder
        // compares descriptors. Local's functions are there because a class needs all of them;
        // calls through the proxy are served on the other side.
        static AIBinder_Class* defined = AIBinder_Class_define(
                ITavrins::descriptor, Local::onCreate, Local::onDestroy, Local::onTransact);
        return defined;
    }

    static constexpr const char* kOther = "test.ILocal/default";
    // User data of |other|. Its call count staying 0 shows that no transaction was delivered to
    // the wrong object.
    Local local;
    AIBinder* other = nullptr;
};

TEST_F(NdkRemoteContractTest, AProxyIsMadeOnlyForABinderOfItsInterface) {
    ndk::SpAIBinder remoteOther(AServiceManager_hostConnect(kOther));
    ASSERT_NE(remoteOther.get(), nullptr);
    EXPECT_TRUE(AIBinder_isRemote(remoteOther.get()));
    EXPECT_EQ(ITavrins::fromBinder(remoteOther), nullptr);
    EXPECT_EQ(AIBinder_getClass(remoteOther.get()), nullptr);
    EXPECT_TRUE(AIBinder_associateClass(remoteOther.get(), Local::clazz()));
    EXPECT_EQ(AIBinder_getClass(remoteOther.get()), Local::clazz());

    ndk::SpAIBinder remote(AServiceManager_hostConnect(instanceName().c_str()));
    EXPECT_FALSE(AIBinder_associateClass(remote.get(), Local::clazz()));
    EXPECT_NE(ITavrins::fromBinder(remote), nullptr);
    // A local object of another interface is no service of this one either.
    AIBinder_incStrong(other);
    EXPECT_EQ(ITavrins::fromBinder(ndk::SpAIBinder(other)), nullptr);
}

// Two libraries that each define a class of one interface: a proxy takes either, and keeps the
// first; a local object only its own, but the generated code still makes a proxy that calls it.
TEST_F(NdkRemoteContractTest, ClassesOfOneDescriptorServeTheSameInterface) {
    // Classes live as long as the process.
    static AIBinder_Class* second = AIBinder_Class_define("test.ILocal", Local::onCreate,
                                                          Local::onDestroy, Local::onTransact);
    ndk::SpAIBinder remote(AServiceManager_hostConnect(kOther));
    ASSERT_TRUE(AIBinder_associateClass(remote.get(), Local::clazz()));
    EXPECT_TRUE(AIBinder_associateClass(remote.get(), second));
    EXPECT_EQ(AIBinder_getClass(remote.get()), Local::clazz());
    EXPECT_FALSE(AIBinder_associateClass(remote.get(), tavrinsClass()));
    EXPECT_FALSE(AIBinder_associateClass(other, second));

    Local served;
    served.serve = [](transaction_code_t code, const AParcel* in, AParcel* out) {
        std::string cmd;
        EXPECT_EQ(code, ITavrins::TRANSACTION_dispatchTavrinCmd);
        EXPECT_EQ(ndk::AParcel_readData(in, &cmd), STATUS_OK);
        EXPECT_EQ(AParcel_writeStatusHeader(out, nullptr), STATUS_OK);
        return ndk::AParcel_writeData(out, cmd == "t 1 1");
    };
    ndk::SpAIBinder foreign(AIBinder_new(tavrinsClass(), &served));
    std::shared_ptr<ITavrins> proxy = ITavrins::fromBinder(foreign);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->asBinder().get(), foreign.get());
    bool reply = false;
    ASSERT_TRUE(proxy->dispatchTavrinCmd("t 1 1", &reply).isOk());
    EXPECT_TRUE(reply);
    EXPECT_EQ(served.calls, 1);
}

// The service manager gives a process its own service as the object itself.
TEST_F(NdkRemoteContractTest, CheckServiceOfThisProcessGivesTheLocalObject) {
    for (int i = 0; i < 2; ++i) {
        AIBinder* found = AServiceManager_checkService(kOther);
        EXPECT_EQ(found, other);
        EXPECT_FALSE(AIBinder_isRemote(found));
        AIBinder_decStrong(found);
    }
    ndk::SpAIBinder served(AServiceManager_checkService(instanceName().c_str()));
    EXPECT_EQ(served.get(), service->asBinder().get());
    EXPECT_EQ(ITavrins::fromBinder(served), service);
    // Once the services are gone, a look-up finds nothing.
    ABinderProcess_hostStop();
    EXPECT_EQ(AServiceManager_checkService(kOther), nullptr);
}

TEST_F(NdkRemoteContractTest, AOneWayCallGetsNoReply) {
    ndk::SpAIBinder remote(AServiceManager_hostConnect(instanceName().c_str()));
    ASSERT_TRUE(AIBinder_associateClass(remote.get(), tavrinsClass()));
    auto command = [](const char* cmd) {
        return [cmd](AParcel* p) {
            AParcel_writeString(p, cmd, static_cast<int32_t>(strlen(cmd)));
        };
    };
    ndk::ScopedAParcel reply;
    ASSERT_EQ(call(remote.get(), ITavrins::TRANSACTION_dispatchTavrinCmd, command("t 1 1"), &reply,
                   FLAG_ONEWAY),
              STATUS_OK);
    ASSERT_NE(reply.get(), nullptr);
    EXPECT_EQ(AParcel_getDataSize(reply.get()), 0);
    // The next call on the connection gets its own reply, not one left over.
    ASSERT_EQ(call(remote.get(), ITavrins::TRANSACTION_dispatchTavrinCmd, command("t 1 2"), &reply),
              STATUS_OK);
    ndk::ScopedAStatus status;
    ASSERT_EQ(AParcel_readStatusHeader(reply.get(), status.getR()), STATUS_OK);
    bool result = true;
    ASSERT_EQ(ndk::AParcel_readData(reply.get(), &result), STATUS_OK);
    EXPECT_FALSE(result);
    EXPECT_EQ(service->calls(), (std::vector<std::string>{"t 1 1", "t 1 2"}));
}

TEST_F(NdkRemoteContractTest, RemoteTransactionsAreCheckedAsLocalOnes) {
    ndk::SpAIBinder remote(AServiceManager_hostConnect(instanceName().c_str()));
    ASSERT_TRUE(AIBinder_associateClass(remote.get(), tavrinsClass()));
    ndk::ScopedAParcel reply;
    EXPECT_EQ(call(remote.get(), 0x01000000, noArguments, &reply), STATUS_UNKNOWN_TRANSACTION);
    EXPECT_EQ(call(remote.get(), 1, noArguments, &reply, 0x02), STATUS_BAD_VALUE);
    EXPECT_EQ(call(remote.get(), kPingTransaction, noArguments, &reply),
              STATUS_UNKNOWN_TRANSACTION);
    // No binder object travels over the host transport.
    EXPECT_EQ(call(
                      remote.get(), 1, [&](AParcel* p) { AParcel_writeStrongBinder(p, other); },
                      &reply),
              STATUS_INVALID_OPERATION);
    EXPECT_TRUE(service->calls().empty());
    EXPECT_EQ(local.calls, 0);
}

// What a refused transaction sends: nothing, seen from a socket served by hand.
TEST(NdkProxyContractTest, ARefusedTransactionSendsNothing) {
    TempRoot root;
    const std::string path = android::binder_host::socketPath("test.IQuiet/default");
    ASSERT_EQ(system(("mkdir -p " + path.substr(0, path.rfind('/'))).c_str()), 0);
    int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ndk::SpAIBinder remote(AServiceManager_checkService("test.IQuiet/default"));
    ASSERT_TRUE(AIBinder_isRemote(remote.get()));
    int served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ASSERT_GE(served, 0);
    for (transaction_code_t code : {kPingTransaction, kInterfaceTransaction, 1u}) {
        AParcel* in = AParcel_create();  // and not prepared for it: refused as well
        AParcel* out = nullptr;
        EXPECT_NE(AIBinder_transact(remote.get(), code, &in, &out, 0), STATUS_OK) << code;
        char byte;
        EXPECT_EQ(recv(served, &byte, 1, 0), -1) << code;
        EXPECT_EQ(errno, EAGAIN) << code;
    }
    close(served);
    close(listener);
}

}  // namespace
}  // namespace platform_test
}  // namespace tavrin
}  // namespace android
