// Database dumps of "mysql" and "sqlserver" jobs: before the backup, the
// job's database is dumped into its first source folder and the dump is
// zipped there; the backup carries the archive, which the run deletes
// afterwards.
//
//   DumpTools tools;                        // real programs, agent's PATH
//   device_options.database_phase = DatabasePhase(tools);
//
// The MySQL password reaches the dump program only through an option file
// of mode 0600 (never its command line, which every user can read), which
// is deleted on every path. A dump that fails, or whose archive can't be
// made, fails the run and leaves neither dump nor archive behind; the dump
// program's error output goes to the log only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/process.h"
#include "jobs/dump_files.h"
#include "jobs/job_runner.h"

namespace korva::services {

// Where the dump programs are and how they start.
struct DumpTools {
  std::shared_ptr<process::Launcher> launcher = process::SystemLauncher();
  // Searched first for the dump program; empty: the agent's working
  // directory.
  std::string workdir;
  // Searched next (colon separated); unset: the agent's PATH.
  std::optional<std::string> path_list;
  // Where the MySQL option file is written; empty: $TMPDIR, else /tmp.
  std::string temp_dir;
  // A dump program that writes no output for `stall` is stopped (an
  // interrupt, a kill `kill_grace` later) and the dump fails; zero: no
  // limit. Unset, a run's database phase takes the run's stall period and
  // kill grace; a dump outside a run has no limit.
  std::optional<std::chrono::milliseconds> stall;
  std::optional<std::chrono::milliseconds> kill_grace;
  // Where the dumps and archives are marked for the realtime watchers;
  // nowhere when unset.
  OwnFiles* own_files = nullptr;
};

// Dumps `databaseName` (all databases when empty) with mysqldump, or
// mariadb-dump where there is no mysqldump, into
// `sqlPath` + name + "_" + [table + "_"] + 14-digit local time + ".sql"
// (mode 0600), and answers that path. A name that could be taken for an
// option or leave the folder ("-..." or holding "/") is refused.
Result<std::string> BackupMySqlDb(const DumpTools& tools, const std::string& host,
                                  const std::string& port, const std::string& user,
                                  const std::string& password, const std::string& databaseName,
                                  const std::string& tableName, const std::string& sqlPath);

// Backs `databaseName` up with osql through a batch script run by cmd.exe;
// answers the path of the backup file that the server writes. Where there
// is no cmd.exe (Linux) it fails before any script is written; the script,
// which holds the password, is mode 0600 and deleted on every path.
Result<std::string> BackupSqlServerDb(const DumpTools& tools, const std::string& host,
                                      const std::string& port, const std::string& user,
                                      const std::string& password, const std::string& databaseName,
                                      const std::string& tableName, const std::string& sqlPath);

// The database phase of a run for the run's job (file type "mysql" or
// "sqlserver"): the archive to delete after the backup, or the error that
// ends the run (already set on the run).
Result<DatabaseDump> RunDatabasePhase(JobRunContext& ctx, const DumpTools& tools);

// RunDatabasePhase with `tools`, as the device service takes it.
std::function<Result<DatabaseDump>(JobRunContext&)> DatabasePhase(DumpTools tools = {});

}  // namespace korva::services
