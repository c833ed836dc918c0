// Online-softmax row step, AVX2.
#include <immintrin.h>

#include <cmath>
#include <limits>

#include "kernels/attention_kernels.h"
#include "kernels/exp_avx2.h"

namespace nd::kernels {
namespace {

using nd::kernels::exp8;

inline __m256 first_lanes(int64_t n) {
  const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const int c = n > 8 ? 8 : int(n);
  return _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(c), idx));
}

inline float hmax(__m256 v) {
  __m128 x = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  x = _mm_max_ps(x, _mm_movehl_ps(x, x));
  x = _mm_max_ss(x, _mm_shuffle_ps(x, x, 1));
  return _mm_cvtss_f32(x);
}

inline float hsum(__m256 v) {
  __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  x = _mm_add_ps(x, _mm_movehl_ps(x, x));
  x = _mm_add_ss(x, _mm_shuffle_ps(x, x, 1));
  return _mm_cvtss_f32(x);
}

float softmax_row(float* s, int64_t valid, int64_t n, float scale, const float* bias, float* m,
                  float* l) {
  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  const __m256 vscale = _mm256_set1_ps(scale);
  const __m256 neg_inf = _mm256_set1_ps(kNegInf);
  __m256 vmax = neg_inf, vnan = _mm256_setzero_ps();
  for (int64_t j = 0; j < valid; j += 8) {
    const __m256 k = first_lanes(valid - j);
    const __m256i ki = _mm256_castps_si256(k);
    __m256 x = _mm256_mul_ps(_mm256_maskload_ps(s + j, ki), vscale);
    if (bias) x = _mm256_add_ps(x, _mm256_maskload_ps(bias + j, ki));
    x = _mm256_blendv_ps(neg_inf, x, k);
    _mm256_storeu_ps(s + j, x);
    vmax = _mm256_max_ps(vmax, x);
    vnan = _mm256_or_ps(vnan, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
  }
  const float m_old = *m;
  float m_new;
  if (_mm256_movemask_ps(vnan) != 0) {
    m_new = std::numeric_limits<float>::quiet_NaN();  // the whole row becomes NaN
  } else {
    const float block_max = hmax(vmax);
    m_new = block_max > m_old ? block_max : m_old;
  }
  if (m_new == kNegInf) {
    for (int64_t j = 0; j < n; ++j) s[j] = 0.0f;
    return 1.0f;
  }
  // Sixteen partial sums (two registers: lanes j mod 16 below and above 8),
  // folded in the wider kernel's order.
  const __m256 vm = _mm256_set1_ps(m_new);
  __m256 sum0 = _mm256_setzero_ps(), sum1 = _mm256_setzero_ps();
  int64_t j = 0;
  for (; j < valid; j += 16) {
    const __m256 p0 = _mm256_and_ps(exp8(_mm256_sub_ps(_mm256_loadu_ps(s + j), vm)), first_lanes(valid - j));
    _mm256_storeu_ps(s + j, p0);
    sum0 = _mm256_add_ps(sum0, p0);
    __m256 p1 = _mm256_setzero_ps();
    if (j + 8 < valid) {
      p1 = _mm256_and_ps(exp8(_mm256_sub_ps(_mm256_loadu_ps(s + j + 8), vm)), first_lanes(valid - j - 8));
      sum1 = _mm256_add_ps(sum1, p1);
    }
    _mm256_storeu_ps(s + j + 8, p1);
  }
  for (; j < n; j += 8) _mm256_storeu_ps(s + j, _mm256_setzero_ps());
  const float alpha = m_old == kNegInf ? 0.0f : std::exp(m_old - m_new);
  *l = *l * alpha + hsum(_mm256_add_ps(sum0, sum1));
  *m = m_new;
  return alpha;
}

}  // namespace

SoftmaxRowFn softmax_row_avx2() { return &softmax_row; }

}  // namespace nd::kernels
