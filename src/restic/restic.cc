#include "restic/restic.h"

#include <unistd.h>

#include <climits>
#include <set>

#include <glog/logging.h>

#include "common/process.h"

namespace korva::restic {
namespace {

std::string Absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return path;
  std::string rel = path;
  while (rel.rfind("./", 0) == 0) rel.erase(0, 2);
  return std::string(buf) + "/" + rel;
}

std::string_view Name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

Args With(Args head, const Args& tuning) {
  head.insert(head.end(), tuning.begin(), tuning.end());
  return head;
}

}  // namespace

Result<std::string> FindBinary(std::string_view path_list, const Result<std::string>& self) {
  if (Result<std::string> found = process::LookPath("restic", path_list); found.ok()) {
    return Absolute(*found);
  }
  if (!self.ok()) {
    LOG(ERROR) << "cannot get executable file path: " << self.error().Errmsg;
    return FromError("cannot get executable file path: " + self.error().Errmsg);
  }
  std::string dir = Absolute(*self);
  dir.erase(dir.rfind('/'));
  return dir + "/restic";
}

Result<std::string> BinaryPath() {
  const char* path = ::getenv("PATH");
  return FindBinary(path ? path : "", process::ExecutablePath());
}

std::vector<std::string> MergeEnviron(std::vector<std::string> base,
                                      const std::vector<std::string>& additions) {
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

std::vector<std::string> RepoVariables(const Repo& repo) {
  return {
      "RESTIC_REPOSITORY=" + repo.Endpoint,
      "RESTIC_PASSWORD=" + repo.Password,
      "AWS_ACCESS_KEY_ID=" + repo.AccessKey,
      "AWS_SECRET_ACCESS_KEY=" + repo.SecretKey,
      "AWS_SIGNATURE_VERSION=" + repo.SignatureType,
  };
}

std::vector<std::string> getEnviron(const Repo& repo, std::vector<std::string> base) {
  std::vector<std::string> add = RepoVariables(repo);
  add.push_back("RESTIC_PACK_SIZE=20");
  add.push_back("GOGC=20");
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
Args UnlockArgs(bool remove_all, const Args& tuning) {
  return With(remove_all ? Args{"unlock", "--remove-all"} : Args{"unlock"}, tuning);
}
Args BackupArgs(const std::string& tag, const std::vector<std::string>& sources,
                const Args& tuning) {
  Args a = {"backup", "--json", std::string(kListObjectsV1), "--tag", tag};
  a.insert(a.end(), sources.begin(), sources.end());
  return With(std::move(a), tuning);
}
Args PruneArgs(const Args& tuning) { return With({"prune"}, tuning); }
Args ForgetPruneArgs(const std::string& snapshot_id, const Args& tuning) {
  return With({"forget", "--prune", snapshot_id}, tuning);
}
Args LsArgs(const std::string& snapshot_id, const Args& tuning) {
  return With({"ls", "--json", "--no-lock", std::string(kListObjectsV1), snapshot_id}, tuning);
}
Args CatSnapshotArgs(const std::string& snapshot_id, const Args& tuning) {
  return With({"cat", "snapshot", snapshot_id}, tuning);
}
Args RestoreArgs(const std::string& target, const std::string& snapshot_id,
                 const std::vector<std::string>& includes, const Args& tuning) {
  Args a = {"restore", "--cleanup-cache", "--target", target, snapshot_id};
  for (const std::string& p : includes) {
    a.push_back("--include");
    a.push_back(p);
  }
  return With(std::move(a), tuning);
}

ToolRun RunTool(const std::string& program, std::vector<std::string> args,
                const std::vector<std::string>& env, bool collect_errors) {
  process::Options o;
  o.program = program;
  o.args = std::move(args);
  o.env = env;
  o.stdout_mode = process::Stream::kInherit;
  o.stderr_mode = collect_errors ? process::Stream::kCollect : process::Stream::kInherit;
  Result<process::Finished> r = process::Run(o);
  if (!r.ok()) return {false, r.error().Errmsg};
  if (r->status.success()) return {true, ""};
  return {false, r->err.empty() ? r->status.Describe() : r->err};
}

}  // namespace korva::restic
