/*
 * Carries a kind and a value through the thread pool to the handler registered for that kind.
 * AddDispatcher and TryAddDispatcher wrap the pair in a pool job, and handlerMsg unwraps it on a
 * pool thread and looks the handler up.
 */
#include "maintenance/processor.h"

#include <atomic>
#include <thread>

#include <glog/logging.h>

namespace korva::services {
namespace {

std::atomic<ProcessorService*> g_default{nullptr};

std::int64_t JobCount(std::int64_t job) {
  if (job > 0) return job;
  // hardware_concurrency may return 0 when the number is unknown, hence the fallback to 1. On a
  // host reporting 8, a job of 0 gives 8.
  const unsigned cpus = std::thread::hardware_concurrency();
  return cpus > 0 ? cpus : 1;
}

}  // namespace

ProcessorService* DefaultProcessorService() { return g_default.load(); }
void SetDefaultProcessorService(ProcessorService* service) { g_default.store(service); }

ProcessorServiceImpl::ProcessorServiceImpl(std::int64_t worker, std::int64_t job, pool::Spawn spawn)
    : worker_(worker > 0 ? worker : 1), job_(JobCount(job)) {
  // Handlers run on the pool's threads and read the map only; it is
  // written before the first message can arrive (Regist's contract).
  dispatcher_ = std::make_unique<pool::Dispatcher>(
      static_cast<std::size_t>(worker_), static_cast<std::size_t>(job_),
      [this](const pool::Job& j) { return handlerMsg(j); }, std::move(spawn));
  dispatcher_->Run();
}

// Stops the pool while handlerFunc still exists, because the work function reaches the map through
// `this`.
ProcessorServiceImpl::~ProcessorServiceImpl() { dispatcher_->Stop(); }

void ProcessorServiceImpl::AddDispatcher(DispatchType kind, std::any value) {
  (void)dispatcher_->Add(pool::Job{handleProcessor{kind, std::move(value)}});
}

bool ProcessorServiceImpl::TryAddDispatcher(DispatchType kind, std::any value) {
  return dispatcher_->TryAdd(pool::Job{handleProcessor{kind, std::move(value)}});
}

void ProcessorServiceImpl::Regist(DispatchType kind, processFunc handler) {
  handlerFunc[kind] = std::move(handler);
}

Status ProcessorServiceImpl::handlerMsg(const pool::Job& job) {
  // The pointer form of any_cast yields null for another payload type instead of throwing.
  const handleProcessor* msg = std::any_cast<handleProcessor>(&job.Payload);
  if (msg == nullptr) {
    LOG(WARNING) << "failed pool dispatcher job not exist";
    return FromError("pool dispatcher job not exist");
  }
  auto handler = handlerFunc.find(msg->id);
  if (handler == handlerFunc.end()) return OkStatus();
  // A handler's error ends here in the log; the pool still gets OK.
  if (Status s = handler->second(msg->data); !s.ok()) {
    LOG(ERROR) << "failed pool dispatcher handler job-id:" << msg->id
               << " error:" << s.error().Errmsg;
  }
  return OkStatus();
}

}  // namespace korva::services
