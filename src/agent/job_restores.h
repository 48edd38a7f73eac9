// The job facade's restorations, run by browse's restore manager.
//
//   auto restores = std::make_unique<agent::JobRestores>(
//       agent::RestoreOptions{.listener = hub.RestoreListener(), .tool = {}});
//   services::JobServiceImpl jobs(api, device, remove, std::move(restores));
//
// Destroying it waits for the restorations it started.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "browse/restore.h"
#include "jobs/job_service.h"

namespace korva::agent {

// Where restorations report and how they run restic.
struct RestoreOptions {
  // Receives every restoration's records as JSON with the session key of
  // the console that asked for it (the websocket hub's restore listener).
  std::function<void(const std::string& session_key, const boost::json::value& progress)> listener;
  services::RestoreTool tool;  // real restic when left unset
};

class JobRestores : public services::SnapshotRestores {
 public:
  explicit JobRestores(RestoreOptions options);

  Status Start(std::int64_t task_id, const std::string& session_key, const std::string& snapshot_id,
               const std::string& target, const std::string& backup_type,
               const services::Repo& repo, const std::vector<std::string>& paths) override;
  Status Stop(std::int64_t task_id, const std::string& session_key) override;
  Result<boost::json::object> Last(std::int64_t task_id, const std::string& session_key) override;

 private:
  std::function<void(const std::string&, const boost::json::value&)> listener_;
  services::RestoreManager manager_;
};

}  // namespace korva::agent
