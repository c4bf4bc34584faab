// The subcommands of facedebug.
#include "facedebug/commands.h"

#include <android/binder_ibinder.h>
#include <android/binder_process.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/base64.h"
#include "common/json_line.h"
#include "facedebug/exit_codes.h"
#include "facedebug/service_list.h"
#include "facedebug/trace_merge.h"
#include "facedebug/stream_saver.h"

namespace facedebug_cli {

using ::aidl::com::orvane::face::debug::IDebugHost;
using ::aidl::com::orvane::face::debug::IDebugManager;
using Blob = std::vector<uint8_t>;
using facedebug_tools::base64Encode;
using facedebug_tools::JsonLine;

namespace {

// More than a call adds to its blob (the interface token, the user id, the array's length).
constexpr uint64_t kCallHeadroom = 4096;

// Appends to `out` until the descriptor reports its end. On a failure it returns false with errno
// still set by read, and `out` keeps whatever had arrived by then. Both readBlob and dumpText use
// it.
bool readAll(int fd, Blob* out) {
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    out->insert(out->end(), buffer, buffer + got);
  }
}

// write may take fewer bytes than it is offered, so the loop goes on from where the last call
// stopped: if the first write of a 100000-byte blob takes 65536, the next one offers the remaining
// 34464. An empty blob makes no call at all and counts as written.
bool writeAll(int fd, const Blob& blob) {
  size_t done = 0;
  while (done < blob.size()) {
    const ssize_t written = write(fd, blob.data() + done, blob.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

// `user` is tested before `combined`, in the same order as in overridesGet, overridesSet and
// overridesClear. Keep the order equal in all of them, or a message could name a family that the
// call did not touch.
std::string familyName(const OverridesCommand& command) {
  if (command.user) return "user " + std::to_string(*command.user) + " overrides";
  if (command.combined) return "combined overrides of user " + std::to_string(*command.combined);
  return "global overrides";
}

// The family as JSON fields: "family" and, for user and combined, "user".
JsonLine familyJson(const OverridesCommand& command) {
  JsonLine line;
  // add returns a reference to the local `line`, so the move takes its text into the returned
  // object; without it the line would be copied.
  if (command.user) return std::move(line.add("family", "user").add("user", int64_t{*command.user}));
  if (command.combined) {
    return std::move(line.add("family", "combined").add("user", int64_t{*command.combined}));
  }
  return std::move(line.add("family", "global"));
}

// An absent blob and an empty one are different answers: absent ends with kExitAbsent, while an
// empty blob that is set produces empty output and kExitOk.
int overridesGet(IDebugManager& manager, const OverridesCommand& command, Output output) {
  std::optional<Blob> blob;
  const char* method = command.user       ? "getUserOverrides"
                       : command.combined ? "getCombinedOverrides"
                                          : "getOverrides";
  ndk::ScopedStatus status = command.user       ? manager.getUserOverrides(*command.user, &blob)
                             : command.combined ? manager.getCombinedOverrides(*command.combined, &blob)
                                                : manager.getOverrides(&blob);
  // Checked before `blob` is looked at: after a failed call the optional says nothing about the
  // service, and an empty one would read as "not set".
  if (!AStatus_isOk(status.get())) return reportFailure(method, status);
  // Printed ahead of the absence check, so that a script also gets its line, with "present":false,
  // when the command ends with kExitAbsent.
  if (output == Output::kJson) {
    JsonLine line = familyJson(command);
    line.add("present", blob.has_value());
    if (blob) line.add("bytes", static_cast<int64_t>(blob->size())).add("base64", base64Encode(*blob));
    printf("%s\n", line.str().c_str());
  }
  if (!blob) {
    fprintf(stderr, "facedebug: no %s set\n", familyName(command).c_str());
    return kExitAbsent;
  }
  // The JSON line already carries the whole blob as base64, so in this mode command.file is
  // neither opened nor truncated.
  if (output == Output::kJson) return kExitOk;
  int fd = STDOUT_FILENO;
  if (command.file != "-") {
    // Opened only once there is a blob to write. O_TRUNC empties an existing file at once, so a
    // failed call or an absent blob must have returned before this point to leave that file as it
    // was.
    fd = open(command.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      fprintf(stderr, "facedebug: cannot write %s: %s\n", command.file.c_str(), strerror(errno));
      return kExitUsage;
    }
  }
  const bool written = writeAll(fd, *blob);
  // The result of close counts because some file systems report a delayed write error only there.
  // Standard output belongs to the process and stays open.
  if (fd != STDOUT_FILENO && close(fd) != 0) return kExitCallFailed;
  if (!written) {
    fprintf(stderr, "facedebug: writing %s: %s\n", command.file.c_str(), strerror(errno));
    return kExitCallFailed;
  }
  return kExitOk;
}

// The most parcel bytes of one transaction, as the platform reads it (its default when unset).
uint64_t transactionLimit() {
  constexpr uint64_t kDefaultLimit = 100663296;  // 96 MiB
  const char* text = getenv("BINDER_TRANSACTION_LIMIT");
  if (text == nullptr || text[0] == '\0') return kDefaultLimit;
  char* end = nullptr;
  const unsigned long long value = strtoull(text, &end, 10);
  // strtoull stops at the first character that is no digit, so the text counts only if it was used
  // up to its end: "1048576" is taken as it is, while "64M" stops at the M and "0" fails the
  // second test, and both give the default.
  return *end == '\0' && value > 0 ? value : kDefaultLimit;
}

// `what` is printed straight after the word "bytes", so it is either empty or a phrase that starts
// with its own space.
void reportOverLimit(size_t blob_bytes, uint64_t limit, const char* what) {
  fprintf(stderr, "facedebug: %zu bytes%s is more than the transaction limit of %llu "
                  "(BINDER_TRANSACTION_LIMIT)\n",
          blob_bytes, what, static_cast<unsigned long long>(limit));
}

// Reads the blob to set from the command's FILE, or standard input. An empty standard input
// that is neither a pipe nor a file (a terminal closed at once, /dev/null) is refused: it is
// far more often a mistake than a wish to set an empty blob, which a pipe still sets.
int readBlob(const OverridesCommand& command, Blob* blob) {
  int fd = STDIN_FILENO;
  if (command.file != "-") {
    fd = open(command.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      fprintf(stderr, "facedebug: cannot read %s: %s\n", command.file.c_str(), strerror(errno));
      return kExitUsage;
    }
  } else if (isatty(STDIN_FILENO) == 1) {
    // Only a notice, on standard error; the read below then waits for the typed input.
    fprintf(stderr, "facedebug: reading the blob from standard input (end it with Ctrl-D, or "
                    "give a FILE)\n");
  }
  const bool read_ok = readAll(fd, blob);
  // Kept before close, which may overwrite errno, so that the message below names the reason why
  // the read failed.
  const int read_errno = errno;
  if (fd != STDIN_FILENO) close(fd);
  if (!read_ok) {
    fprintf(stderr, "facedebug: reading %s: %s\n",
            command.file == "-" ? "standard input" : command.file.c_str(), strerror(read_errno));
    return kExitUsage;
  }
  if (fd == STDIN_FILENO && blob->empty()) {
    struct stat info {};
    // An empty pipe or a redirected empty regular file passes here, while /dev/null, a character
    // device, does not. An empty FILE named on the command line never reaches this test.
    if (fstat(STDIN_FILENO, &info) != 0 || !(S_ISFIFO(info.st_mode) || S_ISREG(info.st_mode))) {
      fprintf(stderr, "facedebug: standard input is empty and is neither a pipe nor a file; "
                      "not setting an empty blob (give a FILE, or pipe one in: "
                      "printf '' | facedebug overrides set)\n");
      return kExitUsage;
    }
  }
  return kExitOk;
}

// Returns kExitOk only if the call went through and the service also answered that it accepted the
// blob.
int overridesSet(IDebugManager& manager, const OverridesCommand& command, const Blob& blob) {
  // Refused here rather than by the platform, whose status would not say why.
  const uint64_t limit = transactionLimit();
  // A blob of exactly the limit passes this test; if the transaction then fails, the check after
  // the call explains it.
  if (blob.size() > limit) {
    reportOverLimit(blob.size(), limit, "");
    return kExitCallFailed;
  }
  bool accepted = false;
  const char* method = command.user       ? "setUserOverrides"
                       : command.combined ? "setCombinedOverrides"
                                          : "setOverrides";
  ndk::ScopedStatus status =
      command.user       ? manager.setUserOverrides(*command.user, blob, &accepted)
      : command.combined ? manager.setCombinedOverrides(*command.combined, blob, &accepted)
                         : manager.setOverrides(blob, &accepted);
  // A blob just under the limit can still go over it with the call's own bytes.
  if (AStatus_getStatus(status.get()) == STATUS_FAILED_TRANSACTION &&
      blob.size() + kCallHeadroom > limit) {
    // With the default limit of 100663296, a blob of 100660000 bytes passes the first check, but
    // with the headroom of 4096 it comes to 100664096, so a failed transaction is put down to its
    // size. A failed transaction with a much smaller blob has some other cause and goes on to
    // reportFailure.
    reportOverLimit(blob.size(), limit, " with the call's own bytes");
    return kExitCallFailed;
  }
  if (!AStatus_isOk(status.get())) return reportFailure(method, status);
  // A good status only says that the call was carried out; `accepted` is the service's own answer
  // and has to be checked separately.
  if (!accepted) {
    fprintf(stderr, "facedebug: %s: the service did not accept the %s\n", method,
            familyName(command).c_str());
    return kExitCallFailed;
  }
  fprintf(stderr, "facedebug: %s set (%zu bytes)\n", familyName(command).c_str(), blob.size());
  return kExitOk;
}

// Clearing a family that has nothing set is reported as kExitAbsent, the same code that
// overridesGet gives for it, so a script can tell it from a failed call.
int overridesClear(IDebugManager& manager, const OverridesCommand& command) {
  bool cleared = false;
  const char* method = command.user       ? "clearUserOverrides"
                       : command.combined ? "clearCombinedOverrides"
                                          : "clearOverrides";
  ndk::ScopedStatus status = command.user       ? manager.clearUserOverrides(*command.user, &cleared)
                             : command.combined ? manager.clearCombinedOverrides(*command.combined, &cleared)
                                                : manager.clearOverrides(&cleared);
  if (!AStatus_isOk(status.get())) return reportFailure(method, status);
  if (!cleared) {
    fprintf(stderr, "facedebug: no %s to clear\n", familyName(command).c_str());
    return kExitAbsent;
  }
  fprintf(stderr, "facedebug: %s cleared\n", familyName(command).c_str());
  return kExitOk;
}

// mkdir creates only the last component of the path, so a missing parent is an error. An existing
// path is accepted at first, then checked with stat, since EEXIST is also what a plain file of
// that name gives. stat follows links, so a link to a directory will do.
bool prepareOutDir(const std::string& out_dir) {
  if (mkdir(out_dir.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "facedebug: cannot create %s: %s\n", out_dir.c_str(), strerror(errno));
    return false;
  }
  struct stat info {};
  if (stat(out_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    fprintf(stderr, "facedebug: %s is not a directory\n", out_dir.c_str());
    return false;
  }
  return true;
}

// Set from a binder thread by the death notification and read by the loop in runListen, hence
// atomic. The callback only raises the flag; reporting and reconnecting stay on the command's own
// thread.
std::atomic<bool> g_host_died{false};
void onHostDied(void* /*cookie*/) { g_host_died.store(true); }

// Blocks SIGINT and SIGTERM in every thread, so that the command's thread can take them with
// sigtimedwait and leave cleanly (unregistering first).
sigset_t blockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // This changes the mask of the calling thread alone; other threads get it by inheriting it when
  // they are created. It therefore has to run before the binder threads start, or one of them
  // could take the signal and end the process by its default action.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// Also serves as the pause between two turns of the loop in runListen: it returns early on a
// signal and otherwise after `wait_ms`. A value of 1500 becomes 1 s and 500000000 ns. A blocked
// signal that arrives between two calls stays pending and is taken by the next one. A timeout
// gives -1, thus false.
bool stopSignalPending(const sigset_t& signals, int wait_ms) {
  const timespec timeout{wait_ms / 1000, static_cast<long>(wait_ms % 1000) * 1000000};
  return sigtimedwait(&signals, nullptr, &timeout) > 0;
}

// One binder thread takes the callback's calls one after another, in the order they arrive:
// a stream's calls belong together, and saving streams one at a time is all a listener needs.
void serveCallbacksOnOneThread() { (void)ABinderProcess_setThreadPoolMaxThreadCount(1); }

}  // namespace

int runOverrides(const OverridesCommand& command, const Context& context) {
  Blob blob;
  // The blob is read before the service is looked up: a usage mistake is one whether the
  // service runs or not.
  if (command.action == OverridesAction::kSet) {
    if (int code = readBlob(command, &blob); code != kExitOk) return code;
  }
  std::shared_ptr<IDebugManager> manager = connectManager(context.instances.manager, context.lookup);
  if (manager == nullptr) return kExitUnavailable;
  switch (command.action) {
    case OverridesAction::kGet: return overridesGet(*manager, command, context.output);
    case OverridesAction::kSet: return overridesSet(*manager, command, blob);
    case OverridesAction::kClear: return overridesClear(*manager, command);
  }
  // Reached only with a value outside the three actions, as each case above returns.
  return kExitUsage;
}

// Registers one StreamSaver with the host, then polls on this thread while a binder thread saves
// the streams. The loop ends when `count` streams are saved, when the service goes away and
// `reconnect` is kNo, or on SIGINT or SIGTERM.
int runListen(const std::string& out_dir, uint64_t count, Reconnect reconnect,
              const Context& context) {
  if (!prepareOutDir(out_dir)) return kExitUsage;
  // Comes before the connection and the thread pool, so that the binder threads inherit the
  // blocked signals.
  const sigset_t signals = blockStopSignals();
  serveCallbacksOnOneThread();  // before the first connection starts the pool
  std::shared_ptr<IDebugHost> host = connectHost(context.instances.host, context.lookup);
  if (host == nullptr) return kExitUnavailable;
  ABinderProcess_startThreadPool();

  // One recipient serves the first connection and each later one, so it is deleted only when the
  // function leaves.
  AIBinder_DeathRecipient* recipient = AIBinder_DeathRecipient_new(&onHostDied);
  (void)AIBinder_linkToDeath(host->asBinder().get(), recipient, nullptr);

  // Done before the callback is registered, while this run has no partial file of its own that
  // could be swept away with the old ones.
  if (const size_t removed = StreamSaver::removeLeftovers(out_dir); removed > 0) {
    fprintf(stderr, "facedebug: removed %zu partial file(s) that an interrupted listener left in %s\n",
            removed, out_dir.c_str());
  }
  // The same saver is registered again after a reconnection, so its totals, and with them `count`,
  // cover the whole run and not just the current connection.
  auto saver = ndk::SharedRefBase::create<StreamSaver>(
      out_dir, context.output == Output::kJson ? StreamSaver::Events::kJson : StreamSaver::Events::kText);
  if (ndk::ScopedStatus status = host->registerCallback(saver); !AStatus_isOk(status.get())) {
    AIBinder_DeathRecipient_delete(recipient);
    return reportFailure("registerCallback", status);
  }
  fprintf(stderr, "facedebug: listening; saving streams into %s%s\n", out_dir.c_str(),
          count > 0 ? "" : " (Ctrl-C to stop)");
  // Flushed at once because standard output is fully buffered when it is a pipe, and a reader
  // would otherwise see the event long after it happened.
  const auto event = [&](const char* name) {
    if (context.output != Output::kJson) return;
    printf("%s\n", JsonLine().add("event", name).str().c_str());
    fflush(stdout);
  };

  int code = kExitOk;
  bool connected = true;
  for (;;) {
    // A `count` of 0 means no limit. The total is looked at once per turn, so more streams than
    // `count` can have been saved by the time the loop ends.
    if (count > 0 && saver->saved() >= count) break;
    // The test of `connected` lets one death be reported once: while the loop waits for the
    // service, the flag is still set but no longer looked at.
    if (connected && g_host_died.load()) {
      if (reconnect == Reconnect::kNo) {
        fprintf(stderr, "facedebug: the service went away\n");
        code = kExitUnavailable;
        break;
      }
      fprintf(stderr, "facedebug: the service went away; waiting for it to come back\n");
      event("disconnected");
      connected = false;
    }
    if (!connected) {
      // Looked for again on every turn, with no deadline: a restart may take any time, and
      // a signal still ends the wait.
      ndk::SpAIBinder binder = findService(context.instances.host, Lookup::now(), Report::kQuiet);
      std::shared_ptr<IDebugHost> again =
          binder.get() != nullptr ? IDebugHost::fromBinder(binder) : nullptr;
      // Null both when nothing is published under the name yet and when the binder found is not an
      // IDebugHost; either way the next turn looks again.
      if (again != nullptr) {
        // Cleared before the link is made. If the new service dies right after linking, its
        // notification sets the flag again and the next turn sees it; clearing it afterwards could
        // wipe that out.
        g_host_died.store(false);
        (void)AIBinder_linkToDeath(again->asBinder().get(), recipient, nullptr);
        // If the registration fails, `connected` stays false and the next turn starts over from
        // the lookup, without a message.
        if (ndk::ScopedStatus status = again->registerCallback(saver); AStatus_isOk(status.get())) {
          host = std::move(again);
          connected = true;
          fprintf(stderr, "facedebug: reconnected; listening again\n");
          event("reconnected");
        }
      }
    }
    // Leaves `code` at kExitOk: stopping by a signal is a normal end, also while waiting for the
    // service to return.
    if (stopSignalPending(signals, 100)) break;
  }
  // Skipped when the service has gone away, since there is nobody to unregister from: either
  // `code` is already kExitUnavailable or a signal ended the wait for a reconnection.
  if (code == kExitOk && connected) {
    ndk::ScopedStatus status = host->unregister();
    if (!AStatus_isOk(status.get())) code = reportFailure("unregister", status);
  }
  AIBinder_DeathRecipient_delete(recipient);
  // Streams that ended short show up in this summary but do not change the exit code.
  if (const uint64_t short_ones = saver->endedShort(); short_ones > 0) {
    fprintf(stderr, "facedebug: %llu stream(s) saved, %llu ended short\n",
            static_cast<unsigned long long>(saver->saved()),
            static_cast<unsigned long long>(short_ones));
  } else {
    fprintf(stderr, "facedebug: %llu stream(s) saved\n",
            static_cast<unsigned long long>(saver->saved()));
  }
  return code;
}

// Asks once for the waiting streams, then leaves when `quiet_ms` have passed without activity,
// with ten minutes as the outer bound. Finding no stream at all is still kExitOk.
int runDrain(const std::string& out_dir, int quiet_ms, const Context& context) {
  if (!prepareOutDir(out_dir)) return kExitUsage;
  serveCallbacksOnOneThread();
  std::shared_ptr<IDebugHost> host = connectHost(context.instances.host, context.lookup);
  if (host == nullptr) return kExitUnavailable;
  ABinderProcess_startThreadPool();
  auto saver = ndk::SharedRefBase::create<StreamSaver>(
      out_dir, context.output == Output::kJson ? StreamSaver::Events::kJson : StreamSaver::Events::kText);
  if (ndk::ScopedStatus status = host->consumeLatentStreams(saver); !AStatus_isOk(status.get())) {
    return reportFailure("consumeLatentStreams", status);
  }
  // The call is one-way: the service says neither how many streams wait nor when it is done,
  // so the drain ends once streams stop coming.
  saver->waitQuiet(std::chrono::milliseconds(quiet_ms),
                   std::chrono::steady_clock::now() + std::chrono::minutes(10));
  fprintf(stderr, "facedebug: %llu waiting stream(s) saved\n",
          static_cast<unsigned long long>(saver->saved()));
  return kExitOk;
}

namespace {

// The outcome of a command that visits each service: how many ran, and whether a call failed.
struct Visits {
  int running = 0;
  bool failed = false;
  // One running service is enough for success: if one is absent and the other answers, the result
  // is kExitOk. With none running the result is kExitUnavailable, and a failed call on a running
  // service gives kExitCallFailed.
  int exitCode() const {
    if (running == 0) return kExitUnavailable;
    return failed ? kExitCallFailed : kExitOk;
  }
};

// Absence is part of the answer here, so it goes to standard output like the other results;
// runInfo and runDump add a message on standard error only when neither service runs.
void reportAbsent(const std::string& instance, Output output) {
  if (output == Output::kJson) {
    printf("%s\n", JsonLine().add("instance", instance).add("running", false).str().c_str());
  } else {
    printf("%s: not running\n", instance.c_str());
  }
}

// Prints one service's descriptor, version and hash and records the outcome in `visits`. A binder
// that is found but turns out not to be an `Interface` still counts as running, and also as
// failed.
template <typename Interface>
void infoOf(const std::string& instance, const Context& context, Visits* visits) {
  ndk::SpAIBinder binder = findService(instance, context.lookup, Report::kQuiet);
  if (binder.get() == nullptr) return reportAbsent(instance, context.output);
  ++visits->running;
  // The class is known once fromBinder has associated it.
  std::shared_ptr<Interface> service = Interface::fromBinder(binder);
  const AIBinder_Class* clazz = AIBinder_getClass(binder.get());
  // No class is associated when the binder could not be taken as an `Interface`; the "?" stands
  // in, as a string cannot be built from a null pointer.
  const std::string descriptor = clazz != nullptr ? AIBinder_Class_getDescriptor(clazz) : "?";
  int32_t version = 0;
  std::string hash;
  // An empty error string means that the value was obtained. Both start out as failures, which
  // stand if `service` is null and no call can be made.
  std::string version_error = "not a " + std::string(Interface::descriptor);
  std::string hash_error = version_error;
  if (service != nullptr) {
    // The two calls are judged separately, so that a failure of one does not hide the value of the
    // other.
    ndk::ScopedStatus version_status = service->getInterfaceVersion(&version);
    ndk::ScopedStatus hash_status = service->getInterfaceHash(&hash);
    version_error = AStatus_isOk(version_status.get()) ? "" : describe(version_status);
    hash_error = AStatus_isOk(hash_status.get()) ? "" : describe(hash_status);
  }
  if (!version_error.empty() || !hash_error.empty()) visits->failed = true;
  if (context.output == Output::kJson) {
    JsonLine line;
    line.add("instance", instance).add("running", true).add("descriptor", descriptor);
    // A value that could not be obtained is written as null rather than left out, so that the line
    // of a running service has the same keys either way.
    if (version_error.empty()) line.add("version", int64_t{version}); else line.addNull("version");
    if (hash_error.empty()) line.add("hash", hash); else line.addNull("hash");
    if (!version_error.empty()) line.add("error", version_error);
    printf("%s\n", line.str().c_str());
    return;
  }
  printf("%s: running\n  descriptor: %s\n", instance.c_str(), descriptor.c_str());
  if (version_error.empty()) {
    printf("  version: %d\n", version);
  } else {
    printf("  version: unavailable (%s)\n", version_error.c_str());
  }
  if (hash_error.empty()) {
    printf("  hash: %s\n", hash.c_str());
  } else {
    printf("  hash: unavailable (%s)\n", hash_error.c_str());
  }
}

// What the service dumped; written into a memory file, not a pipe, so that a long dump can
// never fill a pipe that nobody reads while the call waits.
std::string dumpText(AIBinder* binder, binder_status_t* rc) {
  const int fd = memfd_create("facedebug-dump", MFD_CLOEXEC);
  if (fd < 0) {
    *rc = STATUS_NO_MEMORY;
    return {};
  }
  *rc = AIBinder_dump(binder, fd, nullptr, 0);
  std::string text;
  Blob bytes;
  // The dump moved the file offset, which is shared by the duplicates of a descriptor, so it has
  // to go back to the start before reading. The text is collected even when `*rc` reports a
  // failure; dumpOf decides what to do with it.
  if (lseek(fd, 0, SEEK_SET) == 0 && readAll(fd, &bytes)) text.assign(bytes.begin(), bytes.end());
  close(fd);
  return text;
}

void dumpOf(const std::string& instance, const Context& context, Visits* visits) {
  ndk::SpAIBinder binder = findService(instance, context.lookup, Report::kQuiet);
  if (binder.get() == nullptr) return reportAbsent(instance, context.output);
  ++visits->running;
  binder_status_t rc = STATUS_OK;
  const std::string text = dumpText(binder.get(), &rc);
  // The service refuses a caller it does not serve with this text in place of its account.
  const bool denied = rc == STATUS_PERMISSION_DENIED || text == "permission denied\n";
  // A refusal can come with STATUS_OK and only the text to show for it, so `denied` is tested
  // beside the status.
  if (rc != STATUS_OK || denied) {
    visits->failed = true;
    // The temporary string behind c_str() lives until the end of the whole statement, thus until
    // fprintf has returned.
    fprintf(stderr, "facedebug: dump of %s failed: %s\n", instance.c_str(),
            denied ? "permission denied" : ("status " + std::to_string(rc)).c_str());
  }
  if (context.output == Output::kJson) {
    JsonLine line;
    line.add("instance", instance).add("running", true);
    // The text goes into the JSON line only after a complete dump; otherwise the key stays with
    // null.
    if (rc == STATUS_OK && !denied) line.add("dump", text); else line.addNull("dump");
    printf("%s\n", line.str().c_str());
  } else if (!denied) {
    // Written by length, so a NUL byte in the dump does not cut it off. After a failure other than
    // a refusal, whatever the service had written is still shown.
    fwrite(text.data(), 1, text.size(), stdout);
  }
}

}  // namespace

int runInfo(const Context& context) {
  Visits visits;
  infoOf<IDebugManager>(context.instances.manager, context, &visits);
  infoOf<IDebugHost>(context.instances.host, context, &visits);
  // With one service running, the line from reportAbsent is enough for the other.
  if (visits.running == 0) {
    reportNotRunning(context.instances.manager);
    reportNotRunning(context.instances.host);
  }
  return visits.exitCode();
}

int runDump(const Context& context) {
  Visits visits;
  dumpOf(context.instances.manager, context, &visits);
  dumpOf(context.instances.host, context, &visits);
  // As in runInfo, both services are visited first, so that one being absent does not keep the
  // other's dump from being printed.
  if (visits.running == 0) {
    reportNotRunning(context.instances.manager);
    reportNotRunning(context.instances.host);
  }
  return visits.exitCode();
}

int runList(const Context& context) {
  const std::string directory = serviceDirectoryPath();
  std::string error;
  const std::vector<ServiceEntry> entries = listServices(&error);
  // An error is told apart from an empty list: not being able to list is kExitCallFailed, while a
  // registry without services is a successful answer.
  if (!error.empty()) {
    fprintf(stderr, "facedebug: %s\n", error.c_str());
    return kExitCallFailed;
  }
  // The longest name sets the column for the text output: with names of 10 and 24 characters both
  // are padded to 24. This takes a pass of its own, before the first line is printed.
  size_t width = 0;
  for (const ServiceEntry& entry : entries) width = std::max(width, entry.name.size());
  for (const ServiceEntry& entry : entries) {
    if (context.output == Output::kJson) {
      JsonLine line;
      line.add("name", entry.name).add("state", entry.live ? "live" : "stale");
      // A pid that is not above 0 counts as unknown: null here, "-" in the text output.
      if (entry.pid > 0) line.add("pid", int64_t{entry.pid}); else line.addNull("pid");
      line.add("uid", int64_t{entry.uid});
      printf("%s\n", line.str().c_str());
    } else {
      const std::string pid = entry.pid > 0 ? std::to_string(entry.pid) : "-";
      printf("%-*s  %-5s  pid %-7s  uid %u\n", static_cast<int>(width), entry.name.c_str(),
             entry.live ? "live" : "stale", pid.c_str(), static_cast<unsigned>(entry.uid));
    }
  }
  // JSON output prints no line at all for an empty list; the note is for people and goes to
  // standard error.
  if (entries.empty() && context.output == Output::kText) {
    fprintf(stderr, "facedebug: no services in %s\n", directory.c_str());
  }
  return kExitOk;
}

int runTraceMerge(const std::vector<std::string>& files, const std::string& output) {
  TraceMergeResult result;
  // An empty string from mergeTraceFiles means success, and only then are the counts in `result`
  // reported. Lines that were skipped are mentioned in the summary but leave the exit code at
  // kExitOk.
  if (std::string error = mergeTraceFiles(files, output, &result); !error.empty()) {
    fprintf(stderr, "facedebug: %s\n", error.c_str());
    return kExitUsage;
  }
  fprintf(stderr,
          "facedebug: %zu transactions from %zu file(s); %zu of %zu two-way sends paired with "
          "their serve, %zu flows in all%s\n",
          result.events, files.size(), result.two_way_paired, result.two_way_sends, result.paired,
          result.skipped_lines > 0
              ? ("; " + std::to_string(result.skipped_lines) + " line(s) not understood").c_str()
              : "");
  return kExitOk;
}

}  // namespace facedebug_cli
