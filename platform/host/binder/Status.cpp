/*
 * Builds and reads the status objects that carry the outcome of a binder call. The factory
 * functions first reduce the codes they are given to the sets named in two tables, then allocate
 * an AStatus on the heap. The accessors read the error number according to the exception kind,
 * since its meaning depends on it. The description relies on that earlier reduction, because it
 * looks names up without checking for a miss. The caller owns both the status and its description,
 * and hands each back to its own delete function.
 */
#include <android/binder_status.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "Internal.h"

struct AStatus {
    binder_exception_t exception;
    // The transport status of EX_TRANSACTION_FAILED, the error of EX_SERVICE_SPECIFIC.
    int32_t error;
    std::string message;
};

namespace {

struct Name {
    int32_t value;
    const char* name;
};

// Doubles as the set of accepted statuses. Each name must keep its STATUS_ prefix, as the
// description skips that many characters.
constexpr Name kStatuses[] = {
        {STATUS_OK, "STATUS_OK"},
        {STATUS_UNKNOWN_ERROR, "STATUS_UNKNOWN_ERROR"},
        {STATUS_NO_MEMORY, "STATUS_NO_MEMORY"},
        {STATUS_INVALID_OPERATION, "STATUS_INVALID_OPERATION"},
        {STATUS_BAD_VALUE, "STATUS_BAD_VALUE"},
        {STATUS_BAD_TYPE, "STATUS_BAD_TYPE"},
        {STATUS_NAME_NOT_FOUND, "STATUS_NAME_NOT_FOUND"},
        {STATUS_PERMISSION_DENIED, "STATUS_PERMISSION_DENIED"},
        {STATUS_NO_INIT, "STATUS_NO_INIT"},
        {STATUS_ALREADY_EXISTS, "STATUS_ALREADY_EXISTS"},
        {STATUS_DEAD_OBJECT, "STATUS_DEAD_OBJECT"},
        {STATUS_FAILED_TRANSACTION, "STATUS_FAILED_TRANSACTION"},
        {STATUS_BAD_INDEX, "STATUS_BAD_INDEX"},
        {STATUS_NOT_ENOUGH_DATA, "STATUS_NOT_ENOUGH_DATA"},
        {STATUS_WOULD_BLOCK, "STATUS_WOULD_BLOCK"},
        {STATUS_TIMED_OUT, "STATUS_TIMED_OUT"},
        {STATUS_UNKNOWN_TRANSACTION, "STATUS_UNKNOWN_TRANSACTION"},
        {STATUS_FDS_NOT_ALLOWED, "STATUS_FDS_NOT_ALLOWED"},
        {STATUS_UNEXPECTED_NULL, "STATUS_UNEXPECTED_NULL"},
};

constexpr Name kExceptions[] = {
        {EX_NONE, "EX_NONE"},
        {EX_SECURITY, "EX_SECURITY"},
        {EX_BAD_PARCELABLE, "EX_BAD_PARCELABLE"},
        {EX_ILLEGAL_ARGUMENT, "EX_ILLEGAL_ARGUMENT"},
        {EX_NULL_POINTER, "EX_NULL_POINTER"},
        {EX_ILLEGAL_STATE, "EX_ILLEGAL_STATE"},
        {EX_NETWORK_MAIN_THREAD, "EX_NETWORK_MAIN_THREAD"},
        {EX_UNSUPPORTED_OPERATION, "EX_UNSUPPORTED_OPERATION"},
        {EX_SERVICE_SPECIFIC, "EX_SERVICE_SPECIFIC"},
        {EX_PARCELABLE, "EX_PARCELABLE"},
        {EX_TRANSACTION_FAILED, "EX_TRANSACTION_FAILED"},
};

// A linear search whose null result means the value is not in the table, so it serves as a
// membership test too.
template <size_t N>
const char* nameOf(const Name (&names)[N], int32_t value) {
    for (const Name& n : names) {
        if (n.value == value) return n.name;
    }
    return nullptr;
}

// Values outside the known sets are pruned, so that nobody downstream meets one.
binder_exception_t pruned(binder_exception_t exception, binder_status_t* status) {
    // Must run before the next check, so that a replaced code also gets a status: 42 becomes
    // EX_TRANSACTION_FAILED with STATUS_FAILED_TRANSACTION.
    if (nameOf(kExceptions, exception) == nullptr) exception = EX_TRANSACTION_FAILED;
    if (exception == EX_TRANSACTION_FAILED) *status = STATUS_FAILED_TRANSACTION;
    return exception;
}

AStatus* newStatus(binder_exception_t exception, int32_t error, const char* message) {
    // A std::string must not be built from a null pointer, so no message is stored as an empty
    // one.
    return new AStatus{exception, error, message != nullptr ? message : ""};
}

}  // namespace

