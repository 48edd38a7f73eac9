/*
 * Answers which of a job's runs hold a path, by joining the job's task list with the output of a
 * restic search. Versions() checks the path, has Runs() pick the newest tasks, takes what it can
 * from the cache and hands the remaining snapshots to Search(), then builds the list in the order
 * of the runs. The cache is a list in order of use plus an index into it, both under mu_, which is
 * released while restic runs. generation_ ties the two locked sections together: Clear() and
 * Forget() raise it, so a search they overtook stores nothing.
 */
#include "browse/versions.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <utility>

#include <glog/logging.h>

#include "absl/strings/escaping.h"
#include "absl/time/time.h"

#include "browse/explore.h"
#include "common/utf8.h"
#include "device/restic_repo.h"
#include "restic/find.h"
#include "restic/listing.h"

namespace korva::services {
namespace {

// As the console's routes write a time: RFC 3339 in UTC, the epoch when
// unknown.
std::string UtcText(const Time& t) {
  return Time{t.IsZero() ? absl::UnixEpoch() : t.instant}.ToRfc3339();
}

// Newer: created later, or at the same time with a higher task id.
bool Newer(const TaskResult& a, const TaskResult& b) {
  // Equal times fall through to the task id, so two different tasks have a definite order;
  // std::sort and the comparison of pages in Runs() rely on that.
  if (a.CreatedAt.instant != b.CreatedAt.instant) return a.CreatedAt.instant > b.CreatedAt.instant;
  return a.TaskID > b.TaskID;
}

// The newest task of a page that is not empty.
const TaskResult& NewestOf(const std::vector<TaskResult>& page) {
  // With Newer as the "less than", the minimum is the element that sorts first, which is the
  // newest. An empty page would dereference end().
  return *std::min_element(page.begin(), page.end(), Newer);
}

}  // namespace

boost::json::object FileVersion::ToJson() const {
  boost::json::object o;
  o["task_id"] = TaskID;
  o["snapshot_hash"] = SnapshotHash;
  o["time"] = UtcText(SnapshotTime);
  o["size"] = Size;
  o["mtime"] = UtcText(Mtime);
  o["changed"] = Changed;
  return o;
}

boost::json::object PathVersions::ToJson() const {
  boost::json::object o;
  o["path"] = utf8::Display(Path);
  if (!utf8::Valid(Path)) o["path_bytes"] = utf8::PercentBytes(Path);
  boost::json::array versions;
  versions.reserve(Versions.size());
  for (const FileVersion& v : Versions) versions.push_back(v.ToJson());
  o["versions"] = std::move(versions);
  o["unreadable"] = Unreadable;
  return o;
}

Error PathNotFound(const std::string& path) {
  return Error(code::kNotFound, "路径" + utf8::Display(path) + "未找到");
}

Error TooManyEntries(const std::string& path) {
  return Error(code::kInternal,
               "路径" + utf8::Display(path) + "之下的条目过多, 请选择其中的文件");
}

Error SnapshotsUnreadable(std::size_t n) {
  return Error(code::kInternal, std::to_string(n) + "次备份的快照暂时无法读取, 请稍后再试");
}

// The slots are sized from options_, not from the parameter, which has been moved from by then.
// This needs options_ to stay declared before slots_ in the class.
FileVersions::FileVersions(FileVersionsOptions options)
    : options_(std::move(options)), slots_(options_.max_running) {}

Result<PathVersions> FileVersions::Versions(const TaskPages& tasks, std::int64_t job_id,
                                            const std::string& raw_path) {
  // A process argument ends at its first NUL, so a path holding one can't be passed on whole.
  if (raw_path.empty() || raw_path.front() != '/' || raw_path.find('\0') != std::string::npos) {
    LOG(ERROR) << "[ versions ] no absolute path without NUL: \"" << absl::CEscape(raw_path)
               << "\"";
    return Error(code::kBadRequest, "参数错误");
  }
  // restic cleans the pattern before matching: the answer names the same.
  const std::string path = CleanPath(raw_path);
  // The root is no entry of a snapshot (and would match every entry).
  if (path == "/") return PathNotFound(path);

  // Read anew on each call. Its endpoint is part of the cache key, so answers from another
  // endpoint don't match.
  Result<config::RepoSection> repo = options_.repo();
  if (!repo.ok()) return repo.error();
  Result<std::vector<TaskResult>> runs = Runs(tasks, job_id);
  if (!runs.ok()) return runs.error();

  // Each snapshot once, and only those whose answer isn't known yet.
  std::map<std::string, std::optional<Found>> known;
  // The ids for restic, without duplicates: two runs naming the same snapshot hash add it once,
  // because known already holds it the second time.
  std::vector<std::string> missing;
  std::uint64_t generation = 0;
  {
    korva::MutexLock lock(&mu_);
    // Taken under the same lock as the lookups, so that a later change of the cache shows as a
    // different number.
    generation = generation_;
    for (const TaskResult& t : *runs) {
      if (known.contains(t.SnapshotHash)) continue;
      const Key key{repo->Endpoint, t.SnapshotHash, path};
      if (auto hit = index_.find(key); hit != index_.end()) {
        // splice moves the node without invalidating iterators, so the index entry stays right as
        // it is.
        lru_.splice(lru_.begin(), lru_, hit->second);
        known[t.SnapshotHash] = hit->second->found;
      } else {
        // nullopt is also what stays here if restic can't load the snapshot, since Search() leaves
        // such an id out of its found map.
        known[t.SnapshotHash] = std::nullopt;
        missing.push_back(t.SnapshotHash);
      }
    }
  }

  std::set<std::string> unloaded;
  if (!missing.empty()) {
    Result<Searched> searched = Search(*repo, missing, path);
    if (!searched.ok()) return searched.error();
    unloaded = std::move(searched->unloaded);
    korva::MutexLock lock(&mu_);
    // A search that began before a Clear() or a removal may tell of another
    // repository or of a snapshot that is gone: it answers, but is not kept.
    const bool keep = generation == generation_;
    for (auto& [id, found] : searched->found) {
      known[id] = found;
      if (!keep) continue;
      Key key{repo->Endpoint, id, path};
      // Another thread may have searched the same key while the lock was free. Its entry is
      // replaced, list node first, because the iterator to it is read from the index entry.
      if (auto old = index_.find(key); old != index_.end()) {
        lru_.erase(old->second);
        index_.erase(old);
      }
      lru_.push_front(Cached{key, found});
      index_[std::move(key)] = lru_.begin();
    }
    // At least one answer is kept, even with cache_entries at 0. The index entry goes first, as
    // its key is read from the node that pop_back destroys.
    while (lru_.size() > std::max<std::size_t>(options_.cache_entries, 1)) {
      index_.erase(lru_.back().key);
      lru_.pop_back();
    }
  }

  PathVersions out;
  out.Path = path;
  for (const TaskResult& t : *runs) {
    // Counts runs, not snapshots: two runs that share one unloaded snapshot add 2.
    if (unloaded.contains(t.SnapshotHash)) ++out.Unreadable;
    const std::optional<Found>& found = known[t.SnapshotHash];
    if (!found) continue;
    FileVersion v;
    v.TaskID = t.TaskID;
    v.SnapshotHash = t.SnapshotHash;
    v.SnapshotTime = t.CreatedAt;
    v.Size = found->size;
    v.Mtime = found->mtime;
    out.Versions.push_back(std::move(v));
  }
  // With at least one version found, unreadable runs are only reported in the count; they become
  // an error when nothing was found.
  if (out.Versions.empty()) {
    if (out.Unreadable > 0) return SnapshotsUnreadable(out.Unreadable);
    return PathNotFound(path);
  }
  // Neighbours here are versions that hold the path; runs without it were skipped. Sizes 30, 20,
  // 20 with equal mtimes give true, false, true.
  for (std::size_t i = 0; i < out.Versions.size(); ++i) {
    FileVersion& v = out.Versions[i];
    if (i + 1 == out.Versions.size()) {
      v.Changed = true;
    } else {
      const FileVersion& older = out.Versions[i + 1];
      v.Changed = v.Size != older.Size || v.Mtime.instant != older.Mtime.instant;
    }
  }
  return out;
}

Result<std::vector<TaskResult>> FileVersions::Runs(const TaskPages& tasks, std::int64_t job_id) {
  // Counts every request, including the first and last page, against max_task_pages.
  std::int64_t calls = 0;
  const auto read = [&](std::int64_t page) -> Result<List<TaskResult>> {
    ++calls;
    Result<List<TaskResult>> got = tasks(job_id, page, kTaskPageSize);
    if (!got.ok()) {
      LOG(ERROR) << "[ versions ] fail to list tasks of job[" << job_id << "] page " << page << ": "
                 << got.error().Errmsg;
    }
    return got;
  };
  std::vector<TaskResult> runs;
  std::set<std::int64_t> seen;  // a run added meanwhile shifts the pages
  std::size_t with_snapshot = 0;
  // Moves tasks out of the page, so the pages must be compared before they are passed here. The id
  // check comes first, so a task without a snapshot is not recorded in seen.
  const auto keep = [&](std::vector<TaskResult>& page) {
    for (TaskResult& t : page) {
      // Only a snapshot id reaches restic's command line.
      if (!restic::IsSnapshotId(t.SnapshotHash) || !seen.insert(t.TaskID).second) continue;
      runs.push_back(std::move(t));
      ++with_snapshot;
    }
  };

  Result<List<TaskResult>> first = read(1);
  if (!first.ok()) return first.error();
  // Rounds up: 250 tasks give 2 + 1 = 3 pages, 200 give 2.
  const std::int64_t pages = first->TotalCount / kTaskPageSize +
                             (first->TotalCount % kTaskPageSize > 0 ? 1 : 0);
  // A first page that isn't full is taken as the whole list, whatever the total says.
  if (pages > 1 && static_cast<std::int64_t>(first->Data.size()) >= kTaskPageSize) {
    Result<List<TaskResult>> last = read(pages);
    if (!last.ok()) return last.error();
    // The order of the pages: the end whose newest run is newer holds the
    // newest runs. Ends that look alike (a server that ignores the page, a
    // job emptied meanwhile) are read from the first page on.
    std::optional<bool> newest_first;
    if (!last->Data.empty()) {
      const TaskResult& a = NewestOf(first->Data);
      const TaskResult& b = NewestOf(last->Data);
      // If both ends name the same newest task, neither test holds and the order stays undecided.
      if (Newer(a, b)) newest_first = true;
      if (Newer(b, a)) newest_first = false;
    }
    if (!newest_first) {
      LOG(WARNING) << "[ versions ] the first and the last page of job[" << job_id
                   << "]'s tasks don't tell which holds the newest; read from the first";
    }
    std::int64_t page = newest_first.value_or(true) ? 1 : pages;
    const std::int64_t step = newest_first.value_or(true) ? 1 : -1;
    // Pages are kept whole, so runs may pass max_tasks here and is cut after the sort. With 5
    // pages and the newest last, the order is 5, 4, 3 and so on.
    for (; page >= 1 && page <= pages && with_snapshot < options_.max_tasks; page += step) {
      if (page == 1) {
        keep(first->Data);
      } else if (page == pages) {
        keep(last->Data);
      } else {
        // With a limit of 50 and 60 pages, newest first, the two ends leave 48 calls: pages 2 to
        // 49 are read and the loop stops at 50. Page 60, though already fetched, is not used.
        if (calls >= options_.max_task_pages) {
          LOG(WARNING) << "[ versions ] read " << calls << " pages of job[" << job_id
                       << "]'s tasks; the older ones are not looked at";
          break;
        }
        Result<List<TaskResult>> got = read(page);
        if (!got.ok()) return got.error();
        keep(got->Data);
      }
    }
  } else {
    keep(first->Data);
  }
  // The order within a page isn't relied on, so the cut to max_tasks must come after the sort.
  std::sort(runs.begin(), runs.end(), Newer);
  if (runs.size() > options_.max_tasks) runs.resize(options_.max_tasks);
  return runs;
}

Result<FileVersions::Searched> FileVersions::Search(const config::RepoSection& repo,
                                                    const std::vector<std::string>& ids,
                                                    const std::string& path) {
  Result<std::string> program = options_.tool.binary_path();
  if (!program.ok()) return program.error();
  process::Options o;
  o.program = *program;
  o.args = restic::FindArgs(ids, restic::FindPattern(path),
                            options_.tuning ? options_.tuning() : restic::Args{});
  o.env = options_.tool.environ(ToolRepo(repo));
  o.stdout_mode = process::Stream::kPipe;
  // Read for the snapshots restic couldn't load, then dropped.
  o.stderr_mode = process::Stream::kCollect;
  o.consume = true;

  // Held until the function returns. Locals go in reverse order, so the run is destroyed before
  // the repository lease, and that before the slot.
  std::optional<RunSlots::Lease> place = slots_.Take(options_.slot_wait);
  if (!place) {
    LOG(WARNING) << "[ versions ] " << options_.max_running << " searches are running; " << path
                 << " waited " << absl::FormatDuration(absl::FromChrono(options_.slot_wait))
                 << " in vain";
    return ListingsBusy();
  }
  // "find --no-lock" takes no lock: only this keeps our prunes away.
  RepoActivity::Lease in_use;
  // Entered only once a slot is held, so a search still waiting for its turn doesn't mark the
  // repository as in use.
  if (options_.repos != nullptr) {
    in_use = options_.repos->Enter(repo.Endpoint, RepoActivity::kListing);
  }
  Result<std::unique_ptr<ListingRun>> run = options_.tool.start(o);
  if (!run.ok()) {
    LOG(ERROR) << "[ versions ] fail to start restic find: " << run.error().Errmsg;
    return run.error();
  }

  // restic prints the full id; the tasks may name a prefix of it.
  Searched out;
  // Each id starts as "nothing there", so one that restic prints no match for still gets an answer
  // that can be cached.
  for (const std::string& id : ids) out.found[id] = std::nullopt;
  bool odd_mtime = false;
  // restic matches the path's bytes, and prints what isn't UTF-8 in it as
  // U+FFFD.
  restic::FindReader reader(
      [printed = utf8::Display(path)](std::string_view p) { return p == printed; },
      [&](const restic::FindMatch& m) {
        Found f;
        f.size = m.size;
        // An mtime that can't be parsed leaves the default Time and doesn't fail the search; the
        // flag yields one warning at the end instead of one per match.
        if (std::optional<Time> t = Time::ParseRfc3339(m.mtime)) {
          f.mtime = *t;
        } else if (!m.mtime.empty()) {
          odd_mtime = true;
        }
        const std::string snapshot(m.snapshot);
        // Goes on after a hit, because several ids asked, such as a full id and its prefix, may
        // mean the same snapshot.
        for (auto& [id, found] : out.found) {
          if (restic::SameSnapshot(id, snapshot)) found = f;
        }
      });
  restic::FindErrorReader errors([&](std::string_view snapshot) {
    for (const std::string& id : ids) {
      if (restic::SameSnapshot(id, snapshot)) out.unloaded.insert(id);
    }
  });
  // An empty chunk ends the output. Errors are taken along with each chunk, so they don't pile up
  // until the end.
  for (std::string chunk = (*run)->Read(); !chunk.empty(); chunk = (*run)->Read()) {
    reader.Feed(chunk);
    errors.Feed((*run)->TakeErrors());
    // Exactly the limit still passes; one entry more stops the run.
    if (reader.passed() > options_.max_entries_beneath) {
      LOG(WARNING) << "[ versions ] more than " << options_.max_entries_beneath
                   << " entries beneath " << path << "; restic is stopped";
      run->reset();  // kills it: "find --no-lock" leaves nothing behind
      return TooManyEntries(path);
    }
  }
  // The reader's status is held back until the process has ended: if restic failed, its output may
  // be cut short, and restic's own error tells more than the reader's.
  Status read = reader.Finish();
  Status ended = (*run)->Wait();
  // Takes what restic wrote to stderr after the last chunk, before unloaded is used below.
  errors.Feed((*run)->TakeErrors());
  errors.Finish();
  if (!ended.ok()) {
    LOG(ERROR) << "[ versions ] restic find of " << path << " failed: " << ended.error().Errmsg;
    return ended.error();
  }
  if (!read.ok()) {
    LOG(ERROR) << "[ versions ] " << read.error().Errmsg;
    return read.error();
  }
  if (odd_mtime) LOG(WARNING) << "[ versions ] restic printed an mtime that is no RFC 3339 time";
  // Whether restic would have found the path there is unknown.
  for (const std::string& id : out.unloaded) out.found.erase(id);
  return out;
}

void FileVersions::Clear() {
  korva::MutexLock lock(&mu_);
  lru_.clear();
  index_.clear();
  // Raised under the same lock that empties the cache, so a running search can't store its answer
  // in between.
  ++generation_;
}

void FileVersions::Forget(const std::string& snapshot_id) {
  // Returns before the generation changes, so an empty id neither drops answers nor keeps running
  // searches from being cached.
  if (snapshot_id.empty()) return;
  korva::MutexLock lock(&mu_);
  // A full walk, because the match allows prefixes and the index is ordered by endpoint first. The
  // index entry is erased while the node holding its key still exists.
  for (auto it = lru_.begin(); it != lru_.end();) {
    if (restic::SameSnapshot(std::get<1>(it->key), snapshot_id)) {
      index_.erase(it->key);
      it = lru_.erase(it);
    } else {
      ++it;
    }
  }
  // Searches of other snapshots running now aren't cached either; the next request for them runs
  // restic again.
  ++generation_;
}

std::size_t FileVersions::Running() const { return slots_.Taken(); }

// Includes cached answers that say a snapshot doesn't hold the path.
std::size_t FileVersions::CachedCount() const {
  korva::MutexLock lock(&mu_);
  return lru_.size();
}

namespace {
std::atomic<FileVersions*> g_default{nullptr};
}  // namespace

FileVersions* DefaultFileVersions() { return g_default.load(); }

// Only the pointer is swapped: nothing is deleted, so the caller keeps the object alive for as
// long as others may use it.
void SetDefaultFileVersions(FileVersions* versions) { g_default.store(versions); }

}  // namespace korva::services
