// The subcommands of facedebug.
#include "facedebug/commands.h"

#include <android/binder_ibinder.h>
#include <android/binder_process.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/service_names.h"
#include "facedebug/exit_codes.h"
#include "facedebug/stream_saver.h"

namespace facedebug_cli {

using ::aidl::com::orvane::face::debug::IDebugHost;
using ::aidl::com::orvane::face::debug::IDebugManager;
using Blob = std::vector<uint8_t>;

namespace {

bool readAll(int fd, Blob* out) {
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    out->insert(out->end(), buffer, buffer + got);
  }
}

bool writeAll(int fd, const Blob& blob) {
  size_t done = 0;
  while (done < blob.size()) {
    const ssize_t written = write(fd, blob.data() + done, blob.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

std::string familyName(const OverridesCommand& command) {
  if (command.user) return "user " + std::to_string(*command.user) + " overrides";
  if (command.combined) return "combined overrides of user " + std::to_string(*command.combined);
  return "global overrides";
}

int overridesGet(IDebugManager& manager, const OverridesCommand& command) {
  std::optional<Blob> blob;
  const char* method = command.user       ? "getUserOverrides"
                       : command.combined ? "getCombinedOverrides"
                                          : "getOverrides";
  ndk::ScopedStatus status = command.user       ? manager.getUserOverrides(*command.user, &blob)
                             : command.combined ? manager.getCombinedOverrides(*command.combined, &blob)
                                                : manager.getOverrides(&blob);
  if (!AStatus_isOk(status.get())) return reportFailure(method, status);
  if (!blob) {
    fprintf(stderr, "facedebug: no %s set\n", familyName(command).c_str());
    return kExitAbsent;
  }
  int fd = STDOUT_FILENO;
  if (command.file != "-") {
    fd = open(command.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      fprintf(stderr, "facedebug: cannot write %s: %s\n", command.file.c_str(), strerror(errno));
      return kExitUsage;
    }
  }
  const bool written = writeAll(fd, *blob);
  if (fd != STDOUT_FILENO && close(fd) != 0) return kExitCallFailed;
  if (!written) {
    fprintf(stderr, "facedebug: writing %s: %s\n", command.file.c_str(), strerror(errno));
    return kExitCallFailed;
  }
  return kExitOk;
}

int overridesSet(IDebugManager& manager, const OverridesCommand& command) {
  Blob blob;
  int fd = STDIN_FILENO;
  if (command.file != "-") {
    fd = open(command.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      fprintf(stderr, "facedebug: cannot read %s: %s\n", command.file.c_str(), strerror(errno));
      return kExitUsage;
    }
  }
  const bool read_ok = readAll(fd, &blob);
  if (fd != STDIN_FILENO) close(fd);
  if (!read_ok) {
    fprintf(stderr, "facedebug: reading %s: %s\n", command.file.c_str(), strerror(errno));
    return kExitUsage;
  }
  bool accepted = false;
  const char* method = command.user       ? "setUserOverrides"
                       : command.combined ? "setCombinedOverrides"
                                          : "setOverrides";
  ndk::ScopedStatus status =
      command.user       ? manager.setUserOverrides(*command.user, blob, &accepted)
      : command.combined ? manager.setCombinedOverrides(*command.combined, blob, &accepted)
                         : manager.setOverrides(blob, &accepted);
  if (!AStatus_isOk(status.get())) return reportFailure(method, status);
  if (!accepted) {
    fprintf(stderr, "facedebug: %s: the service did not accept the %s\n", method,
            familyName(command).c_str());
    return kExitCallFailed;
  }
  fprintf(stderr, "facedebug: %s set (%zu bytes)\n", familyName(command).c_str(), blob.size());
  return kExitOk;
}

int overridesClear(IDebugManager& manager, const OverridesCommand& command) {
  bool cleared = false;
  const char* method = command.user       ? "clearUserOverrides"
                       : command.combined ? "clearCombinedOverrides"
                                          : "clearOverrides";
  ndk::ScopedStatus status = command.user       ? manager.clearUserOverrides(*command.user, &cleared)
                             : command.combined ? manager.clearCombinedOverrides(*command.combined, &cleared)
                                                : manager.clearOverrides(&cleared);
  if (!AStatus_isOk(status.get())) return reportFailure(method, status);
  if (!cleared) {
    fprintf(stderr, "facedebug: no %s to clear\n", familyName(command).c_str());
    return kExitAbsent;
  }
  fprintf(stderr, "facedebug: %s cleared\n", familyName(command).c_str());
  return kExitOk;
}

bool prepareOutDir(const std::string& out_dir) {
  if (mkdir(out_dir.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "facedebug: cannot create %s: %s\n", out_dir.c_str(), strerror(errno));
    return false;
  }
  struct stat info {};
  if (stat(out_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    fprintf(stderr, "facedebug: %s is not a directory\n", out_dir.c_str());
    return false;
  }
  return true;
}

std::atomic<bool> g_host_died{false};
void onHostDied(void* /*cookie*/) { g_host_died.store(true); }

// Blocks SIGINT and SIGTERM in every thread, so that the command's thread can take them with
// sigtimedwait and leave cleanly (unregistering first).
sigset_t blockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

bool stopSignalPending(const sigset_t& signals, int wait_ms) {
  const timespec timeout{wait_ms / 1000, static_cast<long>(wait_ms % 1000) * 1000000};
  return sigtimedwait(&signals, nullptr, &timeout) > 0;
}

// One binder thread takes the callback's calls one after another, in the order they arrive:
// a stream's calls belong together, and saving streams one at a time is all a listener needs.
void serveCallbacksOnOneThread() { (void)ABinderProcess_setThreadPoolMaxThreadCount(1); }

}  // namespace

int runOverrides(const OverridesCommand& command, Lookup lookup) {
  std::shared_ptr<IDebugManager> manager = connectManager(lookup);
  if (manager == nullptr) return kExitUnavailable;
  switch (command.action) {
    case OverridesAction::kGet: return overridesGet(*manager, command);
    case OverridesAction::kSet: return overridesSet(*manager, command);
    case OverridesAction::kClear: return overridesClear(*manager, command);
  }
  return kExitUsage;
}

int runListen(const std::string& out_dir, uint64_t count, Lookup lookup) {
  if (!prepareOutDir(out_dir)) return kExitUsage;
  const sigset_t signals = blockStopSignals();
  serveCallbacksOnOneThread();  // before the first connection starts the pool
  std::shared_ptr<IDebugHost> host = connectHost(lookup);
  if (host == nullptr) return kExitUnavailable;
  ABinderProcess_startThreadPool();

  AIBinder_DeathRecipient* recipient = AIBinder_DeathRecipient_new(&onHostDied);
  (void)AIBinder_linkToDeath(host->asBinder().get(), recipient, nullptr);

  auto saver = ndk::SharedRefBase::create<StreamSaver>(out_dir);
  if (ndk::ScopedStatus status = host->registerCallback(saver); !AStatus_isOk(status.get())) {
    AIBinder_DeathRecipient_delete(recipient);
    return reportFailure("registerCallback", status);
  }
  fprintf(stderr, "facedebug: listening; saving streams into %s%s\n", out_dir.c_str(),
          count > 0 ? "" : " (Ctrl-C to stop)");

  int code = kExitOk;
  for (;;) {
    if (count > 0 && saver->saved() >= count) break;
    if (g_host_died.load()) {
      fprintf(stderr, "facedebug: the service went away\n");
      code = kExitUnavailable;
      break;
    }
    if (stopSignalPending(signals, 100)) break;
  }
  if (code == kExitOk) {
    ndk::ScopedStatus status = host->unregister();
    if (!AStatus_isOk(status.get())) code = reportFailure("unregister", status);
  }
  AIBinder_DeathRecipient_delete(recipient);
  fprintf(stderr, "facedebug: %llu stream(s) saved\n",
          static_cast<unsigned long long>(saver->saved()));
  return code;
}

int runDrain(const std::string& out_dir, int quiet_ms, Lookup lookup) {
  if (!prepareOutDir(out_dir)) return kExitUsage;
  serveCallbacksOnOneThread();
  std::shared_ptr<IDebugHost> host = connectHost(lookup);
  if (host == nullptr) return kExitUnavailable;
  ABinderProcess_startThreadPool();
  auto saver = ndk::SharedRefBase::create<StreamSaver>(out_dir);
  if (ndk::ScopedStatus status = host->consumeLatentStreams(saver); !AStatus_isOk(status.get())) {
    return reportFailure("consumeLatentStreams", status);
  }
  // The call is one-way: the service says neither how many streams wait nor when it is done,
  // so the drain ends once streams stop coming.
  saver->waitQuiet(std::chrono::milliseconds(quiet_ms),
                   std::chrono::steady_clock::now() + std::chrono::minutes(10));
  fprintf(stderr, "facedebug: %llu waiting stream(s) saved\n",
          static_cast<unsigned long long>(saver->saved()));
  return kExitOk;
}

int runInfo(Lookup lookup) {
  int code = kExitOk;
  const auto report = [&](const char* instance, auto connect) {
    auto service = connect(lookup);
    if (service == nullptr) {
      printf("%s: not running\n", instance);
      code = kExitUnavailable;
      return;
    }
    ndk::SpAIBinder binder = service->asBinder();
    const AIBinder_Class* clazz = AIBinder_getClass(binder.get());
    int32_t version = 0;
    std::string hash;
    ndk::ScopedStatus version_status = service->getInterfaceVersion(&version);
    ndk::ScopedStatus hash_status = service->getInterfaceHash(&hash);
    printf("%s: running\n", instance);
    printf("  descriptor: %s\n", clazz != nullptr ? AIBinder_Class_getDescriptor(clazz) : "?");
    if (AStatus_isOk(version_status.get())) {
      printf("  version: %d\n", version);
    } else {
      printf("  version: unavailable (%s)\n", describe(version_status).c_str());
      code = kExitCallFailed;
    }
    if (AStatus_isOk(hash_status.get())) {
      printf("  hash: %s\n", hash.c_str());
    } else {
      printf("  hash: unavailable (%s)\n", describe(hash_status).c_str());
      code = kExitCallFailed;
    }
  };
  report(facedebug_tools::kManagerInstance, connectManager);
  report(facedebug_tools::kHostInstance, connectHost);
  return code;
}

int runDump(Lookup lookup) {
  int code = kExitOk;
  for (const char* instance : {facedebug_tools::kManagerInstance, facedebug_tools::kHostInstance}) {
    ndk::SpAIBinder binder = findService(instance, lookup);
    if (binder.get() == nullptr) {
      code = kExitUnavailable;
      continue;
    }
    fflush(stdout);
    if (binder_status_t rc = AIBinder_dump(binder.get(), STDOUT_FILENO, nullptr, 0);
        rc != STATUS_OK) {
      fprintf(stderr, "facedebug: dump of %s failed: %d\n", instance, rc);
      code = rc == STATUS_DEAD_OBJECT ? kExitUnavailable : kExitCallFailed;
    }
  }
  return code;
}

}  // namespace facedebug_cli
