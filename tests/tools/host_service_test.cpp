// facedebugd's IDebugHost with its spool, registry and delivery thread, called through a proxy
// across the loopback session; the client's callback records what it is told.
#include "facedebugd/host_service.h"

#include <binder_host/loopback.h>
#include <binder_host/testing.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <thread>

#include "facedebugd/spool_directory.h"
#include "facedebugd/spool_watcher.h"
#include "tools/process_support.h"
#include "support/descriptors.h"
#include "support/syslog_capture.h"

namespace facedebugd {
namespace {

using ::aidl::com::orvane::face::debug::BnStreamCallback;
using ::aidl::com::orvane::face::debug::IDebugHost;
using ::aidl::com::orvane::face::debug::Status;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records each call as a word ("start", "data:<content>", "complete", "stop:<status>").
class Recorder : public BnStreamCallback {
 public:
  ndk::ScopedStatus onStart() override { return note("start"); }
  // Reads the descriptor to its end before it waits on a hold, so a held call already has the
  // content as it stood on arrival. The "data:" word is noted after the hold ends, which is why a
  // held recorder shows no more than "start".
  ndk::ScopedStatus onData(const ndk::ScopedFileDescriptor& fd) override {
    std::string content;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd.get(), buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(got));
    {
      // The wait gives the mutex up while it sleeps, so events(), waitInData() and holdData() work
      // during a hold. The block ends before note() is called, because note() takes the same
      // non-recursive mutex and would deadlock.
      std::unique_lock<std::mutex> lock(mutex_);
      in_data_ = true;
      changed_.notify_all();
      // No time limit here: a test that holds data has to call holdData(false), or the delivering
      // thread stays in this call.
      changed_.wait(lock, [&] { return !hold_data_; });
      in_data_ = false;
    }
    (void)note("data:" + content);
    // The data word is noted first, so a failing recorder still shows what it was handed. The
    // failure reaches the host as the returned status alone.
    if (fail_data_) return ndk::ScopedStatus(AStatus_fromServiceSpecificError(7));
    return ndk::ScopedStatus(AStatus_newOk());
  }
  ndk::ScopedStatus onComplete() override { return note("complete"); }
  ndk::ScopedStatus onStop(Status status) override {
    // The status is written as its number, so kError reads "stop:3" in the expectations below.
    return note("stop:" + std::to_string(static_cast<int>(status)));
  }

  // Hands out a copy made under the lock, so a matcher can walk it while another thread goes on
  // adding words.
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Waits up to 5 s until `word` has been recorded `times` times.
  bool waitFor(const std::string& word, size_t times = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] {
      // Counts from the recorder's creation, not from this call: after one warm-up stream, fifty
      // more are awaited with `times` at 51. The whole word must match, so "complete" says nothing
      // about which stream ended.
      return static_cast<size_t>(std::count(events_.begin(), events_.end(), word)) >= times;
    });
  }
  // Needs holdData(true) before the stream arrives. Without a hold, onData raises and lowers
  // in_data_ under one unbroken lock, and a waiter cannot see it true.
  bool waitInData() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return in_data_; });
  }
  // Has effect on an onData call that is already waiting as well as on later ones. The notify is
  // what wakes the held call when `hold` is false.
  void holdData(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_data_ = hold;
    changed_.notify_all();
  }
  // Read by onData without the lock, so set it before the recorder is registered.
  bool fail_data_ = false;

 private:
  // Adds the word and wakes the waiters before the reply goes back to the host. A test that has
  // seen a word therefore cannot assume that the host has finished what follows it, such as
  // removing the file.
  ndk::ScopedStatus note(std::string word) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(word));
    changed_.notify_all();
    return ndk::ScopedStatus(AStatus_newOk());
  }
  // Guards the words and both hold flags, but not fail_data_; mutable so that the const events()
  // can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  bool hold_data_ = false;
  bool in_data_ = false;
};

