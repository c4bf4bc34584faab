// Drives the session with what the other end of a link can send. Two session ends are joined
// by a loopback link (recognising each other as in one process, or not, as between two); the
// "server" end exports two local binders, the "peer" end one. The input becomes a sequence of
// operations, each sent through the peer's link and so through the frame codec: requests (any
// kind, target, code and flags; fuzzed bytes, object tables mixing honest entries with forged
// ones of small ids and unknown kinds, and real descriptors), releases of fuzzed ids and
// counts, honest calls from the peer, dropped references and a closed link. A fault closes the
// link, as it would between processes. The binders' handler reads commands from the request: echo a
// value, a binder or a descriptor into the reply, reply with itself, fail, call or dump a
// binder it was sent (nested calls across the link), or close the link in mid-call.
//
// Checked for every input (abort() otherwise): no descriptor left open; every local binder
// destroyed exactly once after the other end has dropped everything, already before the link
// closes when the peer was honest and the link is still open; and no session or remote binder
// left alive.
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <binder_host/binder_host.h>
#include <binder_host/testing.h>
#include <fcntl.h>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/binder_ref.h"
#include "parcel/parcel.h"
#include "support/descriptors.h"
#include "session/session.h"
#include "transport/loopback_link.h"
#include "base/unique_fd.h"
#include "fuzz_input.h"

