#include "jobs/database_dump.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>

#include <glog/logging.h>

#include "absl/time/time.h"
#include "common/files.h"
#include "common/time.h"
#include "jobs/dump_files.h"

namespace korva::services {
namespace {

constexpr char kEmptyDump[] = "数据库备份失败，请确保备份信息正确";
// The dump programs, in the order they are looked for.
constexpr const char* kDumpPrograms[] = {"mysqldump", "mariadb-dump"};

std::string ErrnoText(int err) { return std::strerror(err); }

std::string Now() { return Time::Now().ToConfigForm(); }

// Local time as fourteen digits.
std::string Stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

std::string FailureText(std::int64_t task_id, const std::string& why) {
  return "备份任务[" + std::to_string(task_id) + "]失败, 数据库备份失败，请确保备份信息正确," + why;
}

void RemoveQuietly(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

// Deletes a file when it goes out of scope, unless released.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() { RemoveQuietly(path_); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

// A name that goes last on the dump program's command line and into the
// dump's file name.
Status CheckName(const std::string& name) {
  if (name.empty() || (name[0] != '-' && name.find('/') == std::string::npos)) return OkStatus();
  return FromError("数据库名称不能以\"-\"开头，也不能包含\"/\": " + name);
}

std::string WorkDir(const DumpTools& tools) {
  if (!tools.workdir.empty()) return tools.workdir;
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  return ec ? "." : cwd;
}

std::string PathList(const DumpTools& tools) {
  if (tools.path_list) return *tools.path_list;
  const char* path = ::getenv("PATH");
  return path != nullptr ? path : "";
}

// The dump program: in the working directory first, then on the path.
Result<std::string> FindDumpProgram(const DumpTools& tools) {
  const std::string dir = WorkDir(tools);
  for (const char* name : kDumpPrograms) {
    Result<std::string> p = process::LookPath(dir + "/" + name);
    if (p.ok()) return p;
  }
  const std::string path = PathList(tools);
  for (const char* name : kDumpPrograms) {
    Result<std::string> p = process::LookPath(name, path);
    if (p.ok()) return p;
  }
  return FromError("找不到数据库备份程序 mysqldump 或 mariadb-dump");
}

// A value of an option file, quoted: "#" would start a comment, and
// quotes, backslashes and line ends are escaped.
std::string OptionValue(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

Status WriteAll(int fd, std::string_view data) {
  if (!files::WriteAll(fd, data)) return FromError(ErrnoText(errno));
  return OkStatus();
}

// Writes the option file that carries the password; its path.
Result<std::string> WriteOptionFile(const DumpTools& tools, const std::string& password) {
  std::string dir = tools.temp_dir;
  if (dir.empty()) {
    const char* tmp = ::getenv("TMPDIR");
    dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  std::string path = dir + "/korvanest-dump-XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return FromError("option file in " + dir + ": " + ErrnoText(errno));
  Status written = WriteAll(fd, "[client]\npassword=" + OptionValue(password) + "\n");
  if (::close(fd) != 0 && written.ok()) written = FromError(ErrnoText(errno));
  if (!written.ok()) {
    RemoveQuietly(path);
    return FromError("option file " + path + ": " + written.error().Errmsg);
  }
  return path;
}

// Creates (or empties) `path` readable and writable by the owner only.
Result<int> CreatePrivate(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return FromError("open " + path + ": " + ErrnoText(errno));
  if (::fchmod(fd, 0600) != 0) {  // an older file keeps its mode otherwise
    int err = errno;
    ::close(fd);
    return FromError("chmod " + path + ": " + ErrnoText(err));
  }
  return fd;
}

// Copies the child's standard output into `fd` as it comes; an error stops
// the child. So does an output that stays silent for `stall` (when above
// zero): the child is interrupted, killed `grace` later, and `*stalled`
// set.
Status StreamOutput(process::Handle& child, int fd, std::chrono::milliseconds stall,
                    std::chrono::milliseconds grace, bool* stalled) {
  using Clock = std::chrono::steady_clock;
  *stalled = false;
  process::Output& out = child.Stdout();
  const bool limited = stall > std::chrono::milliseconds::zero();
  const std::chrono::milliseconds look =
      limited ? std::min<std::chrono::milliseconds>(stall, std::chrono::seconds(1))
              : std::chrono::seconds(1);
  Clock::time_point heard = Clock::now();
  for (;;) {
    bool closed = out.Closed();  // before taking, so nothing arrives unseen
    std::string chunk = out.Take();
    // The error output's tail is kept for the log; the rest can go.
    (void)child.Stderr().Take();
    if (!chunk.empty()) {
      heard = Clock::now();
      if (Status s = WriteAll(fd, chunk); !s.ok()) {
        (void)child.Kill();
        (void)child.Wait();
        return s;
      }
      continue;
    }
    if (closed) return OkStatus();
    if (limited && Clock::now() - heard >= stall) {
      *stalled = true;
      process::Deadline stop(child, std::chrono::milliseconds::zero(), grace);
      stop.Trip();
      (void)child.Wait();
      stop.Disarm();
      return FromError("stalled: no output for " + absl::FormatDuration(absl::FromChrono(stall)) +
                       ", stopped");
    }
    out.WaitForMore(out.Size(), look);
  }
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The archive of `dump` beside it; the dump goes either way.
Result<DatabaseDump> Archive(const std::string& dump) {
  std::string archive = dump + ".zip";
  Status zipped = ZipFiles(archive, dump, ".", ".");
  RemoveQuietly(dump);
  if (!zipped.ok()) {
    LOG(ERROR) << "database backup archive " << archive << ": " << zipped.error().Errmsg;
    return FromError("压缩数据库备份失败: " + zipped.error().Errmsg);
  }
  return DatabaseDump{archive};
}

// Examines a finished dump: missing or empty (`*empty`) is a failure, and
// the dump is deleted.
Status CheckDump(const std::string& dump, bool* empty) {
  *empty = false;
  struct stat st;
  if (::stat(dump.c_str(), &st) != 0) {
    int err = errno;
    LOG(ERROR) << "database backup erro 0kb";
    RemoveQuietly(dump);
    return FromError("stat " + dump + ": " + ErrnoText(err));
  }
  if (st.st_size == 0) {
    LOG(ERROR) << "database backup erro 0kb " << dump;
    RemoveQuietly(dump);
    *empty = true;
    return FromError("");
  }
  return OkStatus();
}

// A realtime job watching the folder must not take `path` for a change.
void MarkOwn(const DumpTools& tools, const std::string& path) {
  if (tools.own_files != nullptr) tools.own_files->Mark(path);
}

}  // namespace

Result<std::string> BackupMySqlDb(const DumpTools& tools, const std::string& host,
                                  const std::string& port, const std::string& user,
                                  const std::string& password, const std::string& databaseName,
                                  const std::string& tableName, const std::string& sqlPath) {
  for (const std::string* name : {&databaseName, &tableName}) {
    if (Status s = CheckName(*name); !s.ok()) return s.error();
  }
  Result<std::string> program = FindDumpProgram(tools);
  if (!program.ok()) return program.error();

  Result<std::string> options = WriteOptionFile(tools, password);
  if (!options.ok()) return options.error();
  RemoveOnExit remove_options(*options);

  std::string dump = sqlPath + databaseName + "_";
  if (!tableName.empty()) dump += tableName + "_";
  dump += Stamp() + ".sql";
  // A realtime job watching the folder must not take the dump and its
  // archive for changes of its own.
  MarkOwn(tools, dump);
  MarkOwn(tools, dump + ".zip");

  process::Options o;
  o.program = *program;
  // The option file must come first.
  o.args = {"--defaults-extra-file=" + *options, "--opt"};
  // An empty value would take the next argument as its own.
  if (!host.empty()) o.args.push_back("-h" + host);
  if (!port.empty()) o.args.push_back("-P" + port);
  if (!user.empty()) o.args.push_back("-u" + user);
  o.args.push_back(databaseName.empty() ? "-A" : databaseName);
  o.stdout_mode = process::Stream::kCollect;
  o.stderr_mode = process::Stream::kCollect;
  o.consume = true;  // the dump passes through memory a piece at a time

  Result<int> fd = CreatePrivate(dump);
  if (!fd.ok()) return fd.error();
  RemoveOnExit remove_dump(dump);
  Result<std::unique_ptr<process::Handle>> child = tools.launcher->Start(o);
  if (!child.ok()) {
    ::close(*fd);
    return child.error();
  }
  bool stalled = false;
  Status streamed = StreamOutput(**child, *fd,
                                 tools.stall.value_or(std::chrono::milliseconds::zero()),
                                 tools.kill_grace.value_or(std::chrono::seconds(30)), &stalled);
  Result<process::ExitStatus> ended = (*child)->Wait();
  if (::close(*fd) != 0 && streamed.ok()) streamed = FromError(ErrnoText(errno));
  if (stalled) {
    // A table lock or a connection that went quiet: the run must not hang
    // on it for ever.
    LOG(ERROR) << "database dump " << *program << " " << streamed.error().Errmsg << ": "
               << (*child)->Stderr().Tail();
    return FromError(BaseName(*program) + " " + streamed.error().Errmsg);
  }
  if (!streamed.ok()) return FromError("write " + dump + ": " + streamed.error().Errmsg);
  if (!ended.ok()) return ended.error();
  std::string errors = (*child)->Stderr().Tail();
  if (!ended->success()) {
    // What the program said may name the server, the user or the data:
    // the log has it, the run's message only says how it ended.
    LOG(ERROR) << "database dump " << *program << " " << ended->Describe() << ": " << errors;
    return FromError(BaseName(*program) + " " + ended->Describe());
  }
  if (!errors.empty()) LOG(WARNING) << "database dump " << *program << ": " << errors;
  remove_dump.Release();
  return dump;
}

Result<std::string> BackupSqlServerDb(const DumpTools& tools, const std::string& host,
                                      const std::string& port, const std::string& user,
                                      const std::string& password, const std::string& databaseName,
                                      const std::string& tableName, const std::string& sqlPath) {
  if (databaseName.empty()) return FromError("sqlserver备份必须填写数据库名称");
  // Without cmd.exe (any Linux host) nothing is written.
  Result<std::string> cmd = process::LookPath("cmd.exe", PathList(tools));
  if (!cmd.ok()) {
    LOG(ERROR) << "database backup: " << cmd.error().Errmsg;
    return cmd.error();
  }

  std::string dump = sqlPath + "\\" + databaseName + "_";
  if (!tableName.empty()) dump += tableName + "_";
  dump += Stamp() + ".bak";
  const std::string script = sqlPath + "\\" + databaseName + ".bat";
  const std::string query = " -Q\"BACKUP DATABASE " + databaseName + " to disk='" + dump + "'\"";
  auto text = [&](const std::string& pwd) {
    return "\"" + WorkDir(tools) + "\\osql.exe\" -S" + host + "," + port + " -U" + user + " -P" +
           pwd + query;
  };
  const std::string shown = text("******");  // console lines leave the password out
  std::cout << "GBK保存前" << shown << std::endl;
  std::string content = text(password);
  if (Result<std::string> gbk = Utf8ToGbk(content); gbk.ok()) content = std::move(*gbk);
  std::cout << "GBK保存后" << shown << std::endl;

  MarkOwn(tools, dump);
  MarkOwn(tools, dump + ".zip");
  MarkOwn(tools, script);
  Result<int> fd = CreatePrivate(script);
  if (!fd.ok()) {
    std::cout << "文件打开失败" << fd.error().Errmsg << std::endl;
    return fd.error();
  }
  RemoveOnExit remove_script(script);
  Status written = WriteAll(*fd, content);
  if (::close(*fd) != 0 && written.ok()) written = FromError(ErrnoText(errno));
  if (!written.ok()) return FromError("write " + script + ": " + written.error().Errmsg);

  std::cout << "备份脚本" << shown << std::endl;
  process::Options o;
  o.program = *cmd;
  o.args = {"/C", script};
  o.stdout_mode = process::Stream::kCollect;
  o.stderr_mode = process::Stream::kCollect;
  Result<std::unique_ptr<process::Handle>> child = tools.launcher->Start(o);
  if (!child.ok()) {
    LOG(ERROR) << "database backup: " << child.error().Errmsg;
    return child.error();
  }
  Result<process::ExitStatus> ended = (*child)->Wait();
  std::string out = (*child)->Stdout().All();
  LOG(INFO) << "数据库备份信息" << out;
  std::cout << "执行结果是" << out << std::endl;
  if (!ended.ok()) return ended.error();
  if (!ended->success()) {
    LOG(ERROR) << "database backup cmd.exe " << ended->Describe() << ": "
               << (*child)->Stderr().Tail();
    return FromError("cmd.exe " + ended->Describe());
  }
  return dump;
}

Result<DatabaseDump> RunDatabasePhase(JobRunContext& ctx, const DumpTools& tools) {
  const JobDetail& job = ctx.job();
  const std::int64_t task_id = ctx.task() ? ctx.task()->ID : 0;
  auto fail = [&](const std::string& why) -> Error {
    Error err = FromError(FailureText(task_id, why));
    ctx.Fail(err);
    return err;
  };
  if (job.Source.empty()) {
    LOG(ERROR) << "database backup: job[" << job.ID << "] has no source folder for the dump";
    return fail("任务没有备份目录，无处存放数据库备份文件");
  }
  const std::string& dir = job.Source.front();
  DumpTools held = tools;
  if (!held.stall) held.stall = ctx.stall();
  if (!held.kill_grace) held.kill_grace = ctx.kill_grace();

  if (job.Filetype == "mysql") {
    std::cout << "开始备份数据库，开始时间" << Now() << std::endl;
    Result<std::string> dump = BackupMySqlDb(held, job.SqlIP, job.Sqlport, job.SqlName, job.SqlPwd,
                                             job.SqlDataBase, "", dir + "/");
    if (!dump.ok()) {
      LOG(ERROR) << "database backup erro:" << dump.error().Errmsg;
      return fail(dump.error().Errmsg);
    }
    bool empty = false;
    if (Status s = CheckDump(*dump, &empty); !s.ok()) {
      if (!empty) return fail(s.error().Errmsg);
      Error err(code::kBadRequest, kEmptyDump);
      ctx.Fail(err);
      ctx.sendProgress();
      return err;
    }
    std::cout << "数据库备份结束，结束时间" << Now() << std::endl;
    Result<DatabaseDump> archive = Archive(*dump);
    if (!archive.ok()) return fail(archive.error().Errmsg);
    return archive;
  }

  if (job.Filetype == "sqlserver") {
    LOG(INFO) << "开始备份sql数据库，开始时间" << Now();
    Result<std::string> dump = BackupSqlServerDb(tools, job.SqlIP, job.Sqlport, job.SqlName,
                                                 job.SqlPwd, job.SqlDataBase, "", dir);
    if (!dump.ok()) {
      LOG(ERROR) << "database backup erro" << dump.error().Errmsg;
      return fail(dump.error().Errmsg);
    }
    std::cout << "数据库备份文件是==============" << *dump << std::endl;
    bool empty = false;
    if (Status s = CheckDump(*dump, &empty); !s.ok()) return fail(s.error().Errmsg);
    LOG(INFO) << "sql数据库备份结束，结束时间" << Now();
    LOG(INFO) << "开始压缩数据库" << Now();
    Result<DatabaseDump> archive = Archive(*dump);
    LOG(INFO) << "压缩数据库结束" << Now();
    if (!archive.ok()) return fail(archive.error().Errmsg);
    return archive;
  }
  return DatabaseDump{};
}

std::function<Result<DatabaseDump>(JobRunContext&)> DatabasePhase(DumpTools tools) {
  return [tools = std::move(tools)](JobRunContext& ctx) { return RunDatabasePhase(ctx, tools); };
}

}  // namespace korva::services
