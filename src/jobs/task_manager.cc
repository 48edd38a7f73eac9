/*
 * Keeps the latest record of each unfinished task and passes records on to listeners. putTask
 * stores the progress that getTask hands out; sendResult notifies listeners but stores nothing,
 * and both drop the task on a final status. Tasks and listeners have a mutex each, and no method
 * holds both at once.
 */
#include "jobs/task_manager.h"

#include <thread>

namespace korva::services {

bool IsFinalStatus(const std::string& status) {
  return status == "success" || status == "fail" || status == "abort";
}

TaskManager::TaskManager(std::vector<Listener> listeners) : listeners_(std::move(listeners)) {}

void TaskManager::AddListener(Listener listener) {
  korva::MutexLock lock(&listener_mu_);
  listeners_.push_back(std::move(listener));
}

std::vector<Listener> TaskManager::Listeners() const {
  korva::MutexLock lock(&listener_mu_);
  return listeners_;
}

void TaskManager::sendResult(const TaskResult& result) {
  {
    korva::MutexLock lock(&listener_mu_);
    for (const Listener& l : listeners_) {
      // The detached thread captures copies of the listener and the record, since it may outlive
      // the caller's record; a slow listener holds up neither the caller nor the lock.
      std::thread([l, result] { l(result); }).detach();
    }
  }
  if (IsFinalStatus(result.Status)) removeTask(result.TaskID);
}

std::optional<TaskResult> TaskManager::getTask(std::int64_t task_id) const {
  korva::MutexLock lock(&task_mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released.
  return it->second;
}

void TaskManager::removeTask(std::int64_t task_id) {
  korva::MutexLock lock(&task_mu_);
  tasks_.erase(task_id);
}

void TaskManager::putTask(const TaskResult& result) {
  korva::MutexLock lock(&task_mu_);
  if (IsFinalStatus(result.Status)) {
    tasks_.erase(result.TaskID);
  } else {
    tasks_[result.TaskID] = result;
  }
}

void JobIdSet::Store(std::int64_t job_id) {
  korva::MutexLock lock(&mu_);
  ids_.insert(job_id);
}

bool JobIdSet::Contains(std::int64_t job_id) const {
  korva::MutexLock lock(&mu_);
  return ids_.count(job_id) != 0;
}

void JobIdSet::Delete(std::int64_t job_id) {
  korva::MutexLock lock(&mu_);
  ids_.erase(job_id);
}

JobIdSet& SyncRunJobs() {
  static JobIdSet set;
  return set;
}

JobIdSet& SyncDeleteJobs() {
  static JobIdSet set;
  return set;
}

}  // namespace korva::services
