// Online-softmax row step, AVX-512.
// GCC 12's unmasked AVX-512 intrinsics start from an undefined register and
// trip -Wuninitialized once inlined; the values are fully overwritten.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cmath>
#include <limits>

#include "kernels/attention_kernels.h"

namespace nd::kernels {
namespace {

// exp(x) as exp8 of exp_avx2.h computes it, lane for lane (the same
// clamps, reduction, polynomial and 2^n in the exponent bits): 0 below -87,
// NaN stays NaN. Both kernel sets must give the same weights.
inline __m512 exp16(__m512 x0) {
  __m512 x = _mm512_max_ps(_mm512_set1_ps(-87.0f), x0);
  x = _mm512_min_ps(_mm512_set1_ps(88.3f), x);
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  const __m512 r2 = _mm512_mul_ps(r, r);
  p = _mm512_fmadd_ps(p, r2, _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  const __m512i e =
      _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
  const __m512 y = _mm512_mul_ps(p, _mm512_castsi512_ps(e));
  const __mmask16 keep = _mm512_cmp_ps_mask(x0, _mm512_set1_ps(-87.0f), _CMP_NLT_UQ);
  return _mm512_maskz_mov_ps(keep, y);
}

inline __m128 fold(__m512 v, bool max) {
  const __m256 lo = _mm512_castps512_ps256(v), hi = _mm512_extractf32x8_ps(v, 1);
  const __m256 a = max ? _mm256_max_ps(lo, hi) : _mm256_add_ps(lo, hi);
  const __m128 b0 = _mm256_castps256_ps128(a), b1 = _mm256_extractf128_ps(a, 1);
  __m128 x = max ? _mm_max_ps(b0, b1) : _mm_add_ps(b0, b1);
  x = max ? _mm_max_ps(x, _mm_movehl_ps(x, x)) : _mm_add_ps(x, _mm_movehl_ps(x, x));
  return max ? _mm_max_ss(x, _mm_shuffle_ps(x, x, 1)) : _mm_add_ss(x, _mm_shuffle_ps(x, x, 1));
}
inline float hmax(__m512 v) { return _mm_cvtss_f32(fold(v, true)); }
inline float hsum(__m512 v) { return _mm_cvtss_f32(fold(v, false)); }

inline __mmask16 first_lanes(int64_t n) {
  return n >= 16 ? __mmask16(0xffff) : n <= 0 ? __mmask16(0) : __mmask16((1u << n) - 1u);
}

float softmax_row(float* s, int64_t valid, int64_t n, float scale, const float* bias, float* m,
                  float* l) {
  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  const __m512 vscale = _mm512_set1_ps(scale);
  __m512 vmax = _mm512_set1_ps(kNegInf);
  __mmask16 nan = 0;
  for (int64_t j = 0; j < valid; j += 16) {
    const __mmask16 k = first_lanes(valid - j);
    __m512 x = _mm512_mul_ps(_mm512_maskz_loadu_ps(k, s + j), vscale);
    if (bias) x = _mm512_add_ps(x, _mm512_maskz_loadu_ps(k, bias + j));
    x = _mm512_mask_blend_ps(k, _mm512_set1_ps(kNegInf), x);
    _mm512_mask_storeu_ps(s + j, k, x);
    vmax = _mm512_max_ps(vmax, x);
    nan |= _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
  }
  const float m_old = *m;
  float m_new;
  if (nan != 0) {
    m_new = std::numeric_limits<float>::quiet_NaN();  // the whole row becomes NaN
  } else {
    const float block_max = hmax(vmax);
    m_new = block_max > m_old ? block_max : m_old;
  }
  if (m_new == kNegInf) {  // nothing visible yet
    for (int64_t j = 0; j < n; ++j) s[j] = 0.0f;
    return 1.0f;
  }
  const __m512 vm = _mm512_set1_ps(m_new);
  __m512 vsum = _mm512_setzero_ps();
  int64_t j = 0;
  for (; j < valid; j += 16) {
    const __mmask16 k = first_lanes(valid - j);
    const __m512 x = _mm512_maskz_loadu_ps(k, s + j);
    const __m512 p = _mm512_maskz_mov_ps(k, exp16(_mm512_sub_ps(x, vm)));
    _mm512_storeu_ps(s + j, p);  // lanes past `valid` become 0
    vsum = _mm512_add_ps(vsum, p);
  }
  for (; j < n; j += 16) _mm512_storeu_ps(s + j, _mm512_setzero_ps());
  const float alpha = m_old == kNegInf ? 0.0f : std::exp(m_old - m_new);
  *l = *l * alpha + hsum(vsum);
  *m = m_new;
  return alpha;
}

}  // namespace

SoftmaxRowFn softmax_row_avx512() { return &softmax_row; }

}  // namespace nd::kernels
