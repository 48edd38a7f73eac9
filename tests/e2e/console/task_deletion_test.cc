// Deleting a task from the console with the real programs: the agent removes
// the task's snapshot from the repository and reports it to the server.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "common/process.h"
#include "support/captcha_login.h"
#include "support/http_client.h"

namespace korva {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleLogin;
using testing::Fetch;
using testing::HttpResponse;
namespace bj = boost::json;

// Makes two backups of one job, deletes the first task through the console, and checks the result
// in two places: the sandbox server's task record and the repository's own snapshot list. RunToEnd
// starts a run and polls until it finishes; the task it returns supplies the id to delete, the
// size to compare and the snapshot that must survive. ServerTask is polled after the deletion, and
// the repository is read once the server's record says the removal is done.
class TaskDeletionE2ETest : public testing::AgentE2ETest {
 protected:
  // Takes the digits after the last colon, so an address ending in ":8080" gives 8080.
  int SandboxPort() { return std::stoi(api_.substr(api_.rfind(':') + 1)); }

  // The sandbox's record of a task (empty when it has none).
  bj::object ServerTask(std::int64_t id) {
    // This asks the sandbox directly, not through the agent, so it shows what the server really
    // recorded.
    HttpResponse r = Fetch(SandboxPort(), "GET", "/_control/state");
    bj::value v = Data(r);
    if (!v.is_object()) return {};
    for (const bj::value& t : v.at("tasks").as_array()) {
      if (t.at("id").to_number<std::int64_t>() == id) return t.as_object();
    }
    return {};
  }

  // The short ids of the repository's snapshots.
  std::vector<std::string> Snapshots() {
    return testing::ResticSnapshotIds(
        {"RESTIC_REPOSITORY=" + tmp_.Join("repo"), "RESTIC_PASSWORD=repo-pass"});
  }

  // Runs the job from the console and answers its newest finished task.
  bj::object RunToEnd(const std::string& job_path, std::int64_t after_task) {
    // EXPECT is used because ASSERT needs a function returning void; polling goes on even if the
    // run was refused.
    HttpResponse run = Authed("POST", job_path + "/run", "{}");
    EXPECT_EQ(run.status, 200) << run.body;
    // The sleep sits in the loop's step, so the continue below also waits 200 ms before asking
    // again.
    for (auto deadline = std::chrono::steady_clock::now() + 120s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
      bj::value data = Data(Authed("GET", job_path + "/tasks"));
      // The list may come bare or inside a "data" member; the pointer refers into `data`, which
      // must outlive it.
      const bj::value* list = data.is_object() ? data.as_object().if_contains("data") : &data;
      if (list == nullptr || !list->is_array()) continue;
      for (const bj::value& t : list->as_array()) {
        const std::string status(t.at("status").as_string());
        // Ids up to after_task belong to earlier runs; without this check the second call could
        // return the first run's finished task at once.
        if (t.at("task_id").to_number<std::int64_t>() > after_task &&
            (status == "success" || status == "fail")) {
          return t.as_object();
        }
      }
    }
    ADD_FAILURE() << "the run did not finish";
    return {};
  }
};

TEST_F(TaskDeletionE2ETest, DeletingATaskRemovesItsSnapshot) {
  auto agent = StartAgent();
  HttpResponse login = ConsoleLogin(console_port_, "demo", "demo-pass");
  bj::value session = Data(login);
  ASSERT_TRUE(session.is_object()) << login.body;
  token_ = std::string(session.at("token").as_string());
  HttpResponse bind = Authed("POST", "/v1/device/init", "{}");
  ASSERT_EQ(bind.status, 200) << bind.body;

  tmp_.Write("data/a.txt", "first\n");
  bj::object job;
  job["job_name"] = "deletion";
  job["job_type"] = "file";
  job["source"] = bj::array{bj::value(tmp_.Join("data"))};
  job["schedule_type"] = "none";
  HttpResponse created = Authed("POST", "/v1/job", bj::serialize(job));
  ASSERT_EQ(created.status, 200) << created.body;
  std::int64_t job_id = 0;
  bj::value jobs = Data(Authed("GET", "/v1/jobs"));
  const bj::value* list = jobs.is_object() ? jobs.as_object().if_contains("data") : &jobs;
  ASSERT_TRUE(list != nullptr && list->is_array()) << bj::serialize(jobs);
  for (const bj::value& j : list->as_array()) {
    if (j.at("job_name").as_string() == "deletion") job_id = j.at("id").to_number<std::int64_t>();
  }
  // 0 stands for "not found", so the job path is never built from a missing id.
  ASSERT_NE(job_id, 0) << bj::serialize(jobs);
  const std::string job_path = "/v1/job/" + std::to_string(job_id);

  bj::object first = RunToEnd(job_path, 0);
  ASSERT_EQ(first["status"].as_string(), "success") << bj::serialize(first);
  // New content gives the second run a snapshot that differs from the first.
  tmp_.Write("data/b.txt", std::string(32 * 1024, 'b'));
  bj::object second = RunToEnd(job_path, first["task_id"].to_number<std::int64_t>());
  ASSERT_EQ(second["status"].as_string(), "success") << bj::serialize(second);
  ASSERT_EQ(Snapshots().size(), 2u);

  const std::int64_t task_id = first["task_id"].to_number<std::int64_t>();
  HttpResponse deleted = Authed("DELETE", "/v1/task/" + std::to_string(task_id));
  ASSERT_EQ(deleted.status, 200) << deleted.body;

  bj::object record;
  // The removal may finish after the DELETE is answered, so this waits up to 600 pauses of 100 ms,
  // about a minute plus request time.
  for (int i = 0; i < 600; ++i) {
    record = ServerTask(task_id);
    if (!record.empty() && record["backend_deleted"].as_bool()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(!record.empty() && record["backend_deleted"].as_bool()) << agent->Stderr();
  // The space reported as freed must equal what the first run said it added.
  EXPECT_EQ(record["free_size"].to_number<std::int64_t>(),
            first["new_data_size"].to_number<std::int64_t>());
  // Comparing the whole list proves both that the first snapshot is gone and that the second was
  // kept.
  EXPECT_EQ(Snapshots(),
            (std::vector<std::string>{std::string(second["snapshot_hash"].as_string())}));
}

}  // namespace
}  // namespace korva
