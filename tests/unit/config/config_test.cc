#include <sys/stat.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "config/config.h"
#include "config/ini.h"
#include "support/keys.h"
#include "support/temp_dir.h"

namespace korva::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ParseConfigTest, ReadsEveryKey) {
  auto cfg = ParseConfig(R"([http]
listen = 0.0.0.0:80
env = pro
session-store = redis
cachedir = /c
[server]
api-server = http://api
[device]
device-uuid = dev-1
[token]
token = tok
expire = 2024-03-05 17:04:09 +0800
[repo]
access-key = aa
secret-key = bb
endpoint = cc
password = dd
signature-type = S3v4
[pool]
worker = 0x10
job = 010
[setting]
cpu = 2
job = 4
proxy = http://proxy:3128
cache = /cache
log = /log
download = 2048
upload = 0b11
memory = -1
useCache = 1
useUI = 1
)",
                         "conf.ini");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Errmsg;
  EXPECT_EQ(cfg->Http.Listen, "0.0.0.0:80");
  EXPECT_EQ(cfg->Http.SessionStore, "redis");
  EXPECT_EQ(cfg->Server.ApiServer, "http://api");
  EXPECT_EQ(cfg->Device.DeviceUUID, "dev-1");
  EXPECT_EQ(cfg->Token.Expire.ToConfigForm(), "2024-03-05 17:04:09 +0800");
  EXPECT_EQ(cfg->Repo.Password, "dd");
  EXPECT_EQ(cfg->Pool.Worker, 16);
  EXPECT_EQ(cfg->Pool.Job, 8);
  EXPECT_EQ(cfg->Repo.Setting.LimitUpload, 3);
  EXPECT_EQ(cfg->Repo.Setting.LimitMemory, -1);
  EXPECT_EQ(cfg->Repo.Setting.Proxy, "http://proxy:3128");
  EXPECT_EQ(cfg->Repo.Setting.UserUI, 1);
}

TEST(ParseConfigTest, EmptyValuesLeaveZeroAndErrorsNameTheKey) {
  auto cfg = ParseConfig("[http]\nlisten = x\n[token]\nexpire =\n[pool]\nworker =\n", "c.ini");
  ASSERT_TRUE(cfg.ok());
  EXPECT_TRUE(cfg->Token.Expire.IsZero());
  EXPECT_EQ(cfg->Pool.Worker, 0);

  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"[server]\napi-server = x\n", "配置文件在[http]段下没有'listen'"},
      {"[http]\nlisten = x\n[pool]\nworker = abc\n", "配置文件在[pool]段下'worker'不是integer"},
      {"[http]\nlisten = x\n[setting]\nupload = 99999999999999999999\n",
       "配置文件在[setting]段下'upload'不是integer"},
      {"[http]\nlisten = x\n[token]\nexpire = 2024-03-05T17:04:09Z\n",
       "配置文件数据错误: [token]段下[expire: 2024-03-05T17:04:09Z]不是时间类型"},
      {"[http\nlisten = x\n", "导入配置文件[c.ini]失败"},
  };
  for (const Case& c : cases) {
    auto r = ParseConfig(c.text, "c.ini");
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Errmsg, c.message);
  }
}

TEST(ParseIntegerTest, Bases) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {{"0", 0},
               {"42", 42},
               {"-42", -42},
               {"+7", 7},
               {"0x10", 16},
               {"0X1f", 31},
               {"010", 8},
               {"0o17", 15},
               {"0b101", 5},
               {"-0x10", -16},
               {"9223372036854775807", INT64_MAX},
               {"-9223372036854775808", INT64_MIN},
               {"9223372036854775808", std::nullopt},
               {"", std::nullopt},
               {"abc", std::nullopt},
               {"08", std::nullopt},
               {"0x", std::nullopt},
               {"1 2", std::nullopt},
               {"1.0", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(ParseInteger(c.text), c.want) << c.text;
}

TEST(ResticArgsTest, Options) {
  SettingSection s;
  s.UseCache = 0;
  s.CacheDir = "/cache";
  EXPECT_THAT(GetResticCfgArgs(s), ElementsAre("--no-cache"));
  s = {};
  s.UseCache = 1;
  s.JobCount = 4;
  s.LimitDownload = 2048;
  EXPECT_THAT(GetResticCfgArgs(s), ElementsAre("-o rest.connections=4", "--limit-download=2048"));
  s.CacheDir = "/cache";
  s.LimitUpload = 100;
  EXPECT_THAT(GetResticCfgArgs(s), ElementsAre("--cache-dir=/cache", "-o rest.connections=4",
                                               "--limit-upload=100", "--limit-download=2048"));
  s = {};
  s.UseCache = 1;
  EXPECT_THAT(GetResticCfgArgs(s), IsEmpty());
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = tmp_.Write("conf/conf.ini",
                       "# installation settings\n[http]\nlisten = 127.0.0.1:8080 ; console\n"
                       "[device]\ndevice-uuid = dev-1\n[repo]\nsignature-type = keep-me\n"
                       "[setting]\nproxy = http://proxy:3128\n");
    ::chmod(path_.c_str(), 0644);
    store_ = std::make_unique<Store>(path_);
    store_->SetFatalHandler([this](const std::string& m) { fatal_ = m; });
    ASSERT_TRUE(store_->Init().ok());
  }

  std::string Key(const char* section, const char* key) {
    auto doc = ini::Document::Parse(testing::ReadFile(path_));
    EXPECT_TRUE(doc.ok());
    return doc->Get(section, key).value_or("<missing>");
  }

  testing::TempDir tmp_;
  std::string path_;
  std::unique_ptr<Store> store_;
  std::string fatal_;
};