namespace {

using binder_host::Fault;
using binder_host::Frame;
using binder_host::FrameKind;
using binder_host::IncomingCall;
using binder_host::LoopbackLink;
using binder_host::ObjectRef;
using binder_host::Session;
using binder_host::StrongRef;
using binder_host::UniqueFd;

constexpr const char* kDescriptor = "fuzz.Echo";
constexpr int kMaxCommands = 8;
constexpr int kMaxDepth = 3;
constexpr int kMaxOperations = 48;
constexpr size_t kServerBinders = 2;

// The handler's commands, each an Int32 followed by its arguments.
enum Command : int32_t {
  kEchoInt = 0,     // Int32 -> the same Int32 in the reply
  kEchoBinder = 1,  // StrongBinder -> the same binder in the reply (sent back or re-exported)
  kEchoFd = 2,      // ParcelFileDescriptor -> a duplicate of it in the reply
  kCall = 3,        // StrongBinder, Int32 code, Int32 flags -> a call on it that sends this binder
  kSelf = 4,        // -> this binder in the reply
  kFail = 5,        // Int32 -> returned as the call's status
  kDump = 6,        // StrongBinder, ParcelFileDescriptor, Int32 -> a dump (0) or shell command of it
  kClose = 7,       // -> the link closes in the middle of the call, as when the other end dies
  kCommandCount = 8,
};

// One local binder: how often onDestroy ran for it.
struct Tracker {
  int destroyed = 0;
};

int depth = 0;  // nesting of kCall

void closeCurrentLink();

void* onCreate(void* args) { return args; }

void onDestroy(void* user_data) {
  if (++static_cast<Tracker*>(user_data)->destroyed > 1) abort();
}

AIBinder_Class* echoClass();

// Calls `target` with a request asking it to echo `self` and a value back.
void callOn(AIBinder* target, AIBinder* self, transaction_code_t code, binder_flags_t flags) {
  if (depth >= kMaxDepth || !AIBinder_associateClass(target, echoClass())) return;
  AParcel* in = nullptr;
  if (AIBinder_prepareTransaction(target, &in) != STATUS_OK) return;
  (void)AParcel_writeInt32(in, kEchoBinder);
  (void)AParcel_writeStrongBinder(in, self);
  (void)AParcel_writeInt32(in, kEchoInt);
  (void)AParcel_writeInt32(in, 7);
  AParcel* out = nullptr;
  ++depth;
  (void)AIBinder_transact(target, code, &in, &out, flags);
  --depth;
  if (out != nullptr) {
    AIBinder* echoed = nullptr;
    if (AParcel_readStrongBinder(out, &echoed) == STATUS_OK) AIBinder_decStrong(echoed);
    AParcel_delete(out);
  }
}

binder_status_t onTransact(AIBinder* self, transaction_code_t, const AParcel* in, AParcel* out) {
  for (int i = 0; i < kMaxCommands; ++i) {
    int32_t command = 0;
    if (AParcel_readInt32(in, &command) != STATUS_OK) break;
    switch (command) {
      case kEchoInt: {
        int32_t value = 0;
        if (AParcel_readInt32(in, &value) != STATUS_OK) return STATUS_OK;
        (void)AParcel_writeInt32(out, value);
        break;
      }
      case kEchoBinder: {
        AIBinder* binder = nullptr;
        if (AParcel_readStrongBinder(in, &binder) != STATUS_OK) return STATUS_OK;
        (void)AParcel_writeStrongBinder(out, binder);
        AIBinder_decStrong(binder);
        break;
      }
      case kEchoFd: {
        int fd = -1;
        if (AParcel_readParcelFileDescriptor(in, &fd) != STATUS_OK) return STATUS_OK;
        (void)AParcel_writeParcelFileDescriptor(out, fd);
        if (fd >= 0) close(fd);
        break;
      }
      case kCall: {
        AIBinder* binder = nullptr;
        int32_t code = 0;
        int32_t flags = 0;
        if (AParcel_readStrongBinder(in, &binder) != STATUS_OK) return STATUS_OK;
        if (AParcel_readInt32(in, &code) == STATUS_OK &&
            AParcel_readInt32(in, &flags) == STATUS_OK && binder != nullptr) {
          callOn(binder, self, static_cast<transaction_code_t>(code),
                 static_cast<binder_flags_t>(flags));
        }
        AIBinder_decStrong(binder);
        break;
      }
      case kSelf:
        (void)AParcel_writeStrongBinder(out, self);
        break;
      case kDump: {
        AIBinder* binder = nullptr;
        int fd = -1;
        int32_t which = 0;
        if (AParcel_readStrongBinder(in, &binder) != STATUS_OK) return STATUS_OK;
        if (AParcel_readParcelFileDescriptor(in, &fd) == STATUS_OK &&
            AParcel_readInt32(in, &which) == STATUS_OK && binder != nullptr) {
          const char* args[] = {"-a"};
          (void)(which == 0 ? AIBinder_dump(binder, fd, args, 1)
                            : ABinderHost_shellCommandForTesting(binder, fd, fd, fd, nullptr, 0));
        }
        if (fd >= 0) close(fd);
        AIBinder_decStrong(binder);
        break;
      }
      case kClose:
        closeCurrentLink();
        break;
      case kFail: {
        int32_t status = 0;
        (void)AParcel_readInt32(in, &status);
        return status;
      }
      default:
        return STATUS_OK;
    }
  }
  return STATUS_OK;
}

void writeSome(int fd) {
  if (fd >= 0) (void)!write(fd, "x", 1);  // non-blocking pipes and /dev/null only
}

binder_status_t onDump(AIBinder*, int fd, const char**, uint32_t) {
  writeSome(fd);
  return STATUS_OK;
}

binder_status_t onShellCommand(AIBinder*, int, int out, int err, const char**, uint32_t argc) {
  writeSome(out);
  writeSome(err);
  return argc == 0 ? STATUS_OK : STATUS_BAD_VALUE;
}

AIBinder_Class* echoClass() {
  static AIBinder_Class* clazz = [] {
    AIBinder_Class* defined = AIBinder_Class_define(kDescriptor, onCreate, onDestroy, onTransact);
    AIBinder_Class_setOnDump(defined, onDump);
    AIBinder_Class_setHandleShellCommand(defined, onShellCommand);
    return defined;
  }();
  return clazz;
}

class World {
 public:
  static World* current;  // the input being run, for the handler's kClose

  explicit World(FuzzInput& input) : in_(input) {
    // In one process an end recognises the other's remote binders; between processes (no
    // in-process peer) a remote binder of the other end is exported like a local one.
    LoopbackLink::join(server_, peer_,
                       in_.consumeBool() ? LoopbackLink::Peers::kInProcess
                                         : LoopbackLink::Peers::kApart);

    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) abort();
    fds_ = {ends[0], ends[1], open("/dev/null", O_RDWR | O_CLOEXEC), -1, -9};
    if (fds_[2] < 0) abort();

    // The server's binders are held only by its export table from here on; the peer keeps
    // its own binder (it encodes it into requests) and is sent it once.
    AParcel to_peer;
    for (size_t i = 0; i < kServerBinders; ++i) {
      to_peer.binders.push_back(StrongRef::adopt(AIBinder_new(echoClass(), &trackers_[i])));
    }
    peer_local_ = StrongRef::adopt(AIBinder_new(echoClass(), &trackers_[kServerBinders]));
    AParcel to_server;
    to_server.binders.push_back(StrongRef::retain(peer_local_.get()));
    peer_held_ = carry(*server_, std::move(to_peer), *peer_);
    server_held_ = carry(*peer_, std::move(to_server), *server_);
  }

