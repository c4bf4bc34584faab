// Binder classes and objects of the binder C interface.
//
// A class (AIBinder_Class) names an interface by its descriptor and carries the callbacks
// that serve it. A local binder is an object of this process made with AIBinder_new; a
// remote binder stands for an object of another process. Binders are reference counted:
// every function that returns an AIBinder* hands the caller one strong reference, released
// with AIBinder_decStrong. Classes live until the process ends.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <android/binder_parcel.h>
#include <android/binder_status.h>

#if defined(__cplusplus)
extern "C" {
#endif

typedef uint32_t transaction_code_t;
typedef uint32_t binder_flags_t;

enum {
  FIRST_CALL_TRANSACTION = 0x00000001,
  LAST_CALL_TRANSACTION = 0x00ffffff,
};

enum {
  // The call returns once the transaction is accepted; there is no reply. It never waits for
  // the other process to read: a process that stops reading is cut off instead, and its
  // binders die.
  FLAG_ONEWAY = 0x01,
};

struct AIBinder_Class;
typedef struct AIBinder_Class AIBinder_Class;
struct AIBinder_Weak;
typedef struct AIBinder_Weak AIBinder_Weak;

// Called by AIBinder_new with its `args`; the result becomes the binder's user data.
typedef void* (*AIBinder_Class_onCreate)(void* args);
// Called with the user data when the binder's last strong reference goes.
typedef void (*AIBinder_Class_onDestroy)(void* userData);
// Serves one incoming transaction; `in` starts after the interface token.
typedef binder_status_t (*AIBinder_Class_onTransact)(AIBinder* binder, transaction_code_t code,
                                                     const AParcel* in, AParcel* out);
typedef binder_status_t (*AIBinder_onDump)(AIBinder* binder, int fd, const char** args,
                                           uint32_t numArgs);
typedef binder_status_t (*AIBinder_handleShellCommand)(AIBinder* binder, int in, int out, int err,
                                                       const char** argv, uint32_t argc);

// A new class, or null when an argument is null. The descriptor is copied.
BINDER_NDK_EXPORT AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                                        AIBinder_Class_onCreate onCreate,
                                                        AIBinder_Class_onDestroy onDestroy,
                                                        AIBinder_Class_onTransact onTransact);
BINDER_NDK_EXPORT void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump);
BINDER_NDK_EXPORT void AIBinder_Class_setHandleShellCommand(
    AIBinder_Class* clazz, AIBinder_handleShellCommand handleShellCommand);
// Entry n names the method of code n + FIRST_CALL_TRANSACTION. The names are copied.
BINDER_NDK_EXPORT void AIBinder_Class_setTransactionCodeToFunctionNameMap(
    AIBinder_Class* clazz, const char** transactionCodeToFunctionMap, size_t length);
// Borrowed; lives as long as the class. Null for a null class.
BINDER_NDK_EXPORT const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz);

// A new local binder of `clazz` with one strong reference for the caller; null for a null
// class.
BINDER_NDK_EXPORT AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args);
BINDER_NDK_EXPORT bool AIBinder_isRemote(const AIBinder* binder);
// False once the object behind a remote binder is gone.
BINDER_NDK_EXPORT bool AIBinder_isAlive(const AIBinder* binder);
// Writes the object's dump to `fd` through its class's dump callback (locally or remotely).
BINDER_NDK_EXPORT binder_status_t AIBinder_dump(AIBinder* binder, int fd, const char** args,
                                                uint32_t numArgs);

// Null: no-op.
BINDER_NDK_EXPORT void AIBinder_incStrong(AIBinder* binder);
// Null: no-op. Dropping the last reference to a remote binder tells its process, but never
// waits for that process to read.
BINDER_NDK_EXPORT void AIBinder_decStrong(AIBinder* binder);
// The strong count, or -1 for null. For tests and diagnostics only.
BINDER_NDK_EXPORT int32_t AIBinder_debugGetRefCount(AIBinder* binder);

// True when the binder is (now) of `clazz`: for a local binder, when it was made with it; for
// a remote one, when it was associated with it before or the remote object announced the same
// descriptor. False for null.
BINDER_NDK_EXPORT bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz);
// Borrowed; null for null or for a remote binder never associated.
BINDER_NDK_EXPORT const AIBinder_Class* AIBinder_getClass(AIBinder* binder);
// The user data of a local binder; null for a remote binder or null.
BINDER_NDK_EXPORT void* AIBinder_getUserData(AIBinder* binder);

// A new request parcel for `binder` (owned by the caller), carrying its class's interface
// token. STATUS_INVALID_OPERATION when the binder has no class.
BINDER_NDK_EXPORT binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in);
// Consumes *in on every path (it becomes null). On success *out is the reply owned by the
// caller (null for FLAG_ONEWAY). Returns the serving side's result or a transport failure.
BINDER_NDK_EXPORT binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code,
                                                    AParcel** in, AParcel** out,
                                                    binder_flags_t flags);

// A weak reference that never keeps `binder` alive; null for null.
BINDER_NDK_EXPORT AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder);
// Null: no-op.
BINDER_NDK_EXPORT void AIBinder_Weak_delete(AIBinder_Weak* weakBinder);
// A new strong reference owned by the caller, or null once the binder is gone.
BINDER_NDK_EXPORT AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder);

// Death notices. A recipient is a callback; linking it to a remote binder with a cookie asks
// for one call of onBinderDied(cookie), on a thread of the process's binder thread pool, when
// the process behind the binder exits or its connection breaks.
struct AIBinder_DeathRecipient;
typedef struct AIBinder_DeathRecipient AIBinder_DeathRecipient;
typedef void (*AIBinder_DeathRecipient_onBinderDied)(void* cookie);

// A new recipient owned by the caller; null for a null callback.
BINDER_NDK_EXPORT AIBinder_DeathRecipient* AIBinder_DeathRecipient_new(
    AIBinder_DeathRecipient_onBinderDied onBinderDied);
// Unlinks the recipient from every binder it is linked to: it never fires afterwards, also not
// for a death already under way on another thread once this returns. Null: no-op.
BINDER_NDK_EXPORT void AIBinder_DeathRecipient_delete(AIBinder_DeathRecipient* recipient);
// STATUS_OK once linked; STATUS_DEAD_OBJECT at once when the binder is already dead (no notice
// follows); STATUS_INVALID_OPERATION for a local binder, which cannot die apart from this
// process; STATUS_UNEXPECTED_NULL for a null binder or recipient. A link of the same recipient
// and cookie twice gives two notices.
BINDER_NDK_EXPORT binder_status_t AIBinder_linkToDeath(AIBinder* binder,
                                                       AIBinder_DeathRecipient* recipient,
                                                       void* cookie);
// Removes one link of `recipient` with `cookie`; STATUS_NAME_NOT_FOUND when there is none,
// STATUS_DEAD_OBJECT once the binder has died (its notices are then on their way or done).
BINDER_NDK_EXPORT binder_status_t AIBinder_unlinkToDeath(AIBinder* binder,
                                                         AIBinder_DeathRecipient* recipient,
                                                         void* cookie);
// STATUS_OK when the object answers; STATUS_DEAD_OBJECT once it is gone.
BINDER_NDK_EXPORT binder_status_t AIBinder_ping(AIBinder* binder);

// Inside a transaction handler: the user and process ids of the calling process, as the kernel
// reported them for its connection. Outside one: this process's own.
BINDER_NDK_EXPORT uid_t AIBinder_getCallingUid(void);
BINDER_NDK_EXPORT pid_t AIBinder_getCallingPid(void);

#if defined(__cplusplus)
}  // extern "C"
#endif
