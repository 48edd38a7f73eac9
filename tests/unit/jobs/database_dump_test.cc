// Database dumps through a fake launcher: where the password goes, where the
// dump goes, which program is found, what a failed dump leaves behind, and
// the database phase of a run; the archive and the GBK text with the real
// libraries.
#include "jobs/database_dump.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include "common/mutex.h"
#include "device/device_values.h"
#include "jobs/dump_files.h"
#include "support/fake_api_server.h"
#include "support/fake_process.h"
#include "support/stub_device.h"
#include "support/temp_dir.h"
#include "unit/jobs/runner_env.h"

namespace korva::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korva::testing::FakeChild;
using korva::testing::FakeLauncher;
using korva::testing::FakeScript;
using korva::testing::ReadFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Holds the characters that matter to an option file: a hash, a double quote, a backslash and a
// space. In the file the quote and the backslash each gain a backslash, so p#ss"w\rd x is expected
// there as p#ss\"w\\rd x between double quotes.
constexpr char kPassword[] = "p#ss\"w\\rd x";
// One JSON object on a line of its own, newline included; the fake restic prints it just before it
// ends with status 0, and the run then reports success.
constexpr char kSummaryLine[] = R"({"message_type":"summary","files_new":1,"data_added":10,)"
                                R"("total_bytes_processed":10,"snapshot_id":"5a1e"})"
                                "\n";

// Permission bits only: the mask drops the file type and the setuid, setgid and sticky bits. A
// failed stat gives -1, which equals no real mode, so a missing file fails the comparison. stat
// follows links, so for a link this is the mode of its target.
int Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Names without their folder, subdirectories included but not entered. Directory iteration has no
// defined order, hence the sort; tests can then compare whole lists.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives the dump functions a small world of their own under a temporary directory: "work" and
// "bin" are where programs are looked for, "tmp" takes the option file, and "data" receives the
// dumps. Programs are started through the fake launcher.
class DumpTest : public ::testing::Test {
 public:  // the case tables reach in
  void SetUp() override {
    for (const char* d : {"work", "bin", "tmp", "data"}) fs::create_directories(tmp_.Join(d));
    tools_.launcher = launcher_;
    tools_.workdir = tmp_.Join("work");
    // The search path is this one directory, so a dump program installed on the machine running
    // the tests does not change the result.
    tools_.path_list = tmp_.Join("bin");
    tools_.temp_dir = tmp_.Join("tmp");
  }
  void TearDown() override { launcher_->KillAll(); }

