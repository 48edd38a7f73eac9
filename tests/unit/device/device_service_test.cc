/*
 * Runs the device service, agent::HostDevice, against a fake or mock API server, a shell script in
 * place of restic, and a real configuration file in a temporary directory. The tests follow a
 * device through token refresh, registration and re-registration, then compare the service's
 * answers with what reached the file. GatedApiServer stops a call at the server so that the
 * concurrent tests can fix which operation comes first. Some state is process-wide, such as the
 * heartbeat's uuid and the default device service, so it has to be reset around a test.
 */
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "absl/time/clock.h"
#include "activity/repo_activity.h"
#include "agent/host_device.h"
#include "common/crypto.h"
#include "common/mutex.h"
#include "config/ini.h"
#include "device/device_service.h"
#include "device/device_values.h"
#include "support/fake_api_server.h"
#include "support/fake_clock.h"
#include "support/keys.h"
#include "support/temp_dir.h"

namespace korva::services {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Return;

constexpr char kAesKey[] = "0123456789abcdef";

// A stand-in for restic: logs its arguments and fails a subcommand when a
// file named after it holds the error text to print.
std::string WriteFakeRestic(const korva::testing::TempDir& dir) {
  // Each call appends one line, "arguments | repository signature-version", to the file "calls".
  // If fail.<subcommand> exists, its text goes to standard error and the script exits with 1;
  // otherwise it exits with 0 and prints nothing.
  std::string script = dir.Write("restic",
                                 "#!/bin/sh\n"
                                 "echo \"$* | $RESTIC_REPOSITORY $AWS_SIGNATURE_VERSION\" >> " +
                                     dir.Join("calls") +
                                     "\n"
                                     "if [ -f " +
                                     dir.Join("fail.") + "$1 ]; then cat " + dir.Join("fail.") +
                                     "$1 >&2; exit 1; fi\n"
                                     "exit 0\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

// A fake API server that can hold a call of RefreshToken or InitDevice at
// the server until the test releases it, answers refreshes with a token of
// the test's choice, and counts registrations in progress.
class GatedApiServer : public korva::testing::FakeApiServer {
 public:
  // The next call of `operation` waits at the server until Release.
  void Hold(const std::string& operation) {
    korva::MutexLock lock(&mu_);
    // Arm the gate before starting the thread that makes the call; a call that finds it unarmed
    // goes straight through.
    gates_[operation] = Gate::kArmed;
  }
  // Waits until the held call of `operation` has arrived; false after 10 s.
  bool AwaitHeld(const std::string& operation) {
    korva::MutexLock lock(&mu_);
    // The condition is evaluated with mu_ held, which the annotation tells the thread-safety
    // analysis. Condition takes a pointer to the lambda, so the lambda must stay alive for the
    // whole wait.
    auto arrived = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return gates_[operation] == Gate::kWaiting;
    };
    return mu_.AwaitWithTimeout(korva::Condition(&arrived), absl::Seconds(10));
  }
  void Release(const std::string& operation) {
    korva::MutexLock lock(&mu_);
    gates_[operation] = Gate::kReleased;
  }
  void SetRefreshAnswer(TokenData answer) {
    korva::MutexLock lock(&mu_);
    refresh_answer_ = std::move(answer);
  }
  int MostRegistrationsAtOnce() {
    korva::MutexLock lock(&mu_);
    return most_registrations_;
  }
  int Count(const std::string& operation) {
    std::vector<std::string> calls = Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), operation));
  }

  korva::Result<TokenData> RefreshToken(const std::string& token) override {
    // The gate comes before the base class produces its answer, so a held refresh is answered only
    // after Release.
    Pass("RefreshToken");
    korva::Result<TokenData> answer = FakeApiServer::RefreshToken(token);
    korva::MutexLock lock(&mu_);
    // Only a successful answer is replaced; an injected failure or an unknown device still comes
    // through as the error.
    if (answer.ok() && refresh_answer_) return *refresh_answer_;
    return answer;
  }
  korva::Result<InitDeviceData> InitDevice(const std::string& token,
                                           const korva::DeviceInfo& device) override {
    {
      // Counted before the gate, so a held registration counts as in progress: a second one
      // arriving meanwhile would raise the maximum to 2. The inner scope gives up mu_ before Pass,
      // which locks it itself.
      korva::MutexLock lock(&mu_);
      most_registrations_ = std::max(most_registrations_, ++registrations_);
    }
    Pass("InitDevice");
    korva::Result<InitDeviceData> answer = FakeApiServer::InitDevice(token, device);
    korva::MutexLock lock(&mu_);
    --registrations_;
    return answer;
  }

 private:
  // A gate goes from kOpen to kArmed in Hold, to kWaiting in Pass, to kReleased in Release, and
  // back to kOpen when Pass returns. kOpen must stay first: the map creates missing entries with
  // value zero, so an operation never held is open.
  enum class Gate { kOpen, kArmed, kWaiting, kReleased };

  // Holds the call when its gate is armed; one call per Hold.
  void Pass(const std::string& operation) {
    korva::MutexLock lock(&mu_);
    // While one call waits, the gate is kWaiting rather than kArmed, so another call of the same
    // operation isn't stopped.
    if (gates_[operation] != Gate::kArmed) return;
    gates_[operation] = Gate::kWaiting;
    auto released = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return gates_[operation] == Gate::kReleased;
    };
    // The wait gives up mu_, which lets Release and the counters run meanwhile. The limit ends the
    // hold even if a failed assertion skips Release.
    mu_.AwaitWithTimeout(korva::Condition(&released), absl::Seconds(30));
    gates_[operation] = Gate::kOpen;
  }

  korva::Mutex mu_;
  std::map<std::string, Gate> gates_ ABSL_GUARDED_BY(mu_);
  std::optional<TokenData> refresh_answer_ ABSL_GUARDED_BY(mu_);
  int registrations_ ABSL_GUARDED_BY(mu_) = 0;
  int most_registrations_ ABSL_GUARDED_BY(mu_) = 0;
};

