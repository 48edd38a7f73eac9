// Jobs, tasks and restores: the handlers of GET /v1/jobs, POST /v1/job,
// GET, PUT and DELETE /v1/job/:id, POST /v1/job/:id/run,
// GET /v1/job/:id/tasks, GET and DELETE /v1/task/:id, POST /v1/restore and
// GET and DELETE /v1/restore/:id (a task's restore: its last record, and
// stopping it; only the console session that started it sees it).
//
// They keep nothing between requests: each checks its parameters, asks the
// device service for the device's token and uuid where the API server is
// involved, and calls the job facade. A job deleted while its backup runs
// is not deleted: it is marked in the deletion set, the run stops at its
// next tick, and a repeated request then deletes it.
//
// The console's route table (routes.h) binds them to their deps:
//
//   web::handlers::ListJobs(c, web::handlers::DefaultJobHandlerDeps());
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "device/device_service.h"
#include "jobs/job_service.h"
#include "jobs/task_manager.h"
#include "web/console.h"
#include "web/context.h"

namespace korva::web::handlers {

// What the handlers talk to; all must outlive the console.
struct JobHandlerDeps {
  services::JobService* jobs = nullptr;
  services::DeviceService* device = nullptr;
  // Jobs whose backup runs, and jobs marked for deletion.
  services::JobIdSet* running = nullptr;
  services::JobIdSet* deleting = nullptr;
};

// The process-wide job facade, device service and job id sets. The
// services must have been started.
JobHandlerDeps DefaultJobHandlerDeps();

void ListJobs(Context& c, const JobHandlerDeps& deps);
void CreateJob(Context& c, const JobHandlerDeps& deps);
void GetJob(Context& c, const JobHandlerDeps& deps);
void RunJob(Context& c, const JobHandlerDeps& deps);
void UpdateJob(Context& c, const JobHandlerDeps& deps);
void DeleteJob(Context& c, const JobHandlerDeps& deps);
void ListTasks(Context& c, const JobHandlerDeps& deps);
void GetTask(Context& c, const JobHandlerDeps& deps);
void DeleteTask(Context& c, const JobHandlerDeps& deps);
void Restore(Context& c, const JobHandlerDeps& deps);
void GetRestore(Context& c, const JobHandlerDeps& deps);
void StopRestore(Context& c, const JobHandlerDeps& deps);

// A path id: base-10, signed 64-bit, an optional leading sign and nothing
// else. The error says why ("invalid syntax" or "value out of range").
Result<std::int64_t> ParseId(std::string_view text);

}  // namespace korva::web::handlers
