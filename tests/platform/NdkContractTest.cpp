/*
 * What the device's binder library does and our code could notice, kept by the stand-in, shown
 * through its C functions (and the few templates the generated code builds on): shared-reference
 * objects are made only by make(); only a status holding an OK AStatus is OK; null objects,
 * unknown status values and exception codes, strings, transaction codes and flags, one-way
 * calls, parcel positions and binder objects in parcels are handled as on a device. (The thread
 * pool's rules and the dump are shown by the transport tests.)
 */
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_status.h>
#include <gtest/gtest.h>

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
    // These two return nothing; coming back from them without a crash is the whole check.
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
    // The parcel is empty, so both reads must fail, and the different codes show the order of the
    // checks: a missing place for the result is noticed before the missing data.
    EXPECT_EQ(AParcel_readStrongBinder(parcel.get(), nullptr), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_readStrongBinder(parcel.get(), &binder), STATUS_NOT_ENOUGH_DATA);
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

// Known values pass unchanged, unknown ones are replaced before anyone can read them: status -1234
// reads back as STATUS_UNKNOWN_ERROR, exception -77 as EX_TRANSACTION_FAILED with
// STATUS_FAILED_TRANSACTION. The description must agree with the replaced values, not with the
// ones passed in.
TEST(NdkContractTest, UnknownStatusValuesAndExceptionCodesArePruned) {
    struct Case {
        const char* what;
        // Owned by the row from the moment the table is built, and deleted at the end of the loop
        // body. The checks there are EXPECTs, so a mismatch does not skip the delete.
        AStatus* status;
        binder_exception_t exception;
        // Stays STATUS_OK for an exception the service raised itself, as the transport then did
        // its work; only EX_TRANSACTION_FAILED comes with another value.
        binder_status_t transport;
        int32_t serviceSpecific;
        const char* description;
    } cases[] = {
            {"ok", AStatus_newOk(), EX_NONE, STATUS_OK, 0, "EX_NONE"},
            {"a known status", AStatus_fromStatus(STATUS_DEAD_OBJECT), EX_TRANSACTION_FAILED,
             STATUS_DEAD_OBJECT, 0, "EX_TRANSACTION_FAILED STATUS_DEAD_OBJECT"},
            {"an unknown status", AStatus_fromStatus(-1234), EX_TRANSACTION_FAILED,
             STATUS_UNKNOWN_ERROR, 0, "EX_TRANSACTION_FAILED STATUS_UNKNOWN_ERROR"},
            {"a known exception", AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, "why"),
             EX_ILLEGAL_STATE, STATUS_OK, 0, "EX_ILLEGAL_STATE: why"},
            {"an unknown exception", AStatus_fromExceptionCode(-77), EX_TRANSACTION_FAILED,
             STATUS_FAILED_TRANSACTION, 0, "EX_TRANSACTION_FAILED STATUS_FAILED_TRANSACTION"},
            {"a failed transaction", AStatus_fromExceptionCode(EX_TRANSACTION_FAILED),
             EX_TRANSACTION_FAILED, STATUS_FAILED_TRANSACTION, 0,
             "EX_TRANSACTION_FAILED STATUS_FAILED_TRANSACTION"},
            {"a service-specific error", AStatus_fromServiceSpecificError(42), EX_SERVICE_SPECIFIC,
             STATUS_OK, 42, "EX_SERVICE_SPECIFIC 42"},
    };
    for (Case& c : cases) {
        EXPECT_EQ(AStatus_getExceptionCode(c.status), c.exception) << c.what;
        EXPECT_EQ(AStatus_getStatus(c.status), c.transport) << c.what;
        EXPECT_EQ(AStatus_getServiceSpecificError(c.status), c.serviceSpecific) << c.what;
        EXPECT_EQ(AStatus_isOk(c.status), c.exception == EX_NONE) << c.what;
        const char* description = AStatus_getDescription(c.status);
        EXPECT_STREQ(description, c.description) << c.what;
        // The description is a string allocated for the caller and has its own delete function; it
        // must be compared before this line.
        AStatus_deleteDescription(description);
        AStatus_delete(c.status);
    }

    // A status value a service returns that the library does not know reaches the caller pruned.
    Local local;
    // Returned from onTransact itself, not put in a status header, so here it is the transaction's
    // own result that gets replaced.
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

