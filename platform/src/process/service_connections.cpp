#include "process/service_connections.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/limits.h"
#include "base/mutex.h"
#include "binder/binder.h"
#include "parcel/parcel.h"
#include "process/first_call_watch.h"
#include "process/rate_limited_report.h"
#include "process/service_directory.h"
#include "process/service_registry.h"
#include "process/spare_descriptor.h"
#include "runtime/deadline_timer.h"
#include "runtime/thread_pool.h"
#include "session/session.h"
#include "testing/accepted_peer_uid.h"
#include "transport/socket_link.h"

namespace binder_host {
namespace {

void report(const std::string& message) {
  std::fprintf(stderr, "binder: %s\n", message.c_str());
  syslog(LOG_ERR, "binder: %s", message.c_str());
}

// What a peer can provoke: the system log only, as before, rate-limited by the caller.
void reportLine(const std::string& message) {
  syslog(LOG_WARNING, "binder: %s", message.c_str());
}

// Serves one published name: accepts connections and starts a session on each.
class Listener final : public ThreadPool::Watch,
                       public DeadlineTimer::Due,
                       public std::enable_shared_from_this<Listener> {
 public:
  Listener(std::shared_ptr<const ServiceDirectory> directory, std::string instance,
           UniqueFd socket, UniqueFd lock)
      : directory_(std::move(directory)),
        instance_(std::move(instance)),
        socket_(std::move(socket)),
        lock_(std::move(lock)) {}

  bool start() {
    // Accepts until the backlog is empty, so the socket must not block.
    const int flags = ::fcntl(socket_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket_.get(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
    return ThreadPool::instance().add(socket_.get(), weak_from_this(), &watch_id_);
  }

  void onReady() noexcept override {
    for (;;) {
      const int fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        const int error = errno;
        static RateLimitedReport report;
        uint64_t left_out = 0;
        const bool full = error == EMFILE || error == ENFILE;
        if (report.due(&left_out)) {
          reportLine("accept on " + instance_ + ": " + std::strerror(error) +
                     (full ? "; turning the connection away" : "") + " (" +
                     std::to_string(left_out) + " more since the last such line)");
        }
        // The connection stays pending until it is accepted: turned away, it no longer makes
        // the listener ready, so the loop goes on to the next rather than spin.
        if (full && SpareDescriptor::instance().acceptAndClose(socket_.get())) continue;
        // Neither accepted nor turned away (no spare, another thread took the slot it freed,
        // or the system is short of memory): the connection still waits, and rearmed now the
        // listener would be woken again at once. It looks again a little later instead.
        if (DeadlineTimer::instance().watch(weak_from_this(),
                                            DeadlineTimer::Clock::now() + kAcceptRetryAfter)) {
          return;
        }
        break;
      }
      try {
        serve(UniqueFd(fd));
      } catch (const std::bad_alloc&) {
        // The connection closes with its holder.
      }
    }
    ThreadPool::instance().rearm(socket_.get(), watch_id_);
  }

  // The retry after a failed accept: the spare is taken again first, in case turning a
  // connection away lost it.
  DeadlineTimer::Clock::time_point onDeadline(DeadlineTimer::Clock::time_point) noexcept override {
    SpareDescriptor::instance().reserve();
    ThreadPool::instance().rearm(socket_.get(), watch_id_);
    return DeadlineTimer::kNever;
  }

  // Takes the socket's file away, so that nobody connects any more; the lock is still held.
  void removeSocket() const { directory_->remove(instance_); }

 private:
  void serve(UniqueFd connection) {
    Credentials peer;
    if (!peerCredentials(connection.get(), &peer.uid, &peer.pid)) return;
    peer.uid = acceptedPeerUid(peer.uid);
    if (const char* full = admissionRefused(peer)) {
      static RateLimitedReport report;
      uint64_t left_out = 0;
      if (report.due(&left_out)) {
        reportLine("refusing a connection from pid " + std::to_string(peer.pid) + " (uid " +
                   std::to_string(peer.uid) + ") to " + instance_ + ": " + full + " (" +
                   std::to_string(left_out) + " more since the last such line)");
      }
      return;
    }
    StrongRef root = ServiceRegistry::instance().find(instance_);
    if (!root) return;
    std::shared_ptr<Session> session = Session::create();
    std::shared_ptr<SocketLink> link = SocketLink::create(std::move(connection), peer, session);
    session->attach(link, nullptr);
    AParcel carrier;
    carrier.binders.push_back(std::move(root));
    Frame hello;
    if (session->encode(std::move(carrier), &hello) != STATUS_OK) {
      link->close(Fault::kClosed);
      return;
    }
    hello.kind = FrameKind::kHello;
    hello.code = kHelloTakesLanes;
    hello.count = FrameLimits::process().max_data;
    hello.args.push_back(processNonce());
    if (link->send(std::move(hello)) != STATUS_OK || !link->start()) {
      link->close(Fault::kClosed);
      return;
    }
    FirstCallWatch::instance().watch(session);
  }

  // Why a connection from `peer` may not have a session now; null when it may.
  static const char* admissionRefused(const Credentials& peer) {
    const std::vector<std::shared_ptr<Session>> open = Session::open();
    if (open.size() >= kMaxServedSessions) return "too many sessions";
    // Those who could stop the service anyway gain nothing by holding it: not counted.
    if (peer.uid == ::geteuid() || peer.uid == 0) return nullptr;
    size_t same_uid = 0;
    for (const std::shared_ptr<Session>& session : open) {
      if (session->peer().uid == peer.uid) ++same_uid;
    }
    return same_uid >= kMaxServedSessionsPerUid ? "too many sessions of that uid" : nullptr;
  }

  const std::shared_ptr<const ServiceDirectory> directory_;
  const std::string instance_;
  const UniqueFd socket_;
  const UniqueFd lock_;  // held while the process serves the name
  ThreadPool::WatchId watch_id_ = 0;
};

struct Published {
  Mutex mutex{LockLevel::kPublished};
  pid_t owner BINDER_GUARDED_BY(mutex) = 0;
  std::vector<std::shared_ptr<Listener>> listeners BINDER_GUARDED_BY(mutex);
};

// Never destroyed: listeners live until the process ends.
Published& published() {
  static Published* p = new Published;
  return *p;
}

}  // namespace

// A service's socket goes with its process, so the name is free at once; a child forked
// from the server does not remove its parent's sockets.
void removePublishedSockets() {
  Published& p = published();
  MutexLock lock(p.mutex);
  if (p.owner != ::getpid()) return;
  for (const auto& listener : p.listeners) listener->removeSocket();
}

const std::string& processNonce() {
  static const std::string nonce = [] {
    unsigned char bytes[16] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
      // Only ever compared together with the peer's pid, so a weak value is still safe.
      const auto seed = static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(::time(nullptr));
      std::memcpy(bytes, &seed, sizeof seed);
    }
    std::string hex;
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned char b : bytes) {
      hex.push_back(kDigits[b >> 4]);
      hex.push_back(kDigits[b & 15]);
    }
    return hex;
  }();
  return nonce;
}

