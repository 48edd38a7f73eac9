// Login and the device handlers in the running console. The sandbox API
// server with real restic drives the main flows (login, binding, device
// listing, info); a mocked API server covers what the sandbox can't be made
// to answer (odd API server addresses, long device lists).
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <regex>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/host_device.h"
#include "apiserver/api_server_service.h"
#include "apiserver/api_server_service_impl.h"
#include "common/platform.h"
#include "config/config.h"
#include "console_fixture.h"
#include "device/device_service.h"
#include "rest/http_client.h"
#include "sandbox/sandbox.h"
#include "support/fake_api_server.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "web/handlers/login_device.h"
#include "web/handlers/routes.h"
#include "web/jwt.h"

namespace korva::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using ::testing::_;
using ::testing::Return;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr char kAdminRefusal[] =
    "帐号:[admin]是租户管理员不能登录客户端，请在租户管理平台创建子帐号登录客户端。";

bj::value JsonOf(const HttpResponse& r) {
  boost::system::error_code ec;
  bj::value v = bj::parse(r.body, ec);
  EXPECT_FALSE(ec) << "not JSON: " << r.body;
  return v;
}

HttpResponse PostJson(int port, const std::string& target, const std::string& body,
                      Headers headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return Fetch(port, "POST", target, std::move(headers), body);
}

// "session=..." from the reply's Set-Cookie, or "".
std::string CookiePair(const HttpResponse& r) {
  std::string set = r.Header("Set-Cookie");
  return set.substr(0, set.find(';'));
}

bj::object TokenPart(const std::string& token, int part) {
  size_t a = 0;
  for (int i = 0; i < part; ++i) a = token.find('.', a) + 1;
  size_t b = token.find('.', a);
  Result<std::string> text = web::jwt::Base64UrlDecode(token.substr(a, b - a));
  EXPECT_TRUE(text.ok()) << token;
  return text.ok() ? bj::parse(*text).as_object() : bj::object{};
}

// A host record the tests can change while the console runs.
class Platform {
 public:
  explicit Platform(PlatformInfo p) : p_(std::move(p)) {}
  PlatformInfo Get() const {
    std::lock_guard lock(mu_);
    return p_;
  }
  void Set(PlatformInfo p) {
    std::lock_guard lock(mu_);
    p_ = std::move(p);
  }

 private:
  mutable std::mutex mu_;
  PlatformInfo p_;
};

// --- against the sandbox API server ----------------------------------------

class SandboxConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox::Options so;
    so.port = 0;
    so.repo = tmp_.Join("repo");
    so.repo_password = "repo-secret";
    so.password = "demo-pass";
    so.admin_password = "admin-pass";
    sandbox_ = std::make_unique<sandbox::Sandbox>(so);
    Result<int> port = sandbox_->Start();
    ASSERT_TRUE(port.ok()) << port.error().Errmsg;
    api_port_ = *port;

    store_ = std::make_unique<config::Store>(tmp_.Write("conf/conf.ini",
                                                        "[http]\nlisten = 127.0.0.1:0\n[server]\n"
                                                        "api-server = " +
                                                            ApiServer() + "\n"));
    store_->SetRepoAesKey("0123456789abcdef");
    ASSERT_TRUE(store_->Init().ok());
    api_ = std::make_unique<apiserver::ApiServerServiceImpl>(
        [this] { return store_->Get().Server.ApiServer; }, *client_);
    device_ = std::make_unique<agent::HostDevice>(store_->Get(), *api_, *store_);

    web::handlers::LoginDeviceDeps deps;
    deps.api = api_.get();
    deps.device = device_.get();
    deps.api_server_address = [this] { return store_->Get().Server.ApiServer; };
    deps.platform = [this] { return platform_.Get(); };
    web::ConsoleOptions o;
    o.routes = web::handlers::ConsoleRoutes({.login_device = deps});
    console_ = std::make_unique<TestConsole>(std::move(o));
    port_ = console_->port();
  }
  void TearDown() override {
    console_.reset();
    device_.reset();
    api_.reset();
    client_.reset();  // before the sandbox: no keep-alive connection holds it
    sandbox_.reset();
  }

  std::string ApiServer() const { return "http://127.0.0.1:" + std::to_string(api_port_); }

  std::string LoginBody(const std::string& user, const std::string& password) {
    HttpResponse cap = Fetch(port_, "GET", "/v1/captcha");
    EXPECT_EQ(cap.status, 200) << cap.body;
    bj::value v = JsonOf(cap);
    const bj::object& data = v.at("data").as_object();
    return bj::serialize(bj::object{{"username", user},
                                    {"password", password},
                                    {"captcha_id", data.at("captcha_id")},
                                    {"captcha_value", data.at("captcha_image")}});
  }

  // The requests the sandbox got with this method and path.
  std::vector<bj::object> ApiRequests(const std::string& method, const std::string& path) {
    HttpResponse r = Fetch(api_port_, "GET", "/_control/requests");
    bj::value all = JsonOf(r);
    std::vector<bj::object> out;
    for (const bj::value& e : all.at("data").as_array()) {
      if (e.at("method") == method.c_str() && e.at("path") == path.c_str()) {
        out.push_back(e.as_object());
      }
    }
    return out;
  }

  TempDir tmp_;
  Platform platform_{GetPlatformInfo()};
  std::unique_ptr<sandbox::Sandbox> sandbox_;
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<rest::HttpClient> client_ = std::make_unique<rest::HttpClient>(
      rest::ClientOptions{std::chrono::seconds(30), 1 << 20,
                          rest::Routing{rest::Routing::Kind::kDirect, ""}});
  std::unique_ptr<apiserver::ApiServerServiceImpl> api_;
  std::unique_ptr<agent::HostDevice> device_;
  std::unique_ptr<TestConsole> console_;
  int api_port_ = 0;
  int port_ = 0;
};

