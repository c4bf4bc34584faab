// Shared frame of the interface fuzz targets: turns the fuzzer's bytes into one request of
// typed values, descriptors and binders for a served object, sends it either straight to the
// local binder or across the loopback session, and checks afterwards that nothing leaked.
//
// Input layout (every byte optional; a short input just ends early; words are big-endian):
//   [0]  flags: bit 0 across the loopback, bit 1 one-way, bit 2 a token of the input's own,
//        bits 3-4 the implementation's answer (0 and 3 OK, 1 a service-specific error,
//        2 a transport code)
//   [1]  code: below 0xF0 picks 1 + v % (methods + 2), so every method and two unknown codes;
//        0xF0-0xF7 the version code, 0xF8-0xFD the hash code, 0xFE code 0, 0xFF a word follows
//   then, with bit 2: a length byte and that many bytes, the token
//   then up to kMaxValues values, each a kind byte (see Kind) and its payload.
//
// A target supplies the served object and an Oracle: what the implementation must have been
// handed, read from the request with the platform's own readers before it is sent.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <binder_host/loopback.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <aidl/com/orvane/face/debug/IStreamCallback.h>
#include <ndk/binder_auto_utils.h>

#include "support/descriptors.h"

namespace fuzz_support {

// A fuzz finding: print what broke and stop, so the fuzzer (or the replay test) reports it.
#define FUZZ_CHECK(condition, ...)                                               \
  do {                                                                           \
    if (!(condition)) {                                                          \
      std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #condition); \
      std::fprintf(stderr, __VA_ARGS__);                                         \
      std::fprintf(stderr, "\n");                                                \
      std::abort();                                                              \
    }                                                                            \
  } while (false)

inline constexpr binder_flags_t kVendorPrivate = 0x10000000;
inline constexpr transaction_code_t kVersionCode = 16777215;
inline constexpr transaction_code_t kHashCode = 16777214;
inline constexpr size_t kMaxValues = 24;

// The fuzzer's bytes, consumed from the front; reads past the end give zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  int32_t word() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
    return static_cast<int32_t>(v);
  }
  std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> out;
    while (out.size() < n && !empty()) out.push_back(byte());
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

