#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "tensor/tensor.h"
#include "tensor_test_util.h"
#include "tensor/test_hooks.h"

namespace nd {
namespace {

using testing::random_array;

std::vector<double> softmax_ref(const std::vector<float>& v, int64_t rows, int64_t len) {
  std::vector<double> out(v.size());
  for (int64_t r = 0; r < rows; ++r) {
    double m = -1e300, s = 0;
    for (int64_t i = 0; i < len; ++i) m = std::max(m, double(v[size_t(r * len + i)]));
    for (int64_t i = 0; i < len; ++i) s += std::exp(double(v[size_t(r * len + i)]) - m);
    for (int64_t i = 0; i < len; ++i) out[size_t(r * len + i)] = std::exp(double(v[size_t(r * len + i)]) - m) / s;
  }
  return out;
}

TEST(Softmax, LastAxisAgainstReference) {
  for (int64_t len : {1, 7, 33, 1000}) {
    array a = random_array({5, len}, uint32_t(len), float32);
    a = multiply(a, array(4.0f));
    std::vector<float> got = softmax(a, -1).to_float_vector();
    std::vector<double> ref = softmax_ref(a.to_float_vector(), 5, len);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], ref[i], 2e-7 + 4e-6 * ref[i]);
  }
}

TEST(Softmax, StableTypedAndMasked) {
  const float inf = std::numeric_limits<float>::infinity();
  array big = array({1000.0f, 1001.0f, 999.0f}, {3});
  std::vector<float> s = softmax(big).to_float_vector();
  std::vector<double> ref = softmax_ref(big.to_float_vector(), 1, 3);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(s[size_t(i)], ref[size_t(i)], 1e-6);
  std::vector<float> masked = softmax(array({0.0f, -inf, 0.0f}, {3})).to_float_vector();
  EXPECT_EQ(masked, (std::vector<float>{0.5f, 0.0f, 0.5f}));
  array h = softmax(array({1.0f, 2.0f, 3.0f}, {3}, bfloat16), 0, true);
  EXPECT_EQ(h.dtype(), bfloat16);
  std::vector<float> hv = h.to_float_vector();
  std::vector<double> href = softmax_ref({1, 2, 3}, 1, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hv[size_t(i)], bfloat_to_float(float_to_bfloat(float(href[size_t(i)]))));
  EXPECT_TRUE(std::isnan(softmax(array({1.0f, std::nanf("")}, {2})).to_float_vector()[0]));
}

TEST(Softmax, OtherAxesAndStridedInput) {
  array a = random_array({4, 6, 5}, 3);
  // axis 1 equals the last-axis softmax of the transposed array, transposed back
  array s1 = softmax(a, 1);
  array ref1 = transpose(softmax(transpose(a, {0, 2, 1}), -1), {0, 2, 1});
  EXPECT_TRUE(allclose(s1, ref1, 1e-6, 1e-7));
  EXPECT_TRUE(s1.is_contiguous());
  // two trailing axes: one softmax over 30 values per leading index
  array s2 = softmax(a, std::vector<int>{1, 2});
  array ref2 = reshape(softmax(reshape(a, {4, 30}), -1), {4, 6, 5});
  EXPECT_TRUE(allclose(s2, ref2, 1e-6, 1e-7));
  std::vector<float> sums = sum(s2, std::vector<int>{1, 2}).to_float_vector();
  for (float x : sums) EXPECT_NEAR(x, 1.0f, 1e-6);
  EXPECT_THROW(softmax(a, 3), std::invalid_argument);
}

std::vector<double> rms_ref(const std::vector<float>& v, const std::vector<float>& w, int64_t rows,
                            int64_t d, double eps) {
  std::vector<double> out(v.size());
  for (int64_t r = 0; r < rows; ++r) {
    double ms = 0;
    for (int64_t i = 0; i < d; ++i) ms += double(v[size_t(r * d + i)]) * v[size_t(r * d + i)];
    double scale = 1.0 / std::sqrt(ms / double(d) + eps);
    for (int64_t i = 0; i < d; ++i) {
      out[size_t(r * d + i)] = v[size_t(r * d + i)] * scale * (w.empty() ? 1.0 : w[size_t(i)]);
    }
  }
  return out;
}

