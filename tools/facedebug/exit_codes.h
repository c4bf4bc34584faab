// The exit codes of facedebug, as scripts see them.
#pragma once

namespace facedebug_cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitCallFailed = 1;    // the service answered with an error status
inline constexpr int kExitUsage = 2;         // bad options or arguments
inline constexpr int kExitAbsent = 3;        // no such blob (get), nothing to clear (clear)
inline constexpr int kExitUnavailable = 69;  // EX_UNAVAILABLE: the service is not running or died

}  // namespace facedebug_cli
