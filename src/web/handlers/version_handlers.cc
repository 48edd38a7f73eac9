/*
 * Answers which versions of one path a job's runs hold. The id and path are checked before any
 * service is used; then the device's token is put into a callback that fetches the job's tasks
 * page by page, and the versions service searches with it. The service's error or its JSON is
 * passed on as the answer.
 */
#include "web/handlers/version_handlers.h"

#include <string>
#include <string_view>

#include <glog/logging.h>

#include "absl/strings/escaping.h"
#include "common/response.h"
#include "web/handlers/handler_support.h"
#include "web/handlers/job_handlers.h"

namespace korva::web::handlers {

VersionDeps DefaultVersionDeps() {
  return VersionDeps{services::DefaultFileVersions(), services::DefaultJobService(),
                     services::DefaultDeviceService()};
}

void JobVersions(Context& c, const VersionDeps& deps) {
  constexpr std::string_view kTag = "[ versions ]";
  std::string_view raw = c.Param("id");
  Result<std::int64_t> id = ParseId(raw);
  if (!id.ok()) {
    LOG(ERROR) << kTag << " parameter error: id[" << raw << "]: " << id.error().Errmsg;
    return BadParameter(c);
  }
  const std::string path = c.DefaultQuery("path");
  // The empty test must come first, because front() is undefined on an empty string.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    LOG(ERROR) << kTag << " parameter error: path is no absolute path without NUL: \""
               << absl::CEscape(path) << "\"";
    return BadParameter(c);
  }
  Result<services::DeviceInfo> device = deps.device->GetDevice();
  if (!device.ok()) {
    LOG(ERROR) << kTag << " device error: " << device.error().Errmsg;
    return Answer(c, device.error());
  }
  // The token is copied into the callback but deps is held by reference, so the callback must not
  // be used after deps is gone. The job id is a parameter and comes from whoever calls it.
  services::TaskPages tasks = [&deps, token = device->BearerToken](
                                  std::int64_t job, std::int64_t page, std::int64_t per_page) {
    return deps.jobs->Tasks(token, job, page, per_page);
  };
  Result<services::PathVersions> versions = deps.versions->Versions(tasks, *id, path);
  if (!versions.ok()) {
    LOG(ERROR) << kTag << " job[" << *id << "] path[" << absl::CEscape(path)
               << "]: " << versions.error().Errmsg;
    return Answer(c, versions.error());
  }
  OutToHttp(Response::Success(versions->ToJson()), c);
}

}  // namespace korva::web::handlers
