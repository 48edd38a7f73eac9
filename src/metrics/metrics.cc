/*
 * Keeps the agent's figures as Prometheus gauges and counters in one registry and writes them out
 * as text on request. Recording calls look up or create a series and set or increment it; Text()
 * first runs the registered samplers, which record through the same object, then collects the
 * registry. Series with label sets known in advance are created at construction and read without a
 * lock, while job series, update outcomes and samplers come later and are guarded by one mutex. A
 * sink that discards everything and a process-wide instance are provided as well.
 */
#include "metrics/metrics.h"

#include <map>
#include <utility>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "absl/base/thread_annotations.h"
#include "common/mutex.h"
#include "common/version.h"

namespace korva::metrics {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;

// The family belongs to the registry; the returned reference is valid only as long as that
// registry lives.
Family<Gauge>& GaugeFamily(prometheus::Registry& r, const char* name, const char* help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(r);
}
Family<Counter>& CounterFamily(prometheus::Registry& r, const char* name, const char* help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(r);
}

}  // namespace

// Holds the registry, references to its families, and maps from label values to individual series.
// The series are owned by their families, so the raw pointers kept here never need deleting.
struct Metrics::Impl {
  explicit Impl(std::string_view version)
      : registry(std::make_shared<prometheus::Registry>()),
        build_info(GaugeFamily(*registry, "korvanest_build_info",
                               "The running agent's version (always 1)")),
        job_last_success(GaugeFamily(*registry, "korvanest_job_last_run_success",
                                     "1 when the job's last run succeeded, 0 when it failed")),
        job_last_success_time(GaugeFamily(*registry, "korvanest_job_last_success_timestamp_seconds",
                                          "When the job's last successful run ended (Unix time)")),
        job_duration(GaugeFamily(*registry, "korvanest_job_last_run_duration_seconds",
                                 "How long the job's last run took")),
        job_bytes_added(GaugeFamily(*registry, "korvanest_job_last_run_added_bytes",
                                    "Bytes the job's last run added to the repository")),
        job_bytes_processed(GaugeFamily(*registry, "korvanest_job_last_run_processed_bytes",
                                        "Bytes the job's last run read")),
        job_files_new(GaugeFamily(*registry, "korvanest_job_last_run_new_files",
                                  "Files the job's last run found new")),
        job_files_changed(GaugeFamily(*registry, "korvanest_job_last_run_changed_files",
                                      "Files the job's last run found changed")),
        job_runs(CounterFamily(*registry, "korvanest_job_runs_total",
                               "Finished runs of the job by outcome")),
        job_running(GaugeFamily(*registry, "korvanest_job_running",
                                "1 while a run of the job is going on")),
        device_bound(GaugeFamily(*registry, "korvanest_device_bound",
                                 "1 when the agent is bound to a device")
                         .Add({})),
        heartbeat_state(GaugeFamily(*registry, "korvanest_heartbeat_state",
                                    "1 for the state of the latest ping")),
        heartbeat_last_answer(GaugeFamily(*registry,
                                          "korvanest_heartbeat_last_answer_timestamp_seconds",
                                          "When the API server last answered a ping (Unix time)")
                                  .Add({})),
        storage_used(GaugeFamily(*registry, "korvanest_account_storage_used_bytes",
                                 "Storage the account uses, as the API server last said")
                         .Add({})),
        storage_total(GaugeFamily(*registry, "korvanest_account_storage_total_bytes",
                                  "Storage the account may use, as the API server last said")
                          .Add({})),
        restic_failures(CounterFamily(*registry, "korvanest_restic_failures_total",
                                      "Failed restic calls by class")),
        stale_locks(CounterFamily(*registry, "korvanest_stale_lock_removals_total",
                                  "Repository locks removed after a stopped or failed call")
                        .Add({})),
        update_attempts(CounterFamily(*registry, "korvanest_update_attempts_total",
                                      "Self-update attempts by outcome")) {
    // The version is carried by the label, since a gauge can only hold a number; the value stays
    // 1.
    build_info.Add({{"version", std::string(version)}}).Set(1);
    // Creating each state up front exports all of them, at 0, even before the first ping.
    for (const char* state : {kHeartbeatAnswered, kHeartbeatNoAnswer, kHeartbeatNoDevice}) {
      heartbeat_states.emplace(state, &heartbeat_state.Add({{"state", state}}));
    }
    // Each failure class starts at 0 here, so its first failure shows up as an increase rather
    // than as a new series.
    for (const char* c :
         {kFailStart, kFailExit, kFailSignal, kFailStall, kFailTimeout, kFailQuota}) {
      failure_counters.emplace(c, &restic_failures.Add({{"class", c}}));
    }
  }

