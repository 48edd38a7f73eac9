// Runs in these tests share the agent's process-wide objects, which the
// tests set and look at.
#pragma once

#include "activity/activity_gate.h"
#include "activity/repo_activity.h"
#include "device/device_values.h"
#include "jobs/job_runner.h"
#include "jobs/task_manager.h"

namespace korva::services {

inline void UseTheAgentsSharedObjects(JobRunnerEnv& env) {
  env.gate = &DefaultActivityGate();
  env.activity = &DefaultRepoActivity();
  env.account = &DefaultAccountValues();
  env.running = &SyncRunJobs();
  env.deleting = &SyncDeleteJobs();
}

}  // namespace korva::services
