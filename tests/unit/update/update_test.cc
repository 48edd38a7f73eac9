// The update service with a fake download, a fake API server and stand-ins
// for starting the upgrader and ending the agent, in a temporary
// installation.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "absl/base/thread_annotations.h"
#include "common/mutex.h"
#include "common/process.h"
#include "support/fake_api_server.h"
#include "support/stub_device.h"
#include "support/tar_package.h"
#include "support/temp_dir.h"
#include "update/child_stop.h"
#include "update/update.h"

namespace korva::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::MakePackage;
using ::testing::StartsWith;
using testing::TarEntry;

// Drives UpdateServiceImpl through whole updates in a temporary directory, with the download, the
// API server, the upgrader's start and the agent's exit replaced by members of Installation. A
// test arranges those members first and then builds the service from Options(), whose callbacks
// point back into the Installation, so the Installation must outlive the service. A console update
// goes through Upgrade and then WaitIdle, while cronAutoUpgradeTask has finished its update when
// it returns. Outcomes are read from the progress records, the start, stop and exit counters, the
// activity gate and the files left behind.
constexpr char kPublished[] = "https://pkg.example/korvanest-v1.6.0-linux.tar.gz";

// Serves `body` in chunks, or fails as told; may hold the download until
// released.
class FakeDownloader : public Downloader {
 public:
  // Only kNoAnswer returns false in the outcome's second field. The service reports that case with
  // another message and progress 0, where kErrorStatus and kShort give 100.
  enum Mode { kServe, kNoAnswer, kErrorStatus, kShort };

  DownloadOutcome Fetch(const std::string& url, bool https_only,
                        const std::function<void(std::optional<std::uint64_t>)>& on_length,
                        const std::function<bool(std::string_view)>& on_chunk) override {
    {
      // Held for the recording only: a fetch that waits below must not block a test that calls
      // urls().
      korva::MutexLock lock(&mu_);
      urls_.push_back(url);
      https_only_ = https_only;
    }
    if (hold) release.WaitForNotification();
    if (mode == kNoAnswer) return {false, false, "connection refused"};
    if (mode == kErrorStatus) return {false, true, "status 404"};
    on_length(announce ? std::optional<std::uint64_t>(body.size()) : std::nullopt);
    // kShort announces the full size but delivers half: for a body of 1000 bytes on_length names
    // 1000 and five chunks of 100 follow.
    const size_t end = mode == kShort ? body.size() / 2 : body.size();
    // The last chunk may be smaller: 250 bytes arrive as 100, 100 and 50. A false from on_chunk
    // ends the download at once.
    for (size_t at = 0; at < end; at += chunk) {
      if (!on_chunk(std::string_view(body).substr(at, std::min(chunk, end - at)))) {
        return {false, true, "sink"};
      }
    }
    if (mode == kShort) return {false, true, "short"};
    return {true, true, ""};
  }

  std::vector<std::string> urls() {
    korva::MutexLock lock(&mu_);
    return urls_;
  }
  bool https_only() {
    korva::MutexLock lock(&mu_);
    return https_only_;
  }

  // These settings are read in Fetch without the lock, so a test sets them before it starts the
  // update. Only release is meant to be used while a fetch is under way.
  Mode mode = kServe;
  std::string body;
  bool announce = true;
  size_t chunk = 100;
  bool hold = false;
  korva::Notification release;

 private:
  korva::Mutex mu_;
  std::vector<std::string> urls_ ABSL_GUARDED_BY(mu_);
  bool https_only_ ABSL_GUARDED_BY(mu_) = false;
};

