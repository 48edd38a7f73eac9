/*
 * Restores a snapshot by running restic as a child process and keeps a registry of the
 * restorations under way. newRestore registers a context; restore then checks the snapshot id,
 * asks restic for the snapshot, checks the selections, runs the restore and verifies what is on
 * disk. Every restic call goes through Run, which watches the child for progress and for stop
 * requests, and every record goes through Send, which clears the registry entry before listeners
 * hear an outcome. The manager's activityLock_ and a context's mu_ are never held together: each
 * is released before a call that takes the other.
 */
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
#include <system_error>
#include <thread>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <glog/logging.h>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"

#include "browse/snapshot_listing.h"
#include "common/utf8.h"
#include "device/restic_repo.h"
#include "restic/listing.h"

namespace korva::services {
namespace {

// restic's words for an id that names no snapshot, and for a damaged cache.
constexpr char kNoMatchingId[] = "no matching ID found";
constexpr char kInvalidCharacter[] = "invalid character";

// Returns the tool as a shared pointer to const: the manager and its contexts read one copy from
// several threads without a lock, and a context can still use it once the manager is gone.
std::shared_ptr<const RestoreTool> WithDefaults(RestoreTool tool) {
  if (!tool.launcher) tool.launcher = process::SystemLauncher();
  if (!tool.restic_path) tool.restic_path = [] { return restic::BinaryPath(); };
  if (!tool.environ) {
    tool.environ = [](const restic::Repo& repo) { return restic::getEnviron(repo); };
  }
  if (!tool.tuning) tool.tuning = [] { return restic::Args{}; };
  if (!tool.sleep) tool.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!tool.work) tool.work = ChildWork;
  if (!tool.written) tool.written = ChildWritten;
  if (!tool.totals) {
    // The listing pointer is captured by value because `tool` itself is moved away at the end of
    // this function.
    tool.totals = [listing = tool.listing](const std::string& id,
                                           const std::vector<std::string>& paths)
        -> std::optional<RestoreTotals> {
      if (listing == nullptr) return std::nullopt;
      std::shared_ptr<const Listing> cached = listing->Peek(id);
      if (cached == nullptr) return std::nullopt;
      return SelectionTotals(*cached, paths);
    };
  }
  if (!tool.missing) {
    tool.missing = [listing = tool.listing](
                       const std::string& id,
                       const std::vector<std::string>& paths) -> Result<std::vector<std::string>> {
      // An error and not an empty list, since an empty list would mean that the snapshot holds
      // every selection.
      if (listing == nullptr) {
        return Error(code::kInternal, "no snapshot listing to check the selections in");
      }
      return SelectionsMissingFrom(*listing, id, paths);
    };
  }
  // After this the metrics pointer can be used without a null test; `gate` and `repos` may stay
  // null and are tested where they are used.
  if (!tool.metrics) tool.metrics = &metrics::NoMetrics();
  return std::make_shared<const RestoreTool>(std::move(tool));
}

// A limit of 90000 ms reads "restic made no progress for 1m30s, stopped".
std::string StallText(std::chrono::milliseconds limit) {
  return "restic made no progress for " + absl::FormatDuration(absl::FromChrono(limit)) +
         ", stopped";
}

}  // namespace

// Adds byte counts and processor ticks into one sum, so the figure has no unit: Run only compares
// it with the previous one. A /proc file that can't be read adds nothing.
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
  // The command name may itself hold spaces or a ')', which would shift a count from the start of
  // the line. Searching for the last ')' skips the whole name.
  if (std::size_t close = line.rfind(')'); close != std::string::npos) {
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
      if (n >= 14) total += std::strtoull(field.c_str(), nullptr, 10);
    }
  }
  return total;
}

