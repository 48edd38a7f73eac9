// The figures page: what runs, failures and samplers leave on it.
#include "metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korva::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One Metrics object is carried through the whole test, so counters and series build up from step
// to step. The page is read three times: after the first start, after the batch of events, and
// after the rename.
TEST(Metrics, RunsFailuresAndSamplersReachThePage) {
  Metrics m("v9.9.9.abc");
  m.RunStarted(7, "docs");
  std::string page = m.Text();
  EXPECT_THAT(page, HasSubstr(R"(korvanest_build_info{version="v9.9.9.abc"} 1)"));
  EXPECT_THAT(page, HasSubstr(R"(korvanest_job_running{job_id="7",job_name="docs"} 1)"));

  RunFigures ok{.success = true,
                .duration_seconds = 2.5,
                .bytes_added = 1000,
                .bytes_processed = 5000,
                .files_new = 3,
                .files_changed = 2,
                .ended_unix_seconds = 1700000000};
  m.RunEnded(7, "docs", ok);
  m.RunStarted(7, "docs");
  // This run leaves success unset and so counts as failed. It ends 500 seconds after the good one:
  // if a failure moved the success time, the page would show 1700000500 instead of 1700000000.
  m.RunEnded(7, "docs", RunFigures{.duration_seconds = 1, .ended_unix_seconds = 1700000500});
  m.ResticFailure(kFailStall);
  // A class outside the known ones must not open a series of its own, or arbitrary text could
  // become label values; the page is searched for it further down.
  m.ResticFailure("not a class");
  m.StaleLockRemoved();
  m.UpdateAttempt("updated");
  m.UpdateAttempt("failed");
  m.UpdateAttempt("failed");
  m.Heartbeat(kHeartbeatAnswered, 1700000600);
  // The silent heartbeat comes 100 seconds after the answered one. The state must switch to
  // no_answer while the last answer time stays at 1700000600.
  m.Heartbeat(kHeartbeatNoAnswer, 1700000700);
  // The test never calls the sampler itself, so its values are on the page only if Metrics has run
  // it by the time Text() returns.
  m.AddSampler([](Metrics& s) {
    s.SetDeviceBound(true);
    s.SetStorage(10, 100);
  });
  page = m.Text();
  const std::string l = R"({job_id="7",job_name="docs"})";
  for (const std::string& want : {
           "korvanest_job_running" + l + " 0",
           // The last run failed; the success time is the earlier run's.
           "korvanest_job_last_run_success" + l + " 0",
           "korvanest_job_last_success_timestamp_seconds" + l + " 1700000000",
           "korvanest_job_last_run_duration_seconds" + l + " 1",
           std::string(
               R"(korvanest_job_runs_total{job_id="7",job_name="docs",outcome="success"} 1)"),
           std::string(R"(korvanest_job_runs_total{job_id="7",job_name="docs",outcome="fail"} 1)"),
           std::string(R"(korvanest_restic_failures_total{class="stall"} 1)"),
           std::string(R"(korvanest_restic_failures_total{class="exit"} 0)"),
           std::string("korvanest_stale_lock_removals_total 1"),
           std::string(R"(korvanest_update_attempts_total{outcome="failed"} 2)"),
           std::string(R"(korvanest_heartbeat_state{state="no_answer"} 1)"),
           std::string(R"(korvanest_heartbeat_state{state="answered"} 0)"),
           std::string("korvanest_heartbeat_last_answer_timestamp_seconds 1700000600"),
           std::string("korvanest_device_bound 1"),
           std::string("korvanest_account_storage_used_bytes 10"),
           std::string("korvanest_account_storage_total_bytes 100"),
       }) {
    // The newline pins the end of the value: without it "used_bytes 10" would also be found in a
    // line ending in 100.
    EXPECT_THAT(page, HasSubstr(want + "\n"));
  }
  EXPECT_THAT(page, Not(HasSubstr("not a class")));

  // A renamed job keeps no series under its old name.
  m.RunStarted(7, "papers");
  // Text() returned a string, which later events don't change, so the page has to be fetched
  // again.
  page = m.Text();
  EXPECT_THAT(page, Not(HasSubstr(R"(job_name="docs")")));
  EXPECT_THAT(page, HasSubstr(R"(korvanest_job_running{job_id="7",job_name="papers"} 1)"));
}

}  // namespace
}  // namespace korva::metrics