// For state that has no condition variable to wait on, such as the queue's length or the spool's
// files. The predicate runs again about every 5 ms for up to 5 s, so it must be fit to be called
// many times.
template <typename Predicate>
bool eventually(Predicate predicate) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!predicate()) {
    // Looked at after a failed check, so a condition that already holds passes however late it is
    // asked.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class HostServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spool_ = tools_test::makeTempDir("host_service_test");
    // An empty path would turn the fixture's "spool/name" paths into names under the root
    // directory, so the test body must not run with one.
    ASSERT_FALSE(spool_.empty());
  }
  // Stops the threads first, so that the directory is not in use while it is emptied. The listing
  // includes hidden names, which matters because rmdir refuses a directory that still holds a
  // file.
  void TearDown() override {
    stopAll();
    for (const std::string& name : spoolFiles()) unlink((spool_ + "/" + name).c_str());
    rmdir(spool_.c_str());
  }

  // Called by the tests rather than by SetUp, so that one can put files in the spool beforehand or
  // choose its own policy and limits. The order matters: the descriptor is opened first, then the
  // stream host runs on it, then the watcher starts feeding the host, and the service comes last.
  void startAll(AccessPolicy policy = AccessPolicy::forService(getuid(), {}),
                DeliveryLimits limits = {}) {
    ASSERT_EQ(openSpoolDirectory(spool_, &spool_fd_), "");
    streams_ = std::make_unique<StreamHost>(spool_fd_.get(), registry_, limits);
    streams_->start();
    // The watcher's callback uses streams_ through `this`, so streams_ has to exist before the
    // watcher starts and outlive its last report.
    ASSERT_EQ(watcher_.start(spool_fd_.get(), [this](const std::string& name) {
      streams_->streamArrived(name);
    }), "");
    // The service and the stream host are given the same registry_, so a registration made through
    // the proxy takes part in delivery and shows in registry_.size().
    service_ = ndk::SharedRefBase::create<HostService>(registry_, *streams_, std::move(policy));
    ndk::SpAIBinder remote(ABinderLoopback_remoteOf(service_->asBinder().get()));
    host_ = IDebugHost::fromBinder(remote);
    ASSERT_NE(host_, nullptr);
  }
  // The watcher goes first, so that no new name is reported to a host that is stopping. A test
  // that calls this itself has it run again from TearDown, and a test whose start failed early has
  // no streams_ to stop.
  void stopAll() {
    watcher_.stop();
    if (streams_) streams_->stop(5000);
  }

  // Hands a stream over as a producer should: written under a hidden name, then renamed in.
  void drop(const std::string& name, const std::string& content) const {
    // The hidden file lies in the spool itself, so the rename stays within one directory and the
    // public name appears in one step with its whole content.
    const std::string hidden = spool_ + "/." + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is renamed.
    std::ofstream(hidden, std::ios::binary) << content;
    ASSERT_EQ(rename(hidden.c_str(), (spool_ + "/" + name).c_str()), 0);
  }
  // Hidden names are listed too. The result is sorted because readdir promises no order, so it
  // says nothing about the order of arrival.
  std::vector<std::string> spoolFiles() const {
    std::vector<std::string> names;
    DIR* dir = opendir(spool_.c_str());
    // A directory that cannot be opened gives an empty list.
    while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
    }
    if (dir != nullptr) closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string spool_;
  // Handed to the stream host and the watcher as a bare number, so it has to stay open as long as
  // they use it. Members are destroyed in reverse order of declaration, so it and registry_
  // outlive both.
  ndk::ScopedFileDescriptor spool_fd_;
  CallbackRegistry registry_;
  std::unique_ptr<StreamHost> streams_;
  SpoolWatcher watcher_;
  std::shared_ptr<HostService> service_;
  std::shared_ptr<IDebugHost> host_;
};

TEST_F(HostServiceTest, ARegisteredCallbackGetsTheStreamAndItsFileLeavesTheSpool) {
  startAll();
  auto recorder = ndk::SharedRefBase::create<Recorder>();
  ASSERT_TRUE(AStatus_isOk(host_->registerCallback(recorder).get()));
  drop("one", "hello");
  ASSERT_TRUE(recorder->waitFor("complete"));
  EXPECT_THAT(recorder->events(), ElementsAre("start", "data:hello", "complete"));
  // Polled, because "complete" is noted inside the callback, before the host has the reply that
  // lets it remove the file.
  EXPECT_TRUE(eventually([&] { return spoolFiles().empty(); }));
}

