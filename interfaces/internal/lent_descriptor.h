// Lending a descriptor that a handler owns to an implementation for the length of one call.
//
// The implementation must duplicate the descriptor to keep it. One that closes it instead
// would make the handler close the same number again afterwards, and by then the number may
// belong to another file of the process. The handler notes the file behind the number before
// the call (one fstat) and checks it after (one more): when the number is no longer open, or
// now names another file, the handler says so in the log and gives the number up instead of
// closing it. A number reused for the very same file cannot be told apart this cheaply.
//
// Two queries are the least that is sound here. Only the kernel knows after the call whether
// the number was closed, and a number taken again by another file (an open after the close,
// or a dup2 onto it) is told from the lent one only by the lent file's identity from before
// the call: whether the number is open, or its close-on-exec flag, says nothing, since a new
// file can take the number with either. Comparing against a second descriptor of the same file
// would need one the handler holds, which the C interface does not hand out without a dup.
//
// Example:
//   LentDescriptor lent(fd);      // fd: the handler's ndk::ScopedFileDescriptor
//   status = impl.onData(fd);
//   lent.reclaim(fd, "IStreamCallback::onData");
#pragma once

#include <stdio.h>
#include <sys/stat.h>
#include <syslog.h>

#include <ndk/binder_auto_utils.h>

namespace aidl::com::orvane::face::debug::internal {

class LentDescriptor {
 public:
  explicit LentDescriptor(const ::ndk::ScopedFileDescriptor& fd)
      : known_(fstat(fd.get(), &before_) == 0) {}
  LentDescriptor(const LentDescriptor&) = delete;
  LentDescriptor& operator=(const LentDescriptor&) = delete;

  // After the call: leaves `fd` to close its descriptor as usual when it is still the one
  // lent; otherwise logs what the implementation did and empties `fd` without closing.
  void reclaim(::ndk::ScopedFileDescriptor& fd, const char* method) {
    if (!known_) return;
    struct stat after {};
    if (fstat(fd.get(), &after) == 0 && after.st_dev == before_.st_dev &&
        after.st_ino == before_.st_ino) {
      return;
    }
    const int number = fd.release();
    // The system log for the record, standard error for the developer who runs the service.
    syslog(LOG_ERR, "%s closed the FD %d it was lent; dup() it to keep it", method, number);
    fprintf(stderr, "%s closed the FD %d it was lent; dup() it to keep it\n", method, number);
  }

 private:
  struct stat before_ {};
  bool known_;
};

}  // namespace aidl::com::orvane::face::debug::internal
