// IDebugHost's served object under every transaction code, with requests of typed values,
// descriptors and binders built from the input (see interface_fuzz.h), sent to the local
// binder or across the loopback session. After each input: the implementation was called at
// most once, for the code's method, with exactly the callback the request carried (the same
// object locally, its counterpart across the loopback, null for a null binder or one of
// another interface); no descriptor, binder reference or object outlives the input.
#include <aidl/com/orvane/face/debug/IDebugHost.h>
#include <aidl/com/orvane/face/debug/IStreamCallback.h>

#include "interface_fuzz.h"

namespace {

using aidl::com::orvane::face::debug::BnDebugHost;
using aidl::com::orvane::face::debug::IStreamCallback;
using fuzz_support::Input;
using fuzz_support::Request;

constexpr transaction_code_t kMethods = 3;
constexpr transaction_code_t kUnregister = 2;

struct Call {
  transaction_code_t code = 0;
  const AIBinder* callback = nullptr;  // the binder of the callback the implementation got
  bool operator==(const Call&) const = default;
};

class RecordingHost : public BnDebugHost {
 public:
  RecordingHost() { ++fuzz_support::liveObjects(); }
  ~RecordingHost() override { --fuzz_support::liveObjects(); }

  std::vector<Call> calls;
  uint8_t answer = 0;

  ndk::ScopedStatus registerCallback(const std::shared_ptr<IStreamCallback>& callback) override {
    record(1, callback);
    // A host starts a stream on what it was given: a call back the other way, whose answer
    // does not matter here.
    if (callback != nullptr) {
      [[maybe_unused]] const ndk::ScopedStatus started = callback->onStart();
    }
    return fuzz_support::answer(answer);
  }
  ndk::ScopedStatus unregister() override {
    record(kUnregister, nullptr);
    return fuzz_support::answer(answer);
  }
  ndk::ScopedStatus consumeLatentStreams(const std::shared_ptr<IStreamCallback>& callback) override {
    record(3, callback);
    return fuzz_support::answer(answer);
  }

 private:
  void record(transaction_code_t code, const std::shared_ptr<IStreamCallback>& callback) {
    calls.push_back(Call{code, callback != nullptr ? callback->asBinder().get() : nullptr});
  }
};

// The binder the serving side must see for `sent`: itself locally; across the loopback, the
// serving end's stand-in for it (the calling end's stand-in for the callback comes home as the
// callback itself).
const AIBinder* counterpart(AIBinder* sent, bool across, const fuzz_support::Binders& binders,
                            ndk::SpAIBinder* hold) {
  if (sent == nullptr || !across) return sent;
  if (AIBinder_isRemote(sent)) return binders.callback.get();
  *hold = fuzz_support::servingStandIn(sent);
  return hold->get();
}

void runOne(Input& input, RecordingHost& host, const fuzz_support::Binders& binders,
            const ndk::SpAIBinder& remote) {
  Request request;
  if (!fuzz_support::buildRequest(input, binders, remote,
                                  aidl::com::orvane::face::debug::IDebugHost::descriptor, kMethods,
                                  &request)) {
    return;
  }
  host.calls.clear();
  host.answer = request.answer;
  const bool across = request.target.get() == remote.get();
  ndk::SpAIBinder hold;
  const auto oracle = [&](transaction_code_t code, const AParcel* in) -> std::optional<Call> {
    if (code < 1 || code > kMethods) return std::nullopt;
    if (code == kUnregister) return Call{code, nullptr};
    std::shared_ptr<IStreamCallback> callback;
    if (IStreamCallback::readFromParcel(in, &callback) != STATUS_OK) return std::nullopt;
    if (callback == nullptr) return Call{code, nullptr};
    return Call{code, counterpart(callback->asBinder().get(), across, binders, &hold)};
  };
  const std::optional<Call> expected = fuzz_support::expectedFrom(request, oracle);
  AParcel* out = nullptr;
  const binder_status_t rc = fuzz_support::send(&request, &out);
  const fuzz_support::Parcel reply(out);

  fuzz_support::checkCalls(request, expected, host.calls);
  if (request.code >= 1 && request.code <= kMethods && request.token_matches) {
    FUZZ_CHECK(out == nullptr || AParcel_getDataSize(out) == 0,
               "a one-way method wrote a reply");
  }
  (void)rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto host = ndk::SharedRefBase::create<RecordingHost>();
  static const ndk::SpAIBinder served = host->asBinder();
  static const ndk::SpAIBinder remote = fuzz_support::remoteOf(served);
  fuzz_support::runWithLeakChecks(served, [&](const fuzz_support::Binders& binders) {
    Input input(data, size);
    runOne(input, *host, binders, remote);
  });
  return 0;
}
