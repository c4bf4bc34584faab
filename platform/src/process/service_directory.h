// The directory of published services: one Unix-domain socket per instance name, plus a lock
// file per name that decides which process serves it and records the name in full.
//
// The directory is checked before use: a symbolic link, a non-directory, a directory that
// group or others can write to, one owned by another user (unless named explicitly, see
// DirectoryOwner), and one whose parent others can write to without the sticky bit are
// refused, since whoever can write there can put an impostor in place of a service. Once checked, it is held open, and every socket and
// lock is made, reached and removed through that descriptor: a directory renamed or swapped
// after the check is never followed, and a directory of any depth works, since a socket address
// then names "/proc/self/fd/<descriptor>/<file>", not the whole path. Instance names are
// checked and encoded, so that no name reaches outside the directory and two names never share
// a file.
//
// Example:
//   ServiceDirectory dir = ServiceDirectory::fromEnvironment();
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
// Thread-safety: prepare() is not; once it has returned, every other member may be called from
// any thread.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/limits.h"
#include "base/unique_fd.h"
#include "transport/socket_io.h"  // peerCredentials

namespace binder_host {

enum class ServiceError {
  kOk,
  // The instance name is not allowed (or, where /proc is not mounted, its socket path does not
  // fit a Unix socket address).
  kBadName,
  // The directory is a symbolic link, not a directory, or writable by someone else.
  kRefusedDirectory,
  // A live process serves the name.
  kInUse,
  // Nothing serves the name (no socket, one left behind by a process that died, or, for a
  // client, no directory).
  kNotFound,
  // A system call failed; errno tells why and the call is named in the message or the log.
  kSystem,
};

// A fixed text for logs and messages.
const char* describe(ServiceError error);

// Whose directory is trusted.
enum class DirectoryOwner {
  kThisUser,  // this user's or root's: the default directory, which is the user's own
  // any one user's, when group and others cannot write it: a directory named explicitly, which
  // may belong to the serving user when this process is a client of another user
  kAnyOneUser,
};

// Whether prepare() makes a missing directory: a service does; a client, which would make it
// its own and so keep a service of another user out, does not.
enum class DirectoryCreation {
  kMakeMissing,
  kExistingOnly,  // a missing directory (or parent) is kNotFound, and not logged
};

// Who may connect to a published socket.
enum class SocketAccess {
  kOwner,   // mode 0600: this user only
  kShared,  // mode 0666: anyone who can reach the directory; the service checks each caller
};

// One service socket of the directory, as list() found it.
struct ListedService {
  // In full: from the lock file, which records it; else decoded from the socket's file name
  // (for a shortened name whose record is gone, that is its "prefix~hash" file name).
  std::string instance;
  bool live = false;  // something accepts connections on the socket; else it was left behind
  pid_t pid = -1;     // the process listening on it, when live and the kernel tells
  uid_t uid = 0;      // that process's uid when it tells; else the socket file's owner
};

class ServiceDirectory {
 public:

  // BINDER_SERVICE_DIR when set and non-empty; else "$XDG_RUNTIME_DIR/binder" when
  // XDG_RUNTIME_DIR is set and non-empty; else "/run/binder" for root (a place no other user
  // can take first) and "/tmp/binder-<uid>" for anyone else.
  static std::string defaultPath();
  // The directory at defaultPath(): kAnyOneUser when BINDER_SERVICE_DIR names it, else
  // kThisUser. Not prepared yet.
  static ServiceDirectory fromEnvironment();
  // kShared when BINDER_SERVICE_MODE=shared; kOwner when it is unset, empty or "owner". Any
  // other value also gives kOwner, and says so once on stderr.
  static SocketAccess accessFromEnvironment();

  // The longest socket file name; a longer encoded name is shortened (see fileNameFor()). It
  // keeps "/proc/self/fd/<any descriptor>/<file name>" within a Unix socket address.
  static constexpr size_t kMaxFileName = 80;

  // Trailing slashes of `path` are dropped. Nothing is touched until prepare().
  explicit ServiceDirectory(std::string path, DirectoryOwner owner = DirectoryOwner::kThisUser);
  ServiceDirectory(ServiceDirectory&&) = default;
  ServiceDirectory& operator=(ServiceDirectory&&) = default;
  const std::string& path() const { return path_; }
  DirectoryOwner owner() const { return owner_; }

