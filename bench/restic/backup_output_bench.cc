// Reading "backup --json" output: throughput over a ~100 MB recorded-like
// output, and the cost of one monitor tick as the output grows.
//
//   ninja -C build-core bench_backup_output && build-core/bench/restic/bench_backup_output
#include <string>

#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include "restic/output.h"

namespace {

// restic prints about 50 status lines a second, ~290 bytes each.
std::string StatusLine(int i) {
  char buf[512];
  const double done = i / 350000.0;
  int n = std::snprintf(
      buf, sizeof buf,
      R"({"message_type":"status","seconds_elapsed":%d,"seconds_remaining":%d,)"
      R"("percent_done":%.6f,"total_files":120000,"files_done":%d,"total_bytes":53687091200,)"
      R"("bytes_done":%lld,"current_files":["/home/user/projects/archive/2023/)"
      R"(reports/quarterly/section_%06d/data_%06d.bin"]})"
      "\n",
      i / 50, 7000 - i / 50, done, i / 3, static_cast<long long>(done * 53687091200.0), i % 977, i);
  return std::string(buf, static_cast<size_t>(n));
}

const std::string& Output() {
  static const std::string* out = [] {
    auto* s = new std::string();
    s->reserve(101 << 20);
    for (int i = 0; s->size() < (100u << 20); ++i) *s += StatusLine(i);
    *s += R"({"message_type":"summary","files_new":120000,"files_changed":0,)"
          R"("files_unmodified":0,"dirs_new":5000,"dirs_changed":0,"dirs_unmodified":0,)"
          R"("data_blobs":400000,"tree_blobs":5000,"data_added":50000000000,)"
          R"("total_files_processed":120000,"total_bytes_processed":53687091200,)"
          R"("total_duration":7012.5,"snapshot_id":"0123456789abcdef"})"
          "\n";
    return s;
  }();
  return *out;
}

// The whole output in one go.
void BM_ParseWhole(benchmark::State& state) {
  const std::string& out = Output();
  for (auto _ : state) {
    korva::restic::backupStats s = korva::restic::parseResticBackupJsonOutput(out);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(out.size()));
  state.counters["lines"] = static_cast<double>(out.size() / 290);
}
BENCHMARK(BM_ParseWhole)->Unit(benchmark::kMillisecond)->Iterations(3);

// One monitor tick after `range(0)` MB have already been read: copy the
// second's new output out of the collected buffer and feed it. Flat in
// the output size.
void BM_TickIncremental(benchmark::State& state) {
  const std::string& out = Output();
  const size_t before = out.rfind('\n', static_cast<size_t>(state.range(0)) << 20) + 1;
  const size_t tick = 50 * 290;  // one second of restic output
  korva::restic::BackupOutputParser parser;
  parser.Feed(std::string_view(out).substr(0, before));
  size_t seen = before;
  for (auto _ : state) {
    if (seen + tick > out.size()) {
      state.PauseTiming();
      // Finish the current line, then go round the same stretch again.
      parser.Feed(std::string_view(out).substr(seen, out.find('\n', seen) + 1 - seen));
      seen = before;
      state.ResumeTiming();
    }
    std::string fresh = out.substr(seen, tick);
    seen += fresh.size();
    parser.Feed(fresh);
    benchmark::DoNotOptimize(parser.Stats());
  }
}
BENCHMARK(BM_TickIncremental)->Arg(1)->Arg(10)->Arg(50)->Arg(99)->Unit(benchmark::kMicrosecond);

// For comparison: a tick that parses everything collected so far again.
void BM_TickReparse(benchmark::State& state) {
  const std::string& out = Output();
  // Up to the last whole line: restic is mid-way through the next one.
  const size_t upto = out.rfind('\n', static_cast<size_t>(state.range(0)) << 20) + 1;
  for (auto _ : state) {
    korva::restic::backupStats s =
        korva::restic::parseResticBackupJsonOutput(std::string_view(out).substr(0, upto));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_TickReparse)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