  // An executable file for the program lookup.
  std::string Program(const std::string& where) {
    // The launcher is fake, so this script body is not executed; what counts is an executable file
    // at this path.
    std::string path = tmp_.Write(where, "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Blocks until the fake program has ended. With a script that keeps running, call it on a second
  // thread and end the child from the test, or it does not return.
  Result<std::string> Dump(const std::string& database = "shop") {
    return BackupMySqlDb(tools_, "db.local", "3307", "backup", kPassword, database, "",
                         data_ + "/");
  }

  korva::testing::TempDir tmp_;
  // Must stay below tmp_: members are initialized in declaration order, and this one is computed
  // from tmp_.
  const std::string data_ = tmp_.Join("data");
  // Shared with tools_, so the starts counted here are those the dump functions make.
  std::shared_ptr<FakeLauncher> launcher_ = std::make_shared<FakeLauncher>();
  DumpTools tools_;
};

// The dump runs on its own thread and its child is held open, because the option file can be
// examined only while the program runs; it is gone once the dump returns.
TEST_F(DumpTest, PasswordGoesOnlyIntoAPrivateOptionFileAndTheDumpIntoAPrivateFile) {
  std::string program = Program("work/mysqldump");
  launcher_->Script("mysqldump", FakeScript::Runs());
  // Starts as an error, so the later ok() check passes only if the thread really stored a result.
  Result<std::string> dumped = Error(0, "not run");
  std::thread run([&] { dumped = Dump(); });
  std::shared_ptr<FakeChild> child = launcher_->WaitForChild("mysqldump", 10s);
  ASSERT_NE(child, nullptr);

  const process::Options& o = child->options();
  EXPECT_EQ(o.program, program);
  ASSERT_FALSE(o.args.empty());
  const std::string prefix = "--defaults-extra-file=";
  // The position matters as well as the text: the MySQL programs accept --defaults-extra-file only
  // as the first argument.
  ASSERT_TRUE(o.args[0].starts_with(prefix)) << o.args[0];
  const std::string option_file = o.args[0].substr(prefix.size());
  // The rest is compared as a complete list, so an added password argument would fail here too.
  // The values are joined to their switches: port 3307 becomes -P3307.
  EXPECT_THAT(std::vector<std::string>(o.args.begin() + 1, o.args.end()),
              ElementsAre("--opt", "-hdb.local", "-P3307", "-ubackup", "shop"));
  // Other users of a machine can usually read a process's arguments. The first four characters of
  // the password are enough to spot it, even if the rest were escaped.
  for (const std::string& a : o.args) EXPECT_THAT(a, Not(HasSubstr("p#ss")));
  EXPECT_EQ(fs::path(option_file).parent_path(), tmp_.Join("tmp"));
  EXPECT_EQ(Mode(option_file), 0600);
  // Quoted, so "#" starts no comment.
  EXPECT_EQ(ReadFile(option_file), "[client]\npassword=\"p#ss\\\"w\\\\rd x\"\n");

  // The dump arrives in pieces and is written as it comes.
  std::string sql;
  // The pieces are also collected in sql, so the file can be compared byte for byte and a lost,
  // repeated or reordered piece shows.
  for (int i = 0; i < 50; ++i) {
    std::string piece = "INSERT INTO t VALUES (" + std::to_string(i) + ");\n";
    sql += piece;
    child->Write(piece);
  }
  // Output on stderr with exit status 0 must neither fail the dump nor end up in the file, which
  // has to equal sql exactly.
  child->WriteErr("Warning: a warning\n");
  child->End({0, 0});
  // The join comes before the checks because the thread writes dumped; reading it earlier would be
  // a data race.
  run.join();

  ASSERT_TRUE(dumped.ok()) << dumped.error().Errmsg;
  // The name is the database, an underscore, 14 digits and .sql, as in shop_20260101000000.sql.
  // The destination was passed with its trailing slash, and the result has a single slash before
  // the name.
  EXPECT_TRUE(std::regex_match(*dumped, std::regex(data_ + "/shop_[0-9]{14}\\.sql"))) << *dumped;
  EXPECT_EQ(ReadFile(*dumped), sql);
  EXPECT_EQ(Mode(*dumped), 0600);
  EXPECT_THAT(Entries(tmp_.Join("tmp")), IsEmpty()) << "the option file stays";
}

// Two kinds of failure share one table: programs that were started and failed, and database names
// refused before a start. After both, the data and temporary folders must be empty.
TEST_F(DumpTest, FailedDumpsLeaveNothingBehindAndKeepTheProgramsWordsOut) {
  struct Case {
    const char* name;
    std::string database;
    FakeScript script;
    const char* error;  // part of the error
    // Whether the launcher is asked to start a program. A start that fails still counts as asked
    // for, so it is true for that case.
    bool starts;
  };
  // A name beginning with "-" would be read by mysqldump as an option: --result-file, or -r for
  // short, sends the output to a file of the caller's choice. A slash would move the dump out of
  // its folder, since the database name becomes part of the file name.
  const Case cases[] = {
      {"exit status", "shop", FakeScript::Exits(2, "-- half a dump", "Access denied for user"),
       "mysqldump exit status 2", true},
      {"killed", "shop", FakeScript::Dies(9, "-- half"), "mysqldump signal: killed", true},
      {"start fails", "shop", FakeScript::FailsToStart("exec: no such file"), "no such file", true},
      {"option-like name", "--result-file=/etc/x", FakeScript::Exits(0), "不能以\"-\"开头", false},
      {"short option name", "-r/etc/x", FakeScript::Exits(0), "不能以\"-\"开头", false},
      {"name with a slash", "../../etc/x", FakeScript::Exits(0), "包含\"/\"", false},
  };
  Program("work/mysqldump");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher_->Script("mysqldump", c.script);
    // The launcher's list keeps growing over the cases, so the check compares against the count
    // taken before this one.
    size_t starts = launcher_->Starts().size();
    Result<std::string> dumped = Dump(c.database);
    ASSERT_FALSE(dumped.ok());
    EXPECT_THAT(dumped.error().Errmsg, HasSubstr(c.error));
    // The first case prints these words on stderr. The error names the program and its exit
    // status, without quoting what it printed.
    EXPECT_THAT(dumped.error().Errmsg, Not(HasSubstr("Access denied")));
    EXPECT_EQ(launcher_->Starts().size(), starts + (c.starts ? 1 : 0));
    // The first two cases wrote half a dump before failing, so an empty folder means the partial
    // file was removed.
    EXPECT_THAT(Entries(data_), IsEmpty());
    EXPECT_THAT(Entries(tmp_.Join("tmp")), IsEmpty());
  }
}

// The directory counts before the name. With mariadb-dump in "work" and mysqldump in "bin", the
// one in "work" is taken; where both are in "bin", mysqldump wins.
TEST_F(DumpTest, TheProgramIsLookedForInTheWorkingDirectoryThenOnThePath) {
  struct Case {
    std::vector<std::string> present;
    std::string found;  // empty: none
  };
  const Case cases[] = {
      {{"work/mysqldump", "work/mariadb-dump", "bin/mysqldump"}, "work/mysqldump"},
      {{"work/mariadb-dump", "bin/mysqldump"}, "work/mariadb-dump"},
      {{"bin/mariadb-dump", "bin/mysqldump"}, "bin/mysqldump"},
      {{"bin/mariadb-dump"}, "bin/mariadb-dump"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.found);
    // Both directories are emptied first, or programs from an earlier case would still be found.
    fs::remove_all(tmp_.Join("work"));
    fs::remove_all(tmp_.Join("bin"));
    fs::create_directories(tmp_.Join("work"));
    fs::create_directories(tmp_.Join("bin"));
    for (const std::string& p : c.present) Program(p);
    size_t starts = launcher_->Starts().size();
    // No server, no user, no database: nothing empty reaches the command
    // line, and every database is dumped.
    Result<std::string> dumped = BackupMySqlDb(tools_, "", "", "", "", "", "", data_ + "/");
    if (c.found.empty()) {
      ASSERT_FALSE(dumped.ok());
      EXPECT_EQ(launcher_->Starts().size(), starts);
      continue;
    }
    // What is checked here is the start and its arguments. Whether the dump then succeeds is left
    // open, which is why the cleanup below asks first.
    ASSERT_EQ(launcher_->Starts().size(), starts + 1);
    const process::Options o = launcher_->Starts().back();
    EXPECT_EQ(o.program, tmp_.Join(c.found));
    // The three are the option file, --opt and -A, mysqldump's short form of --all-databases. An
    // empty host, port or user must add no bare -h, -P or -u, which would take the next argument
    // as its value.
    ASSERT_EQ(o.args.size(), 3u);
    EXPECT_EQ(o.args[1], "--opt");
    EXPECT_EQ(o.args[2], "-A");
    if (dumped.ok()) fs::remove(*dumped);
  }
}

// Goes through four calls in order: no database name, no cmd.exe, a backup that succeeds and one
// that fails. The second must come before cmd.exe is put on the path.
TEST_F(DumpTest, SqlServerScriptIsPrivateAndGoesAwayAndWithoutCmdNothingIsWritten) {
  auto backup = [&](const std::string& database) {
    // The folder is passed without a trailing slash, since the file names are joined to it with a
    // backslash.
    return BackupSqlServerDb(tools_, "10.0.0.5", "1433", "sa", kPassword, database, "", data_);
  };
  Result<std::string> no_name = backup("");
  ASSERT_FALSE(no_name.ok());
  EXPECT_EQ(no_name.error().Errmsg, "sqlserver备份必须填写数据库名称");

  // No cmd.exe on the path: the start's error, and no script.
  Result<std::string> no_cmd = backup("shop");
  ASSERT_FALSE(no_cmd.ok());
  EXPECT_THAT(no_cmd.error().Errmsg, HasSubstr("cmd.exe"));
  // Here the listing is of the parent folder. On Linux a backslash is an ordinary character in a
  // name, so the script would appear beside "data" as a file called data\shop.bat, not inside it.
  EXPECT_THAT(Entries(tmp_.path()), ElementsAre("bin", "data", "tmp", "work"));
  EXPECT_THAT(launcher_->Starts(), IsEmpty());

  std::string cmd = Program("bin/cmd.exe");
  // The script is chosen by the argument /C, not by the program's name.
  launcher_->Script("/C", FakeScript::Runs());
  Result<std::string> done = Error(0, "not run");
  std::thread run([&] { done = backup("shop"); });
  std::shared_ptr<FakeChild> child = launcher_->WaitForChild("/C", 10s);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->options().program, cmd);
  // The script's name has no timestamp, unlike the backup's, so successive backups of one database
  // to one folder use the same script path.
  const std::string script = data_ + "\\shop.bat";
  EXPECT_THAT(child->options().args, ElementsAre("/C", script));
  // The script contains the password in plain text, as the next check shows, so it must be
  // readable by its owner alone.
  EXPECT_EQ(Mode(script), 0600);
  EXPECT_THAT(ReadFile(script),
              HasSubstr(std::string(" -P") + kPassword + " -Q\"BACKUP DATABASE shop to disk='" +
                        data_ + "\\shop_"));
  child->Write("1 row affected");
  child->End({0, 0});
  run.join();
  ASSERT_TRUE(done.ok()) << done.error().Errmsg;
  // Four backslashes in the source are two in the pattern and match a single one. Only the
  // returned name is tested: the fake program creates no .bak file.
  EXPECT_TRUE(std::regex_match(*done, std::regex(data_ + "\\\\shop_[0-9]{14}\\.bak"))) << *done;
  EXPECT_FALSE(fs::exists(script));

