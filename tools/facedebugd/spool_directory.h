// openSpoolDirectory: the spool, opened once, so that every later look-up, open and unlink
// happens relative to the directory that was checked, whatever is renamed over its path.
//
// Refused: a path whose last component is a symbolic link, anything that is not a
// directory, and a spool whose parent directory others may write without the sticky bit (who
// can write the parent can swap the spool for another directory, e.g. one of root's).
//
// Example:
//   ndk::ScopedFileDescriptor spool;
//   if (std::string error = openSpoolDirectory(path, &spool); !error.empty()) fail(error);
#pragma once

#include <string>

#include <ndk/binder_auto_utils.h>

namespace facedebugd {

// Empty string on success (with `*spool` open on the directory), else why it is refused.
[[nodiscard]] std::string openSpoolDirectory(const std::string& path,
                                             ndk::ScopedFileDescriptor* spool);

}  // namespace facedebugd
