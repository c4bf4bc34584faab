#include "session/session.h"

#include <syslog.h>

#include <bit>
#include <cerrno>
#include <limits>
#include <new>
#include <utility>

#include "binder/binder.h"
#include "process/calling_identity.h"
#include "process/service_registry.h"
#include "trace/trace.h"
#include "transport/frame_codec.h"

namespace binder_host {

// A frame of the other end, decoded into this end's terms: a call to run, or a reply.
struct DecodedFrame final : IncomingCall {
  FrameKind kind = FrameKind::kTransaction;
  uint64_t reply_tag = 0;
  uint64_t route_tag = 0;
  transaction_code_t code = 0;
  binder_flags_t flags = 0;
  binder_status_t status = STATUS_OK;  // kReply; or a decode failure of a request
  StrongRef target;
  std::unique_ptr<AParcel> parcel;
  std::vector<std::string> args;
  uint64_t fd_slots = 0;
  std::vector<UniqueFd> fds;
  // Not a call: run the queue of `target`, which the reader found idle.
  bool drain_queue = false;
};

// A one-way call waiting for its binder: what it counts against its peer's bounds, and whether
// it has been taken, either to be served or to be dropped with a closed link.
struct WaitingCall {
  explicit WaitingCall(std::unique_ptr<DecodedFrame> c) : call(std::move(c)) {}
  std::unique_ptr<DecodedFrame> call;
  uint64_t bytes = 0;
  size_t fds = 0;
  std::atomic<bool> taken{false};
};

namespace {

std::mutex g_sessions_mutex;
std::vector<std::weak_ptr<Session>>* g_sessions = nullptr;  // guarded by g_sessions_mutex

void registerSession(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(g_sessions_mutex);
  // Never destroyed: sessions may close from other libraries' exit handlers.
  if (g_sessions == nullptr) g_sessions = new std::vector<std::weak_ptr<Session>>;
  std::erase_if(*g_sessions, [](const std::weak_ptr<Session>& s) { return s.expired(); });
  g_sessions->push_back(session);
}

// Descriptors for a dump or shell command, with the slots that carry one.
binder_status_t duplicateSlots(std::initializer_list<int> fds, Frame* frame) {
  uint64_t slot = 1;
  for (int fd : fds) {
    if (fd >= 0) {
      UniqueFd copy = duplicateFd(fd);
      if (!copy.valid()) return -errno;
      frame->fds.push_back(std::move(copy));
      frame->count |= slot;
    }
    slot <<= 1;
  }
  return STATUS_OK;
}

void copyArgs(const char** args, uint32_t count, std::vector<std::string>* out) {
  out->reserve(count);
  for (uint32_t i = 0; i < count; ++i) out->emplace_back(args[i] != nullptr ? args[i] : "");
}

// The descriptor of slot `slot`, or -1 when the caller sent none there.
int slotFd(const DecodedFrame& call, int slot) {
  if ((call.fd_slots & (uint64_t{1} << slot)) == 0) return -1;
  const auto below = call.fd_slots & ((uint64_t{1} << slot) - 1);
  return call.fds[static_cast<size_t>(std::popcount(below))].get();
}

}  // namespace

std::shared_ptr<Session> Session::create() {
  std::shared_ptr<Session> session(new Session);
  registerSession(session);
  return session;
}

Session::~Session() = default;

std::vector<std::shared_ptr<Session>> Session::open() {
  std::vector<std::shared_ptr<Session>> result;
  std::lock_guard lock(g_sessions_mutex);
  if (g_sessions == nullptr) return result;
  for (const auto& weak : *g_sessions) {
    if (auto session = weak.lock(); session && !session->isClosed()) {
      result.push_back(std::move(session));
    }
  }
  return result;
}

void Session::attach(std::shared_ptr<Link> link, const Session* in_process_peer) {
  std::lock_guard lock(link_mutex_);
  shared_bytes_ = link != nullptr ? link->sharedBytes() : nullptr;
  link_ = std::move(link);
  in_process_peer_ = in_process_peer;
}

std::shared_ptr<Link> Session::link() const {
  std::lock_guard lock(link_mutex_);
  return link_;
}

Credentials Session::peer() const {
  auto l = link();
  return l ? l->peer() : Credentials{};
}

void Session::setPeerNonce(std::string nonce) {
  std::lock_guard lock(link_mutex_);
  peer_nonce_ = std::move(nonce);
}

std::string Session::peerNonce() const {
  std::lock_guard lock(link_mutex_);
  return peer_nonce_;
}

binder_status_t Session::transact(RemoteBinder& target, transaction_code_t code,
                                  std::unique_ptr<AParcel> in, binder_flags_t flags,
                                  std::unique_ptr<AParcel>* out) {
  std::shared_ptr<Link> l = link();
  if (isClosed() || l == nullptr) return STATUS_DEAD_OBJECT;
  Frame request;
  request.kind = FrameKind::kTransaction;
  request.target = target.remote_id;
  request.code = code;
  request.flags = flags;
  if (auto rc = encode(std::move(*in), &request); rc != STATUS_OK) return rc;
  if ((flags & FLAG_ONEWAY) != 0) return l->send(std::move(request));
  std::unique_ptr<IncomingCall> answer;
  if (auto rc = answered(*l, std::move(request), &answer); rc != STATUS_OK) return rc;
  if (out != nullptr) *out = std::move(static_cast<DecodedFrame&>(*answer).parcel);
  return STATUS_OK;
}

binder_status_t Session::answered(Link& link, Frame request,
                                  std::unique_ptr<IncomingCall>* answer) {
  if (auto rc = link.call(std::move(request), answer); rc != STATUS_OK) return rc;
  return static_cast<DecodedFrame&>(**answer).status;
}

binder_status_t Session::callPeer(Frame request, std::unique_ptr<IncomingCall>* answer) {
  std::shared_ptr<Link> l = link();
  if (isClosed() || l == nullptr) return STATUS_DEAD_OBJECT;
  return answered(*l, std::move(request), answer);
}

binder_status_t Session::dump(RemoteBinder& target, int fd, const char** args,
                              uint32_t num_args) {
  if (isClosed()) return STATUS_DEAD_OBJECT;
  Frame request;
  request.kind = FrameKind::kDump;
  request.target = target.remote_id;
  if (auto rc = duplicateSlots({fd}, &request); rc != STATUS_OK) return rc;
  copyArgs(args, num_args, &request.args);
  std::unique_ptr<IncomingCall> answer;
  return callPeer(std::move(request), &answer);
}

binder_status_t Session::shellCommand(RemoteBinder& target, int in, int out, int err,
                                      const char** argv, uint32_t argc) {
  if (isClosed()) return STATUS_DEAD_OBJECT;
  Frame request;
  request.kind = FrameKind::kShellCommand;
  request.target = target.remote_id;
  if (auto rc = duplicateSlots({in, out, err}, &request); rc != STATUS_OK) return rc;
  copyArgs(argv, argc, &request.args);
  std::unique_ptr<IncomingCall> answer;
  return callPeer(std::move(request), &answer);
}

binder_status_t Session::ping(RemoteBinder& target) {
  Frame request;
  request.kind = FrameKind::kTransaction;
  request.target = target.remote_id;
  request.code = kPingTransaction;
  std::unique_ptr<IncomingCall> answer;
  return callPeer(std::move(request), &answer);
}

binder_status_t Session::lookup(const std::string& name, StrongRef* binder) {
  Frame request;
  request.kind = FrameKind::kLookup;
  request.args.push_back(name);
  std::unique_ptr<IncomingCall> answer;
  if (auto rc = callPeer(std::move(request), &answer); rc != STATUS_OK) return rc;
  auto& reply = static_cast<DecodedFrame&>(*answer);
  if (reply.parcel == nullptr || reply.parcel->binders.size() != 1 ||
      !reply.parcel->binders[0]) {
    return STATUS_NAME_NOT_FOUND;
  }
  *binder = std::move(reply.parcel->binders[0]);
  return STATUS_OK;
}

Fault Session::accept(Frame frame, std::unique_ptr<IncomingCall>* decoded) {
  switch (frame.kind) {
    case FrameKind::kRelease: {
      StrongRef released;
      const Fault fault = exports_.dropSends(frame.target, frame.count, &released);
      // `released` is dropped here, outside the table's lock: it may be the last reference.
      return fault;
    }
    case FrameKind::kObjectDied:
      // An import this end already let go of needs no notice.
      if (StrongRef binder = imports_.find(frame.target)) {
        static_cast<RemoteBinder*>(binder.get())->die();
      }
      return Fault::kNone;
    case FrameKind::kHello:
      // Only the first frame of a connection, read by whoever opened it.
      return Fault::kUnexpectedFrame;
    case FrameKind::kSegmentFree:
    case FrameKind::kSegmentDrop:
      // The socket link's own notices; they never reach a session.
      return Fault::kUnexpectedFrame;
    default:
      break;
  }
  auto call = std::make_unique<DecodedFrame>();
  call->kind = frame.kind;
  call->reply_tag = frame.reply_tag;
  call->route_tag = frame.route_tag;
  call->code = frame.code;
  call->flags = frame.flags;
  call->status = frame.status;
  call->args = std::move(frame.args);
  if (frame.kind == FrameKind::kDump || frame.kind == FrameKind::kShellCommand) {
    call->fd_slots = frame.count;
    call->fds = std::move(frame.fds);
  }
  const bool has_parcel = frame.kind == FrameKind::kTransaction ||
                          (frame.kind == FrameKind::kReply && frame.status == STATUS_OK);
  if (has_parcel) {
    call->parcel.reset(new AParcel);
    binder_status_t status = STATUS_OK;
    if (Fault fault = decode(std::move(frame), call->parcel.get(), &status);
        fault != Fault::kNone) {
      return fault;
    }
    // This end could not take the objects in (closed, out of memory): the call fails.
    if (status != STATUS_OK) call->status = status;
  }
  if (call->kind != FrameKind::kReply && call->kind != FrameKind::kLookup) {
    call->target = exports_.find(frame.target);
    if (!call->target) {
      // A target that was never exported is a faulty peer; one this end dropped on close is
      // not (the peer could not know).
      return isClosed() ? Fault::kNone : Fault::kUnknownObject;
    }
  }
  return order(std::move(call), decoded);
}

Fault Session::order(std::unique_ptr<DecodedFrame> call, std::unique_ptr<IncomingCall>* run) {
  LocalBinder* local = asLocal(call->target.get());
  if (local == nullptr || call->kind != FrameKind::kTransaction) {
    *run = std::move(call);
    return Fault::kNone;
  }
  // Queued here, by the reader and in arrival order, before another thread can read the next
  // frame: one-way calls to one binder run one at a time, and a stream's calls in the order
  // they were made.
  if ((call->flags & FLAG_ONEWAY) != 0) {
    std::shared_ptr<Session> self = shared_from_this();
    StrongRef target = StrongRef::retain(local);
    auto queued = std::make_shared<WaitingCall>(std::move(call));
    if (!enterWaiting(queued)) return Fault::kFlooded;
    if (local->one_way.push([self, queued] {
          if (!queued->taken.exchange(true, std::memory_order_acq_rel)) self->serve(*queued->call);
          self->leaveWaiting(queued);
        })) {
      auto drain = std::make_unique<DecodedFrame>();
      drain->drain_queue = true;
      drain->target = std::move(target);
      *run = std::move(drain);
    }
    return Fault::kNone;
  }
  // A two-way call waits behind the one-way calls already queued for its binder. A call nested
  // in one of ours does not: the thread that runs the queue may be the one waiting for it.
  if (call->route_tag == 0 && local->one_way.pushIfBusy([&] {
        std::shared_ptr<DecodedFrame> queued(std::move(call));
        return std::function<void()>(
            [self = shared_from_this(), queued] { self->serve(*queued); });
      })) {
    return Fault::kNone;
  }
  *run = std::move(call);
  return Fault::kNone;
}

bool Session::enterWaiting(const std::shared_ptr<WaitingCall>& waiting) {
  const AParcel* parcel = waiting->call->parcel.get();
  waiting->bytes = parcel != nullptr ? parcel->data.size() : 0;
  waiting->fds = waiting->call->fds.size() + (parcel != nullptr ? parcel->fds.size() : 0);
  std::lock_guard lock(waiting_mutex_);
  // A call larger than the byte bound still waits alone: any call the limits let through must
  // be able to wait.
  if (waiting_.size() >= static_cast<size_t>(kMaxWaitingOneWayCalls) ||
      (!waiting_.empty() && waiting_bytes_ + waiting->bytes > kMaxWaitingOneWayBytes) ||
      waiting_fds_ + waiting->fds > kMaxWaitingOneWayFds) {
    return false;
  }
  waiting_.insert(waiting);
  waiting_bytes_ += waiting->bytes;
  waiting_fds_ += waiting->fds;
  return true;
}

void Session::leaveWaiting(const std::shared_ptr<WaitingCall>& waiting) noexcept {
  std::lock_guard lock(waiting_mutex_);
  if (waiting_.erase(waiting) == 0) return;
  waiting_bytes_ -= waiting->bytes;
  waiting_fds_ -= waiting->fds;
}

void Session::dropWaiting() noexcept {
  std::unordered_set<std::shared_ptr<WaitingCall>> dropped;
  {
    std::lock_guard lock(waiting_mutex_);
    dropped.swap(waiting_);
    waiting_bytes_ = 0;
    waiting_fds_ = 0;
  }
  // The tasks stay queued behind their busy binders but hold no call any more; one that a
  // thread has already taken is left to it.
  for (const auto& waiting : dropped) {
    if (waiting->taken.exchange(true, std::memory_order_acq_rel)) continue;
    waiting->call.reset();
  }
}

void Session::run(std::unique_ptr<IncomingCall> incoming) {
  auto* call = static_cast<DecodedFrame*>(incoming.get());
  if (call->drain_queue) {
    asLocal(call->target.get())->one_way.drain();
    return;
  }
  serve(*call);
}

void Session::sendReply(uint64_t reply_tag, binder_status_t status,
                        std::unique_ptr<AParcel> reply) {
  std::shared_ptr<Link> l = link();
  if (l == nullptr) return;
  Frame frame;
  frame.kind = FrameKind::kReply;
  frame.reply_tag = reply_tag;
  frame.status = status;
  if (status == STATUS_OK && reply != nullptr) {
    if (auto rc = encode(std::move(*reply), &frame); rc != STATUS_OK) {
      frame = Frame{};
      frame.kind = FrameKind::kReply;
      frame.reply_tag = reply_tag;
      frame.status = rc;
    }
  }
  // A reply that cannot be written means the link has failed; the caller hears that.
  [[maybe_unused]] binder_status_t rc = l->send(std::move(frame));
}

void Session::serve(DecodedFrame& call) noexcept {
  const bool one_way = call.kind == FrameKind::kTransaction && (call.flags & FLAG_ONEWAY) != 0;
  std::shared_ptr<Link> l = link();
  if (l == nullptr) return;
  CallingIdentityScope identity(*l);
  IncomingCallScope scope(l.get(), call.reply_tag);
  binder_status_t rc = call.status;
  std::unique_ptr<AParcel> reply;
  try {
    if (rc == STATUS_OK) {
      std::vector<const char*> argv;
      argv.reserve(call.args.size());
      for (const auto& arg : call.args) argv.push_back(arg.c_str());
      const auto argc = static_cast<uint32_t>(argv.size());
      switch (call.kind) {
        case FrameKind::kTransaction:
          if (call.code == kPingTransaction) {
            rc = STATUS_OK;
            break;
          }
          {
            CallTrace trace(TraceDirection::kServe, call.target.get(), call.code, call.flags,
                            call.parcel.get());
            rc = call.target.get()->transact(call.code, std::move(call.parcel), call.flags, &reply);
            trace.finish(rc, reply.get());
          }
          break;
        case FrameKind::kDump: {
          CallTrace trace(TraceDirection::kServe, call.target.get(), TraceCommand::kDump, argc);
          rc = call.target.get()->dump(slotFd(call, 0), argv.data(), argc);
          trace.finish(rc, nullptr);
          break;
        }
        case FrameKind::kShellCommand: {
          CallTrace trace(TraceDirection::kServe, call.target.get(), TraceCommand::kShellCommand,
                          argc);
          rc = call.target.get()->shellCommand(slotFd(call, 0), slotFd(call, 1), slotFd(call, 2),
                                         argv.data(), argc);
          trace.finish(rc, nullptr);
          break;
        }
        case FrameKind::kLookup: {
          StrongRef service = ServiceRegistry::instance().findFor(call.args[0], l->peer().uid);
          if (!service) {
            rc = STATUS_NAME_NOT_FOUND;
            break;
          }
          reply.reset(new AParcel);
          reply->binders.push_back(std::move(service));
          rc = STATUS_OK;
          break;
        }
        default:
          rc = STATUS_BAD_VALUE;
          break;
      }
    }
  } catch (const std::bad_alloc&) {
    rc = STATUS_NO_MEMORY;
  }
  // As between processes, the caller of a one-way call never learns how it went.
  if (one_way) return;
  try {
    sendReply(call.reply_tag, rc, std::move(reply));
  } catch (const std::bad_alloc&) {
    // The caller waits until the link fails; closing it now tells the caller at once.
    l->close(Fault::kIoError);
  }
}

void Session::onLinkFailed(Fault fault) {
  uint8_t none = 0;
  fault_.compare_exchange_strong(none, static_cast<uint8_t>(fault), std::memory_order_acq_rel);
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  if (fault != Fault::kClosed && fault != Fault::kPeerGone) {
    syslog(LOG_WARNING, "binder: closing the link to pid %d: %s", static_cast<int>(peer().pid),
           describe(fault));
  }
  // Both dropped outside the tables' locks: releasing them may cascade.
  std::vector<StrongRef> imports = imports_.close();
  for (StrongRef& binder : imports) static_cast<RemoteBinder*>(binder.get())->die();
  std::vector<StrongRef> exports = exports_.close();
  imports.clear();
  exports.clear();
  dropWaiting();
  // The link and this session keep each other alive while the link is open.
  std::shared_ptr<Link> dropped;
  {
    std::lock_guard lock(link_mutex_);
    if (in_process_peer_ == nullptr) dropped = std::move(link_);
  }
}

void Session::close(Fault fault) {
  if (std::shared_ptr<Link> l = link()) {
    l->close(fault);
  } else {
    onLinkFailed(fault);
  }
}

void Session::sendNotice(FrameKind kind, uint64_t target, uint64_t count) noexcept {
  std::shared_ptr<Link> l = link();
  if (l == nullptr) return;
  Frame notice;
  notice.kind = kind;
  notice.target = target;
  notice.count = count;
  try {
    [[maybe_unused]] binder_status_t rc = l->send(std::move(notice));
  } catch (...) {
    // Out of memory: a release lost keeps the object at the other end until the link closes;
    // a death notice lost leaves the third process to learn of it when its call fails.
  }
}

void Session::dropImport(RemoteBinder* binder) noexcept {
  const uint64_t received = imports_.forget(binder);
  if (received != 0) sendNotice(FrameKind::kRelease, binder->remote_id, received);
}

void Session::dropImportSend(uint64_t id) noexcept { sendNotice(FrameKind::kRelease, id, 1); }

void Session::forwardDeath(const AIBinder* binder) noexcept {
  if (std::optional<uint64_t> id = exports_.idOf(binder)) {
    sendNotice(FrameKind::kObjectDied, *id, 0);
  }
}

binder_status_t Session::encodeBinder(AIBinder* binder, ObjectRef* ref) {
  if (binder == nullptr) {
    ref->kind = ObjectRef::Kind::kNull;
    return STATUS_OK;
  }
  if (RemoteBinder* remote = asRemote(binder)) {
    if (remote->session.get() == this) {
      ref->kind = ObjectRef::Kind::kReceiverExport;
      ref->id = remote->remote_id;
      return STATUS_OK;
    }
    if (in_process_peer_ != nullptr && remote->session.get() == in_process_peer_) {
      // The receiver's own stand-in for one of our exports: that export is sent once more.
      if (!exports_.exportAgain(remote->remote_id)) return STATUS_DEAD_OBJECT;
      ref->kind = ObjectRef::Kind::kSenderExport;
      ref->id = remote->remote_id;
      ref->descriptor = remote->descriptor;
      ref->vintf_stable = remote->vintf_stable.load(std::memory_order_acquire);
      return STATUS_OK;
    }
    // A binder of some third end: exported like a local one; calls on it are forwarded, and
    // so is its death.
    if (remote->isDead()) return STATUS_DEAD_OBJECT;
    ref->descriptor = remote->descriptor;
  } else {
    ref->descriptor = binder->clazz.load(std::memory_order_acquire)->descriptor;
  }
  std::optional<uint64_t> id = exports_.exportBinder(binder);
  if (!id) return STATUS_DEAD_OBJECT;
  ref->kind = ObjectRef::Kind::kSenderExport;
  ref->id = *id;
  ref->vintf_stable = binder->vintf_stable.load(std::memory_order_acquire);
  return STATUS_OK;
}

void Session::undoSends(const Frame& frame) noexcept {
  for (const ObjectRef& ref : frame.objects) {
    if (ref.kind == ObjectRef::Kind::kSenderExport) {
      StrongRef dropped;
      [[maybe_unused]] Fault ignored = exports_.dropSends(ref.id, 1, &dropped);
    }
  }
}

binder_status_t Session::encode(AParcel&& parcel, Frame* frame) {
  if (isClosed()) return STATUS_DEAD_OBJECT;
  // Checked before anything is exported: the receiver would refuse the frame and close the
  // link, so a too-large call is the caller's error, not a dead peer.
  const FrameLimits& limits = FrameLimits::process();
  if (parcel.data.size() > limits.max_data || parcel.fds.size() > limits.max_fds ||
      parcel.binders.size() > limits.max_objects) {
    return STATUS_FAILED_TRANSACTION;
  }
  frame->objects.clear();
  frame->objects.reserve(parcel.binders.size());
  frame->keep_alive.reserve(parcel.binders.size());
  for (StrongRef& binder : parcel.binders) {
    ObjectRef ref;
    binder_status_t rc = STATUS_OK;
    try {
      rc = encodeBinder(binder.get(), &ref);
    } catch (const std::bad_alloc&) {
      rc = STATUS_NO_MEMORY;
    }
    if (rc != STATUS_OK) {
      undoSends(*frame);
      frame->objects.clear();
      frame->keep_alive.clear();
      return rc;
    }
    frame->objects.push_back(std::move(ref));  // reserved: cannot throw
    if (binder) frame->keep_alive.push_back(std::move(binder));
  }
  // The parcel is the platform's to consume: its bytes and descriptors move into the frame.
  frame->data = std::move(parcel.data);
  frame->fds = std::move(parcel.fds);
  parcel.binders.clear();
  return STATUS_OK;
}

Fault Session::decode(Frame&& frame, AParcel* parcel, binder_status_t* status) {
  parcel->data = std::move(frame.data);
  // A parcel that answers this one goes back over this link.
  parcel->source = shared_bytes_;
  parcel->position = 0;
  parcel->binders.clear();
  parcel->binders.reserve(frame.objects.size());
  *status = isClosed() ? STATUS_DEAD_OBJECT : STATUS_OK;
  Fault fault = Fault::kNone;
  // Every entry is looked at even after a failure, so that each send in the frame is counted
  // (and released with the parcel) rather than left exported at the other end.
  for (const ObjectRef& ref : frame.objects) {
    StrongRef binder;
    switch (ref.kind) {
      case ObjectRef::Kind::kNull:
        break;
      case ObjectRef::Kind::kSenderExport:
        try {
          binder = imports_.import(*this, ref);
          if (!binder && *status == STATUS_OK) *status = STATUS_DEAD_OBJECT;
        } catch (const std::bad_alloc&) {
          // The send was not counted, so it is handed back at once.
          dropImportSend(ref.id);
          if (*status == STATUS_OK) *status = STATUS_NO_MEMORY;
        }
        break;
      case ObjectRef::Kind::kReceiverExport:
        binder = exports_.find(ref.id);
        if (!binder && !isClosed() && fault == Fault::kNone) fault = Fault::kUnknownObject;
        break;
    }
    parcel->binders.push_back(std::move(binder));  // reserved: cannot throw
  }
  parcel->fds = std::move(frame.fds);
  return fault;
}

}  // namespace binder_host