binder_exception_t publishService(AIBinder* binder, const std::string& instance) {
  std::string why;
  std::string file_name;
  if (ServiceDirectory::fileNameFor(instance, &file_name, &why) != ServiceError::kOk) {
    report("cannot publish a service: " + why);
    return EX_ILLEGAL_ARGUMENT;
  }
  auto directory = std::make_shared<ServiceDirectory>(ServiceDirectory::fromEnvironment());
  if (ServiceError e = directory->prepare(&why); e != ServiceError::kOk) {
    report(why);
    return e == ServiceError::kRefusedDirectory ? EX_SECURITY : EX_TRANSACTION_FAILED;
  }
  const SocketAccess access = ServiceDirectory::accessFromEnvironment();
  if (!ServiceRegistry::instance().add(instance, binder, access == SocketAccess::kShared)) {
    report("cannot publish " + file_name + ": this process serves that name already");
    return EX_ILLEGAL_STATE;
  }
  UniqueFd socket;
  UniqueFd lock;
  ServiceError e = directory->listen(instance, access, &socket, &lock, &why);
  if (e != ServiceError::kOk) {
    ServiceRegistry::instance().remove(instance);
    report(why);
    switch (e) {
      case ServiceError::kBadName: return EX_ILLEGAL_ARGUMENT;
      case ServiceError::kInUse: return EX_ILLEGAL_STATE;
      case ServiceError::kRefusedDirectory: return EX_SECURITY;
      default: return EX_TRANSACTION_FAILED;
    }
  }
  // Taken while the descriptor table has room: needed when it has none.
  SpareDescriptor::instance().reserve();
  DeadlineTimer::instance().prepare();
  FirstCallWatch::instance().prepare();
  auto listener =
      std::make_shared<Listener>(directory, instance, std::move(socket), std::move(lock));
  Published& p = published();
  MutexLock guard(p.mutex);
  if (!listener->start()) {
    directory->remove(instance);
    ServiceRegistry::instance().remove(instance);
    report("cannot publish " + file_name + ": the thread pool refused its socket");
    return EX_TRANSACTION_FAILED;
  }
  if (p.owner != ::getpid()) {
    p.owner = ::getpid();
    std::atexit(removePublishedSockets);
  }
  p.listeners.push_back(std::move(listener));
  return EX_NONE;
}

