/*
 * Finds the restic program, builds its environment and command lines, and runs it to the end. The
 * functions ending in Args only assemble argument lists: the subcommand with its flags, then the
 * caller's tuning flags, then, where there are operands, "--" and the operands. getEnviron lays
 * the repository settings over a base environment. RunTool takes a program, arguments and
 * environment, waits for the child and reduces its end to a success flag and a message.
 */
#include "restic/restic.h"

#include <unistd.h>

#include <climits>
#include <set>

#include <glog/logging.h>

#include "common/process.h"

namespace korva::restic {
namespace {

// Leading "./" parts are stripped before joining: "./bin/restic" in /srv becomes
// "/srv/bin/restic", while ".." parts stay as they are. If the working directory can't be read,
// the path comes back unchanged.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return path;
  std::string rel = path;
  while (rel.rfind("./", 0) == 0) rel.erase(0, 2);
  return std::string(buf) + "/" + rel;
}

// The part before the first "=", or the whole entry if it has none. The view points into `entry`,
// which must outlive it.
std::string_view Name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

Args With(Args head, const Args& tuning) {
  head.insert(head.end(), tuning.begin(), tuning.end());
  return head;
}

}  // namespace

// A restic on the path list wins, and `self` matters only when there is none; its error is
// reported only then. The fallback is a file named restic beside the running program, returned
// without checking that it exists.
Result<std::string> FindBinary(std::string_view path_list, const Result<std::string>& self) {
  if (Result<std::string> found = process::LookPath("restic", path_list); found.ok()) {
    return Absolute(*found);
  }
  if (!self.ok()) {
    LOG(ERROR) << "cannot get executable file path: " << self.error().Errmsg;
    return FromError("cannot get executable file path: " + self.error().Errmsg);
  }
  std::string dir = Absolute(*self);
  // Cuts off the file name and its slash: "/opt/app/agent" becomes "/opt/app".
  dir.erase(dir.rfind('/'));
  return dir + "/restic";
}

Result<std::string> BinaryPath() {
  // An unset PATH is searched as an empty list.
  const char* path = ::getenv("PATH");
  return FindBinary(path ? path : "", process::ExecutablePath());
}

// Additions replace base entries of the same name and come after the rest, in their own order.
// Base {"A=1", "B=2"} with additions {"B=3", "B=4"} gives {"A=1", "B=4"}.
std::vector<std::string> MergeEnviron(std::vector<std::string> base,
                                      const std::vector<std::string>& additions) {
  // Holds views into `additions`, which is copied from below and never moved, so they stay valid
  // throughout.
  std::set<std::string_view> names;
  for (const std::string& a : additions) names.insert(Name(a));
  std::vector<std::string> out;
  out.reserve(base.size() + additions.size());
  for (std::string& e : base) {
    if (!names.count(Name(e))) out.push_back(std::move(e));
  }
  // Within the additions, too, the later of two equal names wins.
  for (size_t i = 0; i < additions.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < additions.size() && !later; ++j) {
      later = Name(additions[j]) == Name(additions[i]);
    }
    if (!later) out.push_back(additions[i]);
  }
  return out;
}

// All five are set even when the value is empty, so an inherited variable of the same name can't
// reach restic in its place. The list holds the password and secret key in clear text.
std::vector<std::string> RepoVariables(const Repo& repo) {
  return {
      "RESTIC_REPOSITORY=" + repo.Endpoint,          "RESTIC_PASSWORD=" + repo.Password,
      "AWS_ACCESS_KEY_ID=" + repo.AccessKey,         "AWS_SECRET_ACCESS_KEY=" + repo.SecretKey,
      "AWS_SIGNATURE_VERSION=" + repo.SignatureType,
  };
}

std::vector<std::string> getEnviron(const Repo& repo, std::vector<std::string> base) {
  std::vector<std::string> add = RepoVariables(repo);
  // These two trade speed for memory and file count: packs aim at 20 MiB, and restic's Go runtime
  // collects garbage after 20 percent heap growth.
  add.push_back("RESTIC_PACK_SIZE=20");
  add.push_back("GOGC=20");
  // The proxy and the processor limit are added only when configured; otherwise whatever the base
  // environment has stays in force.
  if (!repo.Setting.Proxy.empty()) add.push_back("HTTP_PROXY=" + repo.Setting.Proxy);
  if (repo.Setting.CpuNumber > 0) {
    add.push_back("GOMAXPROCS=" + std::to_string(repo.Setting.CpuNumber));
  }
  return MergeEnviron(std::move(base), add);
}

std::vector<std::string> getEnviron(const Repo& repo) {
  return getEnviron(repo, process::CurrentEnviron());
}

