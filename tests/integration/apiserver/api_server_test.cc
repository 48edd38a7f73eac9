// Every operation against a real local HTTP server: what went over the wire
// and what was decoded from the answer.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "apiserver/api_server_service_impl.h"
#include "local_server.h"

namespace korva::apiserver {
namespace {

namespace bj = boost::json;
using testing::LocalServer;

// The data is pasted in as raw JSON, so "null" and "[]" are valid arguments. A negative total
// leaves total_count out altogether, while 0 would be sent as 0.
std::string Envelope(const std::string& data, int total = -1) {
  std::string out = R"({"errcode":0,"errmsg":"success","data":)" + data;
  if (total >= 0) out += R"(,"total_count":)" + std::to_string(total);
  return out + "}";
}

// Each test gets its own server, HTTP client and service. The server gives every request the same
// answer, the one set last, so a test first sets the answer, then calls the operation and, where
// it matters, looks at what the server recorded.
class ApiServerTest : public ::testing::Test {
 protected:
  void SetAnswer(int status, std::string body) {
    // The handler reads status and body on the server's threads; the lock keeps it from seeing one
    // of them new and the other old.
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(body);
  }

  // Declared before the server, so these members exist before its handler can run and are
  // destroyed only after the server is gone.
  std::mutex mu_;
  int status_ = 200;
  std::string answer_;
  std::string base_suffix_;
  LocalServer server_{[this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    res.status = status_;
    res.set_content(answer_, "application/json");
  }};
  // Destroyed before the server, so no keep-alive connection holds it.
  rest::HttpClient client_{rest::ClientOptions{std::chrono::seconds(10), 1 << 20,
                                               rest::Routing{rest::Routing::Kind::kDirect, ""}}};
  // The base URL is passed as a function, not as text, so a test can still set base_suffix_ after
  // the service has been built.
  ApiServerServiceImpl api_{[this] { return server_.url() + base_suffix_; }, client_};
};

// One row of the operation table: the call to make, the request the server must see, the answer it
// gives and the result expected from decoding it. Calls return text so that operations with
// different result types fit into one table.
struct OpCase {
  std::string name;
  std::function<std::string(ApiServerService&)> call;  // summary of the result
  std::string method, path, query;
  // False for the DELETE and PUT operations in the table and true for the GET and POST ones; the
  // header must then be absent, not merely different.
  bool user_agent;
  // False for the captcha and the login, which take no token.
  bool authorized;
  std::string body;    // expected JSON body, empty: none
  std::string answer;  // what the server answers with status 200
  std::string want;    // expected summary
};

// Gives an empty string on success, because callers use it only in the failing branch. The
// overload for Status has no value to show and therefore says "ok".
template <class T>
std::string Err(const korva::Result<T>& r) {
  return r.ok() ? "" : "error " + std::to_string(r.error().Errcode) + " " + r.error().Errmsg;
}
std::string Err(const Status& s) {
  return s.ok() ? "ok" : "error " + std::to_string(s.error().Errcode) + " " + s.error().Errmsg;
}

std::vector<OpCase> Cases() {
  // The request objects are captured by value in the lambdas below, which are called after this
  // function has returned.
  CreateJobReqForApiServer job;
  job.DeviceUUID = "dev-1";
  job.JobName = "docs";
  job.JobType = "file";
  job.Source = {"/data", "/etc"};
  job.ScheduleType = "interval";
  job.CronInterval = "30";
  job.Pwd = "db-secret";

  DeviceInfo device;
  device.DeviceUUID = "dev-1";
  device.Hostname = "host-a";
  device.OsPlatform = "debian";
  device.OsFamily = "debian";
  device.OsVersion = "12";

  TaskResultWithErrcode report;
  // The task id is not passed separately to ReportTask; it has to reach the path /v1/task/77 from
  // this field.
  report.TaskID = 77;
  report.JobID = 5;
  report.Progress = 100;
  report.Status = "success";
  report.Errmsg = "success";
  report.SnapshotHash = "abc123";
  report.NewDataSize = 1024;

  JobUpdateReq update;
  update.JobStatus = "disabled";

  // The source is a list encoded as text inside the JSON, hence the escaped quotes.
  const std::string job_json =
      R"({"id":5,"job_name":"docs","version":3,"deleted":true,"source":"[\"/data\"]","created_at":"2024-01-02T03:04:05Z"})";
  const std::string task_json =
      R"({"task_id":77,"job_id":5,"status":"success","snapshot_hash":"abc123","new_data_size":1024,"progress":100})";

