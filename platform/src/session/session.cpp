#include "session/session.h"

#include <cerrno>
#include <limits>
#include <new>

namespace binder_host {

void RemoteBinder::onLastStrongRef() noexcept { session->dropImport(this); }

// ---- ExportTable ----

std::optional<uint64_t> ExportTable::exportBinder(AIBinder* binder) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::nullopt;
  if (auto found = by_binder_.find(binder); found != by_binder_.end()) {
    ++by_id_.at(found->second).sends;
    return found->second;
  }
  const uint64_t id = next_id_++;
  // The caller holds `binder`, so this reference is never the last one and dropping it on the
  // failure path below cannot call out under the lock.
  auto entry = by_id_.emplace(id, Entry{StrongRef::retain(binder), 1}).first;
  try {
    by_binder_.emplace(binder, id);
  } catch (...) {
    by_id_.erase(entry);
    throw;
  }
  return id;
}

bool ExportTable::exportAgain(uint64_t id) {
  std::lock_guard lock(mutex_);
  auto found = by_id_.find(id);
  if (closed_ || found == by_id_.end()) return false;
  ++found->second.sends;
  return true;
}

StrongRef ExportTable::find(uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto found = by_id_.find(id);
  if (found == by_id_.end()) return {};
  return StrongRef::retain(found->second.binder.get());
}

StrongRef ExportTable::release(uint64_t id, uint64_t count) noexcept {
  std::lock_guard lock(mutex_);
  auto found = by_id_.find(id);
  if (found == by_id_.end() || count == 0 || count > found->second.sends) return {};
  found->second.sends -= count;
  if (found->second.sends != 0) return {};
  StrongRef binder = std::move(found->second.binder);
  by_binder_.erase(binder.get());
  by_id_.erase(found);
  return binder;
}

std::vector<StrongRef> ExportTable::close() {
  std::vector<StrongRef> held;
  std::lock_guard lock(mutex_);
  closed_ = true;
  held.reserve(by_id_.size());
  for (auto& [id, entry] : by_id_) held.push_back(std::move(entry.binder));
  by_id_.clear();
  by_binder_.clear();
  return held;
}

// ---- ImportTable ----

StrongRef ImportTable::import(Session& session, const ObjectRef& ref) {
  std::lock_guard lock(mutex_);
  if (closed_) return {};
  auto found = by_id_.find(ref.id);
  if (found != by_id_.end() && tryIncStrong(found->second)) {
    ++found->second->received;
    return StrongRef::adopt(found->second);
  }
  // None yet, or the one in the table is on its way out (its strong count already reached
  // zero): it will release its own sends, and this one starts counting afresh.
  auto binder = std::make_unique<RemoteBinder>(session.shared_from_this(), ref.id,
                                               ref.descriptor, ref.vintf_stable);
  binder->received = 1;
  by_id_.insert_or_assign(ref.id, binder.get());
  return StrongRef::adopt(binder.release());
}

uint64_t ImportTable::forget(RemoteBinder* binder) noexcept {
  std::lock_guard lock(mutex_);
  if (closed_) return 0;
  auto found = by_id_.find(binder->remote_id);
  if (found != by_id_.end() && found->second == binder) by_id_.erase(found);
  return binder->received;
}

std::vector<StrongRef> ImportTable::close() {
  std::vector<StrongRef> alive;
  std::lock_guard lock(mutex_);
  closed_ = true;
  alive.reserve(by_id_.size());
  for (auto& [id, binder] : by_id_) {
    // A binder still in the table has not run forget() yet, so its memory is still there
    // even when its strong count has reached zero.
    binder->dead.store(true, std::memory_order_release);
    if (tryIncStrong(binder)) alive.push_back(StrongRef::adopt(binder));
  }
  by_id_.clear();
  return alive;
}

// ---- Session ----

void Session::attach(std::unique_ptr<Link> link, const Session* in_process_peer) {
  link_ = std::move(link);
  in_process_peer_ = in_process_peer;
}

binder_status_t Session::transact(RemoteBinder& target, transaction_code_t code,
                                  const AParcel& in, binder_flags_t flags,
                                  std::unique_ptr<AParcel>* out) {
  if (target.dead.load(std::memory_order_acquire) || closed_.load(std::memory_order_acquire)) {
    return STATUS_DEAD_OBJECT;
  }
  Request request;
  request.kind = Request::Kind::kTransaction;
  request.target = target.remote_id;
  request.code = code;
  request.flags = flags;
  if (auto rc = encode(in, &request.frame); rc != STATUS_OK) return rc;
  Frame reply;
  const binder_status_t rc = link_->deliver(std::move(request), &reply);
  if ((flags & FLAG_ONEWAY) != 0 || rc != STATUS_OK) return rc;
  std::unique_ptr<AParcel> parcel(new (std::nothrow) AParcel);
  if (parcel == nullptr) return STATUS_NO_MEMORY;
  if (auto decoded = decode(std::move(reply), parcel.get()); decoded != STATUS_OK) return decoded;
  if (out != nullptr) *out = std::move(parcel);
  return STATUS_OK;
}

