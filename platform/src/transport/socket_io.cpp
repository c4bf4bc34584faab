#include "transport/socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

// ThreadSanitizer learns from libc's socket calls that what one thread sent happens before
// what another reads; under it, those are used.
#if defined(__SANITIZE_THREAD__)
#define BINDER_SOCKET_CALLS_THROUGH_LIBC 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BINDER_SOCKET_CALLS_THROUGH_LIBC 1
#endif
#endif

namespace binder_host {
namespace {

// The system calls themselves rather than libc's wrappers, which are cancellation points and
// switch the thread's cancellation type around each call (two atomic updates and about a hundred
// instructions, for every send and receive). No thread that reads or writes a link is ever
// cancelled: the platform's own transport, an ioctl, is no cancellation point either.
ssize_t sendBytes(int socket, const void* bytes, size_t size, int flags) {
#if defined(BINDER_SOCKET_CALLS_THROUGH_LIBC)
  return ::send(socket, bytes, size, flags);
#else
  return ::syscall(SYS_sendto, socket, bytes, size, flags, nullptr, 0);
#endif
}

ssize_t sendMessage(int socket, const msghdr* msg, int flags) {
#if defined(BINDER_SOCKET_CALLS_THROUGH_LIBC)
  return ::sendmsg(socket, msg, flags);
#else
  return ::syscall(SYS_sendmsg, socket, msg, flags);
#endif
}

ssize_t receiveMessage(int socket, msghdr* msg, int flags) {
#if defined(BINDER_SOCKET_CALLS_THROUGH_LIBC)
  return ::recvmsg(socket, msg, flags);
#else
  return ::syscall(SYS_recvmsg, socket, msg, flags);
#endif
}

// False when the socket did not become ready within `timeout_ms` (-1: no limit).
bool waitFor(int socket, short events, int timeout_ms, Fault* fault) {
  pollfd p{socket, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return true;
    if (n == 0) {
      *fault = Fault::kTimedOut;
      return false;
    }
    if (errno != EINTR) {
      *fault = Fault::kIoError;
      return false;
    }
  }
}

// A frame this small without descriptors goes out as one buffer through send(), which spares
// the kernel the message header and the vector of pieces that sendmsg() reads in: a small
// call is mostly system calls, and this is the cheapest one that writes a socket.
constexpr size_t kGatheredFrame = 4096;

// Sends `bytes` as far as the socket takes them now.
Fault sendNow(int socket, std::span<const uint8_t> bytes, size_t* sent) {
  for (;;) {
    const ssize_t n = sendBytes(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      *sent = static_cast<size_t>(n);
      return Fault::kNone;
    }
    if (errno == EINTR) continue;
    *sent = 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fault::kNone;
    return errno == EPIPE || errno == ECONNRESET ? Fault::kPeerGone : Fault::kIoError;
  }
}

}  // namespace

Fault sendFrameBytesNow(int socket, std::span<const uint8_t> head, std::span<const uint8_t> data,
                        std::span<const UniqueFd> fds, int first_fd, size_t* done) {
  const size_t fd_count = fds.size() + (first_fd >= 0 ? 1 : 0);
  if (fd_count > kMaxFdsPerMessage) return Fault::kOversizedFrame;
  if (fd_count == 0 && *done == 0 && head.size() + data.size() <= kGatheredFrame) {
    std::span<const uint8_t> whole = head;
    uint8_t gathered[kGatheredFrame];
    if (!data.empty()) {
      std::memcpy(gathered, head.data(), head.size());
      std::memcpy(gathered + head.size(), data.data(), data.size());
      whole = std::span<const uint8_t>(gathered, head.size() + data.size());
    }
    size_t sent = 0;
    if (Fault fault = sendNow(socket, whole, &sent); fault != Fault::kNone) return fault;
    *done = sent;
    // The rest, if the socket took only part, below.
    if (sent == 0 || sent == whole.size()) return Fault::kNone;
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)];
  const size_t total = head.size() + data.size();
  while (*done < total) {
    iovec iov[2];
    int count = 0;
    if (*done < head.size()) {
      iov[count++] = {const_cast<uint8_t*>(head.data() + *done), head.size() - *done};
    }
    const size_t data_done = *done > head.size() ? *done - head.size() : 0;
    if (data_done < data.size()) {
      iov[count++] = {const_cast<uint8_t*>(data.data() + data_done), data.size() - data_done};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    if (*done == 0 && fd_count > 0) {
      const size_t fd_bytes = sizeof(int) * fd_count;
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(fd_bytes);
      cmsghdr* header = CMSG_FIRSTHDR(&msg);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(fd_bytes);
      auto* out = reinterpret_cast<int*>(CMSG_DATA(header));
      size_t at = 0;
      if (first_fd >= 0) out[at++] = first_fd;
      for (const UniqueFd& fd : fds) out[at++] = fd.get();
    }
    const ssize_t sent = sendMessage(socket, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Fault::kNone;
      return errno == EPIPE || errno == ECONNRESET ? Fault::kPeerGone : Fault::kIoError;
    }
    // A stream socket takes at least one byte when it takes any, and the descriptors with it.
    *done += static_cast<size_t>(sent);
  }
  return Fault::kNone;
}

size_t receiveBytes(int socket, uint8_t* buffer, size_t length, Wait wait, int stall_ms,
                    std::deque<UniqueFd>* fds, Fault* fault) {
  *fault = Fault::kNone;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)];
  for (;;) {
    iovec iov{buffer, length};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Waiting without limit, or lingering, is a blocking recvmsg: one system call for the
    // common case of a caller waiting for its reply, or a server for the next call.
    const bool block = wait == Wait::kForever || wait == Wait::kLinger;
    const int flags = MSG_CMSG_CLOEXEC | (block ? 0 : MSG_DONTWAIT);
    const ssize_t got = receiveMessage(socket, &msg, flags);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A blocking read that timed out: lingering ends; a caller waits on without limit.
        if (wait == Wait::kNo || wait == Wait::kLinger) return 0;
        if (!waitFor(socket, POLLIN, wait == Wait::kStall ? stall_ms : -1, fault)) return 0;
        continue;
      }
      *fault = errno == ECONNRESET ? Fault::kPeerGone : Fault::kIoError;
      return 0;
    }
    // Every descriptor is owned from here on, whatever comes next: a peer must not be able to
    // fill our descriptor table with ones we forgot.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const auto* in = reinterpret_cast<const int*>(CMSG_DATA(c));
      for (size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, in + i, sizeof fd);
        fds->emplace_back(fd);
      }
    }
    if ((msg.msg_flags & MSG_CTRUNC) != 0) {
      *fault = Fault::kTruncatedControl;
      return 0;
    }
    if (got == 0) {
      *fault = Fault::kPeerGone;
      return 0;
    }
    return static_cast<size_t>(got);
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
