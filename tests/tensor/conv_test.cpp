// Channels-last convolutions against direct loops in double precision, on
// both kernel tables (AVX-512 where the CPU has it, and AVX2).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernel_isa_fixture.h"
#include "tensor.h"
#include "tensor_test_util.h"

namespace {

struct ConvCase {
  const char* name;
  int spatial;  // 2 or 3
  int64_t n, t, h, w, c, o, kt, kh, kw;
  int stride, pad, dil;  // the same along every axis (time padding 0 in 3-D)
  nd::Dtype dtype;       // of input and weight
  bool planar;           // input is a channels-first array viewed channels-last
};

std::vector<float> random_values(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  return nd::testing::random_values(n, seed, lo, hi);
}

// Output [n, to, ho, wo, o] in double from row-major float values.
struct Reference {
  std::vector<double> value, magnitude;  // sum and sum of |terms|
};

Reference reference(const ConvCase& k, const std::vector<float>& x, const std::vector<float>& w,
                    int64_t to, int64_t ho, int64_t wo) {
  const int64_t st = k.spatial == 3 ? k.stride : 1, dt = k.spatial == 3 ? k.dil : 1;
  Reference r;
  r.value.assign(size_t(k.n * to * ho * wo * k.o), 0.0);
  r.magnitude = r.value;
  for (int64_t n = 0; n < k.n; ++n)
    for (int64_t a = 0; a < to; ++a)
      for (int64_t y = 0; y < ho; ++y)
        for (int64_t z = 0; z < wo; ++z)
          for (int64_t o = 0; o < k.o; ++o) {
            double s = 0, m = 0;
            for (int64_t i = 0; i < k.kt; ++i)
              for (int64_t j = 0; j < k.kh; ++j)
                for (int64_t l = 0; l < k.kw; ++l) {
                  const int64_t t = a * st + i * dt;
                  const int64_t h = y * k.stride - k.pad + j * k.dil;
                  const int64_t ww = z * k.stride - k.pad + l * k.dil;
                  if (t < 0 || t >= k.t || h < 0 || h >= k.h || ww < 0 || ww >= k.w) continue;
                  for (int64_t c = 0; c < k.c; ++c) {
                    const double p = double(x[size_t((((n * k.t + t) * k.h + h) * k.w + ww) * k.c + c)]) *
                                     w[size_t((((o * k.kt + i) * k.kh + j) * k.kw + l) * k.c + c)];
                    s += p;
                    m += std::fabs(p);
                  }
                }
            const size_t idx = size_t((((n * to + a) * ho + y) * wo + z) * k.o + o);
            r.value[idx] = s;
            r.magnitude[idx] = m;
          }
  return r;
}

nd::array run_case(const ConvCase& k, const nd::array& x, const nd::array& w) {
  if (k.spatial == 2) {
    return nd::conv2d(x, w, {k.stride, k.stride}, {k.pad, k.pad}, {k.dil, k.dil});
  }
  return nd::conv3d(x, w, {k.stride, k.stride, k.stride}, {0, k.pad, k.pad},
                    {k.dil, k.dil, k.dil});
}

void check_case(const ConvCase& k) {
  SCOPED_TRACE(k.name);
  const int64_t t = k.spatial == 3 ? k.t : 1, kt = k.spatial == 3 ? k.kt : 1;
  ConvCase kk = k;
  kk.t = t;
  kk.kt = kt;
  std::vector<float> xv = random_values(size_t(k.n * t * k.h * k.w * k.c), 1);
  std::vector<float> wv = random_values(size_t(k.o * kt * k.kh * k.kw * k.c), 2);
  nd::Shape xs = k.spatial == 3 ? nd::Shape{k.n, t, k.h, k.w, k.c} : nd::Shape{k.n, k.h, k.w, k.c};
  nd::Shape ws = k.spatial == 3 ? nd::Shape{k.o, kt, k.kh, k.kw, k.c}
                                : nd::Shape{k.o, k.kh, k.kw, k.c};
  nd::array x(xv, xs, k.dtype);
  nd::array w(wv, ws, k.dtype);
  // Reference from the values as stored (rounded to the dtype).
  xv = x.to_float_vector();
  wv = w.to_float_vector();
  if (k.planar) {
    std::vector<int> to_planar = k.spatial == 3 ? std::vector<int>{0, 4, 1, 2, 3}
                                                : std::vector<int>{0, 3, 1, 2};
    std::vector<int> back = k.spatial == 3 ? std::vector<int>{0, 2, 3, 4, 1}
                                           : std::vector<int>{0, 2, 3, 1};
    x = nd::transpose(nd::copy(nd::transpose(x, to_planar)), back);
    ASSERT_FALSE(x.is_contiguous());
  }
  const int64_t span_t = (kt - 1) * k.dil + 1, span_h = (k.kh - 1) * k.dil + 1,
                span_w = (k.kw - 1) * k.dil + 1;
  const int64_t to = k.spatial == 3 ? (t - span_t) / k.stride + 1 : 1;
  const int64_t ho = (k.h + 2 * k.pad - span_h) / k.stride + 1;
  const int64_t wo = (k.w + 2 * k.pad - span_w) / k.stride + 1;
  const Reference ref = reference(kk, xv, wv, to, ho, wo);

  const nd::array y = run_case(k, x, w);
  nd::Shape expect = k.spatial == 3 ? nd::Shape{k.n, to, ho, wo, k.o} : nd::Shape{k.n, ho, wo, k.o};
  ASSERT_EQ(y.shape(), expect);
  ASSERT_EQ(y.dtype(), k.dtype);
  const std::vector<float> got = y.to_float_vector();
  const double rel = k.dtype == nd::float32 ? 0.0 : 1.0 / 128;  // result rounding
  for (size_t i = 0; i < got.size(); ++i) {
    const double tol = 2e-6 * ref.magnitude[i] + rel * std::fabs(ref.value[i]) + 1e-6;
    ASSERT_NEAR(got[i], ref.value[i], tol) << "element " << i;
  }
}

const ConvCase kCases[] = {
    // name, spatial, n, t, h, w, c, o, kt, kh, kw, stride, pad, dil, dtype, planar
    {"3x3 pad 1", 2, 1, 1, 9, 11, 20, 40, 1, 3, 3, 1, 1, 1, nd::float32, false},
    {"3x3 pad 0 batch 2", 2, 2, 1, 7, 6, 33, 17, 1, 3, 3, 1, 0, 1, nd::float32, false},
    {"1x1", 2, 1, 1, 5, 13, 16, 35, 1, 1, 1, 1, 0, 1, nd::float32, false},
    {"1x1 batch 2 many pixels", 2, 2, 1, 30, 19, 24, 40, 1, 1, 1, 1, 0, 1, nd::float32, false},
    {"1x1 planar", 2, 2, 1, 5, 13, 19, 8, 1, 1, 1, 1, 0, 1, nd::float32, true},
    {"3x3 planar", 2, 1, 1, 6, 70, 24, 33, 1, 3, 3, 1, 1, 1, nd::float32, true},
    {"3x3 planar, many rows", 2, 1, 1, 300, 7, 12, 16, 1, 3, 3, 1, 1, 1, nd::float32, true},
    {"3x3 bf16", 2, 1, 1, 8, 8, 24, 32, 1, 3, 3, 1, 1, 1, nd::bfloat16, false},
    {"3x3 f16 planar", 2, 1, 1, 5, 9, 12, 20, 1, 3, 3, 1, 1, 1, nd::float16, true},
    {"stride 2 dilation 2", 2, 1, 1, 13, 12, 7, 9, 1, 3, 3, 2, 2, 2, nd::float32, false},
    {"wide kernel, wide padding", 2, 1, 1, 3, 4, 3, 5, 1, 5, 5, 1, 3, 1, nd::float32, false},
    {"one channel in", 2, 1, 1, 4, 30, 1, 3, 1, 3, 3, 1, 1, 1, nd::float32, false},
    {"long row", 2, 1, 1, 3, 600, 9, 6, 1, 3, 3, 1, 1, 1, nd::float32, false},
    {"deep channels", 2, 1, 1, 3, 14, 300, 40, 1, 3, 3, 1, 1, 1, nd::float32, false},
    {"3x3x3 causal frame", 3, 1, 3, 6, 7, 21, 18, 3, 3, 3, 1, 1, 1, nd::float32, true},
    {"3x3x3 frames", 3, 2, 4, 5, 5, 10, 12, 3, 3, 3, 1, 1, 1, nd::float32, false},
    {"1x1x1 planar bf16", 3, 1, 2, 4, 6, 40, 24, 1, 1, 1, 1, 0, 1, nd::bfloat16, true},
    // Few pixels, several output panels: tasks split the output channels.
    {"3x3 bf16, output channels split", 2, 1, 1, 2, 5, 16, 70, 1, 3, 3, 1, 1, 1, nd::bfloat16, false},
    // Packed weights far beyond a core's cache: split whatever the threads.
    {"3x3 deep, weights beyond the cache", 2, 1, 1, 3, 17, 512, 72, 1, 3, 3, 1, 1, 1, nd::float32, false},
    {"1x1 planar, weights beyond the cache", 2, 1, 1, 4, 9, 1024, 200, 1, 1, 1, 1, 0, 1, nd::float16, true},
};

class ConvTest : public nd::testing::KernelIsaTest {};

TEST_P(ConvTest, MatchesDirectLoops) {
  for (const ConvCase& k : kCases) check_case(k);
}

// Two zero frames in front of one frame: the 3x3x3 convolution equals the
// 2-D convolution of that frame with the last temporal kernel slice.
TEST_P(ConvTest, CausalSingleFrameEqualsLastKernelSlice) {
  const int64_t h = 10, w = 12, c = 24, o = 20;
  nd::array frame(random_values(size_t(h * w * c), 3), {1, 1, h, w, c});
  nd::array weight(random_values(size_t(o * 27 * c), 4), {o, 3, 3, 3, c});
  nd::array padded = nd::pad(frame, {{0, 0}, {2, 0}, {1, 1}, {1, 1}, {0, 0}});
  nd::array y = nd::conv3d(padded, weight);
  ASSERT_EQ(y.shape(), (nd::Shape{1, 1, h, w, o}));
  nd::array last = nd::squeeze(nd::slice(weight, {0, 2, 0, 0, 0}, {o, 3, 3, 3, c}), 1);
  nd::array y2 = nd::conv2d(nd::squeeze(frame, 1), last, {1, 1}, {1, 1});
  EXPECT_TRUE(nd::array_equal(nd::squeeze(y, 1), y2));
}

// Float32 activations with bfloat16 weights compute and return float32.
TEST_P(ConvTest, MixedDtypesPromote) {
  nd::array x(random_values(6 * 7 * 16, 7), {1, 6, 7, 16});
  nd::array w(random_values(8 * 9 * 16, 8), {8, 3, 3, 16}, nd::bfloat16);
  const nd::array y = nd::conv2d(x, w, {1, 1}, {1, 1});
  EXPECT_EQ(y.dtype(), nd::float32);
  EXPECT_TRUE(nd::array_equal(y, nd::conv2d(x, nd::astype(w, nd::float32), {1, 1}, {1, 1})));
}

TEST_P(ConvTest, SameBitsForAnyThreadCount) {
  nd::array x(random_values(40 * 50 * 48, 5), {1, 40, 50, 48});
  nd::array w(random_values(36 * 9 * 48, 6), {36, 3, 3, 48});
  const int saved = nd::num_threads();
  nd::set_num_threads(1);
  const nd::array y1 = nd::conv2d(x, w, {1, 1}, {1, 1});
  for (int t : {2, 3, 4}) {
    nd::set_num_threads(t);
    const nd::array yt = nd::conv2d(x, w, {1, 1}, {1, 1});
    EXPECT_EQ(std::memcmp(y1.raw(), yt.raw(), y1.nbytes()), 0) << t << " threads";
  }
  nd::set_num_threads(saved);
}

INSTANTIATE_TEST_SUITE_P(Kernels, ConvTest, ::testing::Values(false, true), nd::testing::kernelIsaName);

// Every output sums its taps and channels in one order with either set.
TEST(Conv, BothKernelSetsGiveTheSameBits) {
  if (!nd::kernels::avx512_available()) GTEST_SKIP() << "no AVX-512: nothing to compare";
  for (const ConvCase& k : kCases) {
    const int64_t t = k.spatial == 3 ? k.t : 1, kt = k.spatial == 3 ? k.kt : 1;
    const nd::Shape xs = k.spatial == 3 ? nd::Shape{k.n, t, k.h, k.w, k.c} : nd::Shape{k.n, k.h, k.w, k.c};
    const nd::Shape ws = k.spatial == 3 ? nd::Shape{k.o, kt, k.kh, k.kw, k.c} : nd::Shape{k.o, k.kh, k.kw, k.c};
    const nd::array x(random_values(size_t(nd::shape_size(xs)), 1), xs, k.dtype);
    const nd::array w(random_values(size_t(nd::shape_size(ws)), 2), ws, k.dtype);
    nd::kernels::force_isa(nd::kernels::Isa::avx512);
    const nd::array wide = run_case(k, x, w);
    nd::kernels::force_isa(nd::kernels::Isa::avx2);
    const nd::array narrow = run_case(k, x, w);
    nd::kernels::force_isa(nd::kernels::Isa::none);
    EXPECT_EQ(std::memcmp(wide.raw(), narrow.raw(), wide.nbytes()), 0) << k.name;
  }
}

TEST(ConvArguments, Rejected) {
  const nd::array x = nd::zeros({1, 5, 5, 4});
  const nd::array w = nd::zeros({2, 3, 3, 4});
  auto message = [](auto f) {
    try {
      f();
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no exception");
  };
  EXPECT_NE(message([&] { nd::conv2d(x, w, {1, 1}, {0, 0}, {1, 1}, 2); }).find("groups"),
            std::string::npos);
  EXPECT_NE(message([&] { nd::conv2d(x, nd::zeros({2, 3, 3, 5})); }).find("channels"),
            std::string::npos);
  EXPECT_NE(message([&] { nd::conv2d(nd::zeros({5, 5, 4}), w); }).find("axes"),
            std::string::npos);
  EXPECT_NE(message([&] { nd::conv2d(x, nd::zeros({2, 7, 7, 4}), {1, 1}, {0, 0}); })
                .find("exceeds"),
            std::string::npos);
  EXPECT_NE(message([&] { nd::conv2d(x, w, {0, 1}); }).find("stride"), std::string::npos);
  EXPECT_NE(message([&] { nd::conv2d(nd::zeros({1, 5, 5, 4}, nd::int32), w); }).find("int32"),
            std::string::npos);
  EXPECT_NE(message([&] { nd::conv3d(x, w); }).find("axes"), std::string::npos);
}

TEST(ConvArguments, EmptyBatchGivesEmptyResult) {
  const nd::array y = nd::conv2d(nd::zeros({0, 5, 5, 4}), nd::zeros({2, 3, 3, 4}));
  EXPECT_EQ(y.shape(), (nd::Shape{0, 3, 3, 2}));
}

}  // namespace
