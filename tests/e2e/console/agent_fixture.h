// The agent and the sandbox server as separate programs in a temporary
// installation, talked to the way a browser would.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/child.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_logs.h"
#include "config/ini.h"

namespace korva::testing {

class AgentE2ETest : public ::testing::Test {
 protected:
  using Child = testing::Child;
  using ChildOptions = testing::ChildOptions;
  using HttpResponse = testing::HttpResponse;

  void SetUp() override {
    testing::RecordSecret("demo-pass");
    testing::RecordSecret("repo-pass");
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
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

  // What the programs wrote goes where the search for secrets finds it,
  // with the secrets this test came to hold.
  void TearDown() override {
    testing::RecordSecret(token_);
    if (auto doc = ini::Document::Parse(testing::ReadFile(install_ + "/conf/conf.ini")); doc.ok()) {
      testing::RecordSecret(doc->Get("token", "token").value_or(""));
    }
    testing::KeepLogsBelow(tmp_.Join("tmp"));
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
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

}  // namespace korva::testing
