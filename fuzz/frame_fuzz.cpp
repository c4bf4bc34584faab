// Any bytes as frames from a peer process, with descriptors attached: written into one end of
// a Unix socket pair, read by a SocketLink on the other end and served by its session, which
// exports two local binders (ids 1 and 2). The first input byte says how many descriptors
// (0 to 3) ride with the bytes, and whether the first is a segment sealed as agreed (a memfd
// of 64 KiB) rather than /dev/null.
//
// Checked for every input (abort() otherwise): no descriptor left open, every local binder
// destroyed exactly once, and no session left alive once the link has closed.
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "parcel/parcel.h"
#include "runtime/deadline_timer.h"
#include "runtime/resume_timer.h"
#include "runtime/thread_pool.h"
#include "support/descriptors.h"
#include "session/session.h"
#include "transport/socket_link.h"

namespace {

using namespace binder_host;

constexpr const char* kDescriptor = "fuzz.Frame";

int destroyed[2] = {0, 0};

void* onCreate(void* args) { return args; }
void onDestroy(void* user_data) {
  if (++*static_cast<int*>(user_data) > 1) abort();
}

// Echoes an Int32, a binder and a descriptor if the request carries them.
binder_status_t onTransact(AIBinder*, transaction_code_t, const AParcel* in, AParcel* out) {
  int32_t value = 0;
  if (AParcel_readInt32(in, &value) != STATUS_OK) return STATUS_OK;
  (void)AParcel_writeInt32(out, value);
  AIBinder* binder = nullptr;
  if (AParcel_readStrongBinder(in, &binder) == STATUS_OK) {
    (void)AParcel_writeStrongBinder(out, binder);
    AIBinder_decStrong(binder);
  }
  int fd = -1;
  if (AParcel_readParcelFileDescriptor(in, &fd) == STATUS_OK && fd >= 0) {
    (void)AParcel_writeParcelFileDescriptor(out, fd);
    close(fd);
  }
  return value < 0 ? value : STATUS_OK;
}

AIBinder_Class* frameClass() {
  static AIBinder_Class* clazz = AIBinder_Class_define(kDescriptor, onCreate, onDestroy, onTransact);
  return clazz;
}

int sealedSegment() {
  const int fd = memfd_create("fuzz-segment", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ftruncate(fd, 64 << 10) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    abort();
  }
  return fd;
}

void sendWithFds(int socket, const uint8_t* data, size_t size, size_t fd_count, bool segment) {
  std::array<int, 3> fds{};
  for (size_t i = 0; i < fd_count; ++i) {
    fds[i] = i == 0 && segment ? sealedSegment() : open("/dev/null", O_RDWR | O_CLOEXEC);
  }
  iovec iov{const_cast<uint8_t*>(data), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)];
  if (fd_count != 0) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fd_count);
    cmsghdr* header = CMSG_FIRSTHDR(&msg);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fd_count);
    std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fd_count);
  }
  if (size != 0 && sendmsg(socket, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) abort();
  for (size_t i = 0; i < fd_count; ++i) close(fds[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 64 * 1024) return 0;
  // The thread pool's and the resume timer's descriptors live as long as the process, from
  // their first use (a large buffer given back to the buffer pool asks whether the pool runs;
  // a socket link opens the timers): not counted per input.
  static const bool pool_made = [] {
    ResumeTimer::instance().prepare();
    DeadlineTimer::instance().prepare();
    return ThreadPool::instance().isStarted();
  }();
  (void)pool_made;
  const int fds_before = test_support::openFdCount();
  destroyed[0] = destroyed[1] = 0;
  {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) abort();
    UniqueFd peer(ends[1]);
    std::shared_ptr<Session> session = Session::create();
    std::shared_ptr<SocketLink> link =
        SocketLink::create(UniqueFd(ends[0]), Credentials{getuid(), getpid()}, session);
    session->attach(link, nullptr);
    {
      // Exported as a hello would: ids 1 and 2.
      AParcel carrier;
      carrier.binders.push_back(StrongRef::adopt(AIBinder_new(frameClass(), &destroyed[0])));
      carrier.binders.push_back(StrongRef::adopt(AIBinder_new(frameClass(), &destroyed[1])));
      Frame hello;
      if (session->encode(std::move(carrier), &hello) != STATUS_OK) abort();
    }
    sendWithFds(peer.get(), data + 1, size - 1, data[0] % 4, (data[0] & 4) != 0);
    shutdown(peer.get(), SHUT_WR);
    link->pumpForTesting();
    link->close(Fault::kClosed);
    std::weak_ptr<Session> weak = session;
    session.reset();
    link.reset();
    if (!weak.expired()) abort();
  }
  if (destroyed[0] != 1 || destroyed[1] != 1) abort();
  if (test_support::openFdCount() != fds_before) abort();
  return 0;
}
