// AccessPolicy: which calling uids facedebugd serves. By default its own uid and root; the
// operator adds more with --allow-uid.
#pragma once

#include <sys/types.h>

#include <set>
#include <vector>

namespace facedebugd {

class AccessPolicy {
 public:
  // Exactly `allowed`; root is not added implicitly here.
  explicit AccessPolicy(std::set<uid_t> allowed) : allowed_(std::move(allowed)) {}
  // The service's own uid, root, and `extra`.
  static AccessPolicy forService(uid_t own_uid, const std::vector<uid_t>& extra) {
    std::set<uid_t> allowed(extra.begin(), extra.end());
    allowed.insert(own_uid);
    allowed.insert(0);
    return AccessPolicy(std::move(allowed));
  }

  bool allows(uid_t uid) const { return allowed_.count(uid) != 0; }

 private:
  std::set<uid_t> allowed_;
};

}  // namespace facedebugd
