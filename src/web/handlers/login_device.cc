/*
 * Turns the console's captcha, login, device and account requests into calls on the API client and
 * the device service held in deps. Login puts the caller's identity into the session with
 * SaveUserInfo; InitDevice, ListDevices, DeviceOSVerdict and Info read it back with GetUserInfo
 * and pass its token on to the services. A failed Result or Status is logged and ends the handler
 * with its answer, so the code after each check may use the value. The functions keep nothing
 * between requests: what lasts lives in the session and in the services.
 */
#include "web/handlers/login_device.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cstddef>
#include <utility>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <glog/logging.h>

#include "common/json.h"
#include "common/platform.h"
#include "common/response.h"
#include "config/config.h"
#include "web/binding.h"
#include "web/handlers/handler_support.h"
#include "web/identity.h"

namespace korva::web::handlers {
namespace {

namespace bj = boost::json;

constexpr char kClientType[] = "humanViaDevice";
constexpr char kTenantAdminRole[] = "tenant:admin";
// The verdict looks at this many of the user's devices.
constexpr std::int64_t kVerdictDevices = 100;

// Fields pairs each wire name with its member, and Bind fills the members through it. The names
// that must be present are not marked here but listed at the Bind call, so a new mandatory field
// needs a change in both places.
struct LoginRequest {
  std::string Username, Password, CaptchaId, CaptchaValue, DeviceUUID;

  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("username", s.Username);
    v("password", s.Password);
    v("captcha_id", s.CaptchaId);
    v("captcha_value", s.CaptchaValue);
    v("device_uuid", s.DeviceUUID);  // accepted, not used
  }
};

struct InitDeviceRequest {
  std::string DeviceUUID;

  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("device_uuid", s.DeviceUUID);
  }
};

void Internal(Context& c, std::string message) {
  Answer(c, Error(code::kInternal, std::move(message)));
}

// The three parts are joined without a separator: "linux", "debian" and "12" give "linuxdebian12".
// The text serves only for comparing, so both sides in DeviceOSVerdict have to be built here, in
// the same order.
std::string OsText(const std::string& platform, const std::string& family,
                   const std::string& version) {
  return platform + family + version;
}

}  // namespace

LoginDeviceDeps DefaultLoginDeviceDeps() {
  LoginDeviceDeps d;
  d.api = &apiserver::DefaultApiServerService();
  d.device = services::DefaultDeviceService();
  d.api_server_address = [] { return config::Instance().Get().Server.ApiServer; };
  d.platform = [] { return GetPlatformInfo(); };
  return d;
}

// Only the scheme, the host and a written port are copied over, so user info, path and query drop
// out by not being mentioned. A port of 8443 stays in the result as ":8443". Login hands the
// result to the browser as "apiServer".
Result<std::string> ApiServerOrigin(const std::string& address) {
  auto url = boost::urls::parse_uri_reference(address);
  if (!url) return Error(code::kInternal, "api server address: " + url.error().message());
  std::string origin(url->scheme());
  origin += "://";
  origin += url->encoded_host_and_port();
  return origin;
}

std::string NewSessionKey() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of text and the closing NUL that uuid_unparse_lower writes. The explicit length
  // in the return below leaves the NUL out of the string.
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

void GenerateCaptcha(Context& c, const LoginDeviceDeps& deps) {
  // An absent captcha is not treated as an error: the answer is still a success, with null as its
  // data, and the client has to check for that.
  std::optional<apiserver::Captcha> captcha = deps.api->GenerateCaptcha();
  bj::value data;  // null when the API server gave nothing
  if (captcha) {
    bj::object o;
    for (const auto& [k, v] : *captcha) o[k] = v;
    data = std::move(o);
  }
  OutToHttp(Response::Success(std::move(data)), c);
}

