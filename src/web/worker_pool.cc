/*
 * Worker threads take tasks in the order submitted from one queue under `mu_`, and a submitter is
 * turned away instead of waiting when there is no room.
 */
#include "web/worker_pool.h"

namespace korva::web {

WorkerPool::WorkerPool(std::size_t threads, std::size_t max_queued)
    : max_queued_(max_queued) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() {
  {
    korva::MutexLock lock(&mu_);
    stopping_ = true;
  }
  for (auto& t : threads_) t.join();
}

bool WorkerPool::TrySubmit(std::function<void()> task) {
  korva::MutexLock lock(&mu_);
  if (stopping_ || queue_.size() >= max_queued_) return false;
  queue_.push_back(std::move(task));
  return true;
}

void WorkerPool::Run() {
  while (true) {
    std::function<void()> task;
    {
      korva::MutexLock lock(&mu_);
      mu_.Await(korva::Condition(this, &WorkerPool::Ready));
      // Ready() held, so an empty queue means `stopping_` is set; threads therefore leave only
      // once the queued tasks are taken.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace korva::web
