// korva-sandbox started as a program, driven through the agent's own API
// server client: a whole device life from login to removed snapshots, and
// the state kept in its state file across restarts.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "agent/heartbeat.h"
#include "apiserver/api_server_service_impl.h"
#include "common/crypto.h"
#include "common/json.h"
#include "device/device_values.h"
#include "rest/simple_rest.h"
#include "support/captcha_login.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace korva {
namespace {

namespace bj = boost::json;
using testing::Child;
using testing::ChildOptions;

// These tests start korva-sandbox as a child process and talk to it over HTTP: api_ makes the
// calls an agent makes, while Control uses the program's own endpoints to inject failures, change
// the account and read its log or state. StartSandbox has to succeed before either is used,
// because it sets the address and builds the clients. Each test has its own directory and program,
// so nothing carries over between tests. SandboxStateTest adds a state file in that directory and
// restarts the program on it, comparing what is answered before and after.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override { StartSandbox(); }

  // Starts the program with these arguments added, and waits until it
  // serves (its new address in url_).
  void StartSandbox(std::vector<std::string> extra = {}) {
    ChildOptions o;
    // Port 0 lets the system pick a free port, so the address has to be read from the output. The
    // storage size of 1000 is the base for the sizes checked later, such as 700 left after a
    // backup of 300.
    o.args = {"--listen", "127.0.0.1:0", "--password",      "pw-1",           "--admin-password",
              "pw-2",     "--repo",      dir_.Join("repo"), "--storage-size", "1000"};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    // The new program starts before the old Child object is destroyed. With a shared state file
    // the old program must therefore have ended already, which Restart waits for.
    child_ = std::make_unique<Child>(testing::BuildDir() + "/korva-sandbox", o);
    std::regex listening("listening on (http://127\\.0\\.0\\.1:[0-9]+)");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::smatch m;
    // The match holds iterators into this string, so it lives outside the loop and stays unchanged
    // until the address is copied into url_.
    std::string out;
    while (std::chrono::steady_clock::now() < deadline) {
      out = child_->Stdout();
      if (std::regex_search(out, m, listening)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Searches once more so that a timeout fails here with both streams shown. A fatal failure
    // during SetUp keeps the test body from running.
    ASSERT_TRUE(std::regex_search(out, m, listening)) << out << child_->Stderr();
    url_ = m[1];
    // A new client each time: no connection to an earlier program is kept.
    api_.reset();
    // api_ was given a reference to the client, so it is dropped before the client is replaced.
    // The address is passed as a function that reads url_ when called.
    client_ = std::make_unique<rest::HttpClient>();
    api_ = std::make_unique<apiserver::ApiServerServiceImpl>([this] { return url_; }, *client_);
  }

  // Sends one request below /_control/ and unwraps the "data" member of the answer. The body is
  // used by POST alone. An answer that is no object gives a null value, and a failed request is
  // recorded without ending the test.
  bj::value Control(const std::string& method, const std::string& what, bj::object body = {}) {
    rest::SimpleRest r(url_ + "/_control/" + what, *client_);
    if (method == "POST") r.Body(body).Post();
    if (method == "GET") r.Get();
    if (method == "DELETE") r.Delete();
    bj::value out;
    EXPECT_TRUE(r.Result(out).ok());
    return out.is_object() ? out.at("data") : bj::value();
  }

  testing::TempDir dir_;
  std::unique_ptr<Child> child_;
  std::string url_;
  // Declared before api_, so it is destroyed after the object that refers to it.
  std::unique_ptr<rest::HttpClient> client_;
  std::unique_ptr<apiserver::ApiServerServiceImpl> api_;
};

TEST_F(SandboxTest, LoginNeedsTheCodeItHandedOutOnceAndTheRightPassword) {
  // A missing captcha is recorded as a failure and replaced by an empty one, since a lambda that
  // returns a value can't use ASSERT_TRUE.
  auto code = [this] {
    std::optional<apiserver::Captcha> c = api_->GenerateCaptcha();
    EXPECT_TRUE(c.has_value());
    return c.value_or(apiserver::Captcha{});
  };
  // Folds a login result into one string, code then message, so that a mismatch shows both; a
  // login that went through reads "accepted".
  auto refused = [](const Result<TokenData>& r) {
    return r.ok() ? std::string("accepted")
                  : std::to_string(r.error().Errcode) + " " + r.error().Errmsg;
  };
  apiserver::Captcha first = code();
  std::string id = first["captcha_id"], value = first["captcha_image"];
  // The sandbox puts the four characters of the code itself where an image would be, which lets
  // the test answer it.
  ASSERT_EQ(value.size(), 4u);
  // Differs from the real code in every case: "0000", or "0001" when the code is "0000".
  std::string wrong = value == "0000" ? "0001" : "0000";
  const std::string kWrongCode = "100400 验证码错误";
  // The password is right in these first attempts, so the refusal can only come from the code.
  EXPECT_EQ(refused(api_->Login("demo", "pw-1", id, wrong, "humanViaDevice", "")), kWrongCode);
  // A code answers one attempt, wrong or right.
  EXPECT_EQ(refused(api_->Login("demo", "pw-1", id, value, "humanViaDevice", "")), kWrongCode);
  EXPECT_EQ(refused(api_->Login("demo", "pw-1", "unknown", "1234", "humanViaDevice", "")),
            kWrongCode);
  EXPECT_EQ(refused(api_->Login("demo", "pw-1", "", "", "humanViaDevice", "")), kWrongCode);
  // With a usable code the password decides, and its refusal has a message of its own.
  EXPECT_EQ(refused(testing::LoginWithCode(*api_, "demo", "wrong")), "100400 用户名或密码错误");
  EXPECT_EQ(refused(testing::LoginWithCode(*api_, "demo", "pw-1")), "accepted");
}

TEST_F(SandboxTest, DeviceLifeFromLoginToRemovedSnapshot) {
  EXPECT_EQ(testing::LoginWithCode(*api_, "demo", "wrong").error().Errcode, 100400);
  auto admin = testing::LoginWithCode(*api_, "admin", "pw-2");
  ASSERT_TRUE(admin.ok());
  EXPECT_NE(std::find(admin->Roles.begin(), admin->Roles.end(), "tenant:admin"),
            admin->Roles.end());
  auto login = testing::LoginWithCode(*api_, "demo", "pw-1");
  ASSERT_TRUE(login.ok());
  // Two tokens are in play: this one belongs to the user and binds the device, and the one
  // InitDevice returns is used for the device's jobs and tasks.
  const std::string user_token = login->Token;

  DeviceInfo info;
  info.DeviceUUID = "dev-1";
  info.Hostname = "h";
  auto init = api_->InitDevice(user_token, info);
  ASSERT_TRUE(init.ok()) << init.error().Errmsg;
  EXPECT_EQ(init->DeviceUUID, "dev-1");
  EXPECT_EQ(init->RepoConfig.Endpoint, dir_.Join("repo"));
  EXPECT_EQ(init->RepoConfig.SignatureVersion(), "S3v4");
  EXPECT_FALSE(init->RepoConfig.RepoPassword.empty());
  // The issued keys work together: sealed with one, opened with the other.
  auto sealed = crypto::RSAEncrypt(init->RepoConfig.PublicKey, "secret");
  ASSERT_TRUE(sealed.ok()) << sealed.error().Errmsg;
  // The private key comes beside RepoConfig and the public one inside it, so this checks that the
  // two separate fields form a pair.
  auto opened = crypto::RSADecrypt(init->PrivateKey, *sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().Errmsg;
  EXPECT_EQ(*opened, "secret");
  const std::string token = init->Token;

  EXPECT_TRUE(api_->GetDeviceByUUID(token, "dev-1").ok());
  // An unknown device and an unknown token are told apart: 100404 for the first, 100401 for the
  // second.
  EXPECT_EQ(api_->GetDeviceByUUID(token, "nope").error().Errcode, 100404);
  EXPECT_EQ(api_->GetDeviceByUUID("bad-token", "dev-1").error().Errcode, 100401);
  EXPECT_EQ(api_->GetDevices(user_token, login->UserID, 1, 10)->TotalCount, 1);
  EXPECT_EQ(api_->GetUser(user_token, login->UserID)->Username, "demo");
  auto refreshed = api_->RefreshToken(token);
  ASSERT_TRUE(refreshed.ok());
  // The calls below go on with the earlier token, so a refresh must not end it.
  EXPECT_NE(refreshed->Token, token);

  CreateJobReqForApiServer req;
  req.DeviceUUID = "dev-1";
  req.JobName = "docs";
  req.JobType = "file";
  req.Source = {"/data"};
  req.ScheduleType = "interval";
  req.CronInterval = "30";
  auto job = api_->CreateJob(token, req);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->Version, 1);
  // The source goes in as a list and comes back as JSON text.
  EXPECT_EQ(job->Source, R"(["/data"])");
  // Only the status is set. The change raises the version from 1 to 2, and the deletion further
  // down raises it to 3.
  JobUpdateReq off;
  off.JobStatus = "disabled";
  ASSERT_TRUE(api_->UpdateJob(token, job->ID, off).ok());
  auto changed = api_->Job(token, job->ID);
  EXPECT_EQ(changed->Version, 2);
  EXPECT_FALSE(changed->IsEnabled);
  auto jobs = api_->Jobs(token, "dev-1", 1, 5);
  ASSERT_TRUE(jobs.ok());
  EXPECT_EQ(jobs->TotalCount, 1);

  auto task = api_->CreateTask(token, job->ID);
  ASSERT_TRUE(task.ok());
  EXPECT_EQ(task->Status, "running");
  TaskResultWithErrcode report;
  report.TaskID = task->ID;
  report.JobID = job->ID;
  report.Status = "success";
  report.SnapshotHash = "snap1";
  // These bytes count against the account: 1000 less 300 leaves the 700 checked below.
  report.NewDataSize = 300;
  report.Progress = 100;
  ASSERT_TRUE(api_->ReportTask(token, report).ok());
  EXPECT_EQ(api_->Task(token, task->ID)->SnapshotHash, "snap1");
  EXPECT_EQ(api_->Tasks(token, job->ID, 1, 20)->TotalCount, 1);
  EXPECT_EQ(api_->GetUserStorageBackend(token, login->UserID)->AvailableStorageSize, 700);

  // Deleting puts the task on the device's list of deleted tasks, still with its snapshot hash. It
  // stays there until the device reports the removal, after which the list is empty.
  ASSERT_TRUE(api_->DeleteTask(token, task->ID).ok());
  auto deleted = api_->GetDeletedTasks(token, "dev-1", 0, 1);
  ASSERT_TRUE(deleted.ok());
  ASSERT_EQ(deleted->size(), 1u);
  EXPECT_EQ(deleted->at(0).SnapshotHash, "snap1");
  ASSERT_TRUE(api_->ReportDeletedTaskResult(token, task->ID, DeletedTaskResult{300}).ok());
  EXPECT_TRUE(api_->GetDeletedTasks(token, "dev-1", 0, 1)->empty());

  ASSERT_TRUE(api_->DeleteJob(token, job->ID).ok());
  // A deleted job can still be read; it is marked Deleted rather than missing.
  auto gone = api_->Job(token, job->ID);
  EXPECT_TRUE(gone->Deleted);
  EXPECT_EQ(gone->Version, 3);
  EXPECT_EQ(api_->CheckUpdate(token)->VersionNumber, "v1.5.0");

  // The request log shows what the agent sent.
  bj::value log = Control("GET", "requests");
  // Without this flag the loop would pass on a log that lacks the report.
  bool saw_report = false;
  for (const auto& r : log.as_array()) {
    if (r.at("method").as_string() == "PUT" &&
        r.at("path").as_string() == "/v1/task/" + std::to_string(task->ID)) {
      saw_report = true;
      EXPECT_FALSE(r.at("headers").as_object().contains("User-Agent"));
    }
    // Requests to /_control/ hold no such part, so this also shows that they stay out of the log.
    EXPECT_NE(r.at("path").as_string().find("/v1/"), std::string::npos);
  }
  EXPECT_TRUE(saw_report);
}

TEST_F(SandboxTest, InjectedFailuresAndTheFrozenAccount) {
  auto login = testing::LoginWithCode(*api_, "demo", "pw-1");
  ASSERT_TRUE(login.ok());
  DeviceInfo info;
  info.DeviceUUID = "dev-2";
  ASSERT_TRUE(api_->InitDevice(login->Token, info).ok());

  // The next GET of /v1/jobs gets this answer in place of the real one; "times" limits it to a
  // single request.
  Control("POST", "fail",
          bj::object{{"method", "GET"},
                     {"path", "/v1/jobs"},
                     {"status", 503},
                     {"body", R"({"errcode":100503,"errmsg":"busy"})"},
                     {"times", 1}});
  auto failed = api_->Jobs(login->Token, "dev-2", 1, 20);
  ASSERT_FALSE(failed.ok());
  // Code and text are those of the injected body, not the HTTP status 503.
  EXPECT_EQ(failed.error(), [] {
    Error e(100503, "busy");
    e.VisualScope = 0;
    return e;
  }());
  EXPECT_TRUE(api_->Jobs(login->Token, "dev-2", 1, 20).ok());  // only once

  // The heartbeat works on process-wide device values. The id is set before the first ping, and
  // the status is cleared so that "ok" can only come from the answer.
  services::SetMydevicesuuid("dev-2");
  services::SetUserStatus("");
  {
    agent::Heartbeat hb([this] { return url_; });
    EXPECT_EQ(hb.PingOnce(), agent::Heartbeat::Step::kAnswered);
    EXPECT_EQ(services::UserStatus(), "ok");
    EXPECT_EQ(services::UserSize(), 1000);
    // "user_left_size" carries the bytes the account uses.
    EXPECT_EQ(services::UserUseSize(), 0);
    // The change reaches the device values with the next ping, so each account change is followed
    // by one before the values are read.
    Control("POST", "account", bj::object{{"used_size", 300}});
    EXPECT_EQ(hb.PingOnce(), agent::Heartbeat::Step::kAnswered);
    EXPECT_EQ(services::UserSize(), 1000);
    EXPECT_EQ(services::UserUseSize(), 300);
    // A frozen account is still answered, so the step stays kAnswered and only the user status
    // tells the difference.
    Control("POST", "account", bj::object{{"frozen", true}});
    EXPECT_EQ(hb.PingOnce(), agent::Heartbeat::Step::kAnswered);
    EXPECT_EQ(services::UserStatus(), "notok");
  }
}

// The state file: everything a device and its user were given survives the
// program's end, however it ends, and ids go on after the old ones.
class SandboxStateTest : public SandboxTest {
 protected:
  // Replaces the base SetUp instead of calling it, so that one program is started, with the state
  // file from the outset.
  void SetUp() override { StartSandbox({"--state", StateFile()}); }
  std::string StateFile() { return dir_.Join("state.db"); }

  // Ends the program (a kill or a clean stop) and starts it again on the
  // same file.
  void Restart(int signal) {
    ASSERT_EQ(::kill(child_->pid(), signal), 0);
    // The state file must be free before the next start, so the end of the old program is awaited
    // here.
    std::optional<int> status = child_->Wait(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << "did not end";
    // Child gives a death by signal as the negative signal number, so a kill reads -9. SIGTERM
    // must lead to a normal exit with 0.
    EXPECT_EQ(*status, signal == SIGKILL ? -SIGKILL : 0) << child_->Stderr();
    // The new program listens on a new port, and url_, client_ and api_ are replaced with it.
    // Tokens and ids the test holds are plain values and are used again.
    StartSandbox({"--state", StateFile()});
  }

  bj::value State() { return Control("GET", "state"); }
};

TEST_F(SandboxStateTest, KeepsTokensDevicesJobsAndTasksAndNeverReusesAnId) {
  auto login = testing::LoginWithCode(*api_, "demo", "pw-1");
  ASSERT_TRUE(login.ok());
  DeviceInfo info;
  info.DeviceUUID = "dev-1";
  info.Hostname = "h";
  auto init = api_->InitDevice(login->Token, info);
  ASSERT_TRUE(init.ok()) << init.error().Errmsg;
  const std::string token = init->Token;
  CreateJobReqForApiServer req;
  req.DeviceUUID = "dev-1";
  req.JobName = "docs";
  req.JobType = "file";
  req.Source = {"/data"};
  req.ScheduleType = "interval";
  req.CronInterval = "30";
  auto job = api_->CreateJob(token, req);
  ASSERT_TRUE(job.ok());
  // An update after the creation, so the file has to hold the later name and not just the first
  // one.
  JobUpdateReq rename;
  rename.JobName = "papers";
  ASSERT_TRUE(api_->UpdateJob(token, job->ID, rename).ok());
  auto run = api_->CreateTask(token, job->ID);
  ASSERT_TRUE(run.ok());
  TaskResultWithErrcode report;
  report.TaskID = run->ID;
  report.JobID = job->ID;
  report.Status = "success";
  report.SnapshotHash = "snap1";
  report.NewDataSize = 300;
  report.Progress = 100;
  report.Log = "done";
  ASSERT_TRUE(api_->ReportTask(token, report).ok());
  // This task takes the highest id so far and is then removed, which shows later that ids go on
  // from it even though its task is gone.
  auto removed = api_->CreateTask(token, job->ID);
  ASSERT_TRUE(removed.ok());
  ASSERT_TRUE(api_->DeleteTask(token, removed->ID).ok());
  ASSERT_TRUE(api_->ReportDeletedTaskResult(token, removed->ID, DeletedTaskResult{42}).ok());

  const bj::value state = State();
  // The removed task stays in the state, so there are two here, while the list the client gets
  // after the restart counts one.
  ASSERT_EQ(state.at("tasks").as_array().size(), 2u);
  const bj::value run_seen = json::ToJson(*api_->Task(token, run->ID));
  std::int64_t last_id = removed->ID;

  // Killed: each answered request was already in the file.
  Restart(SIGKILL);
  // Compares the whole state at once, so a record lost or altered by the kill shows up even if no
  // call below reads it.
  EXPECT_EQ(State(), state);
  EXPECT_EQ(json::ToJson(*api_->Task(token, run->ID)), run_seen);
  EXPECT_EQ(api_->GetUser(login->Token, login->UserID)->Username, "demo");
  EXPECT_EQ(api_->Job(token, job->ID)->JobName, "papers");
  EXPECT_EQ(api_->Tasks(token, job->ID, 1, 20)->TotalCount, 1);
  EXPECT_TRUE(api_->GetDeletedTasks(token, "dev-1", 0, 1)->empty());
  auto second = api_->CreateJob(token, req);
  ASSERT_TRUE(second.ok());
  // Jobs and tasks draw from one sequence: if the removed task had id 7, this job gets 8 and the
  // task after the next restart gets 9.
  EXPECT_EQ(second->ID, last_id + 1);
  last_id = second->ID;

  // Stopped cleanly, then a device bound again keeps its id.
  Restart(SIGTERM);
  auto again = api_->InitDevice(login->Token, info);
  ASSERT_TRUE(again.ok());
  // The same device UUID finds its old record. Binding it again also uses up no id, as the next
  // task's id shows.
  EXPECT_EQ(again->DeviceID, init->DeviceID);
  auto next = api_->CreateTask(again->Token, second->ID);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->ID, last_id + 1);
  EXPECT_EQ(State().at("jobs").as_array().size(), 2u);
}

TEST_F(SandboxStateTest, ASecondProgramOnTheSameFileIsRefused) {
  // The program from SetUp is still running and holds the state file. The second one asks for its
  // own free port, so the port can't be the reason it is refused.
  ChildOptions o;
  o.args = {"--listen", "127.0.0.1:0", "--password", "pw-1", "--state", StateFile()};
  Child second(testing::BuildDir() + "/korva-sandbox", o);
  std::optional<int> status = second.Wait(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value()) << "a second program served the same file";
  EXPECT_EQ(*status, 1);
  // The refusal has to name the file, so that whoever started the program can tell the cause.
  EXPECT_NE(second.Stderr().find("state.db"), std::string::npos) << second.Stderr();
  // The first one still answers.
  EXPECT_TRUE(testing::LoginWithCode(*api_, "demo", "pw-1").ok());
}

}  // namespace
}  // namespace korva