TEST_F(SandboxConsoleTest, LoginOnAnUnboundHostGivesSessionAndToken) {
  std::string body = LoginBody("demo", "demo-pass");
  // The agent reads the precise clock; time() may lag it by a tick.
  auto seconds_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  std::int64_t before = seconds_now();
  HttpResponse r = PostJson(port_, "/v1/login", body);
  std::int64_t after = seconds_now();
  ASSERT_EQ(r.status, 200) << r.body;
  bj::value v = JsonOf(r);
  EXPECT_EQ(v.at("errcode"), 0);
  EXPECT_EQ(v.at("errmsg"), "success");
  EXPECT_EQ(v.at("data").at("apiServer"), ApiServer().c_str());
  std::string token(v.at("data").at("token").as_string());
  std::string cookie = CookiePair(r);
  ASSERT_EQ(cookie.rfind("session=", 0), 0u) << r.Header("Set-Cookie");

  bj::object header = TokenPart(token, 0);
  EXPECT_EQ(header.at("alg"), "HS256");
  EXPECT_EQ(header.at("typ"), "JWT");
  bj::object claims = TokenPart(token, 1);
  EXPECT_EQ(claims.at("TenantID"), 1);
  EXPECT_EQ(claims.at("UserID"), 1);
  EXPECT_FALSE(claims.at("Token").as_string().empty());
  EXPECT_TRUE(std::regex_match(
      std::string(claims.at("SessionKey").as_string()),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << claims.at("SessionKey");
  EXPECT_EQ(claims.at("iss"), "zarvo-backup");
  EXPECT_EQ(claims.at("sub"), "korvanest");
  std::int64_t iat = claims.at("iat").as_int64();
  EXPECT_GE(iat, before);
  EXPECT_LE(iat, after);
  EXPECT_EQ(claims.at("exp").as_int64() - iat, 86400);

  // Either credential reaches the API server as this user.
  for (const Headers& creds :
       {Headers{{"Authorization", "Bearer " + token}}, Headers{{"Cookie", cookie}}}) {
    HttpResponse devices = Fetch(port_, "GET", "/v1/devices", creds);
    EXPECT_EQ(devices.status, 200) << devices.body;
    EXPECT_EQ(devices.body, R"({"errcode":0,"errmsg":"success","data":[]})");
    HttpResponse status = Fetch(port_, "GET", "/v1/device/status", creds);
    EXPECT_EQ(status.body,
              R"({"errcode":0,"errmsg":"success","data":{"inited":false,"device_uuid":""}})");
  }

  // No device yet: nothing re-registered, and the login said who asked.
  EXPECT_TRUE(ApiRequests("POST", "/v1/device").empty());
  std::vector<bj::object> logins = ApiRequests("POST", "/v1/console/login");
  ASSERT_EQ(logins.size(), 1u);
  bj::value sent = bj::parse(logins[0].at("body").as_string());
  EXPECT_EQ(sent.at("client_type"), "humanViaDevice");
  EXPECT_EQ(sent.at("device_uuid"), "");
}

TEST_F(SandboxConsoleTest, RefusedLogins) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    int status;
    std::string reply;  // exact body
  } cases[] = {
      {"tenant administrator", "application/json", LoginBody("admin", "admin-pass"), 200,
       std::string(R"({"errcode":200,"errmsg":")") + kAdminRefusal + R"("})"},
      {"wrong password", "application/json", LoginBody("demo", "nope"), 400,
       R"({"errcode":100400,"errmsg":"用户名或密码错误"})"},
      {"wrong verification code", "application/json",
       R"({"username":"demo","password":"demo-pass","captcha_id":"x","captcha_value":"y"})", 400,
       R"({"errcode":100400,"errmsg":"验证码错误"})"},
      {"no captcha value", "application/json",
       R"({"username":"demo","password":"demo-pass","captcha_id":"x"})", 400, ""},
      {"password not a text", "application/json",
       R"({"username":"demo","password":5,"captcha_id":"x","captcha_value":"y"})", 400, ""},
      {"not JSON", "application/json", "{\"username\":", 400, ""},
      {"form without user name", "application/x-www-form-urlencoded",
       "password=demo-pass&captcha_id=x&captcha_value=y", 400, ""},
  };
  for (const Case& c : cases) {
    HttpResponse r = Fetch(port_, "POST", "/v1/login", {{"Content-Type", c.content_type}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
    EXPECT_EQ(r.CountHeader("Set-Cookie"), 0) << c.name;
  }
  // Requests that don't bind never reach the API server.
  EXPECT_EQ(ApiRequests("POST", "/v1/console/login").size(), 3u);
}

TEST_F(SandboxConsoleTest, BindingTheHostAndWhatFollows) {
  HttpResponse login = PostJson(port_, "/v1/login", LoginBody("demo", "demo-pass"));
  ASSERT_EQ(login.status, 200) << login.body;
  Headers me{{"Cookie", CookiePair(login)}};

  // Not bound yet.
  HttpResponse info = Fetch(port_, "GET", "/v1/info", me);
  EXPECT_EQ(info.status, 500);
  EXPECT_EQ(info.body, R"({"errcode":100500,"errmsg":"设备未初始化"})");
  EXPECT_EQ(Fetch(port_, "GET", "/v1/device/verdict", me).body,
            R"({"errcode":0,"errmsg":"success","data":{"system":"linux","verdict":"NO"}})");
  HttpResponse bad = PostJson(port_, "/v1/device/init", R"({"device_uuid":5})", me);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"errcode":100400,"errmsg":"参数错误"})");

  // Bind for real: the sandbox hands out a local repository, restic creates it.
  HttpResponse bound = PostJson(port_, "/v1/device/init", "{}", me);
  ASSERT_EQ(bound.status, 200) << bound.body;
  EXPECT_EQ(bound.body, R"({"errcode":0,"errmsg":"success"})");
  EXPECT_TRUE(fs::exists(tmp_.Join("repo/config")));
  bj::value status = JsonOf(Fetch(port_, "GET", "/v1/device/status", me));
  EXPECT_EQ(status.at("data").at("inited"), true);
  std::string uuid(status.at("data").at("device_uuid").as_string());
  ASSERT_FALSE(uuid.empty());

  ASSERT_EQ(
      PostJson(api_port_, "/_control/account", R"({"storage_size":5000,"used_size":1234})").status,
      200);
  info = Fetch(port_, "GET", "/v1/info", me);
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(JsonOf(info), bj::parse(R"({"errcode":0,"errmsg":"success","data":{
      "username":"demo","storage_size":5000,"used_size":1234,"hostname":")" +
                                    platform_.Get().Hostname + R"(","device_uuid":")" + uuid +
                                    R"(","client_version":"v1.5.0","git_rev":"30d4aec"}})"));

  bj::value devices = JsonOf(Fetch(port_, "GET", "/v1/devices?page=1&per_page=10", me));
  EXPECT_EQ(devices.at("total_count"), 1);
  ASSERT_EQ(devices.at("data").as_array().size(), 1u);
  EXPECT_EQ(devices.at("data").at(0).at("device_uuid"), uuid.c_str());
  for (const char* query : {"?page=x", "?per_page=1.5", "?page=9999999999999999999999"}) {
    HttpResponse r = Fetch(port_, "GET", std::string("/v1/devices") + query, me);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.body, R"({"errcode":100400,"errmsg":"参数错误"})") << query;
  }

  // The record the API server keeps is this host's; a changed system isn't.
  auto verdict = [&] {
    return JsonOf(Fetch(port_, "GET", "/v1/device/verdict", me)).at("data").at("verdict");
  };
  EXPECT_EQ(verdict(), "YES");
  PlatformInfo upgraded = platform_.Get();
  upgraded.OsVersion += ".1";
  platform_.Set(upgraded);
  EXPECT_EQ(verdict(), "NO");

  // Logging in on a bound host registers the device again under its uuid.
  ASSERT_EQ(Fetch(api_port_, "DELETE", "/_control/requests").status, 200);
  HttpResponse again = PostJson(port_, "/v1/login", LoginBody("demo", "demo-pass"));
  EXPECT_EQ(again.status, 200) << again.body;
  std::vector<bj::object> registrations = ApiRequests("POST", "/v1/device");
  ASSERT_EQ(registrations.size(), 1u);
  bj::value sent = bj::parse(registrations[0].at("body").as_string());
  EXPECT_EQ(sent.at("device_uuid"), uuid.c_str());
  EXPECT_EQ(sent.at("os_version"), upgraded.OsVersion.c_str());
  EXPECT_EQ(ApiRequests("POST", "/v1/console/login").size(), 1u);

  // When that fails the browser gets the device's error, yet its new
  // session already works.
  ASSERT_EQ(PostJson(api_port_, "/_control/fail",
                     R"({"method":"POST","path":"/v1/device","status":500,)"
                     R"("body":"{\"errcode\":100500,\"errmsg\":\"boom\"}"})")
                .status,
            200);
  HttpResponse failed = PostJson(port_, "/v1/login", LoginBody("demo", "demo-pass"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"errcode":100500,"errmsg":"boom"})");
  std::string cookie = CookiePair(failed);
  ASSERT_EQ(cookie.rfind("session=", 0), 0u);
  EXPECT_NE(cookie, me[0].second);
  HttpResponse later = Fetch(port_, "GET", "/v1/devices", {{"Cookie", cookie}});
  EXPECT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(JsonOf(later).at("total_count"), 1);
}