  // The series of one job under its current name.
  struct Job {
    std::string name;
    Gauge *last_success, *last_success_time, *duration, *bytes_added, *bytes_processed, *files_new,
        *files_changed, *running;
    Counter *runs_success, *runs_fail;
  };

  // Finds the job's series by id, creating them on first use. If job 7 was recorded as "docs" and
  // now arrives as "papers", the "docs" series are removed and new ones added, so its run counters
  // start again from 0. The reference may dangle once another call renames the job, so use it only
  // while holding mu.
  Job& JobFor(std::int64_t id, const std::string& name) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto it = jobs.find(id);
    if (it != jobs.end() && it->second.name == name) return it->second;
    if (it != jobs.end()) {
      // Has to come before the erase, which destroys the entry holding the pointers to remove.
      Drop(it->second);
      jobs.erase(it);
    }
    const prometheus::Labels l = {{"job_id", std::to_string(id)}, {"job_name", name}};
    // Works on a copy of the labels, so the gauges and the other counter do not pick up an outcome
    // label.
    auto with = [&l](const char* outcome) {
      prometheus::Labels o = l;
      o["outcome"] = outcome;
      return o;
    };
    Job j{name,
          &job_last_success.Add(l),
          &job_last_success_time.Add(l),
          &job_duration.Add(l),
          &job_bytes_added.Add(l),
          &job_bytes_processed.Add(l),
          &job_files_new.Add(l),
          &job_files_changed.Add(l),
          &job_running.Add(l),
          &job_runs.Add(with("success")),
          &job_runs.Add(with("fail"))};
    return jobs.emplace(id, j).first->second;
  }

  // Removes every series of the job from its family, which destroys them. The pointers in `j`
  // dangle afterwards, so the caller must discard the entry. A series added to Job needs its
  // removal added here, or it would outlive a rename.
  void Drop(const Job& j) {
    job_last_success.Remove(j.last_success);
    job_last_success_time.Remove(j.last_success_time);
    job_duration.Remove(j.duration);
    job_bytes_added.Remove(j.bytes_added);
    job_bytes_processed.Remove(j.bytes_processed);
    job_files_new.Remove(j.files_new);
    job_files_changed.Remove(j.files_changed);
    job_running.Remove(j.running);
    job_runs.Remove(j.runs_success);
    job_runs.Remove(j.runs_fail);
  }

  // Must stay the first member: members are initialized in declaration order, and the initializers
  // below register their families in it.
  std::shared_ptr<prometheus::Registry> registry;
  Family<Gauge>& build_info;
  Family<Gauge>& job_last_success;
  Family<Gauge>& job_last_success_time;
  Family<Gauge>& job_duration;
  Family<Gauge>& job_bytes_added;
  Family<Gauge>& job_bytes_processed;
  Family<Gauge>& job_files_new;
  Family<Gauge>& job_files_changed;
  Family<Counter>& job_runs;
  Family<Gauge>& job_running;
  Gauge& device_bound;
  Family<Gauge>& heartbeat_state;
  Gauge& heartbeat_last_answer;
  Gauge& storage_used;
  Gauge& storage_total;
  Family<Counter>& restic_failures;
  Counter& stale_locks;
  Family<Counter>& update_attempts;
  // Fixed label sets, filled by the constructor and only read afterwards.
  std::map<std::string, Gauge*, std::less<>> heartbeat_states;
  std::map<std::string, Counter*, std::less<>> failure_counters;

  // Guards the containers below, not the values of the series, which are atomic.
  korva::Mutex mu;
  std::map<std::int64_t, Job> jobs ABSL_GUARDED_BY(mu);
  std::map<std::string, Counter*, std::less<>> update_counters ABSL_GUARDED_BY(mu);
  std::vector<std::function<void(Metrics&)>> samplers ABSL_GUARDED_BY(mu);
};

Metrics::Metrics(std::string_view version) : impl_(std::make_unique<Impl>(version)) {}
Metrics::~Metrics() = default;

void Metrics::RunStarted(std::int64_t job_id, const std::string& job_name) {
  korva::MutexLock lock(&impl_->mu);
  // The lock is still held for the store, because a concurrent rename could otherwise destroy the
  // gauge in between.
  impl_->JobFor(job_id, job_name).running->Set(1);
}

