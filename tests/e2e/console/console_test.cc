// The agent and the sandbox server as separate programs, used the way a
// browser would: log in, bind the host with real restic, restart the agent
// and find it bound.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "config/ini.h"
#include "support/child.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace korva {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ChildOptions;
using testing::Fetch;
using testing::HttpResponse;

class ConsoleE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sandbox on an ephemeral port; it says which (up to 30 s on a
    // loaded machine).
    sandbox_ = std::make_unique<Child>(
        testing::BuildDir() + "/korva-sandbox",
        ChildOptions{{"--listen", "127.0.0.1:0", "--password", "demo-pass", "--repo",
                      tmp_.Join("repo"), "--repo-password", "repo-pass"},
                     {},
                     tmp_.path()});
    std::smatch m;
    for (int i = 0; i < 3000; ++i) {
      std::string out = sandbox_->Stdout();
      if (std::regex_search(out, m, std::regex(R"(listening on (http://127\.0\.0\.1:\d+))"))) {
        api_ = m[1];
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(api_.empty()) << sandbox_->Stderr();

    console_port_ = testing::FreePort();
    install_ = tmp_.Join("install");
    tmp_.Write("install/static/index.html", "<html>console</html>");
    tmp_.Write("install/conf/conf.ini",
               "[http]\nlisten = 127.0.0.1:" + std::to_string(console_port_) +
                   "\nenv = pro\n[server]\napi-server = " + api_ + "\n[device]\n"
                   "device-uuid =\n[setting]\nuseCache = 0\n");
    std::filesystem::create_directories(tmp_.Join("tmp"));
  }

  std::unique_ptr<Child> StartAgent() {
    auto agent = std::make_unique<Child>(
        testing::BuildDir() + "/korvanest",
        ChildOptions{{},
                     {{"TMPDIR", tmp_.Join("tmp")},
                      {"XDG_CONFIG_HOME", tmp_.Join("xdg")},
                      {"KORVANEST_JWT_SECRET", ""},
                      {"KORVANEST_SESSION_SECRET", ""},
                      {"KORVANEST_REPO_AES_KEY", ""}},
                     install_});
    for (int i = 0; i < 3000; ++i) {
      if (Fetch(console_port_, "GET", "/v1/device/status").status != 0) return agent;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "console never answered: " << agent->Stderr();
    return agent;
  }

  static boost::json::value Data(const HttpResponse& r) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object()) return nullptr;
    EXPECT_EQ(v.at("errcode").as_int64(), 0) << r.body;
    const auto* data = v.as_object().if_contains("data");
    return data ? *data : boost::json::value(nullptr);
  }

  HttpResponse Authed(std::string_view method, std::string_view target,
                      std::string_view body = {}) {
    return Fetch(console_port_, method, target,
                 {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}},
                 body);
  }

  testing::TempDir tmp_;
  std::unique_ptr<Child> sandbox_;
  std::string api_, install_, token_;
  int console_port_ = 0;
};

TEST_F(ConsoleE2ETest, LoginBindAndRestart) {
  auto agent = StartAgent();
  HttpResponse page = Fetch(console_port_, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>console</html>");
  EXPECT_EQ(Fetch(console_port_, "GET", "/v1/device/status").status, 401);

  HttpResponse login = Fetch(console_port_, "POST", "/v1/login",
                             {{"Content-Type", "application/json"}},
                             R"({"username":"demo","password":"demo-pass",)"
                             R"("captcha_id":"x","captcha_value":"y"})");
  ASSERT_EQ(login.status, 200) << login.body;
  boost::json::value data = Data(login);
  ASSERT_TRUE(data.is_object()) << login.body;
  token_ = std::string(data.at("token").as_string());
  EXPECT_EQ(data.at("apiServer").as_string(), api_);
  EXPECT_NE(login.Header("Set-Cookie").find("session="), std::string::npos);

  EXPECT_EQ(Data(Authed("GET", "/v1/device/status")).at("inited").as_bool(), false);
  HttpResponse bind = Authed("POST", "/v1/device/init", "{}");
  ASSERT_EQ(bind.status, 200) << bind.body;
  boost::json::value status = Data(Authed("GET", "/v1/device/status"));
  EXPECT_EQ(status.at("inited").as_bool(), true);
  std::string uuid(status.at("device_uuid").as_string());
  EXPECT_FALSE(uuid.empty());
  EXPECT_TRUE(std::filesystem::exists(tmp_.Join("repo/config")));

  // The binding is in the file, sealed, and the file is private.
  std::string conf = install_ + "/conf/conf.ini";
  auto doc = ini::Document::Parse(testing::ReadFile(conf));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->Get("device", "device-uuid"), uuid);
  EXPECT_EQ(testing::ReadFile(conf).find("repo-pass"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0);

  // A new agent started from the same installation is bound at once, and
  // the token issued before the restart still works.
  agent->KillGroup();
  agent->Wait(10s);
  auto again = StartAgent();
  status = Data(Authed("GET", "/v1/device/status"));
  EXPECT_EQ(status.at("inited").as_bool(), true);
  EXPECT_EQ(status.at("device_uuid").as_string(), uuid);
  boost::json::value info = Data(Authed("GET", "/v1/info"));
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info.at("username").as_string(), "demo");
  EXPECT_EQ(info.at("device_uuid").as_string(), uuid);
}

}  // namespace
}  // namespace korva
