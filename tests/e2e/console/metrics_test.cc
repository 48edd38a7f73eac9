// The metrics page of a running agent after a real backup.
#include <cstdlib>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "support/http_client.h"

namespace korva {
namespace {

using testing::Fetch;
using testing::HttpResponse;

// Runs one real backup of known files, then scrapes the agent's metrics page and compares its
// samples with what that backup must have produced. The order matters: the config with the scrape
// token is written before the agent starts, and login, binding and a finished job come before the
// scrape. The job's id, cut from its path, goes into the label text that Sample looks up in the
// page.
class MetricsE2ETest : public testing::AgentE2ETest {
 protected:
  // The value of the sample `series` (name and labels as printed), or -1.
  static double Sample(const std::string& page, const std::string& series) {
    // The leading newline and trailing space make the whole series match, so a longer name sharing
    // its ending or beginning is not taken for it.
    const size_t at = page.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    // The 2 skips that newline and space: a 22-character series found at 100 has its value at 124.
    return std::strtod(page.c_str() + at + series.size() + 2, nullptr);
  }
};

TEST_F(MetricsE2ETest, AScrapeAfterABackupHoldsTheJobsFigures) {
  // The installation asks for a scrape token.
  tmp_.Write("install/conf/conf.ini",
             "[http]\nlisten = 127.0.0.1:" + std::to_string(console_port_) +
                 "\nenv = pro\n[server]\napi-server = " + api_ +
                 "\n[device]\ndevice-uuid =\n[setting]\nuseCache = 0\nmetrics = scrape-s3cret\n");
  auto agent = StartAgent();
  token_ = Login();
  ASSERT_FALSE(token_.empty());
  ASSERT_EQ(Authed("POST", "/v1/device/init", "{}").status, 200);

  tmp_.Write("data/a.txt", std::string(3000, 'a'));
  tmp_.Write("data/b.txt", std::string(5000, 'b'));
  tmp_.Write("data/sub/c.txt", "c\n");
  const std::string job_path = CreateAndRun("metered", tmp_.Join("data"));
  ASSERT_FALSE(job_path.empty());
  boost::json::object task = FinishedTask(job_path);
  ASSERT_FALSE(task.empty());
  ASSERT_EQ(task.at("status").as_string(), "success") << boost::json::serialize(task);
  // A path ending in "/7" gives "7".
  const std::string id = job_path.substr(job_path.rfind('/') + 1);

  EXPECT_EQ(Fetch(console_port_, "GET", "/metrics").status, 401);
  EXPECT_EQ(Fetch(console_port_, "GET", "/metrics", {{"Authorization", "Bearer wrong"}}).status,
            401);
  // The console token is not the scrape token.
  EXPECT_EQ(Authed("GET", "/metrics").status, 401);
  HttpResponse r =
      Fetch(console_port_, "GET", "/metrics", {{"Authorization", "Bearer scrape-s3cret"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.Header("Content-Type").find("text/plain; version=0.0.4"), std::string::npos);
  const std::string& page = r.body;

  // Sample compares plain text, so label order and quoting must match the page exactly.
  const std::string l = "{job_id=\"" + id + "\",job_name=\"metered\"}";
  EXPECT_EQ(Sample(page, "korvanest_job_last_run_success" + l), 1) << page;
  EXPECT_EQ(Sample(page, "korvanest_job_running" + l), 0) << page;
  EXPECT_EQ(Sample(page, "korvanest_job_runs_total{job_id=\"" + id +
                             "\",job_name=\"metered\",outcome=\"success\"}"),
            1)
      << page;
  EXPECT_EQ(Sample(page, "korvanest_job_last_run_new_files" + l), 3) << page;
  // 3000 + 5000 + 2 bytes, the last two being "c\n".
  EXPECT_EQ(Sample(page, "korvanest_job_last_run_processed_bytes" + l), 8002) << page;
  EXPECT_GT(Sample(page, "korvanest_job_last_run_added_bytes" + l), 0) << page;
  EXPECT_GT(Sample(page, "korvanest_job_last_run_duration_seconds" + l), 0) << page;
  // 1.7e9 Unix seconds falls in November 2023, so zero or a duration would fail here.
  EXPECT_GT(Sample(page, "korvanest_job_last_success_timestamp_seconds" + l), 1.7e9) << page;
  EXPECT_EQ(Sample(page, "korvanest_device_bound"), 1) << page;
  EXPECT_TRUE(
      std::regex_search(page, std::regex(R"(\nkorvanest_build_info\{version="v[^"]+"\} 1\n)")))
      << page;
}

}  // namespace
}  // namespace korva