// Null goes only with length -1, and -1 only with null; each mixed pair is refused. The length
// decides where the string ends, not a NUL: "a\0b" with 3 is accepted whole, while the valid
// two-byte sequence c3 a9 with length 1 is refused as cut.
TEST(NdkContractTest, WriteStringTakesOnlyWellFormedUtf8AndNullWithMinusOne) {
    struct Case {
        const char* what;
        const char* string;
        // In bytes, not characters: the row of three characters takes 2 + 3 + 4 = 9.
        int32_t length;
        binder_status_t status;
    } cases[] = {
            {"ascii", "abc", 3, STATUS_OK},
            {"empty", "", 0, STATUS_OK},
            {"an embedded NUL", "a\0b", 3, STATUS_OK},
            {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 9, STATUS_OK},
            {"null", nullptr, -1, STATUS_OK},
            {"null with a length", nullptr, 3, STATUS_BAD_VALUE},
            {"null with length 0", nullptr, 0, STATUS_BAD_VALUE},
            {"a negative length", "abc", -2, STATUS_BAD_VALUE},
            {"a string with length -1", "abc", -1, STATUS_BAD_VALUE},
            {"a stray continuation byte", "a\x80", 2, STATUS_BAD_VALUE},
            {"0xff", "\xff", 1, STATUS_BAD_VALUE},
            {"a cut sequence", "\xe2\x82", 2, STATUS_BAD_VALUE},
            {"a sequence cut by the length", "\xc3\xa9", 1, STATUS_BAD_VALUE},
            {"an overlong form", "\xc0\xaf", 2, STATUS_BAD_VALUE},
            {"a surrogate", "\xed\xa0\x80", 3, STATUS_BAD_VALUE},
            {"past U+10FFFF", "\xf4\x90\x80\x80", 4, STATUS_BAD_VALUE},
    };
    for (const Case& c : cases) {
        // A new parcel for each row, so that the size check below sees only what this row wrote.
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
                                       // Agrees to the null string only if there is no buffer to
                                       // fill, so the STATUS_OK expected of the read also shows
                                       // that the allocator was given a null |buffer|.
                                       return buffer == nullptr;
                                   }),
                           STATUS_OK);
             });
    // One entry: the allocator is asked exactly once, even though there is nothing to allocate.
    EXPECT_EQ(asked, std::vector<int32_t>{-1});

    // So a std::string cannot hold it, and an optional one holds no value.
    handOver(
            [](AParcel* p) {
                // Three values for the three reads below, in the same order: a null for the plain
                // string, a null for the optional, then "x".
                AParcel_writeString(p, nullptr, -1);
                AParcel_writeString(p, nullptr, -1);
                ndk::AParcel_writeData(p, std::optional<std::string>("x"));
            },
            [](const AParcel* p) {
                std::string plain = "untouched";
                EXPECT_EQ(ndk::AParcel_readData(p, &plain), STATUS_UNEXPECTED_NULL);
                // Starts with a value, so that the check shows the null clearing it and not just
                // leaving an empty optional alone.
                std::optional<std::string> none = "untouched";
                EXPECT_EQ(ndk::AParcel_readData(p, &none), STATUS_OK);
                EXPECT_EQ(none, std::nullopt);
                std::optional<std::string> some;
                // Also shows that the refused read above used up its null: had it left the
                // position alone, this would read the second null instead of "x".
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

TEST(NdkContractTest, CodesOutsideTheUserRangeNeverReachOnTransact) {
    Local local;
    AIBinder* binder = AIBinder_new(Local::clazz(), &local);
    // The values next to the allowed range on both sides, the largest possible code, and one of
    // the library's own codes, which lies above the range as well.
    for (transaction_code_t code : {0u, 0x01000000u, 0xffffffffu, 0x5f434d44u /* _CMD */}) {
        ndk::ScopedAParcel reply;
        EXPECT_EQ(call(binder, code, noArguments, &reply), STATUS_UNKNOWN_TRANSACTION) << code;
    }
    // Both ends of the range belong to it. With the refused codes above, this pins the limits
    // exactly.
    for (transaction_code_t code : {FIRST_CALL_TRANSACTION, LAST_CALL_TRANSACTION}) {
        ndk::ScopedAParcel reply;
        EXPECT_EQ(call(binder, code, noArguments, &reply), STATUS_OK) << code;
    }
    EXPECT_EQ(local.calls, 2);

    // The library answers these itself.
    ndk::ScopedAParcel reply;
    EXPECT_EQ(call(binder, kPingTransaction, noArguments, &reply), STATUS_OK);
    EXPECT_EQ(AParcel_getDataSize(reply.get()), 0);
    ASSERT_EQ(call(binder, kInterfaceTransaction, noArguments, &reply), STATUS_OK);
    std::string descriptor;
    EXPECT_EQ(ndk::AParcel_readData(reply.get(), &descriptor), STATUS_OK);
    EXPECT_EQ(descriptor, "test.ILocal");
    // A dump comes only with a descriptor to write into (AIBinder_dump).
    EXPECT_EQ(call(binder, kDumpTransaction, noArguments, &reply), STATUS_BAD_VALUE);
    // Still the two calls from the loop: ping, interface and dump were dealt with without the
    // object seeing them.
    EXPECT_EQ(local.calls, 2);
    AIBinder_decStrong(binder);
}

TEST(NdkContractTest, UnknownFlagsAreRefused) {
    Local local;
    AIBinder* binder = AIBinder_new(Local::clazz(), &local);
    // One bit set in each, at the low end, in the middle and at the very top, so a check looking
    // at only part of the word would be noticed.
    for (binder_flags_t flags : {0x02u, 0x100u, 0x80000000u}) {
        ndk::ScopedAParcel reply;
        EXPECT_EQ(call(binder, 1, noArguments, &reply, flags), STATUS_BAD_VALUE) << flags;
    }
    EXPECT_EQ(local.calls, 0);
    ndk::ScopedAParcel reply;
    // The same object and code with a known flag go through, so the refusals above were due to the
    // flags alone.
    EXPECT_EQ(call(binder, 1, noArguments, &reply, FLAG_CLEAR_BUF), STATUS_OK);
    EXPECT_EQ(local.calls, 1);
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

// Against a real service on the host transport.
class NdkRemoteContractTest : public ServedTest {
protected:
    void SetUp() override {
        ServedTest::SetUp();
        other = AIBinder_new(Local::clazz(), &local);
        ASSERT_EQ(AServiceManager_addService(other, "test.ILocal/default"), EX_NONE);
        // The service manager holds its own reference from the registration, so the object stays
        // alive. From here |other| is a plain pointer that owns nothing and is valid only while
        // the registration lasts.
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

    // User data of |other|. Its call count staying 0 shows that no transaction was delivered to
    // the wrong object.
    Local local;
    AIBinder* other = nullptr;
};

TEST_F(NdkRemoteContractTest, AProxyIsMadeOnlyForABinderOfItsInterface) {
    ndk::SpAIBinder remoteOther(AServiceManager_checkService("test.ILocal/default"));
    ASSERT_NE(remoteOther.get(), nullptr);
    EXPECT_TRUE(AIBinder_isRemote(remoteOther.get()));
    EXPECT_EQ(ITavrins::fromBinder(remoteOther), nullptr);
    // The refused fromBinder must leave no class behind, or the right class could not be
    // associated in the next step.
    EXPECT_EQ(AIBinder_getClass(remoteOther.get()), nullptr);
    EXPECT_TRUE(AIBinder_associateClass(remoteOther.get(), Local::clazz()));
    EXPECT_EQ(AIBinder_getClass(remoteOther.get()), Local::clazz());

    ndk::SpAIBinder remote(AServiceManager_checkService(instanceName().c_str()));
    EXPECT_FALSE(AIBinder_associateClass(remote.get(), Local::clazz()));
    // The reverse case: the refused association with Local's class does not spoil the binder for
    // its real interface.
    EXPECT_NE(ITavrins::fromBinder(remote), nullptr);
    // A local object of another interface is no service of this one either.
    AIBinder_incStrong(other);
    // SpAIBinder takes over a reference and releases it at the end of this line. The extra one
    // taken just before pays for that, so the service manager's is left alone.
    EXPECT_EQ(ITavrins::fromBinder(ndk::SpAIBinder(other)), nullptr);
}

TEST_F(NdkRemoteContractTest, AOneWayCallGetsNoReply) {
    ndk::SpAIBinder remote(AServiceManager_checkService(instanceName().c_str()));
    // A remote binder needs a class before a transaction can be prepared on it, so this comes
    // before any call().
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
    // The caller does get a parcel, just an empty one, without even a status header. Code reading
    // a result from it would run out of data.
    ASSERT_NE(reply.get(), nullptr);
    EXPECT_EQ(AParcel_getDataSize(reply.get()), 0);
    // The next call on the connection gets its own reply, not one left over.
    ASSERT_EQ(call(remote.get(), ITavrins::TRANSACTION_dispatchTavrinCmd, command("t 1 2"), &reply),
              STATUS_OK);
    ndk::ScopedAStatus status;
    // The status header comes first in a reply and the result after it, so the two must be read in
    // this order.
    ASSERT_EQ(AParcel_readStatusHeader(reply.get(), status.getR()), STATUS_OK);
    // Starts as true because the expected answer is false; otherwise a read that stored nothing
    // would go unnoticed.
    bool result = true;
    ASSERT_EQ(ndk::AParcel_readData(reply.get(), &result), STATUS_OK);
    EXPECT_FALSE(result);
    // The one-way command was carried out too, and before the one sent after it; only its answer
    // is missing.
    EXPECT_EQ(service->calls(), (std::vector<std::string>{"t 1 1", "t 1 2"}));
}

TEST_F(NdkRemoteContractTest, RemoteTransactionsAreCheckedAsLocalOnes) {
    ndk::SpAIBinder remote(AServiceManager_checkService(instanceName().c_str()));
    ASSERT_TRUE(AIBinder_associateClass(remote.get(), tavrinsClass()));
    ndk::ScopedAParcel reply;
    EXPECT_EQ(call(remote.get(), 0x01000000, noArguments, &reply), STATUS_UNKNOWN_TRANSACTION);
    EXPECT_EQ(call(remote.get(), 1, noArguments, &reply, 0x02), STATUS_BAD_VALUE);
    EXPECT_EQ(call(remote.get(), kPingTransaction, noArguments, &reply), STATUS_OK);
    // No binder object travels over the host transport.
    EXPECT_EQ(call(
                      remote.get(), 1, [&](AParcel* p) { AParcel_writeStrongBinder(p, other); },
                      &reply),
              STATUS_INVALID_OPERATION);
    // Neither the refused transactions nor the ping got as far as the service's own method, and
    // the object offered in the parcel was not called either.
    EXPECT_TRUE(service->calls().empty());
    EXPECT_EQ(local.calls, 0);
}

}  // namespace
}  // namespace platform_test
}  // namespace tavrin
}  // namespace android
