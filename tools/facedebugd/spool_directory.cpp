// openSpoolDirectory: the checks on the spool and its parent.
#include "facedebugd/spool_directory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "facedebugd/printable_name.h"

namespace facedebugd {

std::string openSpoolDirectory(const std::string& path, ndk::ScopedFileDescriptor* spool) {
  const std::string shown = "spool " + printableName(path);
  ndk::ScopedFileDescriptor dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!(dir.get() >= 0)) {
    const int error = errno;
    struct stat link {};
    if (error == ELOOP || (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))) {
      return shown + " is a symbolic link; name the directory itself";
    }
    errno = error;
    if (errno == ENOTDIR) return shown + " is not a directory";
    return shown + ": open: " + strerror(errno);
  }
  // The parent as it is now reached through the spool itself, so a parent swapped after the
  // open above is not the one checked.
  ndk::ScopedFileDescriptor parent(openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (!(parent.get() >= 0) || fstat(parent.get(), &info) != 0) {
    return shown + ": cannot examine its parent directory: " + strerror(errno);
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
    return shown + " is refused: its parent directory is writable by group or others without "
                   "the sticky bit, so another user could replace the spool";
  }
  *spool = std::move(dir);
  return {};
}

}  // namespace facedebugd
