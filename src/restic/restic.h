// Finding restic, the environment of its child processes and the argument
// lists of the calls the agent makes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/process.h"

namespace korva::restic {

// The opened repository values a run needs (credentials in plain text).
struct Repo {
  std::string Endpoint, Password, AccessKey, SecretKey;
  std::string SignatureType;  // "S3v2" or "S3v4"
  struct {
    std::string Proxy;
    std::int64_t CpuNumber = 0;
  } Setting;
};

// The absolute path of restic: the first "restic" on PATH, else "restic"
// beside the agent's own executable. Fails (and logs) only when neither
// can be named. Looked up afresh on every call.
Result<std::string> BinaryPath();
// The same from a given search path and executable path.
Result<std::string> FindBinary(std::string_view path_list, const Result<std::string>& self);

// `base` followed by `additions`; an entry of `base` whose name is also set
// by `additions` is dropped, so the child sees the added value whatever
// its environment lookup does with duplicates.
std::vector<std::string> MergeEnviron(std::vector<std::string> base,
                                      const std::vector<std::string>& additions);

// The five repository variables (location, password, keys, signature).
std::vector<std::string> RepoVariables(const Repo& repo);

// The environment of a restic run: `base` (normally the agent's own) with
// the repository variables, pack size and GC tuning, the proxy when set
// and the processor count when positive.
std::vector<std::string> getEnviron(const Repo& repo, std::vector<std::string> base);
std::vector<std::string> getEnviron(const Repo& repo);  // from the agent's own

// How a restic call with standard output passed through ended: `ok`, or
// the text of what went wrong (its error output, or why it didn't start).
struct ToolRun {
  bool ok = false;
  std::string error_text;
};

// Runs restic to its end with standard output passed through to the
// agent's; standard error is collected when `collect_errors`, else passed
// through too.
ToolRun RunTool(process::Launcher& launcher, const std::string& program,
                std::vector<std::string> args, const std::vector<std::string>& env,
                bool collect_errors = true);
// The same with real children.
ToolRun RunTool(const std::string& program, std::vector<std::string> args,
                const std::vector<std::string>& env, bool collect_errors = true);

// restic's option for S3 listings, passed as one argument.
inline constexpr std::string_view kListObjectsV1 = "-o s3.list-objects-v1=true";

// Argument lists (after the program). `tuning` is the configuration's
// tool options. Text from outside (tags, paths, snapshot ids, the restore
// target) never lands where restic looks for an option: option values are
// joined to their option ("--tag=" + tag) and operands follow "--", so a
// source named "--password-command=..." is a path like any other. The
// tuning options therefore come before the "--", after the call's own.
using Args = std::vector<std::string>;
Args StatsLatestArgs(const Args& tuning);
Args InitArgs(const Args& tuning);
Args UnlockArgs(bool remove_all, const Args& tuning);
Args BackupArgs(const std::string& tag, const std::vector<std::string>& sources,
                const Args& tuning);
Args PruneArgs(const Args& tuning);
Args ForgetPruneArgs(const std::string& snapshot_id, const Args& tuning);
Args LsArgs(const std::string& snapshot_id, const Args& tuning);
// "ls --json" of one folder: the snapshot's line, the folder's own line
// and its direct children, reading only the trees on the way down.
Args LsFolderArgs(const std::string& snapshot_id, const std::string& folder, const Args& tuning);
// Plain "ls": each path's exact bytes, one a line, in LsArgs' order.
Args LsPathsArgs(const std::string& snapshot_id, const Args& tuning);
// "find --json" over the given snapshots (each as "--snapshot=<id>") for
// one pattern (see FindPattern in restic/find.h).
Args FindArgs(const std::vector<std::string>& snapshot_ids, const std::string& pattern,
              const Args& tuning);
// A file's bytes, or a folder as a tar archive (`tar`), on standard output.
Args DumpArgs(const std::string& snapshot_id, const std::string& path, bool tar,
              const Args& tuning);
Args CatSnapshotArgs(const std::string& snapshot_id, const Args& tuning);
Args RestoreArgs(const std::string& target, const std::string& snapshot_id,
                 const std::vector<std::string>& includes, const Args& tuning);

}  // namespace korva::restic
