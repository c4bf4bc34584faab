// Creating, checking and mapping shared-memory segments.
#include "transport/shared_segment.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>

namespace binder_host {

int segmentSeals() { return F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL; }

std::shared_ptr<OwnSegment> OwnSegment::create(size_t size) {
  UniqueFd fd(::memfd_create("binder-segment", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) {
    syslog(LOG_WARNING, "binder: memfd_create: %s", std::strerror(errno));
    return nullptr;
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0 ||
      ::fcntl(fd.get(), F_ADD_SEALS, segmentSeals()) != 0) {
    syslog(LOG_WARNING, "binder: sizing or sealing a segment: %s", std::strerror(errno));
    return nullptr;
  }
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) {
    syslog(LOG_WARNING, "binder: mapping a segment: %s", std::strerror(errno));
    return nullptr;
  }
  return std::shared_ptr<OwnSegment>(
      new OwnSegment(std::move(fd), static_cast<uint8_t*>(base), size));
}

OwnSegment::~OwnSegment() { ::munmap(base_, size_); }

bool readSegmentFacts(int fd, SegmentFacts* facts) {
  // F_GET_SEALS fails on anything but a memfd (or a file system's sealable file, which never
  // carries exactly these seals unless made as one).
  facts->seals = ::fcntl(fd, F_GET_SEALS);
  struct statfs fs{};
  struct stat st{};
  if (facts->seals < 0 || ::fstatfs(fd, &fs) != 0 || ::fstat(fd, &st) != 0) return false;
  facts->file_system = static_cast<int64_t>(fs.f_type);
  facts->regular = S_ISREG(st.st_mode);
  facts->size = static_cast<int64_t>(st.st_size);
  return true;
}

Fault checkSegmentFacts(const SegmentFacts& facts, uint64_t max_size) {
  if (facts.seals != segmentSeals()) return Fault::kBadSegment;
  // Plain shared memory only: a huge-page memfd carries the same seals, but reading a page
  // it never reserved raises SIGBUS when the system has no huge page left.
  if (facts.file_system != TMPFS_MAGIC) return Fault::kBadSegment;
  if (!facts.regular || facts.size <= 0 || static_cast<uint64_t>(facts.size) > max_size) {
    return Fault::kBadSegment;
  }
  return Fault::kNone;
}

Fault PeerSegment::map(UniqueFd fd, uint64_t max_size, std::shared_ptr<PeerSegment>* segment) {
  SegmentFacts facts;
  if (!readSegmentFacts(fd.get(), &facts)) return Fault::kBadSegment;
  if (Fault fault = checkSegmentFacts(facts, max_size); fault != Fault::kNone) return fault;
  const auto size = static_cast<size_t>(facts.size);
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) {
    // A descriptor opened without read access is the peer's fault; anything else is ours.
    return errno == EACCES ? Fault::kBadSegment : Fault::kIoError;
  }
  // The mapping keeps the memory; the descriptor is not needed any more.
  *segment = std::shared_ptr<PeerSegment>(new PeerSegment(static_cast<const uint8_t*>(base), size));
  return Fault::kNone;
}

PeerSegment::~PeerSegment() { ::munmap(const_cast<uint8_t*>(base_), size_); }

}  // namespace binder_host
