#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "paths.h"
#include "tensor/kernels/isa.h"
#include "tensor/tensor.h"
#include "tensor_test_util.h"

namespace nd {
namespace {

using testing::random_array;

bool same_bits(const array& a, const array& b) {
  return a.dtype() == b.dtype() && a.shape() == b.shape() &&
         std::memcmp(contiguous(a).raw(), contiguous(b).raw(), a.nbytes()) == 0;
}

// got == x . w^T within float32 accumulation error plus one rounding of the
// output type.
void expect_product(const array& got, const array& x, const array& w) {
  const int64_t k = x.shape(-1), n = w.shape(0), m = int64_t(x.size()) / k;
  const std::vector<float> xv = x.to_float_vector(), wv = w.to_float_vector(),
                           gv = got.to_float_vector();
  ASSERT_EQ(gv.size(), size_t(m * n));
  const double out_ulp = got.dtype() == bfloat16 ? std::ldexp(1.0, -8)
                         : got.dtype() == float16 ? std::ldexp(1.0, -11)
                                                  : 0.0;
  int bad = 0;
  for (int64_t r = 0; r < m; ++r)
    for (int64_t c = 0; c < n; ++c) {
      double ref = 0, mag = 0;
      for (int64_t p = 0; p < k; ++p) {
        const double t = double(xv[size_t(r * k + p)]) * wv[size_t(c * k + p)];
        ref += t;
        mag += std::fabs(t);
      }
      const double tol = 4e-7 * mag * std::sqrt(double(k)) + out_ulp * std::fabs(ref) + 1e-30;
      const double g = gv[size_t(r * n + c)];
      if (!(std::fabs(g - ref) <= tol) && ++bad <= 5)
        ADD_FAILURE() << "(" << r << ", " << c << "): got " << g << ", expected " << ref;
    }
  EXPECT_EQ(bad, 0);
}

// The weight the products use: scale * q + bias in float32 (for half
// scales this is finer than dequantize, which rounds in the scales' type).
array dequantize_f32(const array& wq, const array& scales, const array& biases, int group) {
  const int64_t n = wq.shape(0), k = wq.shape(1) * 4;
  const std::vector<float> s = scales.to_float_vector(), b = biases.to_float_vector();
  const uint8_t* q = static_cast<const uint8_t*>(contiguous(wq).raw());
  std::vector<float> w(size_t(n * k));
  for (int64_t i = 0; i < n * k; ++i) {
    const size_t g = size_t(i / group);
    const float prod = s[g] * float(q[i]);
    w[size_t(i)] = prod + b[g];
  }
  return array(w, {n, k});
}

class ReferenceVectors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    t_ = new SafetensorsTensors(load_safetensors(vorn_test::referenceVectorsPath().string()).first);
  }
  static void TearDownTestSuite() {
    delete t_;
    t_ = nullptr;
  }
  static const array& get(const std::string& name) { return t_->at(name); }
  static SafetensorsTensors* t_;
};
SafetensorsTensors* ReferenceVectors::t_ = nullptr;

TEST_F(ReferenceVectors, QuantizeAndDequantizeMatchBitForBit) {
  for (const std::string p : {"q8_", "q8_bf16_"}) {
    SCOPED_TRACE(p);
    const array& w = get(p == "q8_" ? "q_W" : "q_W_bf16");
    const std::vector<array> q = quantize(w, 64, 8, "affine");
    EXPECT_TRUE(same_bits(q[0], get(p + "wq")));
    EXPECT_TRUE(same_bits(q[1], get(p + "scales")));
    EXPECT_TRUE(same_bits(q[2], get(p + "biases")));
    const array d = dequantize(get(p + "wq"), get(p + "scales"), get(p + "biases"), 64, 8);
    EXPECT_TRUE(same_bits(d, get(p + "dequant")));
  }
}

