// The host under a console's route tests: its configuration and device over
// an in-memory API server, bound as "dev-1" to the repository "/repo", or
// not bound at all.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent/host_device.h"
#include "config/config.h"
#include "support/fake_api_server.h"
#include "support/temp_dir.h"

namespace korva::testing {

// Writes the host's configuration into `tmp`, reads it into `store` and
// opens `device` over `api`, which knows the device. Fails the test when
// any of it fails.
inline void OpenHost(bool bound, const TempDir& tmp, config::Store& store, FakeApiServer& api,
                     std::unique_ptr<agent::HostDevice>& device) {
  std::string conf = "[http]\nlisten = 127.0.0.1:0\n";
  if (bound) {
    conf +=
        "[device]\ndevice-uuid = dev-1\n[token]\ntoken = tok\n"
        "[repo]\nendpoint = /repo\npassword = pw\n";
  }
  store.set_path(tmp.Write("conf/conf.ini", conf));
  ASSERT_TRUE(store.Init().ok());
  korva::DeviceInfo dev;
  dev.DeviceUUID = "dev-1";
  api.AddDevice(dev);
  device = std::make_unique<agent::HostDevice>(store.Get(), api, store);
  if (bound) {
    ASSERT_TRUE(device->refreshToken().ok());
  }
}

}  // namespace korva::testing
