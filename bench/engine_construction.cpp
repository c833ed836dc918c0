// Engine construction on a checkpoint with a production-width text encoder
// of random 8-bit weights (several GB, written once into the build folder's
// cache): construction time, resident memory and allocated memory. The
// tensors are views of memory-mapped shards, so construction should read
// little more than the shard headers.
//   bench_engine_construction [repeats]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "pipeline/engine.h"
#include "synthetic_checkpoint.h"
#include "tensor/test_hooks.h"

namespace {

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1 << 20);
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

uint64_t mappedBytes(const vorn2::TensorMap& map) {
  uint64_t total = 0;
  for (const auto& [name, array] : map) total += array.nbytes();
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  // Production widths, text encoder only: the construction on a machine
  // below the 48 GB tier loads just this part.
  vorn_test::SyntheticCheckpointOptions options;
  options.parts = vorn_test::kTextEncoderPart;
  options.quantize = vorn_test::quantizeTextEncoder;
  auto start = std::chrono::steady_clock::now();
  const auto folder = vorn_test::cachedSyntheticCheckpoint(options);
  std::printf("checkpoint %s (ready after %.1f s)\n", folder.c_str(), seconds(start));

  nd::gpu::set_device_info_override(nd::DeviceInfo{
      {"memory_size", size_t{16} << 30}, {"max_recommended_working_set_size", size_t{12} << 30}});

  std::vector<double> times;
  double rssBefore = 0, rssAfter = 0;
  size_t activeDelta = 0;
  uint64_t tensorBytes = 0;
  size_t tensors = 0;
  for (int r = 0; r < repeats; ++r) {
    if (r == 0) rssBefore = residentMiB();
    const size_t active = nd::get_active_memory();
    start = std::chrono::steady_clock::now();
    vorn2::Engine engine(folder.string());
    times.push_back(seconds(start));
    if (r == 0) {
      // The first construction: later ones reuse memory the allocator kept.
      rssAfter = residentMiB();
      activeDelta = nd::get_active_memory() - active;
    }
    tensorBytes = mappedBytes(engine.weights.textEncoder);
    tensors = engine.weights.textEncoder.size();
  }
  std::sort(times.begin(), times.end());
  std::vector<double> tokenizerTimes;
  for (int r = 0; r < repeats; ++r) {
    start = std::chrono::steady_clock::now();
    const vorn2::Tokenizer tokenizer((folder / "tokenizer" / "tokenizer.json").string());
    tokenizerTimes.push_back(seconds(start));
  }
  std::sort(tokenizerTimes.begin(), tokenizerTimes.end());
  std::printf("text encoder: %zu tensors, %.2f GB of tensor data\n", tensors, tensorBytes / 1e9);
  std::printf("construction: median %.1f ms, min %.1f ms over %d runs (tokenizer included)\n",
              times[times.size() / 2] * 1e3, times.front() * 1e3, repeats);
  std::printf("of which the tokenizer file: median %.1f ms\n",
              tokenizerTimes[tokenizerTimes.size() / 2] * 1e3);
  std::printf("resident memory: %.1f MiB before, %.1f MiB with the first engine (+%.1f MiB)\n",
              rssBefore, rssAfter, rssAfter - rssBefore);
  std::printf("allocated by the array library during construction: %.3f MiB\n",
              activeDelta / double(1 << 20));
  return 0;
}
