// kaldrix-bench: the figures of the driver's hot paths.
//   kaldrix-bench list                  the ids of the measured operations
//   kaldrix-bench measure ID            runs one figure between callgrind toggles (under callgrind)
//   kaldrix-bench-alloc allocs FILE     allocation counts of every figure and the heap figures
//   kaldrix-bench table CG_DIR ALLOCS JSON
//                                       wall times (Google Benchmark), then the table on stdout
//                                       and as JSON
// The driver's own lines go to standard output; the programs send them to /dev/null and write
// their results to the descriptor that was standard output when they started.
#include "bench_host.h"
#include "figures.h"
#include "scenario.h"
#include "table.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <json/json.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <string>

namespace kxbench {
namespace {

constexpr std::time_t kStartTime = 1772694249;  // 2026-03-05 07:04:09 UTC
constexpr int kHeapRounds = 10000;

// Where results go. Until divert_stdout has run this is plain standard output; afterwards it is
// the saved descriptor, so printing to stdout itself would be lost.
FILE* g_out = stdout;

// Keeps the driver's diagnostic lines (written and flushed as always) out of the results.
void divert_stdout() {
  // The original descriptor must be saved before dup2 replaces descriptor 1, or there would be no
  // way back to it.
  const int keep = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  if (keep < 0 || null < 0 || dup2(null, 1) < 0) throw std::runtime_error("cannot divert stdout");
  close(null);
  g_out = fdopen(keep, "w");
}

// Runs the operation twice with an idle meter, so that first-time allocations and shared tables do
// not count. It calls prepare regardless of needs_prepare, as fixtures without one inherit an
// empty version.
void warm_up(Fixture& fx, const Figure& f) {
  Meter idle(false);
  for (int i = 0; i < 2; ++i) {
    fx.prepare();
    fx.run(idle);
  }
  (void)f;
}

// Prints nothing on success: the result is the profile that callgrind writes. Returns 2 for an
// unknown id.
int measure(const std::string& id) {
  const Figure* f = find_figure(id);
  if (f == nullptr) {
    std::fprintf(stderr, "kaldrix-bench: no figure '%s'\n", id.c_str());
    return 2;
  }
  auto fx = f->make();
  warm_up(*fx, *f);
  Meter meter(true);
  for (int i = 0; i < f->reps; ++i) {
    fx->prepare();
    fx->run(meter);
  }
  return 0;
}

int allocs(const std::string& path) {
  // Without the hook the counters stay zero, and the file would look like a perfect result.
  if (!alloc_hook_present()) {
    std::fprintf(stderr, "kaldrix-bench: this build counts no allocations\n");
    return 2;
  }
  Json::Value out(Json::objectValue);
  for (const auto& f : figures()) {
    auto fx = f.make();
    warm_up(*fx, f);
    // One meter sums over all repetitions, so the totals are divided by reps below to give means
    // per operation, which need not be whole numbers.
    Meter meter(true);
    for (int i = 0; i < f.reps; ++i) {
      fx->prepare();
      fx->run(meter);
    }
    Json::Value& e = out["figures"][f.id];
    e["allocs"] = static_cast<double>(meter.allocs()) / f.reps;
    e["bytes"] = static_cast<double>(meter.bytes()) / f.reps;
    e["note"] = fx->note();
  }
  // Run after the figures, so tables that those devices left in the process are already there and
  // are not charged to this measurement.
  const HeapFigures h = measure_heap(kHeapRounds);
  out["heap"]["first_round"] = static_cast<Json::Int64>(h.first_round);
  out["heap"]["after_rounds"] = static_cast<Json::Int64>(h.after_rounds);
  out["heap"]["rounds"] = h.rounds;
  out["heap"]["process_once"] = static_cast<Json::Int64>(h.process_once);
  for (const TableHeap& t : measure_table_heap()) {
    Json::Value e(Json::objectValue);
    e["label"] = t.label;
    e["bytes"] = static_cast<Json::Int64>(t.bytes);
    out["table_heap"].append(e);
  }
  out["report_string_values"] = static_cast<Json::UInt64>(report_string_values());
  std::ofstream file(path);
  file << Json::StyledWriter().write(out);
  // A stream that could not be opened or written tests false and makes the exit code 1.
  return file ? 0 : 1;
}

// Collects the median wall time of every figure.
class MedianReporter : public benchmark::BenchmarkReporter {
 public:
  explicit MedianReporter(std::map<std::string, double>& ns) : ns_(ns) {}
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // The library also reports the mean and other aggregates of the repetitions; only the median
      // is kept, as it is less moved by a single slow run.
      if (r.error_occurred || r.aggregate_name != "median") continue;
      // The function name is the figure's id, under which it was registered. The time comes in the
      // run's own unit, so 2.5 microseconds are stored as 2500.
      ns_[r.run_name.function_name] = r.GetAdjustedRealTime() * multiplier(r.time_unit);
    }
  }

