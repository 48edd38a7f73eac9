/*
 * Runs functions when their schedules fall due. One scheduling thread sleeps in Loop until the
 * earliest activation or a notification, passes due entries to Launch, which gives each a detached
 * thread, and works out their next times. Entries and the stop flag are shared under mu_, while
 * the count of running jobs has a separate lock in a shared block. Stopping is final: stopping_ is
 * never cleared, so a later Start launches nothing.
 */
#include "common/cron.h"

#include <exception>
#include <system_error>
#include <utility>

#include <glog/logging.h>

namespace korva::cron {

Scheduler::Scheduler(Clock& clock, absl::TimeZone local) : clock_(clock), local_(local) {}

Scheduler::~Scheduler() { Stop(); }

Status Scheduler::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (thread_.joinable() || stopping_) return OkStatus();
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error& e) {
    return FromError(std::string("cron: cannot start the scheduler: ") + e.what());
  }
  return OkStatus();
}

void Scheduler::Stop() {
  std::thread loop;
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    // Taken out under the lock so that only one of several Stop calls gets to join. The join
    // itself waits until mu_ is free, because Loop needs it to see the flag.
    loop = std::move(thread_);
  }
  cv_.notify_all();
  if (loop.joinable()) loop.join();
  std::unique_lock<std::mutex> lock(running_->mu);
  // Job threads are detached and can't be joined, so waiting for the count stands in for it.
  running_->cv.wait(lock, [&] { return running_->count == 0; });
}

Result<EntryID> Scheduler::AddFunc(std::string_view expr, std::function<void()> job) {
  Result<Schedule> schedule = Parse(expr, local_);
  if (!schedule.ok()) return schedule.error();
  return Add(*schedule, std::move(job));
}

EntryID Scheduler::Add(const Schedule& schedule, std::function<void()> job) {
  const absl::Time now = clock_.Now();
  EntryID id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = ++last_id_;
    entries_.emplace(id, Entry{schedule, std::move(job), schedule.Next(now)});
  }
  // The new entry may be due before the time Loop is sleeping towards.
  cv_.notify_all();
  return id;
}

void Scheduler::Remove(EntryID id) {
  // The scheduling thread starts entries only while it holds mu_, so once
  // the entry is gone under the lock it can't start again.
  std::lock_guard<std::mutex> lock(mu_);
  entries_.erase(id);
}

std::vector<EntryInfo> Scheduler::Entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<EntryInfo> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back(EntryInfo{id, e.next, e.prev});
  return out;
}

void Scheduler::Launch(const std::function<void()>& job) {
  {
    std::lock_guard<std::mutex> lock(running_->mu);
    ++running_->count;
  }
  try {
    // The thread owns copies of the job and the pointer, so removing the entry doesn't disturb a
    // run.
    std::thread([running = running_, job = std::function<void()>(job)]() mutable {
      try {
        job();
      } catch (const std::exception& e) {
        LOG(ERROR) << "[ cron ] entry failed: " << e.what();
      } catch (...) {
        LOG(ERROR) << "[ cron ] entry failed with an unknown exception";
      }
      job = nullptr;  // what it holds goes before Stop may return
      std::lock_guard<std::mutex> lock(running->mu);
      --running->count;
      running->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard<std::mutex> lock(running_->mu);
    // Takes the count back; otherwise Stop would wait forever.
    --running_->count;
    LOG(ERROR) << "[ cron ] cannot start a thread for an entry: " << e.what();
  }
}

void Scheduler::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    const absl::Time now = clock_.Now();
    absl::Time earliest = absl::InfiniteFuture();
    for (auto& [id, e] : entries_) {
      if (e.next <= now) {
        Launch(e.job);
        e.prev = e.next;
        // From the due time, not from now: no drift. A schedule that is
        // still behind skips to its first time after now.
        e.next = e.schedule.Next(e.next);
        // An "@every 1h" entry due at 10:00 but reached at 12:30 runs once; 11:00 is past as well,
        // so its next time becomes 13:30.
        if (e.next <= now) e.next = e.schedule.Next(now);
      }
      earliest = std::min(earliest, e.next);
    }
    // mu_ is released during the wait, which lets other members in.
    clock_.WaitUntil(cv_, lock, earliest);
  }
}

}  // namespace korva::cron