  return {
      {"CheckUpdate",
       [](ApiServerService& a) {
         auto r = a.CheckUpdate("tok");
         return r.ok() ? r->VersionNumber + " " + r->LinuxPackage : Err(r);
       },
       "GET", "/v1/version/check_update", "version=v1.5.0", true, true, "",
       Envelope(R"({"id":3,"version_number":"v1.6.0","linux_package":"http://x/p.tar.gz"})"),
       "v1.6.0 http://x/p.tar.gz"},
      {"CreateJob",
       [job](ApiServerService& a) {
         // The expected body comes from the same Serialize function, so this row checks that the
         // whole job is sent, not how its fields are spelled. Rows with a literal body, such as
         // CreateTask, check the names as well.
         auto r = a.CreateJob("tok", job);
         return r.ok() ? std::to_string(r->ID) + " " + r->JobName : Err(r);
       },
       "POST", "/v1/job", "", true, true, json::Serialize(job), Envelope(job_json), "5 docs"},
      {"CreateTask",
       [](ApiServerService& a) {
         auto r = a.CreateTask("tok", 5);
         return r.ok() ? std::to_string(r->ID) + " " + std::to_string(r->DeviceID) + " " + r->Status
                       : Err(r);
       },
       "POST", "/v1/task", "", true, true, R"({"job_id":5})",
       Envelope(R"({"id":77,"device_id":9,"backup_job_id":5,"status":"running"})"), "77 9 running"},
      {"DeleteJob", [](ApiServerService& a) { return Err(a.DeleteJob("tok", 5)); }, "DELETE",
       "/v1/job/5", "", false, true, "", Envelope("null"), "ok"},
      {"DeleteTask", [](ApiServerService& a) { return Err(a.DeleteTask("tok", 77)); }, "DELETE",
       "/v1/task/77", "", false, true, "", Envelope("null"), "ok"},
      {"GenerateCaptcha",
       [](ApiServerService& a) {
         auto r = a.GenerateCaptcha();
         // A captcha result carries no error to report, so a failure shows up as "none".
         return r ? (*r)["captcha_id"] + " " + (*r)["captcha_image"] : std::string("none");
       },
       "GET", "/v1/captcha", "", true, false, "",
       Envelope(R"({"captcha_id":"c1","captcha_image":"data:image/png;base64,AAA"})"),
       "c1 data:image/png;base64,AAA"},
      {"GetDeletedTasks",
       [](ApiServerService& a) {
         // The space in "dev 1" must arrive as "+" in the query, and page 0 must go out unchanged.
         auto r = a.GetDeletedTasks("tok", "dev 1", 0, 1);
         return r.ok() ? std::to_string(r->size()) + " " + std::to_string(r->at(0).TaskID) : Err(r);
       },
       "GET", "/v1/tasks/deleted", "device_uuid=dev+1&page=0&per_page=1", true, true, "",
       Envelope("[" + task_json + "]", 1), "1 77"},
      {"GetDeviceByUUID",
       [](ApiServerService& a) {
         auto r = a.GetDeviceByUUID("tok", "dev-1");
         return r.ok() ? r->DeviceUUID + " " + r->Hostname : Err(r);
       },
       "GET", "/v1/device/dev-1", "", true, true, "",
       Envelope(R"({"device_uuid":"dev-1","hostname":"host-a"})"), "dev-1 host-a"},
      {"GetDevices",
       [](ApiServerService& a) {
         // The query expected here holds only the user id, without page and page size. The total
         // of 12 comes from the envelope, although the list has two entries.
         auto r = a.GetDevices("tok", 42, 3, 10);
         return r.ok() ? std::to_string(r->TotalCount) + " " + r->Data.at(1).Hostname : Err(r);
       },
       "GET", "/v1/devices", "user_id=42", true, true, "",
       Envelope(R"([{"device_id":1,"hostname":"a"},{"device_id":2,"hostname":"b"}])", 12), "12 b"},
      {"GetUser",
       [](ApiServerService& a) {
         auto r = a.GetUser("tok", 42);
         return r.ok() ? r->Username + " " + std::to_string(r->UsedStorageSize) : Err(r);
       },
       "GET", "/v1/user/42", "", true, true, "",
       Envelope(R"({"user_id":42,"username":"ann","used_size":300})"), "ann 300"},
      {"GetUserStorageBackend",
       [](ApiServerService& a) {
         // The answer is a list, of which the first entry counts: 900 and not 1.
         auto r = a.GetUserStorageBackend("tok", 42);
         return r.ok() ? std::to_string(r->AvailableStorageSize) : Err(r);
       },
       "GET", "/v1/user/42/backends", "", true, true, "",
       Envelope(R"([{"available_storage_size":900},{"available_storage_size":1}])"), "900"},
      {"GetUserStorageBackendEmpty",
       [](ApiServerService& a) {
         // An empty list is a success with zero values, not an error.
         auto r = a.GetUserStorageBackend("tok", 42);
         return r.ok() ? std::to_string(r->AvailableStorageSize) + " " +
                             std::to_string(r->UserStorageBackendID)
                       : Err(r);
       },
       "GET", "/v1/user/42/backends", "", true, true, "", Envelope("[]"), "0 0"},
      {"InitDevice",
       [device](ApiServerService& a) {
         // The only row with a different token, so that the header check can tell the user's token
         // from the others. A signature_type of 2 must come out as "S3v2".
         auto r = a.InitDevice("user-tok", device);
         return r.ok() ? r->DeviceUUID + " " + r->RepoConfig.Endpoint + " " +
                             r->RepoConfig.SignatureVersion()
                       : Err(r);
       },
       "POST", "/v1/device", "", true, true, json::Serialize(device),
       Envelope(
           R"({"token":"dt","device_uuid":"dev-1","device_id":9,"repo_config":{"endpoint":"s3:http://h/b","signature_type":2}})"),
       "dev-1 s3:http://h/b S3v2"},
      {"Job",
       [](ApiServerService& a) {
         // Covers a number, a flag and a time in one summary; the time must survive decoding and
         // formatting unchanged.
         auto r = a.Job("tok", 5);
         return r.ok() ? std::to_string(r->Version) + " " + (r->Deleted ? "deleted" : "kept") +
                             " " + r->CreatedAt.ToRfc3339()
                       : Err(r);
       },
       "GET", "/v1/job/5", "", true, true, "", Envelope(job_json),
       "3 deleted 2024-01-02T03:04:05Z"},
      {"Jobs",
       [](ApiServerService& a) {
         // The caller asks for 7 per page, but 1000 is expected on the wire. With a total of 1002,
         // page 2 then holds the last two jobs, as in the answer.
         auto r = a.Jobs("tok", "dev-1", 2, 7);
         return r.ok() ? std::to_string(r->TotalCount) + " " + std::to_string(r->Data.size())
                       : Err(r);
       },
       "GET", "/v1/jobs", "device_uuid=dev-1&page=2&per_page=1000", true, true, "",
       Envelope("[" + job_json + "," + job_json + "]", 1002), "1002 2"},
      {"Login",
       [](ApiServerService& a) {
         // The "@" and the space in the password must reach the server as they are, since they
         // travel in a JSON body and not in a URL.
         auto r = a.Login("ann", "p@ss word", "cid", "1234", "humanViaDevice", "dev-1");
         return r.ok() ? r->Token + " " + std::to_string(r->UserID) + " " + r->Roles.at(0) : Err(r);
       },
       "POST", "/v1/console/login", "", true, false,
       R"({"username":"ann","password":"p@ss word","captcha_id":"cid","captcha_value":"1234","client_type":"humanViaDevice","device_uuid":"dev-1"})",
       Envelope(R"({"token":"ut","user_id":42,"tenant_id":1,"roles":["tenant:admin"]})"),
       "ut 42 tenant:admin"},
      {"RefreshToken",
       [](ApiServerService& a) {
         // A POST without a body. The expiry keeps its +08:00 offset and is not converted to UTC.
         auto r = a.RefreshToken("tok");
         return r.ok() ? r->Token + " " + r->Expire.ToRfc3339() : Err(r);
       },
       "POST", "/v1/refresh_token", "", true, true, "",
       Envelope(R"({"token":"t2","expire":"2030-01-01T00:00:00+08:00"})"),
       "t2 2030-01-01T00:00:00+08:00"},
      {"ReportDeletedTaskResult",
       [](ApiServerService& a) {
         // The task id goes into the path, and only the freed size into the body.
         return Err(a.ReportDeletedTaskResult("tok", 77, DeletedTaskResult{4096}));
       },
       "POST", "/v1/task/77/delete_result", "", true, true, R"({"free_size":4096})",
       Envelope("null"), "ok"},
      {"ReportTask", [report](ApiServerService& a) { return Err(a.ReportTask("tok", report)); },
       "PUT", "/v1/task/77", "", false, true, json::Serialize(report), Envelope("null"), "ok"},
      {"Task",
       [](ApiServerService& a) {
         auto r = a.Task("tok", 77);
         return r.ok() ? r->Status + " " + r->SnapshotHash + " " + std::to_string(r->NewDataSize)
                       : Err(r);
       },
       "GET", "/v1/task/77", "", true, true, "", Envelope(task_json), "success abc123 1024"},
      {"Tasks",
       [](ApiServerService& a) {
         // Here the page size of 20 is sent as given, unlike in Jobs.
         auto r = a.Tasks("tok", 5, 1, 20);
         return r.ok() ? std::to_string(r->TotalCount) + " " + std::to_string(r->Data.at(0).TaskID)
                       : Err(r);
       },
       "GET", "/v1/tasks", "job_id=5&page=1&per_page=20", true, true, "",
       Envelope("[" + task_json + "]", 1), "1 77"},
      {"UpdateJob", [update](ApiServerService& a) { return Err(a.UpdateJob("tok", 5, update)); },
       "PUT", "/v1/job/5", "", false, true, json::Serialize(update), Envelope("null"), "ok"},
  };
}

TEST_F(ApiServerTest, EveryOperationSendsItsRequestAndDecodesItsAnswer) {
  for (const OpCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // The recorded requests are cleared for each row, so the count below belongs to this operation
    // alone.
    server_.clear();
    SetAnswer(200, c.answer);
    EXPECT_EQ(c.call(api_), c.want);

    auto seen = server_.seen();
    // Exactly one request: a retry or an extra lookup would fail here. It has to be an ASSERT
    // because the next line reads the first element.
    ASSERT_EQ(seen.size(), 1u);
    const auto& req = seen[0];
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.path, c.path);
    // Compared as text, so the order of the parameters and their encoding count too.
    EXPECT_EQ(req.query, c.query);
    EXPECT_EQ(req.Has("User-Agent"), c.user_agent);
    if (c.user_agent) {
      // Compared letter by letter, so any change to this text, its spelling included, fails the
      // test.
      EXPECT_EQ(req.Header("User-Agent"), "Backup/Pc/Windows/vertion:v1.5.0");
    }
    EXPECT_EQ(req.Has("Authorization"), c.authorized);
    if (c.authorized) {
      EXPECT_EQ(req.Header("Authorization"),
                c.name == "InitDevice" ? "Bearer user-tok" : "Bearer tok");
    }
    // With no body expected, a Content-Type header must not be sent either, even for a POST such
    // as RefreshToken.
    if (c.body.empty()) {
      EXPECT_EQ(req.body, "");
      EXPECT_FALSE(req.Has("Content-Type"));
    } else {
      EXPECT_EQ(req.Header("Content-Type"), "application/json");
      // Both sides are parsed first, so key order and spacing make no difference, only the values.
      EXPECT_EQ(bj::parse(req.body), bj::parse(c.body)) << req.body;
    }
  }
}

TEST_F(ApiServerTest, BaseUrlIsUsedAsItIs) {
  // The suffix "/" and the path "/v1/job/8" give "//v1/job/8": the client neither trims nor joins
  // slashes.
  base_suffix_ = "/";
  SetAnswer(200, Envelope("{}"));
  ASSERT_TRUE(api_.Job("tok", 8).ok());
  ASSERT_EQ(server_.seen().size(), 1u);
  EXPECT_EQ(server_.seen()[0].path, "//v1/job/8");
}

TEST_F(ApiServerTest, ServerErrorsPassThroughAndMissingDataGivesZeroValues) {
  SetAnswer(404, R"({"errcode":100404,"errmsg":"设备不存在"})");
  auto dev = api_.GetDeviceByUUID("tok", "gone");
  ASSERT_FALSE(dev.ok());
  EXPECT_EQ(dev.error().Errcode, 100404);
  EXPECT_EQ(dev.error().Errmsg, "设备不存在");
  // The answer has no such field, so it must be zero.
  EXPECT_EQ(dev.error().VisualScope, 0);

  SetAnswer(401, R"({"errcode":100401,"errmsg":"未认证"})");
  EXPECT_EQ(api_.ReportTask("tok", TaskResultWithErrcode{}).error().Errcode, 100401);
  // The same 401 answer, but this operation has no way to return the code and gives no value at
  // all.
  EXPECT_FALSE(api_.GenerateCaptcha().has_value());

  // Status 200 is success whatever the envelope's code says.
  SetAnswer(200, R"({"errcode":100500,"errmsg":"ignored"})");
  auto jobs = api_.Jobs("tok", "dev-1", 1, 20);
  ASSERT_TRUE(jobs.ok());
  // The answer has no data field, which counts as an empty list. Data of the wrong type is a
  // different matter and fails in the next test.
  EXPECT_TRUE(jobs->Data.empty());
  auto version = api_.CheckUpdate("tok");
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(version->VersionNumber, "");
}

TEST_F(ApiServerTest, AnswersOfTheWrongShapeAreDecodeErrors) {
  // All of these arrive with status 200, so the failure can come only from decoding. A number sent
  // as text, "5", is not converted, and "[]" is valid JSON but not an envelope.
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"data not a list", Envelope(R"({"id":1})")},
      {"element not an object", Envelope("[1,2]")},
      {"number as text", Envelope(R"([{"id":"5"}])")},
      {"envelope not an object", "[]"},
      {"not JSON", "<html>ok</html>"},
      {"empty", ""},
  };
  for (const auto& [what, body] : bodies) {
    SCOPED_TRACE(what);
    SetAnswer(200, body);
    auto r = api_.Jobs("tok", "dev-1", 1, 20);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Errcode, code::kDecode);
    // Only the beginning is fixed; the detail after it depends on the body.
    EXPECT_EQ(r.error().Errmsg.rfind("反序列化错误: ", 0), 0u) << r.error().Errmsg;
  }
  // A captcha whose values are not all texts gives nothing.
  SetAnswer(200, Envelope(R"({"captcha_id":1})"));
  EXPECT_FALSE(api_.GenerateCaptcha().has_value());
}

