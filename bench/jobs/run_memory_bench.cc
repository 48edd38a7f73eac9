// The agent's resident memory while one long backup runs.
//
//   run_memory_bench [SECONDS] [LINES_PER_SECOND] > /dev/null
//
// A stand-in restic prints LINES_PER_SECOND status lines of `backup --json`
// (the size of real ones) every second for SECONDS seconds, then a summary.
// One run goes through a real JobRunner and a real child process, against
// an API server in memory; the monitor ticks every second as in the agent.
// The resident set of this process is sampled every second and printed to
// standard error with the output restic wrote (defaults: 60 s, 2,000 lines
// a second). The run echoes restic's output on standard output.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>

#include "device/device_service.h"
#include "device/device_values.h"
#include "jobs/job_runner.h"
#include "support/fake_api_server.h"

namespace {

using namespace korva;
namespace fs = std::filesystem;

// Prints `rate` status lines a second for `seconds`, in bursts every 10 ms,
// then a summary; every other call exits at once.
constexpr char kStandIn[] = R"PY(#!/usr/bin/env python3
import sys, time
if len(sys.argv) < 2 or sys.argv[1] != "backup":
    sys.exit(0)
seconds, rate = float(sys.argv[-2]), int(sys.argv[-1])
line = ('{"message_type":"status","seconds_elapsed":%d,"percent_done":%.4f,'
        '"total_files":20000,"files_done":%d,"total_bytes":1073741824,"bytes_done":%d,'
        '"current_files":["/srv/data/d%03d/e%02d/f%05d.bin"]}\n')
start, n, per_burst = time.monotonic(), 0, max(1, rate // 100)
out = sys.stdout
while True:
    now = time.monotonic() - start
    if now >= seconds:
        break
    due = int(now * rate)
    while n < due:
        for _ in range(per_burst):
            n += 1
            out.write(line % (int(now), min(now / seconds, 0.99), n % 20000, n * 4096,
                              n % 100, n % 10, n % 20000))
    out.flush()
    time.sleep(0.01)
out.write('{"message_type":"summary","files_new":20000,"data_added":1073741824,'
          '"total_bytes_processed":1073741824,"total_files_processed":20000,'
          '"snapshot_id":"5a1e0000"}\n')
out.flush()
)PY";

long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class BoundDevice : public services::DeviceService {
 public:
  Result<services::DeviceInfo> GetDevice() override { return services::DeviceInfo{"tok", "d"}; }
  Result<services::Repo> RepoConfig() override { return repo_; }
  Status reInstallJob(std::int64_t) override { return OkStatus(); }
  Status InitDevice(const std::string&, const korva::DeviceInfo&) override { return No(); }
  Status InitDevice2(const std::string&, const korva::DeviceInfo&) override { return No(); }
  bool IsOK() override { return true; }
  std::string PossibleDeviceUUID() override { return "d"; }
  Status AddOrDeleteJob(const TbBackupJob&) override { return No(); }
  Result<TaskResult> runJob(const std::string&, std::int64_t) override { return No(); }
  Result<std::string> jobStatus(std::int64_t) override { return No(); }
  Status deleteJob(std::int64_t) override { return No(); }
  Result<TaskResult> task(std::int64_t) override { return No(); }

 private:
  static Error No() { return FromError("not used"); }
  const services::Repo repo_ = [] {
    services::Repo r;
    r.Endpoint = "/nonexistent";
    r.Password = "pw";
    r.SignatureType = "S3v4";
    return r;
  }();
};

}  // namespace

int main(int argc, char** argv) {
  FLAGS_minloglevel = 1;
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const int rate = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;
  char tmpl[] = "/tmp/korva-runmem.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string work = tmpl;
  const std::string restic = work + "/restic";
  std::ofstream(restic) << kStandIn;
  ::chmod(restic.c_str(), 0755);

  korva::testing::FakeApiServer api;
  TbBackupJob job;
  job.ID = 1;
  job.DeviceID = 1;
  job.IsEnabled = true;
  job.Type = "file";
  job.ScheduleType = "none";
  // The stand-in reads its duration and rate from its last two arguments.
  job.Source = "[\"" + std::to_string(seconds) + "\",\"" + std::to_string(rate) + "\"]";
  api.AddJob(job);
  UserStorageBackend storage;
  storage.AvailableStorageSize = 1ll << 50;
  api.SetStorage(storage);
  services::SetUserStatus("ok");
  services::SetUserSize(1ll << 50);
  services::SetUserUseSize(0);  // the bytes used: none yet

  BoundDevice device;
  services::TaskManager tasks;
  auto env = std::make_shared<services::JobRunnerEnv>();
  env->api = &api;
  env->device = &device;
  env->tasks = &tasks;
  env->reinstall = [&device](std::int64_t id) { return device.reInstallJob(id); };
  env->gate = &services::DefaultActivityGate();
  env->activity = &services::DefaultRepoActivity();
  env->metrics = &metrics::Default();
  env->account = &services::DefaultAccountValues();
  env->running = &services::SyncRunJobs();
  env->deleting = &services::SyncDeleteJobs();
  env->restic_path = [restic]() -> Result<std::string> { return restic; };
  env->tuning_args = [] { return std::vector<std::string>{}; };
  auto runner = std::make_shared<services::JobRunner>(env, job);

  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long before = ResidentKiB();
  Result<std::shared_ptr<services::JobRunContext>> ctx = runner->newRunContext("bench");
  if (!ctx.ok()) return 1;
  env->runs->Launch(*ctx);
  long peak = before;
  int t = 0;
  while (!env->runs->WaitIdle(std::chrono::seconds(1))) {
    const long now = ResidentKiB();
    peak = std::max(peak, now);
    if (++t % 10 == 0) std::fprintf(stderr, "%3d s: %ld KiB resident\n", t, now);
  }
  const long after = ResidentKiB();
  std::vector<TaskResultWithErrcode> reports = api.Reports();
  std::fprintf(stderr,
               "run of %d s at %d lines/s (%s): resident %ld KiB before, %ld KiB at most "
               "during, %ld KiB after; growth %+ld KiB\n",
               seconds, rate, reports.empty() ? "no report" : reports[0].Status.c_str(), before,
               peak, after, peak - before);
  fs::remove_all(work);
  return reports.empty() || reports[0].Status != "success" ? 1 : 0;
}
