// Speed of the kernels whose summation order both kernel sets share (the
// few-row 8-bit product and the attention), with each set, one line per
// case: milliseconds of the best run and GFLOP/s. Run two builds side by
// side to compare them; the sets alternate within each case, so a noisy
// spell of the machine hits both alike.
//
// Usage: bench_kernel_sets [--reps N] [--threads N] [--only TEXT]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kernels/isa.h"
#include "tensor.h"

namespace {

using nd::kernels::Isa;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

nd::array values(const nd::Shape& shape, uint64_t seed, nd::Dtype t = nd::float32) {
  return nd::astype(nd::random::normal(shape, nd::float32, nd::random::key(seed)), t);
}

struct Case {
  std::string name;
  double flops;
  std::function<void()> run;
};

}  // namespace

int main(int argc, char** argv) {
  int reps = 7, threads = 0;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) reps = std::atoi(argv[++i]);
    else if (a == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else {
      std::fprintf(stderr, "usage: bench_kernel_sets [--reps N] [--threads N] [--only TEXT]\n");
      return 2;
    }
  }
  if (threads > 0) nd::set_num_threads(threads);
  std::vector<Isa> sets{Isa::avx2};
  if (nd::kernels::avx512_available()) sets.insert(sets.begin(), Isa::avx512);
  std::printf("threads %d, measured choice %s\n", nd::num_threads(),
              nd::kernels::isa_name(nd::kernels::chosen_isa()));

  std::vector<Case> cases;
  // Few-row 8-bit products at the text encoder's and the denoiser's widths.
  for (const int64_t rows : {1, 2, 4, 8}) {
    for (const auto& [k, n] : {std::pair<int64_t, int64_t>{2560, 9728}, {6144, 6144}}) {
      const std::vector<nd::array> q = nd::quantize(values({n, k}, 1), 64, 8);
      const nd::array x = values({rows, k}, 2);
      char name[64];
      std::snprintf(name, sizeof name, "q8 %lldx%lldx%lld", (long long)rows, (long long)k, (long long)n);
      cases.push_back({name, 2.0 * double(rows * k * n),
                       [=] { nd::quantized_matmul(x, q[0], q[1], q[2], true, 64, 8); }});
    }
  }
  // Attention: text fusion's layerwise blocks (many 12-long sequences), the
  // refiner over a prompt and the denoiser's joint sequence.
  struct Attn {
    const char* name;
    int64_t b, h, hkv, l, d;
    nd::Dtype t;
  };
  for (const Attn& a : {Attn{"attention layerwise 512x20x12x128", 512, 20, 20, 12, 128, nd::bfloat16},
                        Attn{"attention refiner 20x300x128", 1, 20, 20, 300, 128, nd::bfloat16},
                        Attn{"attention denoiser 48/12x4400x128", 1, 48, 12, 4400, 128, nd::bfloat16},
                        Attn{"attention denoiser f32 48/12x1100x128", 1, 48, 12, 1100, 128, nd::float32}}) {
    const nd::array q = values({a.b, a.h, a.l, a.d}, 3, a.t);
    const nd::array k = values({a.b, a.hkv, a.l, a.d}, 4, a.t);
    const nd::array v = values({a.b, a.hkv, a.l, a.d}, 5, a.t);
    cases.push_back({a.name, 4.0 * double(a.b * a.h) * double(a.l * a.l) * double(a.d),
                     [=] { nd::fast::scaled_dot_product_attention(q, k, v, 0.088388346f); }});
  }

  for (const Case& c : cases) {
    if (!only.empty() && c.name.find(only) == std::string::npos) continue;
    std::vector<double> best(sets.size(), 1e30);
    for (size_t s = 0; s < sets.size(); ++s) {  // warm-up
      nd::kernels::force_isa(sets[s]);
      c.run();
    }
    for (int r = 0; r < reps; ++r) {
      for (size_t s = 0; s < sets.size(); ++s) {
        nd::kernels::force_isa(sets[s]);
        const double t0 = now();
        c.run();
        best[s] = std::min(best[s], now() - t0);
      }
    }
    std::printf("%-40s", c.name.c_str());
    for (size_t s = 0; s < sets.size(); ++s) {
      std::printf("  %s %8.3f ms %7.1f GFLOP/s", nd::kernels::isa_name(sets[s]), best[s] * 1e3,
                  c.flops / best[s] * 1e-9);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  nd::kernels::force_isa(Isa::none);
  return 0;
}
