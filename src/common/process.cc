/*
 * Starts programs with posix_spawn, gathers their output and stops them. Start opens the pipes,
 * Spawn launches the program and records its id in a process-wide set, and the Child then runs one
 * thread that reaps and up to two that fill its Output buffers. Waiting on a Child ends once the
 * status is known and the collected streams are closed. A Deadline watches a child from a thread
 * of its own, sending SIGINT first and SIGKILL after the grace period. A descriptor has one owner
 * at a time, and handing it on leaves -1 behind.
 */
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>
#include <system_error>

#include <glog/logging.h>

extern char** environ;

namespace korva::process {
namespace {

std::string ErrnoText(int err) { return std::generic_category().message(err); }

Error StartError(const std::string& program, std::string_view what, int err) {
  // An empty `what` drops the middle part: "start /bin/x: pipe: Too many open files" against
  // "start /bin/x: No such file or directory".
  std::string msg = "start " + program + ": ";
  msg.append(what);
  if (!what.empty()) msg += ": ";
  msg += ErrnoText(err);
  return FromError(msg);
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  // The -1 makes a second call harmless, which lets destructors run after an early close.
  fd = -1;
}

// Moves a descriptor to 3 or above so that placing it on a standard stream
// in the child is a real dup2 (which clears close-on-exec).
int AboveStandard(int fd) {
  if (fd >= 3) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  // The old number is closed even when the copy failed, so on -1 the caller has nothing left to
  // close.
  return moved;
}

// Closes whatever ends it still holds. Code that takes an end over must set the field to -1, or
// the descriptor is closed under its new owner.
struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    CloseFd(read);
    CloseFd(write);
  }
  int Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read = AboveStandard(fds[0]);
    write = AboveStandard(fds[1]);
    // Both ends are stored before this test, so the destructor closes the one that succeeded. The
    // close in AboveStandard may have changed errno, hence the fixed code.
    return read < 0 || write < 0 ? EMFILE : 0;
  }
};

