// A bound device for tests of what runs on it (backups, restores): its
// identity and repository record are fields the test sets, reinstalls are
// counted, and everything else answers an error.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "common/mutex.h"
#include "device/device_service.h"

namespace korva::testing {

class StubDevice : public services::DeviceService {
 public:
  // A repository record with a password and the S3v4 signature.
  static services::Repo RepoAt(std::string endpoint, std::string password = "pw") {
    services::Repo r;
    r.Endpoint = std::move(endpoint);
    r.Password = std::move(password);
    r.SignatureType = "S3v4";
    return r;
  }

  explicit StubDevice(Result<services::Repo> repo) : repo(std::move(repo)) {}

  // What GetDevice and RepoConfig answer; set before the device is used.
  Result<services::DeviceInfo> device = services::DeviceInfo{"tok", "dev-1"};
  Result<services::Repo> repo;

  std::vector<std::int64_t> reinstalled() {
    MutexLock lock(&mu_);
    return reinstalled_;
  }

  Result<services::DeviceInfo> GetDevice() override { return device; }
  Result<services::Repo> RepoConfig() override { return repo; }
  Status reInstallJob(std::int64_t job_id) override {
    MutexLock lock(&mu_);
    reinstalled_.push_back(job_id);
    return OkStatus();
  }
  bool IsOK() override { return true; }
  std::string PossibleDeviceUUID() override { return "dev-1"; }

  Status InitDevice(const std::string&, const korva::DeviceInfo&) override { return Unused(); }
  Status InitDevice2(const std::string&, const korva::DeviceInfo&) override { return Unused(); }
  Status AddOrDeleteJob(const TbBackupJob&) override { return Unused(); }
  Result<TaskResult> runJob(const std::string&, std::int64_t) override { return Unused(); }
  Result<std::string> jobStatus(std::int64_t) override { return Unused(); }
  Status deleteJob(std::int64_t) override { return Unused(); }
  Result<TaskResult> task(std::int64_t) override { return Unused(); }

 private:
  static Error Unused() { return Error(code::kInternal, "not used here"); }

  Mutex mu_;
  std::vector<std::int64_t> reinstalled_ ABSL_GUARDED_BY(mu_);
};

}  // namespace korva::testing
