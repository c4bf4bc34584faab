// Descriptors: IStreamCallback::onData round trips between two processes, beside a raw
// SCM_RIGHTS ping-pong that sends one byte and one descriptor and gets one byte back (the
// receiver closes what it got, as onData's handler does).
#include <fcntl.h>

#include "bench_support.h"

namespace {

using namespace bench;

int pipeEnd() {
  static int end = [] {
    int fds[2];
    return pipe2(fds, O_CLOEXEC) == 0 ? fds[1] : -1;
  }();
  return end;
}

void BM_RawRights(benchmark::State& state) {
  for (auto _ : state) {
    char byte = 0;
    if (!sendWithFd(server().rights, pipeEnd()) || !readAll(server().rights, &byte, 1)) {
      return state.SkipWithError("raw peer gone");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RawRights)->UseRealTime();

void BM_OnData(benchmark::State& state) {
  // Lent for each call: the holder keeps it.
  ndk::ScopedFileDescriptor fd(dup(pipeEnd()));
  for (auto _ : state) {
    if (!server().callback->onData(fd).isOk()) return state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_OnData)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::runWithServer(argc, argv); }