TEST_F(StoreTest, SaveTokenWritesBothKeysAndKeepsTheRest) {
  auto expire = Time::ParseConfigForm("2030-01-02 03:04:05 +0800");
  ASSERT_TRUE(store_->SaveToken("tok-1", *expire).ok());
  EXPECT_EQ(store_->Get().Token.Token, "tok-1");
  EXPECT_EQ(Key("token", "token"), "tok-1");
  EXPECT_EQ(Key("token", "expire"), "2030-01-02 03:04:05 +0800");
  std::string text = testing::ReadFile(path_);
  EXPECT_NE(text.find("# installation settings\n[http]\nlisten = 127.0.0.1:8080 ; console\n"),
            std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);  // tightened on rewrite

  ::chmod(path_.c_str(), 0400);
  ASSERT_TRUE(store_->save("device", "device-uuid", "dev-2").ok());
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400);  // stricter bits are kept
}

TEST_F(StoreTest, SaveRepoConfigSealsAndClearing) {
  // A real key pair: the sealed values open with the private key.
  const std::string& pub_pem = testing::SharedRsaKeyPair().public_pem;
  const std::string& priv_pem = testing::SharedRsaKeyPair().private_pem;

  std::vector<std::optional<std::string>> proxies;
  store_->SetProxyHook([&](const std::optional<std::string>& p) { proxies.push_back(p); });

  ReportConfig repo{"AK", "SK", "s3:https://s3.local/bucket", "bucket", "path", pub_pem, 2, "PW"};
  ASSERT_TRUE(store_->SaveRepoConfig(repo).ok());
  Config c = store_->Get();
  EXPECT_EQ(c.Repo.SignatureType, "S3v2");
  EXPECT_EQ(Key("repo", "signature-type"), "keep-me");  // in memory only
  EXPECT_EQ(*crypto::RSADecrypt(priv_pem, Key("repo", "access-key")), "AK");
  EXPECT_EQ(*crypto::RSADecrypt(priv_pem, Key("repo", "secret-key")), "SK");
  EXPECT_EQ(*crypto::RSADecrypt(priv_pem, Key("repo", "endpoint")), "s3:https://s3.local/bucket");
  EXPECT_EQ(*crypto::RSADecrypt(priv_pem, Key("repo", "password")), "PW");
  EXPECT_EQ(c.Repo.Password, Key("repo", "password"));
  ASSERT_EQ(proxies.size(), 1u);
  EXPECT_EQ(proxies[0], "http://proxy:3128");

  // Clearing the binding: an empty record empties the four keys.
  ASSERT_TRUE(store_->SaveRepoConfig(ReportConfig{}).ok());
  for (const char* k : {"access-key", "secret-key", "endpoint", "password"}) {
    EXPECT_EQ(Key("repo", k), "") << k;
  }
  EXPECT_EQ(Key("repo", "signature-type"), "keep-me");
  EXPECT_EQ(store_->Get().Repo.SignatureType, "S3v4");
}

TEST_F(StoreTest, SaveRepoSignatureSealsWithTheInstallationKey) {
  EXPECT_FALSE(store_->SaveRepoSignature("S3v4", "pem").ok());  // no key yet
  store_->SetRepoAesKey("0123456789abcdef");
  ASSERT_TRUE(store_->SaveRepoSignature("S3v4", "-----BEGIN RSA PRIVATE KEY-----").ok());
  std::string hex = Key("repo", "signature-type");
  EXPECT_EQ(store_->Get().Repo.SignatureType, hex);
  auto opened = crypto::AESDecrypt(*crypto::HexDecode(hex), "0123456789abcdef");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "S3v4,-----BEGIN RSA PRIVATE KEY-----");
}

TEST_F(StoreTest, ConcurrentSavesLoseNoKey) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(store_->save("load", "k" + std::to_string(t * 10 + i), "v").ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int k = 0; k < 80; ++k) EXPECT_EQ(Key("load", ("k" + std::to_string(k)).c_str()), "v");
  EXPECT_EQ(Key("device", "device-uuid"), "dev-1");
}

TEST_F(StoreTest, UnloadableFileOnSaveIsFatal) {
  testing::TempDir other;
  Store missing(other.Join("nope.ini"));
  std::string fatal;
  missing.SetFatalHandler([&](const std::string& m) { fatal = m; });
  EXPECT_FALSE(missing.Init().ok());
  EXPECT_FALSE(missing.save("token", "token", "x").ok());
  EXPECT_EQ(fatal, "导入配置文件[" + other.Join("nope.ini") + "]失败");
}

TEST_F(StoreTest, ProxySetting) {
  std::vector<std::optional<std::string>> proxies;
  store_->SetProxyHook([&](const std::optional<std::string>& p) { proxies.push_back(p); });
  store_->checkSetting();
  store_->Update([](Config& c) { c.Repo.Setting.Proxy = "http://[broken"; });
  store_->checkSetting();  // doesn't parse: routing unchanged, no call
  store_->Update([](Config& c) { c.Repo.Setting.Proxy.clear(); });
  store_->checkSetting();
  ASSERT_EQ(proxies.size(), 2u);
  EXPECT_EQ(proxies[0], "http://proxy:3128");
  EXPECT_EQ(proxies[1], std::nullopt);
}

}  // namespace
}  // namespace korva::config
