// Drives the bridge on a synthetic checkpoint and prints the phase timings,
// with per phase the bytes read from storage and the resident memory (at the
// end and the peak within it), and per run the threads started, the thread
// team's spin-wait share, and the run's time against its product bound: the
// product kernels' FLOPs over our 8-bit product rate at the denoiser's main
// shape, measured in the same process just before and after each run (the
// better of the two, so that a busy spell of the machine counts against the
// run, not the bound).
//
//   bench_bridge [--scale tiny|reduced] [--head-dim N] [--size WxH] [--fast]
//                [--runs N] [--threads N] [--keep-png PATH] [inner width options]
//
// "tiny" is the test checkpoint; "reduced" keeps every production count with
// per-head widths of --head-dim (default 32) and the default inner widths
// scaled alike; the inner width options of make_synthetic_checkpoint
// (--mlp-width ...) override them. Checkpoints are written once into the
// build folder; the bridge reads the widths from the checkpoint.
// --keep-png copies the last run's image to PATH (to compare builds bit for
// bit).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bridge/vorn_engine_bridge.h"
#include "parallel.h"
#include "process_stats.h"
#include "tensor.h"
#include "thread_count.h"
#include "paths.h"
#include "synthetic_checkpoint.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Args {
  std::string scale = "tiny";
  int headDim = 32;
  int width = 512, height = 512;
  bool fast = false;
  std::string keepPng;
  int runs = 2;
  int threads = 0;
  std::vector<std::pair<std::string, std::string>> widths;  // inner width options
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument("missing value for " + k);
      return argv[++i];
    };
    if (k == "--scale") a.scale = next();
    else if (k == "--head-dim") a.headDim = std::stoi(next());
    else if (k == "--size") {
      const std::string v = next();
      if (std::sscanf(v.c_str(), "%dx%d", &a.width, &a.height) != 2) throw std::invalid_argument("bad --size");
    } else if (k == "--fast") a.fast = true;
    else if (k == "--runs") a.runs = std::stoi(next());
    else if (k == "--threads") a.threads = std::stoi(next());
    else if (k == "--keep-png") a.keepPng = next();
    else if (k.find("width") != std::string::npos) a.widths.emplace_back(k, next());
    else throw std::invalid_argument("unknown option " + k);
  }
  return a;
}

vorn_test::SyntheticCheckpointOptions scaledOptions(const Args& a) {
  if (a.scale == "tiny") return vorn_test::tinyCheckpointOptions();
  if (a.scale != "reduced") throw std::invalid_argument("--scale must be tiny or reduced");
  vorn_test::SyntheticCheckpointOptions o;
  o.dims = vorn2::ModelDimensions::reduced(a.headDim);
  const double f = a.headDim / 128.0;
  auto scaled = [f](int64_t w) { return std::max<int64_t>(64, static_cast<int64_t>(w * f) / 64 * 64); };
  o.textMlpWidth = scaled(o.textMlpWidth);
  o.fusionMlpWidth = scaled(o.fusionMlpWidth);
  o.textMlpInnerWidth = scaled(o.textMlpInnerWidth);
  o.timeMlpWidth = scaled(o.timeMlpWidth);
  o.denoiserMlpWidth = scaled(o.denoiserMlpWidth);
  o.shardBytes = uint64_t{1} << 30;
  return o;
}

vorn_test::SyntheticCheckpointOptions checkpointOptions(const Args& a) {
  vorn_test::SyntheticCheckpointOptions o = scaledOptions(a);
  for (const auto& [flag, value] : a.widths) {
    if (!vorn_test::applyWidthOption(o, flag, value)) throw std::invalid_argument("unknown option " + flag);
  }
  return o;
}

struct PhaseMark {
  std::string name;
  double start = 0;
  uint64_t readBytes = 0;
  uint64_t peakBytes = 0;      // resident peak within the phase
  uint64_t residentBytes = 0;  // resident at its end
};

// Best-of-five rate (GFLOP/s) of quantized_matmul [m, k] . [n, k]^T.
double q8Rate(int64_t m, int64_t k, int64_t n) {
  const nd::array x = nd::random::normal({m, k}, nd::float32, nd::random::key(1));
  const std::vector<nd::array> q = nd::quantize(nd::random::normal({n, k}, nd::float32, nd::random::key(2)), 64, 8);
  double best = 1e30;
  for (int rep = 0; rep < 6; ++rep) {
    const auto t0 = Clock::now();
    const nd::array y = nd::quantized_matmul(x, q[0], q[1], q[2]);
    const double t = std::chrono::duration<double>(Clock::now() - t0).count();
    if (rep > 0) best = std::min(best, t);
  }
  return 2.0 * double(m) * double(k) * double(n) / best * 1e-9;
}

double mib(uint64_t bytes) { return double(bytes) / 1048576.0; }

}  // namespace

