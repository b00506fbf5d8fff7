// Running external programs: start, output capture, time limits, stop.
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stop_token>
#include <utility>

extern char** environ;

namespace common {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int Get() const { return fd_; }
  bool Ok() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr size_t kChunk = 64 * 1024;

bool isExecutable(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
         ::faccessat(AT_FDCWD, p.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string_view envKey(std::string_view kv) { return kv.substr(0, kv.find('=')); }

// The inherited environment with `extra` added; an extra entry replaces an
// inherited one of the same name, and the last of equal extra names wins.
std::vector<std::string> buildEnv(const std::vector<std::string>& extra) {
  auto overridden = [&](std::string_view key, size_t from) {
    for (size_t j = from; j < extra.size(); ++j)
      if (envKey(extra[j]) == key) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (!overridden(envKey(*e), 0)) env.emplace_back(*e);
  for (size_t i = 0; i < extra.size(); ++i)
    if (!overridden(envKey(extra[i]), i + 1)) env.push_back(extra[i]);
  return env;
}

std::vector<char*> cArgs(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Go's names of signals: the C library's description with a lower-case start.
std::string signalName(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return fmt::format("signal {}", sig);
  std::string s(d);
  s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& argv,
                    const std::vector<std::string>& env, int in, int out, int err) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_adddup2(&fa, in, STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&fa, out, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&fa, err, STDERR_FILENO);
  // Nothing else, even a descriptor some library opened without O_CLOEXEC.
  ::posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
  // Own process group, so that a kill reaches everything it started; clean
  // signal mask and dispositions, whatever this process ignores or blocks.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto args = cArgs(argv);
  auto envp = cArgs(env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, args.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(ErrnoError("fork/exec " + path, rc));
  return pid;
}

// Blocks SIGPIPE in this thread while input is written to a pipe whose reader
// may be gone, and swallows the SIGPIPE such a write raises.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (raised_ && !pendingBefore_) {
      timespec zero{};
      while (::sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  void Raised() { raised_ = true; }

 private:
  sigset_t set_, old_;
  bool pendingBefore_ = false;
  bool raised_ = false;
};

int pollTimeout(std::optional<SteadyClock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

}  // namespace

std::string ProcessResult::Describe() const {
  std::string s;
  if (term_signal != 0) {
    s = "signal: " + signalName(term_signal);
    if (core_dumped) s += " (core dumped)";
  } else if (exit_code >= 0) {
    s = fmt::format("exit status {}", exit_code);
  } else {
    s = "not started";
  }
  if (timed_out) {
    s += " (timed out)";
  } else if (cancelled) {
    s += " (cancelled)";
  }
  return s;
}

Status ProcessResult::AsStatus() const {
  if (Success()) return Ok();
  return Fail(Error(Describe()));
}

Status RunQuiet(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ProcessOptions opt;
  opt.timeout = limit;
  opt.max_output = 0;
  auto r = RunProcess(Ctx(), argv, opt);
  if (!r) return tl::unexpected(r.error());
  return r->AsStatus();
}

std::optional<std::string> LookPath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (isExecutable(p)) return p;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : kDefaultPath;
  while (true) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // Relative entries (including the empty one, meaning ".") would run
    // whatever the current directory holds.
    if (!dir.empty() && dir.front() == '/') {
      std::string cand = fmt::format("{}/{}", dir, name);
      if (isExecutable(cand)) return cand;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

namespace {

// One run of a child: its pipes, the output gathered so far, and the pump
// that moves bytes until the child ends, the time limit passes or the stop
// token fires.
class ChildRun {
 public:
  ChildRun(const ProcessOptions& opt, std::optional<SteadyClock::time_point> deadline, int wakeFd)
      : opt_(opt), deadline_(deadline), wakeFd_(wakeFd) {}

  Status Start(const std::string& path, const std::vector<std::string>& argv);
  // Moves output and input until the child exits or the run must end.
  void Pump();
  // Takes what the exited child left in the pipe, kills when the run was cut
  // short, and reaps the child.
  Status Finish();
  ProcessResult& Result() { return res_; }

 private:
  void take(const char* data, size_t n);
  void readOutput();
  void writeInput();
  // One wait for readiness; false when the loop must end.
  bool pollOnce(bool watchChild);

  const ProcessOptions& opt_;
  const std::optional<SteadyClock::time_point> deadline_;
  const int wakeFd_;
  ProcessResult res_;
  pid_t pid_ = -1;
  Fd outR_, inW_, pidfd_;
  std::optional<SigpipeBlock> sigpipe_;
  size_t inOff_ = 0;
  bool exited_ = false, reaped_ = false, mustKill_ = false;
  int status_ = 0;
  Error err_;
  char buf_[kChunk];
};

Status ChildRun::Start(const std::string& path, const std::vector<std::string>& argv) {
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull.Ok()) return Fail(ErrnoError("open /dev/null", errno));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  outR_ = Fd(p[0]);
  Fd outW(p[1]), inR;
  if (opt_.input) {
    if (::pipe2(p, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
    inR = Fd(p[0]);
    inW_ = Fd(p[1]);
    ::fcntl(inW_.Get(), F_SETFL, O_NONBLOCK);
  }
  ::fcntl(outR_.Get(), F_SETFL, O_NONBLOCK);
  auto pid = spawn(path, argv, buildEnv(opt_.env), opt_.input ? inR.Get() : devnull.Get(), outW.Get(),
                   opt_.combined ? outW.Get() : devnull.Get());
  if (!pid) return Fail(pid.error());
  pid_ = *pid;
  // Tells when the child itself has exited, even while something it started
  // keeps the output pipe open. Without it, the pump ends at end of output
  // and then checks the child now and then.
#ifdef SYS_pidfd_open
  pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
#endif
  if (inW_.Ok()) sigpipe_.emplace();
  return Ok();
}

void ChildRun::take(const char* data, size_t n) {
  size_t room = opt_.max_output - std::min(opt_.max_output, res_.output.size());
  if (n > room) res_.truncated = true;
  res_.output.append(data, std::min(n, room));
}

void ChildRun::readOutput() {
  ssize_t n = ::read(outR_.Get(), buf_, sizeof buf_);
  if (n > 0) {
    take(buf_, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    outR_.Reset();
  }
}

void ChildRun::writeInput() {
  const std::string& in = *opt_.input;
  while (inOff_ < in.size()) {
    ssize_t n = ::write(inW_.Get(), in.data() + inOff_, std::min(in.size() - inOff_, kChunk));
    if (n > 0) {
      inOff_ += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return;
    } else {
      if (n < 0 && errno == EPIPE) sigpipe_->Raised();
      break;
    }
  }
  inW_.Reset();
}

bool ChildRun::pollOnce(bool watchChild) {
  int timeout = pollTimeout(deadline_);
  if (deadline_ && timeout == 0) {
    res_.timed_out = mustKill_ = true;
    return false;
  }
  if (watchChild) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
  pollfd fds[4];
  int n = 0, iWake = n++, iPid = -1, iOut = -1, iIn = -1;
  fds[iWake] = {wakeFd_, POLLIN, 0};
  if (pidfd_.Ok()) fds[iPid = n++] = {pidfd_.Get(), POLLIN, 0};
  if (outR_.Ok()) fds[iOut = n++] = {outR_.Get(), POLLIN, 0};
  if (inW_.Ok()) fds[iIn = n++] = {inW_.Get(), POLLOUT, 0};
  if (::poll(fds, static_cast<nfds_t>(n), timeout) < 0) {
    if (errno == EINTR) return true;
    err_ = ErrnoError("poll", errno);
    mustKill_ = true;
    return false;
  }
  if (iPid >= 0 && fds[iPid].revents != 0) exited_ = true;
  if (iOut >= 0 && fds[iOut].revents != 0) readOutput();
  if (iIn >= 0 && fds[iIn].revents != 0) writeInput();
  if (!exited_ && fds[iWake].revents != 0) {
    res_.cancelled = mustKill_ = true;
    return false;
  }
  return true;
}

void ChildRun::Pump() {
  while (!exited_) {
    bool watchChild = !pidfd_.Ok() && !outR_.Ok() && !inW_.Ok();
    if (watchChild && ::waitpid(pid_, &status_, WNOHANG) == pid_) {
      reaped_ = true;
      return;
    }
    if (!pollOnce(watchChild)) return;
  }
}

Status ChildRun::Finish() {
  if (exited_ && outR_.Ok()) {
    // What the child wrote is all in the pipe by now; take just that, not what
    // processes it left running may still add.
    int avail = 0;
    if (::ioctl(outR_.Get(), FIONREAD, &avail) == 0) {
      while (avail > 0) {
        ssize_t n = ::read(outR_.Get(), buf_, std::min(sizeof buf_, static_cast<size_t>(avail)));
        if (n <= 0) break;
        take(buf_, static_cast<size_t>(n));
        avail -= static_cast<int>(n);
      }
    }
  }
  if (mustKill_ && ::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
  outR_.Reset();
  inW_.Reset();
  sigpipe_.reset();
  if (!reaped_) {
    pid_t w;
    while ((w = ::waitpid(pid_, &status_, 0)) < 0 && errno == EINTR) {
    }
    if (w < 0 && !err_) err_ = ErrnoError("wait", errno);
  }
  if (err_) return Fail(err_);
  if (WIFEXITED(status_)) {
    // An exit status means it ended on its own, before any kill landed.
    res_.exit_code = WEXITSTATUS(status_);
    res_.timed_out = res_.cancelled = false;
  } else if (WIFSIGNALED(status_)) {
    res_.term_signal = WTERMSIG(status_);
    res_.core_dumped = WCOREDUMP(status_);
  }
  return Ok();
}

}  // namespace

Result<ProcessResult> RunProcess(const Ctx& ctx, const std::vector<std::string>& argv,
                                 const ProcessOptions& opt) {
  if (argv.empty() || argv[0].empty()) return Fail("exec: no command");
  std::string path = argv[0];
  if (path.find('/') == std::string::npos) {
    auto found = LookPath(path);
    if (!found) return Fail("exec: \"{}\": executable file not found in $PATH", path);
    path = *found;
  }
  std::optional<SteadyClock::time_point> deadline = ctx.Deadline();
  if (opt.timeout.count() > 0) {
    auto t = SteadyClock::now() + opt.timeout;
    if (!deadline || t < *deadline) deadline = t;
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Ok()) return Fail(ErrnoError("eventfd", errno));
  const int wakeFd = wake.Get();
  // Declared after `wake`: destroyed first, and its destructor waits for a
  // running callback, so the callback never writes to a closed descriptor.
  std::stop_callback onStop(ctx.Token(), [wakeFd] {
    uint64_t one = 1;
    BestEffortSys("process: wake", ::write(wakeFd, &one, sizeof one));
  });
  ProcessResult res;
  if (ctx.Stopped()) {
    res.cancelled = true;
    return res;
  }
  if (deadline && SteadyClock::now() >= *deadline) {
    res.timed_out = true;
    return res;
  }
  ChildRun run(opt, deadline, wakeFd);
  if (auto st = run.Start(path, argv); !st) return Fail(st.error());
  run.Pump();
  if (auto st = run.Finish(); !st) return Fail(st.error());
  return std::move(run.Result());
}

}  // namespace common