Args StatsLatestArgs(const Args& tuning) { return With({"stats", "latest"}, tuning); }
Args InitArgs(const Args& tuning) { return With({"init"}, tuning); }
// Plain unlock removes stale locks only; with --remove-all, locks of running restic processes go
// too.
Args UnlockArgs(bool remove_all, const Args& tuning) {
  return With(remove_all ? Args{"unlock", "--remove-all"} : Args{"unlock"}, tuning);
}
Args BackupArgs(const std::string& tag, const std::vector<std::string>& sources,
                const Args& tuning) {
  Args a = With({"backup", "--json", std::string(kListObjectsV1), "--tag=" + tag}, tuning);
  // Ends the options, so a source starting with "-" is read as a path. Tuning flags must therefore
  // stand before it.
  a.push_back("--");
  a.insert(a.end(), sources.begin(), sources.end());
  return a;
}
Args PruneArgs(const Args& tuning) { return With({"prune"}, tuning); }
Args ForgetPruneArgs(const std::string& snapshot_id, const Args& tuning) {
  Args a = With({"forget", "--prune"}, tuning);
  a.insert(a.end(), {"--", snapshot_id});
  return a;
}
Args LsArgs(const std::string& snapshot_id, const Args& tuning) {
  // Without a lock, the listing needs no write to the repository.
  Args a = With({"ls", "--json", "--no-lock", std::string(kListObjectsV1)}, tuning);
  a.insert(a.end(), {"--", snapshot_id});
  return a;
}
Args LsFolderArgs(const std::string& snapshot_id, const std::string& folder, const Args& tuning) {
  Args a = LsArgs(snapshot_id, tuning);
  a.push_back(folder);
  return a;
}
// Leaves out --json, so paths come as plain text.
Args LsPathsArgs(const std::string& snapshot_id, const Args& tuning) {
  Args a = With({"ls", "--no-lock", std::string(kListObjectsV1)}, tuning);
  a.insert(a.end(), {"--", snapshot_id});
  return a;
}
Args FindArgs(const std::vector<std::string>& snapshot_ids, const std::string& pattern,
              const Args& tuning) {
  Args a{"find", "--json", "--no-lock", std::string(kListObjectsV1)};
  // One flag for each id; with no ids restic searches all snapshots.
  for (const std::string& id : snapshot_ids) a.push_back("--snapshot=" + id);
  a = With(std::move(a), tuning);
  a.insert(a.end(), {"--", pattern});
  return a;
}
Args DumpArgs(const std::string& snapshot_id, const std::string& path, bool tar,
              const Args& tuning) {
  Args a = {"dump", "--no-lock", std::string(kListObjectsV1)};
  if (tar) a.push_back("--archive=tar");
  a = With(std::move(a), tuning);
  a.insert(a.end(), {"--", snapshot_id, path});
  return a;
}
Args CatSnapshotArgs(const std::string& snapshot_id, const Args& tuning) {
  Args a = With({"cat"}, tuning);
  // restic's cat takes the kind of object first, then its id.
  a.insert(a.end(), {"--", "snapshot", snapshot_id});
  return a;
}
Args RestoreArgs(const std::string& target, const std::string& snapshot_id,
                 const std::vector<std::string>& includes, const Args& tuning) {
  Args a = {"restore", "--cleanup-cache", "--target=" + target};
  // With no includes the whole snapshot is restored.
  for (const std::string& p : includes) a.push_back("--include=" + p);
  a = With(std::move(a), tuning);
  a.insert(a.end(), {"--", snapshot_id});
  return a;
}

// Runs the tool through the system's launcher; the overload below takes any launcher.
ToolRun RunTool(const std::string& program, std::vector<std::string> args,
                const std::vector<std::string>& env, bool collect_errors) {
  return RunTool(*process::SystemLauncher(), program, std::move(args), env, collect_errors);
}

ToolRun RunTool(process::Launcher& launcher, const std::string& program,
                std::vector<std::string> args, const std::vector<std::string>& env,
                bool collect_errors) {
  process::Options o;
  o.program = program;
  o.args = std::move(args);
  o.env = env;
  o.stdout_mode = process::Stream::kInherit;
  // Collected errors become the message of a failed run; otherwise they go to this process's own
  // stderr.
  o.stderr_mode = collect_errors ? process::Stream::kCollect : process::Stream::kInherit;
  Result<std::unique_ptr<process::Handle>> child = launcher.Start(o);
  if (!child.ok()) return {false, child.error().Errmsg};
  Result<process::ExitStatus> st = (*child)->Wait();
  if (!st.ok()) return {false, st.error().Errmsg};
  if (st->success()) return {true, ""};
  // Read after Wait, when the child has ended. If no error text was collected, the description of
  // the exit status takes its place.
  std::string err = (*child)->Stderr().All();
  return {false, err.empty() ? st->Describe() : err};
}

}  // namespace korva::restic