TEST_F(HostServiceTest, StreamsWithoutACallbackWaitAndAreConsumedInArrivalOrder) {
  startAll();
  // The names are dropped in an order that is not alphabetical, so a queue sorted by name would
  // deliver alpha first and fail.
  for (const char* name : {"zeta", "alpha", "mid"}) drop(name, name);
  ASSERT_TRUE(eventually([&] { return streams_->latentCount() == 3; }));
  EXPECT_THAT(spoolFiles(), ElementsAre("alpha", "mid", "zeta"));  // nothing removed yet

  auto recorder = ndk::SharedRefBase::create<Recorder>();
  ASSERT_TRUE(AStatus_isOk(host_->consumeLatentStreams(recorder).get()));
  ASSERT_TRUE(recorder->waitFor("complete", 3));
  EXPECT_THAT(recorder->events(),
              ElementsAre("start", "data:zeta", "complete", "start", "data:alpha", "complete",
                          "start", "data:mid", "complete"));
  EXPECT_TRUE(eventually([&] { return spoolFiles().empty(); }));
  // Consuming does not register: a later stream waits again.
  drop("later", "x");
  // The finished drain left the queue empty, so a count of 1 is "later" alone, waiting because the
  // recorder was not kept.
  EXPECT_TRUE(eventually([&] { return streams_->latentCount() == 1; }));
}

TEST_F(HostServiceTest, FilesAlreadyInTheSpoolAtStartWaitOldestFirst) {
  // By time the order is c (100), a (200), b (300). That is neither the order of creation (b, a,
  // c) nor that of the names (a, b, c), so the expected words can come from the modification times
  // alone.
  const std::pair<const char*, time_t> files[] = {{"b", 300}, {"a", 200}, {"c", 100}};
  for (const auto& [name, mtime] : files) {
    // Written straight under the public name, which is fine here because nothing watches the spool
    // yet.
    std::ofstream(spool_ + "/" + name) << name;
    // The first entry is the access time, the second the modification time.
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (spool_ + "/" + name).c_str(), times, 0), 0);
  }
  startAll();
  ASSERT_TRUE(eventually([&] { return streams_->latentCount() == 3; }));
  auto recorder = ndk::SharedRefBase::create<Recorder>();
  ASSERT_TRUE(AStatus_isOk(host_->consumeLatentStreams(recorder).get()));
  ASSERT_TRUE(recorder->waitFor("complete", 3));
  EXPECT_THAT(recorder->events(), ElementsAre("start", "data:c", "complete", "start", "data:a",
                                              "complete", "start", "data:b", "complete"));
}

TEST_F(HostServiceTest, AHiddenFileIsNotAStreamUntilItIsRenamedIn) {
  startAll();
  const std::string hidden = spool_ + "/.half";
  std::ofstream(hidden) << "half";
  drop("marker", "m");  // arrives after the hidden file was closed
  // The marker was dropped after the hidden file was closed, so by the time it is counted the
  // hidden one has had its chance to be taken for a stream. A count of 1 means that it was not.
  ASSERT_TRUE(eventually([&] { return streams_->latentCount() == 1; }));
  ASSERT_EQ(rename(hidden.c_str(), (spool_ + "/whole").c_str()), 0);
  // The marker still waits, as no callback is registered, so the renamed file brings the count to
  // 2.
  EXPECT_TRUE(eventually([&] { return streams_->latentCount() == 2; }));
}

