#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "tensor/kernels/gemm.h"
#include "tensor/kernels/isa.h"
#include "tensor/tensor.h"
#include "tensor_test_util.h"
#include "tensor/test_hooks.h"

namespace nd {
namespace {

using testing::broadcast_index;
using testing::random_array;

// Checks got == a . b against a double-precision loop, allowing float32
// accumulation error and, for half outputs, one rounding of the result.
void expect_product(const array& got, const array& a_in, const array& b_in) {
  const array a = a_in.ndim() == 1 ? reshape(a_in, {1, a_in.shape(0)}) : a_in;
  const array b = b_in.ndim() == 1 ? reshape(b_in, {b_in.shape(0), 1}) : b_in;
  const int64_t m = a.shape(-2), k = a.shape(-1), n = b.shape(-1);
  const Shape ab(a.shape().begin(), a.shape().end() - 2);
  const Shape bb(b.shape().begin(), b.shape().end() - 2);
  const Shape batch = broadcast_shapes(ab, bb);
  const int64_t count = int64_t(shape_size(batch));
  ASSERT_EQ(got.size(), size_t(count * m * n));
  const std::vector<float> av = a.to_float_vector(), bv = b.to_float_vector(),
                           gv = got.to_float_vector();
  const double out_ulp = got.dtype() == bfloat16 ? std::ldexp(1.0, -8)
                         : got.dtype() == float16 ? std::ldexp(1.0, -11)
                                                  : 0.0;
  int bad = 0;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t ai = broadcast_index(i, batch, ab), bi = broadcast_index(i, batch, bb);
    for (int64_t r = 0; r < m; ++r) {
      for (int64_t c = 0; c < n; ++c) {
        double ref = 0.0, mag = 0.0;
        for (int64_t p = 0; p < k; ++p) {
          const double x = av[size_t((ai * m + r) * k + p)], y = bv[size_t((bi * k + p) * n + c)];
          ref += x * y;
          mag += std::fabs(x * y);
        }
        const double tol = 4e-7 * mag * std::sqrt(double(k) + 1.0) + out_ulp * std::fabs(ref) + 1e-30;
        const double g = gv[size_t((i * m + r) * n + c)];
        if (!(std::fabs(g - ref) <= tol) && ++bad <= 5)
          ADD_FAILURE() << "item " << i << " (" << r << ", " << c << "): got " << g
                        << ", expected " << ref << " +- " << tol;
      }
    }
  }
  EXPECT_EQ(bad, 0);
}

// Operands: a [.., m, k] stored as given or as the swap of its last two axes
// (then viewed transposed), likewise b.
struct Case {
  const char* name;
  Shape a, b;
  bool a_t = false, b_t = false;
  Dtype at = float32, bt = float32;
};

array make_operand(Shape shape, bool transposed, Dtype t, uint32_t seed) {
  if (!transposed || shape.size() < 2) return random_array(shape, seed, t);
  std::swap(shape[shape.size() - 1], shape[shape.size() - 2]);
  return swapaxes(random_array(shape, seed, t), -1, -2);
}

class MatmulCases : public ::testing::TestWithParam<std::tuple<Case, bool>> {
 protected:
  void TearDown() override { kernels::force_isa(kernels::Isa::none); }
};

TEST_P(MatmulCases, MatchesPlainLoops) {
  const auto& [c, avx2] = GetParam();
  kernels::force_isa(avx2 ? kernels::Isa::avx2 : kernels::Isa::avx512);
  const array a = make_operand(c.a, c.a_t, c.at, 1);
  const array b = make_operand(c.b, c.b_t, c.bt, 2);
  const array y = matmul(a, b);
  EXPECT_EQ(y.dtype(), promote_types(c.at, c.bt));
  expect_product(y, a, b);
}

const Case kCases[] = {
    {"one_by_one", {1, 1}, {1, 1}},
    {"single_row", {1, 37}, {37, 53}},
    {"odd_sizes", {13, 300}, {300, 45}},
    {"weight_transposed", {70, 513}, {513, 97}, false, true},
    {"input_transposed", {29, 70}, {70, 40}, true, false},
    {"both_transposed", {17, 260}, {260, 33}, true, true},
    {"several_tiles", {400, 300}, {300, 1100}, false, true},
    {"few_rows_many_columns", {24, 700}, {700, 2100}, false, true},
    {"batch_broadcast", {2, 1, 5, 7}, {3, 7, 9}},
    {"batch_shared_weight", {3, 4, 33, 65}, {65, 20}, false, true},
    {"batch_shared_weight_transposed_input", {3, 4, 33, 65}, {65, 20}, true, true},
    {"batch_of_single_rows", {3, 1, 65}, {65, 20}},
    {"vector_left", {7}, {7, 5}},
    {"vector_right", {5, 7}, {7}},
    {"dot", {300}, {300}},
    {"float16", {19, 130}, {130, 41}, false, true, float16, float16},
    {"bfloat16", {33, 290}, {290, 70}, false, true, bfloat16, bfloat16},
    {"bfloat16_transposed_input", {33, 64}, {64, 21}, true, false, bfloat16, bfloat16},
    {"mixed_halves", {9, 50}, {50, 17}, false, false, float16, bfloat16},
    {"bfloat16_float32", {9, 50}, {50, 17}, false, true, bfloat16, float32},
};

INSTANTIATE_TEST_SUITE_P(All, MatmulCases,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_avx2" : "");
                         });