namespace {

// Duplicates of the caller's descriptors for a dump or shell command; a negative one travels
// as "no descriptor".
binder_status_t duplicateAll(std::initializer_list<int> fds, Frame* frame) {
  for (int fd : fds) {
    UniqueFd copy;
    if (fd >= 0) {
      copy = duplicateFd(fd);
      if (!copy.valid()) return -errno;
    }
    frame->fds.push_back(std::move(copy));
  }
  return STATUS_OK;
}

void copyArgs(const char** args, uint32_t count, std::vector<std::string>* out) {
  out->reserve(count);
  for (uint32_t i = 0; i < count; ++i) out->emplace_back(args[i] != nullptr ? args[i] : "");
}

}  // namespace

binder_status_t Session::dump(RemoteBinder& target, int fd, const char** args,
                              uint32_t num_args) {
  if (target.dead.load(std::memory_order_acquire)) return STATUS_DEAD_OBJECT;
  Request request;
  request.kind = Request::Kind::kDump;
  request.target = target.remote_id;
  if (auto rc = duplicateAll({fd}, &request.frame); rc != STATUS_OK) return rc;
  copyArgs(args, num_args, &request.args);
  Frame reply;
  return link_->deliver(std::move(request), &reply);
}

binder_status_t Session::shellCommand(RemoteBinder& target, int in, int out, int err,
                                      const char** argv, uint32_t argc) {
  if (target.dead.load(std::memory_order_acquire)) return STATUS_DEAD_OBJECT;
  Request request;
  request.kind = Request::Kind::kShellCommand;
  request.target = target.remote_id;
  if (auto rc = duplicateAll({in, out, err}, &request.frame); rc != STATUS_OK) return rc;
  copyArgs(argv, argc, &request.args);
  Frame reply;
  return link_->deliver(std::move(request), &reply);
}

binder_status_t Session::serve(Request request, Frame* reply) {
  // Nothing may unwind into the caller's handler on the other end.
  try {
    return serveCall(std::move(request), reply);
  } catch (const std::bad_alloc&) {
    return STATUS_NO_MEMORY;
  }
}

binder_status_t Session::serveCall(Request request, Frame* reply) {
  if (closed_.load(std::memory_order_acquire)) return STATUS_DEAD_OBJECT;
  const bool one_way = request.kind == Request::Kind::kTransaction &&
                       (request.flags & FLAG_ONEWAY) != 0;
  // Decoded before anything else can fail, so that every send the frame carries is counted
  // and, should the call fail, released again with the parcel.
  std::unique_ptr<AParcel> parcel(new (std::nothrow) AParcel);
  if (parcel == nullptr) {
    // Nothing was counted, so every send is handed back at once, as decode does when an
    // import cannot be made; otherwise the sender's objects would stay exported.
    if (link_ != nullptr) {
      for (const ObjectRef& ref : request.frame.objects) {
        if (ref.kind == ObjectRef::Kind::kSenderExport) link_->release(ref.id, 1);
      }
    }
    return STATUS_NO_MEMORY;
  }
  binder_status_t rc = decode(std::move(request.frame), parcel.get());
  StrongRef target;
  if (rc == STATUS_OK) {
    target = exports_.find(request.target);
    if (!target) rc = STATUS_BAD_VALUE;
  }
  if (rc == STATUS_OK && request.args.size() > std::numeric_limits<uint32_t>::max()) {
    rc = STATUS_BAD_VALUE;
  }
  std::vector<const char*> argv;
  if (rc == STATUS_OK) {
    argv.reserve(request.args.size());
    for (const auto& arg : request.args) argv.push_back(arg.c_str());
  }
  const auto argc = static_cast<uint32_t>(argv.size());
  if (rc == STATUS_OK) {
    switch (request.kind) {
      case Request::Kind::kTransaction: {
        std::unique_ptr<AParcel> out;
        rc = transactBinder(target.get(), request.code, std::move(parcel), request.flags, &out);
        if (!one_way && rc == STATUS_OK) {
          rc = out != nullptr && reply != nullptr ? encode(*out, reply) : STATUS_UNKNOWN_ERROR;
        }
        break;
      }
      case Request::Kind::kDump:
        if (parcel->fds.size() != 1) {
          rc = STATUS_BAD_VALUE;
          break;
        }
        rc = dumpBinder(target.get(), parcel->fds[0].get(), argv.data(), argc);
        break;
      case Request::Kind::kShellCommand:
        if (parcel->fds.size() != 3) {
          rc = STATUS_BAD_VALUE;
          break;
        }
        rc = shellCommandBinder(target.get(), parcel->fds[0].get(), parcel->fds[1].get(),
                                parcel->fds[2].get(), argv.data(), argc);
        break;
      default:
        rc = STATUS_BAD_VALUE;
        break;
    }
  }
  // As between processes, the caller of a one-way call never learns how it went.
  return one_way ? STATUS_OK : rc;
}

