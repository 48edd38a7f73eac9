// Child processes: start a program with an argument vector (never through a
// shell), a full environment and a working directory; collect, pass through
// or discard each standard stream; wait, with or without a bound; SIGKILL.
//
//   process::Options o;
//   o.program = *process::LookPath("restic");
//   o.args = {"snapshots", "--json"};
//   o.env = environment;
//   o.stdout_mode = process::Stream::kCollect;
//   Result<std::unique_ptr<process::Child>> c = process::Start(o);
//   if (!c.ok()) return c.error();          // missing program, not executable
//   Result<process::ExitStatus> st = (*c)->Wait();
//   std::string out = (*c)->Stdout().All();
//
// No descriptor of the agent reaches a child: every descriptor above the
// three standard ones is closed in the child before the program starts, and
// the pipes are made close-on-exec so a child started at the same moment by
// another thread can't hold them open.
//
// Collected output can be read while the child runs, by offset, so a reader
// that looks every second only copies what is new. A child that prints for
// hours is started with `consume` set: its reader takes the new bytes
// (Output::Take) and only what is not taken yet and a bounded tail stay in
// memory.
//
// Code that starts programs takes a Launcher, so tests can hand it a fake
// whose children print what the test scripts; SystemLauncher() is the real
// one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "common/error.h"
#include "common/mutex.h"

namespace korva::process {

enum class Stream {
  kNull,     // the null device
  kInherit,  // the agent's own stream
  kCollect,  // a pipe read into memory (standard output and error only)
  // A pipe whose read end the owner takes (Child::TakeStdoutPipe) and
  // reads itself, at its own pace: the child blocks while the owner doesn't
  // read. Standard output only.
  kPipe,
};

struct Options {
  // Path of the program: absolute, or relative to the agent's working
  // directory (never searched for; use LookPath).
  std::string program;
  std::vector<std::string> args;  // after argv[0], which is `program`
  // The child's whole environment, "NAME=value" each; unset: the agent's.
  std::optional<std::vector<std::string>> env;
  std::string cwd;                    // empty: the agent's working directory
  Stream stdin_mode = Stream::kNull;  // kNull or kInherit
  Stream stdout_mode = Stream::kInherit;
  Stream stderr_mode = Stream::kInherit;
  // The child leads a session of its own, so it outlives the agent's
  // terminal and process group (hand-overs).
  bool new_session = false;
  // Collected streams are read with Output::Take, which drops what it
  // returns: memory holds only what is not taken yet and the tail. Unset:
  // everything the child writes is kept until the Child goes away.
  bool consume = false;
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // exit status when it exited, else -1
  int signal = 0;  // the signal that ended it, else 0

  bool success() const { return signal == 0 && code == 0; }
  // "exit status 3" or "signal: killed".
  std::string Describe() const;
  // OK on success, otherwise an error whose message is Describe().
  Status AsStatus() const;
};

// One collected stream. Thread-safe; filled by one producer (the reader
// thread of a Child, or a fake) through Append and Close.
//
// Offsets count from the first byte the stream ever carried. A consuming
// stream forgets what Take returned, so ReadFrom and All see only the bytes
// not taken yet; Tail is there for error reports either way.
class Output {
 public:
  // How much of the end of the stream Tail keeps.
  static constexpr size_t kTailBytes = 64 * 1024;

  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Makes the stream consuming; before the first byte arrives.
  void SetConsuming();

  // Bytes the stream has carried so far (taken ones included).
  size_t Size() const;
  // The bytes from `offset` to the current end that are still held (empty
  // when offset is at or past the end). Costs only the bytes returned.
  std::string ReadFrom(size_t offset) const;
  std::string All() const { return ReadFrom(0); }
  // The bytes that arrived since the last Take (all of them the first
  // time). A consuming stream drops them.
  std::string Take();
  // The last kTailBytes (or fewer) bytes of the stream.
  std::string Tail() const;
  // Bytes in memory for the stream, the tail included.
  size_t Held() const;
  // True once the child's end of the stream is closed: nothing more comes.
  bool Closed() const;
  // Waits until there are bytes past `offset` or the stream is closed, at
  // most `limit`. Returns Size() > offset.
  bool WaitForMore(size_t offset, std::chrono::milliseconds limit) const;

  // The producer's side.
  void Append(std::string_view bytes);
  void Close();

