// A stand-in for facedebugd in the client's end-to-end tests; its one argument says how it
// behaves, under the names facedebugd serves:
//   refuse       facedebugd's own IDebugManager and IDebugHost, with an access policy that
//                serves one uid only, not the one it runs as: every caller the test starts is
//                refused, exactly as a caller of another user would be (and no root needed)
//   exit-in-set  an IDebugManager whose setOverrides ends the process before it answers
//   refuse-until-usr1
//                facedebugd's own services with its own policy, where every connection
//                accepted before a SIGUSR1 is taken as another user's (refused), and every
//                one after as what it is (served): a refused and a good client at once
// It serves until it is killed, and logs to standard error.
#include <android/binder_manager.h>
#include <binder_host/testing.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/service_names.h"
#include "facedebugd/host_service.h"
#include "facedebugd/manager_service.h"

namespace {

using ::aidl::com::orvane::face::debug::BnDebugManager;

// Every method but setOverrides is never called by the tests.
class ExitInSet : public BnDebugManager {
 public:
  ndk::ScopedStatus setOverrides(const std::vector<uint8_t>&, bool*) override { _exit(0); }
  ndk::ScopedStatus getOverrides(std::optional<std::vector<uint8_t>>*) override { return none(); }
  ndk::ScopedStatus clearOverrides(bool*) override { return none(); }
  ndk::ScopedStatus setUserOverrides(int32_t, const std::vector<uint8_t>&, bool*) override {
    return none();
  }
  ndk::ScopedStatus getUserOverrides(int32_t, std::optional<std::vector<uint8_t>>*) override {
    return none();
  }
  ndk::ScopedStatus clearUserOverrides(int32_t, bool*) override { return none(); }
  ndk::ScopedStatus setCombinedOverrides(int32_t, const std::vector<uint8_t>&, bool*) override {
    return none();
  }
  ndk::ScopedStatus getCombinedOverrides(int32_t, std::optional<std::vector<uint8_t>>*) override {
    return none();
  }
  ndk::ScopedStatus clearCombinedOverrides(int32_t, bool*) override { return none(); }

 private:
  static ndk::ScopedStatus none() {
    return ndk::ScopedStatus(AStatus_fromExceptionCode(EX_UNSUPPORTED_OPERATION));
  }
};

bool publish(const ndk::SpAIBinder& binder, const char* instance) {
  if (AServiceManager_addService(binder.get(), instance) == EX_NONE) return true;
  fprintf(stderr, "stand_in_service: cannot publish %s\n", instance);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: stand_in_service refuse|exit-in-set|refuse-until-usr1\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  facedebug_tools::openLog("stand_in_service", facedebug_tools::LogTarget::kStderr);
  // Kept for the life of the process, which ends by a signal or in setOverrides.
  static facedebugd::OverridesStore store;
  static facedebugd::CallbackRegistry registry;
  static facedebugd::StreamHost streams(-1, registry);
  const bool until_usr1 = strcmp(argv[1], "refuse-until-usr1") == 0;
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  if (until_usr1) {
    // Blocked before any thread starts, so that only sigwait() below takes it.
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    ABinderHost_setAcceptedPeerUidForTesting(static_cast<int64_t>(getuid()) + 4242);
    const auto policy = facedebugd::AccessPolicy::forService(getuid(), {});
    static auto manager = ndk::SharedRefBase::create<facedebugd::ManagerService>(store, policy);
    static auto host = ndk::SharedRefBase::create<facedebugd::HostService>(registry, streams, policy);
    if (!publish(manager->asBinder(), facedebug_tools::kManagerInstance) ||
        !publish(host->asBinder(), facedebug_tools::kHostInstance)) {
      return 69;
    }
  } else if (strcmp(argv[1], "refuse") == 0) {
    const facedebugd::AccessPolicy policy({getuid() + 4242});
    static auto manager = ndk::SharedRefBase::create<facedebugd::ManagerService>(store, policy);
    static auto host = ndk::SharedRefBase::create<facedebugd::HostService>(registry, streams, policy);
    if (!publish(manager->asBinder(), facedebug_tools::kManagerInstance) ||
        !publish(host->asBinder(), facedebug_tools::kHostInstance)) {
      return 69;
    }
  } else if (strcmp(argv[1], "exit-in-set") == 0) {
    static auto manager = ndk::SharedRefBase::create<ExitInSet>();
    if (!publish(manager->asBinder(), facedebug_tools::kManagerInstance)) return 69;
  } else {
    fprintf(stderr, "stand_in_service: unknown mode %s\n", argv[1]);
    return 2;
  }
  fprintf(stderr, "stand_in_service: serving\n");
  if (until_usr1) {
    int signal_number = 0;
    while (sigwait(&usr1, &signal_number) != 0) {
    }
    ABinderHost_setAcceptedPeerUidForTesting(-1);
    fprintf(stderr, "stand_in_service: callers from now on are who they are\n");
  }
  for (;;) pause();
}
