// The gate every backup run and restoration passes to start, so that an
// update can wait for quiet: once the gate is closed nothing new starts,
// and the closer learns when the last running activity has ended.
//
//   std::optional<ActivityGate::Pass> pass = DefaultActivityGate().Enter();
//   if (!pass) return Error(code::kBadRequest, kUpdatingRefusal);
//   ... the activity runs; destroying the pass ends it ...
//
//   if (!gate.CloseAndWait(limit)) gate.Open();   // not quiet in time
//
// Thread-safety: every member may be called from any thread. A pass may
// outlive the gate's owner: it shares the count with the gate.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "absl/base/thread_annotations.h"
#include "common/mutex.h"

namespace korva::services {

// What a refused start answers while the agent is being updated.
inline constexpr char kUpdatingRefusal[] = "客户端正在升级,暂不启动新的任务";

class ActivityGate {
 public:
  struct State {
    korva::Mutex mu;
    int active ABSL_GUARDED_BY(mu) = 0;
    bool closed ABSL_GUARDED_BY(mu) = false;
    bool Idle() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return active == 0; }
  };

  // One running activity; move-only. Destroying it ends the activity.
  class Pass {
   public:
    explicit Pass(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Pass(Pass&&) = default;
    Pass& operator=(Pass&&) = default;
    ~Pass();

   private:
    std::shared_ptr<State> state_;
  };

  ActivityGate();

  // A pass for a new activity; nothing while the gate is closed.
  std::optional<Pass> Enter();
  // Closes the gate and returns how many activities are running now.
  int Close();
  // Closes the gate and waits until no activity runs, at most `limit`.
  // False on time-out; the gate stays closed either way.
  bool CloseAndWait(std::chrono::milliseconds limit);
  // Lets activities start again.
  void Open();
  int Active() const;

 private:
  std::shared_ptr<State> state_;
};

// The process-wide gate of backup runs and restorations.
ActivityGate& DefaultActivityGate();

}  // namespace korva::services
