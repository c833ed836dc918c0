// Drives the bridge on a synthetic checkpoint and prints the phase timings.
//
//   bench_bridge [--scale tiny|reduced] [--head-dim N] [--size WxH] [--fast]
//                [--runs N] [--threads N] [inner width options]
//
// "tiny" is the test checkpoint; "reduced" keeps every production count with
// per-head widths of --head-dim (default 32) and the default inner widths
// scaled alike; the inner width options of make_synthetic_checkpoint
// (--mlp-width ...) override them. Checkpoints are written once into the
// build folder; the bridge reads the widths from the checkpoint.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bridge/vorn_engine_bridge.h"
#include "paths.h"
#include "synthetic_checkpoint.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Args {
  std::string scale = "tiny";
  int headDim = 32;
  int width = 512, height = 512;
  bool fast = false;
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

    for (int run = 0; run < args.runs; ++run) {
      std::map<std::string, double> firstSeen;
      std::vector<std::pair<std::string, double>> phases;
      const auto start = Clock::now();
      auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
      std::string last;
      InferenceError error;
      auto result = bridge.generatePrompt(
          "a lighthouse on a cliff at dusk, oil painting", folder.string(), (work / "out.png").string(), 0, 8,
          args.width, args.height, args.fast, {}, {},
          [&](double, const std::string& message, double) {
            std::string phase = message.rfind("Denoising", 0) == 0 ? "Denoising" : message;
            if (phase != last) {
              phases.emplace_back(phase, seconds());
              last = phase;
            }
          },
          [](const std::string&) {}, &error);
      const double total = seconds();
      if (!result) {
        std::fprintf(stderr, "generation failed (code %ld): %s\n", error.code, error.message.c_str());
        return 1;
      }
      std::printf("run %d: %dx%d%s, total %.3f s, peak resident %.1f MiB\n", run + 1, args.width, args.height,
                  args.fast ? " fast" : "", total, bridge.lastGenerationPeakMemoryBytes() / 1048576.0);
      for (size_t i = 0; i < phases.size(); ++i) {
        const double end = i + 1 < phases.size() ? phases[i + 1].second : total;
        std::printf("  %-40s %8.3f s\n", phases[i].first.c_str(), end - phases[i].second);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_bridge: %s\n", e.what());
    return 2;
  }
  return 0;
}
