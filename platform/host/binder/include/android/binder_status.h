/*
 * Host stand-in: binder status codes and status objects.
 */
#pragma once

#include <stdint.h>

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
    STATUS_PERMISSION_DENIED = -1,
    STATUS_DEAD_OBJECT = -32,
    STATUS_FAILED_TRANSACTION = (STATUS_UNKNOWN_ERROR + 2),
    STATUS_UNKNOWN_TRANSACTION = -74,
};

enum {
    EX_NONE = 0,
    EX_SECURITY = -1,
    EX_ILLEGAL_ARGUMENT = -3,
    EX_ILLEGAL_STATE = -5,
    EX_TRANSACTION_FAILED = -129,
};

typedef struct AStatus AStatus;

AStatus* AStatus_newOk(void);
AStatus* AStatus_fromStatus(binder_status_t status);
AStatus* AStatus_fromExceptionCode(binder_exception_t exception);
bool AStatus_isOk(const AStatus* status);
binder_exception_t AStatus_getExceptionCode(const AStatus* status);
binder_status_t AStatus_getStatus(const AStatus* status);
void AStatus_delete(AStatus* status);

__END_DECLS
