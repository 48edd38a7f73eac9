// The sandbox API server handing out a restic repository, this process's
// configuration pointed at it and the demo account logged in: where the
// integration suites of backups, dumps and removals begin.
//
//   testing::SandboxAccount account;
//   ASSERT_TRUE(account.Start({tmp_.Join("repo"), "repo-secret",
//                              tmp_.Join("conf/conf.ini")}).ok());
//   agent::HostDevice svc(config::Instance().Get(), account.api(), ...);
//   ASSERT_TRUE(account.BindHost(svc).ok());
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apiserver/api_server_service.h"
#include "common/error.h"
#include "common/process.h"

namespace korva::sandbox {
class Sandbox;
}
namespace korva::services {
class DeviceService;
}

namespace korva::testing {

class SandboxAccount {
 public:
  struct Options {
    std::string repo;  // an existing restic repository
    std::string repo_password;
    std::string conf;        // the configuration file to write
    std::string extra_conf;  // more configuration lines, appended
  };

  SandboxAccount();
  ~SandboxAccount();  // stops the server

  // Starts the server on a free port, writes and loads the configuration
  // (config::Instance()), logs in as the demo account and gives it a
  // roomy storage, as a heartbeat would have learned.
  Status Start(Options options);

  const std::string& url() const { return url_; }
  apiserver::ApiServerService& api() const { return *api_; }
  // The login's token, what binding the host takes.
  const std::string& token() const { return token_; }

  // Binds this host to the account through `device`.
  Status BindHost(services::DeviceService& device) const;

 private:
  std::unique_ptr<sandbox::Sandbox> server_;
  std::string url_;
  apiserver::ApiServerService* api_ = nullptr;
  std::string token_;
};

// This process's environment as NAME=value lines.
std::vector<std::string> Environ();

// Runs `restic` with `args` on `repo`, output collected; an empty result
// when it can't start.
process::Finished RunRestic(const std::string& restic, const std::string& repo,
                            const std::string& password, std::vector<std::string> args);

}  // namespace korva::testing