// Also 0 when the child's io file can't be read or has no such line, so a later call can return
// less than an earlier one; Run keeps the maximum for that reason.
std::uint64_t ChildWritten(process::Handle& child) {
  auto* real = dynamic_cast<process::Child*>(&child);
  if (real == nullptr) return 0;
  std::ifstream io("/proc/" + std::to_string(real->pid()) + "/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

std::optional<RestoreTotals> SelectionTotals(const Listing& listing,
                                             const std::vector<std::string>& paths) {
  // Each selection once, and none beneath another.
  std::set<std::string> wanted(paths.begin(), paths.end());
  // No selection and "/" both mean the whole snapshot, and "/" makes any other selection
  // redundant.
  if (wanted.empty() || wanted.count("/")) wanted = {"/"};
  std::vector<std::string> roots;
  for (const std::string& path : wanted) {
    bool beneath = false;
    // Looks up each folder above the path: for "/a/b/c" it tests "/a", then "/a/b". The search
    // starts at 1 to skip the leading slash. With "/a" and "/a/b/c" both wanted, only "/a" stays a
    // root, so its files aren't counted twice.
    for (std::size_t cut = path.find('/', 1); cut != std::string::npos && !beneath;
         cut = path.find('/', cut + 1)) {
      beneath = wanted.count(path.substr(0, cut)) > 0;
    }
    if (!beneath) roots.push_back(path);
  }
  RestoreTotals totals;
  for (const std::string& root : roots) {
    std::optional<FolderPage> page = listing.Folder(root, FolderSort::kName, 1);
    // A root that is no folder of the listing is looked up as a single entry. If that fails too,
    // the whole total is given up, because a partial sum would make the percent wrong.
    if (!page) {
      std::optional<SnapshotFile> entry = listing.Find(root);
      if (!entry) return std::nullopt;
      totals.files += 1;
      totals.bytes += entry->Size;
      continue;
    }
    // Page 1 is already at hand, so the loop adds first and fetches afterwards; a folder of 3
    // pages costs two more calls. Subfolders aren't opened: their entries' own `files` and `bytes`
    // figures are what is added.
    for (std::int64_t n = 1;; ++n) {
      for (const FolderEntry& e : page->entries) {
        totals.files += e.files;
        totals.bytes += e.bytes;
      }
      if (n >= page->pages) break;
      page = listing.Folder(root, FolderSort::kName, n + 1);
      if (!page) break;
    }
  }
  return totals;
}

Result<std::vector<std::string>> SelectionsMissingFrom(SnapshotListing& listing,
                                                       const std::string& snapshot_id,
                                                       const std::vector<std::string>& paths) {
  // Found paths are struck off this set while the pages are read, so reading stops as soon as
  // nothing is left, and no page is read for an empty `paths`. The match is exact, so "/a/"
  // doesn't find "/a".
  std::set<std::string> wanted(paths.begin(), paths.end());
  // Pages hold 100 entries each but the last; an empty page is the end.
  for (std::int64_t page = 1; !wanted.empty(); ++page) {
    Result<SnapshotPage> p = listing.GetSnapshotFile(snapshot_id, page);
    if (!p.ok()) return p.error();
    if (p->files.empty()) break;
    for (const SnapshotFile& f : p->files) wanted.erase(f.Path);
  }
  std::vector<std::string> missing;
  // Goes through `paths` again rather than the sorted set, to keep the caller's order; a path
  // given twice is reported twice.
  for (const std::string& path : paths) {
    if (wanted.count(path)) missing.push_back(path);
  }
  return missing;
}

// Turns "/a[1].txt" into "/a\[1\].txt". The backslash has to be escaped as well, or it would take
// away the meaning of the character after it. Working byte by byte is fine for UTF-8, whose
// multibyte characters hold no ASCII bytes.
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
  // A restored path that is no UTF-8 text goes out shown, never as bytes
  // that would spoil the JSON and the websocket's text frame.
  o["msg"] = utf8::Display(Msg);
  o["detail"] = utf8::Display(Detail);
  // An unknown figure leaves its key out, so a 0 that is sent is a known zero.
  if (BytesDone) o["bytes_done"] = *BytesDone;
  if (BytesTotal) o["bytes_total"] = *BytesTotal;
  if (FilesTotal) o["files_total"] = *FilesTotal;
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
      target_(std::move(target)) {
  // Filled in here so that Last has a proper record to return before anything was sent.
  last_.sessionKey = session_key_;
  last_.TaskID = task_id_;
  last_.Status = kRestoreRunning;
  last_.Msg = kRestoreRunningMsg;
}

// A listener hears only records sent after it was added; one added after the outcome hears
// nothing, and Last has to be asked instead.
std::string RestoreContext::addListener(RestoreProgressListener listener) {
  std::string key = boost::uuids::to_string(boost::uuids::random_generator()());
  korva::MutexLock lock(&mu_);
  listeners_[key] = std::move(listener);
  return key;
}

void RestoreContext::sendProgress(const std::string& status, const std::string& msg,
                                  std::int64_t progress, const std::string& detail) {
  // The six values leave the record's byte and file figures unset; only Report fills those in.
  Send({session_key_, task_id_, status, progress, msg, detail});
}

void RestoreContext::Send(const RestoreProgress& record) {
  std::vector<RestoreProgressListener> listeners;
  RepoActivity::Lease in_use;
  {
    // The listeners are copied under the lock and called without it, so one of them may call
    // addListener, Stop or Last on this context without a deadlock. last_ is set before the
    // manager drops the entry, so a caller that already holds the context still reads the outcome.
    korva::MutexLock lock(&mu_);
    last_ = record;
    for (const auto& [key, l] : listeners_) listeners.push_back(l);
    if (record.Status != kRestoreRunning) in_use = std::move(in_use_);
  }
  if (record.Status != kRestoreRunning) {
    // The repository and the task are free before anyone hears of the
    // outcome, so a console that asks again as soon as it has the record is
    // accepted. This is the last touch of the manager, which may be gone
    // once the entry is.
    in_use.Release();
    // The registry's reference to this context goes away here, so the thread running the
    // restoration must hold its own shared_ptr. What follows uses only the local copies and the
    // caller's record.
    manager_.Finish(record);
  }
  for (const RestoreProgressListener& l : listeners) l(record);
}

void RestoreContext::Report(std::uint64_t written, const std::optional<RestoreTotals>& totals) {
  RestoreProgress record{session_key_, task_id_, kRestoreRunning, 0, kRestoreRunningMsg, ""};
  record.BytesDone = written;
  {
    korva::MutexLock lock(&mu_);
    // Starts from the last percent told: without totals the figure stays there, and with them it
    // serves as the lower bound.
    record.Progress = last_.Progress;
  }
  if (totals) {
    record.BytesTotal = totals->bytes;
    record.FilesTotal = totals->files;
    // Within 1 to 99 while restic runs: 100 comes with the outcome alone.
    if (totals->bytes > 0) {
      // Whole multiples of the total are split off first so that `written` itself is never
      // multiplied by 100. For a total of 300, 100 written gives 0 + 33 = 33; 450 written gives
      // 100 + 50 = 150, which is cut to 99. The count can pass the total because it covers all of
      // the child's writes, not just file contents.
      const std::uint64_t percent = std::clamp<std::uint64_t>(
          written / totals->bytes * 100 + written % totals->bytes * 100 / totals->bytes, 1, 99);
      record.Progress = std::max(record.Progress, static_cast<std::int64_t>(percent));
    }
  }
  Send(record);
}

namespace {

// Stops a restic call on request: interrupts it, and kills it after the
// grace period; without a thread for that wait, the interrupt alone.
void StopRun(process::Deadline& deadline, process::Handle& child) {
  try {
    deadline.Trip();
  } catch (const std::system_error& e) {
    LOG(ERROR) << "[ restore ] no thread to stop restic with (" << e.what()
               << "), interrupting it only";
    (void)child.Interrupt();
  }
}

}  // namespace

bool RestoreContext::Stop() {
  korva::MutexLock lock(&mu_);
  if (stop_) return false;
  stop_ = true;
  // mu_ stays held during the trip: Run clears these pointers under the same lock before the
  // objects they point to go out of scope. With no call running, the flag alone is enough, as the
  // next stoppable Run looks at it first.
  if (running_ != nullptr) StopRun(*running_, *running_child_);
  return true;
}

bool RestoreContext::StopAsked() const {
  korva::MutexLock lock(&mu_);
  return stop_;
}

RestoreProgress RestoreContext::Last() const {
  korva::MutexLock lock(&mu_);
  return last_;
}

RestoreContext::Ran RestoreContext::Run(const std::string& program, std::vector<std::string> args,
                                        const std::vector<std::string>& env, process::Stream out,
                                        bool stoppable,
                                        const std::optional<RestoreTotals>* totals) {
  // stop_ is never reset, so after a stop each stoppable call ends here. The unlock calls pass
  // stoppable=false to run all the same. `started` stays false, which tells Cancelled that this
  // call did nothing.
  if (stoppable && StopAsked()) {
    Ran never{false, "stopped before it started", ""};
    never.stopped = true;
    return never;
  }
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
  // No time limit of its own: the watch below trips it when restic stalls,
  // and Stop trips it on request.
  process::Deadline stop(handle, std::chrono::milliseconds::zero(), tool_->kill_grace);
  if (stoppable) {
    korva::MutexLock lock(&mu_);
    running_ = &stop;
    running_child_ = &handle;
    // A Stop may have come after the test at the top, when there was no child to interrupt.
    // Testing again under the lock that publishes the pointers closes that gap: a later Stop finds
    // them set.
    if (stop_) StopRun(stop, handle);
  }
  process::Output& errors = handle.Stderr();
  const std::chrono::milliseconds limit = tool_->stall_limit;
  // The child is looked at four times per stall limit, but no more than once a millisecond and no
  // less than once a second: a 2 s limit gives 500 ms, a 60 s limit gives 1 s, and 2 ms, which
  // divides down to 0, gives 1 ms.
  std::chrono::milliseconds look =
      limit > std::chrono::milliseconds::zero()
          ? std::clamp<std::chrono::milliseconds>(limit / 4, std::chrono::milliseconds(1),
                                                  std::chrono::seconds(1))
          : std::chrono::seconds(1);
  // At least 1 ms, since a period of zero would turn the loop below into a busy one.
  const std::chrono::milliseconds period =
      std::max(tool_->progress_period, std::chrono::milliseconds(1));
  if (totals != nullptr) look = std::min(look, period);
  using Steady = std::chrono::steady_clock;
  Steady::time_point moved = Steady::now();
  // What was written when, and what the last record told.
  Steady::time_point reported_at = moved;
  std::uint64_t written = 0, reported = 0;
  std::size_t said = 0;
  std::uint64_t worked = tool_->work(handle);
  // The first line is kept whole (up to a bound): the rest passes.
  constexpr std::size_t kFirstBytes = 4096;
  std::string first;
  // Output arrives in pieces, so they are joined until a newline is in or the bound is reached.
  // What is kept may run past the first line; Reason cuts it there.
  auto keep_first = [&first](std::string_view taken) {
    if (first.find('\n') != std::string::npos || first.size() >= kFirstBytes) return;
    first.append(taken.substr(0, kFirstBytes - first.size()));
  };
  // The loop follows the error stream and not the process: it goes on after a trip, through the
  // grace period, until that stream closes.
  while (!errors.Closed()) {
    errors.WaitForMore(errors.Size(), look);
    keep_first(errors.Take());
    const std::size_t now_said = errors.Size();
    const std::uint64_t now_worked = tool_->work(handle);
    // Any change counts as progress, a falling figure too; new error output alone is enough to
    // restart the stall clock.
    if (now_said != said || now_worked != worked) {
      said = now_said;
      worked = now_worked;
      moved = Steady::now();
    } else if (limit > std::chrono::milliseconds::zero() && Steady::now() - moved >= limit) {
      stop.Trip();  // only the first trip counts
    }
    if (totals != nullptr) {
      // The maximum keeps the figure from dropping when the child's count can no longer be read
      // and comes back as 0.
      written = std::max(written, tool_->written(handle));
      const Steady::time_point now = Steady::now();
      // Needs both a new figure and a full period since the last record. A change seen too early
      // isn't lost: `reported` stays as it was, so a later look sends it.
      if (written != reported && now - reported_at >= period) {
        Report(written, *totals);
        reported = written;
        reported_at = now;
      }
    }
  }
  // An ended child that isn't reaped yet still tells its counts.
  written = std::max(written, tool_->written(handle));
  Result<process::ExitStatus> st = handle.Wait();
  stop.Disarm();
  bool stopped = false;
  if (stoppable) {
    // The pointers must be cleared before `stop` and `child` are destroyed on return, or a Stop
    // could reach dead objects.
    korva::MutexLock lock(&mu_);
    running_ = nullptr;
    running_child_ = nullptr;
    stopped = stop_;
  }
  // Picks up output that arrived after the last look in the loop; a child that fails at once may
  // have its only message here.
  keep_first(errors.Take());
  Ran ran;
  ran.written = written;
  ran.started = true;
  // A good exit wins over a stop or a stall that came too late to matter, and leaves the error
  // fields empty.
  if (st.ok() && st->success()) {
    ran.ok = true;
    return ran;
  }
  ran.errors = errors.Tail();
  ran.first = std::move(first);
  // Must be tested before Expired: a requested stop trips the same deadline as a stall and would
  // otherwise be reported as one.
  if (stopped) {
    ran.stopped = true;
    ran.error = "stopped on request";
  } else if (stop.Expired()) {
    ran.stalled = true;
    ran.error = StallText(limit);
  } else {
    ran.error = st.ok() ? st->Describe() : st.error().Errmsg;
  }
  return ran;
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
  // In "There were errors" the two markers share a space, so the length wraps round to a huge
  // value. substr then returns the rest, "errors", which fails as a number below.
  const std::string_view digits =
      line.substr(at + kBefore.size(), line.size() - at - kBefore.size() - kAfter.size());
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The digits must fill the whole gap between the markers, so a text such as "16 or more" is
  // refused, as is a number too large for the type.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string RestoreContext::Ran::Reason() const {
  std::optional<std::int64_t> count;
  std::string_view last;
  // Walks the lines from the end, passing over blank ones and counts, and stops at the first
  // ordinary line. For "a\nFatal: There were 16 errors\n" it meets an empty line, then the count
  // 16, then "a", which becomes `last`.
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
  // A first line that is empty or only a count names no cause, so the last ordinary line is used,
  // or the run error when there is none.
  if (head.empty() || ErrorCount(head)) return last.empty() ? error : std::string(last);
  std::string reason(head);
  // The head line is one of the counted errors: a count of 16 adds "(and 15 more errors)", and a
  // count of 1 adds nothing.
  if (count && *count > 1) absl::StrAppend(&reason, " (and ", *count - 1, " more errors)");
  return reason;
}

// Each path through here ends in exactly one outcome, sent directly or by Cancelled, Stalled,
// CheckFailed or Verify. Sending it ends the registration, so nothing may be sent after it.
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
  if (tool_->repos != nullptr) {
    RepoActivity::Lease in_use = tool_->repos->Enter(repo_.Endpoint, RepoActivity::kRestore);
    // The lease is taken before mu_ is locked, so a wait in Enter wouldn't hold up Stop or Last.
    // Keeping it in the member lets Send release it with whichever outcome comes.
    korva::MutexLock lock(&mu_);
    in_use_ = std::move(in_use);
  }
  const std::vector<std::string> env = tool_->environ(ToolRepo(repo_));
  const restic::Args tuning = tool_->tuning();
  Result<std::string> program = tool_->restic_path();

  // Without a program path this makes a result that is neither stopped nor stalled, so it falls
  // through to CheckFailed and the lines before that never dereference an empty `program`.
  Ran check = program.ok()
                  ? Run(*program, restic::CatSnapshotArgs(id, tuning), env, process::Stream::kNull)
                  : Ran{false, program.error().Errmsg, ""};
  // The null tells Cancelled that the restore itself never began, so there are no written bytes to
  // report.
  if (check.stopped) return Cancelled(*program, env, tuning, nullptr);
  if (check.stalled) return Stalled(*program, env, tuning);
  if (!check.ok) return CheckFailed(check);

  if (backup_type_ != "file") {
    sendProgress(kRestoreFail, "不支持的备份类型: " + backup_type_, 100);
    return;
  }

  // Only what the snapshot holds is restored: a selection it doesn't hold
  // would restore nothing and look like a success.
  if (!paths.empty()) {
    // A Stop asked for during this listing has no child to interrupt; it takes effect when the
    // restore's Run starts and finds the flag set.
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
  // The selection's size, when it is known without listing the snapshot.
  const std::optional<RestoreTotals> totals = tool_->totals(id, paths);
  Ran run = Run(*program, restic::RestoreArgs(target_, id, includes, tuning), env,
                process::Stream::kInherit, /*stoppable=*/true, &totals);
  // Tested first, so a stop that came after restic finished well still leads to verification and
  // can end in success.
  if (run.ok) return Verify(paths);
  if (run.stopped) return Cancelled(*program, env, tuning, &run);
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
  // The search covers the kept end of the error output, while the detail sent is Reason's single
  // line. The missing id is tested first, so it wins if both phrases appear.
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
    // Target "/srv/back" and path "/etc/hosts" give "/srv/back/etc/hosts". relative_path drops the
    // leading slash; joined as it is, an absolute path would replace the target.
    return (fs::path(target_) / fs::path(path).relative_path()).string();
  };
  auto exists = [](const std::string& path) {
    struct stat st;
    // lstat looks at the entry itself, so a restored symbolic link counts even when what it points
    // to doesn't exist.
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
  // A single selection is reported by its own place under the target; several, or none, by the
  // target.
  sendProgress(kRestoreSuccess, "恢复成功", 100, paths.size() == 1 ? where(paths[0]) : target_);
}

// The unlock runs before the outcome is sent, so the task and the repository lease stay held
// meanwhile. It goes through Run and has the same stall limit, so it can't hang unwatched; if it
// fails, that is logged and the outcome still tells of the stall.
void RestoreContext::Stalled(const std::string& program, const std::vector<std::string>& env,
                             const restic::Args& tuning) {
  const std::string why = StallText(tool_->stall_limit);
  LOG(ERROR) << "[ restore ] " << why;
  // A stopped restic may have left its lock behind.
  Ran unlock = Run(program, restic::UnlockArgs(false, tuning), env, process::Stream::kNull,
                   /*stoppable=*/false);
  tool_->metrics->ResticFailure(metrics::kFailStall);
  if (unlock.ok) {
    tool_->metrics->StaleLockRemoved();
  } else {
    LOG(ERROR) << "[ restore ] fail to unlock repository error: " << unlock.error << " "
               << unlock.errors;
  }
  sendProgress(kRestoreFail, "恢复失败", 100, why);
}

void RestoreContext::Cancelled(const std::string& program, const std::vector<std::string>& env,
                               const restic::Args& tuning, const Ran* restore) {
  LOG(WARNING) << "[ restore ] restoration of task[" << task_id_ << "] stopped on request";
  // Both cases mean that no restore process ran: the stop came during the snapshot check, or
  // before the restore was started. Nothing was written then, and no unlock is made.
  if (restore == nullptr || !restore->started) {
    sendProgress(kRestoreFail, kRestoreCancelled, 100,
                 "stopped before restic restored anything into " + target_);
    return;
  }
  // A restic killed after the grace period leaves its lock behind; unlock
  // removes only locks whose process is gone.
  Ran unlock = Run(program, restic::UnlockArgs(false, tuning), env, process::Stream::kNull,
                   /*stoppable=*/false);
  if (!unlock.ok) {
    LOG(ERROR) << "[ restore ] fail to unlock repository error: " << unlock.error << " "
               << unlock.errors;
  }
  sendProgress(kRestoreFail, kRestoreCancelled, 100,
               absl::StrCat("stopped after restic had written ", restore->written,
                            " bytes into ", target_, "; what it wrote stays there"));
}

// ----------------------------------------------------------- RestoreManager

RestoreManager::RestoreManager(RestoreTool tool) : tool_(WithDefaults(std::move(tool))) {}

// Entries leave the registry only through Finish or remove, so a registered context whose restore
// is never run keeps this waiting until remove is called for its task.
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
  // Tested before the gate, so a refused duplicate takes no pass. The lock is held from here to
  // the insertion, which keeps two calls for one task from both getting through.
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
    // The pass is kept beside the registry entry and dropped with it, in Finish or remove.
    passes_.emplace(task_id, std::move(*pass));
  }
  auto ctx = std::make_shared<RestoreContext>(*this, tool_, repo, snapshot_id, session_key, task_id,
                                              backup_type, target);
  restoreActivities_.emplace(task_id, ctx);
  return ctx;
}

