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

#include "agent_fixture.h"
#include "config/ini.h"
#include "support/captcha_login.h"
#include "support/child.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace korva {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ChildOptions;
using testing::ConsoleLogin;
using testing::Fetch;
using testing::HttpResponse;

class ConsoleE2ETest : public testing::AgentE2ETest {};

TEST_F(ConsoleE2ETest, LoginBindAndRestart) {
  auto agent = StartAgent();
  HttpResponse page = Fetch(console_port_, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>console</html>");
  EXPECT_EQ(Fetch(console_port_, "GET", "/v1/device/status").status, 401);
  // No metrics key in the configuration: no metrics page.
  EXPECT_EQ(Fetch(console_port_, "GET", "/metrics").status, 404);

  HttpResponse login = ConsoleLogin(console_port_, "demo", "demo-pass");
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
