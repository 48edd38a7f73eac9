// The agent and the sandbox server as separate programs in a temporary
// installation, talked to the way a browser would.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "common/process.h"
#include "config/ini.h"
#include "support/captcha_login.h"
#include "support/child.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_logs.h"

extern char** environ;

namespace korva::testing {

// The short ids of the snapshots in a repository, listed by restic with this
// process's environment and `repo_env` ("NAME=value"), which wins over it.
inline std::vector<std::string> ResticSnapshotIds(const std::vector<std::string>& repo_env) {
  process::Options o;
  o.program = "restic";
  if (Result<std::string> p = process::LookPath("restic"); p.ok()) o.program = *p;
  o.args = {"snapshots", "--json", "--no-cache"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // restic takes the first of two values for a name.
    const std::string_view var(*e);
    const std::string_view name = var.substr(0, var.find('=') + 1);
    bool given = false;
    for (const std::string& r : repo_env) given = given || r.rfind(name, 0) == 0;
    if (!given) env.emplace_back(var);
  }
  env.insert(env.end(), repo_env.begin(), repo_env.end());
  o.env = std::move(env);
  o.stdout_mode = process::Stream::kCollect;
  o.stderr_mode = process::Stream::kCollect;
  Result<process::Finished> f = process::Run(o);
  EXPECT_TRUE(f.ok() && f->status.success()) << (f.ok() ? f->err : f.error().Errmsg);
  std::vector<std::string> ids;
  if (!f.ok() || !f->status.success()) return ids;
  const boost::json::value listed = boost::json::parse(f->out);
  for (const boost::json::value& snap : listed.as_array()) {
    ids.emplace_back(snap.at("short_id").as_string());
  }
  return ids;
}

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
    sandbox_ = std::make_unique<Child>(testing::BuildDir() + "/korva-sandbox",
                                       ChildOptions{SandboxArgs(), {}, tmp_.path()});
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
                   "\nenv = pro\n[server]\napi-server = " + api_ +
                   "\n[device]\n"
                   "device-uuid =\n[setting]\nuseCache = 0\n");
    std::filesystem::create_directories(tmp_.Join("tmp"));
  }

  // The sandbox's command line: a local repository by default.
  virtual std::vector<std::string> SandboxArgs() {
    return {"--listen", "127.0.0.1:0",     "--password",      "demo-pass",
            "--repo",   tmp_.Join("repo"), "--repo-password", "repo-pass"};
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
    std::map<std::string, std::string> env = {{"TMPDIR", tmp_.Join("tmp")},
                                              {"XDG_CONFIG_HOME", tmp_.Join("xdg")},
                                              {"KORVANEST_JWT_SECRET", ""},
                                              {"KORVANEST_SESSION_SECRET", ""},
                                              {"KORVANEST_REPO_AES_KEY", ""}};
    env.insert(agent_env_.begin(), agent_env_.end());
    auto agent = std::make_unique<Child>(testing::BuildDir() + "/korvanest",
                                         ChildOptions{{}, env, install_});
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

  // One login: a console session of its own, its token.
  std::string Login() {
    HttpResponse r = ConsoleLogin(console_port_, "demo", "demo-pass");
    boost::json::value data = Data(r);
    if (!data.is_object() || !data.as_object().contains("token")) {
      ADD_FAILURE() << "login failed: " << r.status << " " << r.body;
      return {};
    }
    std::string token(data.at("token").as_string());
    testing::RecordSecret(token);
    return token;
  }

  // The items of a listing, whether the data is the list or holds it.
  static boost::json::array Items(const boost::json::value& data) {
    if (data.is_array()) return data.as_array();
    if (data.is_object()) {
      if (const auto* d = data.as_object().if_contains("data"); d && d->is_array()) {
        return d->as_array();
      }
    }
    return {};
  }

  // The newest task of the job once it has finished (empty when none did).
  boost::json::object FinishedTask(const std::string& job_path) {
    std::string last;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
      HttpResponse r = Authed("GET", job_path + "/tasks");
      last = r.body;
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(r.body, ec);
      if (ec || !v.is_object() || !v.as_object().contains("data")) continue;
      boost::json::array tasks = Items(v.at("data"));
      if (tasks.empty() || !tasks[0].is_object()) continue;
      const auto& status = tasks[0].at("status");
      if (status.is_string() && status.as_string() != "running" && status.as_string() != "") {
        return tasks[0].as_object();
      }
    }
    ADD_FAILURE() << "no finished task: " << last;
    return {};
  }

  // Creates a file job with no schedule over `source` and runs it (after
  // `before_run`, when given); returns the job's path.
  std::string CreateAndRun(const std::string& name, const std::string& source,
                           const std::function<void()>& before_run = {}) {
    boost::json::object job;
    job["job_name"] = name;
    job["job_type"] = "file";
    job["source"] = boost::json::array{boost::json::value(source)};
    job["schedule_type"] = "none";
    HttpResponse created = Authed("POST", "/v1/job", boost::json::serialize(job));
    EXPECT_EQ(created.status, 200) << created.body;
    Data(created);
    std::int64_t id = 0;
    for (const boost::json::value& j : Items(Data(Authed("GET", "/v1/jobs")))) {
      if (j.is_object() && j.at("job_name").is_string() && j.at("job_name").as_string() == name)
        id = j.at("id").to_number<std::int64_t>();
    }
    if (id == 0) {
      ADD_FAILURE() << "job " << name << " not listed";
      return {};
    }
    const std::string path = "/v1/job/" + std::to_string(id);
    if (before_run) before_run();
    HttpResponse run = Authed("POST", path + "/run", "{}");
    EXPECT_EQ(run.status, 200) << run.body;
    Data(run);
    return path;
  }

  testing::TempDir tmp_;
  std::unique_ptr<Child> sandbox_;
  std::string api_, install_, token_;
  std::map<std::string, std::string> agent_env_;  // more for the agent's environment
  int console_port_ = 0;
};

}  // namespace korva::testing
