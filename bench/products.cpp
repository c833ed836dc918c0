// Matrix product speed, one line per case. In the same run it measures the
// roofs (FMA peak: independent FMA chains on every thread; streaming read
// bandwidth) and the libraries (OpenBLAS cblas_sgemm, oneDNN dnnl_sgemm and
// its matmul primitive with weights reordered once, untimed) at the same
// shapes and thread count.
//
//   fp32 lines: GFLOP/s, fraction of the FMA peak (measured again between the
//               runs of each case), ratio to the best library.
//   q8 lines:   GFLOP/s and fraction of peak, ratio to our fp32 matmul at the
//               same shape; with few rows also GB/s of packed weight read and
//               its fraction of the read bandwidth.
//
// Usage: bench_products [--quick] [--reps N] [--threads N] [--only TEXT] [--avx2]
#include <cblas.h>
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "alternating_runs.h"
#include "kernels/isa.h"
#include "oneapi/dnnl/dnnl.h"
#include "oneapi/dnnl/dnnl.hpp"
#include "tensor.h"

// GCC 12 flags the AVX-512 intrinsics' own undefined-register idiom.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

double now() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// Best of `reps` timed runs after one warm-up.
double best_time(int reps, const std::function<void()>& f) {
  f();
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    const double t0 = now();
    f();
    best = std::min(best, now() - t0);
  }
  return best;
}


std::vector<float> random_values(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

// ---------------------------------------------------------------- roofs

// Twelve independent chains (more than FMA latency x ports); the compiler may
// not reorder them, and their sum is used.
__attribute__((target("avx512f"))) double fma_chains_512(int64_t iters) {
  __m512 acc[12];
  for (int i = 0; i < 12; ++i) acc[i] = _mm512_set1_ps(float(i) * 1e-3f);
  const __m512 a = _mm512_set1_ps(0.999999f), b = _mm512_set1_ps(1e-7f);
  for (int64_t it = 0; it < iters; ++it)
    for (int i = 0; i < 12; ++i) acc[i] = _mm512_fmadd_ps(acc[i], a, b);
  float s = 0;
  for (int i = 0; i < 12; ++i) s += _mm512_reduce_add_ps(acc[i]);
  return s;
}

double fma_chains_256(int64_t iters) {
  __m256 acc[12];
  for (int i = 0; i < 12; ++i) acc[i] = _mm256_set1_ps(float(i) * 1e-3f);
  const __m256 a = _mm256_set1_ps(0.999999f), b = _mm256_set1_ps(1e-7f);
  for (int64_t it = 0; it < iters; ++it)
    for (int i = 0; i < 12; ++i) acc[i] = _mm256_fmadd_ps(acc[i], a, b);
  alignas(32) float t[8];
  float s = 0;
  for (int i = 0; i < 12; ++i) {
    _mm256_store_ps(t, acc[i]);
    for (float x : t) s += x;
  }
  return s;
}

// All threads running FMA chains together, handed out in small chunks as the
// products' tiles are (a busy core takes fewer). Returns the flops done.
double fma_work(int threads, bool wide) {
  const int64_t chunk = 100'000, chunks = int64_t(threads) * 32;
  double sink = 0;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) reduction(+ : sink)
  for (int64_t c = 0; c < chunks; ++c) sink += wide ? fma_chains_512(chunk) : fma_chains_256(chunk);
  if (sink == 12345.0) std::printf(" ");
  return 2.0 * 12 * (wide ? 16 : 8) * double(chunk) * double(chunks);
}

// GFLOP/s of fma_work, best of a few runs.
double fma_peak(int threads, bool wide) {
  double flops = 0;
  const double t = best_time(3, [&] { flops = fma_work(threads, wide); });
  return flops / t / 1e9;
}

// GB/s of all threads summing a buffer far larger than the caches.
double read_bandwidth(int threads, size_t bytes) {
  const size_t n = bytes / sizeof(float);
  float* buf = static_cast<float*>(std::aligned_alloc(64, n * sizeof(float)));
#pragma omp parallel for num_threads(threads) schedule(static)
  for (size_t i = 0; i < n; ++i) buf[i] = 1.0f;
  double sink = 0;
  const double t = best_time(3, [&] {
    double total = 0;
#pragma omp parallel for num_threads(threads) schedule(static) reduction(+ : total)
    for (int64_t c = 0; c < int64_t(n / 4096); ++c) {
      __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
      const float* p = buf + c * 4096;
      for (int i = 0; i < 4096; i += 32) {
        s0 = _mm256_add_ps(s0, _mm256_load_ps(p + i));
        s1 = _mm256_add_ps(s1, _mm256_load_ps(p + i + 8));
        s2 = _mm256_add_ps(s2, _mm256_load_ps(p + i + 16));
        s3 = _mm256_add_ps(s3, _mm256_load_ps(p + i + 24));
      }
      alignas(32) float t8[8];
      _mm256_store_ps(t8, _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
      for (float x : t8) total += x;
    }
    sink += total;
  });
  std::free(buf);
  if (sink == 0.5) std::printf(" ");
  return double(n / 4096 * 4096 * sizeof(float)) / t / 1e9;
}

// ---------------------------------------------------------------- libraries

struct Shape3 {
  int64_t m, k, n;
  double flops() const { return 2.0 * double(m) * double(k) * double(n); }
};

// y [m, n] = x [m, k] . w^T with w [n, k] row-major, in every engine.
struct Operands {
  Shape3 s;
  std::vector<float> x, w, y;
  Operands(Shape3 sh) : s(sh) {
    x = random_values(size_t(s.m * s.k), 1);
    w = random_values(size_t(s.n * s.k), 2, 0.05f);
    y.assign(size_t(s.m * s.n), 0.0f);
  }
};

using Runner = std::function<void()>;

Runner openblas_runner(Operands& o, int threads) {
  return [&o, threads] {
    openblas_set_num_threads(threads);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(o.s.m), int(o.s.n), int(o.s.k), 1.0f,
                o.x.data(), int(o.s.k), o.w.data(), int(o.s.k), 0.0f, o.y.data(), int(o.s.n));
  };
}

