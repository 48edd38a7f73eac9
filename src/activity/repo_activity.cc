/*
 * Keeps a table of running restic runs, keyed by a growing number, under one mutex. Enter and
 * Exclusive add an entry and return a Lease that removes it through Drop; Exclusive first waits
 * until the repository has no entry.
 */
#include "activity/repo_activity.h"

#include <utility>

#include "absl/time/time.h"

namespace korva::services {

RepoActivity::Lease::Lease(Lease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}

RepoActivity::Lease& RepoActivity::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Gives up the lease held so far; its entry would otherwise stay and keep that repository
    // busy.
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

void RepoActivity::Lease::Release() {
  // owner_ is cleared as it is read, so a second Release does nothing.
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->Drop(id_);
}

RepoActivity::Lease RepoActivity::Enter(const std::string& repo, Kind kind, std::int64_t task_id) {
  korva::MutexLock lock(&mu_);
  const std::uint64_t id = ++next_;
  entries_.emplace(id, Entry{repo, kind, task_id});
  return Lease(this, id);
}

std::optional<RepoActivity::Lease> RepoActivity::Exclusive(const std::string& repo, Kind kind,
                                                           std::chrono::milliseconds wait) {
  korva::MutexLock lock(&mu_);
  struct Free {
    const RepoActivity* self;
    const std::string* repo;
    // The mutex is held whenever the condition is tested, but the thread-safety analysis cannot
    // see that.
    static bool Test(Free* f) ABSL_NO_THREAD_SAFETY_ANALYSIS {
      return !f->self->BusyLocked(*f->repo);
    }
  } free{this, &repo};
  if (!mu_.AwaitWithTimeout(korva::Condition(&Free::Test, &free), absl::FromChrono(wait))) {
    return std::nullopt;
  }
  // The lock is still held since the test succeeded, so no other run can register in between.
  const std::uint64_t id = ++next_;
  entries_.emplace(id, Entry{repo, kind, 0});
  return Lease(this, id);
}

bool RepoActivity::Busy(const std::string& repo) const {
  korva::MutexLock lock(&mu_);
  return BusyLocked(repo);
}

bool RepoActivity::BusyLocked(const std::string& repo) const {
  for (const auto& [id, e] : entries_) {
    if (e.repo == repo) return true;
  }
  return false;
}

bool RepoActivity::RunningTask(std::int64_t task_id) const {
  // 0 marks a backup without a task, so it must match none.
  if (task_id == 0) return false;
  korva::MutexLock lock(&mu_);
  for (const auto& [id, e] : entries_) {
    if (e.kind == kBackup && e.task_id == task_id) return true;
  }
  return false;
}

void RepoActivity::Drop(std::uint64_t id) {
  korva::MutexLock lock(&mu_);
  entries_.erase(id);
}

RepoActivity& DefaultRepoActivity() {
  static RepoActivity* registry = new RepoActivity();
  return *registry;
}

}  // namespace korva::services
