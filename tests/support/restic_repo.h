// A local restic repository for a test suite, kept in a temporary folder:
// "repo" beside the backed-up "tree", with restic's cache and home there too.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "common/process.h"
#include "restic/restic.h"
#include "support/temp_dir.h"

namespace korva::testing {

// restic's environment for `r`, with nothing of the machine's home or cache.
inline std::vector<std::string> TestResticEnviron(const TempDir& dir, const restic::Repo& r) {
  return restic::getEnviron(r, {"PATH=/usr/bin:/bin", "HOME=" + dir.path(),
                                "XDG_CACHE_HOME=" + dir.Join("cache")});
}

// Runs `binary` on dir/"repo" with `password`; waits at most two minutes.
inline process::Finished RunTestRestic(const std::string& binary, const TempDir& dir,
                                       const std::string& password,
                                       std::vector<std::string> args) {
  process::Options o;
  o.program = binary;
  o.args = std::move(args);
  restic::Repo r;
  r.Endpoint = dir.Join("repo");
  r.Password = password;
  o.env = TestResticEnviron(dir, r);
  o.stdout_mode = process::Stream::kCollect;
  o.stderr_mode = process::Stream::kCollect;
  Result<std::unique_ptr<process::Child>> c = process::Start(o);
  EXPECT_TRUE(c.ok());
  if (!c.ok()) return {};
  EXPECT_TRUE((*c)->WaitFor(std::chrono::seconds(120))) << "restic did not end";
  Result<process::ExitStatus> st = (*c)->Wait();
  return {st.ok() ? *st : process::ExitStatus{}, (*c)->Stdout().All(), (*c)->Stderr().All()};
}

// Makes dir/"repo" and backs dir/"tree" up into it. The snapshot's id, or
// empty (with the failure reported).
inline std::string BackUpTestTree(const std::string& binary, const TempDir& dir,
                                  const std::string& password) {
  process::Finished init = RunTestRestic(binary, dir, password, {"init"});
  EXPECT_TRUE(init.status.success()) << init.err;
  process::Finished backup =
      RunTestRestic(binary, dir, password, {"backup", "--json", dir.Join("tree")});
  EXPECT_TRUE(backup.status.success()) << backup.err;
  process::Finished snaps = RunTestRestic(binary, dir, password, {"snapshots", "--json"});
  EXPECT_TRUE(snaps.status.success()) << snaps.err;
  if (!init.status.success() || !backup.status.success() || !snaps.status.success()) return "";
  return std::string(
      boost::json::parse(snaps.out).as_array().at(0).as_object().at("id").as_string().c_str());
}

}  // namespace korva::testing