  // This script ends by itself, so no second thread is needed. The batch file has to disappear
  // after a failure too.
  launcher_->Script("/C", FakeScript::Exits(1));
  EXPECT_FALSE(backup("shop").ok());
  EXPECT_FALSE(fs::exists(script));
}

TEST(ZipFilesTest, OneDeflatedEntryNamedByThePathPrivateAndNothingLeftOnFailure) {
  korva::testing::TempDir tmp;
  std::string content;
  // Gives 588,890 bytes of very repetitive text, so a deflated archive falls far below the quarter
  // asked for later, while a merely stored one could not.
  for (int i = 0; i < 20000; ++i) content += "INSERT INTO t VALUES (" + std::to_string(i) + ");\n";
  std::string dump = tmp.Write("d.ir/shop_20260101000000.sql", content);
  ::chmod(dump.c_str(), 0640);
  std::string archive = dump + ".zip";
  // Replacing "." with "." leaves the name as it is. Were the dot taken as a pattern, other
  // characters would change too, and the name check below would fail.
  ASSERT_TRUE(ZipFiles(archive, dump, ".", ".").ok());
  EXPECT_EQ(Mode(archive), 0600);
  EXPECT_LT(fs::file_size(archive), content.size() / 4);

  int err = 0;
  // ZIP_CHECKCONS makes libzip run extra consistency checks on opening, so a damaged structure is
  // caught here and not just when the entry is read.
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(za, nullptr) << err;
  ASSERT_EQ(zip_get_num_entries(za, 0), 1);
  zip_stat_t st;
  ASSERT_EQ(zip_stat_index(za, 0, 0, &st), 0);
  EXPECT_STREQ(st.name, dump.c_str());
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  zip_uint8_t os = 0;
  zip_uint32_t attributes = 0;
  ASSERT_EQ(zip_file_get_external_attributes(za, 0, 0, &os, &attributes), 0);
  EXPECT_EQ(os, ZIP_OPSYS_UNIX);
  // For Unix entries the file mode sits in the upper 16 bits of the external attributes. The entry
  // keeps the dump's own 0640, while the archive file itself is 0600.
  EXPECT_EQ((attributes >> 16) & 0777, 0640u);
  // st.size is the uncompressed size, so one read is expected to return the whole dump.
  std::string back(st.size, '\0');
  zip_file_t* f = zip_fopen_index(za, 0, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(zip_fread(f, back.data(), back.size()), static_cast<zip_int64_t>(back.size()));
  zip_fclose(f);
  zip_close(za);
  EXPECT_EQ(back, content);

  // The names given are replaced in the entry's name.
  ASSERT_TRUE(ZipFiles(archive, dump, "d.ir", "dir").ok());
  za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr);
  // The archive already existed when it was written again. Entry 0 carries the new name, so the
  // old entry was replaced and not kept in front.
  EXPECT_STREQ(zip_get_name(za, 0, 0), (tmp.path() + "/dir/shop_20260101000000.sql").c_str());
  zip_close(za);

  // Removed first, so that a file found after the failed call could only have come from that call.
  fs::remove(archive);
  EXPECT_FALSE(ZipFiles(archive, tmp.Join("missing.sql"), ".", ".").ok());
  EXPECT_FALSE(fs::exists(archive));
}