inline ino_t inodeOf(int fd) {
  struct stat st = {};
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// The implementation's answer to a call, chosen by the input.
inline ndk::ScopedStatus answer(uint8_t choice) {
  switch (choice) {
    case 1:
      return ndk::ScopedStatus(AStatus_fromServiceSpecificError(-3));
    case 2:
      return ndk::ScopedStatus(AStatus_fromStatus(STATUS_PERMISSION_DENIED));
    default:
      return ndk::ScopedStatus(AStatus_fromStatus(STATUS_OK));
  }
}

// The binders a request may carry; the callback and the foreign binder are made anew for each
// input.
struct Binders {
  ndk::SpAIBinder served;    // the target object's own binder
  ndk::SpAIBinder callback;  // a served IStreamCallback
  ndk::SpAIBinder foreign;   // a binder of a class no interface knows
};

enum class Kind : uint8_t {
  kInt32,
  kBool,
  kByte,
  kBlob,          // length byte, then the bytes
  kAbsentBlob,    // length -1
  kNegativeBlob,  // a length below -1, then nothing
  kString,        // length byte, then the bytes
  kDescriptor,    // selector byte: even /dev/null opened for reading, odd a pipe's write end
  kBinder,        // selector byte: null, served, callback, foreign, callback across the loopback
  kInt64,
  kCount,
};

// Writes the input's values into `parcel`; the test's own ends of the descriptors sent stay
// in `keep` until the caller is done.
inline void writeValues(Input& input, AParcel* parcel, const Binders& binders,
                        std::vector<ndk::ScopedFileDescriptor>* keep) {
  for (size_t i = 0; i < kMaxValues && !input.empty(); ++i) {
    const auto kind = static_cast<Kind>(input.byte() % static_cast<uint8_t>(Kind::kCount));
    switch (kind) {
      case Kind::kInt32:
        AParcel_writeInt32(parcel, input.word());
        break;
      case Kind::kBool:
        AParcel_writeBool(parcel, (input.byte() & 1) != 0);
        break;
      case Kind::kByte:
        AParcel_writeByte(parcel, static_cast<int8_t>(input.byte()));
        break;
      case Kind::kBlob: {
        const std::vector<uint8_t> blob = input.bytes(input.byte());
        AParcel_writeByteArray(parcel, reinterpret_cast<const int8_t*>(blob.data()),
                               static_cast<int32_t>(blob.size()));
        break;
      }
      case Kind::kAbsentBlob:
        AParcel_writeByteArray(parcel, nullptr, -1);
        break;
      case Kind::kNegativeBlob:
        AParcel_writeInt32(parcel, -2 - (input.byte() & 0x7f));
        break;
      case Kind::kString: {
        const std::vector<uint8_t> text = input.bytes(input.byte());
        AParcel_writeString(parcel, reinterpret_cast<const char*>(text.data()),
                            static_cast<int32_t>(text.size()));
        break;
      }
      case Kind::kDescriptor: {
        int fds[2] = {-1, -1};
        if ((input.byte() & 1) == 0) {
          fds[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
        } else if (pipe2(fds, O_CLOEXEC) != 0) {
          break;
        }
        // The request holds its own duplicate; ours close with `keep`.
        AParcel_writeParcelFileDescriptor(parcel, fds[1] >= 0 ? fds[1] : fds[0]);
        for (int fd : fds) {
          if (fd >= 0) keep->emplace_back(fd);
        }
        break;
      }
      case Kind::kBinder: {
        const uint8_t which = input.byte() % 5;
        ndk::SpAIBinder across;
        AIBinder* binder = nullptr;
        if (which == 1) binder = binders.served.get();
        if (which == 2) binder = binders.callback.get();
        if (which == 3) binder = binders.foreign.get();
        if (which == 4) {
          across = ndk::SpAIBinder(ABinderLoopback_remoteOf(binders.callback.get()));
          binder = across.get();
        }
        AParcel_writeStrongBinder(parcel, binder);
        break;
      }
      case Kind::kInt64: {
        const int64_t high = input.word();
        AParcel_writeInt64(parcel, (high << 32) | static_cast<uint32_t>(input.word()));
        break;
      }
      case Kind::kCount:
        break;
    }
  }
}

struct ParcelDeleter {
  void operator()(AParcel* parcel) const { AParcel_delete(parcel); }
};
using Parcel = std::unique_ptr<AParcel, ParcelDeleter>;

// One request as the input describes it, for the target's binder.
struct Request {
  ndk::SpAIBinder target;  // the local binder, or the remote one across the loopback
  transaction_code_t code = 0;
  binder_flags_t flags = kVendorPrivate;
  uint8_t answer = 0;
  AParcel* parcel = nullptr;  // owned until sent
  int32_t arguments = 0;      // where the arguments start
  bool token_matches = true;  // false: a token of the input's own that is not the descriptor
  std::vector<ndk::ScopedFileDescriptor> kept;

  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() { AParcel_delete(parcel); }
};

inline transaction_code_t pickCode(Input& input, transaction_code_t methods) {
  const uint8_t v = input.byte();
  if (v < 0xF0) return 1 + v % (methods + 2);
  if (v < 0xF8) return kVersionCode;
  if (v < 0xFE) return kHashCode;
  if (v == 0xFE) return 0;
  return static_cast<transaction_code_t>(input.word());
}

// Builds the request; false when the platform refused to start one (nothing to check then).
inline bool buildRequest(Input& input, const Binders& binders, const ndk::SpAIBinder& remote,
                         const char* descriptor, transaction_code_t methods, Request* out) {
  const uint8_t flags = input.byte();
  out->target = (flags & 1) != 0 ? remote : binders.served;
  if ((flags & 2) != 0) out->flags |= FLAG_ONEWAY;
  out->answer = (flags >> 3) & 3;
  out->code = pickCode(input, methods);
  if ((flags & 4) != 0) {
    // A token of the input's own, written where the platform would write the class's.
    const std::vector<uint8_t> token = input.bytes(input.byte());
    out->parcel = AParcel_create();
    AParcel_writeString(out->parcel, reinterpret_cast<const char*>(token.data()),
                        static_cast<int32_t>(token.size()));
    out->token_matches = std::string(token.begin(), token.end()) == descriptor;
  } else if (AIBinder_prepareTransaction(out->target.get(), &out->parcel) != STATUS_OK) {
    return false;
  }
  out->arguments = AParcel_getDataPosition(out->parcel);
  writeValues(input, out->parcel, binders, &out->kept);
  return true;
}

// Sends the request, consuming its parcel; the reply, if any, in `reply`.
inline binder_status_t send(Request* request, AParcel** reply) {
  return AIBinder_transact(request->target.get(), request->code, &request->parcel, reply,
                           request->flags);
}

// Interface objects the targets make, alive now: back to where it was after every input.
inline std::atomic<int>& liveObjects() {
  static std::atomic<int> count{0};
  return count;
}

// A callback object a request can carry; counts itself and answers everything with OK.
class CountedCallback : public aidl::com::orvane::face::debug::BnStreamCallback {
 public:
  CountedCallback() { ++liveObjects(); }
  ~CountedCallback() override { --liveObjects(); }
  ndk::ScopedStatus onData(const ndk::ScopedFileDescriptor&) override { return ok(); }
  ndk::ScopedStatus onComplete() override { return ok(); }
  ndk::ScopedStatus onStop(aidl::com::orvane::face::debug::Status) override { return ok(); }
  ndk::ScopedStatus onStart() override { return ok(); }

 private:
  static ndk::ScopedStatus ok() { return ndk::ScopedStatus(AStatus_fromStatus(STATUS_OK)); }
};

inline void* passThrough(void* args) { return args; }
inline void noDestroy(void*) {}
inline binder_status_t unknownTransaction(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
  return STATUS_UNKNOWN_TRANSACTION;
}

// The calling end's stand-in for `served`, of its class, so that requests are prepared for it
// as a proxy prepares them (an input can still bring a token of its own).
inline ndk::SpAIBinder remoteOf(const ndk::SpAIBinder& served) {
  ndk::SpAIBinder remote(ABinderLoopback_remoteOf(served.get()));
  FUZZ_CHECK(AIBinder_associateClass(remote.get(), AIBinder_getClass(served.get())),
             "the loopback's stand-in does not take the served class");
  return remote;
}

// The serving end's stand-in for a local binder that the calling end sends across the
// loopback. The two ends of the loopback stand for two processes, and each holds stand-ins of
// its own: ABinderLoopback_remoteOf gives the calling end's, which is another object. Found by
// sending `local` across to a binder that keeps what it receives; while the result is held,
// every later arrival of `local` on the serving end must be this very binder.
inline ndk::SpAIBinder servingStandIn(AIBinder* local) {
  struct Keeper {
    ndk::SpAIBinder kept;
  };
  static Keeper keeper;
  static AIBinder_Class* const clazz = AIBinder_Class_define(
      "fuzz.IKeeper", passThrough, noDestroy,
      [](AIBinder* binder, transaction_code_t, const AParcel* in, AParcel*) -> binder_status_t {
        auto* self = static_cast<Keeper*>(AIBinder_getUserData(binder));
        return AParcel_readStrongBinder(in, self->kept.outParam());
      });
  static AIBinder* const remote = [] {
    const ndk::SpAIBinder served(AIBinder_new(clazz, &keeper));
    AIBinder* across = ABinderLoopback_remoteOf(served.get());  // keeps `served` alive
    AIBinder_associateClass(across, clazz);
    return across;
  }();
  AParcel* in = nullptr;
  FUZZ_CHECK(AIBinder_prepareTransaction(remote, &in) == STATUS_OK, "no request for the keeper");
  FUZZ_CHECK(AParcel_writeStrongBinder(in, local) == STATUS_OK, "keeper request unwritable");
  AParcel* out = nullptr;
  FUZZ_CHECK(AIBinder_transact(remote, FIRST_CALL_TRANSACTION, &in, &out, 0) == STATUS_OK,
             "the keeper was not reached");
  AParcel_delete(out);
  ndk::SpAIBinder stand_in = keeper.kept;
  keeper.kept.reset();  // the keeper holds nothing between inputs
  return stand_in;
}

// Makes fresh binders for one input, runs `body` with them, tears them down and checks that
// no descriptor, reference to the served binder or interface object outlived the input.
template <typename Body>
void runWithLeakChecks(const ndk::SpAIBinder& served, Body body) {
  static AIBinder_Class* const foreign =
      AIBinder_Class_define("fuzz.IForeign", passThrough, noDestroy, unknownTransaction);
  const int fds_before = test_support::openFdCount();
  const int32_t refs_before = AIBinder_debugGetRefCount(served.get());
  const int live_before = liveObjects().load();
  {
    const auto callback = ndk::SharedRefBase::create<CountedCallback>();
    const Binders binders{served, callback->asBinder(), ndk::SpAIBinder(AIBinder_new(foreign, nullptr))};
    body(binders);
  }
  const int fds_after = test_support::openFdCount();
  FUZZ_CHECK(fds_after == fds_before, "descriptors leaked: %d open before, %d after", fds_before,
             fds_after);
  const int32_t refs_after = AIBinder_debugGetRefCount(served.get());
  FUZZ_CHECK(refs_after == refs_before, "references to the served binder leaked: %d before, %d after",
             refs_before, refs_after);
  FUZZ_CHECK(liveObjects().load() == live_before, "interface objects outlived the input");
}

// The implementation's calls for one request against what the request carried: none for a
// request of another interface or one whose arguments do not read, else exactly the one.
template <typename Call>
void checkCalls(const Request& request, const std::optional<Call>& expected,
                const std::vector<Call>& calls) {
  if (!request.token_matches) {
    FUZZ_CHECK(calls.empty(), "a request for another interface reached the implementation");
  } else if (expected.has_value()) {
    FUZZ_CHECK(calls.size() == 1, "code %u with readable arguments made %zu calls", request.code,
               calls.size());
    FUZZ_CHECK(calls[0] == *expected, "code %u: the implementation saw other arguments than the request carried",
               request.code);
  } else {
    FUZZ_CHECK(calls.empty(), "code %u reached the implementation without readable arguments",
               request.code);
  }
}

// Reads what the target's oracle needs from the arguments, then rewinds for sending.
template <typename Oracle>
auto expectedFrom(Request& request, Oracle oracle) -> decltype(oracle(request.code, request.parcel)) {
  decltype(oracle(request.code, request.parcel)) expected;
  if (AParcel_setDataPosition(request.parcel, request.arguments) == STATUS_OK) {
    expected = oracle(request.code, request.parcel);
  }
  AParcel_setDataPosition(request.parcel, 0);
  return expected;
}

}  // namespace fuzz_support
