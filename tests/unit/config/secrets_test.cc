/*
 * Checks how LoadSecrets finds the JWT secret, the session secret and the repository AES key, from
 * an environment lookup and from secrets.ini in the directory of the configuration file. Each test
 * works in its own temporary directory and passes a lookup built by FakeEnv, so the real
 * environment plays no part.
 */
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "config/secrets.h"
#include "support/temp_dir.h"

namespace korva::config {
namespace {

EnvLookup FakeEnv(std::map<std::string, std::string> values) {
  // The map is captured by copy, so the lookup stays valid after FakeEnv returns. A missing name
  // gives nullopt, which keeps "not set" apart from "set to empty".
  return [values](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SecretsTest, CreatesAFileWithFreshValuesOnce) {
  testing::TempDir tmp;
  std::string conf = tmp.Write("conf/conf.ini", "");
  auto first = LoadSecrets(conf, FakeEnv({}));
  ASSERT_TRUE(first.ok()) << first.error().Errmsg;
  EXPECT_EQ(first->JwtSecret.size(), 80u);
  EXPECT_EQ(first->JwtSecret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first->SessionSecret.size(), 10u);
  EXPECT_EQ(first->RepoAesKey.size(), 16u);
  struct stat st;
  ASSERT_EQ(::stat(tmp.Join("conf/secrets.ini").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // The second load has to read the file back. A newly made AES key could not open values sealed
  // with the first one.
  auto second = LoadSecrets(conf, FakeEnv({}));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->RepoAesKey, first->RepoAesKey);
  EXPECT_EQ(second->JwtSecret, first->JwtSecret);
}

TEST(SecretsTest, EnvironmentWins) {
  testing::TempDir tmp;
  std::string conf = tmp.Write("conf.ini", "");
  tmp.Write("secrets.ini",
            "[secrets]\njwt-secret = filejwt\nsession-secret = filesess\n"
            "repo-aes-key = fileaeskey123456\n");
  // Only one variable is set, which shows that the choice is made per setting: the JWT secret
  // still comes from the file.
  auto s = LoadSecrets(conf, FakeEnv({{kRepoAesKeyEnv, "envaeskey1234567"}}));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->RepoAesKey, "envaeskey1234567");
  EXPECT_EQ(s->JwtSecret, "filejwt");

  // All three from the environment: the file isn't needed at all.
  testing::TempDir empty;
  auto env_only = LoadSecrets(
      empty.Join("conf.ini"),
      FakeEnv(
          {{kJwtSecretEnv, "j"}, {kSessionSecretEnv, "s"}, {kRepoAesKeyEnv, "0123456789abcdef"}}));
  ASSERT_TRUE(env_only.ok());
  EXPECT_FALSE(std::filesystem::exists(empty.Join("secrets.ini")));
}

TEST(SecretsTest, WrongFormsNameTheSettingNotTheValue) {
  // A file that exists is never topped up with fresh values: a missing or empty setting is an
  // error, and so is an AES key of 12 characters instead of 16.
  struct Case {
    const char* file;
    const char* setting;
  } cases[] = {
      {"[secrets]\njwt-secret = j\nsession-secret = s\nrepo-aes-key = short-secret\n",
       "RepoAesKey"},
      {"[secrets]\njwt-secret = j\nsession-secret = s\n", "RepoAesKey"},
      {"[secrets]\nsession-secret = s\nrepo-aes-key = 0123456789abcdef\n", "JwtSecret"},
      {"[secrets]\njwt-secret = j\nsession-secret =\nrepo-aes-key = 0123456789abcdef\n",
       "SessionSecret"},
      {"[secrets\n", "secrets file"},
  };
  for (const Case& c : cases) {
    testing::TempDir tmp;
    std::string conf = tmp.Write("conf.ini", "");
    tmp.Write("secrets.ini", c.file);
    auto s = LoadSecrets(conf, FakeEnv({}));
    ASSERT_FALSE(s.ok()) << c.file;
    EXPECT_NE(s.error().Errmsg.find(c.setting), std::string::npos) << s.error().Errmsg;
    EXPECT_EQ(s.error().Errmsg.find("short-secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace korva::config
