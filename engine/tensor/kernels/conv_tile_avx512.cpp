// AVX-512 product tiles: up to 14 rows x 32 columns in 28 accumulators.
#include <immintrin.h>

#include <array>
#include <utility>

#include "kernels/conv_tile.h"

namespace nd::kernels {
namespace {

constexpr int kMr = 14;
constexpr int kNr = 32;
constexpr int kPrefetch = 16;  // packed rows fetched ahead

template <int R, bool Full>
void tile_impl(const TileArgs& t) {
  __m512 acc0[R], acc1[R];
  // Loops over rows fully unrolled, so that the accumulators live in
  // registers rather than in a stack array.
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    acc0[r] = _mm512_setzero_ps();
    acc1[r] = _mm512_setzero_ps();
  }
  const int64_t lda = t.lda, kc = t.kc;
  for (int64_t ih = 0; ih < t.nh; ++ih) {
    for (int64_t iw = 0; iw < t.nw; ++iw) {
      const float* a = t.a + ih * t.a_step_h + iw * t.a_step_w;
      const float* b = t.b + ih * t.b_step_h + iw * t.b_step_w;
#pragma GCC unroll 2
      for (int64_t k = 0; k < kc; ++k) {
        // B streams from L2 (a convolution's taps follow one another).
        _mm_prefetch(reinterpret_cast<const char*>(b + (k + kPrefetch) * kNr), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(b + (k + kPrefetch) * kNr + 16), _MM_HINT_T0);
        const __m512 b0 = _mm512_loadu_ps(b + k * kNr);
        const __m512 b1 = _mm512_loadu_ps(b + k * kNr + 16);
        const float* ak = a + k;
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
          const __m512 av = _mm512_set1_ps(ak[r * lda]);
          acc0[r] = _mm512_fmadd_ps(av, b0, acc0[r]);
          acc1[r] = _mm512_fmadd_ps(av, b1, acc1[r]);
        }
      }
    }
  }
  __mmask16 m0 = 0xffff, m1 = 0xffff;
  if constexpr (!Full) {
    const int cols = t.cols;
    m0 = cols >= 16 ? __mmask16(0xffff) : __mmask16((1u << cols) - 1u);
    m1 = cols >= 32 ? __mmask16(0xffff)
                    : (cols > 16 ? __mmask16((1u << (cols - 16)) - 1u) : __mmask16(0));
  }
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    float* cr = t.c + r * t.ldc;
    __m512 v0 = acc0[r], v1 = acc1[r];
    if (t.mode != TileMode::store) {
      __m512 c0, c1;
      if constexpr (Full) {
        c0 = _mm512_loadu_ps(cr);
        c1 = _mm512_loadu_ps(cr + 16);
      } else {
        c0 = _mm512_maskz_loadu_ps(m0, cr);
        c1 = _mm512_maskz_loadu_ps(m1, cr + 16);
      }
      if (t.mode == TileMode::scale_add) {
        const __m512 s = _mm512_set1_ps(t.row_scale[r]);
        c0 = _mm512_mul_ps(c0, s);
        c1 = _mm512_mul_ps(c1, s);
      }
      v0 = _mm512_add_ps(c0, v0);
      v1 = _mm512_add_ps(c1, v1);
    }
    if constexpr (Full) {
      _mm512_storeu_ps(cr, v0);
      _mm512_storeu_ps(cr + 16, v1);
    } else {
      _mm512_mask_storeu_ps(cr, m0, v0);
      _mm512_mask_storeu_ps(cr + 16, m1, v1);
    }
  }
}

template <int R>
void tile_rows(const TileArgs& t) {
  if (t.cols == kNr) {
    tile_impl<R, true>(t);
  } else {
    tile_impl<R, false>(t);
  }
}

template <int... R>
constexpr auto make_table(std::integer_sequence<int, R...>) {
  return std::array<TileFn, sizeof...(R)>{&tile_rows<R + 1>...};
}

void tile(const TileArgs& t) {
  static constexpr auto table = make_table(std::make_integer_sequence<int, kMr>{});
  if (t.rows >= 1 && t.rows <= kMr) table[size_t(t.rows - 1)](t);
}

}  // namespace

const TileKernels& tile_kernels_avx512() {
  static const TileKernels k{"avx512", kMr, kNr, &tile};
  return k;
}

}  // namespace nd::kernels