// Waits until `done` holds, at most `limit`; answers the last look.
template <class F>
bool WaitFor(F done, absl::Duration limit) {
  // Polls every 5 ms. The extra look after the loop counts a condition that became true just at
  // the deadline, so the predicate must bear being called again after it has held.
  absl::Time end = absl::Now() + limit;
  while (!done() && absl::Now() < end) absl::SleepFor(absl::Milliseconds(5));
  return done();
}

// Gives each test a configuration file for a device that looks registered, dev-old with tok-old,
// but has no repository section. The tests take services from Make and read the results back with
// Key and Calls.
class DeviceServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = tmp_.Write("conf/conf.ini",
                       "[http]\nlisten = 127.0.0.1:0\n[device]\ndevice-uuid = dev-old\n"
                       "[token]\ntoken = tok-old\n[setting]\njob = 3\n");
    store_.set_path(conf_);
    store_.SetRepoAesKey(kAesKey);
    ASSERT_TRUE(store_.Init().ok());
    restic_ = WriteFakeRestic(tmp_);
    // This uuid lives outside the service and the store, so a value left by an earlier test would
    // otherwise show up here.
    SetMydevicesuuid("");
  }

  std::unique_ptr<agent::HostDevice> Make(apiserver::ApiServerService& api) {
    // The callbacks capture the fixture, and the server is passed by reference, so both must
    // outlive the service. The tests declare the server before the service, so the service is
    // destroyed first.
    agent::HostDeviceOptions o;
    o.restic_path = [this]() -> Result<std::string> { return restic_; };
    o.pull_jobs = [this] {
      ++pulls_;
      return OkStatus();
    };
    o.on_rebound = [this] { ++rebounds_; };
    return std::make_unique<agent::HostDevice>(store_.Get(), api, store_, o);
  }

  InitDeviceData Answer(const std::string& endpoint = "/repo/one") {
    InitDeviceData a;
    a.Token = "tok-new";
    a.Expire = *Time::ParseRfc3339("2030-01-01T00:00:00+08:00");
    a.DeviceUUID = "dev-new";
    a.DeviceID = 42;
    a.PublicKey = korva::testing::SharedRsaKeyPair().public_pem;
    a.PrivateKey = korva::testing::SharedRsaKeyPair().private_pem;
    a.RepoConfig = {"AK", "SK", endpoint, "", "", "", 2, "PW"};
    return a;
  }

  std::string Key(const char* section, const char* key) {
    // Parses the file anew on each call, so it shows what was really saved, not what the store
    // holds in memory. The two marker strings keep a missing key and an unreadable file apart from
    // an empty value.
    auto doc = ini::Document::Parse(korva::testing::ReadFile(conf_));
    return doc.ok() ? doc->Get(section, key).value_or("<missing>") : "<bad file>";
  }
  std::string Calls() { return korva::testing::ReadFile(tmp_.Join("calls")); }
  // The failure lasts until the file is removed, so a test with several cases has to clear it
  // between them.
  void FailRestic(const char* sub, const std::string& text) {
    tmp_.Write(std::string("fail.") + sub, text);
  }

  // Declared first and so destroyed last: the directory outlasts the store that works on a file in
  // it.
  korva::testing::TempDir tmp_;
  std::string conf_, restic_;
  config::Store store_;
  int pulls_ = 0;
  std::atomic<int> rebounds_{0};
};

