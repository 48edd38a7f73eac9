// A stand-in for starting programs: children that print what the test
// scripts and end how it says, or run until killed, with no process behind
// them.
//
//   auto launcher = std::make_shared<FakeLauncher>();
//   launcher->Script("backup", FakeScript::Exits(0, "{\"snapshot_id\":\"5a1e\"}\n"));
//   code_under_test.Run(launcher);
//   EXPECT_EQ(launcher->Starts()[0].args[0], "backup");
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/process.h"

namespace korva::testing {

// What a fake child does when it starts.
struct FakeScript {
  std::string out, err;  // written at once to the collected streams
  // How it then ends; none: it runs until killed or ended by the test.
  std::optional<process::ExitStatus> exit = process::ExitStatus{0, 0};
  // Set: the start fails with this error and no child exists.
  std::optional<Error> start_error;

  // Writes `out` and `err`, then exits with `code`.
  static FakeScript Exits(int code, std::string out = "", std::string err = "");
  // Writes, then dies by `signal`.
  static FakeScript Dies(int signal, std::string out = "");
  // Writes, then runs until killed (or ended by the test).
  static FakeScript Runs(std::string out = "", std::string err = "");
  static FakeScript FailsToStart(std::string why);
};

// One started fake child. Thread-safe: the code under test waits for it
// and kills it while the test writes to it and ends it.
class FakeChild : public process::Handle {
 public:
  explicit FakeChild(process::Options options);

  const process::Options& options() const { return options_; }
  // Writes to the collected standard output or error, if still running.
  void Write(std::string_view bytes);
  void WriteErr(std::string_view bytes);
  // Ends the child with `status` (nothing happens if it has ended).
  void End(process::ExitStatus status);
  bool killed() const;
  // Interrupts are only counted: the child goes on, as a stuck one does.
  int interrupts() const;
  bool ended() const;

  Result<process::ExitStatus> Wait() override;
  Status Kill() override;
  Status Interrupt() override;
  process::Output& Stdout() override { return out_; }
  process::Output& Stderr() override { return err_; }

  // Called on the killing thread when a running child is killed, before
  // it ends.
  void set_on_kill(std::function<void(FakeChild&)> hook);

 private:
  const process::Options options_;
  process::Output out_, err_;
  mutable korva::Mutex mu_;
  std::optional<process::ExitStatus> status_ ABSL_GUARDED_BY(mu_);
  bool killed_ ABSL_GUARDED_BY(mu_) = false;
  int interrupts_ ABSL_GUARDED_BY(mu_) = 0;
  std::function<void(FakeChild&)> on_kill_ ABSL_GUARDED_BY(mu_);
};

class FakeLauncher : public process::Launcher {
 public:
  // Children whose first argument is `command` ("backup", "unlock", ...),
  // or else whose program's base name is `command` ("mysqldump"), follow
  // `script`; others exit 0 without a word.
  void Script(const std::string& command, FakeScript script);
  // Called when any child is killed (see FakeChild::set_on_kill).
  void OnKill(std::function<void(FakeChild&)> hook);

  Result<std::unique_ptr<process::Handle>> Start(const process::Options& options) override;

  // The options of every start, oldest first, failed starts included.
  std::vector<process::Options> Starts() const;
  // The first arguments of every start, oldest first.
  std::vector<std::string> Commands() const;
  // The latest child started with `command` (first argument or program's
  // base name), waiting at most `limit` for
  // one to start; null when none did.
  std::shared_ptr<FakeChild> WaitForChild(const std::string& command,
                                          std::chrono::milliseconds limit) const;
  // Kills every child still running (a test that gives up early must not
  // leave the code under test waiting).
  void KillAll();

 private:
  mutable korva::Mutex mu_;
  std::map<std::string, FakeScript> scripts_ ABSL_GUARDED_BY(mu_);
  std::function<void(FakeChild&)> on_kill_ ABSL_GUARDED_BY(mu_);
  std::vector<process::Options> starts_ ABSL_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<FakeChild>> children_ ABSL_GUARDED_BY(mu_);
};

}  // namespace korva::testing
