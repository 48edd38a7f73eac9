// The message processor: slow background work that callers hand over and
// don't wait for. A message is a kind and a value; the pool's workers call
// the handler registered for the kind.
//
// The agent registers one kind, kSnapshotRemoval: the value is the
// TaskResult of a deleted task whose snapshot goes from the repository.
//
// Thread-safety: AddDispatcher and TryAddDispatcher may be called from any
// thread. Regist is meant for set-up, before messages arrive.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "common/dispatcher.h"
#include "common/error.h"

namespace korva::services {

using DispatchType = int;
inline constexpr DispatchType kSnapshotRemoval = 1;

using processFunc = std::function<Status(const std::any&)>;

// What a pool job carries.
struct handleProcessor {
  DispatchType id = 0;
  std::any data;
};

class ProcessorService {
 public:
  virtual ~ProcessorService() = default;
  // Queues a message; waits while the queue is full.
  virtual void AddDispatcher(DispatchType kind, std::any value) = 0;
  // Queues a message unless the queue is full; false then.
  virtual bool TryAddDispatcher(DispatchType kind, std::any value) = 0;
  // Registers (or replaces) the handler of a kind.
  virtual void Regist(DispatchType kind, processFunc handler) = 0;
};

class ProcessorServiceImpl : public ProcessorService {
 public:
  // `worker` below 1 means one worker; `job` below 1 the host's number of
  // logical processors. The workers start at once.
  // `spawn` starts the threads that wait for a worker (the pool's).
  ProcessorServiceImpl(std::int64_t worker, std::int64_t job,
                       pool::Spawn spawn = pool::SpawnDetached);
  ~ProcessorServiceImpl() override;  // stops the pool; queued messages go

  void AddDispatcher(DispatchType kind, std::any value) override;
  bool TryAddDispatcher(DispatchType kind, std::any value) override;
  void Regist(DispatchType kind, processFunc handler) override;

  // The pool's work function: runs the handler of the message's kind. A
  // payload that isn't a message is an error; a kind without handler is
  // dropped; a failing handler is logged. Public for tests.
  Status handlerMsg(const pool::Job& job);

  // Messages queued and not yet taken by the dispatcher.
  std::size_t Queued() const { return dispatcher_->Queued(); }
  std::int64_t workers() const { return worker_; }
  std::int64_t jobs() const { return job_; }

 private:
  std::map<DispatchType, processFunc> handlerFunc;
  std::int64_t worker_, job_;
  std::unique_ptr<pool::Dispatcher> dispatcher_;
};

// The process-wide processor; set once at start.
ProcessorService* DefaultProcessorService();
void SetDefaultProcessorService(ProcessorService* service);

}  // namespace korva::services
