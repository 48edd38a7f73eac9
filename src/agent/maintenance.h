// The agent's clean-up of deleted tasks: the removal of their snapshots
// and the message processor whose workers run it, made in the order in
// which they need each other.
#pragma once

#include <memory>

#include "config/config.h"
#include "maintenance/processor.h"
#include "maintenance/snapshot_removal.h"

namespace korva::agent {

struct Maintenance {
  // Declared first so that it goes last: the processor's workers call it.
  std::unique_ptr<services::SnapshotRemoval> removal;
  std::unique_ptr<services::ProcessorServiceImpl> processor;
};

// Makes the processor with the workers and queue of `pool`, then the
// removal with `options`, queueing onto that processor (its enqueue and
// try_enqueue are set here), and registers the removal as the processor's
// handler of kSnapshotRemoval. Nothing is queued before both exist.
std::unique_ptr<Maintenance> MakeMaintenance(const config::PoolSection& pool,
                                             services::SnapshotRemovalOptions options);

}  // namespace korva::agent
