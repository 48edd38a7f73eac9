// The agent put together: what main does, step by step.
//
//   config::Store& store = agent::LoadConfigurationOrExit();
//   agent::PrepareHostOrExit(store);
//   agent::tryAutoStartApp();
//   agent::Services& services = agent::BuildServices(store);
//   agent::StartBackgroundWork(services, store.Get());
//   logging::Exit(agent::ServeConsole(services, store.Get()));
//
// BuildServices makes every service with the collaborators it uses, in the
// order they need each other, and publishes the process-wide ones for the
// console's handlers; nothing runs until StartBackgroundWork. The services
// live for the whole process: background threads use them to the end.
#pragma once

#include <memory>

#include "agent/host_device.h"
#include "agent/maintenance.h"
#include "browse/download.h"
#include "browse/explore.h"
#include "browse/listing_ahead.h"
#include "browse/listing_store.h"
#include "browse/snapshot_listing.h"
#include "browse/versions.h"
#include "config/config.h"
#include "jobs/job_service.h"
#include "update/update.h"

namespace korva::agent {

struct Services {
  // Null when the configuration keeps no listing on disk.
  std::unique_ptr<services::ListingStore> kept;
  std::unique_ptr<services::SnapshotListing> listing;
  // Null when the configuration lists no run ahead.
  std::unique_ptr<services::ListingAhead> ahead;
  std::unique_ptr<services::FileVersions> versions;
  std::unique_ptr<services::SnapshotDownloads> downloads;
  std::unique_ptr<services::ExploreServiceImpl> explorer;
  std::unique_ptr<HostDevice> device;
  std::unique_ptr<services::UpdateServiceImpl> updates;
  std::unique_ptr<Maintenance> maintenance;
  std::unique_ptr<services::JobServiceImpl> jobs;
};

// Reads the configuration file named on the command line (and answers
// --version); ends the process when it can't.
config::Store& LoadConfigurationOrExit();

// Makes the host this agent's: the instance lock, what the last update
// left, the installation secrets. Ends the process when the secrets can't
// be had.
void PrepareHostOrExit(config::Store& store);

// Builds and publishes the services; starts nothing.
Services& BuildServices(config::Store& store);

// The device's loops and schedule, the update check, the heartbeat.
void StartBackgroundWork(Services& services, const config::Config& cfg);

// Serves the console in the caller's flow until it stops; the exit status.
int ServeConsole(Services& services, const config::Config& cfg);

}  // namespace korva::agent
