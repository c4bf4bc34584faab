// Finding facedebugd's services (or any service of the directory) from the client, and turning
// a failed call into a message and an exit code.
#pragma once

#include <android/binder_status.h>

#include <chrono>
#include <memory>
#include <string>

#include <aidl/com/orvane/face/debug/IDebugHost.h>
#include <aidl/com/orvane/face/debug/IDebugManager.h>
#include <ndk/binder_auto_utils.h>

namespace facedebug_cli {

// How a command looks its services up: at once, or waiting for them to appear until one
// deadline shared by every lookup of the command (so `--wait info` waits once, not once per
// service).
struct Lookup {
  bool wait = false;
  std::chrono::steady_clock::time_point deadline{};

  static Lookup now() { return {}; }
  // Waits up to BINDER_SERVICE_WAIT_MS (default 5000) from this call.
  static Lookup waitFromNow();
};

// The instances a command speaks to: facedebugd's by default, or those that --instance or
// --manager-instance / --host-instance name.
struct Instances {
  std::string manager;
  std::string host;
  static Instances defaults();
  // Both interfaces' descriptors with "/name".
  static Instances named(const std::string& name);
};

// The service's binder, or null (with a message on standard error, unless `quiet`) when it is
// not running.
enum class Report { kMessage, kQuiet };
ndk::SpAIBinder findService(const std::string& instance, const Lookup& lookup,
                            Report report = Report::kMessage);

// "service NAME is not running (...)" on standard error.
void reportNotRunning(const std::string& instance);

std::shared_ptr<::aidl::com::orvane::face::debug::IDebugManager> connectManager(
    const std::string& instance, const Lookup& lookup);
std::shared_ptr<::aidl::com::orvane::face::debug::IDebugHost> connectHost(
    const std::string& instance, const Lookup& lookup);

// The status's text, e.g. "Status(-1, EX_SECURITY): 'permission denied for uid 65534'".
std::string describe(const ndk::ScopedStatus& status);

// Reports a failed call of `method` on standard error; returns kExitUnavailable when the
// service is gone, kExitCallFailed otherwise.
int reportFailure(const char* method, const ndk::ScopedStatus& status);

}  // namespace facedebug_cli
