// Convolution and attention speed, one line per case:
//   conv:      ours against oneDNN's direct convolution (NHWC source and
//              destination as is, weights reordered from OHWI on every call),
//              same shapes, same thread count.
//   attention: ours against fp32 GEMM rates (C = A . B^T, 4096 x 6144 x 6144,
//              our nd::matmul and oneDNN's sgemm) timed alternately in the
//              same run.
// Peak scratch: bytes beyond inputs and result (ours: the allocator's peak;
// oneDNN: its scratchpad plus the reordered weights).
//
// Usage: bench_conv_attention [--quick] [--large] [--threads N] [--avx2]
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "alternating_runs.h"
#include "kernels/isa.h"
#include "oneapi/dnnl/dnnl.hpp"
#include "tensor.h"

namespace {

// The generator is seeded explicitly, so the same seed and length give the same values in [-1, 1)
// on each call.
std::vector<float> random_values(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

// Peak allocator bytes of one call beyond what was live before and the result.
size_t scratch_of(const std::function<nd::array()>& f) {
  // The order matters: the cache is emptied, the live bytes are noted, and only then is the peak
  // reset. With 100 MB live before, a peak of 160 MB and a 40 MB result, 20 MB is scratch.
  nd::clear_cache();
  const size_t before = nd::get_active_memory();
  nd::reset_peak_memory();
  nd::array r = f();
  const size_t peak = nd::get_peak_memory();
  const size_t extra = peak - before;
  // The test keeps the unsigned subtraction from wrapping when the result accounts for all of the
  // extra bytes or more.
  return extra > r.nbytes() ? extra - r.nbytes() : 0;
}

// Input height and width, input channels, output channels, side of the square kernel, and the
// padding applied to all four edges. Stride is 1 throughout.
struct ConvShape {
  int64_t h, w, c, o, k, pad;
  bool planar;  // our input is a channels-first array viewed channels-last
};

void bench_conv(const ConvShape& s, int reps) {
  using namespace dnnl;
  // Output size at stride 1: 256 with padding 1 and kernel 3 gives 256 + 2 - 3 + 1 = 256. Each
  // output value then takes k * k * c multiply-adds, counted as two operations each.
  const int64_t ho = s.h + 2 * s.pad - s.k + 1, wo = s.w + 2 * s.pad - s.k + 1;
  const double flops = 2.0 * double(ho * wo) * double(s.o) * double(s.k * s.k * s.c);

  nd::array x(random_values(size_t(s.h * s.w * s.c), 1), {1, s.h, s.w, s.c});
  nd::array w(random_values(size_t(s.o * s.k * s.k * s.c), 2), {s.o, s.k, s.k, s.c});

  engine eng(engine::kind::cpu, 0);
  stream strm(eng);
  // oneDNN takes dimensions in N, C, H, W order whatever the memory layout; only the format tag
  // says that channels come last.
  memory::desc src_md({1, s.c, s.h, s.w}, memory::data_type::f32, memory::format_tag::nhwc);
  memory::desc dst_md({1, s.o, ho, wo}, memory::data_type::f32, memory::format_tag::nhwc);
  // The tag "any" lets oneDNN choose the weight layout its kernel prefers, while source and
  // destination are pinned to NHWC.
  memory::desc wany_md({s.o, s.c, s.k, s.k}, memory::data_type::f32, memory::format_tag::any);
  memory::desc wuser_md({s.o, s.c, s.k, s.k}, memory::data_type::f32, memory::format_tag::ohwi);
  convolution_forward::desc cd(prop_kind::forward_inference, algorithm::convolution_direct, src_md,
                               wany_md, dst_md, {1, 1}, {s.pad, s.pad}, {s.pad, s.pad});
  primitive_attr attr;
  // In user mode the scratchpad size can be queried and the buffer allocated once, outside the
  // timed calls.
  attr.set_scratchpad_mode(scratchpad_mode::user);
  convolution_forward::primitive_desc pd(cd, attr, eng);
  std::vector<float> dst(size_t(ho * wo * s.o));
  // These memory objects wrap the existing buffers without copying, so x, w and dst must stay
  // alive and in place for as long as run_dnnl is used. Both libraries therefore read the same
  // inputs.
  memory src_m(src_md, eng, const_cast<void*>(x.raw()));
  memory wuser_m(wuser_md, eng, const_cast<void*>(w.raw()));
  memory dst_m(dst_md, eng, dst.data());
  memory wconv_m(pd.weights_desc(), eng);
  memory pad_m(pd.scratchpad_desc(), eng);
  convolution_forward conv(pd);
  const bool need_reorder = pd.weights_desc() != wuser_md;
  reorder wre;
  if (need_reorder) wre = reorder(wuser_m, wconv_m);
  auto run_dnnl = [&] {
    if (need_reorder) wre.execute(strm, wuser_m, wconv_m);
    conv.execute(strm, {{DNNL_ARG_SRC, src_m},
                        {DNNL_ARG_WEIGHTS, need_reorder ? wconv_m : wuser_m},
                        {DNNL_ARG_DST, dst_m},
                        {DNNL_ARG_SCRATCHPAD, pad_m}});
    // Execution may be asynchronous, so the wait is what makes the measured time cover the
    // finished convolution.
    strm.wait();
  };
  const size_t dnnl_scratch =
      pd.scratchpad_desc().get_size() + (need_reorder ? pd.weights_desc().get_size() : 0);

  nd::array xin = x;
  // Copying between the two transposes makes the channels-first order real in memory; without it
  // they would cancel out. The result has the same shape and values as x but a different stride
  // pattern.
  if (s.planar) xin = nd::transpose(nd::copy(nd::transpose(x, {0, 3, 1, 2})), {0, 2, 3, 1});
  nd::array y;
  auto run_ours = [&] { y = nd::conv2d(xin, w, {1, 1}, {int(s.pad), int(s.pad)}); };
  const std::vector<double> times = vorn_bench::bestAlternatingTimes(reps, {run_ours, run_dnnl});
  const double t_ours = times[0], t_dnnl = times[1];
  // Scratch is measured in a separate call, so the allocator bookkeeping and the emptied cache do
  // not touch the timings.
  const size_t ours_scratch =
      scratch_of([&] { return nd::conv2d(xin, w, {1, 1}, {int(s.pad), int(s.pad)}); });

  double maxdiff = 0;
  const float* yp = y.data<float>();
  // Compares index by index, which relies on y being dense and in the same NHWC order as dst.
  for (size_t i = 0; i < dst.size(); ++i) maxdiff = std::max(maxdiff, double(std::fabs(yp[i] - dst[i])));

  std::printf(
      "conv2d %lldx%lldx%lld->%lld k%lld p%lld%s: ours %.1f GFLOP/s (%.1f ms), oneDNN direct "
      "%.1f GFLOP/s (%.1f ms, %s), ratio %.2f; scratch ours %.1f MB, oneDNN %.1f MB; max diff "
      "%.2g\n",
      (long long)s.h, (long long)s.w, (long long)s.c, (long long)s.o, (long long)s.k,
      (long long)s.pad, s.planar ? " (channels-first view)" : "", flops / t_ours * 1e-9,
      t_ours * 1e3, flops / t_dnnl * 1e-9, t_dnnl * 1e3, pd.impl_info_str(), t_dnnl / t_ours,
      ours_scratch / 1e6, dnnl_scratch / 1e6, maxdiff);
}

// Query heads, key/value heads, tokens and width per head. With 48 query heads and 12 key/value
// heads, each key/value head serves four query heads.
struct AttnShape {
  const char* name;
  int64_t h, hkv, l, d;
};

void bench_attention(const AttnShape& s, int64_t gemm_m, int64_t gemm_nk, int reps) {
  // Inputs as the engine hands them over: [B, L, H, D] projections viewed
  // as [B, H, L, D].
  auto make = [&](int64_t heads, uint32_t seed) {
    nd::array a(random_values(size_t(s.l * heads * s.d), seed), {1, s.l, heads, s.d});
    return nd::transpose(a, {0, 2, 1, 3});
  };
  const nd::array q = make(s.h, 5), k = make(s.hkv, 6), v = make(s.hkv, 7);
  const float scale = 1.0f / std::sqrt(float(s.d));
  // Each query head does two L x L x D products, the scores and the weighted sum, at two
  // operations per multiply-add. Fewer key/value heads do not lower this count, and the softmax is
  // left out. The denoiser case comes to about 425 GFLOP.
  const double flops = 4.0 * double(s.h) * double(s.l) * double(s.l) * double(s.d);
  // The fp32 GEMM references, C = A . B^T with our matmul and with oneDNN's
  // sgemm, timed alternately with the attention.
  std::vector<float> a = random_values(size_t(gemm_m * gemm_nk), 3);
  std::vector<float> b = random_values(size_t(gemm_nk * gemm_nk), 4);
  std::vector<float> c(size_t(gemm_m * gemm_nk));
  const nd::array na(a, {gemm_m, gemm_nk}), nb(b, {gemm_nk, gemm_nk});
  auto dnnl_gemm = [&] {
    // The matrices are row-major, so each leading dimension is the row length gemm_nk. A beta of 0
    // overwrites c, which makes repeated calls do identical work.
    dnnl_sgemm('N', 'T', gemm_m, gemm_nk, gemm_nk, 1.0f, a.data(), gemm_nk, b.data(), gemm_nk,
               0.0f, c.data(), gemm_nk);
  };
  auto nd_gemm = [&] { nd::matmul(na, nd::transpose(nb)); };
  // Times come back in the order of the list: attention, our matmul, oneDNN's sgemm.
  const std::vector<double> times = vorn_bench::bestAlternatingTimes(
      reps, {[&] { nd::fast::scaled_dot_product_attention(q, k, v, scale); }, nd_gemm, dnnl_gemm});
  const double gemm_flops = 2.0 * double(gemm_m) * double(gemm_nk) * double(gemm_nk);
  const double t = times[0], nd_rate = gemm_flops / times[1] * 1e-9,
               dnnl_rate = gemm_flops / times[2] * 1e-9;
  const size_t scratch =
      scratch_of([&] { return nd::fast::scaled_dot_product_attention(q, k, v, scale); });
  const double rate = flops / t * 1e-9;
  // The ratios compare rates, not times: 1.00 means attention runs as fast per operation as the
  // plain matrix product.
  std::printf(
      "attention %s (%lld heads, %lld kv heads, %lld tokens, width %lld): %.1f GFLOP/s (%.1f ms), "
      "ratio %.2f to nd::matmul %.1f GFLOP/s, %.2f to oneDNN sgemm %.1f GFLOP/s (fp32 "
      "%lldx%lldx%lld); scratch %.1f MB\n",
      s.name, (long long)s.h, (long long)s.hkv, (long long)s.l, (long long)s.d, rate, t * 1e3,
      rate / nd_rate, nd_rate, rate / dnnl_rate, dnnl_rate, (long long)gemm_m, (long long)gemm_nk,
      (long long)gemm_nk, scratch / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, large = false;
  int threads = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") quick = true;
    else if (a == "--large") large = true;
    else if (a == "--avx2") nd::kernels::force_isa(nd::kernels::Isa::avx2);
    else if (a == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--quick] [--large] [--threads N] [--avx2]\n", argv[0]);
      return 2;
    }
  }
  if (threads > 0) nd::set_num_threads(threads);
  // Passes the library's thread count on to OpenMP, so OpenMP code outside the library runs with
  // as many threads.
  omp_set_num_threads(nd::num_threads());
  std::printf("threads %d, kernels %s (shared machine: figures are noisy)\n", nd::num_threads(),
              nd::kernels::active_kernels().tile->isa);

  const int reps = quick ? 1 : 8;  // short calls: more rounds find a quiet spell
  std::vector<ConvShape> convs;
  if (quick) {
    convs = {{32, 32, 32, 32, 3, 1, false}, {16, 16, 64, 48, 1, 0, true}};
  } else {
    convs = {{256, 256, 128, 128, 3, 1, false},
             {512, 512, 128, 128, 3, 1, false},
             {256, 256, 128, 128, 3, 1, true},
             {128, 128, 512, 512, 3, 1, true},
             {128, 128, 512, 1536, 1, 0, true}};
    if (large) convs.push_back({1024, 1024, 128, 128, 3, 1, false});
  }
  for (const ConvShape& s : convs) bench_conv(s, reps);

  std::vector<AttnShape> attns;
  if (quick) {
    attns = {{"small", 4, 2, 256, 64}};
  } else {
    attns = {{"denoiser", 48, 12, 4160, 128}, {"vae mid block 512px", 1, 1, 4096, 512}};
    if (large) attns.push_back({"vae mid block 1024px", 1, 1, 16384, 512});
  }
  // The full-size reference is about 309 GFLOP per product, and its square matrix alone takes 151
  // MB.
  const int64_t gm = quick ? 256 : 4096, gnk = quick ? 256 : 6144;
  for (const AttnShape& s : attns) bench_attention(s, gm, gnk, quick ? 1 : 8);
  return 0;
}
