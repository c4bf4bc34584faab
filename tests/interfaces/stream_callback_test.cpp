// IStreamCallback end to end: codes and flags, the descriptor that onData lends, negative
// descriptors on both sides, every Status byte, one-way calls and the fallback.
#include <aidl/com/orvane/face/debug/IStreamCallback.h>
#include <aidl/com/orvane/face/debug/Status.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "interfaces/interface_test_support.h"
#include "support/descriptors.h"
#include "support/syslog_capture.h"

namespace {

using ::aidl::com::orvane::face::debug::BnStreamCallback;
using ::aidl::com::orvane::face::debug::IStreamCallback;
using ::aidl::com::orvane::face::debug::IStreamCallbackDefault;
using ::aidl::com::orvane::face::debug::Status;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace facedebug_test;

// The log line is compared as a whole. Its text says -1 for other negative values too: the test
// that passes -2 expects the same line.
constexpr const char* kNegativeFdLine =
    "Passing -1 file descriptor as non-@nullable AIDL ParcelFileDescriptor";

// Records the calls in order; onData runs the test's hook on the lent descriptor.
class FakeCallback : public BnStreamCallback {
 public:
  // Each method adds its event before it answers, so a call that ends in service_error is listed
  // as well.
  std::vector<std::string> events;
  int32_t service_error = 0;  // non-zero: every method answers this service-specific error
  // Hooks usually capture a test's locals by reference, so a hook must not be called after those
  // locals are gone.
  std::function<void(const ndk::ScopedFileDescriptor&)> on_data = [](auto&) {};

  ndk::ScopedStatus onData(const ndk::ScopedFileDescriptor& fd) override {
    events.push_back("data");
    on_data(fd);
    return answer();
  }
  ndk::ScopedStatus onComplete() override {
    events.push_back("complete");
    return answer();
  }
  ndk::ScopedStatus onStop(Status status) override {
    // Converts to int so that the number is recorded, including values that have no enumerator.
    events.push_back("stop:" + std::to_string(static_cast<int>(status)));
    return answer();
  }
  ndk::ScopedStatus onStart() override {
    events.push_back("start");
    return answer();
  }

 private:
  ndk::ScopedStatus answer() {
    if (service_error != 0) return serviceError(service_error);
    return ndk::ScopedStatus(AStatus_newOk());
  }
};

class StreamCallbackTest : public ::testing::Test {
 protected:
  void SetUp() override { ABinderHost_resetObservationForTesting(); }
  // default_impl is static, so a fallback left in place would carry over into the next test.
  void TearDown() override { IStreamCallback::default_impl.reset(); }

  std::shared_ptr<FakeCallback> fake = ndk::SharedRefBase::create<FakeCallback>();
  // The proxy is built on this remote binder rather than on the fake's own one. For a local
  // binder, fromBinder hands back the implementation itself, and no transaction would take place.
  ndk::SpAIBinder remote = remoteOf(fake->asBinder());
  std::shared_ptr<IStreamCallback> proxy = IStreamCallback::fromBinder(remote);
};

TEST_F(StreamCallbackTest, EachMethodHasItsCodeFlagsAndRequest) {
  Pipe pipe;
  transaction_code_t code = 0;
  std::string request;
  // The handler writes code and request by reference and reads pipe. All three are declared before
  // the server, so they outlive it.
  RawServer server(
      IStreamCallback::descriptor, [&](transaction_code_t c, const AParcel* in, AParcel* out) {
        code = c;
        request.clear();
        if (c == 1) {
          int fd = -1;
          EXPECT_EQ(AParcel_readParcelFileDescriptor(in, &fd), STATUS_OK);
          // Reading the descriptor makes the handler its owner; this holder closes it when the
          // handler returns.
          ndk::ScopedFileDescriptor received(fd);
          // Both conditions are needed: the same file shows that the right descriptor came
          // through, and a different number shows that it is a copy and not the caller's own.
          request = sameFile(fd, pipe.write_end.get()) && fd != pipe.write_end.get() ? "own copy"
                                                                                     : "wrong fd";
        } else if (c == 3) {
          int8_t byte = 0;
          EXPECT_EQ(AParcel_readByte(in, &byte), STATUS_OK);
          request = std::to_string(byte);
        }
        EXPECT_TRUE(fullyRead(in));
        // onData is two-way, so its proxy reads a status header from the reply. The other methods
        // are one-way and have no reply to read.
        return c == 1 ? writeOkHeader(out) : STATUS_OK;
      });
  struct Row {
    const char* name;
    transaction_code_t code;
    binder_flags_t flags;
    std::function<ndk::ScopedStatus(IStreamCallback&)> call;
    const char* request;
  };
  // onStop passes -7 to check the sign: it travels as a signed byte and must read back as "-7",
  // not as 249.
  const Row rows[] = {
      {"onData", 1, kTwoWayFlags, [&](IStreamCallback& c) { return c.onData(pipe.write_end); },
       "own copy"},
      {"onComplete", 2, kOneWayFlags, [](IStreamCallback& c) { return c.onComplete(); }, ""},
      {"onStop", 3, kOneWayFlags,
       [](IStreamCallback& c) { return c.onStop(static_cast<Status>(-7)); }, "-7"},
      {"onStart", 4, kOneWayFlags, [](IStreamCallback& c) { return c.onStart(); }, ""},
  };
  std::shared_ptr<IStreamCallback> bare = IStreamCallback::fromBinder(server.remote());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ABinderHost_resetObservationForTesting();

    ndk::ScopedStatus status = row.call(*bare);

    EXPECT_TRUE(AStatus_isOk(status.get()));
    // Checked right after the call for the one-way rows too, so the test relies on the handler
    // having run by the time the call returns.
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(request, row.request);
    std::vector<ABinderHost_Transaction> log = transactions();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, row.code);
    EXPECT_EQ(log[0].flags, row.flags);
  }
}

