// Running the real facedebugd and facedebug in a private sandbox: a temporary directory with
// its own service directory, spool and state file, processes that are always bounded in time
// and always killed, and their output kept for the test to read.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tools_test {

// A new private directory under $TMPDIR (else the system's temporary directory); empty on
// failure.
inline std::string makeTempDir(const std::string& prefix) {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : P_tmpdir) + "/" +
                        prefix + ".XXXXXX";
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (dir != nullptr) closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

inline void removeTree(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    for (const std::string& name : listDir(path)) removeTree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct Result {
  int exit_code = -1;  // -1: killed on time-out or by a signal
  std::string out;
  std::string err;
};

// One child process with its standard output and error in files.
class Child {
 public:
  struct Options {
    std::string stdin_text;
    bool has_stdin = false;
    uid_t uid = static_cast<uid_t>(-1);  // -1: the test's own
    std::vector<std::string> env;        // "NAME=value" added to the test's environment
    int stdin_fd = -1;                   // when set (and no stdin_text): the child's stdin
  };

  Child(const std::vector<std::string>& argv, const std::string& output_prefix, Options options)
      : out_path_(output_prefix + ".out"), err_path_(output_prefix + ".err") {
    std::string stdin_path;
    if (options.has_stdin) {
      stdin_path = output_prefix + ".in";
      writeFile(stdin_path, options.stdin_text);
    }
    pid_ = fork();
    if (pid_ == 0) {
      const int in = options.stdin_fd >= 0 && !options.has_stdin
                         ? options.stdin_fd
                         : open(options.has_stdin ? stdin_path.c_str() : "/dev/null", O_RDONLY);
      const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0) _exit(125);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      for (const std::string& setting : options.env) putenv(strdup(setting.c_str()));
      if (options.uid != static_cast<uid_t>(-1)) {
        if (setgid(options.uid) != 0 || setuid(options.uid) != 0) _exit(126);
      }
      std::vector<char*> args;
      for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      execve(args[0], args.data(), environ);
      _exit(127);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill(SIGKILL); }

  pid_t pid() const { return pid_; }
  bool running() {
    reap(false);
    return pid_ > 0;
  }
  // Sends `signal` if the child still runs.
  void kill(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
    if (signal == SIGKILL) reap(true);
  }
  // Waits up to `limit` for the child to exit, then kills it. Its exit code, or -1.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    eventually([&] { return !running(); }, limit);
    if (pid_ > 0) kill(SIGKILL);
    return exit_code_;
  }
  std::string out() const { return readFile(out_path_); }
  std::string err() const { return readFile(err_path_); }

 private:
  void reap(bool block) {
    if (pid_ <= 0) return;
    int status = 0;
    if (waitpid(pid_, &status, block ? 0 : WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
    }
  }

  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

// A private directory for one test: the service directory, the spool, the state file.
class Sandbox {
 public:
  Sandbox() {
    dir_ = makeTempDir("facedebug_tools_test");
    service_dir_ = dir_ + "/binder";
    mkdir(spool().c_str(), 0755);
  }
  ~Sandbox() {
    daemon_.reset();
    removeTree(dir_);
  }

  const std::string& dir() const { return dir_; }
  const std::string& serviceDir() const { return service_dir_; }
  // Every process started from here on uses `path` (whose parent must exist) as its service
  // directory.
  void setServiceDir(std::string path) { service_dir_ = std::move(path); }
  std::string spool() const { return dir_ + "/spool"; }
  std::string state() const { return dir_ + "/state"; }
  std::vector<std::string> env() const {
    return {"BINDER_SERVICE_DIR=" + serviceDir(), "BINDER_SERVICE_WAIT_MS=5000"};
  }

  // Starts facedebugd with the sandbox's state and spool and `extra` options, and waits until
  // it serves (false if it did not, e.g. because it refused to start).
  bool startDaemon(std::vector<std::string> extra = {}, std::vector<std::string> env_extra = {}) {
    std::vector<std::string> argv = {FACEDEBUGD_BINARY, "--foreground", "--state", state(),
                                     "--spool", spool()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child::Options options;
    options.env = env();
    options.env.insert(options.env.end(), env_extra.begin(), env_extra.end());
    daemon_ = std::make_unique<Child>(argv, dir_ + "/daemon" + std::to_string(++daemons_),
                                      options);
    return eventually([&] {
      return !daemon_->running() || run({"info"}).exit_code == 0;
    }) && daemon_->running();
  }
  // Stops the daemon with `signal`; its exit code.
  int stopDaemon(int signal = SIGTERM) {
    if (!daemon_) return -1;
    daemon_->kill(signal);
    return daemon_->wait(std::chrono::seconds(10));
  }
  Child& daemon() { return *daemon_; }

  // Runs facedebug to its end (bounded), with `input` on standard input.
  Result run(const std::vector<std::string>& args, const std::string* input = nullptr,
             uid_t uid = static_cast<uid_t>(-1)) {
    std::unique_ptr<Child> child = startClient(args, input, uid);
    Result result;
    result.exit_code = child->wait();
    result.out = child->out();
    result.err = child->err();
    return result;
  }
  Result runWithInput(const std::vector<std::string>& args, const std::string& input) {
    return run(args, &input);
  }
  std::unique_ptr<Child> startClient(const std::vector<std::string>& args,
                                     const std::string* input = nullptr,
                                     uid_t uid = static_cast<uid_t>(-1), int stdin_fd = -1) {
    std::vector<std::string> argv = {FACEDEBUG_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    Child::Options options;
    options.env = env();
    options.env.insert(options.env.end(), client_env.begin(), client_env.end());
    options.stdin_fd = stdin_fd;
    options.uid = uid;
    if (input != nullptr) {
      options.has_stdin = true;
      options.stdin_text = *input;
    }
    return std::make_unique<Child>(argv, dir_ + "/client" + std::to_string(++clients_), options);
  }

  // Added to every client's environment from here on.
  std::vector<std::string> client_env;

  // Hands a stream over as a producer should: a hidden name, then a rename into the spool.
  void drop(const std::string& name, const std::string& content) const {
    const std::string hidden = spool() + "/." + name;
    writeFile(hidden, content);
    rename(hidden.c_str(), (spool() + "/" + name).c_str());
  }

 private:
  std::string dir_;
  std::string service_dir_;
  std::unique_ptr<Child> daemon_;
  int daemons_ = 0;
  int clients_ = 0;
};

}  // namespace tools_test