TEST_F(ReferenceVectors, ProductMatchesWithinRounding) {
  for (bool avx2 : {false, true}) {
    kernels::force_isa(avx2 ? kernels::Isa::avx2 : kernels::Isa::avx512);
    const array y = quantized_matmul(get("q_x"), get("q8_wq"), get("q8_scales"), get("q8_biases"));
    ASSERT_EQ(y.dtype(), float32);
    EXPECT_TRUE(allclose(y, get("q8_qmm_x_f32"), 1e-5, 1e-5));
    const array yb = quantized_matmul(get("q_x_bf16"), get("q8_bf16_wq"), get("q8_bf16_scales"),
                                      get("q8_bf16_biases"));
    ASSERT_EQ(yb.dtype(), bfloat16);
    // The reference rounds more often on the way; ours is checked against
    // exact sums below.
    EXPECT_TRUE(allclose(yb, get("q8_bf16_qmm"), 2e-2, 5e-2));
    expect_product(yb, get("q_x_bf16"),
                   dequantize_f32(get("q8_bf16_wq"), get("q8_bf16_scales"), get("q8_bf16_biases"), 64));
  }
  kernels::force_isa(kernels::Isa::none);
}

struct QCase {
  const char* name;
  Shape x;  // [..., k]
  int64_t n;
  Dtype xt = float32, st = float32;
};

class QuantizedCases : public ::testing::TestWithParam<std::tuple<QCase, bool>> {
 protected:
  void TearDown() override { kernels::force_isa(kernels::Isa::none); }
};

TEST_P(QuantizedCases, MatchesProductWithDequantizedWeight) {
  const auto& [c, avx2] = GetParam();
  kernels::force_isa(avx2 ? kernels::Isa::avx2 : kernels::Isa::avx512);
  const int64_t k = c.x.back();
  const std::vector<array> q = quantize(random_array({c.n, k}, 11, c.st), 64, 8);
  const array x = random_array(c.x, 12, c.xt);
  const array y = quantized_matmul(x, q[0], q[1], q[2], true, 64, 8, "affine");
  Shape expect_shape = c.x;
  expect_shape.back() = c.n;
  EXPECT_EQ(y.shape(), expect_shape);
  EXPECT_EQ(y.dtype(), promote_types(c.xt, c.st));
  expect_product(y, x, dequantize_f32(q[0], q[1], q[2], 64));
  // With float32 scales the blocked path packs exactly the dequantized
  // values, so it agrees with the plain product bit for bit.
  if (c.st == float32 && int64_t(x.size()) / k > 8) {
    EXPECT_TRUE(same_bits(y, matmul(x, transpose(dequantize(q[0], q[1], q[2], 64, 8)))));
  }
}

const QCase kQCases[] = {
    {"one_row", {1, 64}, 5},
    {"few_rows", {3, 192}, 37},
    {"stream_limit", {8, 640}, 100},
    {"just_blocked", {9, 128}, 33},
    {"many_rows", {130, 320}, 70},
    {"batched", {2, 5, 128}, 40},
    {"bfloat16", {4, 256}, 19, bfloat16, bfloat16},
    {"bfloat16_blocked", {40, 256}, 19, bfloat16, bfloat16},
    {"float16", {20, 128}, 45, float16, float16},
    {"bfloat16_input_float32_scales", {12, 128}, 9, bfloat16, float32},
    {"float32_input_bfloat16_scales", {2, 128}, 9, float32, bfloat16},
};

INSTANTIATE_TEST_SUITE_P(All, QuantizedCases,
                         ::testing::Combine(::testing::ValuesIn(kQCases), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_avx2" : "");
                         });

TEST(Quantized, OtherGroupSizes) {
  for (int group : {32, 128}) {
    for (bool avx2 : {false, true}) {
      kernels::force_isa(avx2 ? kernels::Isa::avx2 : kernels::Isa::avx512);
      const std::vector<array> q = quantize(random_array({50, 384}, 24), group, 8);
      EXPECT_EQ(q[1].shape(), (Shape{50, 384 / group}));
      const array wd = dequantize(q[0], q[1], q[2], group, 8);
      for (int64_t rows : {5, 40}) {
        const array x = random_array({rows, 384}, 25);
        const array y = quantized_matmul(x, q[0], q[1], q[2], true, group, 8);
        expect_product(y, x, wd);
        if (rows > 8) {
          EXPECT_TRUE(same_bits(y, matmul(x, transpose(wd)))) << group;
        }
      }
    }
  }
  kernels::force_isa(kernels::Isa::none);
}

TEST(Quantized, TransposedInputView) {
  const std::vector<array> q = quantize(random_array({24, 128}, 13), 64, 8);
  const array xt = random_array({128, 20}, 14);
  const array x = transpose(xt);  // [20, 128], columns contiguous
  const array y = quantized_matmul(x, q[0], q[1], q[2]);
  expect_product(y, x, dequantize(q[0], q[1], q[2], 64, 8));
}

