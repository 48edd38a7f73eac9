// The versions of a path among a job's runs: the handler of
// GET /v1/job/:id/versions?path=P.
//
// The job's tasks are read from the API server with the device's token;
// the search over their snapshots, its bounds and its cache are the
// versions service's (browse/versions.h).
//
// The console's route table (routes.h) binds it to its deps:
//
//   web::handlers::JobVersions(c, web::handlers::DefaultVersionDeps());
#pragma once

#include "browse/versions.h"
#include "device/device_service.h"
#include "jobs/job_service.h"
#include "web/context.h"

namespace korva::web::handlers {

// What the handler talks to; all must outlive the console.
struct VersionDeps {
  services::FileVersions* versions = nullptr;
  services::JobService* jobs = nullptr;
  services::DeviceService* device = nullptr;
};

// The process-wide versions service, job facade and device service.
VersionDeps DefaultVersionDeps();

// Path ":id" (the job) and query "path" (absolute, no NUL; its exact
// bytes, UTF-8 or not): answers {"path","versions":[...],"unreadable":N}
// newest first, with "path_bytes" when the path is not UTF-8
// (PathVersions::ToJson). A job id that is no number or a missing,
// relative or NUL-holding path is a parameter error; a path that none of
// the job's snapshots holds answers 404 (errcode 100404).
void JobVersions(Context& c, const VersionDeps& deps);

}  // namespace korva::web::handlers
