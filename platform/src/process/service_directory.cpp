// The service directory: its checks, the names inside it, listing it, and the only socket(),
// bind(), listen() and connect() calls of the service registry.
#include "process/service_directory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/sha256.h"

namespace binder_host {
namespace {

constexpr int kBacklog = SOMAXCONN;

bool isPlainByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-';
}

bool isEncodedByte(char c) { return c == '/' || c == '@' || c == ':'; }

// fileNameFor() writes upper-case digits only, so only those are read back.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
  // /tmp is open to everyone, so another user could make root's directory first.
  if (::geteuid() == 0) return "/run/binder";
  return "/tmp/binder-" + std::to_string(::geteuid());
}

ServiceDirectory ServiceDirectory::fromEnvironment() {
  const char* dir = std::getenv("BINDER_SERVICE_DIR");
  const bool named = dir != nullptr && *dir != '\0';
  return ServiceDirectory(defaultPath(),
                          named ? DirectoryOwner::kAnyOneUser : DirectoryOwner::kThisUser);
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

ServiceDirectory::ServiceDirectory(std::string path, DirectoryOwner owner)
    : path_(std::move(path)), owner_(owner) {
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
}

ServiceError ServiceDirectory::openParent(DirectoryCreation creation, UniqueFd* parent,
                                          std::string* base, std::string* why) const {
  const size_t slash = path_.rfind('/');
  const std::string parent_path =
      slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
  *base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  if (base->empty() || *base == "." || *base == "..") {
    // The parent checked must be the directory's real parent.
    report(why, "service directory " + path_ + " refused: it must end in a directory's name");
    return ServiceError::kRefusedDirectory;
  }
  UniqueFd fd(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT && creation == DirectoryCreation::kExistingOnly) {
      setWhy(why, "no service directory " + path_);
      return ServiceError::kNotFound;
    }
    // Only the last component is made: a missing parent fails as mkdir would.
    return errno == ENOENT ? systemError("mkdir", path_, why)
                           : systemError("open", parent_path, why);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return systemError("fstat", parent_path, why);
  // Whoever can write the parent can rename the directory away and put another in its place,
  // unless the sticky bit keeps them to their own entries (as in /tmp).
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    report(why, "service directory " + path_ + " refused: its parent " + parent_path +
                    " is writable by group or others without the sticky bit (mode " +
                    octal(st.st_mode) + ")");
    return ServiceError::kRefusedDirectory;
  }
  *parent = std::move(fd);
  return ServiceError::kOk;
}

