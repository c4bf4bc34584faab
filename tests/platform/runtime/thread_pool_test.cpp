// The thread pool: posted tasks, and descriptor watches with their one-shot arming.
#include "runtime/thread_pool.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

#include "base/unique_fd.h"

namespace binder_host {
namespace {

using namespace std::chrono_literals;

constexpr auto kGenerous = 10s;
// How long a report that must not come is given to show up anyway.
constexpr auto kQuiet = 200ms;

// Counts its reports, and drains the pipe it watches so that the next one needs new data.
class CountingWatch final : public ThreadPool::Watch {
 public:
  explicit CountingWatch(int fd) : fd_(fd) {}
  void onReady() noexcept override {
    char buffer[64];
    [[maybe_unused]] ssize_t n = ::read(fd_, buffer, sizeof buffer);
    {
      std::lock_guard lock(mutex_);
      ++reports_;
    }
    changed_.notify_all();
  }
  bool waitFor(int reports, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return reports_ >= reports; });
  }
  int reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  const int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int reports_ = 0;
};

class ThreadPoolWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_end_.reset(fds[0]);
    write_end_.reset(fds[1]);
    watch_ = std::make_shared<CountingWatch>(read_end_.get());
    ASSERT_TRUE(ThreadPool::instance().add(read_end_.get(), watch_, &id_));
  }
  void TearDown() override { ThreadPool::instance().remove(read_end_.get(), id_); }
  void poke() { ASSERT_EQ(::write(write_end_.get(), "x", 1), 1); }

  UniqueFd read_end_;
  UniqueFd write_end_;
  std::shared_ptr<CountingWatch> watch_;
  ThreadPool::WatchId id_ = 0;
};

TEST(ThreadPoolTest, APostedTaskRunsOnAPoolThread) {
  std::promise<std::thread::id> ran;
  ThreadPool::instance().post([&] { ran.set_value(std::this_thread::get_id()); });
  auto future = ran.get_future();
  ASSERT_EQ(future.wait_for(kGenerous), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
  EXPECT_TRUE(ThreadPool::instance().isStarted());
  EXPECT_FALSE(ThreadPool::instance().setMaxThreads(3)) << "too late once started";
}

TEST_F(ThreadPoolWatchTest, ReportsOncePerArming) {
  poke();
  ASSERT_TRUE(watch_->waitFor(1, kGenerous));
  poke();
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(watch_->reports(), 1) << "reported again without being rearmed";
  ThreadPool::instance().rearm(read_end_.get(), id_);
  EXPECT_TRUE(watch_->waitFor(2, kGenerous));
}

TEST_F(ThreadPoolWatchTest, AMutedWatchHearsHangUpsOnly) {
  ThreadPool::instance().mute(read_end_.get(), id_);
  poke();
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(watch_->reports(), 0);
  write_end_.reset();
  EXPECT_TRUE(watch_->waitFor(1, kGenerous));
}

TEST_F(ThreadPoolWatchTest, AReportForAWatchThatWentAwayIsDropped) {
  watch_.reset();  // the pool holds it weakly
  poke();
  // The next posted task runs after the report was taken off the epoll set, or at least
  // without the pool having crashed on it.
  std::promise<void> after;
  ThreadPool::instance().post([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(kGenerous), std::future_status::ready);
}

TEST_F(ThreadPoolWatchTest, AWriterIsReportedOncePerArmingWhenTheDescriptorHasRoom) {
  // The write end of the pipe, which has room at once; reading its own end drains nothing.
  auto writer = std::make_shared<CountingWatch>(read_end_.get());
  ThreadPool::WatchId id = 0;
  ASSERT_TRUE(ThreadPool::instance().addWriter(write_end_.get(), writer, &id));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(writer->reports(), 0) << "reported before being armed";
  ThreadPool::instance().armWriter(write_end_.get(), id);
  ASSERT_TRUE(writer->waitFor(1, kGenerous));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(writer->reports(), 1) << "reported again without being rearmed";
  ThreadPool::instance().armWriter(write_end_.get(), id);
  EXPECT_TRUE(writer->waitFor(2, kGenerous));
  ThreadPool::instance().removeWriter(write_end_.get(), id);
  EXPECT_EQ(watch_->reports(), 0) << "the reader heard of the writer's room";
}

}  // namespace
}  // namespace binder_host