// Owns the posix_spawn attribute objects for one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Sets the standard streams; `pipe_write` is the write end for collected
  // output, or -1.
  int Stream(int target, Stream mode, int pipe_write) {
    switch (mode) {
      // No action is needed: Finish closes descriptors from 3 up, so the agent's own stream passes
      // through.
      case Stream::kInherit:
        return 0;
      case Stream::kNull:
        return ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null",
                                                  target == 0 ? O_RDONLY : O_WRONLY, 0);
      // The child's side is the same for both modes; they differ in who reads the other end, which
      // Start decides.
      case Stream::kCollect:
      case Stream::kPipe:
        return ::posix_spawn_file_actions_adddup2(&actions_, pipe_write, target);
    }
    return EINVAL;
  }

  // Must follow the Stream calls. File actions run in the order they were added, and closing from
  // 3 up first would take away the pipe ends that Stream still has to duplicate.
  int Finish(const Options& o) {
    // Every other descriptor of the agent stays behind.
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return rc;
    if (!o.cwd.empty()) {
      if (int rc = ::posix_spawn_file_actions_addchdir_np(&actions_, o.cwd.c_str())) {
        return rc;
      }
    }
    // The agent may block signals in its threads or ignore SIGPIPE; the
    // child starts with the usual defaults.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // The mask and the default set are ignored by posix_spawn unless their flags are set.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (o.new_session) flags |= POSIX_SPAWN_SETSID;
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    return ::posix_spawnattr_setflags(&attr_, flags);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Holds the null-terminated pointer array that exec expects. The pointers lead into the strings of
// `v`, so that vector must stay alive and unchanged for as long as this is used.
struct CStrings {
  std::vector<char*> ptrs;
  explicit CStrings(const std::vector<std::string>& v) {
    ptrs.reserve(v.size() + 1);
    for (const std::string& s : v) ptrs.push_back(const_cast<char*>(s.c_str()));
    ptrs.push_back(nullptr);
  }
};

// With the agent in /srv, "tools/x" becomes "/srv/tools/x" and a bare "x" becomes "/srv/x": PATH
// isn't searched here. If the directory can't be read the path comes back unchanged.
std::string Absolute(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return path;
  return std::string(buf) + "/" + path;
}

// The children started here and not reaped yet: the programs the agent
// runs, as opposed to processes a library starts on its own (a sanitizer's
// symbolizer, say).
struct StartedSet {
  korva::Mutex mu;
  std::set<pid_t> pids ABSL_GUARDED_BY(mu);
};

StartedSet& Started() {
  // Never deleted, so detached reaper threads can still use it while static objects are being
  // destroyed at exit.
  static auto* started = new StartedSet;
  return *started;
}

// Reaps an ended child. It leaves the set first, so its id is never taken
// for a child of ours once the system may hand it out again.
void Reap(pid_t pid) {
  {
    // The lock ends with this block, before waitpid, which may block until the child ends; other
    // starts and reaps go on meanwhile.
    StartedSet& s = Started();
    korva::MutexLock lock(&s.mu);
    s.pids.erase(pid);
  }
  int ignored;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
}

// Spawns the program. On success `*pid` is set; returns an error otherwise.
Status Spawn(const Options& o, int out_write, int err_write, pid_t* pid) {
  if (o.program.empty()) return FromError("start: no program given");
  // A relative program is taken from the agent's directory, not the
  // child's new one.
  const std::string program = Absolute(o.program);
  // Checked ahead so that the message names the directory. posix_spawn would return the bare error
  // number, and ENOENT would look like a missing program.
  if (!o.cwd.empty()) {
    struct stat st;
    if (::stat(o.cwd.c_str(), &st) != 0) {
      return StartError(program, "working directory " + o.cwd, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
      return StartError(program, "working directory " + o.cwd, ENOTDIR);
    }
  }
  if (o.stdin_mode == Stream::kCollect || o.stdin_mode == Stream::kPipe ||
      o.stderr_mode == Stream::kPipe) {
    return FromError("start " + program + ": only standard output can be a pipe of its own");
  }

  SpawnSetup setup;
  // Each step runs only if the ones before it succeeded, so rc keeps the first error.
  int rc = setup.Stream(0, o.stdin_mode, -1);
  if (rc == 0) rc = setup.Stream(1, o.stdout_mode, out_write);
  if (rc == 0) rc = setup.Stream(2, o.stderr_mode, err_write);
  if (rc == 0) rc = setup.Finish(o);
  if (rc != 0) return StartError(program, "", rc);

  std::vector<std::string> argv;
  argv.reserve(o.args.size() + 1);
  // The child sees the program name as the caller gave it, while the absolute path is what gets
  // executed.
  argv.push_back(o.program);
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  CStrings cargv(argv);
  // Without o.env the child gets the agent's environment; a given but empty list starts it with no
  // variables at all.
  std::optional<CStrings> cenv;
  if (o.env) cenv.emplace(*o.env);
  char* const* envp = cenv ? cenv->ptrs.data() : environ;

  // The error number is the return value, not errno. `argv`, `cargv` and `cenv` have to live until
  // this call is done.
  rc = ::posix_spawn(pid, program.c_str(), setup.actions(), setup.attr(), cargv.ptrs.data(), envp);
  if (rc != 0) return StartError(program, "", rc);
  // Nothing reaps the child before this returns.
  StartedSet& started = Started();
  korva::MutexLock lock(&started.mu);
  started.pids.insert(*pid);
  return OkStatus();
}

}  // namespace

// ---------------------------------------------------------------- ExitStatus

std::string ExitStatus::Describe() const {
  if (signal != 0) {
    // sigdescr_np returns null for a number it doesn't know. SIGKILL's "Killed" becomes "signal:
    // killed", and a plain exit with code 2 gives "exit status 2".
    const char* d = ::sigdescr_np(signal);
    std::string text = d ? d : "signal " + std::to_string(signal);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] += 'a' - 'A';
    return "signal: " + text;
  }
  return "exit status " + std::to_string(code);
}