// --- against a mocked API server -------------------------------------------

// A console whose API server is a mock; the device service is the real one,
// built from a configuration that names `device_uuid` and never started.
class MockRig {
 public:
  explicit MockRig(std::string device_uuid) : scratch_(tmp_.Join("conf.ini")) {
    config::Config cfg;
    cfg.Device.DeviceUUID = std::move(device_uuid);
    device_ = std::make_unique<agent::HostDevice>(cfg, api_, scratch_);
    web::handlers::LoginDeviceDeps deps;
    deps.api = &api_;
    deps.device = device_.get();
    deps.api_server_address = [this] {
      std::lock_guard lock(mu_);
      return address_;
    };
    deps.platform = [] { return PlatformInfo{"host-a", "ubuntu", "debian", "22.04"}; };
    web::ConsoleOptions o;
    o.routes = web::handlers::ConsoleRoutes({.login_device = deps});
    console_ = std::make_unique<TestConsole>(std::move(o));
  }
  ~MockRig() {
    console_.reset();
    device_.reset();
  }

  void SetAddress(std::string a) {
    std::lock_guard lock(mu_);
    address_ = std::move(a);
  }
  int port() const { return console_->port(); }
  MockApiServer& api() { return api_; }
  std::string Bearer(const web::UserInfo& user) const {
    return "Bearer " + *web::SignToken(web::LoginClaims(user, ::time(nullptr)), kJwtSecret);
  }