TEST_F(HostServiceTest, RegistrationIsByBinderAndUnregisterRemovesTheCallersCallbacks) {
  startAll();
  SyslogCapture log;
  auto recorder = ndk::SharedRefBase::create<Recorder>();
  ASSERT_TRUE(AStatus_isOk(host_->registerCallback(recorder).get()));
  ASSERT_TRUE(AStatus_isOk(host_->registerCallback(recorder).get()));  // a new proxy, same binder
  ASSERT_TRUE(AStatus_isOk(host_->registerCallback(nullptr).get()));
  // Read at once, without polling: the test counts on a one-way call across the loopback having
  // run by the time it returns.
  EXPECT_EQ(registry_.size(), 1u);
  bool null_logged = false;
  for (const LogLine& line : log.lines()) {
    null_logged = null_logged || line.text.find("null callback ignored") != std::string::npos;
  }
  EXPECT_TRUE(null_logged);

  drop("once", "1");
  ASSERT_TRUE(recorder->waitFor("complete"));
  // A second entry for the same binder would have doubled these three words to six.
  EXPECT_THAT(recorder->events(), ElementsAre("start", "data:1", "complete"));  // not twice

  ASSERT_TRUE(AStatus_isOk(host_->unregister().get()));
  EXPECT_EQ(registry_.size(), 0u);
  // With the registry empty again, the stream has to wait instead of being delivered.
  drop("after", "2");
  EXPECT_TRUE(eventually([&] { return streams_->latentCount() == 1; }));
}

TEST_F(HostServiceTest, AFailedDeliveryStopsWithErrorAndTheStreamWaits) {
  startAll();
  auto failing = ndk::SharedRefBase::create<Recorder>();
  // Set before the registration, because onData reads it without a lock.
  failing->fail_data_ = true;
  ASSERT_TRUE(AStatus_isOk(host_->registerCallback(failing).get()));
  drop("s", "payload");
  ASSERT_TRUE(failing->waitFor("stop:" + std::to_string(static_cast<int>(Status::kError))));
  // Spells the number out where the wait above uses kError, so a change of the enum's value shows
  // here.
  EXPECT_THAT(failing->events(), ElementsAre("start", "data:payload", "stop:3"));
  // Polled, since the stop word is noted before the host has put the stream back in the queue.
  ASSERT_TRUE(eventually([&] { return streams_->latentCount() == 1; }));
  EXPECT_THAT(spoolFiles(), ElementsAre("s"));

  auto good = ndk::SharedRefBase::create<Recorder>();
  ASSERT_TRUE(AStatus_isOk(host_->consumeLatentStreams(good).get()));
  ASSERT_TRUE(good->waitFor("complete"));
  // The whole payload arrives again although the failing recorder read it to the end, so a retry
  // starts from the first byte.
  EXPECT_THAT(good->events(), ElementsAre("start", "data:payload", "complete"));
}

TEST_F(HostServiceTest, ARefusedCallerLearnsNothingAndIsLogged) {
  // A policy that lists one uid, different from the test's own, so calls made by this process are
  // refused.
  startAll(AccessPolicy({getuid() + 4242}));
  SyslogCapture log;
  auto recorder = ndk::SharedRefBase::create<Recorder>();
  EXPECT_TRUE(AStatus_isOk(host_->registerCallback(recorder).get()));  // one-way: OK regardless
  // The call's status cannot show the refusal, so the empty registry and the log line have to.
  EXPECT_EQ(registry_.size(), 0u);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_THAT(log.lines()[0].text,
              HasSubstr("registerCallback refused: permission denied for uid " +
                        std::to_string(getuid())));
}

TEST_F(HostServiceTest, AStreamCutShortDuringDeliveryIsStoppedWithErrorNotCompleted) {
  startAll();
  SyslogCapture log;
  auto recorder = ndk::SharedRefBase::create<Recorder>();
  // Held before the registration, so that the stream cannot run through before the file is cut.
  recorder->holdData(true);
  ASSERT_TRUE(AStatus_isOk(host_->registerCallback(recorder).get()));
  drop("cut", "0123456789");
  ASSERT_TRUE(recorder->waitInData());
  // By now onData has read all ten bytes and waits. The recorder therefore still notes the full
  // content, and it is the host that must notice the file going from 10 to 3 bytes.
  ASSERT_EQ(truncate((spool_ + "/cut").c_str(), 3), 0);
  recorder->holdData(false);
  ASSERT_TRUE(recorder->waitFor("stop:3"));
  EXPECT_THAT(recorder->events(), ElementsAre("start", "data:0123456789", "stop:3"));
  // The log line may come after the stop word, so the log is read once delivery is idle.
  streams_->waitIdle();
  bool logged = false;
  for (const LogLine& line : log.lines()) {
    // "cut" is the stream's name, and a find result of 0 means that the line begins with this
    // text.
    logged = logged || line.text.find("stream cut: delivery failed: the stream ended short: its "
                                      "file shrank from 10 to 3 bytes") == 0;
  }
  EXPECT_TRUE(logged);
}

