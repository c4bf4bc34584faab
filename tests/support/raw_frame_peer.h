// An attacker's end of a service socket: a raw Unix socket that speaks the frame format by
// hand, so that a test can send what no well-behaved link would (a header and then a trickle,
// a header claiming the largest frame).
#pragma once

#include <android/binder_ibinder.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

namespace raw_frame_peer {

// The largest frame the default transaction limit admits.
constexpr uint32_t kLargestFrame = uint32_t{96} << 20;

// A frame header in the wire form (platform/src/transport/frame_codec.h), written by hand, of
// `kind` claiming `data_size` bytes of data, and an empty table.
inline std::string frameHeadOfKind(uint8_t kind, uint32_t data_size, uint32_t code,
                                   uint32_t flags, uint64_t target) {
  std::string head(64 + 8, '\0');
  auto put = [&](size_t at, auto value) { std::memcpy(head.data() + at, &value, sizeof value); };
  put(0, uint32_t{0x4d524642});  // "BFRM"
  put(4, kind);
  put(5, uint8_t{1});  // version
  put(8, uint32_t{8});  // the table: no objects, no arguments
  put(12, data_size);
  put(20, code);
  put(24, flags);
  put(32, target);
  return head;
}

// The head of a one-way transaction claiming `data_size` bytes.
inline std::string frameHead(uint32_t data_size) {
  return frameHeadOfKind(/*transaction*/ 1, data_size, FIRST_CALL_TRANSACTION, FLAG_ONEWAY, 1);
}

// A whole frame that asks nothing of the receiver: a death notice for an import it does not
// have. A peer that sent it has spoken, so only a frame's deadline can cut it off later.
inline std::string harmlessFrame() {
  return frameHeadOfKind(/*object died*/ 6, 0, 0, 0, uint64_t{1} << 40);
}

// A connection of the attacker's own to the service socket at `path`.
class RawConnection {
 public:
  explicit RawConnection(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ =
        fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Bytes sent that the service has not read yet (-1 if that cannot be told).
  int unread() const {
    int bytes = 0;
    return ioctl(fd_, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
  }
  // Whether the service has closed the connection: what it sent (its hello) read away, then
  // the end of the stream. Waits up to `wait`.
  bool closedByService(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, static_cast<int>(wait.count())) == 1) {
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace raw_frame_peer