// No call is refused or reordered because of the calls before it.
TEST_F(StreamCallbackTest, CallsPassThroughInAnyOrder) {
  Pipe pipe;
  EXPECT_TRUE(AStatus_isOk(proxy->onData(pipe.read_end).get()));
  EXPECT_TRUE(AStatus_isOk(proxy->onStart().get()));
  EXPECT_TRUE(AStatus_isOk(proxy->onComplete().get()));
  EXPECT_TRUE(AStatus_isOk(proxy->onStart().get()));
  EXPECT_TRUE(AStatus_isOk(proxy->onStop(Status::kCancelled).get()));
  EXPECT_TRUE(AStatus_isOk(proxy->onStop(Status::kOk).get()));

  // Status values are listed by number: kCancelled as 1 and kOk as 0. The second start and the
  // second stop are there to show that repeated calls also reach the implementation.
  EXPECT_THAT(fake->events, ElementsAre("data", "start", "complete", "start", "stop:1", "stop:0"));
}

TEST_F(StreamCallbackTest, EveryStopByteArrivesUnchanged) {
  std::vector<std::string> expected;
  // The counter is an int because an 8-bit one could never exceed 127, and the loop would not end.
  // It covers all 256 values of the byte.
  for (int value = -128; value <= 127; ++value) {
    EXPECT_TRUE(AStatus_isOk(proxy->onStop(static_cast<Status>(value)).get()));
    expected.push_back("stop:" + std::to_string(value));
  }
  EXPECT_EQ(fake->events, expected);
}

// Only onData is two-way: the others return OK whatever the implementation answers.
TEST_F(StreamCallbackTest, OnlyOnDataReportsTheImplementationsError) {
  fake->service_error = 5;
  Pipe pipe;

  EXPECT_TRUE(AStatus_isOk(proxy->onStart().get()));
  EXPECT_TRUE(AStatus_isOk(proxy->onComplete().get()));
  EXPECT_TRUE(AStatus_isOk(proxy->onStop(Status::kError).get()));
  ndk::ScopedStatus data = proxy->onData(pipe.read_end);

  EXPECT_EQ(AStatus_getServiceSpecificError(data.get()), 5);
  // Four events show that the one-way methods did run and did answer error 5, so their OK above
  // does not come from calls that were lost.
  EXPECT_EQ(fake->events.size(), 4u);
}