TEST_F(HostServiceTest, AnOnCompleteThatFailsLeavesTheStreamForTheNextConsumer) {
  startAll();
  auto recorder = ndk::SharedRefBase::create<Recorder>();
  // The hold comes before the consume call, so the failure below can be set up while the delivery
  // is known to be inside onData.
  recorder->holdData(true);
  drop("s", "payload");
  ASSERT_TRUE(eventually([&] { return streams_->latentCount() == 1; }));
  ASSERT_TRUE(AStatus_isOk(host_->consumeLatentStreams(recorder).get()));
  ASSERT_TRUE(recorder->waitInData());
  // The next transaction after onData's is onComplete's.
  ASSERT_TRUE(ABinderHost_failCallForTesting("AIBinder_transact", STATUS_FAILED_TRANSACTION, 1));
  recorder->holdData(false);
  // The failed transaction does not reach the recorder, so "complete" is missing from its words
  // and the stop follows the data directly.
  ASSERT_TRUE(recorder->waitFor("stop:3"));
  streams_->waitIdle();
  ABinderHost_resetObservationForTesting();
  EXPECT_THAT(recorder->events(), ElementsAre("start", "data:payload", "stop:3"));
  // No polling needed after waitIdle: the stream is already back in the queue, and its file is
  // still there for the next consumer.
  EXPECT_EQ(streams_->latentCount(), 1u);
  EXPECT_THAT(spoolFiles(), ElementsAre("s"));

  auto next = ndk::SharedRefBase::create<Recorder>();
  ASSERT_TRUE(AStatus_isOk(host_->consumeLatentStreams(next).get()));
  ASSERT_TRUE(next->waitFor("complete"));
  EXPECT_THAT(next->events(), ElementsAre("start", "data:payload", "complete"));
  EXPECT_TRUE(eventually([&] { return spoolFiles().empty(); }));
}

TEST_F(HostServiceTest, ARefusedCallerDrainsNothingAndTheStreamsStay) {
  startAll(AccessPolicy({getuid() + 4242}));
  drop("kept", "k");
  ASSERT_TRUE(eventually([&] { return streams_->latentCount() == 1; }));
  // Capture begins after the stream has arrived, so the first line it holds is the refusal.
  SyslogCapture log;
  auto recorder = ndk::SharedRefBase::create<Recorder>();
  ASSERT_TRUE(AStatus_isOk(host_->consumeLatentStreams(recorder).get()));
  // Gives a delivery started in spite of the refusal time to show before the recorder is found
  // empty.
  streams_->waitIdle();
  EXPECT_THAT(recorder->events(), ElementsAre());
  EXPECT_EQ(streams_->latentCount(), 1u);
  EXPECT_THAT(spoolFiles(), ElementsAre("kept"));
  ASSERT_FALSE(log.lines().empty());
  EXPECT_THAT(log.lines()[0].text, HasSubstr("consumeLatentStreams refused: permission denied"));
}

TEST_F(HostServiceTest, AFloodOfRefusedCallsWritesABoundedLog) {
  startAll(AccessPolicy({getuid() + 4242}));
  SyslogCapture log;
  // One call refused a thousand times, with each status OK because the call is one-way.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(AStatus_isOk(host_->unregister().get()));
  const size_t lines = log.lines().size();
  // The limit must not silence the refusals altogether, so at least one line is required as well.
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<size_t>(RefusalLog::kBurst));
}

