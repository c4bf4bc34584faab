// IDebugManager's served object under every transaction code, with requests of typed values,
// descriptors and binders built from the input (see interface_fuzz.h), sent to the local
// binder or across the loopback session. After each input: the implementation was called at
// most once, for the code's method, with exactly the user id and blob the request carried;
// a two-way reply holds what the implementation answered; no descriptor, binder reference or
// object outlives the input.
#include <aidl/com/orvane/face/debug/IDebugManager.h>

#include <optional>

#include <ndk/binder_parcel_utils.h>

#include "interface_fuzz.h"

namespace {

using aidl::com::orvane::face::debug::BnDebugManager;
using fuzz_support::Input;
using fuzz_support::Request;
using Blob = std::vector<uint8_t>;
using NullableBlob = std::optional<Blob>;

constexpr transaction_code_t kMethods = 9;

struct Call {
  transaction_code_t code = 0;
  std::optional<int32_t> user;
  std::optional<Blob> blob;
  bool operator==(const Call&) const = default;
};

// What a request for `code` carries at the arguments, read as the wire contract says; nullopt
// when a read fails (the handler must then not call the implementation).
std::optional<Call> expectedCall(transaction_code_t code, const AParcel* in) {
  if (code < 1 || code > kMethods) return std::nullopt;
  Call call{code, std::nullopt, std::nullopt};
  const transaction_code_t family = (code - 1) / 3;  // global, per user, combined
  const transaction_code_t action = (code - 1) % 3;  // set, get, clear
  if (family != 0) {
    int32_t user = 0;
    if (AParcel_readInt32(in, &user) != STATUS_OK) return std::nullopt;
    call.user = user;
  }
  if (action == 0) {
    Blob blob;
    if (AParcel_readByteArray(in, &blob, ndk::AParcel_stdVectorAllocator<int8_t>) != STATUS_OK) {
      return std::nullopt;
    }
    call.blob = blob;
  }
  return call;
}

// What the implementation hands back for a get: absent for a negative user, else the user id's
// low byte repeated (so replies vary with the request).
NullableBlob resultFor(std::optional<int32_t> user) {
  if (user && *user < 0) return std::nullopt;
  return Blob(static_cast<size_t>(user ? (*user & 0xff) : 3), static_cast<uint8_t>(user.value_or(7)));
}

class RecordingManager : public BnDebugManager {
 public:
  RecordingManager() { ++fuzz_support::liveObjects(); }
  ~RecordingManager() override { --fuzz_support::liveObjects(); }

  std::vector<Call> calls;
  uint8_t answer = 0;

  ndk::ScopedStatus setOverrides(const Blob& o, bool* r) override { return set(1, std::nullopt, o, r); }
  ndk::ScopedStatus getOverrides(NullableBlob* r) override { return get(2, std::nullopt, r); }
  ndk::ScopedStatus clearOverrides(bool* r) override { return clear(3, std::nullopt, r); }
  ndk::ScopedStatus setUserOverrides(int32_t u, const Blob& o, bool* r) override { return set(4, u, o, r); }
  ndk::ScopedStatus getUserOverrides(int32_t u, NullableBlob* r) override { return get(5, u, r); }
  ndk::ScopedStatus clearUserOverrides(int32_t u, bool* r) override { return clear(6, u, r); }
  ndk::ScopedStatus setCombinedOverrides(int32_t u, const Blob& o, bool* r) override { return set(7, u, o, r); }
  ndk::ScopedStatus getCombinedOverrides(int32_t u, NullableBlob* r) override { return get(8, u, r); }
  ndk::ScopedStatus clearCombinedOverrides(int32_t u, bool* r) override { return clear(9, u, r); }

 private:
  ndk::ScopedStatus set(transaction_code_t code, std::optional<int32_t> user, const Blob& blob, bool* result) {
    calls.push_back(Call{code, user, blob});
    *result = !blob.empty();
    return fuzz_support::answer(answer);
  }
  ndk::ScopedStatus get(transaction_code_t code, std::optional<int32_t> user, NullableBlob* result) {
    calls.push_back(Call{code, user, std::nullopt});
    *result = resultFor(user);
    return fuzz_support::answer(answer);
  }
  ndk::ScopedStatus clear(transaction_code_t code, std::optional<int32_t> user, bool* result) {
    calls.push_back(Call{code, user, std::nullopt});
    *result = user.value_or(0) % 2 == 0;
    return fuzz_support::answer(answer);
  }
};

// The reply of a call the implementation answered with OK: the status header, then the result.
void checkReply(const AParcel* reply, const Call& call) {
  AStatus* raw_status = nullptr;
  FUZZ_CHECK(AParcel_readStatusHeader(reply, &raw_status) == STATUS_OK, "reply without a status");
  ndk::ScopedStatus status(raw_status);
  FUZZ_CHECK(AStatus_isOk(status.get()), "an OK answer came back as an error");
  const transaction_code_t action = (call.code - 1) % 3;
  if (action == 1) {
    NullableBlob got;
    FUZZ_CHECK(AParcel_readByteArray(reply, &got, ndk::AParcel_nullableStdVectorAllocator<int8_t>) ==
                   STATUS_OK,
               "reply blob unreadable");
    FUZZ_CHECK(got == resultFor(call.user), "reply blob differs from the implementation's");
  } else {
    bool got = false;
    FUZZ_CHECK(AParcel_readBool(reply, &got) == STATUS_OK, "reply boolean unreadable");
    const bool sent = action == 0 ? !call.blob->empty() : call.user.value_or(0) % 2 == 0;
    FUZZ_CHECK(got == sent, "reply boolean differs from the implementation's");
  }
}

void runOne(Input& input, RecordingManager& manager, const fuzz_support::Binders& binders,
            const ndk::SpAIBinder& remote) {
  Request request;
  if (!fuzz_support::buildRequest(input, binders, remote,
                                  aidl::com::orvane::face::debug::IDebugManager::descriptor,
                                  kMethods, &request)) {
    return;
  }
  manager.calls.clear();
  manager.answer = request.answer;
  const std::optional<Call> expected = fuzz_support::expectedFrom(request, expectedCall);
  AParcel* out = nullptr;
  const binder_status_t rc = fuzz_support::send(&request, &out);
  const fuzz_support::Parcel reply(out);

  fuzz_support::checkCalls(request, expected, manager.calls);
  if (rc == STATUS_OK && out != nullptr && !manager.calls.empty() && request.answer % 3 == 0) {
    checkReply(out, manager.calls[0]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto manager = ndk::SharedRefBase::create<RecordingManager>();
  static const ndk::SpAIBinder served = manager->asBinder();
  static const ndk::SpAIBinder remote = fuzz_support::remoteOf(served);
  fuzz_support::runWithLeakChecks(served, [&](const fuzz_support::Binders& binders) {
    Input input(data, size);
    runOne(input, *manager, binders, remote);
  });
  return 0;
}
