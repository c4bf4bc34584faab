// The calls this end makes on the other: transactions, dumps, shell commands, pings and
// lookups, each a request whose answer comes back as a reply frame.
#include <cerrno>
#include <initializer_list>
#include <string>
#include <vector>

#include "session/decoded_frame.h"
#include "session/session.h"
#include "transport/transaction_id.h"

namespace binder_host {
namespace {

// Descriptors for a dump or shell command, with the slots that carry one.
binder_status_t duplicateSlots(std::initializer_list<int> fds, Frame* frame) {
  // Bit n of `count` stands for the nth argument, and only the slots that carry a descriptor add
  // to `fds`. With {5, -1, 7}, `count` becomes 0b101 and two descriptors travel; slotFd() at the
  // serving end maps them back to slots 0 and 2.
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
  // A null argument becomes an empty string, since std::string cannot be built from null and
  // skipping it would shift the later positions.
  for (uint32_t i = 0; i < count; ++i) out->emplace_back(args[i] != nullptr ? args[i] : "");
}

}  // namespace

binder_status_t Session::transact(RemoteBinder& target, transaction_code_t code,
                                  std::unique_ptr<AParcel> in, binder_flags_t flags,
                                  std::unique_ptr<AParcel>* out) {
  // This reference keeps the link alive for the whole call. The link is fetched here rather than
  // through callPeer() because encode() needs it before anything is sent.
  std::shared_ptr<Link> l = link();
  if (isClosed() || l == nullptr) return STATUS_DEAD_OBJECT;
  Frame request;
  request.kind = FrameKind::kTransaction;
  request.target = target.remote_id;
  request.code = code;
  request.flags = flags;
  if (auto rc = encode(std::move(*in), l.get(), &request); rc != STATUS_OK) return rc;
  // A one-way call ends with the result of the send: no reply comes, so `out` stays untouched and
  // the handler's status is never known here. The tag only names the call.
  if ((flags & FLAG_ONEWAY) != 0) {
    request.reply_tag = newTransactionId();
    return l->send(std::move(request));
  }
  std::unique_ptr<IncomingCall> answer;
  if (auto rc = answered(*l, std::move(request), &answer); rc != STATUS_OK) return rc;
  if (out != nullptr) *out = std::move(static_cast<DecodedFrame&>(*answer).parcel);
  return STATUS_OK;
}

// Failure has two sources: link.call() reports that no answer was obtained, while the answer's own
// status carries the other end's result or a failure to decode its reply. Only after the first
// succeeds may `answer` be dereferenced.
binder_status_t Session::answered(Link& link, Frame&& request,
                                  std::unique_ptr<IncomingCall>* answer) {
  if (auto rc = link.call(std::move(request), answer); rc != STATUS_OK) return rc;
  return static_cast<DecodedFrame&>(**answer).status;
}

binder_status_t Session::callPeer(Frame&& request, std::unique_ptr<IncomingCall>* answer) {
  std::shared_ptr<Link> l = link();
  if (isClosed() || l == nullptr) return STATUS_DEAD_OBJECT;
  return answered(*l, std::move(request), answer);
}

binder_status_t Session::dump(RemoteBinder& target, int fd, const char** args,
                              uint32_t num_args) {
  // Checked before any descriptor is duplicated; callPeer() checks again, as the session may close
  // in between.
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
  // The order fixes the slots: serve() reads 0, 1 and 2 as in, out and err.
  if (auto rc = duplicateSlots({in, out, err}, &request); rc != STATUS_OK) return rc;
  copyArgs(argv, argc, &request.args);
  std::unique_ptr<IncomingCall> answer;
  return callPeer(std::move(request), &answer);
}

binder_status_t Session::ping(RemoteBinder& target) {
  Frame request;
  request.kind = FrameKind::kTransaction;
  request.target = target.remote_id;
  // The serving end answers this code itself, without calling the target's transact(). With no
  // one-way flag set, the ping can still wait behind one-way calls queued for that binder.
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
  // Exactly one non-null binder counts as found; a successful reply of any other shape is reported
  // as an unknown name, and `binder` is left as it was.
  if (reply.parcel == nullptr || reply.parcel->binders.size() != 1 ||
      !reply.parcel->binders[0]) {
    return STATUS_NAME_NOT_FOUND;
  }
  *binder = std::move(reply.parcel->binders[0]);
  return STATUS_OK;
}

}  // namespace binder_host
