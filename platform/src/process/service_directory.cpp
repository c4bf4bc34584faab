// The service directory: its checks, the names inside it, and the only socket(), bind(),
// listen() and connect() calls of the service registry.
#include "process/service_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace binder_host {
namespace {

constexpr int kBacklog = SOMAXCONN;

bool isPlainByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-';
}

bool isEncodedByte(char c) { return c == '/' || c == '@' || c == ':'; }

void setWhy(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
}

// A failure that the caller should see: into *why when the caller asked for it, else the log.
void report(std::string* why, std::string text) {
  if (why != nullptr) {
    *why = std::move(text);
  } else {
    std::fprintf(stderr, "binder: %s\n", text.c_str());
  }
}

// A failed system call, named with its target; errno survives the formatting and logging.
ServiceError systemError(const char* call, const std::string& target, std::string* why) {
  const int saved = errno;
  report(why, std::string(call) + "(" + target + "): " + std::strerror(saved));
  errno = saved;
  return ServiceError::kSystem;
}

// Fills a Unix socket address; the caller has checked that `path` fits.
sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

int bindTo(int fd, const sockaddr_un& address) {
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

timeval toTimeval(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) timeout = std::chrono::milliseconds(1);  // 0 would mean "forever"
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return value;
}

}  // namespace

const char* describe(ServiceError error) {
  switch (error) {
    case ServiceError::kOk:
      return "ok";
    case ServiceError::kBadName:
      return "instance name not allowed";
    case ServiceError::kRefusedDirectory:
      return "service directory refused";
    case ServiceError::kInUse:
      return "instance served by a live process";
    case ServiceError::kNotFound:
      return "no such service";
    case ServiceError::kSystem:
      return "system call failed";
  }
  return "unknown service error";
}

std::string ServiceDirectory::defaultPath() {
  const char* dir = std::getenv("BINDER_SERVICE_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') return std::string(runtime) + "/binder";
  return "/tmp/binder-" + std::to_string(::geteuid());
}

SocketAccess ServiceDirectory::accessFromEnvironment() {
  const char* mode = std::getenv("BINDER_SERVICE_MODE");
  if (mode == nullptr || *mode == '\0' || std::strcmp(mode, "owner") == 0) {
    return SocketAccess::kOwner;
  }
  if (std::strcmp(mode, "shared") == 0) return SocketAccess::kShared;
  // Said once: the registry asks on every publish.
  static std::once_flag warned;
  std::call_once(warned, [mode] {
    std::fprintf(stderr,
                 "binder: BINDER_SERVICE_MODE=%s is neither \"shared\" nor \"owner\"; "
                 "sockets stay owner-only (0600)\n",
                 mode);
  });
  return SocketAccess::kOwner;
}

ServiceDirectory::ServiceDirectory(std::string path) : path_(std::move(path)) {
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
}

ServiceError ServiceDirectory::prepare(std::string* why) const {
  if (path_.empty()) {
    report(why, "service directory: empty path");
    errno = EINVAL;
    return ServiceError::kSystem;
  }
  if (::mkdir(path_.c_str(), 0700) == 0) {
    // The umask may have taken bits away; the directory needs exactly these.
    if (::chmod(path_.c_str(), 0700) != 0) return systemError("chmod", path_, why);
  } else if (errno != EEXIST) {
    return systemError("mkdir", path_, why);
  }

  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) return systemError("lstat", path_, why);
  const char* reason = nullptr;
  std::string detail;
  if (S_ISLNK(st.st_mode)) {
    reason = "is a symbolic link";
  } else if (!S_ISDIR(st.st_mode)) {
    reason = "is not a directory";
  } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    reason = "is owned by another user";
    detail = " (uid " + std::to_string(st.st_uid) + ")";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    reason = "is writable by group or others";
    detail = " (mode " + octal(st.st_mode) + ")";
  }
  if (reason == nullptr) return ServiceError::kOk;
  report(why, "service directory " + path_ + " refused: it " + reason + detail);
  return ServiceError::kRefusedDirectory;
}

ServiceError ServiceDirectory::fileNameFor(std::string_view instance, std::string* name,
                                           std::string* why) {
  const char* reason = nullptr;
  if (instance.empty()) {
    reason = "is empty";
  } else if (instance.size() > kMaxInstanceLength) {
    reason = "is longer than 255 bytes";
  } else if (instance.front() == '.' || instance.front() == '/') {
    reason = "starts with '.' or '/'";
  } else if (instance.find("..") != std::string_view::npos) {
    reason = "contains \"..\"";
  } else {
    for (char c : instance) {
      if (!isPlainByte(c) && !isEncodedByte(c)) {
        reason = "has a byte outside [A-Za-z0-9._/@:-]";
        break;
      }
    }
  }
  if (reason != nullptr) {
    // The name may hold anything, so only its length goes into the message.
    setWhy(why, "instance name (" + std::to_string(instance.size()) + " bytes) " + reason);
    return ServiceError::kBadName;
  }

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(instance.size());
  for (char c : instance) {
    if (isPlainByte(c)) {
      encoded.push_back(c);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 0xF]);
    }
  }
  *name = std::move(encoded);
  return ServiceError::kOk;
}