 private:
  TempDir tmp_;
  config::Store scratch_;
  ::testing::NiceMock<MockApiServer> api_;
  std::unique_ptr<agent::HostDevice> device_;
  std::unique_ptr<TestConsole> console_;
  std::mutex mu_;
  std::string address_;
};

TEST(LoginWithMockedApiServer, ApiServerAnswerAndMissingCaptcha) {
  MockRig rig("");
  // An API server that gives no captcha still makes a success, with null data.
  EXPECT_CALL(rig.api(), GenerateCaptcha()).WillOnce(Return(std::nullopt));
  EXPECT_EQ(Fetch(rig.port(), "GET", "/v1/captcha").body,
            R"({"errcode":0,"errmsg":"success","data":null})");

  TokenData answer;
  answer.Token = "api-tok";
  answer.UserID = 7;
  answer.TenantID = 3;
  answer.Roles = {"user"};
  EXPECT_CALL(rig.api(), Login("demo", "pw", "cid", "cval", "humanViaDevice", ""))
      .WillRepeatedly(Return(answer));
  EXPECT_CALL(rig.api(), InitDevice(_, _)).Times(0);  // no device uuid: no re-registration

  struct Case {
    const char* address;
    const char* api_server;  // nullptr: the address doesn't parse
  } cases[] = {
      {"http://127.0.0.1:8443/api/v1?x=1#f", "http://127.0.0.1:8443"},
      {"https://backup.example.test/base/", "https://backup.example.test"},
      {"http://[::1]:9000/x", "http://[::1]:9000"},
      {"http://user:secret@host.test:81/p", "http://host.test:81"},
      {"127.0.0.1:8080", nullptr},
      {"http://bad host/", nullptr},
  };
  for (const Case& c : cases) {
    rig.SetAddress(c.address);
    HttpResponse r = PostJson(
        rig.port(), "/v1/login",
        R"({"username":"demo","password":"pw","captcha_id":"cid","captcha_value":"cval"})");
    if (c.api_server == nullptr) {
      EXPECT_EQ(r.status, 500) << c.address;
      EXPECT_EQ(r.body, R"({"errcode":100500,"errmsg":"登录apiServer解析错误"})") << c.address;
      continue;
    }
    ASSERT_EQ(r.status, 200) << c.address << ": " << r.body;
    bj::value v = JsonOf(r);
    EXPECT_EQ(v.at("data").at("apiServer"), c.api_server) << c.address;
    bj::object claims = TokenPart(std::string(v.at("data").at("token").as_string()), 1);
    EXPECT_EQ(claims.at("TenantID"), 3);
    EXPECT_EQ(claims.at("UserID"), 7);
    EXPECT_EQ(claims.at("Token"), "api-tok");
  }
}