void Metrics::RunEnded(std::int64_t job_id, const std::string& job_name, const RunFigures& f) {
  korva::MutexLock lock(&impl_->mu);
  Impl::Job& j = impl_->JobFor(job_id, job_name);
  j.running->Set(0);
  j.last_success->Set(f.success ? 1 : 0);
  // A failed run leaves the time of the previous success in place; a job that has not succeeded
  // under its current name shows 0.
  if (f.success) j.last_success_time->Set(static_cast<double>(f.ended_unix_seconds));
  j.duration->Set(f.duration_seconds);
  // Gauges hold doubles, so byte counts are exact up to 2^53 and rounded beyond that.
  j.bytes_added->Set(static_cast<double>(f.bytes_added));
  j.bytes_processed->Set(static_cast<double>(f.bytes_processed));
  j.files_new->Set(static_cast<double>(f.files_new));
  j.files_changed->Set(static_cast<double>(f.files_changed));
  (f.success ? j.runs_success : j.runs_fail)->Increment();
}

// Needs no lock, as the map is not changed after construction. A class not listed in the
// constructor is ignored.
void Metrics::ResticFailure(std::string_view failure_class) {
  auto it = impl_->failure_counters.find(failure_class);
  if (it != impl_->failure_counters.end()) it->second->Increment();
}

void Metrics::StaleLockRemoved() { impl_->stale_locks.Increment(); }

// Outcomes are not fixed in advance: the first use of each one adds a series that is kept from
// then on, so callers should pass a small set of words, not free text.
void Metrics::UpdateAttempt(std::string_view outcome) {
  korva::MutexLock lock(&impl_->mu);
  auto it = impl_->update_counters.find(outcome);
  if (it == impl_->update_counters.end()) {
    Counter* c = &impl_->update_attempts.Add({{"outcome", std::string(outcome)}});
    it = impl_->update_counters.emplace(std::string(outcome), c).first;
  }
  it->second->Increment();
}

void Metrics::SetDeviceBound(bool bound) { impl_->device_bound.Set(bound ? 1 : 0); }

void Metrics::Heartbeat(std::string_view state, std::int64_t unix_seconds) {
  // Sets the matching state to 1 and the others to 0; an unknown state leaves all at 0. The stores
  // are separate, so a scrape in between can see a mixture.
  for (auto& [name, gauge] : impl_->heartbeat_states) gauge->Set(name == state ? 1 : 0);
  if (state == kHeartbeatAnswered) {
    impl_->heartbeat_last_answer.Set(static_cast<double>(unix_seconds));
  }
}

void Metrics::SetStorage(std::int64_t used_bytes, std::int64_t total_bytes) {
  impl_->storage_used.Set(static_cast<double>(used_bytes));
  impl_->storage_total.Set(static_cast<double>(total_bytes));
}

// Samplers cannot be removed, so whatever one captures must stay valid for as long as Text() may
// be called.
void Metrics::AddSampler(std::function<void(Metrics&)> sampler) {
  korva::MutexLock lock(&impl_->mu);
  impl_->samplers.push_back(std::move(sampler));
}

std::string Metrics::Text() {
  std::vector<std::function<void(Metrics&)>> samplers;
  {
    korva::MutexLock lock(&impl_->mu);
    // Samplers run on a copy, outside the lock, because they may call methods that take mu
    // themselves, such as UpdateAttempt. One added meanwhile first runs at the next call, and
    // concurrent calls may run the same sampler at once.
    samplers = impl_->samplers;
  }
  for (const auto& s : samplers) s(*this);
  return prometheus::TextSerializer().Serialize(impl_->registry->Collect());
}

Sink& NoMetrics() {
  class Nothing final : public Sink {
    void RunStarted(std::int64_t, const std::string&) override {}
    void RunEnded(std::int64_t, const std::string&, const RunFigures&) override {}
    void ResticFailure(std::string_view) override {}
    void StaleLockRemoved() override {}
    void UpdateAttempt(std::string_view) override {}
  };
  // One stateless instance is shared by all callers and created on first use.
  static Nothing nothing;
  return nothing;
}

Metrics& Default() {
  // The instance is never deleted, so threads and static destructors still running at exit can go
  // on recording.
  static Metrics* metrics = new Metrics(std::string(kServerVersion) + "." + kGitVersion);
  return *metrics;
}

}  // namespace korva::metrics
