/*
 * Looks up the published client package and starts an upgrade to a given one. UpdateCheck asks the
 * API server with the device's own token, while Updates acts for the signed-in user, with the
 * token and session key from the session. The two share no state: the client takes the package
 * address from the first answer and may send it back as "file_url".
 */
#include "web/handlers/update_handlers.h"

#include <boost/json.hpp>
#include <glog/logging.h>

#include "common/response.h"
#include "web/binding.h"
#include "web/handlers/handler_support.h"
#include "web/identity.h"

namespace korva::web::handlers {
namespace {

struct CheckRequest {
  std::string OsFamily;

  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("os_family", s.OsFamily);
  }
};

struct UpdatesRequest {
  std::string FileUrl;

  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("file_url", s.FileUrl);
  }
};

}  // namespace

// The braces fill UpdateDeps by position, so the order here has to follow the order of its fields.
UpdateDeps DefaultUpdateDeps() {
  return UpdateDeps{&apiserver::DefaultApiServerService(), services::DefaultDeviceService(),
                    services::DefaultUpdateService()};
}

void UpdateCheck(Context& c, const UpdateDeps& deps) {
  CheckRequest req;
  if (Status s = Bind(c, req, BindMode::kStrict, {"os_family"}); !s.ok()) {
    LOG(ERROR) << "[ check update ] parameter error: " << s.error().Errmsg;
    return BadParameter(c);
  }
  // The device record supplies the bearer token for CheckUpdate, so a failure here ends the
  // request before the API server is asked.
  Result<services::DeviceInfo> device = deps.device->GetDevice();
  if (!device.ok()) {
    LOG(ERROR) << "[ check update ] fail to get device info: " << device.error().Errmsg;
    return Answer(c, device.error());
  }
  Result<TbClientVersion> version = deps.api->CheckUpdate(device->BearerToken);
  if (!version.ok()) {
    LOG(ERROR) << "[ check update ] fail to check update on device[" << device->DeviceUUID
               << "] error: " << version.error().Errmsg;
    return Answer(c, version.error());
  }
  // The comparison is case-sensitive: "windows" picks the Windows package, while "Windows" or
  // "freebsd" falls through to the Linux one. The reference points into version, which lives until
  // the answer is written.
  const std::string& url = req.OsFamily == "darwin"    ? version->DarwinPackage
                           : req.OsFamily == "windows" ? version->WindowsPackage
                                                       : version->LinuxPackage;
  boost::json::object data;
  data["version_number"] = version->VersionNumber;
  data["package_url"] = url;
  OutToHttp(Response::Success(std::move(data)), c);
}

void Updates(Context& c, const UpdateDeps& deps) {
  UpdatesRequest req;
  if (Status s = Bind(c, req, BindMode::kStrict, {"file_url"}); !s.ok()) {
    LOG(ERROR) << "updates params error: " << s.error().Errmsg;
    return BadParameter(c);
  }
  UserInfo user = GetUserInfo(c);
  const std::string device_uuid = deps.device->PossibleDeviceUUID();
  // The session key is the one Login made for this session, so the upgrade is tied to the caller's
  // login and not just to the user.
  if (Status s = deps.updates->Upgrade(user.SessionKey, device_uuid, req.FileUrl, user.Token);
      !s.ok()) {
    LOG(ERROR) << "client upgrade fail error: " << s.error().Errmsg;
    return Answer(c, s.error());
  }
  OutToHttp(Response::Success(), c);
}

}  // namespace korva::web::handlers