int main(int argc, char** argv) {
  try {
    const Args args = parse(argc, argv);
    if (args.threads > 0) nd::set_num_threads(args.threads);
    const auto options = checkpointOptions(args);
    std::printf("checkpoint: writing or reusing (%s)...\n", args.scale.c_str());
    const auto folder = vorn_test::cachedSyntheticCheckpoint(options);
    vorn_test::TempDir work;
    VornEngineBridge bridge(VornEngineBridge::Options{vorn_test::syntheticResourceFolder(folder)});

    struct RunTotals {
      double seconds, flops, spinShare;
      uint64_t threads, teamThreads;
      double rate;  // GFLOP/s of the 8-bit product around the run
    };
    std::vector<RunTotals> totals;
    const int64_t tokens = std::max<int64_t>(256, int64_t(args.width / 16) * (args.height / 16));
    const int64_t modelWidth = options.dims.modelWidth, mlpWidth = options.denoiserMlpWidth;
    for (int run = 0; run < args.runs; ++run) {
      const double rateBefore = q8Rate(tokens, modelWidth, mlpWidth);
      std::vector<PhaseMark> phases;
      const uint64_t threads0 = vorn_bench::threadsStarted();
      const nd::TeamStats team0 = nd::team_stats();
      const double flops0 = nd::product_flops();
      const auto start = Clock::now();
      auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
      // Closes the open phase (if any) and opens `name`.
      auto mark = [&](const std::string& name) {
        if (!phases.empty()) {
          phases.back().peakBytes = vorn_bench::peakResidentBytes();
          phases.back().residentBytes = vorn_bench::residentBytes();
        }
        vorn_bench::resetPeakResident();
        if (!name.empty()) phases.push_back({name, seconds(), vorn_bench::storageReadBytes(), 0, 0});
      };
      std::string last;
      InferenceError error;
      auto result = bridge.generatePrompt(
          "a lighthouse on a cliff at dusk, oil painting", folder.string(), (work / "out.png").string(), 0, 8,
          args.width, args.height, args.fast, {}, {},
          [&](double, const std::string& message, double) {
            std::string phase = message.rfind("Denoising", 0) == 0 ? "Denoising" : message;
            if (phase != last) {
              mark(phase);
              last = phase;
            }
          },
          [](const std::string&) {}, &error);
      const double total = seconds();
      mark("");
      const uint64_t readEnd = vorn_bench::storageReadBytes();
      const nd::TeamStats team1 = nd::team_stats();
      const double busy = team1.task_seconds - team0.task_seconds;
      const double spin = team1.spin_seconds - team0.spin_seconds;
      totals.push_back({total, nd::product_flops() - flops0, busy + spin > 0 ? spin / (busy + spin) : 0.0,
                        vorn_bench::threadsStarted() - threads0, team1.threads_created - team0.threads_created,
                        std::max(rateBefore, q8Rate(tokens, modelWidth, mlpWidth))});
      if (!result) {
        std::fprintf(stderr, "generation failed (code %ld): %s\n", error.code, error.message.c_str());
        return 1;
      }
      std::printf("run %d: %dx%d%s, total %.3f s, peak resident %.1f MiB\n", run + 1, args.width, args.height,
                  args.fast ? " fast" : "", total, bridge.lastGenerationPeakMemoryBytes() / 1048576.0);
      for (size_t i = 0; i < phases.size(); ++i) {
        const bool lastPhase = i + 1 == phases.size();
        const double end = lastPhase ? total : phases[i + 1].start;
        const uint64_t readTo = lastPhase ? readEnd : phases[i + 1].readBytes;
        std::printf("  %-40s %8.3f s  read %8.1f MiB  resident %8.1f MiB (peak %8.1f MiB)\n",
                    phases[i].name.c_str(), end - phases[i].start, mib(readTo - phases[i].readBytes),
                    mib(phases[i].residentBytes), mib(phases[i].peakBytes));
      }
      const RunTotals& r = totals.back();
      std::printf("  threads started %llu (thread team %llu), team spin-wait share %.1f %%, product work %.1f GFLOP\n",
                  (unsigned long long)r.threads, (unsigned long long)r.teamThreads, 100.0 * r.spinShare,
                  r.flops * 1e-9);
    }
    if (!args.keepPng.empty()) {
      std::filesystem::copy_file(work / "out.png", args.keepPng,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    for (size_t i = 0; i < totals.size(); ++i) {
      const double bound = totals[i].flops * 1e-9 / totals[i].rate;
      std::printf("run %zu: %.3f s against a product bound of %.3f s (q8 product %lldx%lldx%lld at %.1f GFLOP/s): %.2fx\n",
                  i + 1, totals[i].seconds, bound, (long long)tokens, (long long)modelWidth, (long long)mlpWidth,
                  totals[i].rate, totals[i].seconds / bound);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_bridge: %s\n", e.what());
    return 2;
  }
  return 0;
}