// Bytes that don't compress, so the package arrives in many chunks.
std::string Noise(size_t n) {
  std::string out(n, '\0');
  // A fixed start value gives the same bytes on every run.
  std::uint32_t x = 12345;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat quickly. The lowest
    // one just alternates between 0 and 1, which gzip would compress well.
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// One installation with its fakes.
struct Installation {
  // The defaults describe an update that succeeds: a valid package, published for Linux under
  // kPublished with a version above the installed one. A test changes only what its case is about.
  Installation() : device_(testing::StubDevice::RepoAt("/repo")) {
    downloader_->body = MakePackage({TarEntry::File("korvanest", Noise(20000), 0755)});
    TbClientVersion v;
    v.VersionNumber = "v1.6.0";
    v.LinuxPackage = kPublished;
    v.WindowsPackage = "https://pkg.example/win.zip";
    api_.SetVersion(v);
  }

  // The callbacks capture this and read the members when they are called, so an Installation must
  // stay where it is once Options() has been used. The api, device and gate are passed as plain
  // pointers into it, while the downloader is shared.
  UpdateOptions Options() {
    UpdateOptions o;
    o.api = &api_;
    o.device = &device_;
    o.downloader = downloader_;
    o.gate = &gate_;
    o.dir = dir_.path();
    o.api_server_address = [this] { return api_address_; };
    o.listener = [this](const UpdateProgress& p) {
      // The listener may run on the update's thread while the test reads Records(), so both take
      // the lock.
      korva::MutexLock lock(&mu_);
      records_.push_back(p);
    };
    o.look_path = [this](std::string_view) { return look_path_; };
    o.executable_path = [this] { return executable_path_; };
    o.start_upgrader = [this](const std::string& program) -> Status {
      // What the upgrader finds when it starts.
      marker_at_start_ = testing::ReadFile(File(kUpgradeVersionFile));
      package_at_start_ = fs::exists(File(kUpgradePackageFile));
      upgrader_program_ = program;
      ++upgrader_starts_;
      // Thrown after the start was counted and the files were looked at, so the exception reaches
      // the service from the middle of the hand-over.
      if (upgrader_throws_) throw std::runtime_error("no threads left");
      return upgrader_result_;
    };
    o.stop_runs = [this] {
      // Only once the upgrader holds its port, and before anyone hears of
      // the success.
      EXPECT_EQ(upgrader_starts_.load(), 1);
      EXPECT_NE(Records().back().Status, kUpdateSuccess);
      ++stops_;
      // The success message doesn't take its number from here: it names 1 run when one gate pass
      // is held, and is empty when none is, though this returns 2 both times.
      return 2;
    };
    o.exit_agent = [this] { ++exits_; };
    // Limits how long a periodic update waits for the passes of the gate to be given back. A
    // console update doesn't wait for them.
    o.quiet_wait = 5s;
    return o;
  }

  std::string File(const char* name) const { return dir_.Join(name); }

  std::vector<UpdateProgress> Records() {
    korva::MutexLock lock(&mu_);
    return records_;
  }

  // Runs a console update to its end.
  std::vector<UpdateProgress> ConsoleUpdate(UpdateServiceImpl& updates) {
    // An ok status means only that the update was accepted. What fails later arrives as a
    // kUpdateFail record, so this expectation also holds for the cases of failing downloads and
    // hand-overs.
    Status s = updates.Upgrade("sess", "dev-1", kPublished, "user-tok");
    EXPECT_TRUE(s.ok()) << s.error().Errmsg;
    EXPECT_TRUE(updates.WaitIdle(10s));
    return Records();
  }

  // Nothing of an update stays behind.
  void ExpectNoFilesLeft() {
    // The marker of a failed version, kUpgradeFailedFile, is not among these files.
    for (const char* f : {kUpgradeTmpFile, kUpgradePackageFile, kUpgradeVersionFile}) {
      EXPECT_FALSE(fs::exists(File(f))) << f;
    }
  }

  testing::TempDir dir_;
  testing::FakeApiServer api_;
  testing::StubDevice device_;
  std::shared_ptr<FakeDownloader> downloader_ = std::make_shared<FakeDownloader>();
  ActivityGate gate_;
  std::string api_address_ = "https://api.example/";
  Status upgrader_result_ = OkStatus();
  bool upgrader_throws_ = false;
  // The search path finds nothing by default, so the upgrader is sought beside the executable
  // below: /opt/korvanest/korvanest leads to /opt/korvanest/korvuprade.
  Result<std::string> look_path_ = FromError("exec: korvuprade: not found in $PATH");
  Result<std::string> executable_path_ = std::string("/opt/korvanest/korvanest");
  std::string upgrader_program_;
  // Atomic because the callbacks may run on the update's thread. The plain members they write,
  // such as upgrader_program_ and marker_at_start_, may be read only once the update has ended.
  std::atomic<int> upgrader_starts_{0}, stops_{0}, exits_{0};
  std::string marker_at_start_;
  bool package_at_start_ = false;

  korva::Mutex mu_;
  std::vector<UpdateProgress> records_ ABSL_GUARDED_BY(mu_);
};

// Keeps the permission bits and drops the file type: a regular file's 0100600 becomes 0600. When
// stat fails the zeroed struct gives 0, besides the failed expectation.
int Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(UpdateTest, ConsoleUpdateDownloadsChecksAndHandsOver) {
  Installation t;
  t.api_.RequireToken("tok");  // the device's token asks what is published
  UpdateServiceImpl updates(t.Options());
  std::vector<UpdateProgress> records = t.ConsoleUpdate(updates);

  ASSERT_GE(records.size(), 3u);
  // Below zero, so that a first record with progress 0 still counts as an increase.
  std::int64_t last = -1;
  // Leaves out the last two records, which are checked by themselves below. Writing i + 2 avoids a
  // subtraction that would wrap around for a list shorter than two.
  for (size_t i = 0; i + 2 < records.size(); ++i) {
    EXPECT_EQ(records[i].Status, kUpdateRunning);
    EXPECT_GT(records[i].Progress, last);  // one record per percent
    EXPECT_LE(records[i].Progress, 98);
    last = records[i].Progress;
  }
  // The download ends at 98; 99 then stands for the package in its place and 100 for the finished
  // hand-over.
  EXPECT_EQ(last, 98);
  const UpdateProgress& placed = records[records.size() - 2];
  const UpdateProgress& done = records.back();
  EXPECT_EQ(placed.Status, kUpdateRunning);
  EXPECT_EQ(placed.Progress, 99);
  EXPECT_EQ(done.Status, kUpdateSuccess);
  EXPECT_EQ(done.Progress, 100);
  EXPECT_EQ(done.Msg, "");  // nothing was running
  EXPECT_EQ(done.sessionKey, "sess");
  EXPECT_EQ(done.DeviceuuID, "dev-1");
  EXPECT_EQ(done.ToJson(),
            (boost::json::object{
                {"deviceuu_id", "dev-1"}, {"status", "success"}, {"progress", 100}, {"msg", ""}}));

  EXPECT_EQ(t.downloader_->urls(), std::vector<std::string>{kPublished});
  EXPECT_TRUE(t.downloader_->https_only());
  EXPECT_EQ(t.upgrader_starts_.load(), 1);
  EXPECT_EQ(t.upgrader_program_, "/opt/korvanest/korvuprade");
  EXPECT_EQ(t.stops_.load(), 1);
  EXPECT_EQ(t.exits_.load(), 1);
  EXPECT_EQ(t.marker_at_start_, "v1.6.0");
  EXPECT_TRUE(t.package_at_start_);
  // After a success the package and the version marker stay, since the upgrader still needs them.
  // Only the temporary file is gone.
  EXPECT_EQ(testing::ReadFile(t.File(kUpgradePackageFile)), t.downloader_->body);
  EXPECT_EQ(Mode(t.File(kUpgradePackageFile)), 0600);
  EXPECT_EQ(Mode(t.File(kUpgradeVersionFile)), 0600);
  EXPECT_FALSE(fs::exists(t.File(kUpgradeTmpFile)));
  EXPECT_EQ(t.gate_.Enter(), std::nullopt);  // nothing starts before the agent ends
}

TEST(UpdateTest, FailedUpdatesLeaveNothingAndKeepTheAgent) {
  struct Case {
    const char* name;
    std::function<void(Installation&)> arrange;
    const char* msg;  // the fail record's message begins so
    std::int64_t progress;
  };
  // Progress is 0 when the server gives no answer or the temporary file can't be made. The other
  // rows end at 100, even an error status, for which no byte of a body arrived.
  const std::vector<Case> cases = {
      {"no answer", [](Installation& t) { t.downloader_->mode = FakeDownloader::kNoAnswer; },
       "解析下载地址出错", 0},
      {"error status", [](Installation& t) { t.downloader_->mode = FakeDownloader::kErrorStatus; },
       "最新版本安装包下载失败", 100},
      {"short body", [](Installation& t) { t.downloader_->mode = FakeDownloader::kShort; },
       "最新版本安装包下载失败", 100},
      {"temporary file refused",
       [](Installation& t) { fs::create_directory(t.File(kUpgradeTmpFile)); }, "创建临时文件失败",
       0},
      {"damaged package",
       [](Installation& t) {
         std::string& b = t.downloader_->body;
         // Takes off the 8 bytes of the gzip trailer and 12 more before it. The announced size
         // shrinks along with the body, so the download itself succeeds and the package check has
         // to find the damage.
         b.resize(b.size() - 20);
       },
       "安装包损坏或含有不允许的内容", 100},
      {"package leaving the installation",
       [](Installation& t) { t.downloader_->body = MakePackage({TarEntry::File("../x", "x")}); },
       "安装包损坏或含有不允许的内容", 100},
      // Also an upgrader that ends before it holds its port.
      {"upgrader won't start",
       [](Installation& t) { t.upgrader_result_ = FromError("permission denied"); },
       "由于权限问题，升级更新失败", 100},
      {"no upgrader found",
       [](Installation& t) {
         // The search path already finds nothing by default, so with this neither way leads to an
         // upgrader.
         t.executable_path_ = FromError("readlink /proc/self/exe: permission denied");
       },
       "由于权限问题，升级更新失败", 100},
      {"empty executable path", [](Installation& t) { t.executable_path_ = std::string(); },
       "由于权限问题，升级更新失败", 100},
      {"exception in the hand-over", [](Installation& t) { t.upgrader_throws_ = true; },
       "由于权限问题，升级更新失败", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation t;
    c.arrange(t);
    {
      // The service lives in a block of its own, so it is destroyed before the directory is
      // searched for leftovers.
      UpdateServiceImpl updates(t.Options());
      std::vector<UpdateProgress> records = t.ConsoleUpdate(updates);
      ASSERT_FALSE(records.empty());
      EXPECT_EQ(records.back().Status, kUpdateFail);
      EXPECT_THAT(records.back().Msg, StartsWith(c.msg));
      EXPECT_EQ(records.back().Progress, c.progress);
      EXPECT_EQ(t.exits_.load(), 0);
      EXPECT_EQ(t.stops_.load(), 0);  // what runs keeps running
      // The next update may start; so may runs.
      EXPECT_FALSE(updates.Running());
      // The pass is a temporary and is given back at once, so this check doesn't keep the gate
      // occupied.
      EXPECT_TRUE(t.gate_.Enter().has_value());
    }
    // Where nothing exists under that name, fs::remove returns false without an error, so the
    // other cases pass through here unharmed.
    fs::remove(t.File(kUpgradeTmpFile));  // the directory of one case
    t.ExpectNoFilesLeft();
  }
}

TEST(UpdateTest, UpgraderIsTakenFromTheSearchPathElseBesideTheAgent) {
  struct Case {
    Result<std::string> found;
    const char* want;
  };
  const std::string cwd = fs::current_path().string();
  const Case cases[] = {
      {std::string("/usr/local/bin/korvuprade"), "/usr/local/bin/korvuprade"},
      {std::string("bin/korvuprade"), "bin/korvuprade"},  // made absolute
      {FromError("not found"), "/opt/korvanest/korvuprade"},
  };
  for (const Case& c : cases) {
    Installation t;
    t.look_path_ = c.found;
    UpdateServiceImpl updates(t.Options());
    EXPECT_EQ(t.ConsoleUpdate(updates).back().Status, kUpdateSuccess);
    // A relative find is expected under the current directory: with /w as that directory,
    // bin/korvuprade becomes /w/bin/korvuprade. Absolute paths are compared as they stand.
    EXPECT_EQ(t.upgrader_program_,
              std::string(c.want).front() == '/' ? c.want : cwd + "/" + c.want);
  }
}

// With the default stop: a program the agent runs (a stand-in for restic)
// ends before the agent does, and the upgrader's session is left alone.
TEST(UpdateTest, ConsoleUpdateEndsTheProgramsTheAgentRunsBeforeItEnds) {
  Installation t;
  // The child stays in the test's own session, and that is what lets the default stop find it.
  process::Options run;
  run.program = "/bin/sleep";
  run.args = {"300"};
  Result<std::unique_ptr<process::Child>> restic = process::Start(run);
  ASSERT_TRUE(restic.ok()) << restic.error().Errmsg;
  UpdateOptions o = t.Options();
  // This also takes away the checks and the counter in the Installation's stop_runs, so the
  // child's exit status has to show that the stop took place.
  o.stop_runs = nullptr;
  UpdateServiceImpl updates(std::move(o));
  EXPECT_EQ(t.ConsoleUpdate(updates).back().Status, kUpdateSuccess);
  EXPECT_EQ(t.exits_.load(), 1);
  ASSERT_TRUE((*restic)->WaitFor(10s));  // bounded: ended already when the mend works
  Result<process::ExitStatus> st = (*restic)->Wait();
  ASSERT_TRUE(st.ok());
  // SIGINT rather than SIGKILL shows that the child ended at the first, milder request.
  EXPECT_EQ(st->signal, SIGINT);
  EXPECT_THAT(RunningChildren(), ::testing::IsEmpty());
}

TEST(UpdateTest, OnlyPublishedAddressesOverAllowedSchemesAreFetched) {
  struct Case {
    const char* name;
    std::string url;
    std::string api_address;
    std::function<void(Installation&)> arrange;
    std::optional<std::string> refusal;  // nothing: accepted
  };
  // Publishes one address for Linux and none for Windows. The inner lambda copies url because it
  // runs long after publish has returned.
  auto publish = [](std::string url) {
    return [url](Installation& t) {
      TbClientVersion v;
      v.VersionNumber = "v1.6.0";
      v.LinuxPackage = url;
      t.api_.SetVersion(v);
    };
  };
  // The rows about schemes publish the very address they ask for, so only the scheme can be the
  // reason for a refusal. Plain http passes only when the API server's own address is http too,
  // and ftp fails even then.
  const std::vector<Case> cases = {
      {"published", kPublished, "https://api.example/", nullptr, std::nullopt},
      {"another address", "https://evil.example/x.tar.gz", "https://api.example/", nullptr,
       kNotPublished},
      {"another platform's", "https://pkg.example/win.zip", "https://api.example/", nullptr,
       kNotPublished},
      {"nothing published", kPublished, "https://api.example/", publish(""), kNotPublished},
      {"plain http", "http://pkg.example/p.tar.gz", "https://api.example/",
       publish("http://pkg.example/p.tar.gz"), std::string("安装包地址必须使用https")},
      {"plain http beside an http server", "http://pkg.example/p.tar.gz", "http://127.0.0.1:1/",
       publish("http://pkg.example/p.tar.gz"), std::nullopt},
      {"ftp", "ftp://pkg.example/p.tar.gz", "http://127.0.0.1:1/",
       publish("ftp://pkg.example/p.tar.gz"), std::string("安装包地址只能是http或https地址")},
      {"server unreachable", kPublished, "https://api.example/",
       [](Installation& t) { t.api_.FailOperation("CheckUpdate", FromError("unreachable")); },
       std::string("unreachable")},
      {"unbound host asks with the user's token", kPublished, "https://api.example/",
       [](Installation& t) {
         // With no device to take a token from, the request has to carry the one given to Upgrade.
         // The fake server now demands user-tok, where the first test demands the device's tok.
         t.device_.device = Error(code::kInternal, "设备未初始化");
         t.api_.RequireToken("user-tok");
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation t;
    t.api_address_ = c.api_address;
    if (c.arrange) c.arrange(t);
    UpdateServiceImpl updates(t.Options());
    Status s = updates.Upgrade("sess", "dev-1", c.url, "user-tok");
    ASSERT_TRUE(updates.WaitIdle(10s));
    if (!c.refusal) {
      EXPECT_TRUE(s.ok()) << s.error().Errmsg;
      EXPECT_EQ(t.downloader_->urls().size(), 1u);
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().Errmsg, StartsWith(*c.refusal));
    // The unreachable row passes on the API server's error instead of a verdict on the address, so
    // its code isn't checked.
    if (c.arrange == nullptr || *c.refusal != "unreachable") {
      EXPECT_EQ(s.error().Errcode, code::kBadRequest);
    }
    // A refusal comes before the download and before the first record, so the caller learns of it
    // from the returned status alone.
    EXPECT_TRUE(t.downloader_->urls().empty());
    EXPECT_TRUE(t.Records().empty());
  }
}

TEST(UpdateTest, OneUpdateAtATimeInTheProcess) {
  Installation t;
  // Keeps the first update inside its download. Without this it could be over before the second
  // call, which would then be accepted.
  t.downloader_->hold = true;
  UpdateServiceImpl updates(t.Options());
  ASSERT_TRUE(updates.Upgrade("sess", "", kPublished, "user-tok").ok());
  // Another session, another device uuid: still the same files.
  Status second = updates.Upgrade("other", "dev-1", kPublished, "user-tok");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), Error(code::kBadRequest, kUpdateBusy));
  // Has to return while the first update is still held: the release comes after it, so a call that
  // waited here would hang the test.
  updates.cronAutoUpgradeTask();  // refused too, only logged
  t.downloader_->release.Notify();
  ASSERT_TRUE(updates.WaitIdle(10s));
  EXPECT_EQ(t.downloader_->urls().size(), 1u);
  EXPECT_EQ(t.upgrader_starts_.load(), 1);
}

TEST(UpdateTest, WithoutAnnouncedSizeProgressStopsAt98) {
  Installation t;
  t.downloader_->announce = false;
  UpdateServiceImpl updates(t.Options());
  std::vector<UpdateProgress> records = t.ConsoleUpdate(updates);
  // With no total there are no percentages to report, so the whole download yields the single
  // record at 98.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].Progress, 98);
  EXPECT_EQ(records[1].Progress, 99);
  EXPECT_EQ(records[2].Status, kUpdateSuccess);
}

TEST(UpdateTest, ConsoleUpdateSaysWhichRunsItStops) {
  Installation t;
  // Held until the test ends, yet the agent's exit is still reached: a console update stops what
  // runs instead of waiting for it.
  std::optional<ActivityGate::Pass> backup = t.gate_.Enter();
  ASSERT_TRUE(backup);
  UpdateServiceImpl updates(t.Options());
  std::vector<UpdateProgress> records = t.ConsoleUpdate(updates);
  EXPECT_EQ(records.back().Status, kUpdateSuccess);
  EXPECT_THAT(records.back().Msg, HasSubstr("已停止正在运行的1个备份或恢复任务"));
  EXPECT_EQ(t.exits_.load(), 1);
}

TEST(UpdateTest, PeriodicCheckInstallsOnlyNewerVersionsNotFailedLately) {
  struct Case {
    const char* name;
    std::string published;
    std::string url;
    // The failed marker's version and age; nothing: no marker.
    std::optional<std::pair<std::string, std::chrono::hours>> failed;
    bool installs;
  };
  // The failure period lies between the 1h and 7h used here, and a failed marker holds back only
  // the version it names. In the rows without a marker, v1.5.0 counts as installed, and v1.10.0 is
  // newer because 10 is compared with 5 as a number.
  const std::vector<Case> cases = {
      {"same version", "v1.5.0", kPublished, std::nullopt, false},
      {"older version", "v1.4.9", kPublished, std::nullopt, false},
      {"not a version", "latest", kPublished, std::nullopt, false},
      {"newer", "v1.5.1", kPublished, std::nullopt, true},
      {"newer by number", "v1.10.0", kPublished, std::nullopt, true},
      {"newer pre-release", "v1.6.0-beta", kPublished, std::nullopt, true},
      {"no package address", "v1.6.0", "", std::nullopt, false},
      {"failed within the period", "v1.6.0", kPublished, std::pair{"v1.6.0", 1h}, false},
      {"failed a period ago", "v1.6.0", kPublished, std::pair{"v1.6.0", 7h}, true},
      {"another version failed", "v1.6.1", kPublished, std::pair{"v1.6.0", 1h}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation t;
    TbClientVersion v;
    v.VersionNumber = c.published;
    v.LinuxPackage = c.url;
    t.api_.SetVersion(v);
    if (c.failed) {
      std::string marker = t.dir_.Write(kUpgradeFailedFile, c.failed->first + "\n");
      // The marker's age is taken from its modification time, so setting that back by 7h stands
      // for a failure seven hours ago. The file's text holds only the version, and the newline
      // after it doesn't spoil the comparison.
      fs::last_write_time(marker, fs::file_time_type::clock::now() - c.failed->second);
    }
    UpdateServiceImpl updates(t.Options());
    // No WaitIdle follows: the counters below are already final when this returns.
    updates.cronAutoUpgradeTask();
    EXPECT_EQ(t.downloader_->urls().size(), c.installs ? 1u : 0u);
    EXPECT_EQ(t.exits_.load(), c.installs ? 1 : 0);
    if (c.installs) {
      EXPECT_EQ(t.marker_at_start_, c.published);
    }
    // Nobody asked: the records carry no session.
    for (const UpdateProgress& p : t.Records()) EXPECT_EQ(p.sessionKey, "");
  }
}

TEST(UpdateTest, PeriodicUpdateWaitsForQuietAndStartsNothingMeanwhile) {
  Installation t;
  std::optional<ActivityGate::Pass> backup = t.gate_.Enter();
  std::atomic<bool> refused_meanwhile{false};
  std::thread ends_later([&] {
    // Until the update closes the gate, nothing tells it apart.
    while (t.gate_.Enter().has_value()) std::this_thread::sleep_for(1ms);
    // Set before the pass is given back, because the update can go on to its end as soon as the
    // gate is empty.
    refused_meanwhile = true;
    backup.reset();
  });
  UpdateServiceImpl updates(t.Options());
  updates.cronAutoUpgradeTask();
  // Must come before the flag is read and before backup and the gate go out of scope, since the
  // thread uses all three.
  ends_later.join();
  EXPECT_TRUE(refused_meanwhile);
  EXPECT_EQ(t.upgrader_starts_.load(), 1);
  EXPECT_EQ(t.exits_.load(), 1);
}

TEST(UpdateTest, PeriodicUpdateGivesUpWhenRunsDontEnd) {
  Installation t;
  std::optional<ActivityGate::Pass> backup = t.gate_.Enter();
  UpdateOptions o = t.Options();
  // The pass is never given back during the update, so this short limit is sure to run out.
  o.quiet_wait = 50ms;
  UpdateServiceImpl updates(std::move(o));
  updates.cronAutoUpgradeTask();
  // The package was fetched although the run never ended. The update gives up before the hand-over
  // and removes what it had downloaded.
  EXPECT_EQ(t.downloader_->urls().size(), 1u);
  EXPECT_EQ(t.upgrader_starts_.load(), 0);
  EXPECT_EQ(t.exits_.load(), 0);
  t.ExpectNoFilesLeft();
  EXPECT_TRUE(t.gate_.Enter().has_value());  // runs start again
  EXPECT_FALSE(updates.Running());
}

TEST(SettleUpgradeMarkerTest, KeepsTheFailedVersionOnly) {
  struct Case {
    const char* marker;  // nullptr: none
    bool removed;
    bool failed;
  };
  // The agent runs v1.5.0 here. A marker naming that version, even without the v or with a
  // newline, means the upgrade arrived and is simply removed. A marker with v1.6.0 means it
  // didn't, and its text moves to the failed file, which the periodic check reads.
  for (const Case& c : {Case{"v1.5.0", true, false}, Case{"1.5.0\n", true, false},
                        Case{"v1.6.0", true, true}, Case{nullptr, false, false}}) {
    testing::TempDir dir;
    if (c.marker) dir.Write(kUpgradeVersionFile, c.marker);
    SettleUpgradeMarker(dir.path(), "v1.5.0");
    EXPECT_FALSE(fs::exists(dir.Join(kUpgradeVersionFile))) << (c.marker ? c.marker : "none");
    EXPECT_EQ(fs::exists(dir.Join(kUpgradeFailedFile)), c.failed);
    if (c.failed) {
      // The failed file holds the marker's text unchanged.
      EXPECT_EQ(testing::ReadFile(dir.Join(kUpgradeFailedFile)), c.marker);
    }
  }
}

}  // namespace
}  // namespace korva::services
