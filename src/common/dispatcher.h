// A fixed pool of workers fed through a bounded queue of jobs.
//
//   pool::Dispatcher d(/*max_workers=*/1, /*job_count=*/8,
//                      [](const pool::Job& job) { return Handle(job.Payload); });
//   d.Run();
//   d.Add(pool::Job{std::any(42)});   // blocks only while the queue is full
//
// How a job travels: callers put it into the dispatcher's input queue
// (`JobQueue`, capacity `job_count`). Each idle worker announces itself by
// putting its own job queue into `WorkerPool`. The dispatch thread takes
// the next job and:
//  - with one worker, waits for that worker to be idle and hands the job
//    over: jobs run strictly one after the other in queue order, and the
//    dispatcher holds at most one job besides the queue;
//  - with several, hands the job to a thread of its own that waits for an
//    idle worker, and goes on at once: the input queue never stays full
//    while the workers are busy, and waiting jobs reach the workers in no
//    fixed order.
//
// Thread-safety: Add, TryAdd and Queued may be called from any thread.
// Stop (and the destructor) ends every thread the pool started; jobs still
// queued are dropped. The agent's pool runs for the whole process.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "common/error.h"
#include "common/mutex.h"

namespace korva::pool {

// A queue between threads with a fixed capacity, like a channel: Send waits
// while it is full; with capacity 0 Send waits until a receiver has taken
// the value. Once closed, Send and Receive return at once (false, none)
// and what was queued is dropped.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool Send(T value) {
    korva::MutexLock lock(&mu_);
    mu_.Await(korva::Condition(this, &Channel::CanSend));
    if (closed_) return false;
    items_.push_back(std::move(value));
    const std::uint64_t mine = ++sent_;
    if (capacity_ == 0) {
      Sent sent{this, mine};
      mu_.Await(korva::Condition(&Channel::Taken, &sent));
    }
    return true;
  }

  // Queues without waiting; false when full or closed. An unbuffered
  // channel takes nothing this way.
  bool TrySend(T value) {
    korva::MutexLock lock(&mu_);
    if (closed_ || capacity_ == 0 || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    ++sent_;
    return true;
  }

  // The next value; waits while the channel is empty. None once closed.
  std::optional<T> Receive() {
    korva::MutexLock lock(&mu_);
    mu_.Await(korva::Condition(this, &Channel::CanReceive));
    if (closed_) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    ++received_;
    return value;
  }

  void Close() {
    korva::MutexLock lock(&mu_);
    closed_ = true;
    items_.clear();
  }

  std::size_t Size() const {
    korva::MutexLock lock(&mu_);
    return items_.size();
  }

 private:
  struct Sent {
    Channel* channel;
    std::uint64_t number;  // counted from the first value sent
  };
  // Evaluated by Await, with the mutex held.
  static bool Taken(Sent* s) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    return s->channel->closed_ || s->channel->received_ >= s->number;
  }
  bool CanSend() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    // An unbuffered channel holds one value at a time, until it is taken.
    return closed_ || items_.size() < (capacity_ == 0 ? 1 : capacity_);
  }
  bool CanReceive() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return closed_ || !items_.empty(); }

  const std::size_t capacity_;
  mutable korva::Mutex mu_;
  std::deque<T> items_ ABSL_GUARDED_BY(mu_);
  std::uint64_t sent_ ABSL_GUARDED_BY(mu_) = 0;
  std::uint64_t received_ ABSL_GUARDED_BY(mu_) = 0;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

// One unit of work: whatever the work function understands.
struct Job {
  std::any Payload;
};

using JobFunc = std::function<Status(const Job&)>;
using JobChannel = Channel<Job>;
// Where idle workers announce themselves, each by its own job queue: the
// dispatcher's `WorkerPool`.
using IdleWorkers = Channel<std::shared_ptr<JobChannel>>;

// One worker: announces its job queue in the pool when idle, runs the job
// it is handed, and again.
class Worker {
 public:
  Worker(std::shared_ptr<IdleWorkers> worker_pool, std::size_t job_count, JobFunc job_func);
  ~Worker();  // stops the worker and waits for the job it runs
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the worker's loop on a thread of its own and returns.
  void Start();
  // Ends the loop after the job that runs now, if any.
  void Stop();

 private:
  void Loop();

  std::shared_ptr<IdleWorkers> WorkerPool;
  // The worker's own queue; closing it is the worker's quit signal.
  std::shared_ptr<JobChannel> JobChannel_;
  JobFunc jobFunc;
  std::thread thread_;
};

// Starts `work` on a detached thread of its own; throws std::system_error
// when no thread can be made.
using Spawn = std::function<void(std::function<void()> work)>;
void SpawnDetached(std::function<void()> work);

class Dispatcher {
 public:
  // `max_workers` and `job_count` are at least 1 (smaller values count as 1).
  // `spawn` starts the threads that wait for a worker; when it can't (the
  // process is out of threads), the dispatch thread waits for the worker
  // itself and the jobs behind it wait in the queue.
  Dispatcher(std::size_t max_workers, std::size_t job_count, JobFunc worker_fun,
             Spawn spawn = SpawnDetached);
  ~Dispatcher();  // Stop
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Starts the workers and the dispatch thread; returns at once. Once only.
  void Run();

  // Queues a job; waits while the input queue is full. False once stopped.
  bool Add(Job job);
  // Queues a job unless the input queue is full; false then (or stopped).
  bool TryAdd(Job job);
  // Jobs in the input queue, not yet taken by the dispatch thread.
  std::size_t Queued() const { return JobQueue->Size(); }

  // Ends the dispatch thread, the threads waiting for a worker and the
  // workers (after their current jobs); queued jobs are dropped.
  void Stop();

 private:
  void dispatch();
  void HandOver(Job job);  // to the next idle worker

  const std::size_t maxWorkers;
  const std::size_t jobCount;
  const JobFunc workerFun;
  const Spawn spawn_;
  std::shared_ptr<IdleWorkers> WorkerPool;
  std::shared_ptr<JobChannel> JobQueue;

  std::vector<std::unique_ptr<Worker>> workers_;
  std::thread dispatcher_;

  // Threads that wait for an idle worker, one per job (several workers).
  korva::Mutex mu_;
  int waiting_ ABSL_GUARDED_BY(mu_) = 0;
  bool NoneWaiting() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return waiting_ == 0; }
};

}  // namespace korva::pool
