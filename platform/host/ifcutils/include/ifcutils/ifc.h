/*
 * Host stand-in: the TCP ACK priority switch of the platform's interface library.
 */
#pragma once

#include <sys/cdefs.h>

__BEGIN_DECLS

int ifc_enable_ack_prio(int enable);

__END_DECLS