Status ExitStatus::AsStatus() const {
  if (success()) return OkStatus();
  return FromError(Describe());
}

// -------------------------------------------------------------------- Output

void Output::SetConsuming() {
  korva::MutexLock lock(&mu_);
  // Start sets this before any byte arrives. From then on Append also fills `tail_`, and Take
  // hands out all of `data_` whether or not it was taken before.
  consuming_ = true;
}

// Offsets count from the start of the stream, and `base_` is the number of bytes already dropped
// from the front. After a consuming Take of 100 bytes and 20 new ones, `base_` is 100, `data_`
// holds 20 and the size is 120, so it never shrinks.
size_t Output::Size() const {
  korva::MutexLock lock(&mu_);
  return base_ + data_.size();
}

std::string Output::ReadFrom(size_t offset) const {
  korva::MutexLock lock(&mu_);
  // An offset before `base_` asks for bytes that are gone, and reading starts at the oldest byte
  // kept.
  const size_t from = offset > base_ ? offset - base_ : 0;
  if (from >= data_.size()) return {};
  return data_.substr(from);
}

std::string Output::Take() {
  korva::MutexLock lock(&mu_);
  const size_t end = base_ + data_.size();
  std::string fresh;
  // Consuming moves the buffer out and frees the memory. Otherwise `base_` stays 0 and the bytes
  // from `taken_` on are copied, leaving the full text for other readers.
  if (consuming_) {
    fresh.swap(data_);
    base_ = end;
  } else {
    fresh = data_.substr(taken_ - base_);
  }
  taken_ = end;
  return fresh;
}

std::string Output::Tail() const {
  korva::MutexLock lock(&mu_);
  // When consuming, Take may just have emptied `data_`, so the last bytes come from their separate
  // copy.
  const std::string& end = consuming_ ? tail_ : data_;
  return end.size() > kTailBytes ? end.substr(end.size() - kTailBytes) : end;
}

// Counts bytes in memory, where a byte not yet taken can be in both buffers; Size counts the
// stream's length.
size_t Output::Held() const {
  korva::MutexLock lock(&mu_);
  return data_.size() + tail_.size();
}

bool Output::Closed() const {
  korva::MutexLock lock(&mu_);
  return closed_;
}

bool Output::WaitForMore(size_t offset, std::chrono::milliseconds limit) const {
  korva::MutexLock lock(&mu_);
  auto more = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return closed_ || base_ + data_.size() > offset;
  };
  mu_.AwaitWithTimeout(korva::Condition(&more), absl::FromChrono(limit));
  // Tested again because the wait also ends on closing. Bytes that came before the close still
  // give true; a timeout or a close without new bytes gives false.
  return base_ + data_.size() > offset;
}

