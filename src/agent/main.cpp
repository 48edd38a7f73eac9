// korvanest: the backup agent's entry point. What each step does is told
// in agent/wiring.h.
#include <glog/logging.h>

#include "agent/cmdline.h"
#include "agent/startup.h"
#include "agent/wiring.h"
#include "common/logging.h"
#include "common/version.h"

using namespace korva;

int main(int argc, char** argv) {
  // Before any thread exists, so every thread sees it.
  agent::IgnoreBrokenPipes();
  agent::ParseCommandLineOrExit(argc, argv);
  logging::Init(argv[0]);

  config::Store& store = agent::LoadConfigurationOrExit();
  agent::PrepareHostOrExit(store);
  LOG(INFO) << "korvanest " << kServerVersion << ":" << kGitVersion << " starts";
  agent::tryAutoStartApp();

  agent::Services& services = agent::BuildServices(store);
  agent::StartBackgroundWork(services, store.Get());
  // The console in the main flow; the agent ends when it stops.
  logging::Exit(agent::ServeConsole(services, store.Get()));
}
