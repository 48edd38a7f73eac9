// Threads running queued tasks, started on demand, with a bounded queue.
//
// The HTTP server hands each request's handler chain to this pool so that a
// handler may block (a call to the API server can take 30 s) without holding
// up the network threads. A thread starts when a task finds none waiting
// (up to `max_threads`) and ends after `idle_timeout` without work, so an
// idle console holds no worker at all. Tasks must not throw.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "common/mutex.h"

namespace korva::web {

class HandlerThreads {
 public:
  HandlerThreads(std::size_t max_threads, std::size_t max_queued,
                 absl::Duration idle_timeout = absl::Seconds(30));
  ~HandlerThreads();  // runs what is queued, then joins the threads
  HandlerThreads(const HandlerThreads&) = delete;
  HandlerThreads& operator=(const HandlerThreads&) = delete;

  // Queues the task; false (and the task is dropped) when the queue is full.
  bool TrySubmit(std::function<void()> task);

  // Threads running or waiting for a task.
  std::size_t threads() const;

 private:
  void Run();
  bool Ready() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stopping_ || !queue_.empty(); }
  bool AllEnded() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return live_ == 0; }
  // Joins the threads that have ended; called without the lock.
  void JoinEnded();

  const std::size_t max_threads_;
  const std::size_t max_queued_;
  const absl::Duration idle_timeout_;
  mutable korva::Mutex mu_;
  std::deque<std::function<void()>> queue_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::size_t live_ ABSL_GUARDED_BY(mu_) = 0;
  // Threads waiting for a task, and those just started.
  std::size_t idle_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<std::thread> running_ ABSL_GUARDED_BY(mu_);
  // Threads that have left their loop and wait to be joined.
  std::vector<std::thread> ended_ ABSL_GUARDED_BY(mu_);
};

}  // namespace korva::web
