/*
 * Plays child processes in memory for code that starts them through a launcher.
 * FakeLauncher::Start looks up a script, builds a FakeChild from it, writes the scripted output
 * and ends the child if the script has an exit status. The code under test gets a handle that
 * shares the child with the launcher, so a test can find the same child with WaitForChild and
 * write to it, end it or look at it. A child ends once, through End or Kill, and that closes both
 * outputs and releases Wait.
 */
#include "support/fake_process.h"

#include <signal.h>

#include "absl/time/time.h"

namespace korva::testing {

FakeScript FakeScript::Exits(int code, std::string out, std::string err) {
  FakeScript s;
  s.out = std::move(out);
  s.err = std::move(err);
  s.exit = process::ExitStatus{code, 0};
  return s;
}

// A death by signal is told by code -1 with the signal set, where Exits gives the code with signal
// 0.
FakeScript FakeScript::Dies(int signal, std::string out) {
  FakeScript s;
  s.out = std::move(out);
  s.exit = process::ExitStatus{-1, signal};
  return s;
}

// With no exit status Start leaves the child running, so Wait blocks until the test calls End or
// somebody kills the child.
FakeScript FakeScript::Runs(std::string out, std::string err) {
  FakeScript s;
  s.out = std::move(out);
  s.err = std::move(err);
  s.exit.reset();
  return s;
}

FakeScript FakeScript::FailsToStart(std::string why) {
  FakeScript s;
  s.start_error = FromError(std::move(why));
  return s;
}

// A stream that isn't collected is closed at once, so a reader sees its end instead of waiting for
// bytes that Write would drop anyway.
FakeChild::FakeChild(process::Options options) : options_(std::move(options)) {
  if (options_.consume) {
    out_.SetConsuming();
    err_.SetConsuming();
  }
  if (options_.stdout_mode != process::Stream::kCollect) out_.Close();
  if (options_.stderr_mode != process::Stream::kCollect) err_.Close();
}

void FakeChild::Write(std::string_view bytes) {
  if (!ended() && options_.stdout_mode == process::Stream::kCollect) out_.Append(bytes);
}

void FakeChild::WriteErr(std::string_view bytes) {
  if (!ended() && options_.stderr_mode == process::Stream::kCollect) err_.Append(bytes);
}

// The first status wins, and later calls change nothing. The outputs are closed after mu_ is
// released, by the one caller that set the status.
void FakeChild::End(process::ExitStatus status) {
  {
    korva::MutexLock lock(&mu_);
    if (status_) return;
    status_ = status;
  }
  out_.Close();
  err_.Close();
}

bool FakeChild::killed() const {
  korva::MutexLock lock(&mu_);
  return killed_;
}

int FakeChild::interrupts() const {
  korva::MutexLock lock(&mu_);
  return interrupts_;
}

Status FakeChild::Interrupt() {
  korva::MutexLock lock(&mu_);
  // Only counts; the child goes on running until the test ends it, so a test can play a program
  // that is slow to react or ignores the interrupt.
  if (!status_) ++interrupts_;
  return OkStatus();
}

bool FakeChild::ended() const {
  korva::MutexLock lock(&mu_);
  return status_.has_value();
}

Result<process::ExitStatus> FakeChild::Wait() {
  korva::MutexLock lock(&mu_);
  mu_.Await(korva::Condition(
      +[](std::optional<process::ExitStatus>* s) { return s->has_value(); }, &status_));
  return *status_;
}

// Killing an ended child does nothing and leaves killed() false, so killed() tells whether the
// kill met a running child.
Status FakeChild::Kill() {
  std::function<void(FakeChild&)> hook;
  {
    korva::MutexLock lock(&mu_);
    if (status_) return OkStatus();
    killed_ = true;
    hook = on_kill_;
  }
  // Called without mu_, since the hook may use Write or End, which lock it. The child has not
  // ended yet, so last output still gets through, and a hook that calls End with its own status
  // makes the SIGKILL below a no-op.
  if (hook) hook(*this);
  End(process::ExitStatus{-1, SIGKILL});
  return OkStatus();
}

void FakeChild::set_on_kill(std::function<void(FakeChild&)> hook) {
  korva::MutexLock lock(&mu_);
  on_kill_ = std::move(hook);
}

namespace {

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What the code under test owns; the launcher keeps the child for the test.
class SharedHandle : public process::Handle {
 public:
  explicit SharedHandle(std::shared_ptr<FakeChild> child) : child_(std::move(child)) {}
  ~SharedHandle() override { (void)child_->Kill(); }  // as a real Child does
  Result<process::ExitStatus> Wait() override { return child_->Wait(); }
  Status Kill() override { return child_->Kill(); }
  Status Interrupt() override { return child_->Interrupt(); }
  process::Output& Stdout() override { return child_->Stdout(); }
  process::Output& Stderr() override { return child_->Stderr(); }

