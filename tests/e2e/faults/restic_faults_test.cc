// Backups through the real agent and real restic that meet a fault: restic
// killed in the middle, the repository locked by a process that died, the
// repository's disk full. Each run ends "fail" without a snapshot, and the
// next run succeeds. The repository sits on a small tmpfs of its own, so
// the test needs root; it is skipped otherwise.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/console/agent_fixture.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace korva {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The first process whose parent is `parent` and whose command line holds
// `word`, or 0.
pid_t ChildWith(pid_t parent, const std::string& word) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) {
      continue;
    }
    const std::string args = testing::ReadFile(e.path() / "cmdline");
    if (args.find(word) != std::string::npos) return std::stoi(name);
  }
  return 0;
}

void WriteRandom(const std::string& path, size_t bytes) {
  std::mt19937_64 rng(std::random_device{}());
  std::string data(bytes, '\0');
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  std::ofstream(path, std::ios::binary) << data;
}

class ResticFaultsTest : public testing::AgentE2ETest {
 protected:
  void TearDown() override {
    AgentE2ETest::TearDown();
    if (mounted_) ::umount2(tmp_.Join("repo").c_str(), MNT_DETACH);
  }

  bool Mount(const std::string& size, bool remount) {
    std::string opts = "size=" + size + ",mode=0700";
    unsigned long flags = remount ? MS_REMOUNT : 0;
    return ::mount("tmpfs", tmp_.Join("repo").c_str(), "tmpfs", flags, opts.c_str()) == 0;
  }

  // The job's newest task once it is newer than the last one seen and has
  // finished.
  boost::json::object NextTask(const std::string& job_path) {
    std::string last;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
      HttpResponse r = Authed("GET", job_path + "/tasks");
      last = r.body;
      boost::json::array tasks = Items(Data(r));
      const boost::json::object* newest = nullptr;
      for (const boost::json::value& v : tasks) {
        if (v.is_object() &&
            (newest == nullptr || v.at("task_id").to_number<std::int64_t>() >
                                      newest->at("task_id").to_number<std::int64_t>())) {
          newest = &v.as_object();
        }
      }
      if (newest == nullptr) continue;
      const boost::json::object& t = *newest;
      if (t.at("task_id").to_number<std::int64_t>() <= last_task_) continue;
      if (!t.at("status").is_string() || t.at("status").as_string() == "running" ||
          t.at("status").as_string() == "") {
        continue;
      }
      last_task_ = t.at("task_id").to_number<std::int64_t>();
      return t;
    }
    ADD_FAILURE() << "no new finished task: " << last;
    return {};
  }

  // Runs the job and expects it to end "fail" without a snapshot.
  void ExpectFailedRun(const std::string& job_path, const std::string& what) {
    HttpResponse run = Authed("POST", job_path + "/run", "{}");
    ASSERT_EQ(run.status, 200) << run.body;
    boost::json::object task = NextTask(job_path);
    ASSERT_FALSE(task.empty());
    std::printf("restic %s: run ended %s\n", what.c_str(), boost::json::serialize(task).c_str());
    EXPECT_EQ(task.at("status").as_string(), "fail") << what;
    const auto* hash = task.if_contains("snapshot_hash");
    EXPECT_TRUE(hash == nullptr || !hash->is_string() || hash->as_string().empty()) << what;
  }

  void ExpectGoodRun(const std::string& job_path, const std::string& what) {
    HttpResponse run = Authed("POST", job_path + "/run", "{}");
    ASSERT_EQ(run.status, 200) << run.body;
    boost::json::object task = NextTask(job_path);
    ASSERT_FALSE(task.empty());
    EXPECT_EQ(task.at("status").as_string(), "success")
        << "after " << what << ": " << boost::json::serialize(task);
  }

  bool mounted_ = false;
  std::int64_t last_task_ = 0;
};

TEST_F(ResticFaultsTest, FailedRunsAreFailuresAndTheNextRunSucceeds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a tmpfs";
  fs::create_directories(tmp_.Join("repo"));
  ASSERT_TRUE(Mount("256m", false)) << std::strerror(errno);
  mounted_ = true;

  // The space check reads the server's "left" figure as the space used:
  // an account that has used half its space lets these backups through.
  const int sandbox_port = std::stoi(api_.substr(api_.rfind(':') + 1));
  ASSERT_EQ(testing::Fetch(sandbox_port, "POST", "/_control/account",
                           {{"Content-Type", "application/json"}}, R"({"used_size":5368709120})")
                .status,
            200);
  auto agent = StartAgent();
  token_ = Login();
  ASSERT_FALSE(token_.empty());
  ASSERT_EQ(Authed("POST", "/v1/device/init", "{}").status, 200);
  fs::create_directories(tmp_.Join("data"));
  tmp_.Write("data/small.txt", "small\n");
  const std::string job_path = CreateAndRun("faults", tmp_.Join("data"));
  ASSERT_FALSE(job_path.empty());
  ASSERT_EQ(NextTask(job_path).at("status").as_string(), "success");

  // restic killed while it backs up 64 MB.
  WriteRandom(tmp_.Join("data/big1.bin"), 64 << 20);
  {
    HttpResponse run = Authed("POST", job_path + "/run", "{}");
    ASSERT_EQ(run.status, 200) << run.body;
    pid_t restic = 0;
    for (int i = 0; i < 3000 && restic == 0; ++i) {
      restic = ChildWith(agent->pid(), "backup");
      if (restic == 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(restic, 0) << "restic never started";
    std::this_thread::sleep_for(700ms);
    std::printf("killing restic %d\n", restic);
    ::kill(restic, SIGKILL);
    boost::json::object task = NextTask(job_path);
    ASSERT_FALSE(task.empty());
    std::printf("restic killed: run ended %s\n", boost::json::serialize(task).c_str());
    EXPECT_EQ(task.at("status").as_string(), "fail");
    // The agent tidies the repository after a killed run (unlock, prune);
    // the prune holds it exclusively for its while.
    for (int i = 0; i < 600 && ChildWith(agent->pid(), "prune") != 0; ++i) {
      std::this_thread::sleep_for(100ms);
    }
  }
  ExpectGoodRun(job_path, "restic killed");

  // An exclusive lock left by a restic that died (SIGKILL while it checks).
  {
    Child check("/usr/bin/restic", testing::ChildOptions{{"-r", tmp_.Join("repo"), "check"},
                                                         {{"RESTIC_PASSWORD", "repo-pass"}},
                                                         tmp_.path()});
    for (int i = 0; i < 1000 && fs::is_empty(tmp_.Join("repo/locks")); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(fs::is_empty(tmp_.Join("repo/locks")));
    check.KillGroup();
    check.Wait(10s);
  }
  ExpectFailedRun(job_path, "locked by a dead process");
  ExpectGoodRun(job_path, "locked by a dead process");

  // The disk fills: 32 MB of new data for a tmpfs with 8 MB left.
  WriteRandom(tmp_.Join("data/big2.bin"), 32 << 20);
  std::uintmax_t used = 0;
  for (const auto& e : fs::recursive_directory_iterator(tmp_.Join("repo"))) {
    if (e.is_regular_file()) used += e.file_size();
  }
  ASSERT_TRUE(Mount(std::to_string((used >> 20) + 8) + "m", true)) << std::strerror(errno);
  ExpectFailedRun(job_path, "disk full");
  ASSERT_TRUE(Mount("512m", true)) << std::strerror(errno);
  ExpectGoodRun(job_path, "disk full");
}

}  // namespace
}  // namespace korva
