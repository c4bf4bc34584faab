// Finding facedebugd's services from the client, and turning a failed call into a message
// and an exit code.
#pragma once

#include <android/binder_status.h>

#include <memory>
#include <string>

#include <aidl/com/orvane/face/debug/IDebugHost.h>
#include <aidl/com/orvane/face/debug/IDebugManager.h>
#include <ndk/binder_auto_utils.h>

namespace facedebug_cli {

enum class Lookup { kNow, kWait };

// The service's binder, or null (with a message on standard error) when it is not running.
ndk::SpAIBinder findService(const char* instance, Lookup lookup);

std::shared_ptr<::aidl::com::orvane::face::debug::IDebugManager> connectManager(Lookup lookup);
std::shared_ptr<::aidl::com::orvane::face::debug::IDebugHost> connectHost(Lookup lookup);

// The status's text, e.g. "Status(-1, EX_SECURITY): 'permission denied for uid 65534'".
std::string describe(const ndk::ScopedStatus& status);

// Reports a failed call of `method` on standard error; returns kExitUnavailable when the
// service is gone, kExitCallFailed otherwise.
int reportFailure(const char* method, const ndk::ScopedStatus& status);

}  // namespace facedebug_cli
