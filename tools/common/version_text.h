// What `--version` prints for both tools: the package's version and the interface version and
// hash that this build speaks, e.g.
//   facedebug 4.0.0 (com.orvane.face.debug interface version 4, hash 425eecd8...)
#pragma once

#include <string>

#include <aidl/com/orvane/face/debug/IDebugManager.h>

namespace facedebug_tools {

inline std::string versionText(const char* tool) {
  using ::aidl::com::orvane::face::debug::IDebugManager;
  return std::string(tool) + " " FACEDEBUG_PACKAGE_VERSION " (com.orvane.face.debug interface version " +
         std::to_string(IDebugManager::version) + ", hash " + IDebugManager::hash + ")";
}

}  // namespace facedebug_tools