Runner dnnl_sgemm_runner(Operands& o, int threads) {
  return [&o, threads] {
    omp_set_num_threads(threads);
    dnnl_sgemm('N', 'T', o.s.m, o.s.n, o.s.k, 1.0f, o.x.data(), o.s.k, o.w.data(), o.s.k, 0.0f,
               o.y.data(), o.s.n);
  };
}

// oneDNN's matmul primitive with the weight reordered once into the layout it
// prefers (as a library user with constant weights would).
struct DnnlMatmul {
  dnnl::engine eng{dnnl::engine::kind::cpu, 0};
  dnnl::stream st{eng};
  dnnl::memory x_m, y_m, w_m;
  dnnl::matmul prim;
  DnnlMatmul(Operands& o, int threads) {
    using namespace dnnl;
    omp_set_num_threads(threads);
    const memory::dims xd{o.s.m, o.s.k}, wd{o.s.k, o.s.n}, yd{o.s.m, o.s.n};
    const memory::desc x_md(xd, memory::data_type::f32, memory::format_tag::ab);
    const memory::desc w_any(wd, memory::data_type::f32, memory::format_tag::any);
    const memory::desc w_user(wd, memory::data_type::f32, memory::format_tag::ba);
    const memory::desc y_md(yd, memory::data_type::f32, memory::format_tag::ab);
    const matmul::primitive_desc pd(matmul::desc(x_md, w_any, y_md), eng);
    x_m = memory(x_md, eng, o.x.data());
    y_m = memory(y_md, eng, o.y.data());
    memory w_src(w_user, eng, o.w.data());
    w_m = memory(pd.weights_desc(), eng);
    reorder(w_src, w_m).execute(st, w_src, w_m);
    st.wait();
    prim = matmul(pd);
  }
  void run(int threads) {
    omp_set_num_threads(threads);
    prim.execute(st, {{DNNL_ARG_SRC, x_m}, {DNNL_ARG_WEIGHTS, w_m}, {DNNL_ARG_DST, y_m}});
    st.wait();
  }
};

// ---------------------------------------------------------------- ours

struct Ours {
  nd::array x, wt;
  std::vector<nd::array> q;
  Ours(Operands& o, bool quantized) {
    x = nd::array::from_bytes(o.x.data(), {o.s.m, o.s.k}, nd::float32);
    const nd::array w = nd::array::from_bytes(o.w.data(), {o.s.n, o.s.k}, nd::float32);
    if (quantized)
      q = nd::quantize(w, 64, 8, "affine");
    else
      wt = nd::transpose(w);
  }
  void run() const {
    nd::array y = q.empty() ? nd::matmul(x, wt)
                            : nd::quantized_matmul(x, q[0], q[1], q[2], true, 64, 8, "affine");
  }
};

