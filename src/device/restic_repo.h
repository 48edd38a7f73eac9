// The repository credentials as restic's environment wants them.
#pragma once

#include "config/config.h"
#include "restic/restic.h"

namespace korva::services {

inline restic::Repo ToolRepo(const config::RepoSection& repo) {
  restic::Repo r;
  r.Endpoint = repo.Endpoint;
  r.Password = repo.Password;
  r.AccessKey = repo.AccessKey;
  r.SecretKey = repo.SecretKey;
  r.SignatureType = repo.SignatureType;
  r.Setting.Proxy = repo.Setting.Proxy;
  r.Setting.CpuNumber = repo.Setting.CpuNumber;
  return r;
}

}  // namespace korva::services