 private:
  mutable korva::Mutex mu_;
  bool consuming_ ABSL_GUARDED_BY(mu_) = false;
  // The stream from offset `base_` on; a consuming stream drops what Take
  // returned, so there `base_` == `taken_`.
  std::string data_ ABSL_GUARDED_BY(mu_);
  size_t base_ ABSL_GUARDED_BY(mu_) = 0;
  size_t taken_ ABSL_GUARDED_BY(mu_) = 0;
  // End of a consuming stream: between kTailBytes and twice that, trimmed
  // in bulk so appending stays cheap.
  std::string tail_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

// A started child as its owner sees it. Child is the real one; tests use
// fakes.
class Handle {
 public:
  virtual ~Handle() = default;
  // Blocks until the child has ended and its collected streams are
  // complete. May be called more than once and from any thread.
  virtual Result<ExitStatus> Wait() = 0;
  // SIGKILL. Harmless when the child has already ended.
  virtual Status Kill() = 0;
  // SIGINT: asks the child to stop and clean up. Harmless when the child
  // has already ended. A handle that can't interrupt kills.
  virtual Status Interrupt() { return Kill(); }
  // Collected streams; empty and closed when the stream isn't collected.
  virtual Output& Stdout() = 0;
  virtual Output& Stderr() = 0;
};

// A started child. Its owner waits for it; destroying a Child that is still
// running kills it (SIGKILL) and reaps it, so no zombie or reader thread is
// left behind.
class Child : public Handle {
 public:
  ~Child() override;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Blocks until the child has ended and its collected streams are
  // complete. May be called more than once and from any thread. A
  // collected stream is complete when every process holding it has closed
  // it: a grandchild that keeps it open keeps Wait waiting (destroying the
  // Child does not wait for it).
  Result<ExitStatus> Wait() override;
  // Like Wait but gives up after `limit`: true when the child has ended
  // (Wait then returns at once).
  bool WaitFor(std::chrono::milliseconds limit);

  // SIGKILL. Harmless when the child has already ended; never signals a
  // process id that was reused after the child was reaped.
  Status Kill() override;
  // SIGINT, with the same care as Kill.
  Status Interrupt() override;

  // Collected streams; empty and closed when the stream isn't collected.
  Output& Stdout() override { return out_; }
  Output& Stderr() override { return err_; }
  const Output& Stdout() const { return out_; }
  const Output& Stderr() const { return err_; }

  // The read end of a kPipe standard output, handed over once (-1 after,
  // or for another mode); the caller closes it. Close-on-exec.
  int TakeStdoutPipe() { return std::exchange(stdout_pipe_, -1); }

 private:
  friend Result<std::unique_ptr<Child>> Start(const Options& options);
  Child() = default;
  Status StartThreads(int out_fd, int err_fd);
  void Reap();
  void ReadLoop(int fd, Output* sink);
  bool Ended() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Status Signal(int signal);

  pid_t pid_ = -1;
  Output out_, err_;
  int cancel_fd_ = -1;    // eventfd that stops the readers early
  int stdout_pipe_ = -1;  // kPipe: the read end until it is taken

  mutable korva::Mutex mu_;
  // Set while the child is a zombie, before reaping.
  bool exited_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<Result<ExitStatus>> status_ ABSL_GUARDED_BY(mu_);
  int open_streams_ ABSL_GUARDED_BY(mu_) = 0;

