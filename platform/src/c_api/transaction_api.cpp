// Transactions, dumps and shell commands on binders, and class association.
#include <android/binder_ibinder.h>
#include <binder_host/binder_host.h>

#include <new>
#include <utility>

#include "binder/binder.h"
#include "testing/observation.h"
#include "parcel/parcel.h"
#include "session/session.h"
#include "trace/trace.h"


using binder_host::Call;
using binder_host::enterCall;
using binder_host::injectedFailure;
using binder_host::observeCall;

extern "C" {

// Only a remote binder that has no class yet can gain one here, and only when its descriptor
// equals the class's; in the other cases the answer is whether the class already set is this very
// object.
bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz) {
  observeCall(Call::AIBinder_associateClass, binder == nullptr);
  if (binder == nullptr || clazz == nullptr) return false;
  binder_host::RemoteBinder* remote = binder_host::asRemote(binder);
  const AIBinder_Class* current = binder->clazz.load(std::memory_order_acquire);
  if (remote == nullptr || current != nullptr) return current == clazz;
  if (remote->descriptor != clazz->descriptor) return false;
  // Two threads may associate at once: the first class wins, and only it is "this class".
  if (remote->clazz.compare_exchange_strong(current, clazz, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
    return true;
  }
  // The failed exchange loaded the winner's class into `current`, so a thread that lost the race
  // to the same class still gets true.
  return current == clazz;
}

bool AIBinder_isAlive(const AIBinder* binder) {
  observeCall(Call::AIBinder_isAlive, binder == nullptr);
  if (binder == nullptr) return false;
  if (!binder->isRemote()) return true;
  return !static_cast<const binder_host::RemoteBinder*>(binder)->isDead();
}

binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in) {
  if (auto rc = enterCall(Call::AIBinder_prepareTransaction, binder == nullptr); rc != STATUS_OK) {
    return rc;
  }
  if (binder == nullptr || in == nullptr) return STATUS_UNEXPECTED_NULL;
  *in = nullptr;
  const AIBinder_Class* clazz = binder->clazz.load(std::memory_order_acquire);
  // The class supplies the descriptor for the interface token, so a binder must have one before a
  // request can be prepared.
  if (clazz == nullptr) return STATUS_INVALID_OPERATION;
  std::unique_ptr<AParcel> parcel(new (std::nothrow) AParcel);
  if (parcel == nullptr) return STATUS_NO_MEMORY;
  // A call to another process writes large data straight into memory it shares with it.
  if (binder_host::RemoteBinder* remote = binder_host::asRemote(binder)) {
    // Set before the first write, because reserve() hands the source to the buffer each time the
    // data grows.
    parcel->source = remote->session->sharedBytes();
  }
  if (auto rc = binder_host::writeInterfaceToken(parcel.get(), clazz->descriptor.c_str());
      rc != STATUS_OK) {
    // The parcel is freed on this path and `*in` stays null.
    return rc;
  }
  *in = parcel.release();
  return STATUS_OK;
}

// A failure does not return early here: the request must be consumed, `*out` cleared and the final
// status recorded on every path, so the steps share one `rc` and one observer pointer.
binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags) {
  binder_host::Observation* observer = binder_host::observer();
  if (observer != nullptr) binder_host::countCall(*observer, Call::AIBinder_transact, binder == nullptr);
  // The request is the platform's from here on, whatever happens next.
  std::unique_ptr<AParcel> request(in != nullptr ? std::exchange(*in, nullptr) : nullptr);
  if (out != nullptr) *out = nullptr;
  binder_status_t rc =
      observer != nullptr ? injectedFailure(*observer, Call::AIBinder_transact) : STATUS_OK;
  if (rc == STATUS_OK) {
    // Checked only after the request was taken, so a null binder or `out` still frees the caller's
    // parcel.
    if (binder == nullptr || request == nullptr || out == nullptr) {
      rc = STATUS_UNEXPECTED_NULL;
    } else {
      std::unique_ptr<AParcel> reply;
      // Built before transact(), since the move there leaves `request` empty.
      binder_host::CallTrace trace(binder_host::TraceDirection::kSend, binder, code, flags,
                                   request.get());
      try {
        rc = binder->transact(code, std::move(request), flags, &reply);
      } catch (const std::bad_alloc&) {
        // Turned into a status so that no exception crosses the C interface, and the trace and the
        // observer still see the outcome.
        rc = STATUS_NO_MEMORY;
      }
      trace.finish(rc, reply.get());
      // On failure any reply is freed with this scope and the caller keeps the null stored above.
      if (rc == STATUS_OK) *out = reply.release();
    }
  }
  if (observer != nullptr) binder_host::recordTransaction(*observer, binder, code, flags, rc);
  return rc;
}

binder_status_t AIBinder_dump(AIBinder* binder, int fd, const char** args, uint32_t numArgs) {
  if (auto rc = enterCall(Call::AIBinder_dump, binder == nullptr); rc != STATUS_OK) return rc;
  // Null `args` is accepted when `numArgs` is 0.
  if (binder == nullptr || (args == nullptr && numArgs != 0)) return STATUS_UNEXPECTED_NULL;
  // A dump has no transaction code or flags of its own: kDump stands in the code's place and the
  // argument count in that of the flags.
  binder_host::CallTrace trace(binder_host::TraceDirection::kSend, binder,
                               binder_host::TraceCommand::kDump, numArgs);
  try {
    const binder_status_t rc = binder->dump(fd, args, numArgs);
    trace.finish(rc, nullptr);
    return rc;
  } catch (const std::bad_alloc&) {
    return STATUS_NO_MEMORY;
  }
}

}  // extern "C"