 private:
  std::shared_ptr<FakeChild> child_;
};

}  // namespace

// The key is either the first argument or the file name of the program; a new script for the same
// key replaces the old one for later starts.
void FakeLauncher::Script(const std::string& command, FakeScript script) {
  korva::MutexLock lock(&mu_);
  scripts_[command] = std::move(script);
}

// Each child copies the hook when it starts, so a hook set later doesn't reach children already
// running.
void FakeLauncher::OnKill(std::function<void(FakeChild&)> hook) {
  korva::MutexLock lock(&mu_);
  on_kill_ = std::move(hook);
}

Result<std::unique_ptr<process::Handle>> FakeLauncher::Start(const process::Options& options) {
  FakeScript script;
  std::shared_ptr<FakeChild> child;
  {
    korva::MutexLock lock(&mu_);
    // Recorded before the script is consulted, so Starts and Commands also show attempts that fail
    // to start.
    starts_.push_back(options);
    const std::string command = options.args.empty() ? "" : options.args[0];
    // The first argument is tried before the program's file name: for /usr/bin/tool with the
    // argument "backup", a script for "backup" wins over one for "tool". With neither, a default
    // FakeScript is used.
    if (auto it = scripts_.find(command); it != scripts_.end()) {
      script = it->second;
    } else if (auto by_name = scripts_.find(BaseName(options.program)); by_name != scripts_.end()) {
      script = by_name->second;
    }
    if (script.start_error) return *script.start_error;
    child = std::make_shared<FakeChild>(options);
    child->set_on_kill(on_kill_);
  }
  // The script's output is there before anyone waiting for the child sees
  // it: a test that ends the child then doesn't cut its output off.
  child->Write(script.out);
  child->WriteErr(script.err);
  if (script.exit) child->End(*script.exit);
  {
    korva::MutexLock lock(&mu_);
    children_.push_back(child);
  }
  return std::unique_ptr<process::Handle>(std::make_unique<SharedHandle>(child));
}

std::vector<process::Options> FakeLauncher::Starts() const {
  korva::MutexLock lock(&mu_);
  return starts_;
}

std::vector<std::string> FakeLauncher::Commands() const {
  korva::MutexLock lock(&mu_);
  std::vector<std::string> out;
  for (const process::Options& o : starts_) out.push_back(o.args.empty() ? "" : o.args[0]);
  return out;
}

void FakeLauncher::KillAll() {
  std::vector<std::shared_ptr<FakeChild>> children;
  {
    korva::MutexLock lock(&mu_);
    // The list is copied so that Kill, which may run a test's hook, is called without the lock; a
    // hook that asks the launcher something would otherwise deadlock.
    children = children_;
  }
  for (const auto& c : children) (void)c->Kill();
}

// Also finds a child that started before the call, ended ones included. Gives null when none turns
// up within the limit.
std::shared_ptr<FakeChild> FakeLauncher::WaitForChild(const std::string& command,
                                                      std::chrono::milliseconds limit) const {
  korva::MutexLock lock(&mu_);
  std::shared_ptr<FakeChild> found;
  auto started = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    // Searched from the back, so the latest of several matching children is the one returned.
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
      const auto& args = (*it)->options().args;
      if ((!args.empty() && args[0] == command) || BaseName((*it)->options().program) == command) {
        found = *it;
        return true;
      }
    }
    return false;
  };
  // The condition is tried again when mu_ is released after a change, so the push_back in Start is
  // enough to wake this wait.
  mu_.AwaitWithTimeout(korva::Condition(&started), absl::FromChrono(limit));
  return found;
}

}  // namespace korva::testing
