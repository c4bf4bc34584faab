// The process's binder thread pool: starting it, its size, and joining it.
#include <android/binder_process.h>

#include "runtime/thread_pool.h"
#include "testing/observation.h"

using binder_host::Call;
using binder_host::observeCall;

extern "C" {

void ABinderProcess_startThreadPool(void) {
  observeCall(Call::ABinderProcess_startThreadPool);
  binder_host::ThreadPool::instance().start();
}

bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads) {
  observeCall(Call::ABinderProcess_setThreadPoolMaxThreadCount);
  return binder_host::ThreadPool::instance().setMaxThreads(numThreads);
}

void ABinderProcess_joinThreadPool(void) {
  observeCall(Call::ABinderProcess_joinThreadPool);
  binder_host::ThreadPool::instance().join();
}

}  // extern "C"