ServiceError ServiceDirectory::prepare(std::string* why, DirectoryCreation creation) {
  fd_.reset();
  via_proc_ = false;
  if (path_.empty()) {
    report(why, "service directory: empty path");
    errno = EINVAL;
    return ServiceError::kSystem;
  }
  UniqueFd parent;
  std::string base;
  if (ServiceError e = openParent(creation, &parent, &base, why); e != ServiceError::kOk) {
    return e;
  }
  bool made = false;
  if (creation == DirectoryCreation::kExistingOnly) {
    // Checked below like any other; only its absence is told apart here.
    struct stat st {};
    if (::fstatat(parent.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      setWhy(why, "no service directory " + path_);
      return ServiceError::kNotFound;
    }
  } else if (::mkdirat(parent.get(), base.c_str(), 0700) == 0) {
    made = true;
  } else if (errno != EEXIST) {
    return systemError("mkdir", path_, why);
  }

  // Opened at once and never again by path: what is checked and changed below is what every
  // later call reaches, even if the path is made to point elsewhere in between.
  UniqueFd fd(
      ::openat(parent.get(), base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const char* reason = nullptr;
  std::string detail;
  struct stat st {};
  if (!fd.valid()) {
    // O_DIRECTORY answers ENOTDIR for a symbolic link too; lstat tells the two apart.
    struct stat link {};
    if ((errno != ELOOP && errno != ENOTDIR) ||
        ::fstatat(parent.get(), base.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
      return systemError("open", path_, why);
    }
    reason = S_ISLNK(link.st_mode) ? "is a symbolic link" : "is not a directory";
  } else if (::fstat(fd.get(), &st) != 0) {
    return systemError("fstat", path_, why);
  } else if (owner_ == DirectoryOwner::kThisUser && st.st_uid != ::geteuid() &&
             st.st_uid != 0) {
    reason = "is owned by another user";
    detail = " (uid " + std::to_string(st.st_uid) +
             "); only a directory named in BINDER_SERVICE_DIR may be another user's";
  } else {
    if (made && st.st_uid == ::geteuid()) {
      // The umask may have taken bits away; the directory needs exactly these.
      if (::fchmod(fd.get(), 0700) != 0) return systemError("fchmod", path_, why);
      st.st_mode = (st.st_mode & ~mode_t{07777}) | 0700;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      reason = "is writable by group or others";
      detail = " (mode " + octal(st.st_mode) + ")";
    }
  }
  if (reason != nullptr) {
    report(why, "service directory " + path_ + " refused: it " + reason + detail);
    return ServiceError::kRefusedDirectory;
  }

  // Without /proc, sockets are reached by their full path, which must then fit an address.
  struct stat seen {};
  const std::string through = "/proc/self/fd/" + std::to_string(fd.get());
  via_proc_ = ::stat(through.c_str(), &seen) == 0 && seen.st_dev == st.st_dev &&
              seen.st_ino == st.st_ino;
  fd_ = std::move(fd);
  return ServiceError::kOk;
}

ServiceError ServiceDirectory::fileNameFor(std::string_view instance, std::string* name,
                                           std::string* why) {
  const char* reason = nullptr;
  if (instance.empty()) {
    reason = "is empty";
  } else if (instance.size() > kMaxInstanceLength) {
    reason = "is too long";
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
    setWhy(why, "instance name (" + std::to_string(instance.size()) + " bytes) " + reason +
                    " (at most " + std::to_string(kMaxInstanceLength) + " bytes of " +
                    "[A-Za-z0-9._/@:-], not starting with '.' or '/', no \"..\")");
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
  if (encoded.size() > kMaxFileName) {
    constexpr size_t kHashDigits = 32;
    const size_t cut = kMaxFileName - 1 - kHashDigits;
    size_t keep = cut;
    // Never half of an escape: a reader would take "%2" for something it is not.
    if (encoded[cut - 1] == '%') {
      keep = cut - 1;
    } else if (encoded[cut - 2] == '%') {
      keep = cut - 2;
    }
    encoded.resize(keep);
    encoded.push_back('~');
    const std::array<uint8_t, 32> digest = sha256(instance);
    for (size_t i = 0; i < kHashDigits / 2; ++i) {
      encoded.push_back(kHex[digest[i] >> 4]);
      encoded.push_back(kHex[digest[i] & 0xF]);
    }
  }
  *name = std::move(encoded);
  return ServiceError::kOk;
}

ServiceError ServiceDirectory::addressFor(std::string_view instance, std::string* file_name_out,
                                          sockaddr_un* address, std::string* shown,
                                          std::string* why) const {
  if (ServiceError error = fileNameFor(instance, file_name_out, why); error != ServiceError::kOk) {
    return error;
  }
  return addressOfFile(*file_name_out, address, shown, why);
}

ServiceError ServiceDirectory::addressOfFile(const std::string& file_name, sockaddr_un* address,
                                             std::string* shown, std::string* why) const {
  *shown = path_ + "/" + file_name;
  if (!fd_.valid()) {
    errno = EBADF;
    return systemError("service directory not prepared", path_, why);
  }
  const std::string path =
      via_proc_ ? "/proc/self/fd/" + std::to_string(fd_.get()) + "/" + file_name : *shown;
  // Checked before any system call: bind() and connect() would cut a longer path short.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    setWhy(why, "socket path " + path + " is longer than a Unix socket address allows (" +
                    std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
                    " bytes), and /proc, which would reach it through the directory, is not "
                    "mounted");
    return ServiceError::kBadName;
  }
  *address = addressOf(path);
  return ServiceError::kOk;
}

ServiceError ServiceDirectory::lockName(std::string_view instance, const std::string& file_name,
                                        UniqueFd* lock, std::string* why) const {
  // The lock, not the socket, decides who serves a name: a lock dies with its process, so a
  // crashed server never blocks the name, and two servers racing cannot both win.
  const std::string lock_name = "." + file_name + ".lock";
  const std::string lock_path = path_ + "/" + lock_name;
  UniqueFd fd(::openat(fd_.get(), lock_name.c_str(),
                       O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return systemError("open", lock_path, why);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      setWhy(why, "instance " + file_name + " is served by a live process");
      return ServiceError::kInUse;
    }
    return systemError("flock", lock_path, why);
  }
  // The full name, for a lister of a shortened file name. One byte more than the name is read,
  // so that a longer record does not pass for a match.
  std::string recorded(instance.size() + 1, '\0');
  const ssize_t got = ::pread(fd.get(), recorded.data(), recorded.size(), 0);
  if (got < 0) return systemError("read", lock_path, why);
  recorded.resize(static_cast<size_t>(got));
  if (recorded != instance) {
    if (::ftruncate(fd.get(), 0) != 0) return systemError("ftruncate", lock_path, why);
    if (::pwrite(fd.get(), instance.data(), instance.size(), 0) !=
        static_cast<ssize_t>(instance.size())) {
      return systemError("write", lock_path, why);
    }
  }
  *lock = std::move(fd);
  return ServiceError::kOk;
}

ServiceError ServiceDirectory::listen(std::string_view instance, SocketAccess access,
                                      UniqueFd* socket, UniqueFd* lock, std::string* why) const {
  socket->reset();
  lock->reset();
  std::string file_name;
  sockaddr_un address{};
  std::string socket_path;
  ServiceError error = addressFor(instance, &file_name, &address, &socket_path, why);
  if (error != ServiceError::kOk) return error;

  UniqueFd lock_fd;
  error = lockName(instance, file_name, &lock_fd, why);
  if (error != ServiceError::kOk) return error;

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return systemError("socket", socket_path, why);
  if (bindTo(fd.get(), address) != 0) {
    // With the lock held, whatever is at the path was left behind by a process that died.
    if (errno != EADDRINUSE) return systemError("bind", socket_path, why);
    if (::unlinkat(fd_.get(), file_name.c_str(), 0) != 0 && errno != ENOENT) {
      return systemError("unlink", socket_path, why);
    }
    if (bindTo(fd.get(), address) != 0) return systemError("bind", socket_path, why);
  }
  // The mode is set before listen(): until then every connect() is refused, so nobody gets in
  // through the umask-derived mode that bind() gave the file.
  const mode_t mode = access == SocketAccess::kShared ? 0666 : 0600;
  const char* failed_call = nullptr;
  if (::fchmodat(fd_.get(), file_name.c_str(), mode, 0) != 0) {
    failed_call = "chmod";
  } else if (::listen(fd.get(), kBacklog) != 0) {
    failed_call = "listen";
  }
  if (failed_call != nullptr) {
    // The lock is still held, so the half-made socket is ours to take away.
    ServiceError failed = systemError(failed_call, socket_path, why);
    const int saved = errno;
    ::unlinkat(fd_.get(), file_name.c_str(), 0);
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
  std::string file_name;
  sockaddr_un address{};
  std::string socket_path;
  ServiceError error = addressFor(instance, &file_name, &address, &socket_path, why);
  if (error != ServiceError::kOk) return error;

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return systemError("socket", socket_path, why);
  // A blocking connect() to a server whose backlog is full waits for as long as the send
  // time-out allows, which is forever by default.
  const timeval limit = toTimeval(timeout);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0) {
    return systemError("setsockopt", socket_path, why);
  }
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

bool ServiceDirectory::instanceOfFile(const std::string& file_name, std::string* instance) const {
  // The lock file's record first: it is the only place a shortened name survives. It is only
  // believed when it encodes to this very file name, so a torn or stray record never renames
  // a service.
  const std::string lock_name = "." + file_name + ".lock";
  UniqueFd record(
      ::openat(fd_.get(), lock_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (record.valid() && ::fstat(record.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    std::string recorded(kMaxInstanceLength + 1, '\0');
    const ssize_t got = ::pread(record.get(), recorded.data(), recorded.size(), 0);
    std::string encoded;
    if (got > 0 && static_cast<size_t>(got) <= kMaxInstanceLength) {
      recorded.resize(static_cast<size_t>(got));
      if (fileNameFor(recorded, &encoded) == ServiceError::kOk && encoded == file_name) {
        *instance = std::move(recorded);
        return true;
      }
    }
  }
  // Else the file name itself, decoded: whole for a short name, "prefix~hash" for a long one.
  std::string decoded;
  for (size_t i = 0; i < file_name.size(); ++i) {
    const char c = file_name[i];
    if (c != '%') {
      if (!isPlainByte(c) && c != '~') return false;
      decoded.push_back(c);
      continue;
    }
    if (i + 2 >= file_name.size()) return false;
    const int high = hexValue(file_name[i + 1]);
    const int low = hexValue(file_name[i + 2]);
    if (high < 0 || low < 0 || !isEncodedByte(static_cast<char>(high << 4 | low))) return false;
    decoded.push_back(static_cast<char>(high << 4 | low));
    i += 2;
  }
  if (decoded.find('~') == std::string::npos) {
    std::string encoded;
    if (fileNameFor(decoded, &encoded) != ServiceError::kOk || encoded != file_name) return false;
  }
  *instance = std::move(decoded);
  return true;
}

bool ServiceDirectory::probe(const std::string& file_name, ListedService* service) const {
  sockaddr_un address{};
  std::string shown;
  std::string why;
  if (addressOfFile(file_name, &address, &shown, &why) != ServiceError::kOk) return true;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return true;
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    service->live = true;
    uid_t uid = 0;
    pid_t pid = -1;
    if (peerCredentials(fd.get(), &uid, &pid)) {
      service->uid = uid;
      service->pid = pid;
    }
  } else if (errno == EAGAIN) {
    service->live = true;  // its backlog is full: a server that is slow to accept, not gone
  } else if (errno == ENOENT) {
    return false;  // removed since the directory was read
  }
  return true;
}

ServiceError ServiceDirectory::list(std::vector<ListedService>* services,
                                    std::string* why) const {
  services->clear();
  if (!fd_.valid()) {
    errno = EBADF;
    return systemError("service directory not prepared", path_, why);
  }
  // readdir() takes a descriptor of its own (closedir() closes it), opened afresh rather than
  // duplicated, since a duplicate would share the held descriptor's position.
  UniqueFd copy(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy.valid()) return systemError("open", path_, why);
  DIR* dir = ::fdopendir(copy.get());
  if (dir == nullptr) return systemError("fdopendir", path_, why);
  static_cast<void>(copy.release());  // the stream owns it now
  std::unique_ptr<DIR, int (*)(DIR*)> stream(dir, &::closedir);

  std::vector<ListedService> found;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) {
      if (errno != 0) return systemError("readdir", path_, why);
      break;
    }
    const std::string file_name = item->d_name;
    if (file_name.empty() || file_name[0] == '.') continue;
    if (item->d_type != DT_SOCK && item->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    if (::fstatat(fd_.get(), file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(st.st_mode)) {
      continue;
    }
    ListedService service;
    if (!instanceOfFile(file_name, &service.instance)) continue;
    service.uid = st.st_uid;
    if (!probe(file_name, &service)) continue;
    found.push_back(std::move(service));
  }
  std::sort(found.begin(), found.end(), [](const ListedService& a, const ListedService& b) {
    return a.instance < b.instance;
  });
  *services = std::move(found);
  return ServiceError::kOk;
}

void ServiceDirectory::remove(std::string_view instance) const {
  std::string file_name;
  if (fileNameFor(instance, &file_name) != ServiceError::kOk || !fd_.valid()) return;
  if (::unlinkat(fd_.get(), file_name.c_str(), 0) != 0 && errno != ENOENT) {
    systemError("unlink", path_ + "/" + file_name, nullptr);
  }
}

}  // namespace binder_host
