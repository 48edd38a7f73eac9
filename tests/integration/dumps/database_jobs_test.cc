// "mysql" jobs with real components: a MariaDB server started for the test,
// the in-process sandbox API server with a local repository, real restic
// and the real dump program. The dump program is reached through a small
// wrapper in the agent's working directory that waits a moment first, so
// the process list can be watched while it runs.
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <zip.h>

#include "agent/host_device.h"
#include "apiserver/api_server_service.h"
#include "common/process.h"
#include "device/device_service.h"
#include "device/device_values.h"
#include "jobs/database_dump.h"
#include "jobs/job_scheduler.h"
#include "mariadb_server.h"
#include "rest/simple_rest.h"
#include "restic/restic.h"
#include "support/eventually.h"
#include "support/json_fields.h"
#include "support/sandbox/sandbox_account.h"
#include "support/temp_dir.h"
#include "support/test_logs.h"

namespace korva::services {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Used both for the fixture's own restic calls and for the sandbox account, so the test and the
// agent open the same repository.
constexpr char kRepoPassword[] = "repo-secret";
// "#" would start a comment in an option file, quotes and backslashes need
// escaping there.
constexpr char kDbPassword[] = "p#ss\"w'rd x\\y";
// The password is spelled for SQL here: two single quotes stand for one and two backslashes for
// one, so the server stores exactly the bytes of kDbPassword. The raw strings keep C++ from
// touching these escapes. The rows carry a multi-byte character, a double quote and a line break,
// which a dump must escape or encode correctly to survive the round trip.
constexpr char kCreateUser[] =
    R"(CREATE USER 'dumper'@'127.0.0.1' IDENTIFIED BY 'p#ss"w''rd x\\y';)"
    R"(GRANT ALL ON *.* TO 'dumper'@'127.0.0.1';)"
    R"(CREATE DATABASE shop;)"
    R"(CREATE TABLE shop.items (id INT PRIMARY KEY, name VARCHAR(40)) CHARSET utf8mb4;)"
    R"(INSERT INTO shop.items VALUES (1, '茶'), (2, 'x"y'), (3, 'line\nbreak');)";
// Names no database, so the same query runs against the original and the reloaded copy; the
// ordering makes the two outputs comparable as plain text.
constexpr char kRows[] = "SELECT id, name FROM items ORDER BY id";

using korva::testing::Environ;
using korva::testing::Eventually;
using korva::testing::Number;
using korva::testing::Text;

// Sorted because directory iteration has no defined order, and callers compare whole lists or
// index into them. A missing directory throws instead of giving an empty list.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Reads /proc/*/cmdline over and over on a thread of its own while it
// lives: whether any command line held `secret`, and whether one was seen
// that holds `marker`.
class ProcessWatch {
 public:
  ProcessWatch(std::string secret, std::string marker)
      : secret_(std::move(secret)), marker_(std::move(marker)), thread_([this] { Loop(); }) {}
  // The flag has to be set before the join, or the loop would never end. Destroying a thread that
  // is still joinable would terminate the program.
  ~ProcessWatch() {
    stop_ = true;
    thread_.join();
  }
  // A false value only means something when seen() is true: otherwise the watch may never have
  // looked at the right process.
  bool leaked() const { return leaked_; }
  bool seen() const { return seen_; }

 private:
  void Loop() {
    while (!stop_) {
      DIR* d = ::opendir("/proc");
      // Ends the watch for good; seen() then stays false unless the marker was found earlier, so
      // the tests fail instead of passing unobserved.
      if (d == nullptr) return;
      while (dirent* e = ::readdir(d)) {
        // Process directories are named by their number; this skips entries such as "self" and
        // "meminfo".
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        // A process that ends between the listing and the read leaves an
        // empty text; reading through an iterator would throw instead.
        const std::string cmdline =
            testing::ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
        // Both flags are only ever raised, so one sighting in any scan counts. Arguments in
        // cmdline are separated by NUL bytes, so the text must lie within a single argument to
        // match.
        if (cmdline.find(secret_) != std::string::npos) leaked_ = true;
        if (cmdline.find(marker_) != std::string::npos) seen_ = true;
      }
      ::closedir(d);
      // Short against the half second the wrapper sleeps, so many scans fall into that window.
      std::this_thread::sleep_for(2ms);
    }
  }

