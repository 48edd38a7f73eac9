// The agent program as a user starts it: exit statuses, the version query,
// the single-instance lock, the upgrade hand-over and the autostart entry.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace korva {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Child;
using testing::ChildOptions;

constexpr char kConfig[] =
    "[http]\nlisten = 127.0.0.1:0\n[server]\napi-server = http://127.0.0.1:9\n";

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.Write("conf/conf.ini", kConfig);
    fs::create_directories(tmp_.Join("tmp"));
    fs::create_directories(tmp_.Join("logs"));
  }

  // Environment that keeps lock, logs and autostart entry inside the test's
  // directory.
  std::map<std::string, std::string> Env() const {
    return {{"TMPDIR", tmp_.Join("tmp")},
            {"XDG_CONFIG_HOME", tmp_.Join("xdg")},
            {"KORVANEST_JWT_SECRET", ""},
            {"KORVANEST_SESSION_SECRET", ""},
            {"KORVANEST_REPO_AES_KEY", ""}};
  }

  Child Start(std::vector<std::string> args, const std::string& program = Agent()) {
    return Child(program, ChildOptions{std::move(args), Env(), tmp_.path()});
  }

  static std::string Agent() { return testing::BuildDir() + "/korvanest"; }

  // Waits until `path` exists.
  static bool Eventually(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
      if (fs::exists(path)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  testing::TempDir tmp_;
};

TEST_F(StartupTest, VersionQuery) {
  Child ok = Start({"-version"});
  EXPECT_EQ(ok.Wait(10s), 0);
  EXPECT_EQ(ok.Stdout(), "version: v1.3.6.a4a4372\n");

  Child missing = Start({"-config", "conf/missing.ini", "--version"});
  EXPECT_EQ(missing.Wait(10s), 1);
  EXPECT_EQ(missing.Stdout(), "");
  EXPECT_NE(missing.Stderr().find("导入配置文件[conf/missing.ini]失败"), std::string::npos);

  tmp_.Write("conf/nolisten.ini", "[http]\nenv = pro\n");
  Child nolisten = Start({"-config=conf/nolisten.ini", "-version"});
  EXPECT_EQ(nolisten.Wait(10s), 1);
  EXPECT_NE(nolisten.Stderr().find("配置文件在[http]段下没有'listen'"), std::string::npos);
}

TEST_F(StartupTest, CommandLineStatuses) {
  Child bad = Start({"-nope"});
  EXPECT_EQ(bad.Wait(10s), 2);
  EXPECT_NE(bad.Stderr().find("-config"), std::string::npos);
  Child help = Start({"-h"});
  EXPECT_EQ(help.Wait(10s), 0);
  EXPECT_NE(help.Stderr().find("-version"), std::string::npos);
}

TEST_F(StartupTest, SecondAgentEndsAtTheLock) {
  Child first = Start({});
  ASSERT_TRUE(Eventually(tmp_.Join("xdg/autostart/korvanest.desktop")));
  auto started = std::chrono::steady_clock::now();
  Child second = Start({});
  EXPECT_EQ(second.Wait(15s), 1);
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 1900ms);                  // it waited for the lock, not failed early
  EXPECT_FALSE(first.Wait(0ms).has_value());  // the first one keeps running
  EXPECT_NE(second.Stderr().find("korvanest is already running"), std::string::npos);

  // The first agent wrote its autostart entry and the secrets file.
  std::string entry = testing::ReadFile(tmp_.Join("xdg/autostart/korvanest.desktop"));
  EXPECT_NE(entry.find("Exec=\"" + fs::canonical(Agent()).string() + "\"\n"), std::string::npos);
  EXPECT_NE(entry.find("Name=备份服务\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(tmp_.Join("conf/secrets.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // Log files per level in the temporary directory, named by program, host,
  // user, level, time and process id; lines in the agent's format.
  std::string info;
  for (const auto& entry : fs::directory_iterator(tmp_.Join("tmp"))) {
    std::string name = entry.path().filename().string();
    if (std::regex_match(name, std::regex(R"(korvanest\..+\.log\.INFO\.\d{8}-\d{6}\.\d+)"))) {
      info += testing::ReadFile(entry.path().string());
      // What the agent logs stays with the agent's user.
      ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600) << name;
    }
  }
  EXPECT_TRUE(std::regex_search(
      info, std::regex(R"((^|\n)I\d{4} \d\d:\d\d:\d\d\.\d{6} +\d{1,7} main\.cpp:\d+\] )"
                       R"(korvanest v1\.3\.6:a4a4372 starts\n)")))
      << info;
}

TEST_F(StartupTest, NoAutostartEntryUnderAServiceManager) {
  std::map<std::string, std::string> env = Env();
  env["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
  env["KORVANEST_SYSTEMD_UNIT"] = "korvanest.service";
  Child agent(Agent(), ChildOptions{{"-logtostderr"}, env, tmp_.path()});
  // The device service starts right after the autostart step.
  bool past = false;
  for (int i = 0; i < 1500 && !past; ++i) {
    past = agent.Stderr().find("[ add all backup jobs ]") != std::string::npos;
    if (!past) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(past) << agent.Stderr();
  EXPECT_FALSE(fs::exists(tmp_.Join("xdg/autostart")));
  agent.KillGroup();
}

TEST_F(StartupTest, LockFileThatIsALinkIsRefused) {
  // Someone else's file behind a link where the lock file belongs.
  std::string victim = tmp_.Write("victim", "keep me");
  ASSERT_EQ(::symlink(victim.c_str(), tmp_.Join("tmp/korvanst.lock").c_str()), 0);
  Child agent = Start({});
  EXPECT_EQ(agent.Wait(15s), 1);
  EXPECT_NE(agent.Stderr().find("korvanest is already running."), std::string::npos)
      << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("symbolic link"), std::string::npos) << agent.Stderr();
  EXPECT_EQ(testing::ReadFile(victim), "keep me");
  EXPECT_FALSE(fs::exists(tmp_.Join("xdg/autostart/korvanest.desktop")));  // stopped early
}

TEST_F(StartupTest, ReaderOfStandardOutputGoneDoesNotEndTheAgent) {
  int port = testing::FreePort();
  tmp_.Write("conf/conf.ini", "[http]\nlisten = 127.0.0.1:" + std::to_string(port) +
                                  "\n[server]\napi-server = http://127.0.0.1:9\n");
  // The agent's standard output is a pipe nobody reads any more (as under
  // `korvanest | head` once head ended); each request's log line is
  // written there.
  Child shell("/bin/sh",
              ChildOptions{{"-c", R"({ "$0"; echo "agent ended with $?" >&2; } | true)", Agent()},
                           Env(),
                           tmp_.path()});
  int first = 0;
  for (int i = 0; i < 250 && first == 0; ++i) {
    first = testing::Fetch(port, "GET", "/nothing").status;
    if (first == 0) std::this_thread::sleep_for(40ms);
  }
  EXPECT_EQ(first, 404);
  EXPECT_EQ(testing::Fetch(port, "GET", "/nothing").status, 404);
  EXPECT_FALSE(shell.Wait(0ms).has_value());
  EXPECT_EQ(shell.Stderr().find("agent ended"), std::string::npos) << shell.Stderr();
}

TEST_F(StartupTest, BadSecretsEndStartUp) {
  tmp_.Write("conf/secrets.ini",
             "[secrets]\njwt-secret = j\nsession-secret = s\n"
             "repo-aes-key = too-short\n");
  Child agent = Start({});
  EXPECT_EQ(agent.Wait(15s), 1);
  EXPECT_NE(agent.Stderr().find("RepoAesKey"), std::string::npos);
  EXPECT_EQ(agent.Stderr().find("too-short"), std::string::npos);
}

TEST_F(StartupTest, UpgradeHandOverRenamesAndRestarts) {
  // An installation holding an old "korvanest" and the new executable
  // under its temporary name.
  fs::copy_file(Agent(), tmp_.Join("korvanest-upgrade"));
  tmp_.Write("korvanest", "old version");
  Child upgrade = Start({}, tmp_.Join("korvanest-upgrade"));
  std::optional<int> status = upgrade.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, static_cast<int>(::getegid()) & 0xff);
  EXPECT_FALSE(fs::exists(tmp_.Join("korvanest-upgrade")));
  EXPECT_EQ(fs::file_size(tmp_.Join("korvanest")), fs::file_size(Agent()));
  // The restarted agent runs under its regular name and writes that entry;
  // it doesn't hand over again.
  EXPECT_TRUE(Eventually(tmp_.Join("xdg/autostart/korvanest.desktop")));
  EXPECT_FALSE(fs::exists(tmp_.Join("xdg/autostart/korvanest-upgrade.desktop")));
  upgrade.KillGroup();
}

TEST_F(StartupTest, SimilarNamesDontHandOver) {
  fs::copy_file(Agent(), tmp_.Join("korvanest-upgrade1"));
  tmp_.Write("korvanest", "old version");
  Child agent = Start({}, tmp_.Join("korvanest-upgrade1"));
  EXPECT_TRUE(Eventually(tmp_.Join("xdg/autostart/korvanest-upgrade1.desktop")));
  EXPECT_EQ(testing::ReadFile(tmp_.Join("korvanest")), "old version");
}

}  // namespace
}  // namespace korva
