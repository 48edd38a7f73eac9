#include "browse/restore.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <glog/logging.h>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"

#include "browse/snapshot_listing.h"
#include "device/restic_repo.h"
#include "restic/listing.h"

namespace korva::services {
namespace {

// restic's words for an id that names no snapshot, and for a damaged cache.
constexpr char kNoMatchingId[] = "no matching ID found";
constexpr char kInvalidCharacter[] = "invalid character";

std::shared_ptr<const RestoreTool> WithDefaults(RestoreTool tool) {
  if (!tool.launcher) tool.launcher = process::SystemLauncher();
  if (!tool.restic_path) tool.restic_path = [] { return restic::BinaryPath(); };
  if (!tool.environ) {
    tool.environ = [](const restic::Repo& repo) { return restic::getEnviron(repo); };
  }
  if (!tool.tuning) tool.tuning = [] { return restic::Args{}; };
  if (!tool.sleep) tool.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!tool.work) tool.work = ChildWork;
  if (!tool.missing) {
    tool.missing = [listing = tool.listing](
                       const std::string& id,
                       const std::vector<std::string>& paths) -> Result<std::vector<std::string>> {
      if (listing == nullptr) {
        return Error(code::kInternal, "no snapshot listing to check the selections in");
      }
      return SelectionsMissingFrom(*listing, id, paths);
    };
  }
  if (!tool.metrics) tool.metrics = &metrics::NoMetrics();
  return std::make_shared<const RestoreTool>(std::move(tool));
}

std::string StallText(std::chrono::milliseconds limit) {
  return "restic made no progress for " + absl::FormatDuration(absl::FromChrono(limit)) +
         ", stopped";
}

}  // namespace

std::uint64_t ChildWork(process::Handle& child) {
  auto* real = dynamic_cast<process::Child*>(&child);
  if (real == nullptr) return 0;
  const std::string proc = "/proc/" + std::to_string(real->pid());
  std::uint64_t total = 0;
  // Bytes read and written (readable by the child's owner and root).
  std::ifstream io(proc + "/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:" || key == "wchar:") total += value;
  }
  // Processor time, readable by anyone: fields 14 and 15, counted from the
  // first after the command's closing parenthesis, which is field 3.
  std::ifstream stat(proc + "/stat");
  std::string line;
  std::getline(stat, line);
  if (std::size_t close = line.rfind(')'); close != std::string::npos) {
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
      if (n >= 14) total += std::strtoull(field.c_str(), nullptr, 10);
    }
  }
  return total;
}

Result<std::vector<std::string>> SelectionsMissingFrom(SnapshotListing& listing,
                                                       const std::string& snapshot_id,
                                                       const std::vector<std::string>& paths) {
  std::set<std::string> wanted(paths.begin(), paths.end());
  // Pages hold 100 entries each but the last; an empty page is the end.
  for (std::int64_t page = 1; !wanted.empty(); ++page) {
    Result<SnapshotPage> p = listing.GetSnapshotFile(snapshot_id, page);
    if (!p.ok()) return p.error();
    if (p->files.empty()) break;
    for (const SnapshotFile& f : p->files) wanted.erase(f.Path);
  }
  std::vector<std::string> missing;
  for (const std::string& path : paths) {
    if (wanted.count(path)) missing.push_back(path);
  }
  return missing;
}

