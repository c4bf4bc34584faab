// What one end of a link sends the other: a Frame. Its wire form is written and checked by
// frame_codec.h; the session translates parcels into frames and back.
#pragma once

#include <android/binder_ibinder.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/binder_ref.h"
#include "base/unique_fd.h"
#include "parcel/byte_buffer.h"

namespace binder_host {

// What a frame is for. A binder record in the parcel's bytes (parcel.h's kBinderTag and an
// index) names an entry of the frame's object table.
enum class FrameKind : uint8_t {
  // A call on the receiver's export `target`, with `code` and `flags`; the parcel in
  // data/objects/fds. Two-way unless flags has FLAG_ONEWAY.
  kTransaction = 1,
  // The answer to the two-way frame whose `reply_tag` it repeats: `status`, and for STATUS_OK
  // the reply parcel.
  kReply = 2,
  // A dump of `target` to the one descriptor, with `args`. Two-way; answered by a kReply.
  kDump = 3,
  // A shell command on `target` with the three descriptors (in, out, err) and `args`.
  kShellCommand = 4,
  // The sender has dropped `count` of the sends it received of the receiver's export `target`.
  kRelease = 5,
  // The receiver's import `target` (an object the sender forwards for a third process) is
  // dead: its owner has gone.
  kObjectDied = 6,
  // The first frame a service sends on a new connection: its root object in `objects` and the
  // process's identity in `args` (see the service registry).
  kHello = 7,
  // A request for the root object of the service named in args[0]; answered by a kReply
  // carrying it as the one object (a process that already has a link to the serving process
  // asks over that link, so that one remote object stays one AIBinder*).
  kLookup = 8,
  // Between processes only, and handled by the link itself: the sender has let go of the data
  // it received in the receiver's shared segment `target`, which the receiver may reuse now.
  kSegmentFree = 9,
  // Between processes only, and handled by the link itself: the sender has dropped its idle
  // shared segment `target`, which the receiver unmaps too.
  kSegmentDrop = 10,
  // Between processes only, and handled by the link itself: a thread of the sender opens a
  // lane (lane.h); the one descriptor is the receiver's end of it.
  kLaneOpen = 11,
  // On a lane only, and handled by the link itself: with reply_tag 0, the receiver took the
  // lane; otherwise what is left of the call `reply_tag` travels on the main socket.
  kLaneMoved = 12,
};

// One entry of a frame's object table.
struct ObjectRef {
  enum class Kind : uint8_t {
    kNull = 0,
    // An object of the sender, named by the sender's export id. Counts as one send.
    kSenderExport = 1,
    // An object the receiver itself exported earlier, named by the receiver's export id.
    kReceiverExport = 2,
  };
  Kind kind = Kind::kNull;
  uint64_t id = 0;
  // kSenderExport only: what the object announces about itself.
  std::string descriptor;
  bool vintf_stable = false;
};

// Where a frame's data lies when it travels in a shared segment of the sender rather than
// inline (see segment_table.h). Set by the link that writes or reads the frame, never by the
// session.
struct SegmentRef {
  uint32_t id = 0;  // 0: the data travels inline
  uint64_t offset = 0;
  // The segment's descriptor goes with this frame: the first the receiver sees of it.
  bool new_segment = false;
};

struct Frame {
  FrameKind kind = FrameKind::kTransaction;
  uint64_t target = 0;
  transaction_code_t code = 0;
  binder_flags_t flags = 0;
  binder_status_t status = STATUS_OK;  // kReply
  uint64_t count = 0;                  // kRelease
  // Two-way requests: the sender's name for the waiting call, repeated by the reply.
  uint64_t reply_tag = 0;
  // Requests made while serving a call of the receiver: that call's reply_tag, so the receiver
  // serves it on the thread that waits (0: any thread).
  uint64_t route_tag = 0;
  ByteBuffer data;                 // parcel bytes, unchanged
  std::vector<ObjectRef> objects;  // one per entry of the parcel's binder table
  std::vector<UniqueFd> fds;       // one per entry of the parcel's descriptor table, owned here
  std::vector<std::string> args;   // kDump, kShellCommand, kHello, kLookup
  SegmentRef segment;
  // Never crosses a link: the sender's references to what `objects` names, held until the
  // frame is written, so that a release sent after it cannot overtake it.
  std::vector<StrongRef> keep_alive;

  // A request that gets a reply: everything but a one-way transaction, a reply and a notice.
  bool isTwoWay() const {
    if (kind == FrameKind::kTransaction) return (flags & FLAG_ONEWAY) == 0;
    return kind == FrameKind::kDump || kind == FrameKind::kShellCommand ||
           kind == FrameKind::kLookup;
  }
};

}  // namespace binder_host