// A login or a binding answered without who it is for is a failure: the
// console would otherwise open a session, or store a binding, for nobody.
TEST_F(ApiServerTest, LoginAndBindingAnswersWithoutAnIdentityFail) {
  struct Case {
    const char* data;
    bool ok;
  };
  // A login needs both the token and the user id; only the last row has both.
  for (const Case& c :
       {Case{"null", false}, Case{"{}", false}, Case{R"({"token":"ut"})", false},
        Case{R"({"user_id":42})", false}, Case{R"({"token":"ut","user_id":42})", true}}) {
    SetAnswer(200, Envelope(c.data));
    auto r = api_.Login("ann", "pw", "cid", "1234", "humanViaDevice", "");
    EXPECT_EQ(r.ok(), c.ok) << c.data;
    // Success is mapped to 0, so one comparison covers both outcomes and error() is read only when
    // there is one.
    EXPECT_EQ(r.ok() ? 0 : r.error().Errcode, c.ok ? 0 : code::kDecode) << c.data;
  }
  // A binding needs the token, the device UUID and the repository endpoint. Each failing row lacks
  // at least one of them, and the fourth lacks only the token.
  for (const Case& c :
       {Case{"null", false}, Case{R"({"token":"dt"})", false},
        Case{R"({"token":"dt","device_uuid":"dev-1"})", false},
        Case{R"({"device_uuid":"dev-1","repo_config":{"endpoint":"/r"}})", false},
        Case{R"({"token":"dt","device_uuid":"dev-1","repo_config":{"endpoint":"/r"}})", true}}) {
    SetAnswer(200, Envelope(c.data));
    // The device sent can be empty because only the answer is judged here.
    auto r = api_.InitDevice("user-tok", DeviceInfo{});
    EXPECT_EQ(r.ok(), c.ok) << c.data;
    EXPECT_EQ(r.ok() ? 0 : r.error().Errcode, c.ok ? 0 : code::kDecode) << c.data;
  }
}

TEST_F(ApiServerTest, ConcurrentCallsEachGetTheirOwnAnswer) {
  SetAnswer(200, Envelope(R"({"id":5,"job_name":"docs"})"));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    // All threads share one service and one HTTP client, which is the point of the test. They
    // count successes in an atomic instead of asserting, so the result is judged once at the end.
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto r = api_.Job("tok", 5);
        if (r.ok() && r->JobName == "docs") ++good;
      }
    });
  }
  // Joining comes first because the threads use local variables by reference, and the total is
  // final only then: 8 threads with 25 calls each make 200.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 200);
}

}  // namespace
}  // namespace korva::apiserver
