/*
 * Host stand-in: binder objects.
 *
 * A binder object is either local (made by AIBinder_new from a class; its transactions run the
 * class's onTransact in this process) or remote (a proxy for a service reached over its host
 * socket, see binder_manager.h). Objects are reference counted: a strong reference keeps the
 * object alive; a weak reference (AIBinder_Weak) only allows promoting back to a strong one
 * while a strong reference is still held elsewhere.
 */
#pragma once

#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/cdefs.h>

__BEGIN_DECLS

typedef uint32_t transaction_code_t;
typedef uint32_t binder_flags_t;

// The codes a caller may send and a class's onTransact serves; the library sends and answers a
// few codes outside it itself.
enum {
    FIRST_CALL_TRANSACTION = 0x00000001,
    LAST_CALL_TRANSACTION = 0x00ffffff,
};

// A one-way call returns once it is sent, with an empty reply.
#define FLAG_ONEWAY 0x01
// Asks for the transaction's buffers to be zeroed once used; the host keeps none.
#define FLAG_CLEAR_BUF 0x20

typedef struct AIBinder AIBinder;
typedef struct AIBinder_Weak AIBinder_Weak;
typedef struct AIBinder_Class AIBinder_Class;

// Makes the user data of a new local object from the |args| given to AIBinder_new.
typedef void* (*AIBinder_Class_onCreate)(void* args);
// Releases that user data when the last strong reference goes.
typedef void (*AIBinder_Class_onDestroy)(void* userData);
// Serves one transaction; |in| is positioned after the interface token, which has already been
// checked against the class's descriptor.
typedef binder_status_t (*AIBinder_Class_onTransact)(AIBinder* binder, transaction_code_t code,
                                                     const AParcel* in, AParcel* out);

// Writes the state of a local object into |fd| for a dump request; |args| are the caller's.
typedef binder_status_t (*AIBinder_onDump)(AIBinder* binder, int fd, const char** args,
                                           uint32_t numArgs);
// Serves a shell command on the given descriptors.
typedef binder_status_t (*AIBinder_handleShellCommand)(AIBinder* binder, int in, int out, int err,
                                                       const char** argv, uint32_t argc);

// Classes live for the rest of the process. Null when an argument is null.
AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                      AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact);
const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz);
// What a dump request to a local object of the class runs; without one it writes nothing.
void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump);
// Accepted; the host transport carries no shell command to run it.
void AIBinder_Class_setHandleShellCommand(AIBinder_Class* clazz,
                                          AIBinder_handleShellCommand handleShellCommand)
        __attribute__((weak));
// Names of the transactions, |map|[i] for code FIRST_CALL_TRANSACTION + i; |map| is kept, not
// copied, and must outlive the class.
void AIBinder_Class_setTransactionCodeToFunctionNameMap(AIBinder_Class* clazz, const char** map,
                                                        size_t length);

// A new local object with one strong reference.
AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args);
// False for null.
bool AIBinder_isRemote(const AIBinder* binder);
// Sets the class of a remote object (whose transactions then carry that class's interface
// token) when the service's descriptor is the class's; true when it was set, or the object
// already had a class of that descriptor (which it keeps). For a local object, true only when it
// is of that very class.
bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz);
// Null for null.
const AIBinder_Class* AIBinder_getClass(AIBinder* binder);
// The user data of a local object; null for a remote one.
void* AIBinder_getUserData(AIBinder* binder);

// Both do nothing with null.
void AIBinder_incStrong(AIBinder* binder);
void AIBinder_decStrong(AIBinder* binder);

// Has the object write its state into |fd|: a local one runs its class's onDump (its result
// pruned as a transaction's), a remote one sends |fd| with the request and the service writes
// into it. STATUS_PERMISSION_DENIED when the service refuses the caller.
binder_status_t AIBinder_dump(AIBinder* binder, int fd, const char** args, uint32_t numArgs);
// STATUS_OK when the object answers: a local one always, a remote one when its service has its
// connection open (STATUS_DEAD_OBJECT once the service closed it).
binder_status_t AIBinder_ping(AIBinder* binder);

// A new parcel holding the interface token of |binder|'s class, ready for the arguments; it can
// be sent to |binder| only.
binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in);
// Sends |*in| and stores the reply parcel in |*out|. |*in| is taken whatever the outcome
// (deleted, and set to null). Checked in this order: a code outside FIRST_CALL_TRANSACTION to
// LAST_CALL_TRANSACTION gives STATUS_UNKNOWN_TRANSACTION; a flag other than FLAG_ONEWAY,
// FLAG_CLEAR_BUF and FLAG_PRIVATE_LOCAL STATUS_BAD_VALUE; a null binder, parcel or |out|
// STATUS_UNEXPECTED_NULL; a parcel not prepared for |binder| STATUS_BAD_VALUE. Local objects are
// called directly; remote ones one call at a time over their connection.
binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags);

AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder);
void AIBinder_Weak_delete(AIBinder_Weak* weakBinder);
// A new strong reference, or null when the object has no strong reference left.
AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder);

__END_DECLS