  // Checks the parent, creates the directory with mode 0700 when it is missing (only its last
  // component: a missing parent is kSystem), then opens it without following a symbolic link,
  // checks and (when it made it) sets its mode through that descriptor, and keeps the
  // descriptor for the other members. Returns kRefusedDirectory for a parent that group or
  // others can write to without the sticky bit (they could swap the directory), a symbolic
  // link, a non-directory, a directory that group or others can write to, or one owned by
  // anyone but this user or root under kThisUser. Call it before listen() or
  // connect() on either side: a client that connects into an unchecked directory may reach an
  // impostor. On failure *why (if given) names the path and the reason; without `why`,
  // kRefusedDirectory and kSystem are logged (the other statuses are for the caller to report).
  [[nodiscard]] ServiceError prepare(std::string* why = nullptr,
                                     DirectoryCreation creation = DirectoryCreation::kMakeMissing);

  // Publishes `instance`: *socket gets a listening SOCK_STREAM socket (close-on-exec) bound at
  // the instance's path with the mode `access` asks for, and *lock the instance's lock file,
  // which must stay open for as long as the service lives (closing it lets another process
  // take the name over; a forked child that keeps it open keeps the name). A name whose lock
  // a live process holds is kInUse and its socket is left alone; a socket left behind by a
  // process that died is replaced. On failure both outputs stay empty; *why as for prepare().
  // kSystem (EBADF) before prepare() has succeeded, for this and every member below.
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

  // Every service socket of the directory, sorted by instance name, each probed with a
  // connect that does not wait (a live server with a full backlog counts as live, its pid
  // unknown). Probes reach the sockets through the held directory, so its depth and the names'
  // lengths do not matter. Files that are no socket, hidden ones (the lock files) and sockets
  // whose file name no instance name encodes to are left out. A live service sees one
  // connection open and close. *why as for prepare().
  [[nodiscard]] ServiceError list(std::vector<ListedService>* services,
                                  std::string* why = nullptr) const;

  // Unlinks the instance's socket when a service stops. Call it only while holding the
  // instance's lock, or it may remove another process's socket. The lock file stays: unlinking
  // a lock that others may have opened would let two processes each hold "the" lock.
  void remove(std::string_view instance) const;

  // The socket's file name for `instance`. kBadName for an empty name, one longer than
  // kMaxInstanceLength bytes, one starting with '.' or '/', one containing "..", or one with a
  // byte outside [A-Za-z0-9._/@:-]. The bytes '/', '@' and ':' become %2F, %40 and %3A, so a
  // file name never holds a '/' and, since '%' is no allowed byte, two names never share a file
  // name. An encoded name longer than kMaxFileName keeps its first bytes (never half of a %XX)
  // followed by '~' and 32 hex digits of the SHA-256 of the whole name: stable, still readable,
  // and since '~' is no allowed byte either, never the file name of a short name. Lock files are
  // named ".<file name>.lock" and hold the instance name in full, so that a lister can read it
  // back; no socket's file name starts with '.', so the two never collide. *why (if given) says
  // what is wrong with the name.
  [[nodiscard]] static ServiceError fileNameFor(std::string_view instance, std::string* name,
                                                std::string* why = nullptr);

 private:
  // The file name of `instance`, the address that reaches it through the held directory, and
  // the path to name in messages. kBadName for a name refused by fileNameFor(), or when there
  // is no /proc and the path does not fit; kSystem before prepare().
  ServiceError addressFor(std::string_view instance, std::string* file_name,
                          sockaddr_un* address, std::string* shown, std::string* why) const;
  // The address that reaches the socket `file_name` through the held directory, and the path
  // to name in messages; kBadName when there is no /proc and the path does not fit.
  ServiceError addressOfFile(const std::string& file_name, sockaddr_un* address,
                             std::string* shown, std::string* why) const;
  // The instance whose socket is `file_name`, for list(); false when none encodes to it.
  bool instanceOfFile(const std::string& file_name, std::string* instance) const;
  // Fills in `service` from a connect to `file_name`; false when the socket has gone.
  bool probe(const std::string& file_name, ListedService* service) const;
  // Takes the lock of `file_name` and records `instance` in it.
  ServiceError lockName(std::string_view instance, const std::string& file_name, UniqueFd* lock,
                        std::string* why) const;

  // The directory's parent, opened and checked; empty with *why set when refused or failed.
  ServiceError openParent(DirectoryCreation creation, UniqueFd* parent, std::string* base,
                          std::string* why) const;

  std::string path_;
  DirectoryOwner owner_;
  UniqueFd fd_;            // the checked directory, set by prepare()
  bool via_proc_ = false;  // "/proc/self/fd/<fd_>" reaches the directory
};

}  // namespace binder_host