TEST(ZipFilesTest, TheModeIsSetOnTheFileNeverThroughALinkAtItsName) {
  // Someone who may write the folder swaps the archive for a link to a
  // file of theirs (or of the system) just before its mode is set.
  korva::testing::TempDir tmp;
  std::string victim = tmp.Write("elsewhere/shared.conf", "x");
  ::chmod(victim.c_str(), 0644);
  std::string planted = tmp.Join("shop.sql.zip");
  fs::create_symlink(victim, planted);
  EXPECT_FALSE(MakePrivate(planted).ok());
  // The mode is read from the link's target directly. Still 0644 means the refusal came without
  // changing the target first.
  EXPECT_EQ(Mode(victim), 0644);
  EXPECT_FALSE(MakePrivate(tmp.Join("elsewhere")).ok()) << "not a regular file";

  // The content need not be a real archive, as only the file's type and mode matter here.
  std::string archive = tmp.Write("own.sql.zip", "PK");
  ::chmod(archive.c_str(), 0644);
  ASSERT_TRUE(MakePrivate(archive).ok());
  EXPECT_EQ(Mode(archive), 0600);
}

TEST(Utf8ToGbkTest, EncodesLongTextAndRefusesWhatGbkLacks) {
  Result<std::string> short_text = Utf8ToGbk("中文 osql.exe");
  ASSERT_TRUE(short_text.ok());
  // The two Chinese characters take two bytes each, D6 D0 and CE C4; the ASCII part is unchanged.
  EXPECT_EQ(*short_text, "\xd6\xd0\xce\xc4 osql.exe");
  std::string long_text;
  // Each character is three bytes in UTF-8 and two in GBK, so 9000 bytes go in and 6000 must come
  // out. A character lost or doubled where the buffer is refilled would change that size.
  for (int i = 0; i < 3000; ++i) long_text += "备";  // twice the working buffer in GBK
  Result<std::string> long_gbk = Utf8ToGbk(long_text);
  ASSERT_TRUE(long_gbk.ok());
  EXPECT_EQ(long_gbk->size(), 6000u);
  // The first text is valid UTF-8 with an emoji that GBK cannot express; the second has the byte
  // FF, which UTF-8 does not use. Both must be errors, not text with substitutes.
  EXPECT_FALSE(Utf8ToGbk("smile \xF0\x9F\x98\x80").ok());
  EXPECT_FALSE(Utf8ToGbk("broken \xff").ok());
}