// The two tile orders run the same microkernel calls, so they agree bit for
// bit, on both kernel sets and for float32 and half outputs.
TEST(Matmul, TileOrdersAgreeBitForBit) {
  struct Shape3 { int64_t m, k, n; Dtype t; };
  const Shape3 shapes[] = {{400, 300, 1100, float32}, {1000, 513, 700, float32},
                           {97, 1030, 2050, bfloat16}, {300, 640, 900, float16}};
  for (bool avx2 : {true, false}) {
    if (!avx2 && !kernels::avx512_available()) continue;
    kernels::force_isa(avx2 ? kernels::Isa::avx2 : kernels::Isa::avx512);
    for (const Shape3& s : shapes) {
      const array a = random_array({s.m, s.k}, 11, s.t);
      const array b = random_array({s.k, s.n}, 12, s.t);
      kernels::force_tile_order(kernels::TileOrder::rows_outer);
      const array rows = matmul(a, b);
      kernels::force_tile_order(kernels::TileOrder::columns_outer);
      const array columns = matmul(a, b);
      rows.eval();
      columns.eval();
      ASSERT_EQ(rows.nbytes(), columns.nbytes());
      EXPECT_EQ(std::memcmp(rows.raw(), columns.raw(), rows.nbytes()), 0)
          << s.m << "x" << s.k << "x" << s.n << (avx2 ? " avx2" : " avx512");
    }
  }
  kernels::force_tile_order(kernels::TileOrder::measured);
  kernels::force_isa(kernels::Isa::none);
  const kernels::TileOrder chosen = kernels::chosen_tile_order();
  EXPECT_TRUE(chosen == kernels::TileOrder::rows_outer || chosen == kernels::TileOrder::columns_outer);
}

TEST(Matmul, StridedAndBroadcastViews) {
  // Every second row and column of a larger matrix, and a weight broadcast
  // over the batch with a zero stride.
  const array big = random_array({40, 90}, 3);
  const array a = slice(big, {1, 0}, {40, 90}, {2, 3});  // [20, 30]
  const array w = random_array({30, 11}, 4);
  expect_product(matmul(a, w), a, w);
  const array wb = broadcast_to(reshape(w, {1, 30, 11}), {4, 30, 11});
  const array x = random_array({4, 6, 30}, 5);
  expect_product(matmul(x, wb), x, wb);
  // Rows at one stride across the batch (a column slice), and rows whose
  // batch stride breaks that pattern (a row slice).
  const array xs = random_array({2, 10, 40}, 6);
  const array cols = slice(xs, {0, 0, 5}, {2, 10, 35});
  expect_product(matmul(cols, w), cols, w);
  const array rows = slice(xs, {0, 2, 5}, {2, 9, 35});
  expect_product(matmul(rows, w), rows, w);
}

TEST(Matmul, EmptyReductionGivesZeros) {
  const array y = matmul(zeros({3, 0}), zeros({0, 4}));
  ASSERT_EQ(y.shape(), (Shape{3, 4}));
  for (float v : y.to_float_vector()) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(matmul(zeros({0, 5}), zeros({5, 4})).shape(), (Shape{0, 4}));
}

