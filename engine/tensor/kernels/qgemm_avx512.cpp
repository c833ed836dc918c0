// AVX-512 streaming product with 8-bit affine weights: four or eight weight
// rows at a time are dequantized in registers and applied to up to eight
// input rows.
#include <immintrin.h>

#include "kernels/qgemm.h"
#include "kernels/elem_load.h"

// GCC 12 flags the intrinsics' own undefined-register idiom.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace nd::kernels {
namespace {

// Blocks of up to 4 input rows x 8 weight rows (more independent sums to
// hide the latency of the chained adds), or of up to 8 input rows x 4
// weight rows (the weights dequantized once for all of them).
constexpr int kMaxCols = 8;
constexpr int kRows = 8;

// The AVX2 kernel's eight-lane sum, on the lower and on the upper half.
inline float hsum8(__m256 v) {
  const __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 q = _mm_add_ps(h, _mm_movehl_ps(h, h));
  return _mm_cvtss_f32(_mm_add_ss(q, _mm_movehdup_ps(q)));
}

// Each register holds two weight rows, eight lanes each (the lower half row
// c, the upper half row c + 1), so that every output is summed exactly as
// the AVX2 kernel sums it: lane i takes the products of k = i mod 8 in
// order, then the eight lanes are added in the same tree. The kernel set
// chosen never changes a result.
template <int R, int kCols>
void rows_block(int64_t k, const float* x, int64_t ldx, const QuantView& w, const int64_t* n,
                float out[][kMaxCols]) {
  constexpr int kPairs = kCols / 2;
  __m512 acc[R][kPairs];
  for (int r = 0; r < R; ++r)
    for (int p = 0; p < kPairs; ++p) acc[r][p] = _mm512_setzero_ps();
  const uint8_t* q[kCols];
  for (int c = 0; c < kCols; ++c) q[c] = w.q + n[c] * w.q_rs;
  for (int64_t g0 = 0; g0 < k; g0 += w.group) {
    __m512 s[kPairs], b[kPairs];
    for (int p = 0; p < kPairs; ++p) {
      const int64_t g = g0 / w.group;
      const int64_t g_lo = n[2 * p] * w.param_rs + g, g_hi = n[2 * p + 1] * w.param_rs + g;
      s[p] = _mm512_insertf32x8(_mm512_set1_ps(load_element(w.scales, w.param_type, g_lo)),
                                _mm256_set1_ps(load_element(w.scales, w.param_type, g_hi)), 1);
      b[p] = _mm512_insertf32x8(_mm512_set1_ps(load_element(w.biases, w.param_type, g_lo)),
                                _mm256_set1_ps(load_element(w.biases, w.param_type, g_hi)), 1);
    }
    // Sixteen k at a time: two steps of eight (the group is a multiple of 16).
    for (int64_t kk = g0; kk < g0 + w.group; kk += 16) {
      __m512 w0[kPairs], w1[kPairs];
      for (int p = 0; p < kPairs; ++p) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q[2 * p] + kk));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q[2 * p + 1] + kk));
        const __m512 q0 = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_unpacklo_epi64(lo, hi)));
        const __m512 q1 = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_unpackhi_epi64(lo, hi)));
        w0[p] = _mm512_add_ps(_mm512_mul_ps(s[p], q0), b[p]);
        w1[p] = _mm512_add_ps(_mm512_mul_ps(s[p], q1), b[p]);
      }
      for (int r = 0; r < R; ++r) {
        const float* xr = x + r * ldx + kk;
        const __m512 x0 = _mm512_broadcast_f32x8(_mm256_loadu_ps(xr));
        const __m512 x1 = _mm512_broadcast_f32x8(_mm256_loadu_ps(xr + 8));
        for (int p = 0; p < kPairs; ++p) {
          acc[r][p] = _mm512_fmadd_ps(x0, w0[p], acc[r][p]);
          acc[r][p] = _mm512_fmadd_ps(x1, w1[p], acc[r][p]);
        }
      }
    }
  }
  for (int r = 0; r < R; ++r)
    for (int p = 0; p < kPairs; ++p) {
      out[r][2 * p] = hsum8(_mm512_castps512_ps256(acc[r][p]));
      out[r][2 * p + 1] = hsum8(_mm512_extractf32x8_ps(acc[r][p], 1));
    }
}

using BlockFn = void (*)(int64_t, const float*, int64_t, const QuantView&, const int64_t*,
                         float (*)[kMaxCols]);
constexpr BlockFn kWide[5] = {nullptr, rows_block<1, 8>, rows_block<2, 8>, rows_block<3, 8>,
                              rows_block<4, 8>};
constexpr BlockFn kNarrow[kRows + 1] = {nullptr,          rows_block<1, 4>, rows_block<2, 4>,
                                        rows_block<3, 4>, rows_block<4, 4>, rows_block<5, 4>,
                                        rows_block<6, 4>, rows_block<7, 4>, rows_block<8, 4>};

void quant_rows(int64_t m, int64_t k, const float* x, int64_t ldx, const QuantView& w, int64_t n0,
                int64_t nc, float* y, int64_t ldy) {
  const int cols = m <= 4 ? 8 : 4;
  for (int64_t j = 0; j < nc; j += cols) {
    int64_t n[kMaxCols];
    for (int c = 0; c < cols; ++c) n[c] = n0 + (j + c < nc ? j + c : nc - 1);
    for (int64_t r0 = 0; r0 < m; r0 += kRows) {
      float out[kRows][kMaxCols];
      const int rows = int(m - r0 >= kRows ? kRows : m - r0);
      (cols == 8 ? kWide : kNarrow)[rows](k, x + r0 * ldx, ldx, w, n, out);
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols && j + c < nc; ++c) y[(r0 + r) * ldy + n0 + j + c] = out[r][c];
    }
  }
}

}  // namespace

QuantRowsFn quant_rows_avx512() { return quant_rows; }

}  // namespace nd::kernels
