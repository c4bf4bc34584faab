// Large parcels between two processes travel in shared segments: blobs come back intact call
// after call with no growth in descriptors or mappings on either side, both ends unmap the
// segments once the calls stop, and a peer that names a bad segment is cut off while the
// service goes on serving everyone else.
#include <aidl/com/orvane/face/debug/IDebugManager.h>
#include <android/binder_manager.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <optional>

#include "platform/raw_class.h"
#include "xproc/xproc_support.h"

namespace {

using ::aidl::com::orvane::face::debug::IDebugManager;
using Blob = std::vector<uint8_t>;

constexpr char kManager[] = "com.orvane.face.debug.IDebugManager/default";
constexpr char kRawName[] = "test.xproc.IRaw/default";
constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// The segments a process has mapped: its own and its peers'.
size_t segmentMappingsOf(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  size_t count = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("memfd:binder-segment") != std::string::npos) ++count;
  }
  return count;
}

Blob patterned(size_t size, int round) {
  Blob blob(size);
  for (size_t i = 0; i < size; i += 64) blob[i] = static_cast<uint8_t>(i / 64 + round);
  blob.back() = static_cast<uint8_t>(round);
  return blob;
}

TEST(SharedMemoryTest, LargeBlobsRoundTripWithoutGrowingDescriptorsOrMappings) {
  xproc::ServiceDir dir;
  xproc::Peer service({"debug"});
  ASSERT_EQ(service.nextLine(), "ready");
  auto manager = IDebugManager::fromBinder(ndk::SpAIBinder(AServiceManager_checkService(kManager)));
  ASSERT_NE(manager, nullptr);
  const size_t sizes[] = {size_t{16} << 20, size_t{300} << 10, size_t{1} << 20, 1000};
  int wrong = 0;
  auto round = [&](int r) {
    for (size_t size : sizes) {
      const Blob sent = patterned(size, r);
      bool done = false;
      std::optional<Blob> got;
      if (!manager->setOverrides(sent, &done).isOk() || !done) ++wrong;
      if (!manager->getOverrides(&got).isOk() || got != sent) ++wrong;
    }
  };
  for (int r = 0; r < 3; ++r) round(r);
  const xproc::Usage before = xproc::usageOf(getpid());
  const xproc::Usage service_before = xproc::usageOf(service.pid());
  const size_t maps_before = segmentMappingsOf(getpid());
  const size_t service_maps_before = segmentMappingsOf(service.pid());
  // Each end has its own segments mapped and the other's: the blobs took the shared road.
  EXPECT_GE(maps_before, 2u);
  EXPECT_GE(service_maps_before, 2u);
  for (int r = 3; r < 30; ++r) round(r);
  EXPECT_EQ(wrong, 0);
  // Fewer at most: a segment left idle for long on a slow machine is dropped.
  EXPECT_LE(xproc::usageOf(getpid()).fds, before.fds);
  EXPECT_LE(segmentMappingsOf(getpid()), maps_before);
  // The service takes the frees in on its own threads, after the answers.
  EXPECT_TRUE(xproc::eventually([&] {
    return xproc::usageOf(service.pid()).fds <= service_before.fds &&
           segmentMappingsOf(service.pid()) <= service_maps_before;
  }));
  // Idle, the link gives the memory back at both ends while it stays open.
  EXPECT_TRUE(xproc::eventually([&] {
    return segmentMappingsOf(service.pid()) == 0 && segmentMappingsOf(getpid()) == 0;
  }));
  std::optional<Blob> got;
  EXPECT_TRUE(manager->getOverrides(&got).isOk());
  EXPECT_EQ(got, patterned(1000, 29));
}

// A frame of the wire form (platform/src/transport/frame_codec.h), written by hand: a one-way
// transaction whose data lies in segment `id` at `offset`.
std::string segmentFrame(uint64_t target, uint16_t frame_flags, uint32_t id, uint64_t offset,
                         uint32_t size) {
  std::string frame(64 + 16 + 8, '\0');
  auto put = [&](size_t at, auto value) { std::memcpy(frame.data() + at, &value, sizeof value); };
  put(0, uint32_t{0x4d524642});
  put(4, uint8_t{1});  // a transaction
  put(5, uint8_t{1});
  put(6, frame_flags);
  put(8, uint32_t{8});  // the table: no objects, no arguments
  put(12, size);
  put(20, uint32_t{FIRST_CALL_TRANSACTION});
  put(24, uint32_t{FLAG_ONEWAY});
  put(32, target);
  put(64, id);
  put(72, offset);
  return frame;
}