// Ends the registration without recording an outcome or stopping restic. Finish erases by task id
// alone, so a context removed here must not send its outcome once the same task has been
// registered anew.
void RestoreManager::remove(std::int64_t task_id) {
  korva::MutexLock lock(&activityLock_);
  restoreActivities_.erase(task_id);
  passes_.erase(task_id);
}

// Dropping the entry and storing the outcome happen under one lock, so Last finds one or the other
// and no gap between them.
void RestoreManager::Finish(const RestoreProgress& outcome) {
  korva::MutexLock lock(&activityLock_);
  restoreActivities_.erase(outcome.TaskID);
  passes_.erase(outcome.TaskID);
  // A task that finishes again moves to the newest end. Taking its old place out first keeps each
  // id in the list once, so list and map stay the same size and the 257th task pushes out the
  // oldest.
  finish_order_.remove(outcome.TaskID);
  finish_order_.push_back(outcome.TaskID);
  finished_[outcome.TaskID] = outcome;
  while (finish_order_.size() > kFinishedKept) {
    finished_.erase(finish_order_.front());
    finish_order_.pop_front();
  }
}

namespace {

Error NoRestoration(std::int64_t task_id) {
  return Error(code::kNotFound, "任务" + std::to_string(task_id) + "没有正在运行的恢复");
}

}  // namespace

