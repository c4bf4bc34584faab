// A small interface written straight against the platform's C API, for the platform's own
// tests: a class whose handler adds, echoes binders, touches descriptors and calls back, plus
// a few owning holders and descriptor helpers.
#pragma once

#include "support/descriptors.h"

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <binder_host/binder_host.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace raw {

inline constexpr char kDescriptor[] = "test.platform.IRaw";

enum Code : transaction_code_t {
  kAddOne = FIRST_CALL_TRANSACTION,  // Int32 v -> Int32 v + 1
  kReturn,                           // returns the object's `result`, writes nothing
  kEchoBinder,                       // StrongBinder b -> the same b
  kKeepBinder,                       // StrongBinder b: kept by the object until dropKept()
  kTouchFd,                          // ParcelFileDescriptor fd: writes "x" to it -> Int32 its number
  kCallBinder,                       // StrongBinder b, Int32 v -> kAddOne(v) called on b
  kAwaitSignal,                      // waits up to 10 s for a kSignal -> Int32 1 if it came
  kSignal,                           // ends a kAwaitSignal
  kCaller,                           // -> Int32 calling uid, Int32 calling pid
  kCallBack,   // StrongBinder b, StrongBinder c -> kCallBinder(c, 0) called on b, then Int32
               // calling uid, Int32 calling pid as this handler sees them after that call
  kTouchFds,   // Int32 n, n ParcelFileDescriptors, byte array: writes "x" to each
               // -> Int32 descriptors written to, Int32 the array's length
  kDisconnectCaller,  // -> Int32 what ABinderHost_disconnectCallingPeer returned
};

struct BinderDeleter {
  void operator()(AIBinder* binder) const { AIBinder_decStrong(binder); }
};
using Binder = std::unique_ptr<AIBinder, BinderDeleter>;

struct ParcelDeleter {
  void operator()(AParcel* parcel) const { AParcel_delete(parcel); }
};
using Parcel = std::unique_ptr<AParcel, ParcelDeleter>;

struct WeakDeleter {
  void operator()(AIBinder_Weak* weak) const { AIBinder_Weak_delete(weak); }
};
using Weak = std::unique_ptr<AIBinder_Weak, WeakDeleter>;

// What the handler learned about the last binder or descriptor it was sent.
struct Seen {
  const AIBinder* binder = nullptr;
  bool binder_remote = false;
  int fd = -1;
  ino_t fd_inode = 0;
};

// The user data of a binder of the class. Owned by the test; must outlive its binders.
struct Served {
  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> calls{0};
  binder_status_t result = STATUS_OK;  // what kReturn answers

  std::mutex mutex;
  std::condition_variable signalled_changed;
  Seen seen;                  // guarded by mutex
  std::vector<Binder> kept;   // guarded by mutex
  bool signalled = false;     // guarded by mutex
  std::thread::id served_on;  // guarded by mutex: the thread of the last call

  std::thread::id lastThread() {
    std::lock_guard lock(mutex);
    return served_on;
  }

  Seen lastSeen() {
    std::lock_guard lock(mutex);
    return seen;
  }
  void dropKept() {
    std::vector<Binder> dropped;
    {
      std::lock_guard lock(mutex);
      dropped.swap(kept);
    }
  }
};

inline void* onCreate(void* args) {
  static_cast<Served*>(args)->created++;
  return args;
}

inline void onDestroy(void* user_data) { static_cast<Served*>(user_data)->destroyed++; }

inline AIBinder_Class* rawClass();

inline binder_status_t readBinder(const AParcel* in, Binder* out) {
  AIBinder* binder = nullptr;
  binder_status_t rc = AParcel_readStrongBinder(in, &binder);
  out->reset(binder);
  return rc;
}

// kAddOne on `binder`, through the full public path.
inline binder_status_t addOne(AIBinder* binder, int32_t value, int32_t* result,
                              binder_flags_t flags = 0) {
  AParcel* in = nullptr;
  if (auto rc = AIBinder_prepareTransaction(binder, &in); rc != STATUS_OK) return rc;
  if (auto rc = AParcel_writeInt32(in, value); rc != STATUS_OK) {
    AParcel_delete(in);
    return rc;
  }
  AParcel* out = nullptr;
  binder_status_t rc = AIBinder_transact(binder, kAddOne, &in, &out, flags);
  Parcel reply(out);
  if (rc != STATUS_OK || reply == nullptr) return rc;
  return AParcel_readInt32(reply.get(), result);
}

// kDisconnectCaller on `binder`: the call's status, and *answer the handler's status.
inline binder_status_t disconnectCaller(AIBinder* binder, binder_status_t* answer) {
  AParcel* in = nullptr;
  if (auto rc = AIBinder_prepareTransaction(binder, &in); rc != STATUS_OK) return rc;
  AParcel* out = nullptr;
  binder_status_t rc = AIBinder_transact(binder, kDisconnectCaller, &in, &out, 0);
  Parcel reply(out);
  if (rc != STATUS_OK || reply == nullptr) return rc;
  return AParcel_readInt32(reply.get(), answer);
}

// Tokens that are not kDescriptor but come close: each must be refused as another interface's.
struct NearToken {
  const char* name;
  const char* token;  // null: the token is an absent string
};
inline constexpr NearToken kNearTokens[] = {
    {"empty", ""},
    {"a prefix", "test.platform.IRa"},
    {"the package only", "test.platform."},
    {"one character", "t"},
    {"longer by one", "test.platform.IRawX"},
    {"differs in the last", "test.platform.IRaX"},
    {"absent", nullptr},
};

// A request built by hand: `token` as its String record (absent for null), then Int32 `value`.
inline Parcel requestWithToken(const char* token, int32_t value) {
  Parcel parcel(AParcel_create());
  const int32_t length = token != nullptr ? static_cast<int32_t>(std::char_traits<char>::length(token)) : -1;
  if (AParcel_writeString(parcel.get(), token, length) != STATUS_OK) return nullptr;
  if (AParcel_writeInt32(parcel.get(), value) != STATUS_OK) return nullptr;
  return parcel;
}

inline binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                                  AParcel* out) {
  auto* served = static_cast<Served*>(AIBinder_getUserData(binder));
  served->calls++;
  {
    std::lock_guard lock(served->mutex);
    served->served_on = std::this_thread::get_id();
  }
  switch (code) {
    case kAddOne: {
      int32_t value = 0;
      if (auto rc = AParcel_readInt32(in, &value); rc != STATUS_OK) return rc;
      return AParcel_writeInt32(out, value + 1);
    }
    case kReturn:
      return served->result;
    case kEchoBinder:
    case kKeepBinder: {
      Binder received;
      if (auto rc = readBinder(in, &received); rc != STATUS_OK) return rc;
      std::lock_guard lock(served->mutex);
      served->seen.binder = received.get();
      served->seen.binder_remote = AIBinder_isRemote(received.get());
      if (code == kKeepBinder) {
        served->kept.push_back(std::move(received));
        return STATUS_OK;
      }
      return AParcel_writeStrongBinder(out, received.get());
    }
    case kTouchFd: {
      int fd = -1;
      if (auto rc = AParcel_readParcelFileDescriptor(in, &fd); rc != STATUS_OK) return rc;
      struct stat st = {};
      const bool wrote = fstat(fd, &st) == 0 && write(fd, "x", 1) == 1;
      {
        std::lock_guard lock(served->mutex);
        served->seen.fd = fd;
        served->seen.fd_inode = st.st_ino;
      }
      close(fd);
      if (!wrote) return STATUS_BAD_VALUE;
      return AParcel_writeInt32(out, fd);
    }
    case kCallBinder: {
      Binder target;
      int32_t value = 0;
      if (auto rc = readBinder(in, &target); rc != STATUS_OK) return rc;
      if (auto rc = AParcel_readInt32(in, &value); rc != STATUS_OK) return rc;
      if (!AIBinder_associateClass(target.get(), rawClass())) return STATUS_BAD_TYPE;
      int32_t result = 0;
      if (auto rc = addOne(target.get(), value, &result); rc != STATUS_OK) return rc;
      return AParcel_writeInt32(out, result);
    }
    case kAwaitSignal: {
      std::unique_lock lock(served->mutex);
      const bool came = served->signalled_changed.wait_for(lock, std::chrono::seconds(10), [&] {
        return served->signalled;
      });
      served->signalled = false;
      return AParcel_writeInt32(out, came ? 1 : 0);
    }
    case kSignal: {
      std::lock_guard lock(served->mutex);
      served->signalled = true;
      served->signalled_changed.notify_all();
      return STATUS_OK;
    }
    case kCallBack: {
      Binder target;
      Binder passed;
      if (auto rc = readBinder(in, &target); rc != STATUS_OK) return rc;
      if (auto rc = readBinder(in, &passed); rc != STATUS_OK) return rc;
      if (!AIBinder_associateClass(target.get(), rawClass())) return STATUS_BAD_TYPE;
      AParcel* request = nullptr;
      if (auto rc = AIBinder_prepareTransaction(target.get(), &request); rc != STATUS_OK) return rc;
      Parcel owned(request);
      if (auto rc = AParcel_writeStrongBinder(request, passed.get()); rc != STATUS_OK) return rc;
      if (auto rc = AParcel_writeInt32(request, 0); rc != STATUS_OK) return rc;
      AParcel* reply = nullptr;
      request = owned.release();
      if (auto rc = AIBinder_transact(target.get(), kCallBinder, &request, &reply, 0);
          rc != STATUS_OK) {
        return rc;
      }
      Parcel answered(reply);
      int32_t result = 0;
      if (auto rc = AParcel_readInt32(reply, &result); rc != STATUS_OK) return rc;
      if (auto rc = AParcel_writeInt32(out, result); rc != STATUS_OK) return rc;
      if (auto rc = AParcel_writeInt32(out, static_cast<int32_t>(AIBinder_getCallingUid()));
          rc != STATUS_OK) {
        return rc;
      }
      return AParcel_writeInt32(out, static_cast<int32_t>(AIBinder_getCallingPid()));
    }
    case kDisconnectCaller:
      return AParcel_writeInt32(out, ABinderHost_disconnectCallingPeer());
    case kTouchFds: {
      int32_t count = 0;
      if (auto rc = AParcel_readInt32(in, &count); rc != STATUS_OK) return rc;
      int32_t written = 0;
      for (int32_t i = 0; i < count; ++i) {
        int fd = -1;
        if (auto rc = AParcel_readParcelFileDescriptor(in, &fd); rc != STATUS_OK) return rc;
        if (write(fd, "x", 1) == 1) ++written;
        close(fd);
      }
      std::vector<int8_t> array;
      auto into = [](void* data, int32_t length, int8_t** buffer) {
        auto* bytes = static_cast<std::vector<int8_t>*>(data);
        bytes->resize(length > 0 ? static_cast<size_t>(length) : 0);
        *buffer = bytes->data();
        return true;
      };
      if (auto rc = AParcel_readByteArray(in, &array, into); rc != STATUS_OK) return rc;
      if (auto rc = AParcel_writeInt32(out, written); rc != STATUS_OK) return rc;
      return AParcel_writeInt32(out, static_cast<int32_t>(array.size()));
    }
    case kCaller:
      if (auto rc = AParcel_writeInt32(out, static_cast<int32_t>(AIBinder_getCallingUid()));
          rc != STATUS_OK) {
        return rc;
      }
      return AParcel_writeInt32(out, static_cast<int32_t>(AIBinder_getCallingPid()));
    default:
      return STATUS_UNKNOWN_TRANSACTION;
  }
}