  std::thread waiter_;
  std::vector<std::thread> readers_;
};

// Stops a child that runs too long: SIGINT when its time is up, then
// SIGKILL when it hasn't ended `grace` later. The owner disarms it once the
// child's Wait has returned (the destructor does too); a disarmed deadline
// signals nothing more. A timer thread exists only while a limit runs.
//
//   process::Deadline deadline(*child, std::chrono::minutes(120), std::chrono::seconds(30));
//   Result<process::ExitStatus> st = child->Wait();
//   deadline.Disarm();
//   if (deadline.Expired()) { /* it was stopped: say so */ }
//
// The limit counts from the start or from the child's latest progress,
// whichever came last, so a limit on a child that shows its progress is a
// limit on how long it may stay silent, never on work that advances.
// Progress is new bytes on any of the `progress` streams (the child's own
// collected streams, looked at several times per limit), or a Touch() from
// an owner that reads progress its own way (say, only status lines whose
// figures moved):
//
//   // Stopped after 30 minutes without a byte on either stream.
//   process::Deadline idle(*child, std::chrono::minutes(30), std::chrono::seconds(30),
//                          {&child->Stdout(), &child->Stderr()});
//
//   // Stopped after 30 minutes without a Touch().
//   process::Deadline idle(*child, std::chrono::minutes(30), std::chrono::seconds(30));
//   for (each status line that shows more done) idle.Touch();
//
// Trip() starts the stop at once (a watcher that decides for itself when a
// child is stuck). The handle (and the watched streams) must outlive the
// deadline.
//
// The timer thread is made by `threads` (std::thread when empty; a test
// hands one that fails as a system at its thread limit does).
using ThreadStarter = std::function<std::thread(std::function<void()>)>;
class Deadline {
 public:
  // `limit` zero or less: no time limit (Trip still stops the child).
  // Throws std::system_error when a limit is set and no timer thread can
  // be made.
  Deadline(Handle& child, std::chrono::milliseconds limit, std::chrono::milliseconds grace,
           std::vector<const Output*> progress = {}, ThreadStarter threads = {});
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Interrupts the child now and kills it after the grace period, unless
  // disarmed first. Only the first call (or the limit) counts. Without a
  // thread to time the grace period, the child is killed at once.
  void Trip();
  // The child made progress: the whole limit counts again from now.
  void Touch();
  // No signal from here on; waits for the timer thread.
  void Disarm();
  // True once the limit passed or Trip was called.
  bool Expired() const;

 private:
  using Clock = std::chrono::steady_clock;
  void Watch(std::chrono::milliseconds limit);
  // Waits until the limit has passed since the latest progress; false when
  // disarmed or tripped first.
  bool AwaitSilence(std::chrono::milliseconds limit) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool Disarmed() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return disarmed_; }
  bool DisarmedOrTripped() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return disarmed_ || tripped_;
  }

  std::thread StartThread(std::function<void()> body);

  Handle& child_;
  const std::chrono::milliseconds grace_;
  const std::vector<const Output*> progress_;
  const ThreadStarter threads_;
  mutable korva::Mutex mu_;
  bool disarmed_ ABSL_GUARDED_BY(mu_) = false;
  bool tripped_ ABSL_GUARDED_BY(mu_) = false;
  bool expired_ ABSL_GUARDED_BY(mu_) = false;
  Clock::time_point last_progress_ ABSL_GUARDED_BY(mu_);
  std::thread timer_;      // started by the constructor or Trip, joined by Disarm
  korva::Mutex start_mu_;  // serialises Trip and Disarm around `timer_`
};

// Starts a child. A start failure (missing program, not executable, bad
// working directory, no resources) is an error whose message names the
// program and the reason.
Result<std::unique_ptr<Child>> Start(const Options& options);

// Starts children: the seam between code that runs programs and the
// system. Implementations are thread-safe.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // As process::Start.
  virtual Result<std::unique_ptr<Handle>> Start(const Options& options) = 0;
};

// The launcher of real children (process::Start). Shared, so whoever keeps
// it may outlive the caller.
std::shared_ptr<Launcher> SystemLauncher();

// Starts a child, waits for it and returns how it ended with everything it
// wrote to its collected streams.
struct Finished {
  ExitStatus status;
  std::string out, err;
};
Result<Finished> Run(const Options& options);

// Starts a child that nobody waits for (hand-overs to another program). A
// background thread reaps it when it ends so no zombie stays behind.
// Collected streams are not allowed here; they become the null device.
Status StartDetached(const Options& options);

// The children started here (Start, StartDetached, Run) that have not been
// reaped yet: the programs the agent runs, never a process some library
// started on its own.
std::vector<pid_t> StartedChildren();

// Finds `name` the way a shell does: a name with a slash is taken as it is,
// otherwise each directory of `path_list` (colon separated; an empty entry
// is the working directory) is tried in order. The program must be a
// regular file with execute permission.
Result<std::string> LookPath(std::string_view name, std::string_view path_list);
// The same with the agent's PATH.
Result<std::string> LookPath(std::string_view name);

// The absolute path of the running executable.
Result<std::string> ExecutablePath();

// The agent's own environment, "NAME=value" each.
std::vector<std::string> CurrentEnviron();

}  // namespace korva::process