ServiceError ServiceDirectory::socketPathFor(std::string_view instance, std::string* socket_path,
                                             std::string* file_name, std::string* why) const {
  ServiceError error = fileNameFor(instance, file_name, why);
  if (error != ServiceError::kOk) return error;
  std::string path = path_ + "/" + *file_name;
  // Checked before any system call: bind() and connect() would cut a longer path short.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    setWhy(why, "socket path " + path + " is longer than a Unix socket address allows (" +
                    std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes)");
    return ServiceError::kBadName;
  }
  *socket_path = std::move(path);
  return ServiceError::kOk;
}

ServiceError ServiceDirectory::listen(std::string_view instance, SocketAccess access,
                                      UniqueFd* socket, UniqueFd* lock, std::string* why) const {
  socket->reset();
  lock->reset();
  std::string socket_path;
  std::string file_name;
  ServiceError error = socketPathFor(instance, &socket_path, &file_name, why);
  if (error != ServiceError::kOk) return error;

  // The lock, not the socket, decides who serves a name: a lock dies with its process, so a
  // crashed server never blocks the name, and two servers racing cannot both win.
  const std::string lock_path = path_ + "/." + file_name + ".lock";
  UniqueFd lock_fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_fd.valid()) return systemError("open", lock_path, why);
  if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      setWhy(why, "instance " + file_name + " is served by a live process");
      return ServiceError::kInUse;
    }
    return systemError("flock", lock_path, why);
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return systemError("socket", socket_path, why);
  const sockaddr_un address = addressOf(socket_path);
  if (bindTo(fd.get(), address) != 0) {
    // With the lock held, whatever is at the path was left behind by a process that died.
    if (errno != EADDRINUSE) return systemError("bind", socket_path, why);
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
      return systemError("unlink", socket_path, why);
    }
    if (bindTo(fd.get(), address) != 0) return systemError("bind", socket_path, why);
  }
  // The mode is set before listen(): until then every connect() is refused, so nobody gets in
  // through the umask-derived mode that bind() gave the file.
  const mode_t mode = access == SocketAccess::kShared ? 0666 : 0600;
  const char* failed_call = nullptr;
  if (::chmod(socket_path.c_str(), mode) != 0) {
    failed_call = "chmod";
  } else if (::listen(fd.get(), kBacklog) != 0) {
    failed_call = "listen";
  }
  if (failed_call != nullptr) {
    // The lock is still held, so the half-made socket is ours to take away.
    ServiceError failed = systemError(failed_call, socket_path, why);
    const int saved = errno;
    ::unlink(socket_path.c_str());
    errno = saved;
    return failed;
  }
  *socket = std::move(fd);
  *lock = std::move(lock_fd);
  return ServiceError::kOk;
}

ServiceError ServiceDirectory::connect(std::string_view instance, UniqueFd* socket,
                                       std::string* why,
                                       std::chrono::milliseconds timeout) const {
  socket->reset();
  std::string socket_path;
  std::string file_name;
  ServiceError error = socketPathFor(instance, &socket_path, &file_name, why);
  if (error != ServiceError::kOk) return error;

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return systemError("socket", socket_path, why);
  // A blocking connect() to a server whose backlog is full waits for as long as the send
  // time-out allows, which is forever by default.
  const timeval limit = toTimeval(timeout);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0) {
    return systemError("setsockopt", socket_path, why);
  }
  const sockaddr_un address = addressOf(socket_path);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) {
      setWhy(why, "no service at " + socket_path);
      return ServiceError::kNotFound;
    }
    return systemError("connect", socket_path, why);
  }
  // The transport's writes block without limit; only connecting is bounded here.
  const timeval forever{};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &forever, sizeof(forever)) != 0) {
    return systemError("setsockopt", socket_path, why);
  }
  *socket = std::move(fd);
  return ServiceError::kOk;
}

void ServiceDirectory::remove(std::string_view instance) const {
  std::string socket_path;
  std::string file_name;
  std::string why;
  if (socketPathFor(instance, &socket_path, &file_name, &why) != ServiceError::kOk) return;
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
    systemError("unlink", socket_path, nullptr);
  }
}

bool peerCredentials(int fd, uid_t* uid, pid_t* pid) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  if (length != sizeof(credentials)) {
    errno = EPROTO;
    return false;
  }
  *uid = credentials.uid;
  *pid = credentials.pid;
  return true;
}

}  // namespace binder_host