class RawConnection {
 public:
  explicit RawConnection(const std::string& dir) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir + "/test.xproc.IRaw%2Fdefault";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return connected_; }

  bool send(const std::string& bytes, int fd) {
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&msg);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    return sendmsg(fd_, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // The next frame's kind and target, and for a hello its object's id; false at the end.
  bool next(uint8_t* kind, uint64_t* target, uint64_t* object = nullptr) {
    std::string head(64, '\0');
    if (!readExactly(head.data(), head.size())) return false;
    uint32_t table = 0;
    uint32_t data = 0;
    std::memcpy(kind, head.data() + 4, 1);
    std::memcpy(&table, head.data() + 8, 4);
    std::memcpy(&data, head.data() + 12, 4);
    std::memcpy(target, head.data() + 32, 8);
    std::string rest(size_t{table} + data, '\0');
    if (!readExactly(rest.data(), rest.size())) return false;
    if (object != nullptr && table >= 16) std::memcpy(object, rest.data() + 12, 8);
    return true;
  }

  // True when the service closes the connection (within the receive time-out).
  bool closedByPeer() {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
    }
    return n == 0;
  }

 private:
  bool readExactly(char* into, size_t size) {
    size_t have = 0;
    while (have < size) {
      const ssize_t n = read(fd_, into + have, size - have);
      if (n <= 0) return false;
      have += static_cast<size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
};

int memfdOf(size_t size, int seals, unsigned int flags = 0) {
  const int fd = memfd_create("test-segment", MFD_CLOEXEC | MFD_ALLOW_SEALING | flags);
  if (fd < 0) return -1;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      (seals != 0 && fcntl(fd, F_ADD_SEALS, seals) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(SharedMemoryTest, PeerNamingABadSegmentIsCutOffAndOthersAreServed) {
  xproc::ServiceDir dir;
  xproc::Peer service({"raw", kRawName, "2"});
  ASSERT_EQ(service.nextLine(), "ready");
  raw::Binder binder(AServiceManager_checkService(kRawName));
  ASSERT_NE(binder, nullptr);
  ASSERT_TRUE(AIBinder_associateClass(binder.get(), raw::rawClass()));
  const size_t service_fds = xproc::usageOf(service.pid()).fds;

  struct Row {
    const char* name;
    int (*make)();  // the descriptor sent with the frame, -1 for none
    uint16_t frame_flags;
    uint32_t id;
    uint64_t offset;
  } rows[] = {
      {"pipe", [] {
         int ends[2];
         if (pipe2(ends, O_CLOEXEC) != 0) return -1;
         close(ends[1]);
         return ends[0];
       }, 3, 1, 0},
      {"unsealed", [] { return memfdOf(64 << 10, 0); }, 3, 1, 0},
      {"sealed against writes too", [] { return memfdOf(64 << 10, kSeals | F_SEAL_WRITE); }, 3, 1,
       0},
      {"too small for the frame", [] { return memfdOf(64 << 10, kSeals); }, 3, 1, 62 << 10},
      // Where the system has no huge pages this cannot be made, and stands for a missing one.
      {"huge pages", [] { return memfdOf(2 << 20, kSeals, MFD_HUGETLB); }, 3, 1, 0},
      {"unknown id", [] { return -1; }, 1, 9, 0},
      {"descriptor missing", [] { return -1; }, 3, 1, 0},
  };
  for (const Row& row : rows) {
    RawConnection connection(dir.path());
    ASSERT_TRUE(connection.connected()) << row.name;
    uint8_t kind = 0;
    uint64_t target = 0;
    uint64_t root = 0;
    ASSERT_TRUE(connection.next(&kind, &target, &root)) << row.name;
    ASSERT_EQ(kind, 7) << row.name;  // the hello
    const int fd = row.make();
    ASSERT_TRUE(connection.send(segmentFrame(root, row.frame_flags, row.id, row.offset, 4096), fd))
        << row.name;
    if (fd >= 0) close(fd);
    EXPECT_TRUE(connection.closedByPeer()) << row.name;
  }

  // A good segment is taken, and handed back with the service's notice once it let go.
  {
    RawConnection connection(dir.path());
    ASSERT_TRUE(connection.connected());
    uint8_t kind = 0;
    uint64_t target = 0;
    uint64_t root = 0;
    ASSERT_TRUE(connection.next(&kind, &target, &root));
    const int fd = memfdOf(64 << 10, kSeals);
    ASSERT_TRUE(connection.send(segmentFrame(root, 3, 4, 0, 4096), fd));
    close(fd);
    ASSERT_TRUE(connection.next(&kind, &target));
    EXPECT_EQ(kind, 9);  // segment free
    EXPECT_EQ(target, 4u);
  }

  int32_t result = 0;
  EXPECT_EQ(raw::addOne(binder.get(), 1, &result), STATUS_OK);
  EXPECT_EQ(result, 2);
  EXPECT_TRUE(xproc::eventually([&] { return xproc::usageOf(service.pid()).fds == service_fds; }));
}

}  // namespace
