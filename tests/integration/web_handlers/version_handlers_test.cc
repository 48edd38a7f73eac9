// The versions route in the running console, over the real job facade with
// an in-memory API server and a device service; restic's search is a
// stand-in that prints a given answer.
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "agent/host_device.h"
#include "bound_host.h"
#include "browse/versions.h"
#include "config/config.h"
#include "console_fixture.h"
#include "jobs/job_service.h"
#include "support/fake_api_server.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "web/handlers/routes.h"
#include "web/handlers/version_handlers.h"

namespace korva::testing {
namespace {

namespace bj = boost::json;

// Asks the versions route for the history of one path and compares the full answers. The job
// service supplies a job's runs from the fake API server, and FileVersions searches snapshots
// through a PrintingRun that gives one fixed JSON result. A version is reported where a run's
// snapshot hash meets a match for the path, so the task and the printed result both use kSnapshot,
// 64 hex digits like a full restic id. Start has to build the host and job service before the
// console, and TearDown releases them in reverse.
const std::string kSnapshot(64, 'a');

// Prints `output` and ends well.
class PrintingRun : public services::ListingRun {
 public:
  explicit PrintingRun(std::string output) : output_(std::move(output)) {}
  // The first read hands over the whole output and leaves an empty string behind, so the second
  // read reports the end.
  std::string Read() override { return std::exchange(output_, std::string()); }
  Status Wait() override { return OkStatus(); }

 private:
  std::string output_;
};

class VersionHandlersTest : public ::testing::Test {
 protected:
  // A console over a device bound as "dev-1", or over an unbound host.
  void Start(bool bound) {
    OpenHost(bound, tmp_, store_, api_, device_);
    // A fatal assertion inside a helper returns only from that helper. Without this check a failed
    // OpenHost would go on to dereference device_ below.
    if (::testing::Test::HasFatalFailure()) return;
    jobs_ = std::make_unique<services::JobServiceImpl>(api_, *device_);

    services::FileVersionsOptions o;
    o.repo = [] {
      config::RepoSection r;
      r.Endpoint = "/repo";
      return Result<config::RepoSection>(r);
    };
    o.tool.binary_path = [] { return Result<std::string>(std::string("/opt/restic")); };
    o.tool.environ = [](const restic::Repo&) { return std::vector<std::string>{}; };
    o.tool.start = [](const process::Options&) -> Result<std::unique_ptr<services::ListingRun>> {
      return std::unique_ptr<services::ListingRun>(std::make_unique<PrintingRun>(
          R"([{"matches":[{"path":"/data/a b.txt","type":"file","size":5,)"
          R"("mtime":"2024-03-05T17:04:09+08:00"},)"
          R"({"path":"/data/bad\ufffd\ufffd.txt","type":"file","size":3}],)"
          R"("hits":2,"snapshot":")" +
          kSnapshot + R"("}])"));
    };
    versions_ = std::make_unique<services::FileVersions>(std::move(o));

    web::ConsoleOptions c;
    c.routes = web::handlers::ConsoleRoutes(
        {.versions = web::handlers::VersionDeps{versions_.get(), jobs_.get(), device_.get()}});
    console_ = std::make_unique<TestConsole>(std::move(c));
  }
  void TearDown() override {
    // The console goes first because its routes hold plain pointers to the others; the job service
    // goes before the device it was built on.
    console_.reset();
    versions_.reset();
    jobs_.reset();
    device_.reset();
  }

  HttpResponse Get(const std::string& target) {
    return SignedFetch(console_->port(), "GET", target, {1, 2, "api-tok", "sk-browser"});
  }

  TempDir tmp_;
  config::Store store_;
  FakeApiServer api_;
  std::unique_ptr<agent::HostDevice> device_;
  std::unique_ptr<services::JobServiceImpl> jobs_;
  std::unique_ptr<services::FileVersions> versions_;
  std::unique_ptr<TestConsole> console_;
};

TEST_F(VersionHandlersTest, Contract) {
  Start(true);
  TaskResult t;
  t.JobID = 7;
  t.TaskID = 70;
  t.SnapshotHash = kSnapshot;
  // This becomes the version's "time", while "mtime" comes from the search result: 17:04:09+08:00
  // is answered as 09:04:09Z.
  t.CreatedAt = *Time::ParseRfc3339("2024-03-06T01:00:00Z");
  api_.PutTask(t);

  constexpr char kBad[] = R"({"errcode":100400,"errmsg":"参数错误"})";
  // The bytes %FF%FE each become one U+FFFD, so they match the two that restic printed. The
  // expected text spells them as EF BF BD outside the raw string, where the escapes take effect.
  // That file has no mtime and shows 1970. Job 8 has no task, so even a path the search prints is
  // not found for it.
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/v1/job/7/versions?path=/data/a%20b.txt", 200,
       R"({"errcode":0,"errmsg":"success","data":{"path":"/data/a b.txt","versions":[)"
       R"({"task_id":70,"snapshot_hash":")" +
           kSnapshot +
           R"(","time":"2024-03-06T01:00:00Z","size":5,)"
           R"("mtime":"2024-03-05T09:04:09Z","changed":true}],"unreadable":0}})"},
      // A name that is not UTF-8 is asked by its exact bytes; its text has
      // U+FFFD for them (as restic prints it), and the bytes come beside.
      {"/v1/job/7/versions?path=/data/bad%FF%FE.txt", 200,
       R"({"errcode":0,"errmsg":"success","data":{"path":"/data/bad)"
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       R"(.txt",)"
       R"("path_bytes":"/data/bad%FF%FE.txt","versions":[{"task_id":70,"snapshot_hash":")" +
           kSnapshot +
           R"(","time":"2024-03-06T01:00:00Z","size":3,)"
           R"("mtime":"1970-01-01T00:00:00Z","changed":true}],"unreadable":0}})"},
      {"/v1/job/x7/versions?path=/data/a%20b.txt", 400, kBad},
      {"/v1/job/7/versions", 400, kBad},
      {"/v1/job/7/versions?path=", 400, kBad},
      {"/v1/job/7/versions?path=data/a.txt", 400, kBad},
      {"/v1/job/7/versions?path=/data/a%00b.txt", 400, kBad},
      {"/v1/job/7/versions?path=/data/none.txt", 404,
       R"({"errcode":100404,"errmsg":"路径/data/none.txt未找到"})"},
      // Another job's runs are not searched.
      {"/v1/job/8/versions?path=/data/a%20b.txt", 404,
       R"({"errcode":100404,"errmsg":"路径/data/a b.txt未找到"})"},
      {"/v1/job/8/versions?path=/data/bad%FF.txt", 404,
       "{\"errcode\":100404,\"errmsg\":\"路径/data/bad\xEF\xBF\xBD.txt未找到\"}"},
  };
  for (const Case& c : cases) {
    HttpResponse r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }

  // The API server's failure is answered as the other job routes answer it.
  api_.FailOperation("Tasks", Error(code::kInternal, "api down"));
  HttpResponse r = Get("/v1/job/7/versions?path=/data/a%20b.txt");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"errcode":100500,"errmsg":"api down"})");
}

TEST_F(VersionHandlersTest, AnUnboundHostHasNoVersions) {
  Start(false);
  HttpResponse r = Get("/v1/job/7/versions?path=/data/a.txt");
  // The missing binding is reported instead of a path that was not found.
  EXPECT_EQ(r.body, R"({"errcode":100500,"errmsg":"设备未初始化"})");
}

}  // namespace
}  // namespace korva::testing
