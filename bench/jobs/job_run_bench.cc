// Wall time and CPU of one backup run through the agent's job runner against
// restic alone, on the same tree, each into a fresh local repository.
//
//   job_run_bench TREE [ROUNDS]
//
// The agent's run: an in-process sandbox API server binds a device service
// to a local repository; a job whose source is TREE is pulled and run with
// runJob (monitor ticking every second, as in the agent), timed from the
// call until the runner is idle again. restic alone: the same program,
// arguments and environment the agent would use, started and waited for.
// Rounds alternate the order; the figures are medians. Results go to
// standard error (the agent prints restic's output on standard output).
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>

#include "agent/host_device.h"
#include "apiserver/api_server_service.h"
#include "common/platform.h"
#include "common/process.h"
#include "config/config.h"
#include "device/device_service.h"
#include "device/device_values.h"
#include "median.h"
#include "restic/restic.h"
#include "sandbox/sandbox.h"

namespace {

using namespace korva;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

struct Cpu {
  double self = 0, children = 0;
  static Cpu Now() {
    rusage s{}, c{};
    getrusage(RUSAGE_SELF, &s);
    getrusage(RUSAGE_CHILDREN, &c);
    return {Seconds(s.ru_utime) + Seconds(s.ru_stime), Seconds(c.ru_utime) + Seconds(c.ru_stime)};
  }
};

struct Sample {
  double wall = 0, self_cpu = 0, restic_cpu = 0;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "job_run_bench: %s\n", what.c_str());
  std::exit(1);
}

// One agent: a sandbox handing out `repo`, a bound device service, one job.
class Agent {
 public:
  Agent(const std::string& work, const std::string& tree) {
    sandbox::Options so;
    so.port = 0;
    so.repo = work + "/repo-agent";
    so.repo_password = "bench-secret";
    so.password = "bench-pass";
    server_ = std::make_unique<sandbox::Sandbox>(so);
    Result<int> port = server_->Start();
    if (!port.ok()) Die(port.error().Errmsg);
    fs::create_directories(work + "/conf");
    std::string conf = work + "/conf/conf.ini";
    std::FILE* f = std::fopen(conf.c_str(), "w");
    std::fprintf(f, "[http]\nlisten = 127.0.0.1:0\n[server]\napi-server = http://127.0.0.1:%d\n",
                 *port);
    std::fclose(f);
    config::Store& store = config::Instance();
    store.set_path(conf);
    store.SetRepoAesKey("0123456789abcdef");
    if (!store.Init().ok()) Die("configuration");
    apiserver::ApiServerService& api = apiserver::DefaultApiServerService();
    // The sandbox checks the verification code, as the real server does.
    apiserver::Captcha code = api.GenerateCaptcha().value_or(apiserver::Captcha{});
    Result<TokenData> login = api.Login("demo", "bench-pass", code["captcha_id"],
                                        code["captcha_image"], "humanViaDevice", "");
    if (!login.ok()) Die(login.error().Errmsg);
    services::SetUserSize(1ll << 50);
    services::SetUserUseSize(0);  // the bytes used: none yet

    agent::HostDeviceOptions o;
    o.run_listeners = {[this](const TaskResult& r) {
      if (r.Progress < 100) return;
      std::lock_guard lock(mu_);
      finished_ = true;
      cv_.notify_all();
    }};
    svc_ = std::make_unique<agent::HostDevice>(store.Get(), api, store, std::move(o));
    korva::DeviceInfo host;
    static_cast<PlatformInfo&>(host) = GetPlatformInfo();
    if (Status s = svc_->InitDevice(login->Token, host); !s.ok()) Die(s.error().Errmsg);
    CreateJobReqForApiServer job;
    job.DeviceUUID = svc_->PossibleDeviceUUID();
    job.JobName = "bench";
    job.JobType = "file";
    job.Source = {tree};
    job.ScheduleType = "none";
    Result<TbBackupJob> created = api.CreateJob(svc_->GetDevice()->BearerToken, job);
    if (!created.ok()) Die(created.error().Errmsg);
    job_id_ = created->ID;
    if (Status s = svc_->jobs().addAllBackupJobs(); !s.ok()) Die(s.error().Errmsg);
    repo_ = *svc_->RepoConfig();
    tuning_ = store.GetResticCfgArgs();
  }

  Sample Run() {
    {
      std::lock_guard lock(mu_);
      finished_ = false;
    }
    Cpu c0 = Cpu::Now();
    auto t0 = Clock::now();
    Result<TaskResult> first = svc_->runJob("bench", job_id_);
    if (!first.ok()) Die(first.error().Errmsg);
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return finished_; });
    }
    while (*svc_->jobStatus(job_id_) != services::kRunnerIdle) std::this_thread::yield();
    auto t1 = Clock::now();
    Cpu c1 = Cpu::Now();
    return {std::chrono::duration<double>(t1 - t0).count(), c1.self - c0.self,
            c1.children - c0.children};
  }

  const services::Repo& repo() const { return repo_; }
  const std::vector<std::string>& tuning() const { return tuning_; }

 private:
  std::unique_ptr<sandbox::Sandbox> server_;
  std::unique_ptr<agent::HostDevice> svc_;
  std::int64_t job_id_ = 0;
  services::Repo repo_;
  std::vector<std::string> tuning_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
};