  const std::string secret_, marker_;
  // Atomic because the scanning thread and the test's thread both touch them without a lock.
  std::atomic<bool> stop_{false}, leaked_{false}, seen_{false};
  // Declared last on purpose: members are initialised in declaration order, and Loop() starts
  // reading the texts and flags as soon as the thread exists.
  std::thread thread_;
};

// Gives each test its own database server, repository, sandbox account and agent. The
// configuration store and the user status are shared by the whole process, so tests of this
// fixture can't run side by side in one process.
class DatabaseJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last test of the suite looks for these in everything logged.
    for (const char* secret : {kDbPassword, "wrong#password", kRepoPassword}) {
      testing::RecordSecret(secret);
    }
    // A fatal failure here skips the test body, but TearDown() still runs, which is why that one
    // checks svc_ first.
    ASSERT_TRUE(db_.ready()) << db_.why();
    ASSERT_TRUE(db_.Sql(kCreateUser)) << db_.why();
    Result<std::string> restic = restic::BinaryPath();
    ASSERT_TRUE(restic.ok());
    restic_ = *restic;
    ASSERT_TRUE(Restic({"init"}).status.success());

    Status started = account_.Start(
        {tmp_.Join("repo"), kRepoPassword, tmp_.Join("conf/conf.ini"), /*extra_conf=*/""});
    ASSERT_TRUE(started.ok()) << started.error().Errmsg;
    api_ = &account_.api();
    config::Store& store = config::Instance();

    // The dump program, reached through the working directory.
    fs::create_directories(tmp_.Join("work"));
    fs::create_directories(tmp_.Join("private"));
    // During the sleep the shell's own command line already shows the arguments it was given, so
    // the watch can find the marker even if the dump itself ends at once. exec then replaces the
    // shell with the real program, and the quoted "$@" passes each argument on unsplit.
    std::string wrapper =
        tmp_.Write("work/mysqldump", "#!/bin/sh\nsleep 0.5\nexec /usr/bin/mariadb-dump \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    DumpTools tools;
    tools.workdir = tmp_.Join("work");
    // A folder used for nothing else, so the tests can demand that it is empty after a run.
    tools.temp_dir = tmp_.Join("private");

    agent::HostDeviceOptions o;
    o.monitor_tick = 100ms;
    // Captures its own copy of the path, so the callback doesn't depend on the fixture.
    o.restic_path = [r = restic_]() -> Result<std::string> { return r; };
    o.database_phase = DatabasePhase(tools);
    svc_ = std::make_unique<agent::HostDevice>(store.Get(), *api_, store, std::move(o));
    ASSERT_TRUE(svc_->jobs().Start().ok());
    Status bound = account_.BindHost(*svc_);
    ASSERT_TRUE(bound.ok()) << bound.error().Errmsg;
    // A source file that exists before any dump. Finding exactly this name afterwards shows that
    // the run removed its own files and left the user's alone.
    tmp_.Write("data/notes.txt", "kept beside the dump");
  }

  void TearDown() override {
    if (svc_) {
      // Jobs are deleted while the service still exists; the process-wide user values are cleared
      // last, once it is gone.
      for (std::int64_t id : jobs_) (void)svc_->deleteJob(id);
      svc_.reset();
    }
    SetUserStatus("");
    SetUserSize(0);
  }

  // Runs restic directly on the repository, independent of the agent. A failed run is recorded but
  // doesn't stop the test, so callers still get the output.
  process::Finished Restic(std::vector<std::string> args) {
    args.push_back("--no-cache");
    process::Finished f =
        korva::testing::RunRestic(restic_, tmp_.Join("repo"), kRepoPassword, std::move(args));
    EXPECT_TRUE(f.status.success()) << f.err;
    return f;
  }

  // Gives an empty token when the device can't be read, leaving the failure to show in the API
  // call that uses it.
  std::string Token() {
    Result<DeviceInfo> device = svc_->GetDevice();
    return device.ok() ? device->BearerToken : "";
  }