TEST(VerdictWithMockedApiServer, ComparesTheFirstHundredDevices) {
  MockRig rig("dev-1");
  const web::UserInfo user{3, 7, "api-tok", "sk"};
  auto device = [](std::string uuid, std::string version) {
    Device d;
    d.DeviceUuid = std::move(uuid);
    d.OsPlatform = "ubuntu";
    d.OsFamily = "debian";
    d.OsVersion = std::move(version);
    return d;
  };
  auto others = [&](int n) {
    std::vector<Device> v;
    for (int i = 0; i < n; ++i) v.push_back(device("other-" + std::to_string(i), "22.04"));
    return v;
  };

  struct Case {
    const char* name;
    int before;  // other devices ahead of this host's record
    const char* version;
    const char* verdict;
  } cases[] = {
      {"same system", 0, "22.04", "YES"},
      {"other version", 0, "20.04", "NO"},
      {"hundredth device", 99, "22.04", "YES"},
      {"beyond the first hundred", 100, "22.04", "NO"},
  };
  for (const Case& c : cases) {
    List<Device> page;
    page.Data = others(c.before);
    page.Data.push_back(device("dev-1", c.version));
    page.TotalCount = static_cast<std::int64_t>(page.Data.size());
    EXPECT_CALL(rig.api(), GetDevices("api-tok", 7, 0, 100)).WillOnce(Return(page));
    HttpResponse r =
        Fetch(rig.port(), "GET", "/v1/device/verdict", {{"Authorization", rig.Bearer(user)}});
    EXPECT_EQ(
        r.body,
        std::string(R"({"errcode":0,"errmsg":"success","data":{"system":"linux","verdict":")") +
            c.verdict + R"("}})")
        << c.name;
  }

  EXPECT_CALL(rig.api(), GetDevices(_, _, _, _))
      .WillOnce(Return(Error(code::kUnauthorized, "未认证")));
  HttpResponse r =
      Fetch(rig.port(), "GET", "/v1/device/verdict", {{"Authorization", rig.Bearer(user)}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"errcode":100401,"errmsg":"未认证"})");
}

}  // namespace
}  // namespace korva::testing