TEST_F(DeviceServiceTest, RefreshOutcomes) {
  korva::testing::FakeApiServer api;
  api.AddDevice(korva::DeviceInfo{});  // not this device
  auto svc = Make(api);

  // The server doesn't know the device: everything is cleared but the
  // heartbeat's uuid.
  SetMydevicesuuid("dev-old");
  Status s = svc->refreshToken();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), Error(100400, "本地配置错误"));
  EXPECT_FALSE(svc->IsOK());
  EXPECT_EQ(svc->PossibleDeviceUUID(), "");
  EXPECT_EQ(svc->DeviceID(), -1);
  EXPECT_EQ(Key("device", "device-uuid"), "");
  EXPECT_EQ(Key("token", "token"), "");
  EXPECT_EQ(Mydevicesuuid(), "dev-old");

  // Now without a token: unauthenticated, and the loop waits the long period.
  s = svc->refreshToken();
  EXPECT_EQ(s.error(), Error(100401, "未认证"));
  // ServerFailuresOnly turns this client-class error into success, and so the loop sees nothing to
  // retry soon. For the 100500 in the next test it keeps the failure.
  EXPECT_TRUE(ServerFailuresOnly(s).ok());
}

TEST_F(DeviceServiceTest, UnreachableServerIsRetriedSoon) {
  korva::testing::FakeApiServer api;
  api.FailOperation("RefreshToken", Error(100500, "请求【http://x】网络不可达"));
  auto svc = Make(api);
  Status s = svc->refreshToken();
  EXPECT_EQ(s.error().Errcode, 100500);
  EXPECT_FALSE(svc->IsOK());
  EXPECT_FALSE(ServerFailuresOnly(s).ok());  // server class: retried after the short period
}

