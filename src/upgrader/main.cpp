// korvuprade: unpacks the upgrade package "korvanest-upgrade.up" over the
// installation (the working directory), deletes it and starts the agent
// again. It takes the port first, so a second upgrader ends before touching
// anything, and tells the agent that handed over that it holds it (only
// then does the agent end: upgrader/service.h); then waits until that
// agent has ended; reads and checks the whole package into a staging
// directory; and only then moves the files into place. Any failure from
// there on puts the old installation back, starts the agent that is
// installed and ends with 1 (upgrader/steps.h). Under a service manager
// "starting the agent" is a restart of its unit (upgrader/service.h), so
// the agent runs inside its unit again.
#include <cstdio>
#include <optional>

#include "upgrader/steps.h"

int main(int argc, char** argv) {
  (void)argv;
  if (argc > 1) {
    std::fprintf(stderr, "usage: korvuprade (no arguments; run in the installation directory)\n");
    return 2;
  }
  std::optional<int> port = korvuprade::PortToHold();
  if (!port) return 2;
  korvuprade::TakePort(*port);
  korvuprade::Upgrade run;
  korvuprade::AwaitAgentEnd(run);
  korvuprade::StagePackage(run);
  korvuprade::InstallPackage(run);
  korvuprade::StartNewAgent(run);
}