  void run() {
    for (int i = 0; i < kMaxOperations && in_.remaining() > 0; ++i) {
      switch (in_.consumeIntegralInRange(0, 7)) {
        case 0:
        case 1:
        case 2:
          serveForged();
          break;
        case 3:
          releaseForged();
          break;
        case 4:
          callHonestly();
          break;
        case 5:
          dropOne();
          break;
        case 6:
          releaseUnknown();
          break;
        default:
          if (in_.consumeIntegral<uint8_t>() < 32) closeLink();
          break;
      }
    }
  }

  // Both ends learn that the link is gone.
  void closeLink() { server_->close(Fault::kClosed); }

  // The other end drops everything, then the link closes.
  void tearDown() {
    peer_held_.clear();
    server_held_.clear();
    const bool open = !server_->isClosed();
    if (open && !server_misled_) checkDestroyed(0, kServerBinders);
    peer_local_.reset();
    if (open && !peer_misled_) checkDestroyed(kServerBinders, trackers_.size());
    closeLink();
    checkDestroyed(0, trackers_.size());

    std::weak_ptr<Session> server = server_;
    std::weak_ptr<Session> peer = peer_;
    server_.reset();
    peer_.reset();
    if (!server.expired() || !peer.expired()) abort();  // a remote binder outlived everything
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }

 private:
  void checkDestroyed(size_t begin, size_t end) const {
    for (size_t i = begin; i < end; ++i) {
      if (trackers_[i].destroyed != 1) abort();
    }
  }

  // Sends the binders of `parcel` from one end to the other, as a reply would; returns the
  // references the receiving end got.
  static std::vector<StrongRef> carry(Session& from, AParcel parcel, Session& to) {
    Frame frame;
    if (from.encode(std::move(parcel), &frame) != STATUS_OK) abort();
    AParcel arrived;
    binder_status_t status = STATUS_OK;
    if (to.decode(std::move(frame), &arrived, &status) != Fault::kNone || status != STATUS_OK) {
      abort();
    }
    return std::move(arrived.binders);
  }

  uint64_t pickId() {
    static constexpr std::array<uint64_t, 7> kIds = {0, 1, 2, 3, 4, 5,
                                                    std::numeric_limits<uint64_t>::max()};
    const size_t which = in_.consumeIntegralInRange<size_t>(0, kIds.size());
    return which < kIds.size() ? kIds[which] : in_.consumeIntegral<uint64_t>();
  }

  int pickFd() { return fds_[in_.consumeIntegralInRange<size_t>(0, fds_.size() - 1)]; }

  UniqueFd pickOwnedFd() {
    const int fd = pickFd();
    return UniqueFd(fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : fd);
  }

  // A binder the peer may put in a request: its own, one of its remote binders, or the
  // server's stand-in for the peer's binder (sent once more by the peer).
  AIBinder* pickPeerBinder() {
    const size_t which = in_.consumeIntegralInRange<size_t>(0, 4);
    if (which == 0) return nullptr;
    if (which == 1) return peer_local_.get();
    if (which == 2) return server_held_.empty() ? nullptr : server_held_[0].get();
    const size_t index = which - 3;
    return index < peer_held_.size() ? peer_held_[index].get() : nullptr;
  }

  // Appends one object table entry: encoded by the peer as it would, or forged.
  void addObject(Frame* frame) {
    if (in_.consumeBool()) {
      AParcel parcel;
      parcel.binders.push_back(StrongRef::retain(pickPeerBinder()));
      Frame encoded;
      if (peer_->encode(std::move(parcel), &encoded) != STATUS_OK) return;
      frame->objects.push_back(std::move(encoded.objects[0]));
      for (StrongRef& ref : encoded.keep_alive) frame->keep_alive.push_back(std::move(ref));
      return;
    }
    ObjectRef ref;
    ref.kind = static_cast<ObjectRef::Kind>(in_.consumeIntegralInRange<uint8_t>(0, 3) == 3
                                                ? in_.consumeIntegral<uint8_t>()
                                                : in_.consumeIntegralInRange<uint8_t>(0, 2));
    ref.id = pickId();
    static constexpr std::array<const char*, 3> kDescriptors = {kDescriptor, "", "fuzz.Other"};
    ref.descriptor = kDescriptors[in_.consumeIntegralInRange<size_t>(0, kDescriptors.size() - 1)];
    ref.vintf_stable = in_.consumeBool();
    // The server will release sends the peer never counted.
    if (ref.kind == ObjectRef::Kind::kSenderExport) peer_misled_ = true;
    frame->objects.push_back(std::move(ref));
  }