TEST(Quantized, ConstantAndZeroGroupsDequantizeExactly) {
  std::vector<float> v(2 * 64, 0.75f);
  for (int i = 64; i < 128; ++i) v[size_t(i)] = 0.0f;
  const array w(v, {2, 64});
  const std::vector<array> q = quantize(w, 64, 8);
  EXPECT_TRUE(array_equal(dequantize(q[0], q[1], q[2], 64, 8), w));
}

TEST(Quantized, SameBitsForAnyThreadCount) {
  const std::vector<array> q = quantize(random_array({300, 512}, 15), 64, 8);
  auto run = [&](int threads, int64_t rows) {
    set_num_threads(threads);
    array y = quantized_matmul(random_array({rows, 512}, 16), q[0], q[1], q[2]);
    set_num_threads(0);
    return y;
  };
  kernels::force_isa(kernels::Isa::avx512);  // the widest this CPU runs
  for (int64_t rows : {3, 100}) EXPECT_TRUE(same_bits(run(1, rows), run(4, rows))) << rows;
  // Both paths (few rows streamed, more rows blocked) sum in the same order
  // with either instruction set.
  for (int64_t rows : {1, 2, 3, 5, 8, 9, 100}) {
    kernels::force_isa(kernels::Isa::avx512);
    const array wide = run(1, rows);
    kernels::force_isa(kernels::Isa::avx2);
    const array narrow = run(3, rows);
    EXPECT_TRUE(same_bits(wide, narrow)) << rows;
  }
  // Other group sizes and bfloat16 scales on the few-row path.
  for (int group : {32, 128}) {
    const std::vector<array> qg = quantize(random_array({70, 384}, 17, bfloat16), group, 8);
    const array x = random_array({6, 384}, 18);
    kernels::force_isa(kernels::Isa::avx512);
    const array wide = quantized_matmul(x, qg[0], qg[1], qg[2], true, group, 8);
    kernels::force_isa(kernels::Isa::avx2);
    const array narrow = quantized_matmul(x, qg[0], qg[1], qg[2], true, group, 8);
    EXPECT_TRUE(same_bits(wide, narrow)) << group;
  }
  kernels::force_isa(kernels::Isa::none);
}

TEST(Quantized, MissingBiasesAreAnError) {
  const std::vector<array> q = quantize(random_array({8, 64}, 17), 64, 8);
  const array x = random_array({2, 64}, 18);
  EXPECT_THROW(quantized_matmul(x, q[0], q[1], std::nullopt), std::invalid_argument);
  EXPECT_THROW(dequantize(q[0], q[1], std::nullopt, 64, 8), std::invalid_argument);
}

TEST(Quantized, RejectsBadArguments) {
  const std::vector<array> q = quantize(random_array({8, 128}, 19), 64, 8);
  const array x = random_array({2, 128}, 20);
  EXPECT_THROW(quantized_matmul(x, q[0], q[1], q[2], true, 64, 4), std::invalid_argument);
  EXPECT_THROW(quantized_matmul(x, q[0], q[1], q[2], true, 64, 8, "mxfp4"), std::invalid_argument);
  EXPECT_THROW(quantized_matmul(x, q[0], q[1], q[2], false), std::invalid_argument);
  EXPECT_THROW(quantized_matmul(x, q[0], q[1], q[2], true, 32), std::invalid_argument);
  EXPECT_THROW(quantized_matmul(random_array({2, 64}, 21), q[0], q[1], q[2]),
               std::invalid_argument);
  EXPECT_THROW(quantized_matmul(x, astype(q[0], float32), q[1], q[2]), std::invalid_argument);
  EXPECT_THROW(quantized_matmul(x, q[0], q[1], astype(q[2], bfloat16)), std::invalid_argument);
  EXPECT_THROW(quantized_matmul(astype(x, int32), q[0], q[1], q[2]), std::invalid_argument);
  EXPECT_THROW(quantize(random_array({4, 100}, 22), 64, 8), std::invalid_argument);
  EXPECT_THROW(quantize(zeros({4, 64}, int32), 64, 8), std::invalid_argument);
  EXPECT_THROW(quantize(random_array({64}, 23), 64, 8), std::invalid_argument);
}

}  // namespace
}  // namespace nd
