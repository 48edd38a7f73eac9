// The cron scheduler: runs functions on cron schedules (see
// cron_schedule.h for the texts it accepts).
//
//   cron::Scheduler s(SystemClock(), absl::LocalTimeZone());
//   s.Start();
//   Result<cron::EntryID> id = s.AddFunc("@every 1h", [] { CleanUp(); });
//   ...
//   s.Remove(*id);
//
// Each due entry runs on a new thread of its own, so a slow entry delays
// nothing else. Next activations follow the schedule, not the moment an
// entry happened to run: an "@every 1h" entry added at 10:00 runs at
// 11:00, 12:00, ... however late a run started. When the scheduler falls
// behind (the machine slept, the clock jumped) missed activations are not
// replayed: the entry runs once and then at its next time after now.
//
// Thread-safety: every member may be called from any thread, including
// from inside a running entry.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "common/clock.h"
#include "common/cron_schedule.h"
#include "common/error.h"

namespace korva::cron {

using EntryID = int;  // ids start at 1 and are never reused

struct EntryInfo {
  EntryID id = 0;
  absl::Time next = absl::InfiniteFuture();  // next activation
  absl::Time prev = absl::InfinitePast();    // last activation, if any
};

class Scheduler {
 public:
  // `clock` must outlive the scheduler. `local` is the zone of
  // schedules without a "TZ=" prefix.
  Scheduler(Clock& clock, absl::TimeZone local);
  // Stops the scheduler and waits for running entries to return.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the scheduling thread. Entries may be added before or after;
  // a second call does nothing.
  Status Start();

  // Adds an entry; its first activation is the schedule's first time after
  // now ("@every" entries: one period from now). An invalid text is an
  // error and adds nothing. `job` must not throw; an exception is caught
  // and logged.
  Result<EntryID> AddFunc(std::string_view expr, std::function<void()> job);
  EntryID Add(const Schedule& schedule, std::function<void()> job);

  // Removes an entry. When Remove returns the entry will not start again
  // (a run that already started goes on). Unknown ids are ignored.
  void Remove(EntryID id);

  // The entries, ordered by id.
  std::vector<EntryInfo> Entries() const;

  // Stops scheduling and waits for running entries to return. Safe to
  // call more than once, but not from inside an entry.
  void Stop();

 private:
  struct Entry {
    Schedule schedule;
    std::function<void()> job;
    absl::Time next, prev = absl::InfinitePast();
  };

  void Loop();
  void Launch(const std::function<void()>& job);  // with mu_ held

  Clock& clock_;
  const absl::TimeZone local_;

  // Entries running now. Shared with their threads so that a thread that
  // reports its end never touches a destroyed scheduler.
  struct Running {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;        // wakes the scheduling thread
  std::map<EntryID, Entry> entries_;  // guarded by mu_
  EntryID last_id_ = 0;
  bool stopping_ = false;
  const std::shared_ptr<Running> running_ = std::make_shared<Running>();
  std::thread thread_;
};

}  // namespace korva::cron
