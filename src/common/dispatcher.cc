#include "common/dispatcher.h"

#include <algorithm>
#include <exception>
#include <thread>

#include <glog/logging.h>

namespace korva::pool {

// ------------------------------------------------------------------- Worker

Worker::Worker(std::shared_ptr<IdleWorkers> worker_pool, std::size_t job_count, JobFunc job_func)
    : WorkerPool(std::move(worker_pool)),
      JobChannel_(std::make_shared<JobChannel>(std::max<std::size_t>(job_count, 1))),
      jobFunc(std::move(job_func)) {}

Worker::~Worker() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void Worker::Start() {
  thread_ = std::thread([this] { Loop(); });
}

void Worker::Stop() {
  // The worker waits either in the pool (to announce itself; the pool's
  // owner closes it) or on its own queue.
  JobChannel_->Close();
}

void Worker::Loop() {
  for (;;) {
    if (!WorkerPool->Send(JobChannel_)) return;
    std::optional<Job> job = JobChannel_->Receive();
    if (!job) return;  // quit
    (void)jobFunc(*job);
  }
}

// --------------------------------------------------------------- Dispatcher

void SpawnDetached(std::function<void()> work) { std::thread(std::move(work)).detach(); }

Dispatcher::Dispatcher(std::size_t max_workers, std::size_t job_count, JobFunc worker_fun,
                       Spawn spawn)
    : maxWorkers(std::max<std::size_t>(max_workers, 1)),
      jobCount(std::max<std::size_t>(job_count, 1)),
      workerFun(std::move(worker_fun)),
      spawn_(spawn ? std::move(spawn) : Spawn(SpawnDetached)),
      WorkerPool(std::make_shared<IdleWorkers>(maxWorkers)),
      JobQueue(std::make_shared<JobChannel>(jobCount)) {}

Dispatcher::~Dispatcher() { Stop(); }

void Dispatcher::Run() {
  for (std::size_t i = 0; i < maxWorkers; ++i) {
    workers_.push_back(std::make_unique<Worker>(WorkerPool, jobCount, workerFun));
    workers_.back()->Start();
  }
  dispatcher_ = std::thread([this] { dispatch(); });
}

bool Dispatcher::Add(Job job) { return JobQueue->Send(std::move(job)); }

bool Dispatcher::TryAdd(Job job) { return JobQueue->TrySend(std::move(job)); }

void Dispatcher::dispatch() {
  for (;;) {
    std::optional<Job> job = JobQueue->Receive();
    if (!job) return;
    if (maxWorkers == 1) {
      HandOver(std::move(*job));
      continue;
    }
    {
      korva::MutexLock lock(&mu_);
      ++waiting_;
    }
    // Kept here until a thread has it: a thread that can't be made leaves
    // the job to this one.
    auto pending = std::make_shared<Job>(std::move(*job));
    try {
      spawn_([this, pending] {
        HandOver(std::move(*pending));
        korva::MutexLock lock(&mu_);
        --waiting_;
      });
    } catch (const std::exception& e) {
      LOG(WARNING) << "[ pool ] no thread to wait for a worker (" << e.what()
                   << "): the job waits for one here";
      {
        korva::MutexLock lock(&mu_);
        --waiting_;
      }
      HandOver(std::move(*pending));
    }
  }
}

void Dispatcher::HandOver(Job job) {
  std::optional<std::shared_ptr<JobChannel>> idle = WorkerPool->Receive();
  if (idle) (void)(*idle)->Send(std::move(job));
}

void Dispatcher::Stop() {
  JobQueue->Close();
  WorkerPool->Close();
  if (dispatcher_.joinable()) dispatcher_.join();
  {
    // The waiting threads return once the pool is closed; they use this
    // object until they have counted themselves out.
    korva::MutexLock lock(&mu_);
    mu_.Await(korva::Condition(this, &Dispatcher::NoneWaiting));
  }
  workers_.clear();  // stops and joins each
}

}  // namespace korva::pool