 private:
  static double multiplier(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kNanosecond: return 1;
      case benchmark::kMicrosecond: return 1e3;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kSecond: return 1e9;
    }
    return 1;
  }
  // Refers to the caller's map, which must outlive the reporter.
  std::map<std::string, double>& ns_;
};

std::map<std::string, double> wall_times() {
  for (const auto& f : figures()) {
    // The lambda runs later, after this loop has ended, so it keeps a pointer to the figure; the
    // list is static and does not move.
    const Figure* fig = &f;
    benchmark::RegisterBenchmark(f.id.c_str(), [fig](benchmark::State& state) {
      auto fx = fig->make();
      warm_up(*fx, *fig);
      Meter idle(false);
      for (auto _ : state) {
        if (fig->needs_prepare) {
          // Prepare runs a whole round, which would swamp the operation. Pausing has a cost of its
          // own, so it is done only for figures that need it.
          state.PauseTiming();
          fx->prepare();
          state.ResumeTiming();
        }
        fx->run(idle);
      }
    });
  }
  std::string reps = "--benchmark_repetitions=5";
  std::string min_time = "--benchmark_min_time=0.05";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  // Initialize takes a writable argument array and removes the options it knows, so the strings
  // are local buffers that live until the run is over.
  char name[] = "kaldrix-bench";
  char* argv[] = {name, reps.data(), min_time.data(), aggregates.data(), nullptr};
  int argc = 4;
  benchmark::Initialize(&argc, argv);
  std::map<std::string, double> ns;
  MedianReporter reporter(ns);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return ns;
}

std::string current_dir() {
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) throw std::runtime_error("getcwd failed");
  return buf;
}

int usage() {
  std::fprintf(stderr,
               "usage: kaldrix-bench list | measure ID | allocs FILE | table CG_DIR ALLOCS JSON\n");
  return 2;
}

}  // namespace
}  // namespace kxbench

int main(int argc, char** argv) {
  using namespace kxbench;
  try {
    // Read before enter_workdir changes the directory, so that relative paths on the command line
    // still mean what the caller meant.
    const std::string cwd = current_dir();
    auto abs = [&cwd](const char* p) { return p[0] == '/' ? std::string(p) : cwd + "/" + p; };
    // Fixes local time to UTC, so results do not depend on the machine's zone; tzset makes the
    // change take effect.
    setenv("TZ", "UTC", 1);
    tzset();
    // Must precede the first device, whose diagnostic lines would otherwise mix with the results.
    divert_stdout();
    install_clock(kStartTime);
    enter_workdir();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "list" && argc == 2) {
      for (const auto& f : figures()) std::fprintf(g_out, "%s\n", f.id.c_str());
      return 0;
    }
    if (mode == "measure" && argc == 3) return measure(argv[2]);
    if (mode == "allocs" && argc == 3) return allocs(abs(argv[2]));
    if (mode == "table" && argc == 5) {
      TableInputs in;
      in.callgrind_dir = abs(argv[2]);
      in.allocs_file = abs(argv[3]);
      // Measured before print_table starts, as the table combines these times with the callgrind
      // profiles and the allocation file from earlier runs.
      in.wall_ns = wall_times();
      return print_table(in, g_out, abs(argv[4]));
    }
    return usage();
  } catch (const std::exception& e) {
    // Errors go to standard error, which is not diverted and so reaches the user even after
    // descriptor 1 points to /dev/null.
    std::fprintf(stderr, "kaldrix-bench: %s\n", e.what());
    return 1;
  }
}