TEST_F(HostServiceTest, StoppingEndsARunningDeliveryWithCancelledAndKeepsTheFile) {
  startAll();
  auto recorder = ndk::SharedRefBase::create<Recorder>();
  recorder->holdData(true);
  ASSERT_TRUE(AStatus_isOk(host_->registerCallback(recorder).get()));
  drop("held", "h");
  ASSERT_TRUE(recorder->waitInData());
  watcher_.stop();
  // Stopping runs on its own thread because this one has to release the hold while the stop is
  // under way.
  std::thread stopper([&] { streams_->stop(5000); });
  // Lets the stop begin before onData returns. If the hold ended first, the stream could complete
  // normally and the test would not see a cancelled one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  recorder->holdData(false);
  stopper.join();
  ASSERT_TRUE(recorder->waitFor("stop:1"));
  EXPECT_THAT(recorder->events(), ElementsAre("start", "data:h", "stop:1"));
  EXPECT_THAT(spoolFiles(), ElementsAre("held"));
}

// What a producer may put under a waiting stream's name before it is drained: each is
// dropped with a log line, and the streams behind it are still delivered.
TEST_F(HostServiceTest, AWaitingNameReplacedByWhatIsNotAPlainFileIsDroppedOnce) {
  // `plant` makes the unwanted entry at the path it is given, and `logged` is the reason expected
  // in the line that reports the drop.
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> plant;
    const char* logged;
  };
  // Beside the spool rather than in it, so it is not itself a stream, and close enough for a hard
  // link, which cannot cross file systems.
  const std::string outside = spool_ + ".outside";
  tools_test::writeFile(outside, "not handed over");
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
       "not a regular file"},
      {"symlink", [&](const std::string& p) { ASSERT_EQ(symlink(outside.c_str(), p.c_str()), 0); },
       "cannot open it"},
      {"hard link", [&](const std::string& p) { ASSERT_EQ(link(outside.c_str(), p.c_str()), 0); },
       "more than one link"},
  };
  // Started once for the four cases, so each has to leave the queue empty and the names free for
  // the next.
  startAll();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyslogCapture log;
    drop("first", "1");
    drop("second", "2");
    ASSERT_TRUE(eventually([&] { return streams_->latentCount() == 2; }));
    // Swapped: the waiting file renamed away, the plant made under a hidden name and renamed
    // in under the waiting name.
    const std::string planted = spool_ + "/.planted";
    // A failed assertion inside the lambda leaves the lambda alone, but the rename of the plant
    // below then finds nothing to move and ends the test.
    c.plant(planted);
    // The waiting file has to go first: rename does not put a directory over a plain file, so the
    // directory case would fail otherwise.
    ASSERT_EQ(rename((spool_ + "/first").c_str(), (spool_ + "/.away").c_str()), 0);
    ASSERT_EQ(rename(planted.c_str(), (spool_ + "/first").c_str()), 0);
    // The watcher reports in order: once the marker waits, the rename has been seen (and,
    // the name being known, not taken for a new stream).
    drop("marker", "m");
    // The three are first, second and marker. Had the plant been queued as a stream of its own,
    // there would be a fourth.
    ASSERT_TRUE(eventually([&] { return streams_->latentCount() == 3; }));

    auto recorder = ndk::SharedRefBase::create<Recorder>();
    ASSERT_TRUE(AStatus_isOk(host_->consumeLatentStreams(recorder).get()));
    // Two completions, for second and marker; the planted first must not even cause a "start".
    ASSERT_TRUE(recorder->waitFor("complete", 2));
    EXPECT_THAT(recorder->events(),
                ElementsAre("start", "data:2", "complete", "start", "data:m", "complete"));
    streams_->waitIdle();
    EXPECT_EQ(streams_->latentCount(), 0u);
    size_t dropped = 0;
    for (const LogLine& line : log.lines()) {
      // Picks out lines about the stream named "first" that report a drop, so other log lines do
      // not count.
      if (line.text.find("stream first: ") == 0 && line.text.find("dropped") != std::string::npos) {
        ++dropped;
        EXPECT_THAT(line.text, HasSubstr(c.logged));
      }
    }
    EXPECT_EQ(dropped, 1u);
    // A second drain finds nothing: the dropped entry never returns to the queue.
    auto again = ndk::SharedRefBase::create<Recorder>();
    ASSERT_TRUE(AStatus_isOk(host_->consumeLatentStreams(again).get()));
    streams_->waitIdle();
    EXPECT_THAT(again->events(), ElementsAre());
    // removeTree because the entry may be a directory. Left in place, it would stop the next case
    // from renaming its own "first" in.
    tools_test::removeTree(spool_ + "/first");
    unlink((spool_ + "/.away").c_str());
  }
  // Neither the symlink nor the hard link led to a change of the file outside.
  EXPECT_EQ(tools_test::readFile(outside), "not handed over");
  unlink(outside.c_str());
}

