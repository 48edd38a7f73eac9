// Files and folders of a snapshot sent to the console: a file's bytes as
// "restic dump" writes them, a folder as a zip archive made from restic's
// tar of it while it comes, its entries named from the folder's own name
// on ("reports/a.txt" for /srv/data/reports/a.txt; the whole snapshot's
// without the leading slash).
//
//   SnapshotDownloads downloads(options);
//   Result<std::unique_ptr<DumpStream>> s = downloads.Start("6c17fbfd", "/etc/hosts", false);
//   // s->Next(out) as the client takes the bytes; destroying it stops restic
//
// restic's output is never gathered: a thread per download reads it from a
// pipe into a few pieces and stops reading while they wait for the client,
// so restic blocks on a slow client and memory stays flat whatever the
// size. The thread (rather than the connection's own event loop) keeps
// this side free of the web server: the stream is read through three quick
// calls that never wait, and a download is few enough (at most
// `max_running`) to afford a thread.
//
// A download whose client goes away (the stream is destroyed), or whose
// restic prints nothing for `stall`, has its restic interrupted, killed
// `kill_grace` later if it is still there, and reaped; its place and its
// registration on the repository go with it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "activity/repo_activity.h"
#include "browse/snapshot_listing.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/process.h"
#include "config/config.h"
#include "metrics/metrics.h"
#include "restic/restic.h"

namespace korva::services {

// One download's bytes as they come. Thread-safe; its calls never wait,
// but for AwaitFirst.
class DumpStream {
 public:
  // Stops the making of the bytes when it still goes on (restic is
  // interrupted, then killed, by the download's own thread: this returns
  // at once).
  virtual ~DumpStream() = default;

  // Appends the next piece of the output to `out`, or nothing when none is
  // ready; false (nothing appended) once the output has all been given.
  virtual bool Next(std::string& out) = 0;
  // True when no piece is ready and the output has not ended: `wake` is
  // then called once, from another thread, when one is or when it ends.
  virtual bool Waiting(std::function<void()> wake) = 0;
  // True once restic failed, stalled or was stopped: the bytes given are
  // not the whole file or archive.
  virtual bool Failed() const = 0;
  // Waits until the first bytes are ready or the output has ended. OK then,
  // unless it failed before giving a byte: why (SnapshotPathNotFound() for
  // a path restic couldn't find, else restic's own error), so that the
  // client can still be told so instead of a broken body.
  virtual Status AwaitFirst() = 0;
};

// A started restic: the child and the read end of its standard output
// (owned by the receiver).
struct DumpChild {
  std::unique_ptr<process::Handle> handle;
  int out_fd = -1;
};

// How restic is found, its environment built and a run started; tests
// replace these.
struct DumpTool {
  std::function<Result<std::string>()> binary_path;
  std::function<std::vector<std::string>(const restic::Repo&)> environ;
  std::function<Result<DumpChild>(const process::Options&)> start;
};
// restic::BinaryPath, restic::getEnviron and process::Start with standard
// output on a pipe.
DumpTool ResticDumpTool();

struct SnapshotDownloadsOptions {
  // The opened repository credentials (DeviceService::RepoConfig).
  std::function<Result<config::RepoSection>()> repo;
  // restic's tuning options, appended to the call (GetResticCfgArgs).
  std::function<std::vector<std::string>()> tuning;
  // Where a running download is registered, so that no prune of this agent
  // removes data under it ("dump --no-lock" takes no lock); null: nowhere.
  RepoActivity* repos = nullptr;
  DumpTool tool = ResticDumpTool();
  // No byte from restic for this long stops it (zero: no limit); the time
  // a slow client keeps restic waiting doesn't count.
  std::chrono::milliseconds stall{};
  std::chrono::milliseconds kill_grace{std::chrono::seconds(30)};
  // Downloads at once; one more is refused with DownloadsBusy().
  std::size_t max_running = 4;
  metrics::Sink* metrics = nullptr;  // where a stall is counted; null: nowhere
  // Makes a download's threads (its reader and its stall timer);
  // std::thread when empty. A download whose thread can't be made fails
  // alone.
  process::ThreadStarter threads;
};

class SnapshotDownloads {
 public:
  explicit SnapshotDownloads(SnapshotDownloadsOptions options);
  // Stops every download still running and waits for its restic to go.
  ~SnapshotDownloads();
  SnapshotDownloads(const SnapshotDownloads&) = delete;
  SnapshotDownloads& operator=(const SnapshotDownloads&) = delete;

  // Starts "restic dump" of `path` (a folder as a zip archive). Fails with
  // SnapshotNotFound for an id that is no snapshot id, the repository's
  // error when the credentials can't be opened, DownloadsBusy() when
  // `max_running` downloads run, or the start error (restic's, or no
  // thread to read or time it).
  Result<std::unique_ptr<DumpStream>> Start(const std::string& snapshot_id, const std::string& path,
                                            bool folder);

  // Downloads whose restic has not ended yet.
  std::size_t Running() const;

 private:
  struct Run;
  struct State;
  struct Reading;
  class Pipeline;
  class Stream;
  void Read(const std::shared_ptr<State>& state, Reading& r, const std::string& what);
  // Joins the threads of the downloads that have ended.
  void JoinEnded();
  std::size_t RunningLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  SnapshotDownloadsOptions options_;
  mutable korva::Mutex mu_;
  std::list<Run> runs_ ABSL_GUARDED_BY(mu_);
  std::size_t starting_ ABSL_GUARDED_BY(mu_) = 0;  // places taken by starts under way
};

// The answer to a download beyond the limit: (1, 100500, "系统繁忙请稍后再试").
Error DownloadsBusy();

// The entry at `path` in the snapshot: an entry of the listing, or a
// folder (of type "dir", size 0) when the path has no entry of its own but
// entries lie below it ("/" always does). Not in the snapshot:
// (1, 100404, "文件不存在"). The listing's own errors otherwise. The
// listing is the cached one (or listed once) and its index finds the path.
Result<SnapshotFile> FindInSnapshot(SnapshotListing& listing, const std::string& snapshot_id,
                                    const std::string& path);

// The process-wide downloads the console starts, published once by the
// agent's start-up; null before.
SnapshotDownloads* DefaultSnapshotDownloads();
void SetDefaultSnapshotDownloads(SnapshotDownloads* downloads);

}  // namespace korva::services