void Session::onRelease(uint64_t id, uint64_t count) noexcept {
  // Dropped here, outside the table's lock: it may be the binder's last reference.
  StrongRef released = exports_.release(id, count);
}

void Session::onLinkClosed() {
  closed_.store(true, std::memory_order_release);
  // Both dropped outside the tables' locks: releasing them may cascade.
  std::vector<StrongRef> imports = imports_.close();
  std::vector<StrongRef> exports = exports_.close();
}

void Session::dropImport(RemoteBinder* binder) noexcept {
  const uint64_t received = imports_.forget(binder);
  if (received != 0 && link_ != nullptr) link_->release(binder->remote_id, received);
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
    // A binder of some third end: exported like a local one; calls on it are forwarded.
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
    if (ref.kind == ObjectRef::Kind::kSenderExport) StrongRef dropped = exports_.release(ref.id, 1);
  }
}

binder_status_t Session::encode(const AParcel& parcel, Frame* frame) {
  if (closed_.load(std::memory_order_acquire)) return STATUS_DEAD_OBJECT;
  Frame result;
  result.bytes = parcel.data;
  // Descriptors first: the only step here that a system call can fail, and before anything is
  // exported, so that a failure has nothing to undo.
  result.fds.reserve(parcel.fds.size());
  for (const UniqueFd& fd : parcel.fds) {
    UniqueFd copy;
    if (fd.valid()) {
      copy = duplicateFd(fd.get());
      if (!copy.valid()) return -errno;
    }
    result.fds.push_back(std::move(copy));
  }
  result.objects.reserve(parcel.binders.size());
  result.keep_alive.reserve(parcel.binders.size());
  for (const StrongRef& binder : parcel.binders) {
    ObjectRef ref;
    binder_status_t rc = STATUS_OK;
    try {
      rc = encodeBinder(binder.get(), &ref);
    } catch (const std::bad_alloc&) {
      rc = STATUS_NO_MEMORY;
    }
    if (rc != STATUS_OK) {
      undoSends(result);
      return rc;
    }
    result.objects.push_back(std::move(ref));  // reserved: cannot throw
    if (binder) result.keep_alive.push_back(StrongRef::retain(binder.get()));
  }
  *frame = std::move(result);
  return STATUS_OK;
}

binder_status_t Session::decode(Frame frame, AParcel* parcel) {
  parcel->data = std::move(frame.bytes);
  parcel->position = 0;
  parcel->binders.clear();
  parcel->binders.reserve(frame.objects.size());
  binder_status_t rc = closed_.load(std::memory_order_acquire) ? STATUS_DEAD_OBJECT : STATUS_OK;
  // Every entry is looked at even after a failure, so that each send in the frame is counted
  // (and released with the parcel) rather than left exported at the other end.
  for (const ObjectRef& ref : frame.objects) {
    StrongRef binder;
    switch (ref.kind) {
      case ObjectRef::Kind::kNull:
        break;
      case ObjectRef::Kind::kSenderExport: {
        binder_status_t imported = STATUS_OK;
        try {
          binder = imports_.import(*this, ref);
          if (!binder) imported = STATUS_DEAD_OBJECT;
        } catch (const std::bad_alloc&) {
          // Not counted, so handed back at once.
          if (link_ != nullptr) link_->release(ref.id, 1);
          imported = STATUS_NO_MEMORY;
        }
        if (rc == STATUS_OK) rc = imported;
        break;
      }
      case ObjectRef::Kind::kReceiverExport:
        binder = exports_.find(ref.id);
        if (!binder && rc == STATUS_OK) rc = STATUS_BAD_VALUE;
        break;
      default:
        if (rc == STATUS_OK) rc = STATUS_BAD_VALUE;
        break;
    }
    parcel->binders.push_back(std::move(binder));  // reserved: cannot throw
  }
  parcel->fds = std::move(frame.fds);
  return rc;
}

}  // namespace binder_host
