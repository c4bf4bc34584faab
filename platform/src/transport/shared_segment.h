// Shared-memory segments for large parcels between two processes: memfd files, sealed so that
// neither end can shrink or grow them, mapped once by each end and reused across calls.
//
// The sender creates an OwnSegment and maps it read-write; its descriptor goes to the peer once,
// beside the first frame whose data lies in it. The receiver checks the descriptor and maps it
// read-only as a PeerSegment. The bytes of a PeerSegment stay the sender's: they may change at
// any time, so whoever reads them reads every value once and checks it against sizes of its own.
//
// Example:
//   std::shared_ptr<OwnSegment> own = OwnSegment::create(size);   // null on failure
//   ... the descriptor own->fd() goes across, the receiver calls:
//   Fault fault = PeerSegment::map(std::move(received), max_size, &peer);
//
// Thread-safe (immutable once made); unmapped and closed on destruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/unique_fd.h"
#include "transport/fault.h"

namespace binder_host {

// The seals a segment carries: exactly these, so that the size a receiver checked holds for
// as long as it has the segment mapped (a shrunk file would fault its reads).
int segmentSeals();

// What a receiver learns of a descriptor before it maps it, from fcntl(F_GET_SEALS), fstatfs
// and fstat.
struct SegmentFacts {
  int seals = -1;
  int64_t file_system = 0;  // statfs f_type
  bool regular = false;
  int64_t size = 0;
};

// The system's answers for `fd`; false when a call fails (as for a descriptor that is no file).
[[nodiscard]] bool readSegmentFacts(int fd, SegmentFacts* facts);

// Whether those answers are a segment as agreed: a memfd with exactly segmentSeals() on plain
// shared memory, of 1 byte to `max_size`. kBadSegment for anything else. Apart from
// PeerSegment::map so that answers this host cannot give (a huge-page file system) are tried.
[[nodiscard]] Fault checkSegmentFacts(const SegmentFacts& facts, uint64_t max_size);

class OwnSegment {
 public:
  // A new segment of `size` bytes (a multiple of the page size), mapped read-write; null when
  // a system call fails (the failure is logged).
  static std::shared_ptr<OwnSegment> create(size_t size);
  ~OwnSegment();
  OwnSegment(const OwnSegment&) = delete;
  OwnSegment& operator=(const OwnSegment&) = delete;

  int fd() const { return fd_.get(); }
  uint8_t* base() const { return base_; }
  size_t size() const { return size_; }

 private:
  OwnSegment(UniqueFd fd, uint8_t* base, size_t size)
      : fd_(std::move(fd)), base_(base), size_(size) {}
  const UniqueFd fd_;
  uint8_t* const base_;
  const size_t size_;
};

class PeerSegment {
 public:
  // Checks `fd` (taken over, closed on a fault) before anything is mapped: a memfd with
  // exactly segmentSeals(), of a size from 1 byte to `max_size`; then maps it read-only.
  // kBadSegment for anything else; kIoError when mapping a good one fails.
  [[nodiscard]] static Fault map(UniqueFd fd, uint64_t max_size,
                                 std::shared_ptr<PeerSegment>* segment);
  ~PeerSegment();
  PeerSegment(const PeerSegment&) = delete;
  PeerSegment& operator=(const PeerSegment&) = delete;

  const uint8_t* base() const { return base_; }
  // As this end measured it when it mapped the segment; the seals keep it so.
  size_t size() const { return size_; }

 private:
  PeerSegment(const uint8_t* base, size_t size) : base_(base), size_(size) {}
  const uint8_t* const base_;
  const size_t size_;
};

}  // namespace binder_host
