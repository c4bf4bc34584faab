// The list of this process's sessions: every session registers at creation, and open() finds
// those whose links are still open.
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "session/session.h"

namespace binder_host {
namespace {

Mutex g_sessions_mutex{LockLevel::kObject};
std::vector<std::weak_ptr<Session>>* g_sessions BINDER_GUARDED_BY(g_sessions_mutex) = nullptr;

void registerSession(const std::shared_ptr<Session>& session) {
  MutexLock lock(g_sessions_mutex);
  // Never destroyed: sessions may close from other libraries' exit handlers.
  if (g_sessions == nullptr) g_sessions = new std::vector<std::weak_ptr<Session>>;
  std::erase_if(*g_sessions, [](const std::weak_ptr<Session>& s) { return s.expired(); });
  g_sessions->push_back(session);
}

}  // namespace

std::shared_ptr<Session> Session::create() {
  std::shared_ptr<Session> session(new Session);
  registerSession(session);
  return session;
}

std::vector<std::shared_ptr<Session>> Session::open() {
  std::vector<std::shared_ptr<Session>> result;
  MutexLock lock(g_sessions_mutex);
  if (g_sessions == nullptr) return result;
  for (const auto& weak : *g_sessions) {
    if (auto session = weak.lock(); session && !session->isClosed()) {
      result.push_back(std::move(session));
    }
  }
  return result;
}

}  // namespace binder_host
