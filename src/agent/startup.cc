/*
 * Holds the steps that prepare the process before it serves: ignoring broken pipes, taking the
 * single-instance lock, handing over from the upgrade executable and setting up autostart.
 * PlanHandOver and AgentApp only derive names from a path, and their callers act on them. Several
 * steps end the process through logging::Exit instead of returning an error, so a caller gets
 * control back only if the agent may go on.
 */
#include "agent/startup.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include <glog/logging.h>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "common/mutex.h"

#include "common/filelock.h"
#include "common/logging.h"
#include "common/process.h"
#include "update/upgrader_unit.h"

namespace korva::agent {
namespace {

namespace fs = std::filesystem;

constexpr char kUpgradeName[] = "korvanest-upgrade";
constexpr char kRegularName[] = "korvanest";

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Goes on behind the inserted text, so a replacement that contains `from` isn't replaced
    // again. `from` must not be empty: it would be found at every position and the loop would not
    // end.
    pos += to.size();
  }
  return s;
}

}  // namespace

std::string LockDir() {
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

std::string LockPath() { return (fs::path(LockDir()) / "korvanst.lock").string(); }

void IgnoreBrokenPipes() {
  struct sigaction sa {};
  // Writing to a closed pipe or socket then fails with EPIPE instead of ending the process.
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

// Takes the lock on a thread of its own so that the wait has a limit: if filelock::Lock hasn't
// come back after `wait`, the caller ends the process. A refused lock ends it from the thread.
void tryLock(std::chrono::milliseconds wait) {
  struct Signal {
    korva::Mutex mu;
    bool locked ABSL_GUARDED_BY(mu) = false;
  };
  // Shared, because the thread may still be releasing the mutex when the caller has already
  // returned.
  auto signal = std::make_shared<Signal>();
  std::string dir = LockDir();
  std::thread([signal, dir] {
    LOG(INFO) << "lock dir: " << dir;
    Status s = filelock::Lock((fs::path(dir) / "korvanst.lock").string());
    if (!s.ok()) {
      // Why, then the words a running agent gets.
      LOG(ERROR) << "lock file refused: " << s.error().Errmsg;
      LOG(ERROR) << "korvanest is already running.";
      logging::Exit(1);
    }
    korva::MutexLock lock(&signal->mu);
    signal->locked = true;
  }).detach();

  korva::MutexLock lock(&signal->mu);
  if (!signal->mu.AwaitWithTimeout(korva::Condition(&signal->locked), absl::FromChrono(wait))) {
    LOG(ERROR) << "korvanest is already running";
    logging::Exit(1);
  }
}

std::optional<HandOver> PlanHandOver(const std::string& exe_path) {
  std::string name = fs::path(exe_path).filename().string();
  // Only the exact file name counts; "korvanest-upgrade-2" gives no plan.
  if (name != kUpgradeName && name != std::string(kUpgradeName) + ".exe") {
    return std::nullopt;
  }
  // "/opt/agent/korvanest-upgrade" gives the old name "korvanest-upgrade", the new name
  // "korvanest" and the path "/opt/agent/korvanest".
  return HandOver{name, ReplaceAll(name, kUpgradeName, kRegularName),
                  ReplaceAll(exe_path, kUpgradeName, kRegularName)};
}

void tryReplaceUpgradeFile(std::chrono::milliseconds settle) {
  Result<std::string> exe = process::ExecutablePath();
  if (!exe.ok()) return;
  std::optional<HandOver> plan = PlanHandOver(*exe);
  if (!plan) return;
  std::this_thread::sleep_for(settle);
  std::error_code ec;
  fs::rename(plan->old_name, plan->new_name, ec);
  if (ec) {
    LOG(ERROR) << "rename " << plan->old_name << " to " << plan->new_name
               << " failed with:" << ec.message();
  }
  // No arguments; standard input from the null device, standard output
  // and error shared with this process.
  process::Options o;
  o.program = plan->new_path;
  if (Status s = process::StartDetached(o); !s.ok()) {
    LOG(ERROR) << "fail to start uprade process :" << s.error().Errmsg;
    // No successor runs, so this process carries on as the agent.
    return;
  }
  logging::Exit(static_cast<int>(::getegid()));
}

// For "/opt/agent/korvanest" the entry is named "korvanest" and its icon is
// "/opt/agent/static/stop.ico".
autostart::App AgentApp(const std::string& exe_path) {
  fs::path p(exe_path);
  return autostart::App{p.filename().string(),
                        {exe_path},
                        "备份服务",
                        (p.parent_path() / "static" / "stop.ico").string()};
}

void tryAutoStartApp() {
  // The service's unit starts the agent at boot. A desktop entry would only
  // start a second agent that ends at the lock, and with no HOME (a system
  // service has none) it would land inside the installation.
  if (!services::AgentSystemdUnit().empty()) return;
  Result<std::string> exe = process::ExecutablePath();
  if (!exe.ok()) {
    std::cerr << "can't find the path of the running executable: " << exe.error().Errmsg << "\n";
    logging::Exit(2);
  }
  autostart::App app = AgentApp(*exe);
  if (autostart::IsEnabled(app)) return;
  // A failure here is only logged: the agent can run without autostart.
  if (Status s = autostart::Enable(app); !s.ok()) {
    LOG(ERROR) << "fail to enable autostart: " << s.error().Errmsg;
  }
}

void WaitForever() {
  // pause returns after a signal handler has run, hence the loop.
  for (;;) ::pause();
}

}  // namespace korva::agent
