#include "web/handler_threads.h"

#include <algorithm>
#include <system_error>

namespace korva::web {

HandlerThreads::HandlerThreads(std::size_t max_threads, std::size_t max_queued,
                               absl::Duration idle_timeout)
    : max_threads_(std::max<std::size_t>(max_threads, 1)),
      max_queued_(max_queued),
      idle_timeout_(idle_timeout) {}

HandlerThreads::~HandlerThreads() {
  {
    korva::MutexLock lock(&mu_);
    stopping_ = true;
    mu_.Await(korva::Condition(this, &HandlerThreads::AllEnded));
  }
  JoinEnded();
}

bool HandlerThreads::TrySubmit(std::function<void()> task) {
  JoinEnded();
  korva::MutexLock lock(&mu_);
  if (stopping_ || queue_.size() >= max_queued_) return false;
  queue_.push_back(std::move(task));
  if (queue_.size() > idle_ && live_ < max_threads_) {
    try {
      running_.emplace_back([this] { Run(); });
      ++live_;
      ++idle_;
    } catch (const std::system_error&) {
      // Out of threads: the task waits for a running one, or is refused
      // when there is none.
      if (live_ == 0) {
        queue_.pop_back();
        return false;
      }
    }
  }
  return true;
}

std::size_t HandlerThreads::threads() const {
  korva::MutexLock lock(&mu_);
  return live_;
}

void HandlerThreads::JoinEnded() {
  std::vector<std::thread> ended;
  {
    korva::MutexLock lock(&mu_);
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();
}

void HandlerThreads::Run() {
  korva::MutexLock lock(&mu_);
  while (true) {
    // Counted as idle from its start and after each task.
    mu_.AwaitWithTimeout(korva::Condition(this, &HandlerThreads::Ready), idle_timeout_);
    if (queue_.empty()) break;  // stopping, or quiet for the whole timeout
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    mu_.Unlock();
    task();
    task = nullptr;  // what the task held goes before the lock is taken
    mu_.Lock();
    ++idle_;
  }
  --idle_;
  --live_;
  // Hands its own handle to whoever joins next; the thread is gone moments
  // after the lock is released.
  auto self = std::find_if(running_.begin(), running_.end(), [](const std::thread& t) {
    return t.get_id() == std::this_thread::get_id();
  });
  ended_.push_back(std::move(*self));
  running_.erase(self);
}

}  // namespace korva::web
