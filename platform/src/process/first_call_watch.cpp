#include "process/first_call_watch.h"

#include <syslog.h>

#include <cinttypes>
#include <vector>

#include "process/rate_limited_report.h"
#include "process/service_connections.h"
#include "session/session.h"

namespace binder_host {

FirstCallWatch& FirstCallWatch::instance() {
  // Owned by a shared pointer, so that the pool can hold it weakly as a watch.
  static std::shared_ptr<FirstCallWatch>* watch =
      new std::shared_ptr<FirstCallWatch>(std::make_shared<FirstCallWatch>());
  return **watch;
}

void FirstCallWatch::prepare() {
  MutexLock lock(mutex_);
  timer_.open();
}

void FirstCallWatch::watch(const std::shared_ptr<Session>& session) {
  std::vector<std::shared_ptr<Session>> let_go;
  MutexLock lock(mutex_);
  // Every live entry is a served session, of which there are at most kMaxServedSessions; past
  // twice that, the rest are closed or have spoken and can go.
  if (entries_.size() >= 2 * kMaxServedSessions) pruneLocked(&let_go);
  entries_.push_back({session, Clock::now() + kFirstCallTimeout});
  if (!timer_.armed()) timer_.armAt(entries_.front().deadline, shared_from_this());
}

void FirstCallWatch::pruneLocked(std::vector<std::shared_ptr<Session>>* let_go) {
  std::deque<Entry> kept;
  for (Entry& entry : entries_) {
    std::shared_ptr<Session> session = entry.session.lock();
    if (session == nullptr) continue;
    if (!session->isClosed() && !session->heardFromPeer()) kept.push_back(std::move(entry));
    let_go->push_back(std::move(session));
  }
  entries_.swap(kept);
}

void FirstCallWatch::onReady() noexcept {
  std::vector<std::shared_ptr<Session>> silent;
  // Those that spoke or closed meanwhile, let go of without the lock: a session may end here.
  std::vector<std::shared_ptr<Session>> let_go;
  {
    MutexLock lock(mutex_);
    timer_.fired();
    const Clock::time_point now = Clock::now();
    while (!entries_.empty() && entries_.front().deadline <= now) {
      std::shared_ptr<Session> session = entries_.front().session.lock();
      entries_.pop_front();
      if (session == nullptr) continue;
      if (!session->isClosed() && !session->heardFromPeer()) {
        silent.push_back(std::move(session));
      } else {
        let_go.push_back(std::move(session));
      }
    }
    if (!entries_.empty()) timer_.armAt(entries_.front().deadline, shared_from_this());
    timer_.reportAgain();
  }
  // Closed outside the lock: closing runs the session's teardown.
  static RateLimitedReport report;
  for (const std::shared_ptr<Session>& session : silent) {
    uint64_t left_out = 0;
    if (report.due(&left_out)) {
      syslog(LOG_WARNING,
             "binder: dropping a connection from pid %d (uid %u) that made no call within "
             "%lld s (%" PRIu64 " more since the last such line)",
             static_cast<int>(session->peer().pid), static_cast<unsigned>(session->peer().uid),
             static_cast<long long>(kFirstCallTimeout.count()), left_out);
    }
    session->close(Fault::kTimedOut);
  }
}

}  // namespace binder_host
