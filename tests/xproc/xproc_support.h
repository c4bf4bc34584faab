// Shared by the cross-process tests: a private service directory per test, and peer processes
// (xproc_peer) started in it, each bounded in time and killed when the test ends.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace xproc {

// A temporary directory named by BINDER_SERVICE_DIR for the life of the test.
class ServiceDir {
 public:
  ServiceDir() {
    char pattern[] = "/tmp/xproc-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = made != nullptr ? made : "";
    path_ = root_ + "/services";
    setenv("BINDER_SERVICE_DIR", path_.c_str(), 1);
  }
  ~ServiceDir() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::string& path() const { return path_; }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  std::string path_;
};

// One xproc_peer process; its standard output is read line by line, its standard input is a
// pipe it may watch. Killed on destruction.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args) {
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    args.insert(args.begin(), XPROC_PEER);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, XPROC_PEER, &actions, nullptr, argv.data(), environ) != 0) {
      ADD_FAILURE() << "cannot start " << XPROC_PEER;
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~Peer() {
    kill();
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The next line the peer prints, or "" when none comes within `timeout`.
  std::string nextLine(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[256];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  void closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // SIGKILL and reap; the exit status is that of the signal.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Waits for the peer to exit by itself; its wait status.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buffer_;
};

// What a process holds, from /proc: open descriptors, threads and resident memory.
struct Usage {
  size_t fds = 0;
  size_t threads = 0;
  size_t rss_kib = 0;
};

inline Usage usageOf(pid_t pid) {
  Usage usage;
  const std::string root = "/proc/" + std::to_string(pid);
  std::error_code error;
  for (std::filesystem::directory_iterator it(root + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++usage.fds;
  }
  std::ifstream status(root + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) usage.threads = std::stoul(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) usage.rss_kib = std::stoul(line.substr(6));
  }
  return usage;
}

// Polls `condition` until it holds or `limit` passes; its last answer.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace xproc
