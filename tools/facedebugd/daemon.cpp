// The facedebugd run: state, services, spool, signals, shutdown.
#include "facedebugd/daemon.h"

#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/services.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <aidl/com/orvane/face/debug/IDebugHost.h>
#include <aidl/com/orvane/face/debug/IDebugManager.h>

#include "common/log.h"
#include "common/service_names.h"
#include "facedebugd/callback_registry.h"
#include "facedebugd/host_service.h"
#include "facedebugd/manager_service.h"
#include "facedebugd/memory_upkeep.h"
#include "facedebugd/overrides_store.h"
#include "facedebugd/readiness.h"
#include "facedebugd/spool_directory.h"
#include "facedebugd/spool_watcher.h"
#include "facedebugd/state_file.h"
#include "facedebugd/stream_host.h"

namespace facedebugd {

using ::aidl::com::orvane::face::debug::IDebugHost;
using ::aidl::com::orvane::face::debug::IDebugManager;

using facedebug_tools::logError;
using facedebug_tools::logInfo;
using facedebug_tools::logWarning;

namespace {

// How long shutdown waits for callbacks that are in the middle of an onData call and still
// reading; one that has stopped reading is not waited for (see DeliveryLimits::stop_stall).
constexpr int kStopDeliveryWaitMs = 3000;

std::string describeException(binder_exception_t code) {
  switch (code) {
    // The platform has just logged the cause ("binder: ..."); these only say where it lies.
    case EX_ILLEGAL_ARGUMENT: return "the instance name or its socket path is refused (see above)";
    case EX_ILLEGAL_STATE: return "another process serves it already";
    case EX_SECURITY: return "the service directory is refused (see above)";
    case EX_TRANSACTION_FAILED: return "a system call failed (see the log)";
    default: return "exception " + std::to_string(code);
  }
}

// The directory that will hold the state file and its temporary files.
std::string checkStateDirectory(const std::string& state_file) {
  const size_t slash = state_file.rfind('/');
  const std::string directory = slash == std::string::npos ? "."
                                : slash == 0              ? "/"
                                                          : state_file.substr(0, slash);
  struct stat info {};
  if (stat(directory.c_str(), &info) != 0) {
    return "state file " + state_file + ": its directory " + directory + " cannot be used: " +
           strerror(errno);
  }
  if (!S_ISDIR(info.st_mode)) {
    return "state file " + state_file + ": " + directory + " is not a directory";
  }
  return {};
}

void notify(const std::string& state) {
  if (std::string error = notifyServiceManager(state); !error.empty()) {
    logWarning("cannot notify the service manager: %s", error.c_str());
  }
}

}  // namespace

int runDaemon(const DaemonOptions& options) {
  configureMalloc();  // before any thread starts
  // Only the main thread takes the stop signals, in sigwait; every thread started from here
  // on inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // SIGHUP stops cleanly too: everything the daemon reads is on its command line or saved
  // on every change, so there is nothing to re-read, and its logs go to descriptors that
  // need no reopening. Untreated, it would kill the daemon without its stop sequence.
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A client that vanishes mid-write must not kill the service.
  signal(SIGPIPE, SIG_IGN);

  OverridesState initial;
  OverridesStore::Saver saver;
  if (!options.state_file.empty()) {
    // Refused now rather than on the first change, which could then never be saved.
    if (std::string error = checkStateDirectory(options.state_file); !error.empty()) {
      logError("%s", error.c_str());
      return kExitConfig;
    }
    std::string error;
    switch (loadStateFile(options.state_file, &initial, &error)) {
      case LoadResult::kLoaded:
        logInfo("state loaded from %s: global %s, %zu user, %zu combined",
                options.state_file.c_str(), initial.global ? "set" : "absent",
                initial.user.size(), initial.combined.size());
        break;
      case LoadResult::kMissing:
        logInfo("no state file at %s yet; starting empty", options.state_file.c_str());
        break;
      case LoadResult::kRefused:
        logError("%s", error.c_str());
        return kExitConfig;
    }
    // What a save killed half-way left behind; nothing else writes these names.
    if (const size_t removed = removeStaleTemporaries(options.state_file); removed > 0) {
      logInfo("removed %zu unfinished save(s) of %s", removed, options.state_file.c_str());
    }
    saver = [path = options.state_file](const OverridesState& state) {
      return saveStateFile(path, state);
    };
  }
  OverridesStore store(std::move(initial), saver);

  ndk::ScopedFileDescriptor spool;
  if (!options.spool_dir.empty()) {
    if (std::string error = openSpoolDirectory(options.spool_dir, &spool); !error.empty()) {
      logError("%s", error.c_str());
      return kExitConfig;
    }
  }

  const AccessPolicy policy = AccessPolicy::forService(getuid(), options.allow_uids);
  CallbackRegistry registry;
  StreamHost streams(spool.get(), registry);
  auto manager = ndk::SharedRefBase::create<ManagerService>(store, policy);
  auto host = ndk::SharedRefBase::create<HostService>(registry, streams, policy);

  streams.start();
  SpoolWatcher watcher;
  if (!options.spool_dir.empty()) {
    if (std::string error = watcher.start(spool.get(), [&](const std::string& name) {
          streams.streamArrived(name);
        });
        !error.empty()) {
      logError("%s", error.c_str());
      streams.stop(0);
      return kExitConfig;
    }
  }

  const std::string manager_instance =
      std::string(IDebugManager::descriptor) + "/" + options.instance;
  const std::string host_instance = std::string(IDebugHost::descriptor) + "/" + options.instance;
  for (const std::string& instance : {manager_instance, host_instance}) {
    ndk::SpAIBinder binder =
        instance == manager_instance ? manager->asBinder() : host->asBinder();
    if (binder_exception_t rc = AServiceManager_addService(binder.get(), instance.c_str());
        rc != EX_NONE) {
      logError("cannot publish %s: %s", instance.c_str(), describeException(rc).c_str());
      watcher.stop();
      streams.stop(0);
      return kExitUnavailable;
    }
  }
  logInfo("serving %s and %s (state %s, spool %s)", manager_instance.c_str(), host_instance.c_str(),
          options.state_file.empty() ? "in memory" : options.state_file.c_str(),
          options.spool_dir.empty() ? "none" : options.spool_dir.c_str());
  notify("READY=1\nSTATUS=serving");

  MemoryTrimmer trimmer;
  trimmer.start(MemoryTrimmer::kInterval);

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  logInfo("%s received; stopping", strsignal(signal_number));
  notify("STOPPING=1");

  watcher.stop();
  if (!streams.stop(kStopDeliveryWaitMs)) {
    logWarning("a callback is still in a call (stalled, or not done within %d ms); stopping "
               "without waiting for it",
               kStopDeliveryWaitMs);
  }
  if (!options.state_file.empty()) {
    if (std::string error = store.save(); !error.empty()) {
      logError("final save failed: %s", error.c_str());
    } else {
      logInfo("state saved to %s", options.state_file.c_str());
    }
  }
  // _exit below skips the platform's own removal at exit.
  ABinderHost_removePublishedServices();
  logInfo("stopped");
  // Binder threads may still be serving: leave without running destructors under them. Every
  // change was saved before it was answered, so nothing is lost here.
  fflush(nullptr);
  _exit(kExitOk);
}

}  // namespace facedebugd