  void putWord(std::vector<uint8_t>* bytes, int32_t value) {
    uint8_t word[4];
    std::memcpy(word, &value, sizeof word);
    bytes->insert(bytes->end(), word, word + sizeof word);
  }

  void putObject(std::vector<uint8_t>* bytes, int32_t tag, size_t table_size) {
    putWord(bytes, in_.consumeIntegralInRange(0, 7) == 0 ? in_.consumeIntegral<int32_t>() : tag);
    putWord(bytes, in_.consumeIntegralInRange<int32_t>(-2, static_cast<int32_t>(table_size)));
  }

  // Request bytes: a token and commands that mostly make sense, or anything at all.
  std::vector<uint8_t> requestBytes(size_t binders, size_t fds) {
    if (in_.consumeIntegralInRange(0, 3) == 0) {
      return in_.consumeBytes(in_.consumeIntegralInRange<size_t>(0, 64));
    }
    std::vector<uint8_t> bytes;
    const std::string token = in_.consumeBool() ? kDescriptor : in_.consumeString(12);
    putWord(&bytes, static_cast<int32_t>(token.size()));
    bytes.insert(bytes.end(), token.begin(), token.end());
    bytes.resize(bytes.size() + 4 - token.size() % 4, 0);  // the zero and the padding
    const int commands = in_.consumeIntegralInRange(0, kMaxCommands);
    for (int i = 0; i < commands; ++i) {
      const auto command = in_.consumeIntegralInRange<int32_t>(0, kCommandCount);
      putWord(&bytes, command);
      switch (command) {
        case kEchoBinder:
          putObject(&bytes, binder_host::kBinderTag, binders);
          break;
        case kEchoFd:
          putObject(&bytes, binder_host::kFdTag, fds);
          break;
        case kCall:
          putObject(&bytes, binder_host::kBinderTag, binders);
          putWord(&bytes, in_.consumeIntegral<int32_t>());
          putWord(&bytes, in_.consumeIntegralInRange<int32_t>(0, 2));
          break;
        case kDump:
          putObject(&bytes, binder_host::kBinderTag, binders);
          putObject(&bytes, binder_host::kFdTag, fds);
          putWord(&bytes, in_.consumeIntegralInRange<int32_t>(0, 1));
          break;
        case kSelf:
          break;
        default:
          putWord(&bytes, in_.consumeIntegral<int32_t>());
          break;
      }
    }
    return bytes;
  }

  // A request as a faulty peer might send it, wrong in any way it likes. It crosses the
  // peer's link, so the codec sees it too.
  void serveForged() {
    Frame request;
    static constexpr std::array<FrameKind, 4> kKinds = {
        FrameKind::kTransaction, FrameKind::kDump, FrameKind::kShellCommand, FrameKind::kLookup};
    request.kind = kKinds[in_.consumeIntegralInRange<size_t>(0, kKinds.size() - 1)];
    request.target = pickId();
    request.code = in_.consumeIntegral<transaction_code_t>();
    request.flags = in_.consumeBool() ? binder_flags_t{FLAG_ONEWAY} : in_.consumeIntegral<binder_flags_t>();
    request.count = in_.consumeIntegralInRange<uint64_t>(0, 8);
    const size_t objects = in_.consumeIntegralInRange<size_t>(0, 4);
    for (size_t i = 0; i < objects; ++i) addObject(&request);
    const size_t fds = in_.consumeIntegralInRange<size_t>(0, 4);
    for (size_t i = 0; i < fds; ++i) {
      UniqueFd fd = pickOwnedFd();
      if (fd.valid()) request.fds.push_back(std::move(fd));
    }
    request.data = requestBytes(request.objects.size(), request.fds.size());
    const size_t args = in_.consumeIntegralInRange<size_t>(0, 2);
    for (size_t i = 0; i < args; ++i) request.args.push_back(in_.consumeString(8));
    std::shared_ptr<binder_host::Link> link = peer_->linkForTesting();
    if (link == nullptr) return;
    if (!request.isTwoWay()) {
      (void)link->send(std::move(request));
      return;
    }
    // The reply reaches the peer, which drops it at once (releasing what it carried).
    std::unique_ptr<IncomingCall> reply;
    (void)link->call(std::move(request), &reply);
  }

