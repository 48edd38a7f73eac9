// Snapshots listed ahead of their first request: the snapshot a backup run
// just made is listed in the background, so that opening the newest run is
// as quick as opening any folder.
//
// One listing at a time, on a thread of its own that runs at the lowest
// priority (nice 19, the idle I/O class): the restic it starts inherits
// both, so a backup or a console request always goes first. The newest
// run is listed first; a queued run that a newer run of the same job
// replaced is skipped (the console opens the newest run first).
//
//   ListingAhead ahead({.list = [&](const std::string& id) {
//     return listing.Prefetch(id);
//   }});
//   ahead.Queue(job_id, snapshot_id);  // returns at once
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "common/error.h"
#include "common/mutex.h"

namespace korva::services {

struct ListingAheadOptions {
  // Lists one snapshot (SnapshotListing::Prefetch), in the caller's flow.
  std::function<Status(const std::string& snapshot_id)> list;
  // The thread lowers its priority before its first listing.
  bool lowest_priority = true;
};

class ListingAhead {
 public:
  explicit ListingAhead(ListingAheadOptions options);
  // Waits for the listing going on; the queued ones are dropped.
  ~ListingAhead();

  // The snapshot a run of a job made; replaces a queued one of the job.
  void Queue(std::int64_t job_id, const std::string& snapshot_id);

  // Waits until nothing is queued or being listed (tests).
  void Flush();
  // Runs queued now, waiting their turn.
  std::size_t Queued() const;

 private:
  struct Run {
    std::int64_t job_id = 0;
    std::string snapshot_id;
  };
  void Loop();

  const ListingAheadOptions options_;
  mutable korva::Mutex mu_;
  std::uint64_t next_ ABSL_GUARDED_BY(mu_) = 0;
  // By arrival: the last is the newest.
  std::map<std::uint64_t, Run> queued_ ABSL_GUARDED_BY(mu_);
  bool busy_ ABSL_GUARDED_BY(mu_) = false;
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  std::thread worker_;
};

// Gives the calling thread, and the processes it starts from now on, the
// lowest processor priority (nice 19) and the idle I/O class; false when
// either can't be set (logged).
bool LowerThreadPriority();

}  // namespace korva::services