TEST(Matmul, SameBitsForAnyThreadCount) {
  const array a = random_array({300, 700}, 6);
  const array w = random_array({900, 700}, 7);
  const array wh = astype(w, bfloat16);
  auto run = [&](int threads) {
    set_num_threads(threads);
    std::vector<array> r{matmul(a, transpose(w)), matmul(astype(a, bfloat16), transpose(wh)),
                         matmul(slice(a, {0, 0}, {8, 700}), transpose(w))};
    set_num_threads(0);
    return r;
  };
  kernels::force_isa(kernels::Isa::avx512);  // the widest this CPU runs
  const std::vector<array> one = run(1), four = run(4);
  // Both instruction sets sum each element in the same order, too.
  kernels::force_isa(kernels::Isa::avx2);
  const std::vector<array> narrow = run(3);
  kernels::force_isa(kernels::Isa::none);
  for (size_t i = 0; i < one.size(); ++i) {
    ASSERT_EQ(one[i].nbytes(), four[i].nbytes());
    EXPECT_EQ(std::memcmp(one[i].raw(), four[i].raw(), one[i].nbytes()), 0) << "product " << i;
    EXPECT_EQ(std::memcmp(one[i].raw(), narrow[i].raw(), one[i].nbytes()), 0) << "product " << i;
  }
}

// Tall, narrow and ragged products on several worker counts: every tiling
// the planner picks must cover C, match a double-precision reference and
// give the bits of the single-worker run.
struct TilingCase {
  int64_t m, k, n;
};

TEST(Matmul, AwkwardShapesOnAnyThreadCount) {
  const TilingCase cases[] = {{96060, 80, 80}, {140000, 80, 80}, {270000, 16, 48},
                              {4099, 1, 3},    {7, 1031, 2049}, {1, 9000, 33}};
  for (const TilingCase& c : cases) {
    const array a = random_array({c.m, c.k}, 11), b = random_array({c.k, c.n}, 12);
    set_num_threads(1);
    const array one = matmul(a, b);
    set_num_threads(0);
    // A sample of rows against the reference, the last ones included.
    const std::vector<float> av = a.to_float_vector(), bv = b.to_float_vector(),
                             yv = one.to_float_vector();
    int bad = 0;
    const int64_t step = std::max<int64_t>(1, c.m / 97);
    for (int64_t r = 0; r < c.m; r = r + step < c.m || r == c.m - 1 ? r + step : c.m - 1) {
      for (int64_t j = 0; j < c.n; ++j) {
        double ref = 0.0, mag = 0.0;
        for (int64_t p = 0; p < c.k; ++p) {
          const double x = double(av[size_t(r * c.k + p)]) * bv[size_t(p * c.n + j)];
          ref += x;
          mag += std::fabs(x);
        }
        const double tol = 4e-7 * mag * std::sqrt(double(c.k) + 1.0) + 1e-30;
        if (!(std::fabs(yv[size_t(r * c.n + j)] - ref) <= tol) && ++bad <= 5)
          ADD_FAILURE() << c.m << "x" << c.k << "x" << c.n << " (" << r << ", " << j << "): got "
                        << yv[size_t(r * c.n + j)] << ", expected " << ref;
      }
    }
    EXPECT_EQ(bad, 0);
    for (int threads : {2, 3, 4, 7, 15}) {
      set_num_threads(threads);
      const array y = matmul(a, b);
      set_num_threads(0);
      EXPECT_EQ(std::memcmp(y.raw(), one.raw(), one.nbytes()), 0)
          << c.m << "x" << c.k << "x" << c.n << " on " << threads << " threads";
    }
  }
}

TEST(Matmul, PlanCoversEveryShapeForBothKernelSets) {
  // The plan is arithmetic only, so both kernel geometries are checked on
  // any CPU.
  const int64_t sizes[] = {1, 5, 13, 80, 97, 1000, 6144, 96060, 270000, 3000000};
  for (const kernels::GemmKernels* kk : {&kernels::gemm_kernels_avx512(), &kernels::gemm_kernels_avx2()})
    for (int64_t m : sizes)
      for (int64_t n : sizes)
        for (int threads : {1, 2, 3, 8, 15, 64})
          for (bool shared_a : {false, true}) {
            const kernels::GemmPlan p = kernels::plan_gemm(*kk, m, n, 80, 1, threads, shared_a);
            const std::string what = std::string(kk->isa) + " " + std::to_string(m) + "x" +
                                     std::to_string(n) + " on " + std::to_string(threads);
            ASSERT_GT(p.h, 0) << what;
            ASSERT_LE(p.h, kk->mr) << what;
            ASSERT_GT(p.mb, 0) << what;
            ASSERT_GT(p.nb, 0) << what;
            EXPECT_EQ(p.mb % p.h, 0) << what;
            EXPECT_EQ(p.nb % kk->nr, 0) << what;
            EXPECT_GE(p.mt * p.mb, m) << what;
            EXPECT_LT((p.mt - 1) * p.mb, m) << what;
            EXPECT_GE(p.nt * p.nb, n) << what;
            EXPECT_LT((p.nt - 1) * p.nb, n) << what;
            // Per-tile buffers stay small: a C tile of at most 2^17 floats
            // or four panels of rows.
            EXPECT_TRUE(p.mb * p.nb <= (int64_t(1) << 17) || p.mb <= 4 * p.h) << what;
          }
}

