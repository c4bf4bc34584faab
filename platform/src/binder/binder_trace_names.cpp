// What a trace line names of a binder (trace/trace.h), read here so that tracing needs none of
// a binder's internals.
#include <cstdio>

#include "binder/binder.h"
#include "trace/trace.h"

namespace binder_host::internal {

TraceTarget traceTargetOf(const AIBinder* binder) noexcept {
  return TraceTarget{binder->isRemote(), binder->clazz.load(std::memory_order_acquire)};
}

const char* describeCode(const AIBinder_Class* clazz, transaction_code_t code, char* method,
                         size_t size) noexcept {
  // The names are read under the class's lock: a table may be set while calls run.
  MutexLock lock(clazz->names_mutex);
  const size_t index = code - FIRST_CALL_TRANSACTION;
  if (code >= FIRST_CALL_TRANSACTION && index < clazz->function_names.size()) {
    snprintf(method, size, "%s", clazz->function_names[index].c_str());
  }
  return clazz->descriptor.c_str();
}

}  // namespace binder_host::internal