void Output::Append(std::string_view bytes) {
  korva::MutexLock lock(&mu_);
  data_.append(bytes);
  if (consuming_) {
    tail_.append(bytes);
    // Cutting only at twice the limit spares moving the tail on each append. Tail trims what it
    // returns, so the surplus isn't seen.
    if (tail_.size() > 2 * kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
  }
}

void Output::Close() {
  korva::MutexLock lock(&mu_);
  // No explicit wake-up is needed: unlocking the mutex notifies those in WaitForMore.
  closed_ = true;
}

// --------------------------------------------------------------------- Child

Child::~Child() {
  // The order matters: the kill lets the waiter thread finish, the readers are then cancelled and
  // joined, and the descriptors they poll are closed last. Each of these threads uses this object,
  // so none may outlive it.
  Status killed = Kill();
  (void)killed;
  if (waiter_.joinable()) waiter_.join();
  // A grandchild may still hold a collected pipe open: stop the readers.
  if (cancel_fd_ >= 0) {
    // No reader reads the counter back, so it stays readable and one write stops both of them.
    std::uint64_t one = 1;
    ssize_t n = ::write(cancel_fd_, &one, sizeof one);
    (void)n;
  }
  for (std::thread& t : readers_) {
    if (t.joinable()) t.join();
  }
  CloseFd(cancel_fd_);
  CloseFd(stdout_pipe_);
}

// Evaluated with `mu_` held. Requiring zero open streams means the collected output is complete
// when Wait returns; it also means a grandchild that keeps a pipe open prolongs the wait.
bool Child::Ended() const { return status_.has_value() && open_streams_ == 0; }

Result<ExitStatus> Child::Wait() {
  korva::MutexLock lock(&mu_);
  mu_.Await(korva::Condition(this, &Child::Ended));
  // The stored result is an error if waiting for the process itself failed.
  return *status_;
}

bool Child::WaitFor(std::chrono::milliseconds limit) {
  korva::MutexLock lock(&mu_);
  return mu_.AwaitWithTimeout(korva::Condition(this, &Child::Ended), absl::FromChrono(limit));
}

Status Child::Kill() { return Signal(SIGKILL); }
Status Child::Interrupt() { return Signal(SIGINT); }

// The lock covers both the check and the kill, and the waiter thread reaps under the same lock, so
// the id can't be reused in between. The test for a positive id matters because kill takes 0 and
// negative numbers for whole groups of processes.
Status Child::Signal(int signal) {
  korva::MutexLock lock(&mu_);
  // Until `exited_` is set the child is not reaped, so its id is still ours.
  if (exited_ || pid_ <= 0) return OkStatus();
  // ESRCH means the process is already gone, which is what the caller wanted.
  if (::kill(pid_, signal) != 0 && errno != ESRCH) {
    return FromError("kill " + std::to_string(pid_) + ": " + ErrnoText(errno));
  }
  return OkStatus();
}

// ----------------------------------------------------------------- Deadline

Deadline::Deadline(Handle& child, std::chrono::milliseconds limit, std::chrono::milliseconds grace,
                   std::vector<const Output*> progress, ThreadStarter threads)
    : child_(child), grace_(grace), progress_(std::move(progress)), threads_(std::move(threads)) {
  // Set before the thread exists, so no lock is needed. With a limit of zero or less no timer
  // runs, and only Trip can start one.
  last_progress_ = Clock::now();
  if (limit > std::chrono::milliseconds::zero()) {
    timer_ = StartThread([this, limit] { Watch(limit); });
  }
}

std::thread Deadline::StartThread(std::function<void()> body) {
  if (threads_) return threads_(std::move(body));
  return std::thread(std::move(body));
}

Deadline::~Deadline() { Disarm(); }

void Deadline::Trip() {
  // `start_mu_` guards `timer_` between Trip and Disarm and is taken before `mu_`, never while
  // `mu_` is held. The watching thread doesn't take it, so Disarm can join while holding it.
  korva::MutexLock start(&start_mu_);
  {
    korva::MutexLock lock(&mu_);
    if (disarmed_ || tripped_) return;
    tripped_ = true;
  }
  // A running timer wakes up and stops the child itself.
  if (timer_.joinable()) return;
  try {
    // A zero limit makes Watch skip the silence phase and interrupt the child at once.
    timer_ = StartThread([this] { Watch(std::chrono::milliseconds::zero()); });
  } catch (const std::system_error& e) {
    // Nothing can time the grace period: the child ends now.
    LOG(WARNING) << "[ process ] no thread to stop a child gently (" << e.what()
                 << "): killed at once";
    {
      // Watch won't run in this case, so its flag is set here.
      korva::MutexLock lock(&mu_);
      expired_ = true;
    }
    (void)child_.Kill();
  }
}

void Deadline::Touch() {
  korva::MutexLock lock(&mu_);
  // The watcher isn't told; it works out the due time anew when its wait ends. With a limit of 10
  // s and a touch at 8 s, it wakes at 10 s, finds 18 s due and waits 8 s more.
  last_progress_ = Clock::now();
}

void Deadline::Disarm() {
  {
    korva::MutexLock lock(&mu_);
    // Set before joining, since this is what ends the watcher's waits. Disarming within the grace
    // period cancels the SIGKILL, though SIGINT has already gone out. Once Disarm returns, the
    // timer thread no longer touches the child.
    disarmed_ = true;
  }
  korva::MutexLock start(&start_mu_);
  if (timer_.joinable()) timer_.join();
}

bool Deadline::Expired() const {
  korva::MutexLock lock(&mu_);
  // Also becomes true after Trip, once the watcher has acted on it.
  return expired_;
}

bool Deadline::AwaitSilence(std::chrono::milliseconds limit) {
  // Watched streams are looked at ten times per limit, so silence is
  // noticed at most a tenth of the limit late.
  const Clock::duration look = std::clamp<Clock::duration>(limit / 10, std::chrono::milliseconds(1),
                                                           std::chrono::seconds(5));
  // `mu_` is held on entry and while Size takes each stream's own lock, so code holding a stream's
  // lock must not take this one.
  std::vector<std::size_t> seen;
  for (const Output* o : progress_) seen.push_back(o->Size());
  for (;;) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point due = last_progress_ + limit;
    if (now >= due) return true;
    Clock::duration wait = due - now;
    // A limit of 30 s gives looks 3 s apart, and 100 s is capped at 5 s. For 5 ms the integer
    // division gives 0, which is raised to 1 ms.
    if (!progress_.empty()) wait = std::min(wait, look);
    if (mu_.AwaitWithTimeout(korva::Condition(this, &Deadline::DisarmedOrTripped),
                             absl::FromChrono(wait))) {
      return false;
    }
    for (std::size_t i = 0; i < progress_.size(); ++i) {
      // Size includes bytes already consumed, so a Take between two looks doesn't hide progress.
      const std::size_t size = progress_[i]->Size();
      if (size != seen[i]) {
        seen[i] = size;
        last_progress_ = Clock::now();
      }
    }
  }
}