// The spool's path swapped for a link to another directory after the start: the service
// keeps using the directory it opened, and never reads or removes a file of the other one.
TEST_F(HostServiceTest, ASpoolSwappedForALinkIsNotFollowed) {
  startAll();
  drop("secret", "from the spool");
  ASSERT_TRUE(eventually([&] { return streams_->latentCount() == 1; }));
  const std::string victim = spool_ + ".victim";
  const std::string moved = spool_ + ".moved";
  ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
  // Same file name as in the spool but different content, so the recorded data tells which
  // directory was read.
  tools_test::writeFile(victim + "/secret", "private");
  // From here on spool_ names the link to the victim, while the spool the service opened lives on
  // under the moved name.
  ASSERT_EQ(rename(spool_.c_str(), moved.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), spool_.c_str()), 0);

  auto recorder = ndk::SharedRefBase::create<Recorder>();
  ASSERT_TRUE(AStatus_isOk(host_->consumeLatentStreams(recorder).get()));
  ASSERT_TRUE(recorder->waitFor("complete"));
  EXPECT_THAT(recorder->events(), ElementsAre("start", "data:from the spool", "complete"));
  streams_->waitIdle();
  EXPECT_TRUE(tools_test::listDir(moved).empty());  // retired from the spool it opened
  EXPECT_EQ(tools_test::readFile(victim + "/secret"), "private");

  // Puts the path back for TearDown, which cleans up by name: with the threads stopped, unlink
  // takes away the link and not its target, and the real spool returns to its old path.
  stopAll();
  unlink(spool_.c_str());
  ASSERT_EQ(rename(moved.c_str(), spool_.c_str()), 0);
  tools_test::removeTree(victim);
}

// Short limits, so that the watchdog acts within the test.
constexpr DeliveryLimits kQuickLimits{std::chrono::milliseconds(300), std::chrono::milliseconds(100)};

TEST_F(HostServiceTest, ACallbackThatStopsAnsweringHoldsUpNoOtherAndIsDropped) {
  startAll(AccessPolicy::forService(getuid(), {}), kQuickLimits);
  SyslogCapture log;
  auto stuck = ndk::SharedRefBase::create<Recorder>();
  stuck->holdData(true);
  auto good = ndk::SharedRefBase::create<Recorder>();
  ASSERT_TRUE(AStatus_isOk(host_->registerCallback(stuck).get()));  // first in every snapshot
  ASSERT_TRUE(AStatus_isOk(host_->registerCallback(good).get()));
  for (const char* name : {"1", "2", "3"}) drop(name, name);
  // The good callback gets its three streams in order while the one registered before it is still
  // inside its first onData.
  ASSERT_TRUE(good->waitFor("complete", 3));
  EXPECT_THAT(good->events(), ElementsAre("start", "data:1", "complete", "start", "data:2",
                                          "complete", "start", "data:3", "complete"));
  ASSERT_TRUE(stuck->waitInData());

  // Two were registered, so a size of 1 means that the stuck one was dropped.
  ASSERT_TRUE(eventually([&] { return registry_.size() == 1; }));
  // The files go although the stuck callback completed none of them, so a dropped callback no
  // longer keeps a stream in the spool.
  EXPECT_TRUE(eventually([&] { return spoolFiles().empty(); }));
  EXPECT_TRUE(eventually([&] {
    for (const LogLine& line : log.lines()) {
      // The 1 is the name of the first stream dropped, not a count.
      if (line.text.find("stream 1: the callback made no progress") == 0) return true;
    }
    return false;
  }));
  // When it answers at last it is told the stream was stopped, and it gets nothing more.
  stuck->holdData(false);
  ASSERT_TRUE(stuck->waitFor("stop:1"));
  streams_->waitIdle();
  // Streams 2 and 3 were not offered to it, even after it began to answer again.
  EXPECT_THAT(stuck->events(), ElementsAre("start", "data:1", "stop:1"));
}

