// The agent's figures for a scraper, in the Prometheus text format.
//
// Whoever already learns a figure records it here as it happens: a backup
// run at its start and at its report, the heartbeat after each ping, the
// update service after each attempt. Recording is a few atomic stores (a
// run's first record also adds its job's series), so it costs the runs
// nothing worth counting. Figures kept by their owners (the device binding,
// the account's storage) are read at scrape time by samplers instead.
//
//   metrics::Default().RunStarted(7, "docs");
//   ...
//   metrics::Default().RunEnded(7, "docs", figures);
//   std::string page = metrics::Default().Text();   // GET /metrics
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace korva::metrics {

// What one finished backup run leaves.
struct RunFigures {
  bool success = false;
  double duration_seconds = 0;
  std::int64_t bytes_added = 0;
  std::int64_t bytes_processed = 0;
  std::int64_t files_new = 0;
  std::int64_t files_changed = 0;
  std::int64_t ended_unix_seconds = 0;  // when the run ended
};

// Why a restic call failed, as counted by korvanest_restic_failures_total.
inline constexpr char kFailStart[] = "start";      // restic could not be started
inline constexpr char kFailExit[] = "exit";        // a non-zero exit status
inline constexpr char kFailSignal[] = "signal";    // ended by a signal
inline constexpr char kFailStall[] = "stall";      // stopped for making no progress
inline constexpr char kFailTimeout[] = "timeout";  // stopped for running too long
inline constexpr char kFailQuota[] = "quota";      // the account's storage is full

// Heartbeat states.
inline constexpr char kHeartbeatAnswered[] = "answered";
inline constexpr char kHeartbeatNoAnswer[] = "no_answer";
inline constexpr char kHeartbeatNoDevice[] = "no_device";

// What the services record as it happens. They are given a sink; the
// agent's is Default(), tests pass their own or NoMetrics().
class Sink {
 public:
  virtual ~Sink() = default;

  // A backup run of the job began / ended. A job renamed since its last
  // run loses the series under its old name.
  virtual void RunStarted(std::int64_t job_id, const std::string& job_name) = 0;
  virtual void RunEnded(std::int64_t job_id, const std::string& job_name,
                        const RunFigures& figures) = 0;

  // One of the k* failure classes above.
  virtual void ResticFailure(std::string_view failure_class) = 0;
  virtual void StaleLockRemoved() = 0;
  // An update attempt and how it ended ("updated", "failed", "up_to_date",
  // ... as the update service names them).
  virtual void UpdateAttempt(std::string_view outcome) = 0;
};

// A sink that keeps nothing.
Sink& NoMetrics();

class Metrics final : public Sink {
 public:
  explicit Metrics(std::string_view version);
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void RunStarted(std::int64_t job_id, const std::string& job_name) override;
  void RunEnded(std::int64_t job_id, const std::string& job_name,
                const RunFigures& figures) override;
  void ResticFailure(std::string_view failure_class) override;
  void StaleLockRemoved() override;
  void UpdateAttempt(std::string_view outcome) override;

  void SetDeviceBound(bool bound);
  // After each ping: one of the kHeartbeat* states; an answer also sets the
  // last answer time.
  void Heartbeat(std::string_view state, std::int64_t unix_seconds);
  void SetStorage(std::int64_t used_bytes, std::int64_t total_bytes);

  // Runs at every scrape before the page is written (reads figures from
  // their owners and records them here).
  void AddSampler(std::function<void(Metrics&)> sampler);

  // Every figure in the Prometheus text format (version 0.0.4).
  std::string Text();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The agent's figures.
Metrics& Default();

// The content type of Text().
inline constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace korva::metrics
