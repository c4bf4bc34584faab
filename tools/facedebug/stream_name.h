// The name a saved stream keeps: the spool file's own name, as the descriptor that onData
// lends still names it, when that name is safe to use inside the output directory.
//
// Safe means one plain path component: no '/', not "." or "..", not hidden (the listener's own
// partial files are hidden), no control characters (the name goes into one output line), at
// most 255 bytes. Anything else gives an empty name, and the saver falls back to
// "stream-NNNN". So no name that a producer chose can lead a file out of --out.
#pragma once

#include <string>

namespace facedebug_cli {

// The safe name of the file that `link_target` names (what /proc/self/fd/N reads, e.g.
// "/var/spool/facedebug/capture-7.bin", with " (deleted)" once it is gone), or empty.
std::string safeStreamName(const std::string& link_target);

// The safe name of the file open on `fd`, or empty.
std::string streamNameOf(int fd);

}  // namespace facedebug_cli
