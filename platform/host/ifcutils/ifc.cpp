#include <android/log.h>
#include <ifcutils/ifc.h>

// The host has no TCP ACK priority switch; the call is only recorded in the log.
int ifc_enable_ack_prio(int enable) {
    __android_log_print(ANDROID_LOG_INFO, "ifcutils", "ifc_enable_ack_prio %d", enable);
    return 0;
}