TEST_F(DeviceServiceTest, RefreshKeepsOrSavesTheToken) {
  korva::testing::MockApiServer api;
  korva::DeviceInfo known;
  known.DeviceUUID = "dev-old";
  TokenData same;
  same.Token = "tok-old";
  EXPECT_CALL(api, RefreshToken("tok-old")).WillOnce(Return(same));
  // The lookup carries the token that the refresh returned. Here that is the old one; after the
  // second refresh below it is tok-2.
  EXPECT_CALL(api, GetDeviceByUUID("tok-old", "dev-old")).WillOnce(Return(known));
  auto svc = Make(api);
  std::string before = korva::testing::ReadFile(conf_);
  ASSERT_TRUE(svc->refreshToken().ok());
  EXPECT_TRUE(svc->IsOK());
  EXPECT_EQ(korva::testing::ReadFile(conf_), before);  // nothing written

  TokenData fresh;
  fresh.Token = "tok-2";
  fresh.Expire = *Time::ParseConfigForm("2031-02-03 04:05:06 +0000");
  // The first refresh kept tok-old, so the second sends it again. gmock tries the newest matching
  // expectation first, so this one answers instead of the used-up one above.
  EXPECT_CALL(api, RefreshToken("tok-old")).WillOnce(Return(fresh));
  EXPECT_CALL(api, GetDeviceByUUID("tok-2", "dev-old")).WillOnce(Return(Error(100500, "boom")));
  Status s = svc->refreshToken();
  EXPECT_EQ(s.error(), Error(100500, "boom"));
  EXPECT_TRUE(svc->IsOK());  // unchanged by a failure other than not-found
  // The new token is saved before the device lookup, so it survives the lookup's failure. If it
  // were dropped, the service would go on with a token the server has already replaced.
  EXPECT_EQ(Key("token", "token"), "tok-2");
  EXPECT_EQ(Key("token", "expire"), "2031-02-03 04:05:06 +0000");
  EXPECT_EQ(svc->GetDevice()->BearerToken, "tok-2");
}

TEST_F(DeviceServiceTest, StartRetriesServerErrorsSoon) {
  korva::testing::FakeApiServer api;
  korva::DeviceInfo known;
  known.DeviceUUID = "dev-old";
  api.AddDevice(known);
  // The first refresh (in the caller's flow) and two loop attempts fail.
  api.FailOperation("RefreshToken", Error(100500, "unreachable"), 3);
  const absl::Time t0 = absl::FromUnixSeconds(1715335200);
  korva::testing::FakeClock clock(t0);  // the periodic entries never come due
  korva::Mutex mu;
  int upgrades = 0;
  agent::HostDeviceOptions o;
  // The two periods are far apart on purpose: the service can be good within the 10 seconds
  // allowed below only if failures wait the 20 ms and not the hour.
  o.repeat_good = std::chrono::hours(1);
  o.repeat_bad = std::chrono::milliseconds(20);
  o.auto_upgrade = [&] {
    korva::MutexLock lock(&mu);
    ++upgrades;
  };
  o.delete_old_tasks = [] {};
  o.clock = &clock;
  auto svc = std::make_unique<agent::HostDevice>(store_.Get(), api, store_, o);
  svc->Start();
  std::vector<cron::EntryInfo> entries = svc->jobs().CronEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].next, t0 + absl::Hours(1));  // clean-up
  EXPECT_EQ(entries[1].next, t0 + absl::Hours(6));  // update check
  EXPECT_TRUE(WaitFor([&] { return svc->IsOK(); }, absl::Seconds(10)));
  int refreshes = 0;
  for (const auto& c : api.Calls()) refreshes += c == "RefreshToken";
  // Three failures and the success that ends them make at least four calls.
  EXPECT_GE(refreshes, 4);

  // The update check runs once at start, on a thread of its own; once the
  // service has ended (its threads joined) the count is final.
  {
    korva::MutexLock lock(&mu);
    auto checked = [&] { return upgrades > 0; };
    EXPECT_TRUE(mu.AwaitWithTimeout(korva::Condition(&checked), absl::Seconds(10)));
  }
  // Must come before mu is locked again: destruction joins the threads, and an upgrade callback
  // waiting for mu would never finish if this thread held it.
  svc.reset();
  korva::MutexLock lock(&mu);
  EXPECT_EQ(upgrades, 1);
}

