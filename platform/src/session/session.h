// One end of a link between two binder "processes": the tables of objects the two ends have
// sent each other, the translation of parcels into frames and back, and the remote binders
// that stand for the other end's objects.
//
// A parcel crosses a link as a Frame: its bytes unchanged, a table of object references in
// place of its binders, and duplicates of its descriptors. An end names the objects it sends
// by ids it chooses itself (its ExportTable); the ids it receives were chosen by the other end
// (its ImportTable). Whatever carries frames between the two ends (a direct hand-over inside
// one process, a socket between processes) implements Link and calls the peer's serve(),
// onRelease() and onLinkClosed().
//
// Example (two ends in one process, as the loopback pair does it):
//   auto a = Session::create();
//   auto b = Session::create();
//   a->attach(std::make_unique<SomeLink>(b), b.get());
//   b->attach(std::make_unique<SomeLink>(a), a.get());
//   // A local binder written into a parcel on `a` arrives on `b` as a RemoteBinder.
//
// Thread-safe: every member may be called from any thread, except attach().
#pragma once

#include <android/binder_ibinder.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "binder/binder.h"
#include "binder/binder_ref.h"
#include "parcel/parcel.h"
#include "base/unique_fd.h"

namespace binder_host {

class Session;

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

// A parcel on its way to the other end.
struct Frame {
  std::vector<uint8_t> bytes;
  std::vector<ObjectRef> objects;  // one per entry of the parcel's `binders` table
  std::vector<UniqueFd> fds;       // one per entry of the parcel's `fds` table, owned here
  // The sender's own references to what `objects` names, held until the frame is gone, so that
  // nothing it names can be released before the receiver has decoded it. Never crosses a link:
  // a transport drops it once the frame is written (the peer reads in order, so the release
  // that may follow arrives after the frame).
  std::vector<StrongRef> keep_alive;
};

// What one end asks of the other.
struct Request {
  enum class Kind : uint8_t { kTransaction = 0, kDump = 1, kShellCommand = 2 };
  Kind kind = Kind::kTransaction;
  uint64_t target = 0;  // the receiver's export id
  transaction_code_t code = 0;
  binder_flags_t flags = 0;
  // kTransaction: the request parcel. kDump: exactly one descriptor (empty for none).
  // kShellCommand: exactly three (in, out, err).
  Frame frame;
  std::vector<std::string> args;  // kDump and kShellCommand
};

// The seam between an end and whatever carries its frames to the other end.
class Link {
 public:
  virtual ~Link() = default;
  // Delivers `request` to the other end and waits for its answer. A two-way transaction returns
  // the serving side's result, with its reply in *reply when that is STATUS_OK; a one-way one
  // returns STATUS_OK once delivered and leaves *reply alone (it may be null then). A request
  // that cannot be delivered returns STATUS_DEAD_OBJECT, and the link then closes both ends.
  [[nodiscard]] virtual binder_status_t deliver(Request request, Frame* reply) = 0;
  // Tells the other end that `count` sends of its export `id` are released. No answer.
  virtual void release(uint64_t id, uint64_t count) noexcept = 0;
};

// A binder standing for an object that the other end of `session` exported.
class RemoteBinder final : public AIBinder {
 public:
  RemoteBinder(std::shared_ptr<Session> session_in, uint64_t remote_id_in,
               std::string descriptor_in, bool vintf_stable_in)
      : AIBinder(nullptr),
        session(std::move(session_in)),
        remote_id(remote_id_in),
        descriptor(std::move(descriptor_in)) {
    vintf_stable.store(vintf_stable_in, std::memory_order_relaxed);
  }
  bool isRemote() const override { return true; }
  void onLastStrongRef() noexcept override;

  const std::shared_ptr<Session> session;
  const uint64_t remote_id;
  const std::string descriptor;  // as the object announced it
  // How many sends of this object this end has received; guarded by the ImportTable's mutex.
  uint64_t received = 0;
  std::atomic<bool> dead{false};
};

inline RemoteBinder* asRemote(AIBinder* binder) {
  return binder != nullptr && binder->isRemote() ? static_cast<RemoteBinder*>(binder) : nullptr;
}

// Ids chosen locally: the binders this end has sent and the other end may still hold. Each
// entry holds one strong reference until the other end has released every send of it.
class ExportTable {
 public:
  // Counts one more send of `binder` and returns its id (the same id while the entry lives);
  // nullopt once closed.
  [[nodiscard]] std::optional<uint64_t> exportBinder(AIBinder* binder);
  // Counts one more send of the entry `id`; false when there is none.
  [[nodiscard]] bool exportAgain(uint64_t id);
  // A new reference to the binder exported as `id`; empty when there is none.
  [[nodiscard]] StrongRef find(uint64_t id) const;
  // Drops `count` sends of `id`. Returns the entry's reference once no send is left, for the
  // caller to drop after the lock is gone (dropping it may run onDestroy). A count of zero or
  // more than was sent is a faulty peer and is ignored.
  [[nodiscard]] StrongRef release(uint64_t id, uint64_t count) noexcept;
  // Empties the table for good and returns its references, for the caller to drop.
  [[nodiscard]] std::vector<StrongRef> close();