// The steps build on each other: the account check yields the token and roles, the role check
// decides whether a session may be made, and the session's identity is what gets signed. The
// browser receives the console token only after the last step, so a failure anywhere before it
// answers an error in place of the token.
void Login(Context& c, const LoginDeviceDeps& deps) {
  LoginRequest req;
  // Here Bind's own answer stands, and the handler adds none; InitDevice, by contrast, calls
  // BadParameter after a failed Bind.
  if (Status s =
          Bind(c, req, BindMode::kStrict, {"username", "password", "captcha_id", "captcha_value"});
      !s.ok()) {
    LOG(ERROR) << "[ login ] fail to bind parameter: " << s.error().Errmsg;
    return;  // 400 with no body
  }

  // The UUID comes from the device service, not from the request's device_uuid. The same value
  // goes into the account check and into the device step below, so both speak of one device.
  const std::string device_uuid = deps.device->PossibleDeviceUUID();
  Result<TokenData> login = deps.api->Login(req.Username, req.Password, req.CaptchaId,
                                            req.CaptchaValue, kClientType, device_uuid);
  if (!login.ok()) {
    LOG(ERROR) << "[ login ] fail to login: " << login.error().Errmsg;
    return Answer(c, login.error());
  }
  const std::vector<std::string>& roles = login->Roles;
  // One matching role among several is enough, and the match is exact, including case. The test
  // has to stay ahead of SaveUserInfo: a tenant administrator is turned away before any identity
  // reaches the session.
  if (std::find(roles.begin(), roles.end(), kTenantAdminRole) != roles.end()) {
    return OutToHttp(
        Response{200,
                 "帐号:[" + req.Username +
                     "]是租户管理员不能登录客户端，请在租户管理平台创建子帐号登录客户端。",
                 std::nullopt, 0},
        c);
  }

  // Every login makes a fresh session key, even for the same user. It is stored with the identity,
  // and the update handler later passes it to the upgrade.
  UserInfo user{login->TenantID, login->UserID, login->Token, NewSessionKey()};
  if (Status s = SaveUserInfo(c, user); !s.ok()) {
    LOG(ERROR) << "[ login ] fail to save login authorization";
    return Internal(c, "服务内部错误");
  }

  const ServerEnv* env = c.env();
  // A missing environment is turned into an error Result, so that it and a failed signing share
  // the one check below and env is never dereferenced when null.
  Result<std::string> token = env != nullptr
                                  ? SignToken(LoginClaims(user, env->Now()), env->jwt_secret)
                                  : Result<std::string>(Error(code::kInternal, "no console key"));
  if (!token.ok()) {
    LOG(ERROR) << "[ login ] fail to sign the console token: " << token.error().Errmsg;
    return Internal(c, "服务内部错误");
  }

  // The address is parsed ahead of the device step, so a login with an unusable address ends
  // without calling InitDevice2.
  Result<std::string> origin = ApiServerOrigin(deps.api_server_address());
  if (!origin.ok()) {
    LOG(ERROR) << "[ login ] 登录apiServer解析错误";
    return Internal(c, "登录apiServer解析错误");
  }

  DeviceInfo host;
  // Assigning through the base reference fills just the platform part of the record. The UUID
  // belongs to DeviceInfo itself and is set separately.
  static_cast<PlatformInfo&>(host) = deps.platform();
  // Without a UUID there is no device to initialise, and the login goes on to succeed. With one, a
  // failing InitDevice2 fails the whole login.
  if (!device_uuid.empty()) {
    host.DeviceUUID = device_uuid;
    if (Status s = deps.device->InitDevice2(login->Token, host); !s.ok()) {
      LOG(ERROR) << "[ init device ] fail to init device: " << s.error().Errmsg;
      return Answer(c, s.error());
    }
  }

  bj::object data;
  data["token"] = std::move(*token);
  data["apiServer"] = std::move(*origin);
  OutToHttp(Response::Success(std::move(data)), c);
}

void DeviceStatus(Context& c, const LoginDeviceDeps& deps) {
  bj::object data;
  data["inited"] = deps.device->IsOK();
  data["device_uuid"] = deps.device->PossibleDeviceUUID();
  OutToHttp(Response::Success(std::move(data)), c);
}

// Unlike Login, this takes the UUID from the request and the token from the session, so it works
// only for a caller who has logged in. Bind gets no list of required names here.
void InitDevice(Context& c, const LoginDeviceDeps& deps) {
  InitDeviceRequest req;
  if (Status s = Bind(c, req, BindMode::kStrict); !s.ok()) {
    LOG(ERROR) << "[ init device ] fail to bind parameter: " << s.error().Errmsg;
    return BadParameter(c);
  }
  DeviceInfo host;
  static_cast<PlatformInfo&>(host) = deps.platform();
  host.DeviceUUID = req.DeviceUUID;
  UserInfo user = GetUserInfo(c);
  if (Status s = deps.device->InitDevice(user.Token, host); !s.ok()) {
    LOG(ERROR) << "[ init device ] fail to init device: " << s.error().Errmsg;
    return Answer(c, s.error());
  }
  OutToHttp(Response::Success(), c);
}