// A refresh that is waiting on the server while a binding comes in: one
// goes after the other, so the device ends either as the refresh left it
// or as the binding made it, never with a mixture or a wiped binding.
TEST_F(DeviceServiceTest, RefreshAndBindingTakeTurns) {
  struct Case {
    const char* name;
    std::function<void(GatedApiServer&)> arrange;
    bool bound;  // the binding registers after the refresh
    const char* token;
    const char* uuid;
  };
  TokenData renewed;
  renewed.Token = "tok-2";
  renewed.Expire = *Time::ParseConfigForm("2031-02-03 04:05:06 +0000");
  const Case cases[] = {
      {"the server no longer knows the old device", [](GatedApiServer&) {}, true, "tok-new",
       "dev-new"},
      {"the server is unreachable",
       [](GatedApiServer& api) { api.FailOperation("RefreshToken", Error(100500, "unreachable")); },
       true, "tok-new", "dev-new"},
      {"the old device is renewed",
       [&](GatedApiServer& api) {
         korva::DeviceInfo known;
         known.DeviceUUID = "dev-old";
         api.AddDevice(known);
         api.SetRefreshAnswer(renewed);
       },
       false, "tok-2", "dev-old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left tok-new and dev-new behind. Token and uuid are put back before
    // Make, which hands the service a configuration from the store.
    ASSERT_TRUE(store_.SaveToken("tok-old", Time::Now()).ok());
    store_.Update([](config::Config& cfg) { cfg.Device.DeviceUUID = "dev-old"; });
    ASSERT_TRUE(store_.save("device", "device-uuid", "dev-old").ok());
    GatedApiServer api;
    api.SetInitDeviceAnswer(Answer());
    c.arrange(api);
    auto svc = Make(api);

    api.Hold("RefreshToken");
    // The thread is declared after the service and the server, so on an early return it is joined
    // before either is destroyed.
    std::jthread refresh([&] { (void)svc->refreshToken(); });
    // Once the refresh has reached the server the order is fixed: the binding below starts second.
    ASSERT_TRUE(api.AwaitHeld("RefreshToken"));
    // Guards the result, since the wait below looks at it while the binding thread may be writing
    // it. After the joins it can be read without the lock.
    korva::Mutex mu;
    std::optional<Status> bound;
    std::jthread binding([&] {
      Status s = svc->InitDevice("user-token", korva::DeviceInfo{});
      korva::MutexLock lock(&mu);
      bound = s;
    });
    // Room for a binding that doesn't wait for the refresh to finish first.
    (void)WaitFor(
        [&] {
          korva::MutexLock lock(&mu);
          return bound.has_value();
        },
        absl::Seconds(1));
    api.Release("RefreshToken");
    refresh.join();
    binding.join();

    ASSERT_TRUE(bound && bound->ok());
    EXPECT_TRUE(svc->IsOK());
    Result<DeviceInfo> device = svc->GetDevice();
    ASSERT_TRUE(device.ok());
    EXPECT_EQ(device->BearerToken, c.token);
    EXPECT_EQ(device->DeviceUUID, c.uuid);
    EXPECT_EQ(Key("token", "token"), c.token);
    EXPECT_EQ(Key("device", "device-uuid"), c.uuid);
    // In the last case the refresh leaves the device valid, so the binding finds nothing to do and
    // succeeds without asking the server. In the other two the refresh leaves it unbound, and the
    // binding registers.
    EXPECT_EQ(api.Count("InitDevice"), c.bound ? 1 : 0);
    if (c.bound) {
      Result<Repo> repo = svc->RepoConfig();
      ASSERT_TRUE(repo.ok());
      EXPECT_EQ(repo->Endpoint, "/repo/one");
    }
  }
}

TEST_F(DeviceServiceTest, TwoBindingsAtOnceRegisterOnce) {
  GatedApiServer api;
  api.SetInitDeviceAnswer(Answer());
  auto svc = Make(api);
  api.Hold("InitDevice");
  // These need no lock: each is written by one thread and read only after that thread is joined.
  std::optional<Status> first, second;
  std::jthread a([&] { first = svc->InitDevice("user-token", korva::DeviceInfo{}); });
  ASSERT_TRUE(api.AwaitHeld("InitDevice"));
  std::jthread b([&] { second = svc->InitDevice("user-token", korva::DeviceInfo{}); });
  // Room for a second registration that doesn't wait for the first.
  (void)WaitFor([&] { return api.Count("InitDevice") > 1; }, absl::Seconds(1));
  api.Release("InitDevice");
  a.join();
  b.join();

  ASSERT_TRUE(first && first->ok());
  ASSERT_TRUE(second && second->ok());  // the device was bound meanwhile
  // The maximum alone would also allow two registrations one after the other; the count on the
  // next line rules that out.
  EXPECT_EQ(api.MostRegistrationsAtOnce(), 1);
  EXPECT_EQ(api.Count("InitDevice"), 1);
  EXPECT_EQ(pulls_, 1);
  EXPECT_TRUE(svc->IsOK());
  EXPECT_EQ(Key("token", "token"), "tok-new");
}

TEST_F(DeviceServiceTest, RegistrationOnAnEmptyRepository) {
  korva::testing::FakeApiServer api;
  api.SetInitDeviceAnswer(Answer());
  auto svc = Make(api);
  // A failing stats is taken to mean that no repository exists yet, which leads to the init and
  // unlock calls expected below.
  FailRestic("stats", "Fatal: unable to open config file: Stat: no such file");
  EXPECT_FALSE(svc->RepoConfig().ok());

  Status s = svc->InitDevice("user-token", korva::DeviceInfo{});
  ASSERT_TRUE(s.ok()) << s.error().Errmsg;
  EXPECT_TRUE(svc->IsOK());
  EXPECT_EQ(pulls_, 1);
  EXPECT_EQ(Mydevicesuuid(), "dev-new");
  EXPECT_EQ(Calls(),
            "stats latest --no-cache -o rest.connections=3 | /repo/one S3v2\n"
            "init --no-cache -o rest.connections=3 | /repo/one S3v2\n"
            "unlock --no-cache -o rest.connections=3 | /repo/one S3v2\n");

  Result<Repo> open = svc->RepoConfig();
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(open->Endpoint, "/repo/one");
  EXPECT_EQ(open->SignatureType, "S3v2");

  // The file holds sealed values only, and a new service opens them again.
  EXPECT_EQ(Key("device", "device-uuid"), "dev-new");
  EXPECT_EQ(Key("token", "token"), "tok-new");
  // The 9 characters of "/repo/one" take up 512 in the file, so the stored value isn't the plain
  // endpoint.
  EXPECT_EQ(Key("repo", "endpoint").size(), 512u);
  EXPECT_EQ(korva::testing::ReadFile(conf_).find("PW"), std::string::npos);
  // A second store on the same file, given the same AES key, plays the part of a restarted agent.
  // Its service must refresh before RepoConfig answers, so the server has to know dev-new first.
  config::Store reread(conf_);
  reread.SetRepoAesKey(kAesKey);
  ASSERT_TRUE(reread.Init().ok());
  korva::DeviceInfo known;
  known.DeviceUUID = "dev-new";
  api.AddDevice(known);
  agent::HostDevice again(reread.Get(), api, reread);
  ASSERT_TRUE(again.refreshToken().ok());
  Result<Repo> reopened = again.RepoConfig();
  ASSERT_TRUE(reopened.ok()) << reopened.error().Errmsg;
  EXPECT_EQ(reopened->AccessKey, "AK");
  EXPECT_EQ(reopened->SecretKey, "SK");
  EXPECT_EQ(reopened->Endpoint, "/repo/one");
  EXPECT_EQ(reopened->Password, "PW");
  EXPECT_EQ(reopened->SignatureType, "S3v2");
  EXPECT_EQ(reopened->Setting.JobCount, 3);  // settings from the file

  // Already bound: nothing is asked again.
  size_t calls = api.Calls().size();
  EXPECT_TRUE(svc->InitDevice("user-token", korva::DeviceInfo{}).ok());
  EXPECT_EQ(api.Calls().size(), calls);
}

TEST_F(DeviceServiceTest, RegistrationFailures) {
  // The message is compared in full, restic's text included. extra_call must appear among the
  // logged calls, and an empty one matches anything.
  struct Case {
    const char* fail_sub;
    const char* text;
    const char* message;
    const char* extra_call;
    bool ours_busy = false;  // a restic of this agent uses the repository
  } cases[] = {
      {"stats", "s3: QuotaExceeded", "此帐号存储空间不足,设备初始化失败", ""},
      {"init", "Fatal: repository is already locked exclusively by PID 1",
       "初始化仓库失败:-系统繁忙请稍后再试Fatal: repository is already locked exclusively by PID 1",
       "unlock --remove-all"},
      // The lock may be our own run's: it stays.
      {"init", "Fatal: repository is already locked exclusively by PID 1",
       "初始化仓库失败:-系统繁忙请稍后再试Fatal: repository is already locked exclusively by PID 1",
       "", true},
      {"init", "QuotaExceeded: no room",
       "初始化仓库失败:-当前帐号存储空间不足QuotaExceeded: no room", ""},
      {"init", "permission denied", "初始化仓库失败:permission denied", ""},
  };
  for (const Case& c : cases) {
    // Clears the previous case's log and failures; remove does nothing when a file isn't there.
    std::filesystem::remove(tmp_.Join("calls"));
    std::filesystem::remove(tmp_.Join("fail.stats"));
    std::filesystem::remove(tmp_.Join("fail.init"));
    // init runs only after stats has failed, so an init case needs both failures. This text must
    // not mention the quota, or registration would stop at stats.
    if (std::string(c.fail_sub) == "init") FailRestic("stats", "no repository");
    FailRestic(c.fail_sub, c.text);
    korva::testing::FakeApiServer api;
    api.SetInitDeviceAnswer(Answer());
    auto svc = Make(api);
    // Declared outside the if, so the lease lasts through InitDevice. It names the endpoint that
    // Answer returns, which marks that repository as in use by this agent.
    RepoActivity::Lease ours;
    if (c.ours_busy) ours = DefaultRepoActivity().Enter("/repo/one", RepoActivity::kRemoval);
    Status s = svc->InitDevice("user-token", korva::DeviceInfo{});
    ours.Release();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), Error(100500, c.message));
    if (c.ours_busy) {
      EXPECT_THAT(Calls(), Not(HasSubstr("unlock")));
    }
    EXPECT_FALSE(svc->IsOK());
    EXPECT_EQ(Key("device", "device-uuid"), "dev-new");  // kept from before the check
    // The token is saved only once the repository is usable, while the uuid is saved before that
    // check.
    EXPECT_EQ(Key("token", "token"), "tok-old");
    EXPECT_THAT(Calls(), HasSubstr(c.extra_call));
  }

  // A restic that can't start counts as a missing repository, then fails.
  korva::testing::FakeApiServer api;
  api.SetInitDeviceAnswer(Answer());
  agent::HostDeviceOptions o;
  o.restic_path = [this]() -> Result<std::string> { return tmp_.Join("no-such-restic"); };
  agent::HostDevice svc(store_.Get(), api, store_, o);
  Status s = svc.InitDevice("user-token", korva::DeviceInfo{});
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Errmsg, HasSubstr("初始化仓库失败:"));

  api.FailOperation("InitDevice", Error(100403, "forbidden"));
  EXPECT_EQ(svc.InitDevice("user-token", korva::DeviceInfo{}).error(), Error(100403, "forbidden"));
}