restic::Repo ToolRepo(const services::Repo& r, const std::string& endpoint) {
  restic::Repo t;
  t.Endpoint = endpoint;
  t.Password = r.Password;
  t.SignatureType = r.SignatureType;
  return t;
}

// restic alone into a fresh repository (created outside the timing).
Sample Bare(const std::string& restic, const std::string& repo_dir,
            const std::vector<std::string>& env, const std::vector<std::string>& args) {
  fs::remove_all(repo_dir);
  process::Options init;
  init.program = restic;
  init.args = restic::InitArgs({});
  init.env = env;
  init.stdout_mode = process::Stream::kNull;
  init.stderr_mode = process::Stream::kCollect;
  Result<process::Finished> made = process::Run(init);
  if (!made.ok() || !made->status.success()) Die("restic init: " + (made.ok() ? made->err : ""));

  process::Options o;
  o.program = restic;
  o.args = args;
  o.env = env;
  o.stdout_mode = process::Stream::kCollect;
  o.stderr_mode = process::Stream::kCollect;
  Cpu c0 = Cpu::Now();
  auto t0 = Clock::now();
  Result<process::Finished> r = process::Run(o);
  auto t1 = Clock::now();
  Cpu c1 = Cpu::Now();
  if (!r.ok() || r->status.code > 3) Die("restic backup: " + (r.ok() ? r->err : r.error().Errmsg));
  return {std::chrono::duration<double>(t1 - t0).count(), c1.self - c0.self,
          c1.children - c0.children};
}

}  // namespace

int main(int argc, char** argv) {
  FLAGS_minloglevel = 1;  // warnings and errors only
  if (argc < 2) Die("usage: job_run_bench TREE [ROUNDS]");
  const std::string tree = fs::absolute(argv[1]).string();
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  char tmpl[] = "/tmp/korva-jobbench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) Die("mkdtemp");
  const std::string work = tmpl;

  Agent agent(work, tree);
  Result<std::string> restic = restic::BinaryPath();
  if (!restic.ok()) Die("no restic");
  const std::string bare_repo = work + "/repo-bare";
  std::vector<std::string> env = restic::getEnviron(ToolRepo(agent.repo(), bare_repo));
  std::vector<std::string> args = restic::BackupArgs("bench", {tree}, agent.tuning());

  std::vector<double> ratio, cpu_share, agent_wall, bare_wall, self_cpu, restic_cpu;
  for (int i = 0; i < rounds; ++i) {
    Sample a, b;
    // A fresh agent repository each round, so both runs add everything.
    auto fresh_agent_repo = [&] {
      fs::remove_all(work + "/repo-agent");
      process::Options init;
      init.program = *restic;
      init.args = restic::InitArgs({});
      init.env = restic::getEnviron(ToolRepo(agent.repo(), work + "/repo-agent"));
      init.stdout_mode = process::Stream::kNull;
      init.stderr_mode = process::Stream::kNull;
      (void)process::Run(init);
    };
    if (i % 2 == 0) {
      b = Bare(*restic, bare_repo, env, args);
      fresh_agent_repo();
      a = agent.Run();
    } else {
      fresh_agent_repo();
      a = agent.Run();
      b = Bare(*restic, bare_repo, env, args);
    }
    std::fprintf(stderr,
                 "round %d: agent %.3f s wall (agent cpu %.3f s, restic cpu %.3f s); "
                 "restic alone %.3f s wall (restic cpu %.3f s)\n",
                 i + 1, a.wall, a.self_cpu, a.restic_cpu, b.wall, b.restic_cpu);
    ratio.push_back(a.wall / b.wall);
    cpu_share.push_back(100 * a.self_cpu / a.restic_cpu);
    agent_wall.push_back(a.wall);
    bare_wall.push_back(b.wall);
    self_cpu.push_back(a.self_cpu);
    restic_cpu.push_back(a.restic_cpu);
  }
  std::fprintf(stderr, "restic %s", "");
  for (const std::string& a : args) std::fprintf(stderr, " '%s'", a.c_str());
  std::fprintf(stderr, "\n");
  std::fprintf(stderr,
               "median wall: agent %.3f s, restic alone %.3f s, ratio %.3f (target <= 1.05)\n",
               Median(agent_wall), Median(bare_wall), Median(ratio));
  std::fprintf(stderr, "median cpu: agent %.3f s against restic %.3f s = %.2f%% (target <= 1%%)\n",
               Median(self_cpu), Median(restic_cpu), Median(cpu_share));
  fs::remove_all(work);
  return 0;
}
