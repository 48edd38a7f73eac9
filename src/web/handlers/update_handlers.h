// Client updates: the handlers of GET /v1/update/check (the newest
// published client and its package address for an operating-system
// family) and POST /v1/updates (install a package: the update service
// downloads it, hands it to the upgrader and ends the agent, reporting to
// the caller's websocket).
//
// The console's route table (routes.h) binds them to their deps:
//
//   web::handlers::UpdateCheck(c, web::handlers::DefaultUpdateDeps());
#pragma once

#include "apiserver/api_server_service.h"
#include "device/device_service.h"
#include "update/update.h"
#include "web/console.h"
#include "web/context.h"

namespace korva::web::handlers {

// What the handlers talk to; all must outlive the console.
struct UpdateDeps {
  apiserver::ApiServerService* api = nullptr;
  services::DeviceService* device = nullptr;
  services::UpdateService* updates = nullptr;
};

// The process-wide services; the update service must have been set.
UpdateDeps DefaultUpdateDeps();

// Query "os_family" (required): "darwin" and "windows" (exactly) choose
// those packages, anything else the Linux one. A bound device is needed.
// Answers {"version_number", "package_url"}, both empty when the server
// publishes nothing.
void UpdateCheck(Context& c, const UpdateDeps& deps);
// "file_url" (required): starts installing that package.
void Updates(Context& c, const UpdateDeps& deps);

}  // namespace korva::web::handlers
