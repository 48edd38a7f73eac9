// The update handlers in the running console over an in-memory API server,
// a stand-in device and a stand-in update service.
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "absl/base/thread_annotations.h"
#include "common/mutex.h"
#include "console_fixture.h"
#include "support/fake_api_server.h"
#include "support/http_client.h"
#include "support/stub_device.h"
#include "update/update.h"
#include "web/handlers/routes.h"
#include "web/handlers/update_handlers.h"

namespace korva::testing {
namespace {

// Exercises the update check and update start routes over HTTP and compares the JSON they answer.
// The check draws on the fake API server and the stub device; the start goes to RecordingUpdates,
// which notes its arguments and returns a status the test can set. A test calls Start to build the
// console over these objects before its first Call, which signs each request as one fixed user.
// RecordingUpdates locks in each method because the console and the test body both use it.
constexpr char kBadParameter[] = R"({"errcode":100400,"errmsg":"参数错误"})";

struct UpgradeCall {
  std::string session_key, device_uuid, url, token;
};

class RecordingUpdates : public services::UpdateService {
 public:
  Status Upgrade(const std::string& sessionKey, const std::string& deviceUUID,
                 const std::string& fileUrl, const std::string& userToken) override {
    korva::MutexLock lock(&mu_);
    // Recorded before the answer is given, so a call that is answered with an error is counted
    // too.
    calls_.push_back({sessionKey, deviceUUID, fileUrl, userToken});
    return answer_;
  }
  std::vector<UpgradeCall> calls() {
    korva::MutexLock lock(&mu_);
    // Returns a copy, which the test can inspect without holding the lock.
    return calls_;
  }
  void Answer(Status s) {
    korva::MutexLock lock(&mu_);
    answer_ = std::move(s);
  }

 private:
  korva::Mutex mu_;
  std::vector<UpgradeCall> calls_ ABSL_GUARDED_BY(mu_);
  Status answer_ ABSL_GUARDED_BY(mu_) = OkStatus();
};

class UpdateHandlersTest : public ::testing::Test {
 protected:
  UpdateHandlersTest() : device_(StubDevice::RepoAt("/repo")) {
    TbClientVersion v;
    v.VersionNumber = "v1.6.0";
    v.LinuxPackage = "https://pkg/l.tar.gz";
    v.WindowsPackage = "https://pkg/w.zip";
    v.DarwinPackage = "https://pkg/d.tar.gz";
    api_.SetVersion(v);
    // Differs from the "user-tok" that Call signs in with, so a check sent with the caller's token
    // instead would not pass.
    api_.RequireToken("tok");  // the device's
  }

  void Start() {
    web::ConsoleOptions o;
    // The routes get pointers to the fixture's members, so a test can still change the version,
    // the device or the answer after Start.
    o.routes = web::handlers::ConsoleRoutes(
        {.updates = web::handlers::UpdateDeps{&api_, &device_, &updates_}});
    console_ = std::make_unique<TestConsole>(std::move(o));
  }

  HttpResponse Call(const std::string& method, const std::string& target,
                    const std::string& body = {}) {
    // The last two values travel in the signed claims and are what the update service is expected
    // to receive as token and session key.
    const web::UserInfo user{1, 2, "user-tok", "sk-browser"};
    std::vector<std::pair<std::string, std::string>> h{
        {"Authorization",
         "Bearer " + *web::SignToken(web::LoginClaims(user, ::time(nullptr)), kJwtSecret)}};
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    return Fetch(console_->port(), method, target, std::move(h), body);
  }

  FakeApiServer api_;
  StubDevice device_;
  RecordingUpdates updates_;
  // Declared last so that it is destroyed first, while the objects its routes point to still
  // exist.
  std::unique_ptr<TestConsole> console_;
};

TEST_F(UpdateHandlersTest, CheckAnswersThePackageOfTheFamily) {
  Start();
  struct Case {
    const char* family;
    const char* url;
  };
  // The family is matched with case: "Windows" is not "windows" and falls back to the Linux
  // package. Leaving the family out is refused, as checked below the loop.
  for (const Case& c :
       {Case{"linux", "https://pkg/l.tar.gz"}, Case{"darwin", "https://pkg/d.tar.gz"},
        Case{"windows", "https://pkg/w.zip"}, Case{"Windows", "https://pkg/l.tar.gz"}}) {
    HttpResponse r = Call("GET", std::string("/v1/update/check?os_family=") + c.family);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(
        r.body,
        std::string(
            R"({"errcode":0,"errmsg":"success","data":{"version_number":"v1.6.0","package_url":")") +
            c.url + R"("}})")
        << c.family;
  }
  EXPECT_EQ(Call("GET", "/v1/update/check").body, kBadParameter);

  // A successful answer without a version record.
  api_.SetVersion(TbClientVersion{});
  EXPECT_EQ(Call("GET", "/v1/update/check?os_family=linux").body,
            R"({"errcode":0,"errmsg":"success","data":{"version_number":"","package_url":""}})");

  // The API server's own code and message are expected to reach the caller unchanged.
  api_.FailOperation("CheckUpdate", Error(100502, "api down"));
  HttpResponse down = Call("GET", "/v1/update/check?os_family=linux");
  EXPECT_EQ(down.body, R"({"errcode":100502,"errmsg":"api down"})");
}

TEST_F(UpdateHandlersTest, CheckNeedsABoundDevice) {
  // The version is still set on the API server, so the error can only come from the device.
  device_.device = Error(code::kInternal, "设备未初始化");
  Start();
  EXPECT_EQ(Call("GET", "/v1/update/check?os_family=linux").body,
            R"({"errcode":100500,"errmsg":"设备未初始化"})");
}

TEST_F(UpdateHandlersTest, UpdatesStartsTheUpdateForTheCaller) {
  Start();
  // A body without file_url is refused before the update service is called.
  EXPECT_EQ(Call("POST", "/v1/updates", "{}").body, kBadParameter);
  EXPECT_TRUE(updates_.calls().empty());

  HttpResponse ok = Call("POST", "/v1/updates", R"({"file_url":"https://pkg/l.tar.gz"})");
  EXPECT_EQ(ok.body, R"({"errcode":0,"errmsg":"success"})");
  std::vector<UpgradeCall> calls = updates_.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The four values come from three places: session key and token from the caller's login, the
  // device id from the stub device, and the URL from the request body.
  const UpgradeCall& call = calls[0];
  EXPECT_EQ(call.session_key, "sk-browser");
  EXPECT_EQ(call.device_uuid, "dev-1");
  EXPECT_EQ(call.url, "https://pkg/l.tar.gz");
  EXPECT_EQ(call.token, "user-tok");

  updates_.Answer(Error(code::kBadRequest, services::kUpdateBusy));
  HttpResponse busy = Call("POST", "/v1/updates", R"({"file_url":"https://pkg/l.tar.gz"})");
  // The service's kBadRequest shows twice, as the HTTP status 400 and as errcode 100400 in the
  // body.
  EXPECT_EQ(busy.status, 400);
  EXPECT_EQ(busy.body,
            std::string(R"({"errcode":100400,"errmsg":")") + services::kUpdateBusy + "\"}");
}

}  // namespace
}  // namespace korva::testing
