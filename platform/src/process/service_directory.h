// The directory of published services: one Unix-domain socket per instance name, plus a lock
// file per name that decides which process serves it.
//
// The directory is checked before use: a symbolic link, a non-directory, or a directory that
// someone other than this user (or root) can write to is refused, since whoever can write there
// can put an impostor in place of a service. Instance names are checked and encoded, so that no
// name reaches outside the directory and two names never share a file.
//
// Example:
//   ServiceDirectory dir(ServiceDirectory::defaultPath());
//   std::string why;
//   if (dir.prepare(&why) != ServiceError::kOk) { /* report `why` */ }
//   UniqueFd listener, lock;
//   ServiceError e = dir.listen("com.example.IFoo/default",
//                               ServiceDirectory::accessFromEnvironment(), &listener, &lock);
//   // ... accept on `listener` for as long as `lock` is held ...
//
//   UniqueFd client;
//   e = dir.connect("com.example.IFoo/default", &client);
//
// Thread-safe: a ServiceDirectory holds only its path, and every member may be called from any
// thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/limits.h"
#include "base/unique_fd.h"

namespace binder_host {

enum class ServiceError {
  kOk,
  // The instance name is not allowed, or its socket path does not fit a Unix socket address.
  kBadName,
  // The directory is a symbolic link, not a directory, or writable by someone else.
  kRefusedDirectory,
  // A live process serves the name.
  kInUse,
  // Nothing serves the name (no socket, or one left behind by a process that died).
  kNotFound,
  // A system call failed; errno tells why and the call is named in the message or the log.
  kSystem,
};

// A fixed text for logs and messages.
const char* describe(ServiceError error);

// Who may connect to a published socket.
enum class SocketAccess {
  kOwner,   // mode 0600: this user only
  kShared,  // mode 0666: anyone who can reach the directory; the service checks each caller
};

class ServiceDirectory {
 public:

  // BINDER_SERVICE_DIR when set and non-empty; else "$XDG_RUNTIME_DIR/binder" when
  // XDG_RUNTIME_DIR is set and non-empty; else "/tmp/binder-<uid>".
  static std::string defaultPath();
  // kShared when BINDER_SERVICE_MODE=shared; kOwner when it is unset, empty or "owner". Any
  // other value also gives kOwner, and says so once on stderr.
  static SocketAccess accessFromEnvironment();

  // Trailing slashes of `path` are dropped. Nothing is touched until prepare().
  explicit ServiceDirectory(std::string path);
  const std::string& path() const { return path_; }

  // Creates the directory with mode 0700 when it is missing (only its last component: a missing
  // parent is kSystem), then checks it without following a symbolic link. Returns
  // kRefusedDirectory for a symbolic link, a non-directory, a directory owned by anyone but
  // this user or root, or one that group or others can write to. Call it before listen() or
  // connect() on either side: a client that connects into an unchecked directory may reach an
  // impostor. On failure *why (if given) names the path and the reason; without `why`,
  // kRefusedDirectory and kSystem are logged (the other statuses are for the caller to report).
  [[nodiscard]] ServiceError prepare(std::string* why = nullptr) const;

  // Publishes `instance`: *socket gets a listening SOCK_STREAM socket (close-on-exec) bound at
  // the instance's path with the mode `access` asks for, and *lock the instance's lock file,
  // which must stay open for as long as the service lives (closing it lets another process
  // take the name over; a forked child that keeps it open keeps the name). A name whose lock
  // a live process holds is kInUse and its socket is left alone; a socket left behind by a
  // process that died is replaced. On failure both outputs stay empty; *why as for prepare().
  [[nodiscard]] ServiceError listen(std::string_view instance, SocketAccess access,
                                    UniqueFd* socket, UniqueFd* lock,
                                    std::string* why = nullptr) const;

  // *socket gets a SOCK_STREAM socket (close-on-exec, blocking, no send time-out) connected to
  // `instance`. kNotFound when no socket exists or nothing listens on it. A server that does
  // not accept is waited for up to `timeout`, then kSystem with errno EAGAIN, so that a stuck
  // server cannot hang its clients. *why as for prepare(); kNotFound is never logged, since
  // waiting for a service polls.
  [[nodiscard]] ServiceError connect(std::string_view instance, UniqueFd* socket,
                                     std::string* why = nullptr,
                                     std::chrono::milliseconds timeout = kConnectTimeout) const;

  // Unlinks the instance's socket when a service stops. Call it only while holding the
  // instance's lock, or it may remove another process's socket. The lock file stays: unlinking
  // a lock that others may have opened would let two processes each hold "the" lock.
  void remove(std::string_view instance) const;

  // The socket's file name for `instance`. kBadName for an empty name, one longer than 255
  // bytes, one starting with '.' or '/', one containing "..", or one with a byte outside
  // [A-Za-z0-9._/@:-]. The bytes '/', '@' and ':' become %2F, %40 and %3A, so a file name never
  // holds a '/' and, since '%' is no allowed byte, two names never share a file name. Lock
  // files are named ".<file name>.lock"; no socket's file name starts with '.', so the two
  // never collide either. *why (if given) says what is wrong with the name.
  [[nodiscard]] static ServiceError fileNameFor(std::string_view instance, std::string* name,
                                                std::string* why = nullptr);

 private:
  // The full socket path of `instance`, checked to fit a Unix socket address.
  ServiceError socketPathFor(std::string_view instance, std::string* socket_path,
                             std::string* file_name, std::string* why) const;

  std::string path_;
};

// The credentials of the peer of a connected Unix socket (SO_PEERCRED), as they were when the
// connection was made. False, with errno set, when they cannot be read.
[[nodiscard]] bool peerCredentials(int fd, uid_t* uid, pid_t* pid);

}  // namespace binder_host