namespace android {
namespace binder_host {

binder_status_t prunedStatus(binder_status_t status) {
    return nameOf(kStatuses, status) != nullptr ? status : STATUS_UNKNOWN_ERROR;
}

}  // namespace binder_host
}  // namespace android

AStatus* AStatus_newOk() {
    return newStatus(EX_NONE, STATUS_OK, nullptr);
}

AStatus* AStatus_fromStatus(binder_status_t status) {
    status = android::binder_host::prunedStatus(status);
    // Tests the pruned status, so an unknown value ends as a failure with STATUS_UNKNOWN_ERROR.
    return newStatus(status == STATUS_OK ? EX_NONE : EX_TRANSACTION_FAILED, status, nullptr);
}

AStatus* AStatus_fromExceptionCode(binder_exception_t exception) {
    return AStatus_fromExceptionCodeWithMessage(exception, nullptr);
}

AStatus* AStatus_fromExceptionCodeWithMessage(binder_exception_t exception, const char* message) {
    // Stays STATUS_OK for a known exception other than EX_TRANSACTION_FAILED.
    binder_status_t status = STATUS_OK;
    exception = pruned(exception, &status);
    return newStatus(exception, status, message);
}

AStatus* AStatus_fromServiceSpecificError(int32_t serviceSpecific) {
    return AStatus_fromServiceSpecificErrorWithMessage(serviceSpecific, nullptr);
}

AStatus* AStatus_fromServiceSpecificErrorWithMessage(int32_t serviceSpecific, const char* message) {
    // An error of 0 still makes a failed status, since success depends on the exception alone.
    return newStatus(EX_SERVICE_SPECIFIC, serviceSpecific, message);
}

bool AStatus_isOk(const AStatus* status) {
    return status->exception == EX_NONE;
}

binder_exception_t AStatus_getExceptionCode(const AStatus* status) {
    return status->exception;
}

binder_status_t AStatus_getStatus(const AStatus* status) {
    // STATUS_OK here does not mean success: EX_ILLEGAL_STATE, for one, gives it too.
    return status->exception == EX_TRANSACTION_FAILED ? status->error : STATUS_OK;
}

int32_t AStatus_getServiceSpecificError(const AStatus* status) {
    return status->exception == EX_SERVICE_SPECIFIC ? status->error : 0;
}

const char* AStatus_getMessage(const AStatus* status) {
    // Points into the status, so it is valid only until the status is deleted.
    return status->message.c_str();
}

// As the platform words it: "No error", "Status(-129, EX_TRANSACTION_FAILED): 'DEAD_OBJECT: '",
// "Status(-8, EX_SERVICE_SPECIFIC): '5: boom'", "Status(-5, EX_ILLEGAL_STATE): 'why'".
const char* AStatus_getDescription(const AStatus* status) {
    // Copied to the heap even though it is constant, because the caller frees every description
    // the same way.
    if (status->exception == EX_NONE) return strdup("No error");
    std::string text = "Status(" + std::to_string(status->exception) + ", " +
                       nameOf(kExceptions, status->exception) + "): '";
    if (status->exception == EX_TRANSACTION_FAILED) {
        // The sizeof counts the terminator, hence 8 - 1 = 7, which turns STATUS_DEAD_OBJECT into
        // DEAD_OBJECT.
        constexpr size_t kPrefix = sizeof("STATUS_") - 1;
        text.append(nameOf(kStatuses, status->error) + kPrefix).append(": ");
    } else if (status->exception == EX_SERVICE_SPECIFIC) {
        text.append(std::to_string(status->error)).append(": ");
    }
    text.append(status->message).append("'");
    return strdup(text.c_str());
}

void AStatus_deleteDescription(const char* description) {
    // Pairs with strdup, so it must be free and not delete; null is accepted.
    free(const_cast<char*>(description));
}

void AStatus_delete(AStatus* status) {
    delete status;
}