TEST_F(HostServiceTest, StreamsQueuedBehindAStuckCallbackHoldNoDescriptor) {
  startAll();
  auto stuck = ndk::SharedRefBase::create<Recorder>();
  stuck->holdData(true);
  auto good = ndk::SharedRefBase::create<Recorder>();
  ASSERT_TRUE(AStatus_isOk(host_->registerCallback(stuck).get()));
  ASSERT_TRUE(AStatus_isOk(host_->registerCallback(good).get()));
  drop("first", "1");
  ASSERT_TRUE(stuck->waitInData());
  ASSERT_TRUE(good->waitFor("complete"));
  // Taken while the stuck callback holds "first" and the good one is done with it, so that open
  // file is part of the baseline.
  const int before = test_support::openFdCount();
  for (int i = 0; i < 100; ++i) drop("s" + std::to_string(i), "x");
  // 101 is "first" and the hundred after it.
  ASSERT_TRUE(good->waitFor("complete", 101));
  // The stuck lane still holds "first"; the hundred behind it wait without a descriptor.
  EXPECT_LE(test_support::openFdCount(), before + 4);
  stuck->holdData(false);
  EXPECT_TRUE(eventually([&] { return spoolFiles().empty(); }));
}

TEST_F(HostServiceTest, StoppingDoesNotWaitForACallbackThatStoppedReading) {
  startAll(AccessPolicy::forService(getuid(), {}), kQuickLimits);
  auto stuck = ndk::SharedRefBase::create<Recorder>();
  stuck->holdData(true);
  ASSERT_TRUE(AStatus_isOk(host_->registerCallback(stuck).get()));
  drop("held", "h");
  ASSERT_TRUE(stuck->waitInData());
  watcher_.stop();
  // False although the argument is far longer than the quick limits: the stop gave up on the
  // callback, which is still held when it returns.
  EXPECT_FALSE(streams_->stop(60000));
  EXPECT_THAT(stuck->events(), ElementsAre("start"));  // still inside onData
  stuck->holdData(false);
  // The abandoned delivery ends after stop() has returned, with a stop word and not a completion,
  // so its file stays.
  ASSERT_TRUE(stuck->waitFor("stop:1"));
  EXPECT_THAT(spoolFiles(), ElementsAre("held"));
}

TEST_F(HostServiceTest, ManyStreamsLeaveNoDescriptorBehind) {
  startAll();
  auto recorder = ndk::SharedRefBase::create<Recorder>();
  ASSERT_TRUE(AStatus_isOk(host_->registerCallback(recorder).get()));
  // A first stream, so that descriptors opened on first use are already there when the baseline is
  // taken.
  drop("warm", "w");
  ASSERT_TRUE(recorder->waitFor("complete"));
  const int before = test_support::openFdCount();
  for (int i = 0; i < 50; ++i) drop("s" + std::to_string(i), "x");
  // 51 is the warm-up stream and the fifty after it.
  ASSERT_TRUE(recorder->waitFor("complete", 51));
  ASSERT_TRUE(eventually([&] { return spoolFiles().empty(); }));
  // The warm-up stream's own descriptor may still have been open when `before` was taken, so
  // a count that ends lower is fine; one that ends higher is a leak.
  EXPECT_TRUE(eventually([&] { return test_support::openFdCount() <= before; }))
      << test_support::openFdCount() << " descriptors open, " << before << " before";
}

}  // namespace
}  // namespace facedebugd
