/*
 * Host stand-in: binder status codes and status objects.
 *
 * A status is either a transport status (binder_status_t: the call did not complete) or, when
 * the transport status is STATUS_OK, an exception code with an optional message that the
 * service returned (binder_exception_t: EX_NONE for a successful call).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/cdefs.h>

__BEGIN_DECLS

typedef int32_t binder_status_t;
typedef int32_t binder_exception_t;

enum {
    STATUS_OK = 0,
    STATUS_UNKNOWN_ERROR = (-2147483647 - 1),
    STATUS_NO_MEMORY = -12,
    STATUS_INVALID_OPERATION = -38,
    STATUS_BAD_VALUE = -22,
    STATUS_BAD_TYPE = (STATUS_UNKNOWN_ERROR + 1),
    STATUS_NAME_NOT_FOUND = -2,
    STATUS_PERMISSION_DENIED = -1,
    STATUS_NO_INIT = -19,
    STATUS_ALREADY_EXISTS = -17,
    STATUS_DEAD_OBJECT = -32,
    STATUS_FAILED_TRANSACTION = (STATUS_UNKNOWN_ERROR + 2),
    STATUS_BAD_INDEX = -75,
    STATUS_NOT_ENOUGH_DATA = -61,
    STATUS_WOULD_BLOCK = -11,
    STATUS_TIMED_OUT = -110,
    STATUS_UNKNOWN_TRANSACTION = -74,
    STATUS_FDS_NOT_ALLOWED = (STATUS_UNKNOWN_ERROR + 7),
    STATUS_UNEXPECTED_NULL = (STATUS_UNKNOWN_ERROR + 8),
};

enum {
    EX_NONE = 0,
    EX_SECURITY = -1,
    EX_BAD_PARCELABLE = -2,
    EX_ILLEGAL_ARGUMENT = -3,
    EX_NULL_POINTER = -4,
    EX_ILLEGAL_STATE = -5,
    EX_NETWORK_MAIN_THREAD = -6,
    EX_UNSUPPORTED_OPERATION = -7,
    EX_SERVICE_SPECIFIC = -8,
    EX_PARCELABLE = -9,
    EX_TRANSACTION_FAILED = -129,
};

typedef struct AStatus AStatus;

// Status values and exception codes other than those above become STATUS_UNKNOWN_ERROR and
// EX_TRANSACTION_FAILED, wherever they come from.
AStatus* AStatus_newOk(void);
// STATUS_OK gives an OK status; any other value an EX_TRANSACTION_FAILED status carrying it.
AStatus* AStatus_fromStatus(binder_status_t status);
// EX_TRANSACTION_FAILED carries STATUS_FAILED_TRANSACTION.
AStatus* AStatus_fromExceptionCode(binder_exception_t exception);
// |message| is copied; null means no message.
AStatus* AStatus_fromExceptionCodeWithMessage(binder_exception_t exception, const char* message);
// An EX_SERVICE_SPECIFIC status carrying |serviceSpecific|, and |message| (copied; null for
// none).
AStatus* AStatus_fromServiceSpecificError(int32_t serviceSpecific);
AStatus* AStatus_fromServiceSpecificErrorWithMessage(int32_t serviceSpecific, const char* message);
bool AStatus_isOk(const AStatus* status);
binder_exception_t AStatus_getExceptionCode(const AStatus* status);
// The transport status of an EX_TRANSACTION_FAILED status; STATUS_OK for any other.
binder_status_t AStatus_getStatus(const AStatus* status);
// The error of an EX_SERVICE_SPECIFIC status; 0 for any other.
int32_t AStatus_getServiceSpecificError(const AStatus* status);
// The message, or "" when there is none; valid as long as |status|.
const char* AStatus_getMessage(const AStatus* status);
// A line saying what |status| is, for logs; free it with AStatus_deleteDescription.
const char* AStatus_getDescription(const AStatus* status);
void AStatus_deleteDescription(const char* description);
void AStatus_delete(AStatus* status);

__END_DECLS