void Deadline::Watch(std::chrono::milliseconds limit) {
  {
    korva::MutexLock lock(&mu_);
    if (limit > std::chrono::milliseconds::zero()) {
      (void)AwaitSilence(limit);
    }
    // Silence and Trip both go on to stop the child; being disarmed is the one way out here, so
    // AwaitSilence's result isn't needed.
    if (disarmed_) return;
    tripped_ = true;
    expired_ = true;
  }
  (void)child_.Interrupt();
  {
    korva::MutexLock lock(&mu_);
    // Only Disarm ends this wait early. The child's exit doesn't, so an owner who has seen it end
    // should disarm rather than let the grace period run out.
    if (mu_.AwaitWithTimeout(korva::Condition(this, &Deadline::Disarmed),
                             absl::FromChrono(grace_))) {
      return;
    }
  }
  (void)child_.Kill();
}

void Child::Reap() {
  siginfo_t info{};
  int rc;
  // Wait without reaping first: the id stays reserved while Kill may
  // still look at it.
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  // Saved at once, because later calls may overwrite errno.
  const int wait_errno = rc != 0 ? errno : 0;

  korva::MutexLock lock(&mu_);
  // Set under the same lock as the reaping below, so Signal sees either an unreaped child or this
  // flag. The waitpid inside returns at once, as the child has already ended.
  exited_ = true;
  if (rc != 0) {
    status_ = Result<ExitStatus>(
        FromError("wait " + std::to_string(pid_) + ": " + ErrnoText(wait_errno)));
  } else {
    process::Reap(pid_);
    ExitStatus st;
    // `si_status` holds the exit code for a normal exit and the signal number otherwise: exit(3)
    // gives code 3, a SIGKILL gives signal 9.
    if (info.si_code == CLD_EXITED) {
      st.code = info.si_status;
    } else {
      st.signal = info.si_status;
    }
    status_ = Result<ExitStatus>(st);
  }
}