TEST(RmsNorm, AgainstReferenceWithAndWithoutWeight) {
  array x = random_array({3, 4, 200}, 4);
  array w = random_array({200}, 5);
  std::vector<float> vx = x.to_float_vector(), vw = w.to_float_vector();
  std::vector<float> got = fast::rms_norm(x, w, 1e-5f).to_float_vector();
  std::vector<double> ref = rms_ref(vx, vw, 12, 200, 1e-5);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], ref[i], 1e-5 * (1 + std::fabs(ref[i])));
  std::vector<float> plain = fast::rms_norm(x, std::nullopt, 1e-6f).to_float_vector();
  std::vector<double> pref = rms_ref(vx, {}, 12, 200, 1e-6);
  for (size_t i = 0; i < plain.size(); ++i) ASSERT_NEAR(plain[i], pref[i], 1e-5 * (1 + std::fabs(pref[i])));
  // An all-zero row stays zero.
  EXPECT_EQ(fast::rms_norm(zeros({1, 8}), std::nullopt, 1e-5f).to_float_vector(), std::vector<float>(8, 0.0f));
}

TEST(RmsNorm, KeepsDtypeAndReadsStridedRows) {
  array x = random_array({2, 5, 3, 64}, 6, bfloat16);  // [B, L, H, D]
  array t = transpose(x, {0, 2, 1, 3});             // [B, H, L, D], rows still unit-stride
  array w = ones({64}, float32);
  array a = fast::rms_norm(t, w, 1e-5f);
  EXPECT_EQ(a.dtype(), bfloat16);
  EXPECT_EQ(a.shape(), (Shape{2, 3, 5, 64}));
  array b = fast::rms_norm(contiguous(t), w, 1e-5f);
  EXPECT_TRUE(array_equal(a, b));
  // float32 compute, one rounding: equal to normalising the float32 copy.
  array c = astype(fast::rms_norm(astype(t, float32), w, 1e-5f), bfloat16);
  EXPECT_TRUE(array_equal(a, c));
  EXPECT_THROW(fast::rms_norm(x, ones({63}), 1e-5f), std::invalid_argument);
  EXPECT_THROW(fast::rms_norm(x, ones({1, 64}), 1e-5f), std::invalid_argument);
  EXPECT_THROW(fast::rms_norm(array(1.0f), std::nullopt, 1e-5f), std::out_of_range);
}

// The row scratch of a bfloat16 input comes from the allocator inside the
// parallel rows, on the team's workers: a failure there must reach the
// caller as out_of_memory.
TEST(SoftmaxAndRmsNorm, ScratchAllocationFailureInsideTheRowsIsAnException) {
  const array x = astype(random_array({512, 1024}, 11), bfloat16);
  const std::function<array()> ops[] = {
      [&] { return fast::rms_norm(x, std::nullopt, 1e-6f); },
      [&] { return softmax(x, -1); },
  };
  const int saved = num_threads();
  set_num_threads(4);
  for (const auto& op : ops) {
    set_allocation_failure(1);  // the result succeeds, the first scratch row fails
    EXPECT_THROW(op(), out_of_memory);
    set_allocation_failure(std::nullopt);
    EXPECT_NO_THROW(op());
  }
  set_num_threads(saved);
}

TEST(RmsNorm, SameResultWhateverTheThreadCount) {
  array x = random_array({4096, 256}, 7);
  int saved = num_threads();
  set_num_threads(1);
  array one = fast::rms_norm(x, std::nullopt, 1e-6f);
  array sm1 = softmax(x, -1);
  set_num_threads(4);
  array four = fast::rms_norm(x, std::nullopt, 1e-6f);
  array sm4 = softmax(x, -1);
  set_num_threads(saved);
  EXPECT_TRUE(array_equal(one, four));
  EXPECT_TRUE(array_equal(sm1, sm4));
}

}  // namespace
}  // namespace nd
