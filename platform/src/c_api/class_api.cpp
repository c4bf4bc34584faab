/*
 * Makes binder classes and sets their optional parts. AIBinder_Class_define wraps a descriptor and
 * three required callbacks in a class and stores it in a process-wide list. The setters may run
 * while calls are served: the dump and shell handlers are atomic pointers that LocalBinder loads
 * at each use, and the name table is replaced under names_mutex, which describeCode() also takes.
 */
#include <binder_host/binder_host.h>

#include <memory>
#include <new>
#include <vector>

#include "binder/binder.h"
#include "testing/observation.h"

using binder_host::Call;
using binder_host::observeCall;

extern "C" {

AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                      AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact) {
  observeCall(Call::AIBinder_Class_define, interfaceDescriptor == nullptr);
  if (interfaceDescriptor == nullptr || onCreate == nullptr || onDestroy == nullptr ||
      onTransact == nullptr) {
    return nullptr;
  }
  // Classes live until the process ends, as on the device; the list keeps them reachable, so
  // that a leak checker does not report them.
  static binder_host::Mutex mutex{binder_host::LockLevel::kObject};
  static auto* classes = new std::vector<std::unique_ptr<AIBinder_Class>>;
  // No exception may leave through the C interface, so running out of memory, for the class or for
  // the list, becomes null.
  try {
    auto clazz = std::make_unique<AIBinder_Class>(interfaceDescriptor, onCreate, onDestroy,
                                                  onTransact);
    binder_host::MutexLock lock(mutex);
    // When the list grows, the unique_ptrs move but the classes do not, so pointers handed out
    // earlier stay valid.
    classes->push_back(std::move(clazz));
    return classes->back().get();
  } catch (...) {
    return nullptr;
  }
}

void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump) {
  observeCall(Call::AIBinder_Class_setOnDump, clazz == nullptr);
  // Storing null removes the handler: LocalBinder::dump() then returns STATUS_OK without calling
  // anything.
  if (clazz != nullptr) clazz->on_dump.store(onDump, std::memory_order_release);
}

void AIBinder_Class_setHandleShellCommand(AIBinder_Class* clazz,
                                          AIBinder_handleShellCommand handleShellCommand) {
  observeCall(Call::AIBinder_Class_setHandleShellCommand, clazz == nullptr);
  if (clazz != nullptr) clazz->on_shell_command.store(handleShellCommand, std::memory_order_release);
}

void AIBinder_Class_setTransactionCodeToFunctionNameMap(AIBinder_Class* clazz,
                                                        const char** transactionCodeToFunctionMap,
                                                        size_t length) {
  observeCall(Call::AIBinder_Class_setTransactionCodeToFunctionNameMap, clazz == nullptr);
  if (clazz == nullptr || (transactionCodeToFunctionMap == nullptr && length != 0)) return;
  try {
    // Built before the lock is taken, so that the copying does not hold up a reader of the names.
    std::vector<std::string> names;
    names.reserve(length);
    for (size_t i = 0; i < length; ++i) {
      const char* name = transactionCodeToFunctionMap[i];
      // Entry i names code FIRST_CALL_TRANSACTION + i. A null entry keeps its place as an empty
      // name; leaving it out would shift the names after it.
      names.emplace_back(name != nullptr ? name : "");
    }
    binder_host::MutexLock lock(clazz->names_mutex);
    clazz->function_names = std::move(names);
  } catch (...) {
    // Out of memory: the class keeps the table it had.
  }
}

const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz) {
  observeCall(Call::AIBinder_Class_getDescriptor, clazz == nullptr);
  return clazz == nullptr ? nullptr : clazz->descriptor.c_str();
}

}  // extern "C"
