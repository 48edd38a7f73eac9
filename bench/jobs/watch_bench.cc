// Time until a realtime job's watches are in place on a tree, against
// `inotifywait -r` until it says "Watches established.", on the same tree.
//
//   watch_bench TREE [ROUNDS]
//
// After one untimed pass of each, rounds alternate the order; the figures
// are medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "common/process.h"
#include "jobs/job_runner.h"
#include "jobs/realtime_watcher.h"
#include "median.h"

namespace {

using namespace korva;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "watch_bench: %s\n", what.c_str());
  std::exit(1);
}

double Agent(const std::string& tree, size_t* watches) {
  auto env = std::make_shared<services::JobRunnerEnv>();
  TbBackupJob job;
  job.ID = 1;
  job.IsEnabled = true;
  job.ScheduleType = "realtime";
  job.Source = "[\"" + tree + "\"]";
  auto runner = std::make_shared<services::JobRunner>(env, job);
  std::promise<size_t> ready;
  services::RealtimeOptions o;
  o.tick = std::chrono::hours(1);  // never runs the job here
  bool told = false;               // later walks (after an overflow) are not timed
  o.on_watching = [&](size_t n) {
    if (!std::exchange(told, true)) ready.set_value(n);
  };
  auto t0 = Clock::now();
  std::jthread watcher(
      [&](std::stop_token stop) { services::WatchRealtime(runner, job.Source, stop, o); });
  *watches = ready.get_future().get();
  auto t1 = Clock::now();
  watcher.request_stop();
  return std::chrono::duration<double>(t1 - t0).count();
}

double Inotifywait(const std::string& program, const std::string& tree) {
  process::Options o;
  o.program = program;
  o.args = {"-r", "-m", "-e", "create", "--format", "%w%f", tree};
  o.stdout_mode = process::Stream::kNull;
  o.stderr_mode = process::Stream::kCollect;
  auto t0 = Clock::now();
  Result<std::unique_ptr<process::Child>> c = process::Start(o);
  if (!c.ok()) Die(c.error().Errmsg);
  const process::Output& err = (*c)->Stderr();
  size_t seen = 0;
  while (err.All().find("Watches established.") == std::string::npos) {
    if (err.Closed()) Die("inotifywait ended: " + err.All());
    err.WaitForMore(seen, std::chrono::seconds(1));
    seen = err.Size();
  }
  auto t1 = Clock::now();
  (void)(*c)->Kill();
  (void)(*c)->Wait();
  return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  FLAGS_minloglevel = 1;
  if (argc < 2) Die("usage: watch_bench TREE [ROUNDS]");
  const std::string tree = std::filesystem::absolute(argv[1]).string();
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  Result<std::string> inotifywait = process::LookPath("inotifywait");
  if (!inotifywait.ok()) Die("inotifywait not found");

  std::vector<double> agent, tool, ratio;
  size_t watches = 0;
  // One untimed pass each, so every timed one finds the tree's directory
  // entries and inodes cached.
  (void)Agent(tree, &watches);
  (void)Inotifywait(*inotifywait, tree);
  for (int i = 0; i < rounds; ++i) {
    double a, t;
    if (i % 2 == 0) {
      a = Agent(tree, &watches);
      t = Inotifywait(*inotifywait, tree);
    } else {
      t = Inotifywait(*inotifywait, tree);
      a = Agent(tree, &watches);
    }
    std::fprintf(stderr, "round %d: agent %.3f s (%zu watches), inotifywait -r %.3f s\n", i + 1, a,
                 watches, t);
    agent.push_back(a);
    tool.push_back(t);
    ratio.push_back(a / t);
  }
  std::fprintf(stderr, "median: agent %.3f s, inotifywait -r %.3f s, ratio %.3f (target <= 1.2)\n",
               Median(agent), Median(tool), Median(ratio));
  return 0;
}