  void sendRelease(uint64_t id, uint64_t count) {
    std::shared_ptr<binder_host::Link> link = peer_->linkForTesting();
    if (link == nullptr) return;
    Frame release;
    release.kind = FrameKind::kRelease;
    release.target = id;
    release.count = count;
    (void)link->send(std::move(release));
  }

  void releaseForged() {
    const uint64_t id = pickId();
    static constexpr std::array<uint64_t, 5> kCounts = {0, 1, 2, 3,
                                                        std::numeric_limits<uint64_t>::max()};
    const size_t which = in_.consumeIntegralInRange<size_t>(0, kCounts.size());
    const uint64_t count = which < kCounts.size() ? kCounts[which] : in_.consumeIntegral<uint64_t>();
    server_misled_ = true;
    sendRelease(id, count);
  }

  // What the peer's own code would send: a call through one of its remote binders.
  void callHonestly() {
    if (peer_held_.empty()) return;
    AIBinder* target = peer_held_[in_.consumeIntegralInRange<size_t>(0, peer_held_.size() - 1)].get();
    if (!AIBinder_associateClass(target, echoClass())) abort();
    AParcel* in = nullptr;
    if (AIBinder_prepareTransaction(target, &in) != STATUS_OK) abort();
    const int commands = in_.consumeIntegralInRange(0, kMaxCommands);
    for (int i = 0; i < commands; ++i) {
      const auto command = in_.consumeIntegralInRange<int32_t>(0, kCommandCount - 1);
      (void)AParcel_writeInt32(in, command);
      switch (command) {
        case kEchoBinder:
          (void)AParcel_writeStrongBinder(in, pickPeerBinder());
          break;
        case kEchoFd:
          (void)AParcel_writeParcelFileDescriptor(in, pickFd());
          break;
        case kCall:
          (void)AParcel_writeStrongBinder(in, pickPeerBinder());
          (void)AParcel_writeInt32(in, in_.consumeIntegral<int32_t>());
          (void)AParcel_writeInt32(in, in_.consumeIntegralInRange<int32_t>(0, 1));
          break;
        case kDump:
          (void)AParcel_writeStrongBinder(in, pickPeerBinder());
          (void)AParcel_writeParcelFileDescriptor(in, pickFd());
          (void)AParcel_writeInt32(in, in_.consumeIntegralInRange<int32_t>(0, 1));
          break;
        case kSelf:
          break;
        default:
          (void)AParcel_writeInt32(in, in_.consumeIntegral<int32_t>());
          break;
      }
    }
    AParcel* out = nullptr;
    const binder_flags_t flags = in_.consumeBool() ? FLAG_ONEWAY : 0;
    (void)AIBinder_transact(target, in_.consumeIntegral<transaction_code_t>(), &in, &out, flags);
    AParcel_delete(out);
  }

  // Either end lets go of one of the remote binders it holds.
  void dropOne() {
    std::vector<StrongRef>& held = in_.consumeBool() ? peer_held_ : server_held_;
    if (held.empty()) return;
    held.erase(held.begin() +
               in_.consumeIntegralInRange<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(held.size()) - 1));
  }

  // A release of an id the server never sent: the link closes.
  void releaseUnknown() { sendRelease(uint64_t{1} << 40 | pickId(), in_.consumeIntegral<uint64_t>()); }


  FuzzInput& in_;
  std::shared_ptr<Session> server_ = Session::create();
  std::shared_ptr<Session> peer_ = Session::create();
  bool server_misled_ = false;     // the peer released sends it may not have had
  bool peer_misled_ = false;       // the server was sent sends the peer never counted
  std::array<Tracker, kServerBinders + 1> trackers_{};  // the server's binders, then the peer's
  StrongRef peer_local_;
  std::vector<StrongRef> peer_held_;    // the peer's remote binders of the server's binders
  std::vector<StrongRef> server_held_;  // the server's remote binder of the peer's binder
  std::array<int, 5> fds_{};
};

World* World::current = nullptr;

void closeCurrentLink() {
  if (World::current != nullptr) World::current->closeLink();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ABinderHost_resetObservationForTesting();  // the transaction log would grow without end
  const int fds_before = test_support::openFdCount();
  {
    FuzzInput input(data, size);
    World world(input);
    World::current = &world;
    world.run();
    world.tearDown();
    World::current = nullptr;
  }
  if (test_support::openFdCount() != fds_before) abort();
  return 0;
}
