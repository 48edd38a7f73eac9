/*
 * Closes a circle between two objects: the removal queues tasks onto the processor, and the
 * processor hands each one back to the removal through the registered handler.
 */
#include "agent/maintenance.h"

#include <any>
#include <utility>

namespace korva::agent {

std::unique_ptr<Maintenance> MakeMaintenance(const config::PoolSection& pool,
                                             services::SnapshotRemovalOptions options) {
  auto m = std::make_unique<Maintenance>();
  m->processor = std::make_unique<services::ProcessorServiceImpl>(pool.Worker, pool.Job);
  // The callbacks keep plain pointers. They stay valid when the Maintenance pointer is moved,
  // since the objects themselves don't move, but not after it is destroyed.
  services::ProcessorServiceImpl* processor = m->processor.get();
  options.enqueue = [processor](const TaskResult& task) {
    processor->AddDispatcher(services::kSnapshotRemoval, task);
  };
  options.try_enqueue = [processor](const TaskResult& task) {
    return processor->TryAddDispatcher(services::kSnapshotRemoval, task);
  };
  m->removal = std::make_unique<services::SnapshotRemoval>(std::move(options));
  processor->Regist(services::kSnapshotRemoval,
                    [removal = m->removal.get()](const std::any& payload) {
                      return removal->removeTaskSnapshot(payload);
                    });
  return m;
}

}  // namespace korva::agent
