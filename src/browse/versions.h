// The versions of one path that a job's runs kept: which of its snapshots
// hold the path, with the size and modification time in each, newest
// first, and whether each differs from the one before it.
//
// The job's tasks come from the API server, which promises no order of
// its pages: the first and the last page tell which end holds the newest
// runs, and pages are read from that end until the newest `max_tasks` runs
// with a snapshot are known (a few calls however old the job is). Their
// snapshots are searched by one "restic find" run. What a snapshot holds
// never changes, so the answer of each (repository, snapshot, path) is
// cached: asking again after one more run searches only the new snapshot.
// A snapshot id restic doesn't know (a snapshot removed since) is a
// snapshot without the path; restic goes on with the others. A snapshot
// restic couldn't load (a damaged file, a failing storage) is unknown: the
// answer counts it as unreadable and nothing is cached of it.
//
// A path that is not UTF-8 is searched by its exact bytes; restic prints
// it with U+FFFD in place of each byte that isn't UTF-8, and the answer
// names it so too, with the exact bytes beside.
//
//   FileVersions versions(options);
//   Result<PathVersions> v = versions.Versions(tasks_of_job, 12, "/etc/hosts");
//   // v->Versions: newest first; Changed: differs from the next older one
//
// Thread-safety: every operation may be called from any thread; at most
// `max_running` restic runs go on at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json/object.hpp>

#include "absl/base/thread_annotations.h"
#include "activity/repo_activity.h"
#include "browse/run_slots.h"
#include "browse/snapshot_listing.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/records.h"
#include "common/response.h"
#include "common/time.h"
#include "config/config.h"

namespace korva::services {

// The path as one run kept it.
struct FileVersion {
  std::int64_t TaskID = 0;
  std::string SnapshotHash;  // as the task names it
  Time SnapshotTime;         // the run's start: the task's creation
  std::uint64_t Size = 0;    // 0 for what is no file
  Time Mtime;
  bool Changed = false;  // size or mtime differ from the next older version;
                         // true for the oldest

  // {"task_id","snapshot_hash","time","size","mtime","changed"}, times in
  // RFC 3339 in UTC, "1970-01-01T00:00:00Z" when unknown.
  boost::json::object ToJson() const;
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

struct PathVersions {
  std::string Path;  // cleaned; its exact bytes
  std::vector<FileVersion> Versions;
  // Runs among those searched whose snapshot restic couldn't load: whether
  // they hold the path is unknown.
  std::size_t Unreadable = 0;

  // {"path","versions":[...],"unreadable":N}; "path" as text (U+FFFD for
  // each byte that isn't UTF-8), and then "path_bytes": the exact bytes,
  // percent-encoded but for unreserved characters and "/".
  boost::json::object ToJson() const;
};

// One page (from 1) of a job's tasks on the API server.
using TaskPages = std::function<Result<List<TaskResult>>(std::int64_t job_id, std::int64_t page,
                                                         std::int64_t per_page)>;

inline constexpr std::int64_t kTaskPageSize = 100;

struct FileVersionsOptions {
  // The opened repository credentials (DeviceService::RepoConfig).
  std::function<Result<config::RepoSection>()> repo;
  // restic's tuning options, appended to the call (GetResticCfgArgs).
  std::function<std::vector<std::string>()> tuning;
  // Where a running search is registered, so that no prune of this agent
  // removes data under it ("find --no-lock" takes no lock); null: nowhere.
  RepoActivity* repos = nullptr;
  // restic as the listings run it: a search silent for the stall limit is
  // stopped.
  ListingTool tool = ResticListingTool();
  // Searches (restic runs) at once; another waits at most `slot_wait` for
  // its turn, then fails with ListingsBusy().
  std::size_t max_running = 2;
  std::chrono::milliseconds slot_wait{std::chrono::seconds(30)};
  // The newest tasks with a snapshot that are looked at, and the most
  // pages of tasks read to find them (of a job whose runs mostly left no
  // snapshot).
  std::size_t max_tasks = 200;
  std::int64_t max_task_pages = 50;
  // A directory that matches brings every entry beneath it along, in every
  // snapshot: past this many of them restic is stopped and the search
  // fails with TooManyEntries().
  std::uint64_t max_entries_beneath = 500000;
  // (snapshot, path) answers kept, least recently used dropped first.
  std::size_t cache_entries = 20000;
};

class FileVersions {
 public:
  explicit FileVersions(FileVersionsOptions options);

  // The versions of `path` among the job's runs. Fails with a parameter
  // error for a path that is not absolute or holds a NUL, with
  // (1, 100404, "路径<path>未找到") when no searched snapshot holds it,
  // with SnapshotsUnreadable() when none of those restic could load holds
  // it but some couldn't be loaded,
  // with the API server's error when the tasks can't be read, with the
  // repository's error when the credentials can't be opened, with
  // ListingsBusy() when restic runs for others too long, and with restic's
  // run error when it fails (nothing is cached then).
  Result<PathVersions> Versions(const TaskPages& tasks, std::int64_t job_id,
                                const std::string& path);

  // Forgets every cached answer (the host was bound again); a search
  // running now is not cached.
  void Clear();
  // Forgets the answers of a snapshot that was removed (an id that is a
  // prefix of the cached one, or the other way round, is the same).
  void Forget(const std::string& snapshot_id);

  // Searches (restic runs) going on now.
  std::size_t Running() const;
  std::size_t CachedCount() const;

 private:
  // What a snapshot holds at the path; nullopt: nothing.
  struct Found {
    std::uint64_t size = 0;
    Time mtime;
  };
  using Key = std::tuple<std::string, std::string, std::string>;  // endpoint, snapshot, path
  struct Cached {
    Key key;
    std::optional<Found> found;
  };

  // What one restic run over some snapshots told.
  struct Searched {
    // By the id asked: what it holds at the path; nullopt: nothing.
    std::map<std::string, std::optional<Found>> found;
    // Ids asked whose snapshot restic couldn't load (not in `found`).
    std::set<std::string> unloaded;
  };

  // The job's newest tasks with a snapshot id, newest first.
  Result<std::vector<TaskResult>> Runs(const TaskPages& tasks, std::int64_t job_id);
  // One restic run over `ids`: what each of them holds at `path`.
  Result<Searched> Search(const config::RepoSection& repo, const std::vector<std::string>& ids,
                          const std::string& path);

  FileVersionsOptions options_;
  RunSlots slots_;  // of `max_running` searches

  mutable korva::Mutex mu_;
  std::list<Cached> lru_ ABSL_GUARDED_BY(mu_);  // most recently used first
  std::map<Key, std::list<Cached>::iterator> index_ ABSL_GUARDED_BY(mu_);
  std::uint64_t generation_ ABSL_GUARDED_BY(mu_) = 0;  // counts Clear()
};

// The not-found error of a path: (1, 100404, "路径<path>未找到").
Error PathNotFound(const std::string& path);

// The answer to a directory with too many entries beneath it:
// (1, 100500, "路径<path>之下的条目过多, 请选择其中的文件").
Error TooManyEntries(const std::string& path);

// The answer when no snapshot that could be read holds the path and the
// snapshots of `n` runs couldn't be read:
// (1, 100500, "<n>次备份的快照暂时无法读取, 请稍后再试").
Error SnapshotsUnreadable(std::size_t n);

// The process-wide service the console asks, published once by the
// agent's start-up; null before.
FileVersions* DefaultFileVersions();
void SetDefaultFileVersions(FileVersions* versions);

}  // namespace korva::services