  // Registers the job at the API server, then has the scheduler pull it, as runJob() needs it
  // installed. "mysql" as file type makes it a database job although the job type is "file"; the
  // source folder is also where the dump is placed. Returns 0 on failure.
  std::int64_t CreateJob(const std::string& password) {
    CreateJobReqForApiServer r;
    r.DeviceUUID = svc_->PossibleDeviceUUID();
    r.JobName = "shop database";
    r.JobType = "file";
    r.Source = {tmp_.Join("data")};
    r.ScheduleType = "none";
    r.FileType = "mysql";
    r.DataBasename = "shop";
    r.Host = "127.0.0.1";
    r.Port = std::to_string(db_.port());
    r.UserName = "dumper";
    r.Pwd = password;
    Result<TbBackupJob> job = api_->CreateJob(Token(), r);
    EXPECT_TRUE(job.ok()) << job.error().Errmsg;
    if (!job.ok()) return 0;
    // Noted before the pull, so TearDown() deletes the job even when pulling fails.
    jobs_.push_back(job->ID);
    Status pulled = svc_->jobs().addAllBackupJobs();
    EXPECT_TRUE(pulled.ok());
    return job->ID;
  }

  // The task reports (PUT /v1/task/T) of a job, oldest first.
  std::vector<bj::object> Reports(std::int64_t job_id) {
    // Stays empty when the request log can't be fetched or has another shape, so a polling caller
    // simply tries again.
    std::vector<bj::object> out;
    rest::SimpleRest r(account_.url() + "/_control/requests", client_);
    r.Get();
    bj::value all;
    if (!r.Result(all).ok() || !all.is_object() || !all.at("data").is_array()) return out;
    for (const bj::value& v : all.at("data").get_array()) {
      const bj::object& req = v.get_object();
      // Filtering comes before parsing because bj::parse throws on text that isn't JSON, and other
      // requests may have no body at all.
      if (Text(req, "method") != "PUT" || !Text(req, "path").starts_with("/v1/task/")) continue;
      bj::value body = bj::parse(Text(req, "body"));
      if (body.is_object() && Number(body.get_object(), "job_id") == job_id) {
        out.push_back(body.get_object());
      }
    }
    return out;
  }

  // Runs a job now and waits (bounded) for its report and the runner's
  // return to idle.
  bj::object RunAndWait(std::int64_t job_id) {
    Result<TaskResult> first = svc_->runJob("session-1", job_id);
    EXPECT_TRUE(first.ok()) << first.error().Errmsg;
    if (!first.ok()) return {};
    // Both conditions are needed: a report alone may arrive while the runner is still finishing,
    // and the checks for leftover files must not race with it.
    EXPECT_TRUE(Eventually([&] {
      std::optional<InstalledJob> installed = svc_->jobs().Installed(job_id);
      return !Reports(job_id).empty() && installed && installed->status == kRunnerIdle;
    }));
    std::vector<bj::object> reports = Reports(job_id);
    return reports.empty() ? bj::object{} : reports.back();
  }

  // Members are destroyed in reverse order: the service goes before the account whose API it uses,
  // and the folders and the database go last.
  korva::testing::MariaDbServer db_;
  korva::testing::TempDir tmp_;
  std::string restic_;
  korva::testing::SandboxAccount account_;
  rest::HttpClient client_;
  apiserver::ApiServerService* api_ = nullptr;
  std::unique_ptr<agent::HostDevice> svc_;
  std::vector<std::int64_t> jobs_;
};