inline std::string joinArgs(const char** args, uint32_t count) {
  std::string joined;
  for (uint32_t i = 0; i < count; ++i) {
    if (i != 0) joined += ' ';
    joined += args[i];
  }
  return joined;
}

inline void writeAll(int fd, const std::string& text) {
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) perror("write");
}

// Writes "dump:<args>" to `fd`.
inline binder_status_t onDump(AIBinder*, int fd, const char** args, uint32_t count) {
  if (fd < 0) return STATUS_BAD_VALUE;
  writeAll(fd, "dump:" + joinArgs(args, count));
  return STATUS_OK;
}

// Reads one byte of `in`, writes "shell:<byte>:<args>" to `out` and "err" to `err`.
inline binder_status_t onShellCommand(AIBinder*, int in, int out, int err, const char** argv,
                                      uint32_t argc) {
  char byte = '?';
  if (read(in, &byte, 1) != 1) return STATUS_BAD_VALUE;
  writeAll(out, std::string("shell:") + byte + ":" + joinArgs(argv, argc));
  writeAll(err, "err");
  return STATUS_OK;
}

// The class with dump and shell-command callbacks.
inline AIBinder_Class* rawClass() {
  static AIBinder_Class* clazz = [] {
    AIBinder_Class* c = AIBinder_Class_define(kDescriptor, onCreate, onDestroy, onTransact);
    AIBinder_Class_setOnDump(c, onDump);
    AIBinder_Class_setHandleShellCommand(c, onShellCommand);
    return c;
  }();
  return clazz;
}