// The database phase inside a run, with a fake restic and dump program.
class DatabaseRunTest : public DumpTest {
 public:
  void SetUp() override {
    DumpTest::SetUp();
    Program("work/mysqldump");
    SetUserStatus("ok");
    // Plenty of room for a backup: a size of 2^40 with nothing used, and 2^30 available in the
    // storage.
    SetUserSize(1ll << 40);
    SetUserUseSize(0);  // nothing used yet
    UserStorageBackend storage;
    storage.AvailableStorageSize = 1 << 30;
    api_.SetStorage(storage);
  }
  void TearDown() override {
    // The children are ended first, because a run still waiting for one could not become idle. The
    // tracker then confirms that no run outlives the fixture's members.
    launcher_->KillAll();
    EXPECT_TRUE(runs_->WaitIdle(10s));
    SetUserStatus("");
    SetUserSize(0);
  }

  // Runs a job of `file_type` whose sources are `sources` to its end; its
  // report.
  TaskResultWithErrcode RunJob(const std::string& file_type, const std::string& sources,
                               const std::string& database = "shop") {
    TbBackupJob job;
    job.DeviceID = 3;
    job.UserID = 4;
    job.IsEnabled = true;
    job.Type = "file";
    job.Source = sources;
    job.ScheduleType = "none";
    // The run takes its database settings from the task, made from these.
    job.FileType = file_type;
    job.DataBasename = database;
    job.Host = "127.0.0.1";
    job.Port = "3306";
    job.UserName = "backup";
    job.Pwd = kPassword;
    // The job returned by the fake server replaces the local one, and the runner is built from
    // that.
    job = api_.AddJob(job);
    auto env = std::make_shared<JobRunnerEnv>();
    env->api = &api_;
    env->device = &device_;
    env->tasks = &tasks_;
    env->reinstall = [this](std::int64_t id) { return device_.reInstallJob(id); };
    UseTheAgentsSharedObjects(*env);
    env->restic_path = []() -> Result<std::string> { return std::string("/opt/restic"); };
    env->tuning_args = [] { return std::vector<std::string>{}; };
    env->tick = 5ms;
    // Copied when the run is set up, so a test that wants another stall period must set stall_
    // before it calls RunJob.
    env->stall = stall_;
    env->kill_grace = 30ms;
    env->runs = runs_;
    env->launcher = launcher_;
    // The phase gets the same launcher as the run, so dump programs and restic appear in one list
    // of starts, in order.
    env->database_phase = DatabasePhase(tools_);
    auto runner = std::make_shared<JobRunner>(env, job);
    Result<std::shared_ptr<JobRunContext>> ctx = runner->newRunContext("s");
    EXPECT_TRUE(ctx.ok());
    // A fatal assertion cannot be used in a function that returns a value, so a failed setup is
    // recorded above and an empty report returned.
    if (!ctx.ok()) return {};
    (*ctx)->AddListener([this](const TaskResult& r) {
      // heard_ is guarded by mu_, so code that reads it takes the lock as well.
      korva::MutexLock lock(&mu_);
      heard_.push_back(r);
    });
    (*ctx)->run();
    std::vector<TaskResultWithErrcode> reports = api_.Reports();
    EXPECT_FALSE(reports.empty());
    // The fake server keeps the reports of earlier runs in the same test, so the last one belongs
    // to this run.
    return reports.empty() ? TaskResultWithErrcode{} : reports.back();
  }