// Owns `fd` and closes it on the way out. Reading ends at end of file, which comes when the last
// write end is closed, on an error, or on a cancel.
void Child::ReadLoop(int fd, Output* sink) {
  char buf[65536];
  pollfd fds[2] = {{fd, POLLIN, 0}, {cancel_fd_, POLLIN, 0}};
  for (;;) {
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the data, so a cancel wins over a stream that never falls silent; bytes
    // still in the pipe are dropped.
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    // A hang-up leads here as well: the remaining bytes are read first, and then 0 ends the loop.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sink->Append(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  // Closed before the count drops, so whoever returns from Wait finds the output closed too.
  sink->Close();
  korva::MutexLock lock(&mu_);
  --open_streams_;
}

Status Child::StartThreads(int out_fd, int err_fd) {
  {
    korva::MutexLock lock(&mu_);
    // Counted before any thread starts, or Wait could see zero streams while readers are still to
    // come.
    open_streams_ = (out_fd >= 0) + (err_fd >= 0);
  }
  // A stream that isn't collected gets no bytes, and closing it keeps WaitForMore from waiting for
  // them.
  if (out_fd < 0) out_.Close();
  if (err_fd < 0) err_.Close();
  try {
    waiter_ = std::thread([this] { Reap(); });
  } catch (const std::system_error& e) {
    // Nobody would reap the child: end it and reap it here.
    ::kill(pid_, SIGKILL);
    process::Reap(pid_);
    korva::MutexLock lock(&mu_);
    exited_ = true;
    status_ = Result<ExitStatus>(FromError(e.what()));
  }
  readers_.reserve(2);
  std::string failure;
  // Each descriptor passes to a reader or is closed here with its count taken back. If the second
  // reader can't start, the first keeps running and one stream stays counted.
  for (auto [fd, sink] : {std::pair{out_fd, &out_}, std::pair{err_fd, &err_}}) {
    if (fd < 0) continue;
    if (failure.empty() && waiter_.joinable()) {
      try {
        readers_.emplace_back([this, fd = fd, sink = sink] { ReadLoop(fd, sink); });
        continue;
      } catch (const std::system_error& e) {
        failure = e.what();
      }
    }
    ::close(fd);
    sink->Close();
    korva::MutexLock lock(&mu_);
    --open_streams_;
  }
  if (!waiter_.joinable()) return FromError("no thread to wait for the child");
  if (!failure.empty()) {
    // The destructor kills and reaps the child.
    return FromError("no thread to read the child's output: " + failure);
  }
  return OkStatus();
}

// --------------------------------------------------------------------- Start

Result<std::unique_ptr<Child>> Start(const Options& options) {
  // On an early return these close whatever has not been handed on.
  Pipe out, err;
  if (options.stdout_mode == Stream::kCollect || options.stdout_mode == Stream::kPipe) {
    if (int e = out.Open()) return StartError(Absolute(options.program), "pipe", e);
  }
  if (options.stderr_mode == Stream::kCollect) {
    if (int e = err.Open()) return StartError(Absolute(options.program), "pipe", e);
  }
  std::unique_ptr<Child> child(new Child());
  // Must come before StartThreads, so that no byte is appended in the other mode.
  if (options.consume) {
    child->out_.SetConsuming();
    child->err_.SetConsuming();
  }
  child->cancel_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (child->cancel_fd_ < 0) return StartError(Absolute(options.program), "eventfd", errno);

  pid_t pid = -1;
  Status spawned = Spawn(options, out.write, err.write, &pid);
  if (!spawned.ok()) return spawned.error();
  child->pid_ = pid;
  // The agent's copies of the write ends have to go, or the readers would never see end of file.
  CloseFd(out.write);
  CloseFd(err.write);

  if (options.stdout_mode == Stream::kPipe) {
    // With the read end gone from `out`, no reader is started for it, and Wait doesn't depend on
    // this stream being read to its end.
    child->stdout_pipe_ = std::exchange(out.read, -1);  // read by the owner
  }
  int out_fd = out.read, err_fd = err.read;
  out.read = err.read = -1;  // handed to the readers below
  // StartThreads has dealt with both descriptors even on failure, and returning destroys the child
  // object, which kills and reaps the process.
  if (Status started = child->StartThreads(out_fd, err_fd); !started.ok()) {
    return StartError(Absolute(options.program), started.error().Errmsg, EAGAIN);
  }
  return child;
}

namespace {

class SystemLauncherImpl : public Launcher {
 public:
  Result<std::unique_ptr<Handle>> Start(const Options& options) override {
    Result<std::unique_ptr<Child>> child = process::Start(options);
    if (!child.ok()) return child.error();
    return std::unique_ptr<Handle>(std::move(*child));
  }
};

}  // namespace

std::shared_ptr<Launcher> SystemLauncher() {
  static const std::shared_ptr<Launcher> launcher = std::make_shared<SystemLauncherImpl>();
  return launcher;
}

// A non-zero exit or a signal isn't an error here: it is reported in Finished. The wait has no
// time limit.
Result<Finished> Run(const Options& options) {
  Result<std::unique_ptr<Child>> child = Start(options);
  if (!child.ok()) return child.error();
  Result<ExitStatus> st = (*child)->Wait();
  if (!st.ok()) return st.error();
  return Finished{*st, (*child)->Stdout().All(), (*child)->Stderr().All()};
}

Status StartDetached(const Options& options) {
  Options o = options;
  // Nobody would read a pipe here, so output meant for one goes to /dev/null. A kPipe for standard
  // error is left as it is, and Spawn refuses it.
  if (o.stdout_mode == Stream::kCollect || o.stdout_mode == Stream::kPipe) {
    o.stdout_mode = Stream::kNull;
  }
  if (o.stderr_mode == Stream::kCollect) o.stderr_mode = Stream::kNull;
  pid_t pid = -1;
  Status spawned = Spawn(o, -1, -1, &pid);
  if (!spawned.ok()) return spawned;
  try {
    // The id is captured by value because the thread outlives this call.
    std::thread([pid] { Reap(pid); }).detach();
  } catch (const std::system_error& e) {
    // The child runs; it stays a zombie after it ends, which is harmless.
    LOG(WARNING) << "[ process ] no reaper for child " << pid << ": " << e.what();
  }
  return OkStatus();
}

// ------------------------------------------------------------------ Lookups

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  // Directories must be ruled out by type, since X_OK on a directory only means it can be
  // searched.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> LookPath(std::string_view name, std::string_view path_list) {
  const std::string n(name);
  if (n.empty()) return FromError("exec: no program name");
  // A name with a slash is a path already and is checked as given, without the list.
  if (n.find('/') != std::string::npos) {
    if (IsExecutableFile(n)) return n;
    return FromError("exec: \"" + n + "\": not an executable file");
  }
  size_t start = 0;
  for (;;) {
    size_t colon = path_list.find(':', start);
    std::string_view dir = path_list.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // An empty entry stands for the current directory: "/usr/bin::/bin" tries /usr/bin/x, ./x and
    // then /bin/x. An empty list counts as one empty entry, which is also what an unset PATH leads
    // to.
    std::string candidate = dir.empty() ? "./" + n : std::string(dir) + "/" + n;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return FromError("exec: \"" + n + "\": executable file not found in $PATH");
}

Result<std::string> LookPath(std::string_view name) {
  const char* path = ::getenv("PATH");
  return LookPath(name, path ? std::string_view(path) : std::string_view());
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return FromError("readlink /proc/self/exe: " + ErrnoText(errno));
  // readlink adds no terminating zero, so the length must come from its result.
  return std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> CurrentEnviron() {
  std::vector<std::string> out;
  // environ itself can be null, for example after clearenv.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<pid_t> StartedChildren() {
  StartedSet& s = Started();
  // The result is a copy in ascending order, and a child may be reaped as soon as the lock is
  // released.
  korva::MutexLock lock(&s.mu);
  return std::vector<pid_t>(s.pids.begin(), s.pids.end());
}

}  // namespace korva::process
