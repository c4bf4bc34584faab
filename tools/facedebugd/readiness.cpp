// The sd_notify datagram, by hand.
#include "facedebugd/readiness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace facedebugd {

// Sends the state text as one datagram to the socket named in the environment, and returns an
// empty string both when it was sent and when no socket is named.
std::string notifyServiceManager(const std::string& state) {
  const char* name = getenv("NOTIFY_SOCKET");
  if (name == nullptr || name[0] == '\0') return {};
  const size_t length = strlen(name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The strict bound leaves room for a path's terminating zero, which the zeroed address supplies.
  if ((name[0] != '/' && name[0] != '@') || length >= sizeof address.sun_path) {
    return std::string("NOTIFY_SOCKET is neither a path nor an abstract name: ") + name;
  }
  memcpy(address.sun_path, name, length);
  // "@abc" becomes a zero byte and "abc", 4 bytes in all, while "/run/x" counts 7 with its final
  // zero.
  if (name[0] == '@') address.sun_path[0] = '\0';
  // An abstract name is exactly its bytes; a path may carry its terminating zero.
  const socklen_t size =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/' ? 1 : 0));
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + strerror(errno);
  ssize_t sent;
  do {
    sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&address), size);
  } while (sent < 0 && errno == EINTR);
  // close() may overwrite errno, so it is kept for the message.
  const int saved = errno;
  close(fd);
  if (sent < 0) return std::string("sendto ") + name + ": " + strerror(saved);
  return {};
}

}  // namespace facedebugd