  // Base names of the programs started so far, oldest first: /opt/restic gives "restic". The list
  // covers the whole test, not just the latest run.
  std::vector<std::string> Commands() {
    std::vector<std::string> out;
    for (const process::Options& o : launcher_->Starts())
      out.push_back(fs::path(o.program).filename());
    return out;
  }

  // Needs the report because the text contains the task's number, which is known only after the
  // run.
  std::string Failure(const TaskResultWithErrcode& r, const std::string& why) {
    return "备份任务[" + std::to_string(r.TaskID) + "]失败, 数据库备份失败，请确保备份信息正确," +
           why;
  }

  korva::testing::FakeApiServer api_;
  testing::StubDevice device_{testing::StubDevice::RepoAt("s3:host/bucket")};
  std::shared_ptr<RunTracker> runs_ = std::make_shared<RunTracker>();
  // Long enough not to interfere by default; the stall test shortens it.
  std::chrono::milliseconds stall_ = 30min;
  TaskManager tasks_;
  korva::Mutex mu_;
  std::vector<TaskResult> heard_ ABSL_GUARDED_BY(mu_);
};

// restic is held open so that the folder can be inspected in the middle of the run: by then the
// raw .sql is gone and only its archive is left.
TEST_F(DatabaseRunTest, TheArchiveIsBackedUpAndDeletedAfterwards) {
  launcher_->Script("mysqldump", FakeScript::Exits(0, "CREATE TABLE t (id INT);\n"));
  launcher_->Script("backup", FakeScript::Runs());
  TaskResultWithErrcode report;
  std::thread run([&] { report = RunJob("mysql", "[\"" + data_ + "\"]"); });
  std::shared_ptr<FakeChild> restic = launcher_->WaitForChild("backup", 10s);
  ASSERT_NE(restic, nullptr);
  // While restic runs, the folder holds the archive alone.
  std::vector<std::string> during = Entries(data_);
  ASSERT_EQ(during.size(), 1u);
  EXPECT_TRUE(std::regex_match(during[0], std::regex("shop_[0-9]{14}\\.sql\\.zip"))) << during[0];
  EXPECT_EQ(Mode(data_ + "/" + during[0]), 0600);
  // restic is given the job's source folder, not the archive's path. That is why nothing but the
  // archive may be lying in it at this moment.
  EXPECT_THAT(restic->options().args, ::testing::Contains(data_));
  restic->Write(kSummaryLine);
  restic->End({0, 0});
  run.join();
  EXPECT_EQ(report.Status, "success");
  EXPECT_THAT(Entries(data_), IsEmpty());
}

