#include <android/binder_status.h>

#include <string>

struct AStatus {
    binder_exception_t exception;
    binder_status_t status;
    std::string message;
};

namespace {

AStatus* newStatus(binder_exception_t exception, binder_status_t status, const char* message) {
    return new AStatus{exception, status, message != nullptr ? message : ""};
}

}  // namespace

AStatus* AStatus_newOk() {
    return newStatus(EX_NONE, STATUS_OK, nullptr);
}

AStatus* AStatus_fromStatus(binder_status_t status) {
    return newStatus(status == STATUS_OK ? EX_NONE : EX_TRANSACTION_FAILED, status, nullptr);
}

AStatus* AStatus_fromExceptionCode(binder_exception_t exception) {
    return newStatus(exception, STATUS_OK, nullptr);
}

AStatus* AStatus_fromExceptionCodeWithMessage(binder_exception_t exception, const char* message) {
    return newStatus(exception, STATUS_OK, message);
}

bool AStatus_isOk(const AStatus* status) {
    return status->exception == EX_NONE;
}

binder_exception_t AStatus_getExceptionCode(const AStatus* status) {
    return status->exception;
}

binder_status_t AStatus_getStatus(const AStatus* status) {
    return status->status;
}

const char* AStatus_getMessage(const AStatus* status) {
    return status->message.c_str();
}

void AStatus_delete(AStatus* status) {
    delete status;
}