std::string LiteralPattern(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    if (ch == '*' || ch == '?' || ch == '[' || ch == ']' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

boost::json::object RestoreProgress::ToJson() const {
  boost::json::object o;
  o["task_id"] = TaskID;
  o["status"] = Status;
  o["progress"] = Progress;
  o["msg"] = Msg;
  o["detail"] = Detail;
  return o;
}

// ----------------------------------------------------------- RestoreContext

RestoreContext::RestoreContext(RestoreManager& manager, std::shared_ptr<const RestoreTool> tool,
                               config::RepoSection repo, std::string snapshot_hash,
                               std::string session_key, std::int64_t task_id,
                               std::string backup_type, std::string target)
    : manager_(manager),
      tool_(std::move(tool)),
      repo_(std::move(repo)),
      snapshot_hash_(std::move(snapshot_hash)),
      session_key_(std::move(session_key)),
      task_id_(task_id),
      backup_type_(std::move(backup_type)),
      target_(std::move(target)) {}

std::string RestoreContext::addListener(RestoreProgressListener listener) {
  std::string key = boost::uuids::to_string(boost::uuids::random_generator()());
  korva::MutexLock lock(&mu_);
  listeners_[key] = std::move(listener);
  return key;
}

void RestoreContext::sendProgress(const std::string& status, const std::string& msg,
                                  std::int64_t progress, const std::string& detail) {
  RestoreProgress record{session_key_, task_id_, status, progress, msg, detail};
  std::vector<RestoreProgressListener> listeners;
  {
    korva::MutexLock lock(&mu_);
    for (const auto& [key, l] : listeners_) listeners.push_back(l);
  }
  // The task is free before anyone hears of the outcome, so a console that
  // asks again as soon as it has the record is accepted. This is the last
  // touch of the manager, which may be gone once the entry is.
  if (status != kRestoreRunning) manager_.remove(task_id_);
  for (const RestoreProgressListener& l : listeners) l(record);
}

RestoreContext::Ran RestoreContext::Run(const std::string& program, std::vector<std::string> args,
                                        const std::vector<std::string>& env,
                                        process::Stream out) const {
  process::Options o;
  o.program = program;
  o.args = std::move(args);
  o.env = env;
  o.stdout_mode = out;
  o.stderr_mode = process::Stream::kCollect;
  // A restore that fails on many files reports each one: only the end of
  // the error output is kept, which is where restic's verdict is.
  o.consume = true;
  Result<std::unique_ptr<process::Handle>> child = tool_->launcher->Start(o);
  if (!child.ok()) return {false, child.error().Errmsg, "", false, ""};
  process::Handle& handle = **child;
  // No time limit of its own: the watch below trips it when restic stalls.
  process::Deadline stop(handle, std::chrono::milliseconds::zero(), tool_->kill_grace);
  process::Output& errors = handle.Stderr();
  const std::chrono::milliseconds limit = tool_->stall_limit;
  const std::chrono::milliseconds look =
      limit > std::chrono::milliseconds::zero()
          ? std::clamp<std::chrono::milliseconds>(limit / 4, std::chrono::milliseconds(1),
                                                  std::chrono::seconds(1))
          : std::chrono::seconds(1);
  using Steady = std::chrono::steady_clock;
  Steady::time_point moved = Steady::now();
  std::size_t said = 0;
  std::uint64_t worked = tool_->work(handle);
  // The first line is kept whole (up to a bound): the rest passes.
  constexpr std::size_t kFirstBytes = 4096;
  std::string first;
  auto keep_first = [&first](std::string_view taken) {
    if (first.find('\n') != std::string::npos || first.size() >= kFirstBytes) return;
    first.append(taken.substr(0, kFirstBytes - first.size()));
  };
  while (!errors.Closed()) {
    errors.WaitForMore(errors.Size(), look);
    keep_first(errors.Take());
    const std::size_t now_said = errors.Size();
    const std::uint64_t now_worked = tool_->work(handle);
    if (now_said != said || now_worked != worked) {
      said = now_said;
      worked = now_worked;
      moved = Steady::now();
    } else if (limit > std::chrono::milliseconds::zero() && Steady::now() - moved >= limit) {
      stop.Trip();  // only the first trip counts
    }
  }
  Result<process::ExitStatus> st = handle.Wait();
  stop.Disarm();
  keep_first(errors.Take());
  if (stop.Expired()) return {false, StallText(limit), errors.Tail(), true, first};
  if (!st.ok()) return {false, st.error().Errmsg, errors.Tail(), false, first};
  if (st->success()) return {true, "", "", false, ""};
  return {false, st->Describe(), errors.Tail(), false, first};
}

namespace {

std::string_view TrimLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  return line;
}

// restic closes with a count of the errors it reported: "Fatal: There were
// 16 errors". The count, or nullopt for any other line.
std::optional<std::int64_t> ErrorCount(std::string_view line) {
  constexpr std::string_view kBefore = "There were ", kAfter = " errors";
  const std::size_t at = line.find(kBefore);
  if (at == std::string_view::npos || !line.ends_with(kAfter)) return std::nullopt;
  const std::string_view digits =
      line.substr(at + kBefore.size(), line.size() - at - kBefore.size() - kAfter.size());
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string RestoreContext::Ran::Reason() const {
  std::optional<std::int64_t> count;
  std::string_view last;
  for (std::string_view rest = errors; !rest.empty();) {
    const std::size_t cut = rest.find_last_of('\n', rest.size() - 1);
    const std::string_view line =
        TrimLine(cut == std::string_view::npos ? rest : rest.substr(cut + 1));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
    if (line.empty()) continue;
    if (std::optional<std::int64_t> n = ErrorCount(line)) {
      if (!count) count = n;
      continue;
    }
    last = line;
    break;
  }
  const std::string_view head = TrimLine(std::string_view(first).substr(0, first.find('\n')));
  if (head.empty() || ErrorCount(head)) return last.empty() ? error : std::string(last);
  std::string reason(head);
  if (count && *count > 1) absl::StrAppend(&reason, " (and ", *count - 1, " more errors)");
  return reason;
}

void RestoreContext::restore(const std::vector<std::string>& paths) {
  const std::string& id = snapshot_hash_;
  if (id.empty()) {
    tool_->sleep(kEmptySnapshotDelay);
    sendProgress(kRestoreFail, "当前备份快照无效，无法恢复", 100);
    return;
  }
  // The id goes onto restic's command line: only a snapshot id gets there,
  // and no prefix so short that it could pick some other snapshot.
  if (!restic::IsSnapshotId(id)) {
    LOG(ERROR) << "[ restore ] snapshot id [" << id << "] is not a snapshot id";
    sendProgress(kRestoreFail, "快照id " + id + " 无效", 100);
    return;
  }

  // No prune of this agent starts while the restoration reads.
  RepoActivity::Lease in_use;
  if (tool_->repos != nullptr) in_use = tool_->repos->Enter(repo_.Endpoint, RepoActivity::kRestore);
  const std::vector<std::string> env = tool_->environ(ToolRepo(repo_));
  const restic::Args tuning = tool_->tuning();
  Result<std::string> program = tool_->restic_path();

  Ran check = program.ok()
                  ? Run(*program, restic::CatSnapshotArgs(id, tuning), env, process::Stream::kNull)
                  : Ran{false, program.error().Errmsg, "", false, ""};
  if (check.stalled) return Stalled(*program, env, tuning);
  if (!check.ok) return CheckFailed(check);

  if (backup_type_ != "file") {
    sendProgress(kRestoreFail, "不支持的备份类型: " + backup_type_, 100);
    return;
  }

  // Only what the snapshot holds is restored: a selection it doesn't hold
  // would restore nothing and look like a success.
  if (!paths.empty()) {
    Result<std::vector<std::string>> missing = tool_->missing(id, paths);
    if (!missing.ok()) {
      LOG(ERROR) << "[ restore ] fail to list snapshot " << id << ": " << missing.error().Errmsg;
      sendProgress(kRestoreFail, "恢复失败", 100, missing.error().Errmsg);
      return;
    }
    if (!missing->empty()) {
      LOG(ERROR) << "[ restore ] snapshot " << id << " doesn't hold " << missing->front();
      sendProgress(kRestoreFail, "恢复失败", 100, "not in the snapshot: " + missing->front());
      return;
    }
  }

  std::vector<std::string> includes;
  includes.reserve(paths.size());
  for (const std::string& path : paths) includes.push_back(LiteralPattern(path));
  Ran run = Run(*program, restic::RestoreArgs(target_, id, includes, tuning), env,
                process::Stream::kInherit);
  if (run.ok) return Verify(paths);
  if (run.stalled) return Stalled(*program, env, tuning);
  LOG(ERROR) << "[ restore ] fail to run 'restic restore " << id << "' command: " << run.error
             << ", err output: " << run.errors;
  sendProgress(kRestoreFail,
               absl::StrContains(run.errors, kNoMatchingId) ? "snapshot id not found" : "恢复失败",
               100, run.Reason());
}

void RestoreContext::CheckFailed(const Ran& check) {
  const std::string& id = snapshot_hash_;
  LOG(ERROR) << "[ restore ] fail to run 'restic stats " << id << "' command: " << check.error
             << ", err output: " << check.errors;
  const std::string why = check.Reason();
  if (absl::StrContains(check.errors, kNoMatchingId)) {
    sendProgress(kRestoreFail, "快照id " + id + " 无效", 100, why);
  } else if (!absl::StrContains(check.errors, kInvalidCharacter)) {
    sendProgress(kRestoreFail, "检查备份快照失败 " + id, 100, why);
  } else {
    sendProgress(kRestoreFail, "快照" + id + "缓存被破坏，清空缓存后再重试", 100, why);
  }
}

void RestoreContext::Verify(const std::vector<std::string>& paths) {
  namespace fs = std::filesystem;
  auto where = [this](const std::string& path) {
    return (fs::path(target_) / fs::path(path).relative_path()).string();
  };
  auto exists = [](const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  };
  if (paths.empty() && !exists(target_)) {
    LOG(ERROR) << "[ restore ] restic wrote nothing into " << target_;
    sendProgress(kRestoreFail, "恢复失败", 100, "nothing was restored into " + target_);
    return;
  }
  for (const std::string& path : paths) {
    if (!exists(where(path))) {
      LOG(ERROR) << "[ restore ] restic did not restore " << path << " into " << target_;
      sendProgress(kRestoreFail, "恢复失败", 100, "not restored: " + path);
      return;
    }
  }
  sendProgress(kRestoreSuccess, "恢复成功", 100, paths.size() == 1 ? where(paths[0]) : target_);
}

void RestoreContext::Stalled(const std::string& program, const std::vector<std::string>& env,
                             const restic::Args& tuning) {
  const std::string why = StallText(tool_->stall_limit);
  LOG(ERROR) << "[ restore ] " << why;
  // A stopped restic may have left its lock behind.
  Ran unlock = Run(program, restic::UnlockArgs(false, tuning), env, process::Stream::kNull);
  tool_->metrics->ResticFailure(metrics::kFailStall);
  if (unlock.ok) {
    tool_->metrics->StaleLockRemoved();
  } else {
    LOG(ERROR) << "[ restore ] fail to unlock repository error: " << unlock.error << " "
               << unlock.errors;
  }
  sendProgress(kRestoreFail, "恢复失败", 100, why);
}

// ----------------------------------------------------------- RestoreManager

RestoreManager::RestoreManager(RestoreTool tool) : tool_(WithDefaults(std::move(tool))) {}

RestoreManager::~RestoreManager() {
  korva::MutexLock lock(&activityLock_);
  auto idle = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(activityLock_) {
    return restoreActivities_.empty();
  };
  activityLock_.Await(korva::Condition(&idle));
}

Result<std::shared_ptr<RestoreContext>> RestoreManager::newRestore(
    const std::string& session_key, std::int64_t task_id, const std::string& snapshot_id,
    const std::string& target, const std::string& backup_type, const config::RepoSection& repo) {
  korva::MutexLock lock(&activityLock_);
  if (restoreActivities_.count(task_id)) {
    LOG(ERROR) << "[ restore-context ] restoration of task[" << task_id << "] is running";
    return Error(code::kBadRequest, "当前已有一个恢复例程在运行,请稍后");
  }
  if (tool_->gate != nullptr) {
    std::optional<ActivityGate::Pass> pass = tool_->gate->Enter();
    if (!pass) {
      LOG(WARNING) << "[ restore-context ] the agent is being updated, task[" << task_id
                   << "] won't be restored";
      return Error(code::kBadRequest, kUpdatingRefusal);
    }
    passes_.emplace(task_id, std::move(*pass));
  }
  auto ctx = std::make_shared<RestoreContext>(*this, tool_, repo, snapshot_id, session_key, task_id,
                                              backup_type, target);
  restoreActivities_.emplace(task_id, ctx);
  return ctx;
}

void RestoreManager::remove(std::int64_t task_id) {
  korva::MutexLock lock(&activityLock_);
  restoreActivities_.erase(task_id);
  passes_.erase(task_id);
}

bool RestoreManager::running(std::int64_t task_id) const {
  korva::MutexLock lock(&activityLock_);
  return restoreActivities_.count(task_id) > 0;
}

}  // namespace korva::services
