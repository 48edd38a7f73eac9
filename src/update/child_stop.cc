#include "update/child_stop.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <glog/logging.h>

#include "common/process.h"

namespace korva::services {
namespace {

struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  pid_t session = 0;
};

// Fields of /proc/<pid>/stat after the program name, which may hold
// anything and ends at the last ')'.
bool ReadStat(pid_t pid, ProcStat* out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  int pgrp = 0;
  return std::sscanf(line.c_str() + close + 1, " %c %d %d %d", &out->state, &out->ppid, &pgrp,
                     &out->session) == 4;
}

void SignalAll(const std::vector<pid_t>& pids, int signal, std::set<pid_t>* done) {
  for (pid_t pid : pids) {
    if (done->insert(pid).second) ::kill(pid, signal);
  }
}

// Waits until no child runs, signalling those that appear; false when some
// still run at `deadline`.
bool WaitGone(std::chrono::steady_clock::time_point deadline, int signal,
              std::set<pid_t>* signalled) {
  for (;;) {
    std::vector<pid_t> left = RunningChildren();
    if (left.empty()) return true;
    SignalAll(left, signal, signalled);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::vector<pid_t> RunningChildren() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  const pid_t session = ::getsid(0);
  // Only what the agent started itself: a process some library started on
  // its own (a sanitizer's symbolizer, say) is not ours to stop.
  for (pid_t pid : process::StartedChildren()) {
    ProcStat st;
    if (!ReadStat(pid, &st)) continue;
    if (st.ppid == self && st.session == session && st.state != 'Z' && st.state != 'X') {
      out.push_back(pid);
    }
  }
  return out;
}

int StopRunningChildren(std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait) {
  std::set<pid_t> interrupted, killed;
  const auto now = std::chrono::steady_clock::now();
  if (!WaitGone(now + grace, SIGINT, &interrupted)) {
    std::vector<pid_t> left = RunningChildren();
    LOG(WARNING) << "[ update ] " << left.size() << " programs still run after "
                 << std::chrono::duration_cast<std::chrono::seconds>(grace).count()
                 << " seconds; killing them";
    if (!WaitGone(std::chrono::steady_clock::now() + kill_wait, SIGKILL, &killed)) {
      LOG(ERROR) << "[ update ] " << RunningChildren().size() << " programs outlive their kill";
    }
  }
  std::set<pid_t> all = interrupted;
  all.insert(killed.begin(), killed.end());
  return static_cast<int>(all.size());
}

}  // namespace korva::services