StrongRef connectToService(const std::string& instance) {
  std::string why;
  ServiceDirectory directory = ServiceDirectory::fromEnvironment();
  // A client never makes the directory: made by it, it would be the client's, and a service
  // of another user could not publish there.
  if (ServiceError e = directory.prepare(&why, DirectoryCreation::kExistingOnly);
      e != ServiceError::kOk) {
    if (e != ServiceError::kNotFound) report(why);
    return {};
  }
  UniqueFd socket;
  ServiceError e = directory.connect(instance, &socket, &why);
  if (e == ServiceError::kNotFound) return {};
  if (e != ServiceError::kOk) {
    report(why);
    return {};
  }
  Credentials peer;
  if (!peerCredentials(socket.get(), &peer.uid, &peer.pid)) return {};
  std::shared_ptr<Session> session = Session::create();
  std::shared_ptr<SocketLink> link = SocketLink::create(std::move(socket), peer, session);
  session->attach(link, nullptr);
  Frame hello;
  if (Fault fault = link->readFirstFrame(&hello);
      fault != Fault::kNone || hello.kind != FrameKind::kHello) {
    link->close(fault != Fault::kNone ? fault : Fault::kUnexpectedFrame);
    return {};
  }
  // The opening form only: the answer's form has no object and no identity.
  if (hello.objects.size() != 1 || hello.args.size() != 1) {
    link->close(Fault::kUnexpectedFrame);
    return {};
  }
  const std::string nonce = hello.args[0];
  const uint64_t peer_limit = hello.count;
  const transaction_code_t hello_code = hello.code;
  for (const std::shared_ptr<Session>& other : Session::open()) {
    if (other == session || other->peerNonce() != nonce || other->peer().pid != peer.pid) continue;
    StrongRef found;
    if (other->lookup(instance, &found) == STATUS_OK) {
      // The hello's object is dropped with the link: the existing session carries on.
      link->close(Fault::kClosed);
      return found;
    }
  }
  AParcel parcel;
  binder_status_t status = STATUS_OK;
  if (Fault fault = session->decode(std::move(hello), &parcel, &status); fault != Fault::kNone) {
    link->close(fault);
    return {};
  }
  if (status != STATUS_OK || parcel.binders.size() != 1 || !parcel.binders[0]) {
    link->close(Fault::kClosed);
    return {};
  }
  session->setPeerNonce(nonce);
  // Each end sends no more than the lower of the two limits; the answer goes before any call.
  link->setPeerLimit(peer_limit);
  if ((hello_code & kHelloTakesLanes) != 0) link->setPeerTakesLanes();
  Frame answer;
  answer.kind = FrameKind::kHello;
  answer.count = FrameLimits::process().max_data;
  if (link->send(std::move(answer)) != STATUS_OK || !link->start()) {
    link->close(Fault::kIoError);
    return {};
  }
  return std::move(parcel.binders[0]);
}

}  // namespace binder_host
