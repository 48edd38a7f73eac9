// Login and the device: the handlers of GET /v1/captcha, POST /v1/login,
// GET /v1/device/status, POST /v1/device/init, GET /v1/devices,
// GET /v1/device/verdict and GET /v1/info.
//
// Login is where a browser user's console identity is made: the API server
// checks the account, the identity goes into the browser's session and comes
// back as a signed console token. Tenant administrators are turned away
// (errcode 200): they must log in with a sub-account.
//
// Each handler is a plain function of the request and its collaborators, so
// tests can hand it fakes; the console's route table (routes.h) binds them
// to their deps:
//
//   web::handlers::Login(c, web::handlers::DefaultLoginDeviceDeps());
#pragma once

#include <functional>
#include <string>

#include "apiserver/api_server_service.h"
#include "common/error.h"
#include "common/records.h"
#include "device/device_service.h"
#include "web/console.h"
#include "web/context.h"

namespace korva::web::handlers {

// Fixed at build time; reported by Info.
inline constexpr char kInfoClientVersion[] = "v1.5.0";
inline constexpr char kInfoGitRev[] = "30d4aec";

// What the handlers talk to. The two services must outlive the console.
struct LoginDeviceDeps {
  apiserver::ApiServerService* api = nullptr;
  services::DeviceService* device = nullptr;
  // The configured API server address (`api-server`), read at each login.
  std::function<std::string()> api_server_address;
  // The host's platform record.
  std::function<PlatformInfo()> platform;
};

// The process-wide API client and device service, the address of the
// process-wide configuration and the host's own platform record. The device
// service must have been started.
LoginDeviceDeps DefaultLoginDeviceDeps();

void GenerateCaptcha(Context& c, const LoginDeviceDeps& deps);
void Login(Context& c, const LoginDeviceDeps& deps);
void DeviceStatus(Context& c, const LoginDeviceDeps& deps);
void InitDevice(Context& c, const LoginDeviceDeps& deps);
void ListDevices(Context& c, const LoginDeviceDeps& deps);
void DeviceOSVerdict(Context& c, const LoginDeviceDeps& deps);
void Info(Context& c, const LoginDeviceDeps& deps);

// "scheme://host[:port]" of an address; path, query and user info dropped.
// Fails when the text is not a URL.
Result<std::string> ApiServerOrigin(const std::string& address);

// A random (version 4) UUID in its 36-character lower-case form.
std::string NewSessionKey();

}  // namespace korva::web::handlers