// Every allocation a product makes, its packing buffers included, comes
// from the allocator: an injected failure at each in turn is an
// out_of_memory, and the next call gives the same bits as before.
TEST(Matmul, InjectedFailureAtEachAllocationIsOutOfMemory) {
  const array a = random_array({300, 704}, 21), w = random_array({900, 704}, 22);
  const array small = random_array({5, 704}, 23);
  const std::vector<array> q = quantize(w, 64, 8);
  const std::vector<std::pair<const char*, std::function<array()>>> ops = {
      {"float32", [&] { return matmul(a, transpose(w)); }},
      {"bfloat16", [&] { return matmul(astype(a, bfloat16), transpose(astype(w, bfloat16))); }},
      {"few_rows", [&] { return matmul(small, transpose(w)); }},
      {"quantized", [&] { return quantized_matmul(a, q[0], q[1], q[2]); }},
      {"quantized_few_rows", [&] { return quantized_matmul(small, q[0], q[1], q[2]); }},
  };
  for (int threads : {1, 4}) {
    set_num_threads(threads);
    for (const auto& [name, op] : ops) {
      const array expected = op();
      size_t failures = 0;
      for (size_t countdown = 0;; ++countdown) {
        set_allocation_failure(countdown);
        try {
          const array y = op();
          set_allocation_failure(std::nullopt);
          EXPECT_EQ(std::memcmp(y.raw(), expected.raw(), y.nbytes()), 0) << name;
          break;
        } catch (const out_of_memory&) {
          set_allocation_failure(std::nullopt);
          ++failures;
        }
        ASSERT_LT(countdown, 100u) << name;
      }
      // More allocations than the result's own: the packing is reached.
      EXPECT_GE(failures, 2u) << name << " on " << threads << " threads";
    }
  }
  set_num_threads(0);
}

TEST(Matmul, TileKernelMatchesLoops) {
  // The single-threaded tile entry other kernels use: C (+)= A . B^T.
  const int64_t m = 23, n = 45, k = 300, lda = 310, ldb = 305, ldc = 50;
  const std::vector<float> a = testing::random_values(size_t(m * lda), 8);
  const std::vector<float> bt = testing::random_values(size_t(n * ldb), 9);
  std::vector<float> c(size_t(m * ldc), 1.0f);
  kernels::sgemm_tile(m, n, k, a.data(), lda, bt.data(), ldb, c.data(), ldc, true);
  for (int64_t i = 0; i < m; ++i)
    for (int64_t j = 0; j < n; ++j) {
      double ref = 1.0;
      for (int64_t p = 0; p < k; ++p) ref += double(a[i * lda + p]) * bt[j * ldb + p];
      EXPECT_NEAR(c[i * ldc + j], ref, 1e-3) << i << ", " << j;
    }
  EXPECT_EQ(c[ldc - 1], 1.0f);  // past n: untouched
}

TEST(Matmul, RejectsBadArguments) {
  const array m23 = zeros({2, 3});
  EXPECT_THROW(matmul(array(1.0f), m23), std::invalid_argument);
  EXPECT_THROW(matmul(m23, m23), std::invalid_argument);
  EXPECT_THROW(matmul(zeros({2, 3}, int32), zeros({3, 2}, int32)), std::invalid_argument);
  EXPECT_THROW(matmul(zeros({2, 2, 3}), zeros({3, 3, 2})), std::invalid_argument);
  EXPECT_THROW(matmul(array(), m23), std::invalid_argument);
}

}  // namespace
}  // namespace nd
