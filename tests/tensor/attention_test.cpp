// Fused attention against softmax(q k^T * scale [+ mask]) v in double, on
// both kernel tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kernel_isa_fixture.h"
#include "tensor.h"
#include "tensor_test_util.h"

namespace {

enum class MaskKind { none, causal, additive, boolean };

struct AttnCase {
  const char* name;
  int64_t b, h, hkv, lq, lk, d, dv;
  MaskKind mask;
  nd::Dtype dtype;
  bool strided;  // q, k, v are [B, L, H, D] arrays viewed as [B, H, L, D]
};

std::vector<float> random_values(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  return nd::testing::random_values(n, seed, lo, hi);
}

// [B, H, L, D] operand with the given values in logical order.
nd::array operand(const std::vector<float>& values, int64_t b, int64_t h, int64_t l, int64_t d,
                  nd::Dtype t, bool strided) {
  nd::array a(values, {b, h, l, d}, t);
  if (strided) a = nd::transpose(nd::copy(nd::transpose(a, {0, 2, 1, 3})), {0, 2, 1, 3});
  return a;
}

struct AttnInputs {
  nd::array q, k, v;
  std::vector<float> maskv;
  std::optional<nd::array> mask;
  nd::array run() const {
    return nd::fast::scaled_dot_product_attention(q, k, v, 1.0f / std::sqrt(float(q.shape(3))),
                                                  causal ? "causal" : "", mask);
  }
  bool causal = false;
};

// `spread` widens the queries' range, so that scores reach far below the
// row's maximum.
AttnInputs inputs(const AttnCase& c, float spread = 2.0f) {
  AttnInputs in;
  nd::array& q = in.q;
  nd::array& k = in.k;
  nd::array& v = in.v;
  q = operand(random_values(size_t(c.b * c.h * c.lq * c.d), 1, -spread, spread), c.b, c.h, c.lq,
              c.d, c.dtype, c.strided);
  k = operand(random_values(size_t(c.b * c.hkv * c.lk * c.d), 2, -2, 2), c.b, c.hkv, c.lk, c.d,
              c.dtype, c.strided);
  v = operand(random_values(size_t(c.b * c.hkv * c.lk * c.dv), 3), c.b, c.hkv, c.lk, c.dv, c.dtype,
              c.strided);
  // Mask [Lq, Lk], broadcast over batch and heads.
  if (c.mask == MaskKind::additive) {
    in.maskv = random_values(size_t(c.lq * c.lk), 4, -3, 1);
    in.mask = nd::array(in.maskv, {c.lq, c.lk});
  } else if (c.mask == MaskKind::boolean) {
    in.maskv = random_values(size_t(c.lq * c.lk), 5);
    for (int64_t i = 0; i < c.lq; ++i) in.maskv[size_t(i * c.lk)] = 1.0f;  // every row sees a key
    in.mask = nd::greater(nd::array(in.maskv, {1, 1, c.lq, c.lk}), nd::array(-0.5f));
  }
  in.causal = c.mask == MaskKind::causal;
  return in;
}

void check_case(const AttnCase& c) {
  SCOPED_TRACE(c.name);
  const float scale = 1.0f / std::sqrt(float(c.d));
  const AttnInputs in = inputs(c);
  const nd::array &q = in.q, &k = in.k, &v = in.v;
  const std::vector<float>& maskv = in.maskv;
  if (c.strided) {
    ASSERT_FALSE(q.is_contiguous());
  }
  const nd::array o = in.run();
  ASSERT_EQ(o.shape(), (nd::Shape{c.b, c.h, c.lq, c.dv}));
  ASSERT_EQ(o.dtype(), c.dtype);

  const std::vector<float> qv = q.to_float_vector(), kv = k.to_float_vector(),
                           vv = v.to_float_vector(), got = o.to_float_vector();
  const int64_t group = c.h / c.hkv;
  const double rel = c.dtype == nd::float32 ? 0.0 : 1.0 / 128;
  std::vector<double> s(size_t(c.lk));
  for (int64_t b = 0; b < c.b; ++b)
    for (int64_t h = 0; h < c.h; ++h)
      for (int64_t i = 0; i < c.lq; ++i) {
        const int64_t g = h / group;
        double m = -std::numeric_limits<double>::infinity();
        for (int64_t j = 0; j < c.lk; ++j) {
          double dot = 0;
          for (int64_t d = 0; d < c.d; ++d) {
            dot += double(qv[size_t(((b * c.h + h) * c.lq + i) * c.d + d)]) *
                   kv[size_t(((b * c.hkv + g) * c.lk + j) * c.d + d)];
          }
          s[size_t(j)] = dot * scale;
          if (c.mask == MaskKind::causal && j > i + c.lk - c.lq) s[size_t(j)] = -INFINITY;
          if (c.mask == MaskKind::additive) s[size_t(j)] += maskv[size_t(i * c.lk + j)];
          if (c.mask == MaskKind::boolean && !(maskv[size_t(i * c.lk + j)] > -0.5f)) {
            s[size_t(j)] = -INFINITY;
          }
          m = std::max(m, s[size_t(j)]);
        }
        double total = 0;
        for (double& x : s) total += (x = std::exp(x - m));
        for (int64_t e = 0; e < c.dv; ++e) {
          double ref = 0;
          for (int64_t j = 0; j < c.lk; ++j) {
            ref += s[size_t(j)] / total * vv[size_t(((b * c.hkv + g) * c.lk + j) * c.dv + e)];
          }
          const size_t idx = size_t(((b * c.h + h) * c.lq + i) * c.dv + e);
          ASSERT_NEAR(got[idx], ref, 2e-5 + rel * std::fabs(ref))
              << "b " << b << " h " << h << " i " << i << " e " << e;
        }
      }
}

const AttnCase kCases[] = {
    // name, b, h, hkv, lq, lk, d, dv, mask, dtype, strided
    {"grouped heads", 1, 8, 2, 100, 100, 16, 16, MaskKind::none, nd::float32, false},
    {"causal, length off the block", 1, 2, 2, 130, 130, 128, 128, MaskKind::causal, nd::float32,
     false},
    {"causal grouped, batch 2", 2, 4, 1, 70, 70, 32, 32, MaskKind::causal, nd::float32, true},
    {"one query", 1, 3, 3, 1, 77, 64, 64, MaskKind::none, nd::float32, false},
    {"one query causal", 1, 2, 1, 1, 45, 16, 16, MaskKind::causal, nd::float32, false},
    {"causal, fewer queries than keys", 1, 2, 2, 37, 100, 16, 16, MaskKind::causal, nd::float32,
     false},
    {"width 192", 1, 2, 1, 150, 150, 192, 192, MaskKind::none, nd::float32, true},
    {"one wide head", 1, 1, 1, 300, 300, 512, 512, MaskKind::none, nd::float32, false},
    {"odd widths", 1, 2, 2, 40, 29, 20, 13, MaskKind::none, nd::float32, false},
    {"bfloat16", 1, 4, 2, 90, 90, 128, 128, MaskKind::causal, nd::bfloat16, true},
    {"float16", 1, 2, 2, 50, 60, 64, 64, MaskKind::none, nd::float16, false},
    {"additive mask", 1, 2, 1, 60, 140, 32, 32, MaskKind::additive, nd::float32, false},
    {"boolean mask", 2, 2, 2, 33, 50, 16, 16, MaskKind::boolean, nd::float32, false},
};

class AttentionTest : public nd::testing::KernelIsaTest {};

TEST_P(AttentionTest, MatchesNaiveSoftmax) {
  for (const AttnCase& c : kCases) check_case(c);
}

TEST_P(AttentionTest, SameBitsForAnyThreadCount) {
  const nd::array q(random_values(8 * 300 * 64, 7), {1, 8, 300, 64});
  const nd::array k(random_values(2 * 300 * 64, 8), {1, 2, 300, 64});
  const nd::array v(random_values(2 * 300 * 64, 9), {1, 2, 300, 64});
  const int saved = nd::num_threads();
  for (const char* mode : {"", "causal"}) {
    nd::set_num_threads(1);
    const nd::array o1 = nd::fast::scaled_dot_product_attention(q, k, v, 0.125f, mode);
    for (int t : {2, 3, 4}) {
      nd::set_num_threads(t);
      const nd::array ot = nd::fast::scaled_dot_product_attention(q, k, v, 0.125f, mode);
      EXPECT_EQ(std::memcmp(o1.raw(), ot.raw(), o1.nbytes()), 0) << mode << ", " << t;
    }
  }
  nd::set_num_threads(saved);
}

// A NaN makes every row that sees it NaN (a broken model must not pass for
// one whose rows saw no key); the other rows stay as they were.
TEST_P(AttentionTest, NotANumberReachesTheRowsThatSeeIt) {
  const int64_t l = 40, d = 16;
  std::vector<float> qv = random_values(size_t(l * d), 1), kv = random_values(size_t(l * d), 2);
  const std::vector<float> vv = random_values(size_t(l * d), 3);
  const nd::array v(vv, {1, 1, l, d});
  qv[size_t(3 * d + 5)] = NAN;  // query row 3
  kv[size_t(20 * d)] = NAN;     // key 20, seen by the causal rows from 20 on
  const nd::array q(qv, {1, 1, l, d}), k(kv, {1, 1, l, d});
  const std::vector<float> full = nd::fast::scaled_dot_product_attention(q, k, v, 0.25f).to_float_vector();
  for (float x : full) EXPECT_TRUE(std::isnan(x));
  const std::vector<float> causal =
      nd::fast::scaled_dot_product_attention(q, k, v, 0.25f, "causal").to_float_vector();
  const std::vector<float> reference =
      nd::fast::scaled_dot_product_attention(nd::array(random_values(size_t(l * d), 1), {1, 1, l, d}),
                                             nd::array(random_values(size_t(l * d), 2), {1, 1, l, d}), v, 0.25f,
                                             "causal")
          .to_float_vector();
  for (int64_t i = 0; i < l; ++i) {
    const bool poisoned = i == 3 || i >= 20;
    for (int64_t e = 0; e < d; ++e) {
      const size_t idx = size_t(i * d + e);
      if (poisoned) {
        EXPECT_TRUE(std::isnan(causal[idx])) << i;
      } else {
        EXPECT_EQ(causal[idx], reference[idx]) << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, AttentionTest, ::testing::Values(false, true), nd::testing::kernelIsaName);

// Both kernel sets sum the softmax weights alike and share one exponential,
// also for weights far below the row's maximum.
TEST(Attention, BothKernelSetsGiveTheSameBits) {
  if (!nd::kernels::avx512_available()) GTEST_SKIP() << "no AVX-512: nothing to compare";
  for (const AttnCase& c : kCases) {
    for (const float spread : {2.0f, 40.0f}) {
      const AttnInputs in = inputs(c, spread);
      nd::kernels::force_isa(nd::kernels::Isa::avx512);
      const nd::array wide = in.run();
      nd::kernels::force_isa(nd::kernels::Isa::avx2);
      const nd::array narrow = in.run();
      nd::kernels::force_isa(nd::kernels::Isa::none);
      EXPECT_EQ(std::memcmp(wide.raw(), narrow.raw(), wide.nbytes()), 0) << c.name << ", spread " << spread;
    }
  }
}


// With more queries than keys the first causal rows see no key: they are 0.
TEST(Attention, CausalRowsWithoutKeysAreZero) {
  const nd::array q = nd::ones({1, 1, 5, 8});
  const nd::array kv = nd::ones({1, 1, 3, 8});
  const std::vector<float> o =
      nd::fast::scaled_dot_product_attention(q, kv, kv, 1.0f, "causal").to_float_vector();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(o[size_t(i * 8)], i < 2 ? 0.0f : 1.0f) << i;
}

TEST(Attention, ArgumentErrors) {
  const nd::array q = nd::zeros({1, 4, 6, 8});
  const nd::array k = nd::zeros({1, 2, 6, 8});
  auto message = [](auto f) {
    try {
      f();
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no exception");
  };
  using nd::fast::scaled_dot_product_attention;
  const struct {
    std::string text;
    std::string expect;
  } cases[] = {
      {message([&] { scaled_dot_product_attention(nd::zeros({4, 6, 8}), k, k, 1.0f); }), "[B, H, L, D]"},
      {message([&] { scaled_dot_product_attention(q, nd::zeros({1, 3, 6, 8}), nd::zeros({1, 3, 6, 8}), 1.0f); }),
       "multiple"},
      {message([&] { scaled_dot_product_attention(q, nd::zeros({1, 2, 6, 4}), k, 1.0f); }), "head width"},
      {message([&] { scaled_dot_product_attention(q, k, nd::zeros({1, 2, 5, 8}), 1.0f); }), "length"},
      {message([&] { scaled_dot_product_attention(q, k, k, 1.0f, "sliding"); }), "mask mode"},
      {message([&] { scaled_dot_product_attention(q, k, k, 1.0f, "causal", nd::zeros({6, 6})); }),
       "causal"},
      {message([&] { scaled_dot_product_attention(q, k, k, 1.0f, "", nd::zeros({5, 6})); }), "broadcast"},
      {message([&] { scaled_dot_product_attention(nd::zeros({1, 4, 6, 8}, nd::int32), k, k, 1.0f); }),
       "int32"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(c.text.find(c.expect), std::string::npos) << c.text;
    EXPECT_NE(c.text.find("scaled_dot_product_attention"), std::string::npos) << c.text;
  }
}

}  // namespace
