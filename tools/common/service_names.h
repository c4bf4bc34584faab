// The instance names under which facedebugd publishes its two services.
#pragma once

namespace facedebug_tools {

inline constexpr char kManagerInstance[] = "com.orvane.face.debug.IDebugManager/default";
inline constexpr char kHostInstance[] = "com.orvane.face.debug.IDebugHost/default";

}  // namespace facedebug_tools