TEST_F(DeviceServiceTest, ReRegistrationAtLogin) {
  korva::testing::FakeApiServer api;
  api.SetInitDeviceAnswer(Answer("/repo/two"));
  auto svc = Make(api);
  // Not bound: only the uuid is kept.
  ASSERT_TRUE(svc->InitDevice2("user-token", korva::DeviceInfo{}).ok());
  EXPECT_EQ(rebounds_, 0);
  EXPECT_EQ(Key("device", "device-uuid"), "dev-new");
  EXPECT_EQ(Key("token", "token"), "tok-old");
  EXPECT_EQ(Mydevicesuuid(), "dev-new");
  EXPECT_FALSE(svc->IsOK());

  // Bound to another endpoint: the answer is kept in full. The service
  // compares its own credentials, whichever service the process published.
  api.SetInitDeviceAnswer(Answer("/repo/one"));
  ASSERT_TRUE(svc->InitDevice("user-token", korva::DeviceInfo{}).ok());
  korva::testing::FakeApiServer other_api;
  agent::HostDevice unbound(store_.Get(), other_api, store_);
  // Publishes a service without credentials. If InitDevice2 compared against the default service
  // instead of its own repository, it would miss the move from /repo/one to /repo/two.
  SetDefaultDeviceService(&unbound);
  api.SetInitDeviceAnswer(Answer("/repo/two"));
  Status s = svc->InitDevice2("user-token", korva::DeviceInfo{});
  // Taken back before the assertion, which may return early: unbound is a local, and the global
  // pointer would then refer to a destroyed object.
  SetDefaultDeviceService(nullptr);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(svc->RepoConfig()->Endpoint, "/repo/two");
  EXPECT_EQ(rebounds_, 2);  // the binding, then the move to another repository
  EXPECT_EQ(Key("token", "token"), "tok-new");
  EXPECT_TRUE(svc->IsOK());
}