 private:
  struct Entry {
    StrongRef binder;
    uint64_t sends = 0;
  };
  mutable std::mutex mutex_;
  uint64_t next_id_ = 1;                                  // guarded by mutex_
  bool closed_ = false;                                   // guarded by mutex_
  std::unordered_map<uint64_t, Entry> by_id_;             // guarded by mutex_
  std::unordered_map<const AIBinder*, uint64_t> by_binder_;  // guarded by mutex_
};

// Ids chosen remotely: one RemoteBinder per object of the other end, so the same remote object
// gives the same AIBinder* for as long as it lives. Holds no reference: a RemoteBinder leaves
// the table when its last strong reference goes.
class ImportTable {
 public:
  // A strong reference to the RemoteBinder of `id`, counting one more received send; makes a
  // new one when none is alive. Empty once closed.
  [[nodiscard]] StrongRef import(Session& session, const ObjectRef& ref);
  // Called once `binder` has lost its last strong reference: removes it (if the table still
  // points at it) and returns how many sends it received, to be released at the other end; 0
  // once closed.
  [[nodiscard]] uint64_t forget(RemoteBinder* binder) noexcept;
  // Empties the table for good and marks every import dead. Returns references to the imports
  // still alive, for the caller to drop.
  [[nodiscard]] std::vector<StrongRef> close();

 private:
  std::mutex mutex_;
  bool closed_ = false;                                  // guarded by mutex_
  std::unordered_map<uint64_t, RemoteBinder*> by_id_;    // guarded by mutex_
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> create() { return std::shared_ptr<Session>(new Session); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sets the link to the other end, and the other end itself when it lives in this process
  // (null otherwise). Must be called once, before the session is used.
  void attach(std::unique_ptr<Link> link, const Session* in_process_peer);

  // Calls made on this end's remote binders. Each returns what the link returns, or
  // STATUS_DEAD_OBJECT once the link is closed. `out` is set only for a two-way transaction
  // that succeeds.
  [[nodiscard]] binder_status_t transact(RemoteBinder& target, transaction_code_t code,
                                         const AParcel& in, binder_flags_t flags,
                                         std::unique_ptr<AParcel>* out);
  [[nodiscard]] binder_status_t dump(RemoteBinder& target, int fd, const char** args,
                                     uint32_t num_args);
  [[nodiscard]] binder_status_t shellCommand(RemoteBinder& target, int in, int out, int err,
                                             const char** argv, uint32_t argc);

  // Called by the link with what the other end sent. serve() runs the call on the calling
  // thread and fills *reply for a two-way transaction that succeeds.
  [[nodiscard]] binder_status_t serve(Request request, Frame* reply);
  void onRelease(uint64_t id, uint64_t count) noexcept;
  // The other end is gone: every import becomes dead and every export is dropped.
  void onLinkClosed();

  // Translation between a parcel of this end and a frame for the other end. encode() leaves
  // nothing exported when it fails; decode() builds a parcel of this end (position 0) and
  // fails with STATUS_BAD_VALUE on an unknown id or a malformed table.
  [[nodiscard]] binder_status_t encode(const AParcel& parcel, Frame* frame);
  [[nodiscard]] binder_status_t decode(Frame frame, AParcel* parcel);

  // The RemoteBinder's last strong reference is gone.
  void dropImport(RemoteBinder* binder) noexcept;

 private:
  Session() = default;
  [[nodiscard]] binder_status_t serveCall(Request request, Frame* reply);
  [[nodiscard]] binder_status_t encodeBinder(AIBinder* binder, ObjectRef* ref);
  void undoSends(const Frame& frame) noexcept;

  std::unique_ptr<Link> link_;                // set once by attach()
  const Session* in_process_peer_ = nullptr;  // set once by attach()
  std::atomic<bool> closed_{false};
  ExportTable exports_;
  ImportTable imports_;
};

}  // namespace binder_host