Status RestoreManager::Stop(std::int64_t task_id, const std::string& session_key) {
  std::shared_ptr<RestoreContext> ctx;
  {
    korva::MutexLock lock(&activityLock_);
    auto it = restoreActivities_.find(task_id);
    // A restoration of another session gets the same answer as none at all, so the caller doesn't
    // learn that it runs.
    if (it != restoreActivities_.end() && it->second->sessionKey() == session_key) {
      ctx = it->second;
    }
  }
  if (ctx == nullptr) {
    LOG(ERROR) << "[ restore-context ] no restoration of task[" << task_id << "] to stop";
    return NoRestoration(task_id);
  }
  if (ctx->Stop()) {
    LOG(INFO) << "[ restore-context ] restoration of task[" << task_id << "] is stopping";
  }
  return OkStatus();
}

Result<RestoreProgress> RestoreManager::Last(std::int64_t task_id,
                                             const std::string& session_key) const {
  std::shared_ptr<RestoreContext> ctx;
  {
    korva::MutexLock lock(&activityLock_);
    if (auto it = restoreActivities_.find(task_id); it != restoreActivities_.end()) {
      // A running restoration hides the task's earlier outcome, even when it belongs to another
      // session; that case ends in "not found" below.
      ctx = it->second;
    } else if (auto done = finished_.find(task_id);
               done != finished_.end() && done->second.sessionKey == session_key) {
      return done->second;
    }
  }
  // Asked after the registry lock is released. If the restoration ends in between, the context
  // still holds its last record, which is then the outcome.
  if (ctx != nullptr && ctx->sessionKey() == session_key) return ctx->Last();
  return Error(code::kNotFound, "任务" + std::to_string(task_id) + "没有恢复记录");
}

bool RestoreManager::running(std::int64_t task_id) const {
  korva::MutexLock lock(&activityLock_);
  return restoreActivities_.count(task_id) > 0;
}

}  // namespace korva::services
