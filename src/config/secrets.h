// The installation's own secrets: the console token key, the session cookie
// key and the AES key that seals the device's private key.
//
// Each comes from its environment variable when set, else from
// "secrets.ini" beside the configuration file (section "secrets"). A missing
// file is created with fresh random values and mode 0600.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/error.h"

namespace korva::config {

struct Secrets {
  std::string JwtSecret;
  std::string SessionSecret;
  std::string RepoAesKey;
};

inline constexpr char kJwtSecretEnv[] = "KORVANEST_JWT_SECRET";
inline constexpr char kSessionSecretEnv[] = "KORVANEST_SESSION_SECRET";
inline constexpr char kRepoAesKeyEnv[] = "KORVANEST_REPO_AES_KEY";

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> GetEnv(const char* name);

// Path of secrets.ini for a configuration file path.
std::string SecretsPath(const std::string& config_path);

// Loads (creating the file when missing) and checks the secrets. The error
// names the setting that is wrong, never its value.
Result<Secrets> LoadSecrets(const std::string& config_path, const EnvLookup& env = GetEnv);

// The secrets loaded at start; empty until then.
const Secrets& InstallationSecrets();
void SetInstallationSecrets(Secrets s);

}  // namespace korva::config