TEST_F(DatabaseRunTest, ASilentDumpIsStoppedAfterTheRunsStallPeriod) {
  // mysqldump waits on a table lock: some output, then nothing. It
  // ignores the interrupt, so the kill follows.
  stall_ = 300ms;
  launcher_->Script("mysqldump", FakeScript::Runs("-- MySQL dump\n"));
  TaskResultWithErrcode report;
  std::thread run([&] { report = RunJob("mysql", "[\"" + data_ + "\"]"); });
  std::shared_ptr<FakeChild> dump = launcher_->WaitForChild("mysqldump", 10s);
  ASSERT_NE(dump, nullptr);
  // The test does not end the child. The run returns because it stops the program itself: an
  // interrupt after 300ms of silence, then a kill after the 30ms grace period.
  run.join();
  EXPECT_EQ(dump->interrupts(), 1);
  EXPECT_TRUE(dump->killed());
  EXPECT_EQ(report.Status, "fail");
  EXPECT_EQ(report.Errmsg, Failure(report, "mysqldump stalled: no output for 300ms, stopped"));
  // A failed database phase ends the run before restic is started.
  EXPECT_THAT(Commands(), ElementsAre("mysqldump"));  // no backup
  EXPECT_THAT(Entries(data_), IsEmpty());
}

