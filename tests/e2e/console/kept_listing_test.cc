// A backup run's snapshot listed ahead and kept on disk by the real agent
// with real restic; after a restart with a restic that fails, the console
// still opens the snapshot's folders.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "support/http_client.h"

namespace korva {
namespace {

using namespace std::chrono_literals;
using testing::HttpResponse;
namespace fs = std::filesystem;

class KeptListingE2ETest : public testing::AgentE2ETest {
 protected:
  // The listing files the agent keeps.
  std::vector<std::string> ListingFiles() {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(install_ + "/listings", ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.ends_with(".listing")) names.push_back(name);
    }
    return names;
  }

  // The names in the snapshot's folder, in the console's order; none when
  // the answer is an error.
  std::vector<std::string> FolderNames(const std::string& snapshot, const std::string& path,
                                       std::string* body) {
    HttpResponse r = Authed("GET", "/v1/snapshot/" + snapshot + "/folder?path=" + path);
    *body = r.body;
    std::vector<std::string> names;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(r.body, ec);
    if (r.status != 200 || ec || !v.is_object() || v.at("errcode").as_int64() != 0) return names;
    for (const boost::json::value& e : v.at("data").at("entries").as_array()) {
      names.emplace_back(e.at("name").as_string());
    }
    return names;
  }
};

TEST_F(KeptListingE2ETest, ASnapshotListedBeforeARestartOpensWithResticFailing) {
  auto agent = StartAgent();
  token_ = Login();
  ASSERT_FALSE(token_.empty());
  HttpResponse bind = Authed("POST", "/v1/device/init", "{}");
  ASSERT_EQ(bind.status, 200) << bind.body;

  tmp_.Write("data/readme.txt", "hello\n");
  tmp_.Write("data/nested/deeper/notes.txt", "nested notes\n");
  tmp_.Write("data/nested/b.txt", "b\n");
  const std::string source = tmp_.Join("data");
  const std::string job_path = CreateAndRun("kept", source);
  ASSERT_FALSE(job_path.empty());
  boost::json::object task = FinishedTask(job_path);
  ASSERT_EQ(task.at("status").as_string(), "success") << boost::json::serialize(task);
  const std::string hash(task.at("snapshot_hash").as_string());
  ASSERT_FALSE(hash.empty());

  // The run's snapshot is listed ahead and kept, with no request for it.
  for (int i = 0; i < 600 && ListingFiles().empty(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(ListingFiles().size(), 1u);
  EXPECT_NE(ListingFiles()[0].find(hash), std::string::npos) << ListingFiles()[0];
  struct stat st {};
  ASSERT_EQ(::stat((install_ + "/listings").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((install_ + "/listings/" + ListingFiles()[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::string before_body;
  const std::vector<std::string> before = FolderNames(hash, source + "/nested", &before_body);
  ASSERT_EQ(before, (std::vector<std::string>{"deeper", "b.txt"})) << before_body;

  // A restart where every restic fails.
  agent->KillGroup();
  agent->Wait(10s);
  tmp_.Write("bin/restic", "#!/bin/sh\necho 'restic made to fail' >&2\nexit 1\n");
  ASSERT_EQ(::chmod(tmp_.Join("bin/restic").c_str(), 0755), 0);
  const char* path = std::getenv("PATH");
  agent_env_["PATH"] = tmp_.Join("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  auto again = StartAgent();

  std::string after_body;
  EXPECT_EQ(FolderNames(hash.substr(0, 8), source + "/nested", &after_body), before)
      << after_body;
  std::string top_body;
  EXPECT_FALSE(FolderNames(hash, "/", &top_body).empty()) << top_body;
  // The folder came from the file: another snapshot id finds restic failing.
  std::string failed_body;
  EXPECT_TRUE(FolderNames(std::string(64, 'e'), "/", &failed_body).empty()) << failed_body;
  EXPECT_EQ(ListingFiles().size(), 1u);
}

}  // namespace
}  // namespace korva