TEST_F(DatabaseJobsTest, DumpIsBackedUpRestoredAndLoadsBackWithTheSameRows) {
  std::int64_t job = CreateJob(kDbPassword);
  bj::object report;
  {
    // The inner block ends the watch, and joins its thread, before the results are examined.
    ProcessWatch watch(kDbPassword, "--defaults-extra-file=");
    report = RunAndWait(job);
    EXPECT_TRUE(watch.seen()) << "the dump program was never seen running";
    EXPECT_FALSE(watch.leaked()) << "the password showed in the process list";
  }
  ASSERT_EQ(Text(report, "status"), "success") << report;
  const std::string snapshot = Text(report, "snapshot_hash");
  ASSERT_FALSE(snapshot.empty());
  // Neither dump nor archive nor option file stays.
  EXPECT_EQ(Entries(tmp_.Join("data")), std::vector<std::string>{"notes.txt"});
  EXPECT_TRUE(Entries(tmp_.Join("private")).empty());

  // The snapshot holds the archive; its one entry is named by the dump's
  // path.
  const std::string target = tmp_.Join("restored");
  Restic({"restore", snapshot, "--target", target});
  // restic recreates absolute paths below the target: with a temporary folder /tmp/t the files
  // land in /tmp/t/restored/tmp/t/data.
  const std::string restored_data = target + tmp_.Join("data");
  std::vector<std::string> files = Entries(restored_data);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], "notes.txt");
  const std::string archive = restored_data + "/" + files[1];
  ASSERT_TRUE(files[1].ends_with(".sql.zip")) << files[1];
  int err = 0;
  // ZIP_CHECKCONS adds consistency checks on opening, so a damaged archive fails here and not
  // later as odd content.
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(za, nullptr) << err;
  ASSERT_EQ(zip_get_num_entries(za, 0), 1);
  zip_stat_t st;
  ASSERT_EQ(zip_stat_index(za, 0, 0, &st), 0);
  // Cuts the four characters of ".zip": "x.sql.zip" was packed from "x.sql". The entry carries the
  // full path in the source folder, not just the file name.
  std::string dump_path = tmp_.Join("data") + "/" + files[1].substr(0, files[1].size() - 4);
  EXPECT_STREQ(st.name, dump_path.c_str());
  std::string sql(st.size, '\0');
  zip_file_t* f = zip_fopen_index(za, 0, 0);
  ASSERT_NE(f, nullptr);
  // The buffer has the uncompressed size, so a shorter read means a truncated entry.
  ASSERT_EQ(zip_fread(f, sql.data(), sql.size()), static_cast<zip_int64_t>(sql.size()));
  zip_fclose(f);
  zip_close(za);

  // Loaded into a fresh database, the rows are the same.
  std::string loaded = tmp_.Write("loaded.sql", sql);
  ASSERT_TRUE(db_.Sql("CREATE DATABASE again")) << db_.why();
  // "source" is a command of the client, which reads the file itself and runs the statements in
  // it.
  ASSERT_TRUE(db_.Sql("source " + loaded, "again")) << db_.why();
  std::optional<std::string> original = db_.Sql(kRows, "shop");
  std::optional<std::string> again = db_.Sql(kRows, "again");
  ASSERT_TRUE(original && again) << db_.why();
  EXPECT_EQ(*again, *original);
  // Equality alone would also hold for two empty or equally garbled results; this shows the text
  // really arrived.
  EXPECT_NE(original->find("茶"), std::string::npos) << *original;
}

TEST_F(DatabaseJobsTest, WrongPasswordFailsTheRunAndBacksNothingUp) {
  std::int64_t job = CreateJob("wrong#password");
  bj::object report;
  {
    ProcessWatch watch("wrong#password", "--defaults-extra-file=");
    report = RunAndWait(job);
    EXPECT_TRUE(watch.seen()) << "the dump program was never seen running";
    EXPECT_FALSE(watch.leaked()) << "the password showed in the process list";
  }
  EXPECT_EQ(Text(report, "status"), "fail") << report;
  EXPECT_EQ(Number(report, "errcode"), 1);
  // The message is built from the task id in the same report: task 7 must start with "备份任务[7]失败".
  const std::string prefix = "备份任务[" + std::to_string(Number(report, "task_id")) +
                             "]失败, 数据库备份失败，请确保备份信息正确,";
  EXPECT_TRUE(Text(report, "errmsg").starts_with(prefix)) << Text(report, "errmsg");
  // The database's own error text must not be passed on to the server.
  EXPECT_EQ(Text(report, "errmsg").find("Access denied"), std::string::npos);
  EXPECT_TRUE(Text(report, "snapshot_hash").empty());
  // The repository was initialised in SetUp(), so the listing succeeds and an empty array really
  // means that no snapshot was made.
  EXPECT_EQ(bj::parse(Restic({"snapshots", "--json"}).out).as_array().size(), 0u);
  EXPECT_EQ(Entries(tmp_.Join("data")), std::vector<std::string>{"notes.txt"});
  EXPECT_TRUE(Entries(tmp_.Join("private")).empty());
}

}  // namespace
}  // namespace korva::services