void ListDevices(Context& c, const LoginDeviceDeps& deps) {
  Result<PagiNator> page = BindPaging(c);
  if (!page.ok()) {
    LOG(ERROR) << "[ list-devices ] parameter error: " << page.error().Errmsg;
    return BadParameter(c);
  }
  UserInfo user = GetUserInfo(c);
  // Offset and Limit select one page, while the answer also carries TotalCount, so the client can
  // work out how many pages there are.
  Result<List<Device>> devices =
      deps.api->GetDevices(user.Token, user.UserID, page->Offset, page->Limit);
  if (!devices.ok()) {
    LOG(ERROR) << "[ list-devices ] fail to get devices from api-server: "
               << devices.error().Errmsg;
    return Answer(c, devices.error());
  }
  OutToHttp(Response::Success(json::ToJsonArray(devices->Data), devices->TotalCount), c);
}

// Compares the system recorded at the API server for this device with the one the host reports
// now. It answers "YES" only when platform, family and version joined together are equal.
void DeviceOSVerdict(Context& c, const LoginDeviceDeps& deps) {
  UserInfo user = GetUserInfo(c);
  Result<List<Device>> devices = deps.api->GetDevices(user.Token, user.UserID, 0, kVerdictDevices);
  if (!devices.ok()) {
    LOG(ERROR) << "[ list-devices ] fail to get devices from api-server: "
               << devices.error().Errmsg;
    return Answer(c, devices.error());
  }
  const std::string uuid = deps.device->PossibleDeviceUUID();
  // Stays empty when none of the devices looked at has this UUID. A host that reports any system
  // text then gets "NO", the same as for a changed system.
  std::string recorded;
  // Caps the loop even if the server returns more than it was asked for: 250 devices give 100, 3
  // give 3. The cast is needed because std::min wants both arguments of one type.
  const std::size_t seen =
      std::min(devices->Data.size(), static_cast<std::size_t>(kVerdictDevices));
  for (std::size_t i = 0; i < seen; ++i) {
    const Device& d = devices->Data[i];
    if (d.DeviceUuid == uuid) {
      recorded = OsText(d.OsPlatform, d.OsFamily, d.OsVersion);
      break;
    }
  }
  PlatformInfo host = deps.platform();
  bj::object data;
  data["system"] = "linux";
  data["verdict"] = recorded == OsText(host.OsPlatform, host.OsFamily, host.OsVersion) ? "YES"
                                                                                       : "NO";
  OutToHttp(Response::Success(std::move(data)), c);
}

// Combines three sources: the account from the API server, the bound device from the device
// service and the host name from the platform record. The first two can fail, and either failure
// replaces the whole answer, so no partial data goes out.
void Info(Context& c, const LoginDeviceDeps& deps) {
  UserInfo user = GetUserInfo(c);
  // The korva:: prefix selects the account record with the name and storage figures; the plain
  // UserInfo above is the session's identity.
  Result<korva::UserInfo> account = deps.api->GetUser(user.Token, user.UserID);
  if (!account.ok()) {
    LOG(ERROR) << "[ info ] fail to query user[" << user.UserID << "] info";
    return Answer(c, account.error());
  }
  Result<services::DeviceInfo> device = deps.device->GetDevice();
  if (!device.ok()) {
    LOG(ERROR) << "[ info ] fail to query device info: " << device.error().Errmsg;
    return Answer(c, device.error());
  }
  bj::object data;
  data["username"] = account->Username;
  data["storage_size"] = account->StorageSize;
  data["used_size"] = account->UsedStorageSize;
  data["hostname"] = deps.platform().Hostname;
  data["device_uuid"] = device->DeviceUUID;
  data["client_version"] = kInfoClientVersion;
  data["git_rev"] = kInfoGitRev;
  OutToHttp(Response::Success(std::move(data)), c);
}

}  // namespace korva::web::handlers
