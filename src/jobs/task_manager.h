// Who hears about backup runs, and which runs are going on.
//
// The task manager holds the listeners every run starts from (the websocket
// hub is one) and the latest progress record of each running task, so a
// console asking for a running task gets its live progress.
//
// JobIdSet holds job ids: the runs are given two, the jobs whose restic
// backup is running and the running jobs the console asked to delete (the
// run stops at its next tick). SyncRunJobs and SyncDeleteJobs are the
// agent's two, which its runs and the console's handlers share.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "common/mutex.h"
#include "common/records.h"

namespace korva::services {

using Listener = std::function<void(const TaskResult&)>;

class TaskManager {
 public:
  explicit TaskManager(std::vector<Listener> listeners = {});

  void AddListener(Listener listener);
  std::vector<Listener> Listeners() const;

  // Hands `result` to every listener, each on a thread of its own, then
  // forgets the task when the result is final ("success", "fail", "abort").
  void sendResult(const TaskResult& result);

  // The latest progress of a running task.
  std::optional<TaskResult> getTask(std::int64_t task_id) const;
  void removeTask(std::int64_t task_id);
  // Keeps `result` as the task's latest progress while it runs; a final
  // status removes it instead.
  void putTask(const TaskResult& result);

 private:
  mutable korva::Mutex task_mu_;
  std::map<std::int64_t, TaskResult> tasks_ ABSL_GUARDED_BY(task_mu_);
  mutable korva::Mutex listener_mu_;
  std::vector<Listener> listeners_ ABSL_GUARDED_BY(listener_mu_);
};

bool IsFinalStatus(const std::string& status);

// A set of job ids shared between threads.
class JobIdSet {
 public:
  void Store(std::int64_t job_id);
  bool Contains(std::int64_t job_id) const;
  void Delete(std::int64_t job_id);

 private:
  mutable korva::Mutex mu_;
  std::set<std::int64_t> ids_ ABSL_GUARDED_BY(mu_);
};

JobIdSet& SyncRunJobs();
JobIdSet& SyncDeleteJobs();

}  // namespace korva::services