TEST_F(DeviceServiceTest, BrokenSealedValues) {
  const auto& keys = korva::testing::SharedRsaKeyPair();
  // Builds values in the stored form, AES under the store's key and then hex, so each case can
  // break one layer: the hex itself, the number of comma-separated parts, the private key, or the
  // access key.
  auto seal = [](const std::string& plain) {
    return crypto::HexEncode(*crypto::AESEncrypt(plain, kAesKey));
  };
  std::string good_cred = *crypto::RSAEncrypt(keys.public_pem, "v");
  struct Case {
    std::string signature, access;
    const char* message;
  } cases[] = {
      {"zz", good_cred, "仓库配置解析错误"},
      {seal("S3v4,a,b"), good_cred, "仓库配置错误"},
      {seal("S3v4"), good_cred, "仓库配置错误"},
      {seal("S3v4,not a key"), good_cred, "仓库accesskey配置错误"},
      {seal("S3v4," + keys.private_pem), "abc", "仓库accesskey配置错误"},
      {seal("S3v4," + keys.private_pem) + "zz", "00", "仓库accesskey配置错误"},
  };
  // The last case adds "zz" after a good signature value, yet the expected error is about the
  // access key: the signature part still opens, and "00" is what fails.
  for (const Case& c : cases) {
    korva::testing::MockApiServer api;
    korva::DeviceInfo known;
    TokenData same;
    same.Token = "tok-old";
    EXPECT_CALL(api, RefreshToken).WillOnce(Return(same));
    EXPECT_CALL(api, GetDeviceByUUID).WillOnce(Return(known));
    // A copy, so the broken values reach only this service and leave the store as it was.
    config::Config cfg = store_.Get();
    cfg.Repo.SignatureType = c.signature;
    cfg.Repo.AccessKey = c.access;
    // These stay well formed, so only the signature or the access key can cause the error.
    cfg.Repo.SecretKey = cfg.Repo.Endpoint = cfg.Repo.Password = good_cred;
    agent::HostDevice svc(cfg, api, store_);
    // The refresh has to succeed first; otherwise RepoConfig would fail because the device isn't
    // valid and never get to the sealed values.
    ASSERT_TRUE(svc.refreshToken().ok());
    Result<Repo> r = svc.RepoConfig();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error(100500, c.message)) << c.signature;
  }
}

}  // namespace
}  // namespace korva::services