// A class of its own (no dump or shell-command callback) under `descriptor`.
inline AIBinder_Class* plainClass(const char* descriptor) {
  return AIBinder_Class_define(descriptor, onCreate, onDestroy, onTransact);
}

inline Binder newBinder(Served* served, const AIBinder_Class* clazz = rawClass()) {
  return Binder(AIBinder_new(clazz, served));
}

// A request for `binder` carrying its token and `value`.
inline Parcel request(AIBinder* binder, int32_t value) {
  AParcel* in = nullptr;
  if (AIBinder_prepareTransaction(binder, &in) != STATUS_OK) return nullptr;
  Parcel parcel(in);
  if (AParcel_writeInt32(in, value) != STATUS_OK) return nullptr;
  return parcel;
}

// Sends `code` with one binder argument (and nothing else); the reply's binder in *echoed.
inline binder_status_t sendBinder(AIBinder* target, transaction_code_t code, AIBinder* arg,
                                  Binder* echoed = nullptr) {
  AParcel* in = nullptr;
  if (auto rc = AIBinder_prepareTransaction(target, &in); rc != STATUS_OK) return rc;
  if (auto rc = AParcel_writeStrongBinder(in, arg); rc != STATUS_OK) {
    AParcel_delete(in);
    return rc;
  }
  AParcel* out = nullptr;
  binder_status_t rc = AIBinder_transact(target, code, &in, &out, 0);
  Parcel reply(out);
  if (rc == STATUS_OK && echoed != nullptr) rc = readBinder(reply.get(), echoed);
  return rc;
}

struct Pipe {
  Pipe() {
    if (pipe(fds) != 0) perror("pipe");
  }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int readEnd() const { return fds[0]; }
  int writeEnd() const { return fds[1]; }
  void closeWriteEnd() {
    close(fds[1]);
    fds[1] = -1;
  }
  // Everything written, once the write end is closed.
  std::string drain() {
    closeWriteEnd();
    std::string text;
    char buffer[256];
    ssize_t n = 0;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
  }
  int fds[2] = {-1, -1};
};

using test_support::openFdCount;

}  // namespace raw
