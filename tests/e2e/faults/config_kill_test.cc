// The agent killed with SIGKILL at random moments while it binds the host,
// which rewrites its configuration file key by key: after every kill the
// file loads, each key holds its old or its new value, the file stays
// private, and once the agent is back no temporary file is left beside it.
//
// KORVA_CONFIG_KILLS sets the number of kills (default 50; the soak script
// scripts/soak-config-kill runs 1,000).
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/ini.h"
#include "e2e/console/agent_fixture.h"
#include "support/captcha_login.h"
#include "support/http_client.h"

namespace korva {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleLogin;
using testing::Fetch;
using testing::HttpResponse;
namespace fs = std::filesystem;

class ConfigKillTest : public testing::AgentE2ETest {
 protected:
  // The unbound configuration each round starts from, private as the
  // agent keeps it.
  void WriteUnbound() {
    const std::string path = install_ + "/conf/conf.ini";
    tmp_.Write("install/conf/conf.ini", unbound_);
    ::chmod(path.c_str(), 0600);
  }

  // The temporary files a kill left beside the file.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(install_ + "/conf")) {
      const std::string name = e.path().filename().string();
      if (name != "conf.ini" && name != "secrets.ini") out.push_back(name);
    }
    return out;
  }

  // Those are gone once the agent has started again (it may be saving a
  // file of its own by then).
  void CheckNoLeftovers(int round) {
    for (const std::string& name : left_) {
      EXPECT_FALSE(fs::exists(install_ + "/conf/" + name))
          << "after round " << round << ": left behind " << name;
    }
    left_.clear();
  }

  // Checks the file after a kill; returns its device uuid.
  std::string CheckFile(int round) {
    const std::string path = install_ + "/conf/conf.ini";
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << "round " << round;
    EXPECT_EQ(st.st_mode & 077, 0u) << "round " << round;
    const std::string text = testing::ReadFile(path);
    EXPECT_TRUE(config::ParseConfig(text, path).ok()) << "round " << round << ":\n" << text;
    auto doc = ini::Document::Parse(text);
    if (!doc.ok()) {
      ADD_FAILURE() << "round " << round << ": unreadable:\n" << text;
      return {};
    }
    // What the binding doesn't touch is kept, comment included.
    EXPECT_NE(text.find("# kept through every save"), std::string::npos) << text;
    EXPECT_EQ(doc->Get("http", "listen"), "127.0.0.1:" + std::to_string(console_port_));
    EXPECT_EQ(doc->Get("server", "api-server"), api_);
    EXPECT_EQ(doc->Get("setting", "useCache"), "0");
    // What it touches is old (empty) or new (whole).
    std::string uuid = doc->Get("device", "device-uuid").value_or("");
    EXPECT_TRUE(uuid.empty() || uuid == bound_uuid_) << "round " << round << ": " << uuid;
    std::string token = doc->Get("token", "token").value_or("");
    EXPECT_TRUE(token.empty() || token.size() >= 20) << "round " << round << ": " << token;
    return uuid;
  }

  // A binding, given a minute (restic makes or opens the repository).
  HttpResponse Bind(const std::string& body) {
    return testing::ParseResponse(testing::RawExchange(
        console_port_,
        "POST /v1/device/init HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Authorization: Bearer " +
            token_ +
            "\r\nContent-Type: application/json\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body,
        60s));
  }

  std::string unbound_;
  std::string bound_uuid_;
  std::vector<std::string> left_;
  int leftover_files_ = 0;
};

TEST_F(ConfigKillTest, KilledWhileBindingLeavesOldOrNewFile) {
  int kills = 50;
  if (const char* k = std::getenv("KORVA_CONFIG_KILLS"); k != nullptr) kills = std::atoi(k);
  unbound_ = "# kept through every save\n" + testing::ReadFile(install_ + "/conf/conf.ini");
  WriteUnbound();

  // One whole binding: the token that later rounds reuse, the uuid they
  // bind with, and how long a binding takes here.
  auto agent = StartAgent();
  HttpResponse login = ConsoleLogin(console_port_, "demo", "demo-pass");
  ASSERT_EQ(login.status, 200) << login.body;
  token_ = std::string(Data(login).at("token").as_string());
  HttpResponse bind = Bind("{}");
  ASSERT_EQ(bind.status, 200) << bind.body;
  bound_uuid_ = std::string(Data(Authed("GET", "/v1/device/status")).at("device_uuid").as_string());
  ASSERT_FALSE(bound_uuid_.empty());
  const std::string rebind = R"({"device_uuid":")" + bound_uuid_ + R"("})";
  // A binding to the repository that now exists, as every round makes.
  agent->KillGroup();
  agent->Wait(10s);
  WriteUnbound();
  agent = StartAgent();
  auto start = std::chrono::steady_clock::now();
  bind = Bind(rebind);
  ASSERT_EQ(bind.status, 200) << bind.body;
  const auto bind_time = std::chrono::steady_clock::now() - start;
  agent->KillGroup();
  agent->Wait(10s);

  // Every later round binds the same uuid again from the unbound file and
  // is killed somewhere in it; half the kills aim at the end of the
  // binding, where the file is written.
  std::mt19937 rng(std::random_device{}());
  const double span = std::chrono::duration<double, std::micro>(bind_time).count();
  int old_files = 0, new_files = 0;
  for (int round = 0; round < kills && !HasFailure(); ++round) {
    WriteUnbound();
    agent = StartAgent();
    if (round > 0) CheckNoLeftovers(round - 1);
    if (HasFailure()) break;
    double at = round % 2 == 0 ? std::uniform_real_distribution<>(0, span * 1.1)(rng)
                               : std::uniform_real_distribution<>(span * 0.6, span * 1.05)(rng);
    std::thread client([&] { Bind(rebind); });
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(at)));
    agent->KillGroup();
    ASSERT_TRUE(agent->Wait(10s).has_value()) << "round " << round;
    client.join();
    (CheckFile(round).empty() ? old_files : new_files)++;
    left_ = Leftovers();
    leftover_files_ += static_cast<int>(left_.size());
  }
  std::printf(
      "config kills: %d, files left unbound: %d, bound: %d; temporary files the "
      "kills left (removed at the next start): %d\n",
      kills, old_files, new_files, leftover_files_);

  // The file left by the last kill still starts the agent.
  agent = StartAgent();
  CheckNoLeftovers(kills - 1);
  EXPECT_EQ(Fetch(console_port_, "GET", "/").status, 200);
}

}  // namespace
}  // namespace korva