struct Config {
  int reps = 3;
  int threads = 0;
  bool quick = false;
  std::string only;
};

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") cfg.quick = true;
    else if (a == "--reps" && i + 1 < argc) cfg.reps = std::atoi(argv[++i]);
    else if (a == "--threads" && i + 1 < argc) cfg.threads = std::atoi(argv[++i]);
    else if (a == "--only" && i + 1 < argc) cfg.only = argv[++i];
    else if (a == "--avx2") nd::kernels::force_isa(nd::kernels::Isa::avx2);
    else {
      std::fprintf(stderr,
                   "usage: bench_products [--quick] [--reps N] [--threads N] [--only TEXT] "
                   "[--avx2]\n");
      return 2;
    }
  }
  const int threads = cfg.threads > 0 ? cfg.threads : omp_get_max_threads();
  nd::set_num_threads(threads);
  if (cfg.quick) cfg.reps = 1;
  const bool wide = nd::kernels::active_kernels().isa == nd::kernels::Isa::avx512;

  const double peak = fma_peak(threads, wide);
  const double bw = read_bandwidth(threads, cfg.quick ? (size_t(64) << 20) : (size_t(1) << 30));
  std::printf("threads %d, kernels %s, tile order %s\n", threads, nd::kernels::active_kernels().gemm->isa,
              nd::kernels::chosen_tile_order() == nd::kernels::TileOrder::columns_outer ? "columns outer"
                                                                                     : "rows outer");
  std::printf("roof  FMA peak          %8.1f GFLOP/s\n", peak);
  std::printf("roof  read bandwidth    %8.1f GB/s\n", bw);
  std::fflush(stdout);

  const std::vector<Shape3> big = cfg.quick
                                      ? std::vector<Shape3>{{256, 512, 512}, {256, 512, 1024}}
                                      : std::vector<Shape3>{{4096, 6144, 6144}, {4096, 6144, 24576}};
  const std::vector<Shape3> few = cfg.quick
                                      ? std::vector<Shape3>{{64, 256, 512}, {4, 256, 512}}
                                      : std::vector<Shape3>{{64, 2560, 9728}, {64, 6144, 6144},
                                                            {4, 2560, 9728}};
  auto wanted = [&](const std::string& name) {
    return cfg.only.empty() || name.find(cfg.only) != std::string::npos;
  };
  auto label = [](const char* kind, const Shape3& s) {
    char b[96];
    std::snprintf(b, sizeof b, "%s %lldx%lldx%lld", kind, (long long)s.m, (long long)s.k,
                  (long long)s.n);
    return std::string(b);
  };

  for (const Shape3& s : big) {
    const std::string f32name = label("fp32", s), q8name = label("q8  ", s);
    const bool want_f32 = wanted(f32name), want_q8 = wanted(q8name);
    if (!want_f32 && !want_q8) continue;
    Operands o(s);
    const Ours ours(o, false);
    double fma_flops = 0;
    std::vector<Runner> runners{[&] { fma_flops = fma_work(threads, wide); }, [&] { ours.run(); }};
    std::unique_ptr<Ours> q8;
    if (want_q8) {
      q8 = std::make_unique<Ours>(o, true);
      runners.push_back([&] { q8->run(); });
    }
    std::unique_ptr<DnnlMatmul> dm;
    if (want_f32) {
      dm = std::make_unique<DnnlMatmul>(o, threads);
      runners.push_back(openblas_runner(o, threads));
      runners.push_back(dnnl_sgemm_runner(o, threads));
      runners.push_back([&] { dm->run(threads); });
    }
    const std::vector<double> t = vorn_bench::bestAlternatingTimes(cfg.reps, runners);
    // The FMA peak measured in the same spell as the products.
    const double peak = fma_flops / t[0] / 1e9;
    const double t_ours = t[1];
    if (want_f32) {
      const size_t lib = want_q8 ? 3 : 2;
      const double t_ob = t[lib], t_dg = t[lib + 1], t_dm = t[lib + 2];
      const double best = std::min({t_ob, t_dg, t_dm});
      std::printf("%-28s ours %7.1f GFLOP/s  %.2f of peak  %.2fx best library "
                  "(openblas %.1f, dnnl_sgemm %.1f, dnnl matmul %.1f)\n",
                  f32name.c_str(), s.flops() / t_ours / 1e9, s.flops() / t_ours / 1e9 / peak,
                  best / t_ours, s.flops() / t_ob / 1e9, s.flops() / t_dg / 1e9,
                  s.flops() / t_dm / 1e9);
    }
    if (want_q8) {
      const double t_q = t[2];
      std::printf("%-28s ours %7.1f GFLOP/s  %.2f of peak  %.2fx our fp32 matmul\n",
                  q8name.c_str(), s.flops() / t_q / 1e9, s.flops() / t_q / 1e9 / peak,
                  t_ours / t_q);
    }
    std::fflush(stdout);
  }

  for (const Shape3& s : few) {
    const std::string name = label("q8  ", s);
    if (!wanted(name)) continue;
    Operands o(s);
    const Ours ours(o, false), q8(o, true);
    double fma_flops = 0;
    const std::vector<double> t =
        vorn_bench::bestAlternatingTimes(cfg.reps * 5, {[&] { fma_flops = fma_work(threads, wide); }, [&] { ours.run(); },
                                  [&] { q8.run(); }});
    const double peak = fma_flops / t[0] / 1e9;
    const double t_ours = t[1], t_q = t[2];
    const double bytes = double(s.n) * double(s.k);
    std::printf("%-28s ours %7.1f GFLOP/s  %.2f of peak  %6.1f GB/s packed weight  %.2f of read "
                "bandwidth  %.2fx our fp32 matmul\n",
                name.c_str(), s.flops() / t_q / 1e9, s.flops() / t_q / 1e9 / peak,
                bytes / t_q / 1e9, bytes / t_q / 1e9 / bw, t_ours / t_q);
    std::fflush(stdout);
  }
  return 0;
}
