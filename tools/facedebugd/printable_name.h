// printableName: a name from the file system or a peer, made safe for one log line.
//
// Every byte outside printable ASCII, and '%' itself, becomes "%XX" (upper-case hex), as the
// platform writes instance names into file names: a stream named "a\nstream b delivered" can
// then neither forge a second log line nor send escape sequences to an operator's terminal.
//
// Example:
//   logInfo("stream %s delivered", printableName(name).c_str());
#pragma once

#include <string>
#include <string_view>

namespace facedebugd {

std::string printableName(std::string_view name);

}  // namespace facedebugd