// The served descriptor is the handler's own copy, open only during onData and closed once
// afterwards, whatever onData answered; a duplicate the implementation made stays usable.
TEST_F(StreamCallbackTest, LentDescriptorIsClosedAfterTheCallAndADuplicateSurvives) {
  for (int32_t error : {0, 11}) {
    SCOPED_TRACE(error);
    fake->service_error = error;
    Pipe pipe;
    // The bytes are in the pipe before the call, so the read inside the hook finds data instead of
    // waiting for it.
    ASSERT_EQ(write(pipe.write_end.get(), "hello", 5), 5);
    int lent = -1;
    std::string read_during_call;
    ndk::ScopedFileDescriptor duplicate;
    fake->on_data = [&](const ndk::ScopedFileDescriptor& fd) {
      lent = fd.get();
      EXPECT_NE(lent, pipe.read_end.get());
      EXPECT_TRUE(sameFile(lent, pipe.read_end.get()));
      read_during_call = readSome(lent);
      // The duplicate is made while the lent descriptor is still open, so it gets another number
      // and cannot make the isOpen(lent) check below succeed.
      duplicate.reset(dup(lent));
    };
    SyslogCapture log;
    // Taken after the pipe and the log capture exist, so whatever they hold open is in both counts
    // and the difference comes from the call.
    const int open_before = openFdCount();

    ndk::ScopedStatus status = proxy->onData(pipe.read_end);

    EXPECT_EQ(AStatus_getServiceSpecificError(status.get()), error);
    EXPECT_EQ(read_during_call, "hello");
    EXPECT_FALSE(isOpen(lent));
    EXPECT_TRUE(isOpen(pipe.read_end.get()));
    EXPECT_EQ(openFdCount(), open_before + 1);  // the duplicate
    // New data written after the call and read through the duplicate shows that closing the lent
    // descriptor did not affect the pipe behind it.
    ASSERT_EQ(write(pipe.write_end.get(), "more", 4), 4);
    EXPECT_EQ(readSome(duplicate.get()), "more");
    duplicate.reset();
    // Back at the starting count, so the call left no descriptor open besides the duplicate.
    EXPECT_EQ(openFdCount(), open_before);
    EXPECT_THAT(log.lines(), IsEmpty());  // a second close would have failed and logged
  }
}

TEST_F(StreamCallbackTest, NegativeDescriptorIsRefusedBeforeAnyTransaction) {
  for (int value : {-1, -2}) {
    SCOPED_TRACE(value);
    ABinderHost_resetObservationForTesting();
    SyslogCapture log;
    ndk::ScopedFileDescriptor fd(value);

    ndk::ScopedStatus status = proxy->onData(fd);

    EXPECT_EQ(codeOf(status), STATUS_UNEXPECTED_NULL);
    // The refused holder keeps its value: the proxy neither closes nor resets what the caller
    // passed.
    EXPECT_EQ(fd.get(), value);
    EXPECT_EQ(transactions().size(), 0u);
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{LOG_ERR, kNegativeFdLine}));
    (void)fd.release();  // closing a negative value would log a failed close
  }
  EXPECT_THAT(fake->events, IsEmpty());
}

