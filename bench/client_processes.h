// Client processes for the scale and memory figures: this program started again (so each
// child starts from nothing, as a real client would) with "--client MODE"; each child talks
// to the parent over its standard input and output.
//   hold   connects to the manager, makes one call, says "r", waits for its input to close;
//   calls  connects, makes one call, says "r", waits for "g", then calls for kCallMs and
//          reports "CALLS NANOSECONDS".
#pragma once

#include <spawn.h>
#include <time.h>

#include <chrono>

#include "bench_support.h"

extern char** environ;

namespace bench {

inline constexpr int kCallMs = 500;

struct Child {
  pid_t pid = -1;
  int to = -1;    // its standard input
  int from = -1;  // its standard output
};

inline bool spawnClient(const char* mode, Child* child) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char self[] = "/proc/self/exe";
  char flag[] = "--client";
  std::string mode_text = mode;
  char* argv[] = {self, flag, mode_text.data(), nullptr};
  const int rc = posix_spawn(&child->pid, self, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  child->to = in[1];
  child->from = out[0];
  if (rc != 0) {
    close(child->to);
    close(child->from);
    return false;
  }
  char ready = 0;
  return readAll(child->from, &ready, 1) && ready == 'r';
}

inline void endClient(Child& child) {
  close(child.to);
  close(child.from);
  waitpid(child.pid, nullptr, 0);
}

// The child's side; the exit code of the child.
inline int clientMain(const char* mode) {
  std::shared_ptr<IDebugManager> manager =
      IDebugManager::fromBinder(ndk::SpAIBinder(AServiceManager_waitForService(kManager)));
  NullableBlob result;
  if (manager == nullptr || !manager->getUserOverrides(7, &result).isOk()) return 1;
  if (write(1, "r", 1) != 1) return 1;
  char go = 0;
  if (std::strcmp(mode, "hold") == 0) {
    while (read(0, &go, 1) > 0) {
    }
    return 0;
  }
  if (!readAll(0, &go, 1)) return 1;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::milliseconds(kCallMs);
  long calls = 0;
  Clock::time_point now = start;
  while (now < end) {
    if (!manager->getUserOverrides(7, &result).isOk()) return 1;
    ++calls;
    now = Clock::now();
  }
  const long ns =
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count());
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%ld %ld\n", calls, ns);
  return write(1, line, static_cast<size_t>(n)) == n ? 0 : 1;
}

// main() of a program with client processes: the child's part, or the benchmarks.
inline int mainWithClients(int argc, char** argv, ServerOptions options = {}) {
  if (argc == 3 && std::strcmp(argv[1], "--client") == 0) return clientMain(argv[2]);
  return runWithServer(argc, argv, options);
}

}  // namespace bench