// Each case must yield exactly one new failure report with error code 1, no start of restic and no
// files left by the run.
TEST_F(DatabaseRunTest, FailedPhasesFailTheRunWithoutBackupAndLeaveNothing) {
  struct Case {
    const char* name;
    std::string file_type, sources, database;
    FakeScript dump;
    // The report's message, given the report.
    std::function<std::string(DatabaseRunTest&, const TaskResultWithErrcode&)> message;
    // Done while the dump program runs (after it wrote its output).
    std::function<void(DatabaseRunTest&)> meanwhile = nullptr;
  };
  const std::string in_data = "[\"" + data_ + "\"]";
  // The archive case comes first: it waits for its dump program.
  const Case cases[] = {
      {"archive fails", "mysql", in_data, "shop", FakeScript::Runs("CREATE TABLE t;\n"),
       [](DatabaseRunTest& t, const TaskResultWithErrcode& r) {
         return t.Failure(r, "压缩数据库备份失败: open ");
       },
       // A directory where the archive goes.
       [](DatabaseRunTest& t) {
         // The dump file already exists while its program runs, so its name can be read here. A
         // directory at that name plus .zip then makes opening the archive fail once the dump
         // itself has succeeded.
         std::vector<std::string> dumps = Entries(t.data_);
         ASSERT_EQ(dumps.size(), 1u);
         fs::create_directory(t.data_ + "/" + dumps[0] + ".zip");
       }},
      {"dump exit status", "mysql", in_data, "shop", FakeScript::Exits(2, "-- half", "denied"),
       [](DatabaseRunTest& t, const TaskResultWithErrcode& r) {
         return t.Failure(r, "mysqldump exit status 2");
       }},
      {"empty dump", "mysql", in_data, "shop", FakeScript::Exits(0),
       [](DatabaseRunTest&, const TaskResultWithErrcode&) {
         // Exit status 0 with no output still counts as a failure. This message stands alone,
         // without the task number or an appended reason.
         return std::string("数据库备份失败，请确保备份信息正确");
       }},
      {"option-like name", "mysql", in_data, "--all-databases", FakeScript::Exits(0, "x"),
       [](DatabaseRunTest& t, const TaskResultWithErrcode& r) {
         return t.Failure(r, "数据库名称不能以\"-\"开头，也不能包含\"/\": --all-databases");
       }},
      {"no sources", "mysql", "[]", "shop", FakeScript::Exits(0, "x"),
       [](DatabaseRunTest& t, const TaskResultWithErrcode& r) {
         // The dump is stored in the job's source folder, so an empty list of sources leaves
         // nowhere to write it.
         return t.Failure(r, "任务没有备份目录，无处存放数据库备份文件");
       }},
      {"sqlserver on linux", "sqlserver", in_data, "shop", FakeScript::Exits(0),
       [](DatabaseRunTest& t, const TaskResultWithErrcode& r) {
         // SetUp installs only mysqldump, so the lookup of cmd.exe finds nothing in "work" or
         // "bin".
         return t.Failure(r, "exec: \"cmd.exe\": executable file not found in $PATH");
       }},
      {"sqlserver without name", "sqlserver", in_data, "", FakeScript::Exits(0),
       [](DatabaseRunTest& t, const TaskResultWithErrcode& r) {
         return t.Failure(r, "sqlserver备份必须填写数据库名称");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher_->Script("mysqldump", c.dump);
    // Reports and starts both accumulate over the cases, so the counts before the run mark where
    // this case begins.
    size_t reports = api_.Reports().size();
    size_t starts = launcher_->Starts().size();
    TaskResultWithErrcode report;
    std::thread run([&] { report = RunJob(c.file_type, c.sources, c.database); });
    if (c.meanwhile) {
      std::shared_ptr<FakeChild> dump = launcher_->WaitForChild("mysqldump", 10s);
      ASSERT_NE(dump, nullptr);
      c.meanwhile(*this);
      dump->End({0, 0});
    }
    run.join();
    ASSERT_EQ(api_.Reports().size(), reports + 1);
    EXPECT_EQ(report.Status, "fail");
    EXPECT_EQ(report.Errcode, 1);
    // Compared as a beginning because the archive case gives its message only up to "open "; the
    // other cases give theirs in full.
    EXPECT_THAT(report.Errmsg, ::testing::StartsWith(c.message(*this, report)));
    EXPECT_THAT(report.Errmsg, Not(HasSubstr("denied")));
    std::vector<std::string> started = Commands();
    // Drops the programs started by earlier cases, leaving those of this run.
    started.erase(started.begin(), started.begin() + static_cast<long>(starts));
    EXPECT_THAT(started, ::testing::Each(Not("restic"))) << "the folder was backed up";
    // The planted directory must be the first entry left. With it removed, the folder has to be
    // empty, which shows that the dump was deleted although archiving failed.
    if (c.meanwhile) fs::remove(data_ + "/" + Entries(data_).at(0));  // the test's directory
    EXPECT_THAT(Entries(data_), IsEmpty());
    EXPECT_THAT(Entries(tmp_.Join("tmp")), IsEmpty());
  }
  // An empty dump says so to the listeners at once.
  korva::MutexLock lock(&mu_);
  // Looks through what the listeners heard in all the cases; the empty dump must have been
  // announced as a failure at progress 0.
  EXPECT_TRUE(std::any_of(heard_.begin(), heard_.end(), [](const TaskResult& r) {
    return r.Status == "fail" && r.Progress == 0 && r.Log == "数据库备份失败，请确保备份信息正确";
  }));
}

}  // namespace
}  // namespace korva::services