// Fixes the order of the steps in the proxy: the request is prepared first and the descriptor is
// checked afterwards. With both at fault, the caller gets STATUS_NO_MEMORY rather than
// STATUS_UNEXPECTED_NULL, and the line about the negative descriptor is not logged.
TEST_F(StreamCallbackTest, DescriptorIsNotLookedAtWhenNoRequestCanBeMade) {
  SyslogCapture log;
  ndk::ScopedFileDescriptor fd(-1);
  ASSERT_TRUE(ABinderHost_failCallForTesting("AIBinder_prepareTransaction", STATUS_NO_MEMORY, 1));

  ndk::ScopedStatus status = proxy->onData(fd);

  EXPECT_EQ(codeOf(status), STATUS_NO_MEMORY);
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(StreamCallbackTest, HandlerRefusesAMissingOrNegativeDescriptorSilently) {
  SyslogCapture log;
  Parcel reply;

  // Sent as a raw transaction, because the proxy would refuse -1 itself and the handler would not
  // see it.
  EXPECT_EQ(rawTransact(
                remote, IStreamCallback::descriptor, 1,
                [](AParcel* in) { return AParcel_writeParcelFileDescriptor(in, -1); }, &reply),
            STATUS_UNEXPECTED_NULL);
  // With an empty request only failure is required, not a particular code. The same holds for
  // onStop below, whose status byte is missing.
  EXPECT_NE(rawTransact(remote, IStreamCallback::descriptor, 1, writeNothing, &reply), STATUS_OK);
  EXPECT_NE(rawTransact(remote, IStreamCallback::descriptor, 3, writeNothing, &reply), STATUS_OK);
  // Arguments are read before the implementation is called, so a bad request leaves no event.
  EXPECT_THAT(fake->events, IsEmpty());
  EXPECT_THAT(log.lines(), IsEmpty());
}

// An implementation that closes what it was lent: the handler notices, says so in the log and
// does not close the number again, which may by then name another file of the process. The
// other file may have the close-on-exec flag or not, or may have been put on the number by
// dup2 without the number ever being free: a check of the number's flags or of whether it is
// open would take any of them for the lent descriptor.
TEST_F(StreamCallbackTest, ImplementationThatClosesTheLentDescriptorIsNoticed) {
  enum class Reuse { kNone, kOpen, kOpenCloseOnExec, kDup2 };
  struct Case {
    const char* name;
    Reuse reuse;
  };
  const Case cases[] = {
      {"closed", Reuse::kNone},
      {"closed and number reused", Reuse::kOpen},
      {"closed and number reused, close-on-exec", Reuse::kOpenCloseOnExec},
      {"replaced in place by dup2", Reuse::kDup2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    int lent = -1;
    int reused = -1;
    fake->on_data = [&](const ndk::ScopedFileDescriptor& fd) {
      lent = fd.get();
      switch (c.reuse) {
        case Reuse::kNone:
          close(lent);
          break;
        case Reuse::kOpen:
          close(lent);
          // open returns the lowest free number, which is expected to be the one just closed. The
          // ASSERT on reused below confirms it, as the case would prove nothing otherwise.
          reused = open("/dev/null", O_RDONLY);
          break;
        case Reuse::kOpenCloseOnExec:
          close(lent);
          reused = open("/dev/null", O_RDONLY | O_CLOEXEC);
          break;
        case Reuse::kDup2: {
          // dup2 closes lent and puts the other file on that number in one step. The close-on-exec
          // flag of other is not carried over, and closing other leaves lent as the one number for
          // that file.
          const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
          reused = dup2(other, lent);
          close(other);
          break;
        }
      }
    };
    SyslogCapture log;

    ndk::ScopedStatus status = proxy->onData(pipe.read_end);

    EXPECT_TRUE(AStatus_isOk(status.get()));
    // The same single line is expected in all four cases, with the number that was lent. A failed
    // second close would add a line and break the match.
    EXPECT_THAT(log.lines(),
                ElementsAre(LogLine{LOG_ERR, "IStreamCallback::onData closed the FD " +
                                                 std::to_string(lent) +
                                                 " it was lent; dup() it to keep it"}));
    // In the kNone case the number stays free, so there is no other file to check or close.
    if (c.reuse != Reuse::kNone) {
      ASSERT_EQ(reused, lent);
      EXPECT_TRUE(test_support::isOpen(reused)) << "the handler closed another file's number";
      close(reused);
    }
  }
}

TEST_F(StreamCallbackTest, UnknownCodeGetsUnknownTransaction) {
  Parcel reply;
  // The interface uses codes 1 to 4, so 5 is the first one past its methods.
  EXPECT_EQ(rawTransact(remote, IStreamCallback::descriptor, 5, writeNothing, &reply),
            STATUS_UNKNOWN_TRANSACTION);
  EXPECT_THAT(fake->events, IsEmpty());
}

// A default implementation receives the caller's very holder and leaves it open.
TEST_F(StreamCallbackTest, FallbackOnDataLeavesTheCallersDescriptorOpen) {
  RawServer server(IStreamCallback::descriptor, [](transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_UNKNOWN_TRANSACTION;
  });
  struct SeeingDefault : IStreamCallbackDefault {
    // Kept to compare addresses: equality with the caller's holder proves that the very object was
    // passed on, which comparing descriptor numbers would not.
    const ndk::ScopedFileDescriptor* seen = nullptr;
    ndk::ScopedStatus onData(const ndk::ScopedFileDescriptor& fd) override {
      seen = &fd;
      // The base class answers STATUS_UNKNOWN_TRANSACTION, the same code as the server, so it is
      // seen, not the status, that shows the fallback ran.
      return IStreamCallbackDefault::onData(fd);
    }
  };
  auto fallback = ndk::SharedRefBase::create<SeeingDefault>();
  ASSERT_TRUE(IStreamCallback::setDefaultImpl(fallback));
  Pipe pipe;
  const int fd = pipe.read_end.get();
  {
    // The inner block destroys the proxy and the status before the checks, so a descriptor closed
    // during their cleanup would be noticed too.
    std::shared_ptr<IStreamCallback> bare = IStreamCallback::fromBinder(server.remote());

    ndk::ScopedStatus status = bare->onData(pipe.read_end);

    EXPECT_EQ(codeOf(status), STATUS_UNKNOWN_TRANSACTION);
  }
  EXPECT_EQ(fallback->seen, &pipe.read_end);
  EXPECT_EQ(pipe.read_end.get(), fd);
  EXPECT_TRUE(isOpen(fd));
}

}  // namespace
