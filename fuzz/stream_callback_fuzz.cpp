// IStreamCallback's served object under every transaction code, with requests of typed
// values, descriptors and binders built from the input (see interface_fuzz.h), sent to the
// local binder or across the loopback session. After each input: the implementation was
// called at most once, for the code's method, with a descriptor of the very file the request
// carried (open while lent, closed after) or exactly the Status byte it carried; no
// descriptor, binder reference or object outlives the input.
#include <aidl/com/orvane/face/debug/IStreamCallback.h>
#include <aidl/com/orvane/face/debug/Status.h>

#include "interface_fuzz.h"

namespace {

using aidl::com::orvane::face::debug::BnStreamCallback;
using aidl::com::orvane::face::debug::Status;
using fuzz_support::Input;
using fuzz_support::Request;

constexpr transaction_code_t kMethods = 4;
constexpr transaction_code_t kOnData = 1;
constexpr transaction_code_t kOnStop = 3;

struct Call {
  transaction_code_t code = 0;
  ino_t file = 0;      // onData: the inode of the lent descriptor's file
  int8_t status = 0;   // onStop: the byte as it arrived
  bool operator==(const Call&) const = default;
};

class RecordingCallback : public BnStreamCallback {
 public:
  RecordingCallback() { ++fuzz_support::liveObjects(); }
  ~RecordingCallback() override { --fuzz_support::liveObjects(); }

  std::vector<Call> calls;
  uint8_t answer = 0;

  ndk::ScopedStatus onData(const ndk::ScopedFileDescriptor& fd) override {
    FUZZ_CHECK(fd.get() >= 0 && fcntl(fd.get(), F_GETFD) != -1, "onData lent a descriptor that is not open");
    calls.push_back(Call{kOnData, fuzz_support::inodeOf(fd.get()), 0});
    return fuzz_support::answer(answer);
  }
  ndk::ScopedStatus onComplete() override { return record(2); }
  ndk::ScopedStatus onStop(Status status) override {
    calls.push_back(Call{kOnStop, 0, static_cast<int8_t>(status)});
    return fuzz_support::answer(answer);
  }
  ndk::ScopedStatus onStart() override { return record(4); }

 private:
  ndk::ScopedStatus record(transaction_code_t code) {
    calls.push_back(Call{code, 0, 0});
    return fuzz_support::answer(answer);
  }
};

std::optional<Call> expectedCall(transaction_code_t code, const AParcel* in) {
  if (code < 1 || code > kMethods) return std::nullopt;
  if (code == kOnData) {
    int fd = -1;
    if (AParcel_readParcelFileDescriptor(in, &fd) != STATUS_OK) return std::nullopt;
    if (fd < 0) return std::nullopt;  // refused with STATUS_UNEXPECTED_NULL
    const ndk::ScopedFileDescriptor copy(fd);
    return Call{code, fuzz_support::inodeOf(fd), 0};
  }
  if (code == kOnStop) {
    int8_t status = 0;
    if (AParcel_readByte(in, &status) != STATUS_OK) return std::nullopt;
    return Call{code, 0, status};
  }
  return Call{code, 0, 0};
}

void runOne(Input& input, RecordingCallback& callback, const fuzz_support::Binders& binders,
            const ndk::SpAIBinder& remote) {
  Request request;
  if (!fuzz_support::buildRequest(input, binders, remote,
                                  aidl::com::orvane::face::debug::IStreamCallback::descriptor,
                                  kMethods, &request)) {
    return;
  }
  callback.calls.clear();
  callback.answer = request.answer;
  const std::optional<Call> expected = fuzz_support::expectedFrom(request, expectedCall);
  AParcel* out = nullptr;
  const binder_status_t rc = fuzz_support::send(&request, &out);
  const fuzz_support::Parcel reply(out);

  fuzz_support::checkCalls(request, expected, callback.calls);
  // onData is the one two-way method: an OK answer comes back as an OK status header alone.
  if (rc == STATUS_OK && out != nullptr && !callback.calls.empty() && request.code == kOnData &&
      request.answer % 3 == 0) {
    AStatus* raw_status = nullptr;
    FUZZ_CHECK(AParcel_readStatusHeader(out, &raw_status) == STATUS_OK, "reply without a status");
    const ndk::ScopedStatus status(raw_status);
    FUZZ_CHECK(AStatus_isOk(status.get()), "an OK answer came back as an error");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The served object is not a CountedCallback: the requests' own callback binders are.
  static const auto callback = ndk::SharedRefBase::create<RecordingCallback>();
  static const ndk::SpAIBinder served = callback->asBinder();
  static const ndk::SpAIBinder remote = fuzz_support::remoteOf(served);
  fuzz_support::runWithLeakChecks(served, [&](const fuzz_support::Binders& binders) {
    Input input(data, size);
    runOne(input, *callback, binders, remote);
  });
  return 0;
}
