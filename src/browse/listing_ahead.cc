/*
 * Lists queued snapshots one after another on a low-priority thread of its own. Queue stores a run
 * under a rising number; Loop takes the highest, lists it without holding the lock and comes back
 * for the next. One mutex guards the queue and the busy and stop flags, which Loop and Flush wait
 * on.
 */
#include "browse/listing_ahead.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <iterator>
#include <utility>

#include <glog/logging.h>

namespace korva::services {
namespace {

// From linux/ioprio.h, which not every set of headers carries.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;

}  // namespace

bool LowerThreadPriority() {
  // Both are the calling thread's own (a thread id, not the process's),
  // and a process it starts inherits them.
  const auto self = static_cast<id_t>(::gettid());
  bool ok = true;
  if (::setpriority(PRIO_PROCESS, self, 19) != 0) {
    PLOG(WARNING) << "[ listing-ahead ] can't lower the processor priority";
    ok = false;
  }
  // An id of 0 means the calling thread; the class sits above the 13 low bits, so this passes 3 <<
  // 13 = 24576.
  if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift) !=
      0) {
    PLOG(WARNING) << "[ listing-ahead ] can't take the idle I/O class";
    ok = false;
  }
  return ok;
}

// The worker is the last member, so the mutex and queue it uses exist before it starts.
ListingAhead::ListingAhead(ListingAheadOptions options)
    : options_(std::move(options)), worker_([this] { Loop(); }) {}

ListingAhead::~ListingAhead() {
  {
    korva::MutexLock lock(&mu_);
    stop_ = true;
    queued_.clear();
  }
  // Joined without the lock, which Loop needs to see stop_ and return.
  worker_.join();
}

void ListingAhead::Queue(std::int64_t job_id, const std::string& snapshot_id) {
  if (snapshot_id.empty()) return;
  korva::MutexLock lock(&mu_);
  if (stop_) return;
  // The job's older run is no longer the one its console opens first.
  std::erase_if(queued_, [job_id](const auto& q) { return q.second.job_id == job_id; });
  queued_.emplace(next_++, Run{job_id, snapshot_id});
}

void ListingAhead::Loop() {
  if (options_.lowest_priority) (void)LowerThreadPriority();
  for (;;) {
    Run run;
    {
      korva::MutexLock lock(&mu_);
      busy_ = false;
      auto ready = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return stop_ || !queued_.empty();
      };
      mu_.Await(korva::Condition(&ready));
      if (stop_) return;
      auto newest = std::prev(queued_.end());
      run = std::move(newest->second);
      queued_.erase(newest);
      // Set in the same locked section as the erase, or Flush could see an empty queue and return
      // while this run is still to be listed.
      busy_ = true;
    }
    Status listed = options_.list(run.snapshot_id);
    if (!listed.ok()) {
      LOG(WARNING) << "[ listing-ahead ] snapshot " << run.snapshot_id << " of job[" << run.job_id
                   << "] not listed: " << listed.error().Errmsg;
    }
  }
}

void ListingAhead::Flush() {
  korva::MutexLock lock(&mu_);
  auto idle = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return stop_ || (queued_.empty() && !busy_);
  };
  mu_.Await(korva::Condition(&idle));
}

std::size_t ListingAhead::Queued() const {
  korva::MutexLock lock(&mu_);
  return queued_.size();
}

}  // namespace korva::services
