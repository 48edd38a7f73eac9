/*
 * Starts a sandbox server inside the test process, points the agent's configuration at it and logs
 * in, leaving a token for later calls. The order matters: the server's port goes into the
 * configuration file, and the store must have loaded that file before the API client logs in.
 * BindHost uses the token, so it follows a successful Start.
 */
#include "support/sandbox/sandbox_account.h"

#include <filesystem>
#include <fstream>

#include "common/platform.h"
#include "config/config.h"
#include "device/device_service.h"
#include "device/device_values.h"
#include "restic/restic.h"
#include "sandbox/sandbox.h"
#include "support/captcha_login.h"

extern char** environ;

namespace korva::testing {

SandboxAccount::SandboxAccount() = default;
SandboxAccount::~SandboxAccount() = default;

Status SandboxAccount::Start(Options options) {
  sandbox::Options so;
  so.port = 0;
  so.repo = options.repo;
  so.repo_password = options.repo_password;
  so.password = "demo-pass";
  server_ = std::make_unique<sandbox::Sandbox>(so);
  Result<int> port = server_->Start();
  if (!port.ok()) return port.error();
  url_ = "http://127.0.0.1:" + std::to_string(*port);

  {
    // The block closes the stream, and so flushes the file, before the store loads it. A failure
    // to create the folder is not checked here because opening the file then fails too and is
    // caught below.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(options.conf).parent_path(), ec);
    std::ofstream conf(options.conf, std::ios::trunc);
    conf << "[http]\nlisten = 127.0.0.1:0\n[server]\napi-server = " << url_ << "\n"
         << options.extra_conf;
    if (!conf) return Error(code::kInternal, "can't write " + options.conf);
  }
  config::Store& store = config::Instance();  // the API client reads its address here
  store.set_path(options.conf);
  store.SetRepoAesKey("0123456789abcdef");
  if (Status s = store.Init(); !s.ok()) return s;
  api_ = &apiserver::DefaultApiServerService();
  Result<TokenData> login = LoginWithCode(*api_, "demo", "demo-pass");
  if (!login.ok()) return login.error();
  token_ = login->Token;

  services::SetUserStatus("ok");
  // The ll suffix makes the shift 64 bits wide; an int can't be shifted by 40.
  services::SetUserSize(1ll << 40);
  services::SetUserUseSize(0);  // nothing used yet
  return OkStatus();
}

Status SandboxAccount::BindHost(services::DeviceService& device) const {
  DeviceInfo host;
  // Assigns only the PlatformInfo base part of `host`; the fields DeviceInfo adds keep their
  // initial values.
  static_cast<PlatformInfo&>(host) = GetPlatformInfo();
  return device.InitDevice(token_, host);
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  // The environment array ends with a null pointer, not a count.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

process::Finished RunRestic(const std::string& restic, const std::string& repo,
                            const std::string& password, std::vector<std::string> args) {
  process::Options o;
  o.program = restic;
  o.args = std::move(args);
  o.env =
      restic::MergeEnviron(Environ(), {"RESTIC_REPOSITORY=" + repo, "RESTIC_PASSWORD=" + password});
  o.stdout_mode = process::Stream::kCollect;
  o.stderr_mode = process::Stream::kCollect;
  Result<process::Finished> r = process::Run(o);
  // If the run itself fails, the caller gets a default Finished and the error is dropped.
  return r.ok() ? *r : process::Finished{};
}

}  // namespace korva::testing
