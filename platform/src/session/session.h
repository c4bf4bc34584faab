// One end of a link between two binder processes: the tables of objects the two ends have sent
// each other, the translation of parcels into frames and back, and the calls that arrive.
//
// A parcel crosses a link as a Frame: its bytes unchanged, a table of object references in
// place of its binders, and its descriptors. An end names the objects it sends by ids it
// chooses itself (its ExportTable); the ids it receives were chosen by the other end (its
// ImportTable). Every fault that only a broken or hostile peer can cause closes the link, and
// the closed link is the one road to death: every import turns dead, every export is dropped.
//
// Example (two ends in one process, as the loopback pair does it):
//   std::shared_ptr<Session> a = Session::create();
//   std::shared_ptr<Session> b = Session::create();
//   LoopbackLink::join(a, b);  // attaches a link to each
//   // A local binder written into a parcel on `a` arrives on `b` as a RemoteBinder.
//
// Its work lies in one file per job: session.cpp (its life, notices, closing),
// outgoing_calls.cpp, incoming_frames.cpp (accepting and ordering frames), one_way_budget.h,
// serving.cpp, translation.cpp and session_list.cpp.
//
// Thread-safe: every member may be called from any thread, except attach().
#pragma once

#include <android/binder_ibinder.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/limits.h"
#include "base/mutex.h"
#include "parcel/parcel.h"
#include "session/decoded_frame.h"
#include "session/object_tables.h"
#include "session/one_way_budget.h"
#include "session/remote_binder.h"
#include "transport/link.h"

namespace binder_host {

// Answered by the session itself, as the platform's ping.
inline constexpr transaction_code_t kPingTransaction = 0x5f504e47;  // "_PNG"

class Session final : public LinkDelegate, public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> create();
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sets the link to the other end, and the other end itself when it lives in this process
  // (null otherwise). Must be called once, before the session is used.
  void attach(std::shared_ptr<Link> link, const LinkDelegate* in_process_peer) override;

  // Calls made on this end's remote binders. STATUS_DEAD_OBJECT once the link is closed.
  [[nodiscard]] binder_status_t transact(RemoteBinder& target, transaction_code_t code,
                                         std::unique_ptr<AParcel> in, binder_flags_t flags,
                                         std::unique_ptr<AParcel>* out);
  [[nodiscard]] binder_status_t dump(RemoteBinder& target, int fd, const char** args,
                                     uint32_t num_args);
  [[nodiscard]] binder_status_t shellCommand(RemoteBinder& target, int in, int out, int err,
                                             const char** argv, uint32_t argc);
  [[nodiscard]] binder_status_t ping(RemoteBinder& target);
  // The root object of the service `name` in the process at the other end.
  [[nodiscard]] binder_status_t lookup(const std::string& name, StrongRef* binder);

  // LinkDelegate.
  [[nodiscard]] Fault accept(Frame&& frame, std::unique_ptr<IncomingCall>* decoded) override;
  void run(std::unique_ptr<IncomingCall> call) override;
  void onLinkFailed(Fault fault) override;

  // Translation between a parcel of this end and a frame for the other end. encode() takes
  // the parcel's bytes and descriptors and leaves nothing exported when it fails; decode()
  // builds a parcel of this end (position 0).
  [[nodiscard]] binder_status_t encode(AParcel&& parcel, Frame* frame);
  // encode() for a frame bound for `link` (this session's, which the caller holds already).
  [[nodiscard]] binder_status_t encode(AParcel&& parcel, const Link* link, Frame* frame);
  [[nodiscard]] Fault decode(Frame&& frame, AParcel* parcel, binder_status_t* status);

  // The RemoteBinder's last strong reference is gone.
  void dropImport(RemoteBinder* binder) noexcept;
  // `binder` (an import of another session) has died: tell the peer if this end forwards it.
  void forwardDeath(const AIBinder* binder) noexcept;

  // Closes the link at both ends, as a fault found by this end does.
  void close(Fault fault);

  // Where parcels bound for the other end take large storage (the link's; null for the
  // loopback). Set by attach().
  const std::shared_ptr<SharedBytesSource>& sharedBytes() const { return shared_bytes_; }

  bool isClosed() const { return closed_.load(std::memory_order_acquire); }
  // Why the link closed; kNone while it is open.
  Fault fault() const { return static_cast<Fault>(fault_.load(std::memory_order_acquire)); }
  Credentials peer() const;
  // Whether the peer has sent any frame yet (a hello read before the session starts is not
  // one): a served peer that stays silent is dropped.
  bool heardFromPeer() const { return heard_from_peer_.load(std::memory_order_relaxed); }
  // The identity that the process at the other end announced in its hello (empty for a
  // connection that this process accepted).
  void setPeerNonce(std::string nonce);
  std::string peerNonce() const;
  std::shared_ptr<Link> linkForTesting() const { return link(); }
  ExportTable& exportsForTesting() { return exports_; }
  ImportTable& importsForTesting() { return imports_; }

  // Every session of the process that is still open.
  static std::vector<std::shared_ptr<Session>> open();

 private:
  Session() = default;
  void serve(DecodedFrame& call) noexcept;
  // Queues a call for its binder where order demands it; *run is what the link runs next.
  [[nodiscard]] Fault order(std::unique_ptr<DecodedFrame> call,
                            std::unique_ptr<IncomingCall>* run);
  [[nodiscard]] binder_status_t encodeBinder(AIBinder* binder, ObjectRef* ref);
  void undoSends(const Frame& frame) noexcept;
  void dropImportSend(uint64_t id) noexcept;
  // A release or a death notice for the other end; no answer, and nothing to report if lost.
  void sendNotice(FrameKind kind, uint64_t target, uint64_t count) noexcept;
  // A two-way request over `link`: the transport's failure, else the status the other end
  // answered with; *answer holds the reply.
  [[nodiscard]] static binder_status_t answered(Link& link, Frame&& request,
                                                std::unique_ptr<IncomingCall>* answer);
  // answered() over this session's link; STATUS_DEAD_OBJECT once it is closed.
  [[nodiscard]] binder_status_t callPeer(Frame&& request, std::unique_ptr<IncomingCall>* answer);
  [[nodiscard]] std::shared_ptr<Link> link() const;
  void sendReply(Link& link, uint64_t reply_tag, binder_status_t status,
                 std::unique_ptr<AParcel> reply);

  mutable Mutex link_mutex_{LockLevel::kObject};
  // Set once by attach(), dropped when the link fails. Under the lock, not an atomic shared
  // pointer: the standard library's atomic<shared_ptr>::load (libstdc++ 12) releases its inner
  // lock with relaxed order, a race ThreadSanitizer reports and a weakly ordered CPU may act on.
  std::shared_ptr<Link> link_ BINDER_GUARDED_BY(link_mutex_);
  const LinkDelegate* in_process_peer_ = nullptr;  // set once by attach()
  std::shared_ptr<SharedBytesSource> shared_bytes_;  // set once by attach()
  std::string peer_nonce_ BINDER_GUARDED_BY(link_mutex_);
  std::atomic<bool> closed_{false};
  std::atomic<bool> heard_from_peer_{false};
  std::atomic<uint8_t> fault_{0};
  // One-way calls of the peer that wait for their binders.
  OneWayBudget one_way_budget_;
  ExportTable exports_;
  ImportTable imports_;
};

}  // namespace binder_host
