// Which restic runs of this agent use which repository right now.
//
// restic's own locks keep runs of a repository apart as long as nobody
// removes a lock that is still held. Two things this agent does need to
// know more than the locks tell: a prune must not start beside another run
// of this agent (a killed run's clean-up and a removal would otherwise
// prune twice, or prune beside a backup whose data isn't indexed yet), and
// "unlock --remove-all" must not run while one of them holds a lock.
//
// Every restic run that opens a repository (backups, restores, listings,
// removals, prunes) holds a Lease for its duration:
//
//   RepoActivity::Lease lease =
//       DefaultRepoActivity().Enter(repo.Endpoint, RepoActivity::kBackup, task_id);
//   ... run restic ...
//   lease.Release();                 // or let it go out of scope
//
//   std::optional<RepoActivity::Lease> alone =
//       DefaultRepoActivity().Exclusive(repo.Endpoint, RepoActivity::kPrune, wait);
//   if (!alone) return;              // something else of ours uses it
//
// Thread-safety: every operation may be called from any thread. A Lease
// may outlive the registry's users but not the registry.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "common/mutex.h"

namespace korva::services {

class RepoActivity {
 public:
  enum Kind { kBackup, kRestore, kListing, kRemoval, kPrune };

  // One registered run; moves, releases itself when it goes.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { Release(); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    void Release();
    bool held() const { return owner_ != nullptr; }

   private:
    friend class RepoActivity;
    Lease(RepoActivity* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    RepoActivity* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };

  RepoActivity() = default;
  RepoActivity(const RepoActivity&) = delete;
  RepoActivity& operator=(const RepoActivity&) = delete;

  // Registers a run that shares the repository with others; never waits.
  // `task_id`: the task a backup runs for (0: none).
  Lease Enter(const std::string& repo, Kind kind, std::int64_t task_id = 0);

  // Registers a run that must be alone on the repository among this
  // agent's runs: waits at most `wait` until nothing else is registered
  // for it. None when it stays in use.
  std::optional<Lease> Exclusive(const std::string& repo, Kind kind,
                                 std::chrono::milliseconds wait = std::chrono::milliseconds(0));

  // Whether a run of this agent uses the repository.
  bool Busy(const std::string& repo) const;
  // Whether a backup of this agent runs for the task now.
  bool RunningTask(std::int64_t task_id) const;

 private:
  struct Entry {
    std::string repo;
    Kind kind;
    std::int64_t task_id;
  };
  void Drop(std::uint64_t id);
  bool BusyLocked(const std::string& repo) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable korva::Mutex mu_;
  std::uint64_t next_ ABSL_GUARDED_BY(mu_) = 0;
  std::map<std::uint64_t, Entry> entries_ ABSL_GUARDED_BY(mu_);
};

// The agent's registry.
RepoActivity& DefaultRepoActivity();

}  // namespace korva::services
