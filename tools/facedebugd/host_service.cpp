// HostService: IDebugHost over the callback registry and the stream host.
#include "facedebugd/host_service.h"

#include <android/binder_ibinder.h>
#include <unistd.h>

#include <cstdio>

#include "common/log.h"

namespace facedebugd {

using facedebug_tools::logInfo;
using facedebug_tools::logWarning;

// Answers IDebugHost calls by checking the calling uid first, then passing the work to the
// callback registry or the stream host with the caller's pid as the owner. The one-way methods
// return an OK status on each path, so success, refusal and a null callback differ only in the
// log. The refusal log and the refusal bound are shared by the three methods, so refusals of
// different methods count together.
bool HostService::allowed(const char* method) const {
  const uid_t uid = AIBinder_getCallingUid();
  if (policy_.allows(uid)) return true;
  if (uint64_t left_out = 0; refusals_.admit(RefusalLog::Clock::now(), &left_out)) {
    logWarning("IDebugHost.%s refused: permission denied for uid %u (pid %d)%s", method,
               static_cast<unsigned>(uid), static_cast<int>(AIBinder_getCallingPid()),
               RefusalLog::leftOutNote(left_out).c_str());
  }
  // Runs for a refusal that got no log line too, so the bound does not depend on the log's rate.
  cutOffIfRepeated(bound_, "IDebugHost");
  return false;
}

ndk::ScopedStatus HostService::registerCallback(const Callback& callback) {
  if (!allowed("registerCallback")) return ndk::ScopedStatus(AStatus_newOk());
  const pid_t pid = AIBinder_getCallingPid();
  // Tested after the access check, so a refused caller's null callback is logged as a refusal
  // only.
  if (callback == nullptr) {
    logWarning("IDebugHost.registerCallback from pid %d: null callback ignored",
               static_cast<int>(pid));
    return ndk::ScopedStatus(AStatus_newOk());
  }
  // A false result is no error for the caller: a repeated registration leaves the registry as it
  // was.
  if (registry_.add(callback, pid)) {
    logInfo("callback registered by pid %d (%zu registered)", static_cast<int>(pid),
            registry_.size());
  } else {
    logInfo("callback of pid %d already registered, or gone", static_cast<int>(pid));
  }
  return ndk::ScopedStatus(AStatus_newOk());
}

ndk::ScopedStatus HostService::unregister() {
  if (!allowed("unregister")) return ndk::ScopedStatus(AStatus_newOk());
  const pid_t pid = AIBinder_getCallingPid();
  // Ownership goes by process, not by callback: a process that registered three callbacks loses
  // all three with one call. Zero removed is a normal outcome.
  const size_t removed = registry_.removeOwnedBy(pid);
  logInfo("unregister from pid %d: %zu callback(s) removed", static_cast<int>(pid), removed);
  return ndk::ScopedStatus(AStatus_newOk());
}

ndk::ScopedStatus HostService::consumeLatentStreams(const Callback& callback) {
  if (!allowed("consumeLatentStreams")) return ndk::ScopedStatus(AStatus_newOk());
  const pid_t pid = AIBinder_getCallingPid();
  if (callback == nullptr) {
    logWarning("IDebugHost.consumeLatentStreams from pid %d: null callback ignored",
               static_cast<int>(pid));
    return ndk::ScopedStatus(AStatus_newOk());
  }
  streams_.consumeLatent(callback, pid);
  return ndk::ScopedStatus(AStatus_newOk());
}

binder_status_t HostService::dump(int fd, const char** /*args*/, uint32_t /*numArgs*/) {
  // Tested directly rather than through allowed(), because a dump can tell its caller about the
  // refusal through fd, and it adds nothing to the refusal log or bound.
  if (!policy_.allows(AIBinder_getCallingUid())) {
    dprintf(fd, "permission denied\n");
    return STATUS_OK;
  }
  dprintf(fd, "IDebugHost (facedebugd, pid %d)\n", static_cast<int>(getpid()));
  // The count and the list below come from this one copy, so they agree even if callbacks come and
  // go while the text is written.
  const auto callbacks = registry_.snapshot();
  dprintf(fd, "  callbacks: %zu\n", callbacks.size());
  for (const auto& entry : callbacks) {
    dprintf(fd, "    #%llu registered by pid %d\n", static_cast<unsigned long long>(entry.id),
            static_cast<int>(entry.owner_pid));
  }
  dprintf(fd, "  latent streams: %zu\n", streams_.latentCount());
  dprintf(fd, "  streams delivered: %llu\n",
          static_cast<unsigned long long>(streams_.deliveredCount()));
  return STATUS_OK;
}

}  // namespace facedebugd
