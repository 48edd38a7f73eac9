// A whole client update with the real programs in one temporary
// installation: the sandbox publishes a newer version whose package (made
// here, holding a script in place of the new agent) it serves; the console
// asks for the update, the browser's websocket hears its records in order,
// the agent ends, the upgrader unpacks the package, deletes it and starts
// the new agent.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "e2e/console/agent_fixture.h"
#include "support/captcha_login.h"
#include "support/child.h"
#include "support/http_client.h"
#include "support/tar_package.h"
#include "support/temp_dir.h"

namespace korva {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using testing::Child;
using testing::ChildOptions;
using testing::ConsoleLogin;
using testing::Fetch;
using testing::HttpResponse;

// The "new agent" the package carries: notes where it started and its
// process id, then runs the agent of this build (which still reports the
// old version), bounded in time should the test not end it. The process id
// file appears whole: the test reads it as soon as it exists.
std::string NewAgent() {
  return "#!/bin/sh\n"
         "pwd > new-agent-started\n"
         "echo $$ > new-agent.pid.tmp && mv new-agent.pid.tmp new-agent.pid\n"
         "exec timeout 120 " +
         testing::BuildDir() + "/korvanest\n";
}

// Reads every message of a console websocket on a thread of its own until
// the connection ends.
class WsRecorder {
 public:
  bool Open(int port, const std::string& token) {
    boost::system::error_code ec;
    ws_.next_layer().connect(
        {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) return false;
    ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      req.set(boost::beast::http::field::authorization, "Bearer " + token);
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/v1/ws", ec);
    if (ec) return false;
    reader_ = std::thread([this] {
      for (;;) {
        boost::beast::flat_buffer buf;
        boost::system::error_code rec;
        ws_.read(buf, rec);
        if (rec) return;
        boost::json::value v = boost::json::parse(boost::beast::buffers_to_string(buf.data()), rec);
        std::lock_guard lock(mu_);
        if (!rec) records_.push_back(std::move(v));
      }
    });
    return true;
  }
  // After the agent has ended (its end closes the connection).
  void Join() {
    if (reader_.joinable()) reader_.join();
  }
  std::vector<boost::json::object> Of(std::string_view kind) {
    std::lock_guard lock(mu_);
    std::vector<boost::json::object> out;
    for (const auto& v : records_) {
      const boost::json::value* k = v.is_object() ? v.as_object().if_contains("kind") : nullptr;
      if (k != nullptr && k->is_string() && k->as_string() == kind) {
        out.push_back(v.at("data").as_object());
      }
    }
    return out;
  }

 private:
  net::io_context ioc_;
  websocket::stream<net::ip::tcp::socket> ws_{ioc_};
  std::thread reader_;
  std::mutex mu_;
  std::vector<boost::json::value> records_;
};

class UpdateE2ETest : public testing::AgentE2ETest {
 protected:
  // The agent as an installation runs it: its executable in the
  // installation, the upgrader beside it.
  std::unique_ptr<Child> StartInstalledAgent(int upgrader_port = testing::FreePort()) {
    auto agent = std::make_unique<Child>(
        install_ + "/korvanest", ChildOptions{{},
                                              {{"TMPDIR", tmp_.Join("tmp")},
                                               {"XDG_CONFIG_HOME", tmp_.Join("xdg")},
                                               {"KORVANEST_JWT_SECRET", ""},
                                               {"KORVANEST_SESSION_SECRET", ""},
                                               {"KORVANEST_REPO_AES_KEY", ""},
                                               {"KORVUPRADE_PORT", std::to_string(upgrader_port)}},
                                              install_});
    for (int i = 0; i < 3000; ++i) {
      if (Fetch(console_port_, "GET", "/v1/device/status").status != 0) return agent;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "console never answered: " << agent->Stderr();
    return agent;
  }

  void Install(const std::string& name, const std::string& from) {
    fs::copy_file(from, install_ + "/" + name, fs::copy_options::overwrite_existing);
    fs::permissions(install_ + "/" + name, fs::perms(0755));
  }

  // Logs in and binds the device.
  void LogIn() {
    HttpResponse login = ConsoleLogin(console_port_, "demo", "demo-pass");
    ASSERT_EQ(login.status, 200) << login.body;
    token_ = std::string(Data(login).at("token").as_string());
    ASSERT_EQ(Authed("POST", "/v1/device/init", "{}").status, 200);
  }

  HttpResponse Sandbox(std::string_view method, std::string_view target, std::string_view body) {
    int port = std::stoi(api_.substr(api_.rfind(':') + 1));
    return Fetch(port, method, target, {{"Content-Type", "application/json"}}, body);
  }
};

TEST_F(UpdateE2ETest, ConsoleUpdateHandsOverToTheUpgraderWhichStartsTheNewAgent) {
  Install("korvanest", testing::BuildDir() + "/korvanest");
  Install("korvuprade", testing::BuildDir() + "/korvuprade");
  const std::string package =
      tmp_.Write("package.tar.gz",
                 testing::MakePackage({testing::TarEntry::File("korvanest", NewAgent(), 0755)}));

  auto agent = StartInstalledAgent();
  HttpResponse login = ConsoleLogin(console_port_, "demo", "demo-pass");
  ASSERT_EQ(login.status, 200) << login.body;
  token_ = std::string(Data(login).at("token").as_string());
  ASSERT_EQ(Authed("POST", "/v1/device/init", "{}").status, 200);

  // Nothing newer yet: the published version is this client's.
  boost::json::value check = Data(Authed("GET", "/v1/update/check?os_family=linux"));
  ASSERT_TRUE(check.is_object());
  EXPECT_EQ(check.at("version_number").as_string(), "v1.5.0");

  ASSERT_EQ(Sandbox("POST", "/_control/version",
                    boost::json::serialize(boost::json::object{{"version_number", "v1.6.0"},
                                                               {"package_file", package}}))
                .status,
            200);
  check = Data(Authed("GET", "/v1/update/check?os_family=linux"));
  ASSERT_TRUE(check.is_object());
  EXPECT_EQ(check.at("version_number").as_string(), "v1.6.0");
  const std::string url(check.at("package_url").as_string());
  EXPECT_EQ(url, api_ + "/v1/package/korvanest-v1.6.0-linux.tar.gz");

  // An address the server doesn't publish is refused and nothing happens.
  HttpResponse refused =
      Authed("POST", "/v1/updates", R"({"file_url":")" + api_ + R"(/v1/package/other.tar.gz"})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("100400"), std::string::npos) << refused.body;
  EXPECT_FALSE(agent->Wait(0ms).has_value());

  WsRecorder ws;
  ASSERT_TRUE(ws.Open(console_port_, token_));
  std::this_thread::sleep_for(100ms);  // registered before the first record

  // A package the server can't serve (404), and a damaged one: each ends in
  // a "fail" record, leaves nothing behind, and the agent keeps serving.
  std::string whole = testing::ReadFile(package);
  const std::string damaged = tmp_.Write("damaged.tar.gz", whole.substr(0, whole.size() - 30));
  struct Failure {
    std::string package_file;
    std::string msg;
  };
  const Failure failures[] = {{tmp_.Join("no-such-package"), "最新版本安装包下载失败"},
                              {damaged, "安装包损坏或含有不允许的内容"}};
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.package_file);
    ASSERT_EQ(Sandbox("POST", "/_control/version",
                      boost::json::serialize(boost::json::object{{"version_number", "v1.6.0"},
                                                                 {"package_file", f.package_file}}))
                  .status,
              200);
    size_t before = ws.Of("update").size();
    ASSERT_EQ(Authed("POST", "/v1/updates", R"({"file_url":")" + url + R"("})").status, 200);
    std::vector<boost::json::object> records;
    for (int i = 0; i < 3000; ++i) {
      records = ws.Of("update");
      if (records.size() > before && records.back().at("status") != "running") break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(records.size(), before);
    EXPECT_EQ(records.back().at("status"), "fail");
    EXPECT_EQ(std::string(records.back().at("msg").as_string()).rfind(f.msg, 0), 0u)
        << boost::json::serialize(records.back());
    EXPECT_FALSE(agent->Wait(0ms).has_value());
    EXPECT_EQ(Fetch(console_port_, "GET", "/v1/device/status").status, 401);  // still serving
    for (const char* left :
         {"korvanest-upgrade.tmp", "korvanest-upgrade.up", "korvanest-upgrade.version"}) {
      EXPECT_FALSE(fs::exists(install_ + "/" + left)) << left;
    }
  }
  ASSERT_EQ(Sandbox("POST", "/_control/version",
                    boost::json::serialize(boost::json::object{{"version_number", "v1.6.0"},
                                                               {"package_file", package}}))
                .status,
            200);
  const size_t before_update = ws.Of("update").size();

  HttpResponse started = Authed("POST", "/v1/updates", R"({"file_url":")" + url + R"("})");
  ASSERT_EQ(started.status, 200) << started.body;

  std::optional<int> ended = agent->Wait(60s);
  ASSERT_TRUE(ended.has_value()) << agent->Stderr();
  EXPECT_EQ(*ended, static_cast<int>(::getegid()));
  ws.Join();

  std::vector<boost::json::object> all = ws.Of("update");
  ASSERT_GE(all.size(), before_update + 3);
  const std::vector<boost::json::object> records(
      all.begin() + static_cast<std::ptrdiff_t>(before_update), all.end());
  std::int64_t last = -1;
  for (size_t i = 0; i < records.size(); ++i) {
    const boost::json::object& r = records[i];
    EXPECT_GE(r.at("progress").as_int64(), last) << boost::json::serialize(r);
    last = r.at("progress").as_int64();
    EXPECT_EQ(r.at("status").as_string(), i + 1 < records.size() ? "running" : "success")
        << boost::json::serialize(r);
  }
  EXPECT_EQ(records[records.size() - 2].at("progress").as_int64(), 99);
  EXPECT_EQ(records.back().at("progress").as_int64(), 100);

  // The upgrader unpacked the package, deleted it and started the new agent.
  const std::string started_file = install_ + "/new-agent-started";
  for (int i = 0; i < 3000 && !fs::exists(install_ + "/new-agent.pid"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(install_ + "/new-agent.pid"));
  const pid_t new_agent = std::stoi(testing::ReadFile(install_ + "/new-agent.pid"));
  struct EndNewAgent {
    pid_t pid;
    ~EndNewAgent() { ::kill(pid, SIGTERM); }
  } end_new_agent{new_agent};
  EXPECT_EQ(testing::ReadFile(started_file), fs::canonical(install_).string() + "\n");
  EXPECT_EQ(testing::ReadFile(install_ + "/korvanest"), NewAgent());
  EXPECT_FALSE(fs::exists(install_ + "/korvanest-upgrade.up"));
  EXPECT_FALSE(fs::exists(install_ + "/korvanest-upgrade.tmp"));

  // It serves. Since it still reports the old version, it names v1.6.0 as
  // failed, and its own start-up check leaves that version alone instead of
  // installing it again.
  auto package_downloads = [&] {
    int n = 0;
    boost::json::value seen = Data(Sandbox("GET", "/_control/requests", ""));
    if (seen.is_array()) {
      for (const auto& r : seen.as_array()) {
        if (std::string(r.at("path").as_string()).rfind("/v1/package/", 0) == 0) ++n;
      }
    }
    return n;
  };
  ASSERT_EQ(Sandbox("DELETE", "/_control/requests", "").status, 200);
  bool serving = false;
  for (int i = 0; i < 3000 && !serving; ++i) {
    serving = Fetch(console_port_, "GET", "/v1/device/status").status != 0;
    if (!serving) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(serving);
  EXPECT_EQ(Data(Authed("GET", "/v1/device/status")).at("inited").as_bool(), true);
  EXPECT_FALSE(fs::exists(install_ + "/korvanest-upgrade.version"));
  EXPECT_EQ(testing::ReadFile(install_ + "/korvanest-upgrade.failed"), "v1.6.0");
  bool checked = false;
  for (int i = 0; i < 3000 && !checked; ++i) {
    boost::json::value seen = Data(Sandbox("GET", "/_control/requests", ""));
    for (const auto& r : seen.is_array() ? seen.as_array() : boost::json::array{}) {
      if (r.at("path").as_string() == "/v1/version/check_update") checked = true;
    }
    if (!checked) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(checked);
  std::this_thread::sleep_for(500ms);  // long enough for a download to begin
  EXPECT_EQ(package_downloads(), 0);
  EXPECT_FALSE(fs::exists(install_ + "/korvanest-upgrade.tmp"));
}

// The upgrader can't take its port (another program holds it): it ends at
// once, so the agent must not end. It reports the update failed and keeps
// serving, its installation untouched.
TEST_F(UpdateE2ETest, AnUpgraderThatCannotTakeItsPortLeavesTheAgentRunning) {
  Install("korvanest", testing::BuildDir() + "/korvanest");
  Install("korvuprade", testing::BuildDir() + "/korvuprade");
  const std::string package =
      tmp_.Write("package.tar.gz",
                 testing::MakePackage({testing::TarEntry::File("korvanest", NewAgent(), 0755)}));
  const int port = testing::FreePort();
  int taken = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_taken{taken};

  auto agent = StartInstalledAgent(port);
  ASSERT_NO_FATAL_FAILURE(LogIn());
  ASSERT_EQ(Sandbox("POST", "/_control/version",
                    boost::json::serialize(boost::json::object{{"version_number", "v1.6.0"},
                                                               {"package_file", package}}))
                .status,
            200);
  boost::json::value check = Data(Authed("GET", "/v1/update/check?os_family=linux"));
  ASSERT_TRUE(check.is_object());
  const std::string url(check.at("package_url").as_string());
  WsRecorder ws;
  ASSERT_TRUE(ws.Open(console_port_, token_));
  std::this_thread::sleep_for(100ms);  // registered before the first record

  ASSERT_EQ(Authed("POST", "/v1/updates", R"({"file_url":")" + url + R"("})").status, 200);
  std::vector<boost::json::object> records;
  for (int i = 0; i < 6000; ++i) {
    records = ws.Of("update");
    if (!records.empty() && records.back().at("status") != "running") break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().at("status"), "fail") << boost::json::serialize(records.back());
  EXPECT_EQ(
      std::string(records.back().at("msg").as_string()).rfind("由于权限问题，升级更新失败", 0), 0u)
      << boost::json::serialize(records.back());
  EXPECT_FALSE(agent->Wait(0ms).has_value());
  EXPECT_EQ(Authed("GET", "/v1/device/status").status, 200);  // still serving
  EXPECT_EQ(testing::ReadFile(install_ + "/korvanest"),
            testing::ReadFile(testing::BuildDir() + "/korvanest"));
  for (const char* left :
       {"korvanest-upgrade.tmp", "korvanest-upgrade.up", "korvanest-upgrade.version"}) {
    EXPECT_FALSE(fs::exists(install_ + "/" + left)) << left;
  }
  agent->KillGroup();  // its end closes the websocket
  ws.Join();
}

}  // namespace
}  // namespace korva
