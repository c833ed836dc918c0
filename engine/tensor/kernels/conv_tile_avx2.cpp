// AVX2 product tiles: up to 6 rows x 16 columns in 12 accumulators.
#include <immintrin.h>

#include <array>
#include <utility>

#include "kernels/conv_tile.h"

namespace nd::kernels {
namespace {

constexpr int kMr = 6;
constexpr int kNr = 16;

inline __m256i lane_mask(int n) {  // first n of 8 lanes set
  const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), idx);
}

template <int R, bool Full>
void tile_impl(const TileArgs& t) {
  __m256 acc0[R], acc1[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    acc0[r] = _mm256_setzero_ps();
    acc1[r] = _mm256_setzero_ps();
  }
  const int64_t lda = t.lda, kc = t.kc;
  for (int64_t ih = 0; ih < t.nh; ++ih) {
    for (int64_t iw = 0; iw < t.nw; ++iw) {
      const float* a = t.a + ih * t.a_step_h + iw * t.a_step_w;
      const float* b = t.b + ih * t.b_step_h + iw * t.b_step_w;
      for (int64_t k = 0; k < kc; ++k) {
        const __m256 b0 = _mm256_loadu_ps(b + k * kNr);
        const __m256 b1 = _mm256_loadu_ps(b + k * kNr + 8);
        const float* ak = a + k;
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
          const __m256 av = _mm256_broadcast_ss(ak + r * lda);
          acc0[r] = _mm256_fmadd_ps(av, b0, acc0[r]);
          acc1[r] = _mm256_fmadd_ps(av, b1, acc1[r]);
        }
      }
    }
  }
  __m256i m0 = _mm256_set1_epi32(-1), m1 = m0;
  if constexpr (!Full) {
    m0 = lane_mask(t.cols);
    m1 = lane_mask(t.cols - 8);
  }
  const TileMode mode = t.mode;
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    float* cr = t.c + r * t.ldc;
    __m256 v0 = acc0[r], v1 = acc1[r];
    if (mode != TileMode::store) {
      __m256 c0, c1;
      if constexpr (Full) {
        c0 = _mm256_loadu_ps(cr);
        c1 = _mm256_loadu_ps(cr + 8);
      } else {
        c0 = _mm256_maskload_ps(cr, m0);
        c1 = _mm256_maskload_ps(cr + 8, m1);
      }
      if (mode == TileMode::scale_add) {
        const __m256 s = _mm256_set1_ps(t.row_scale[r]);
        c0 = _mm256_mul_ps(c0, s);
        c1 = _mm256_mul_ps(c1, s);
      }
      v0 = _mm256_add_ps(c0, v0);
      v1 = _mm256_add_ps(c1, v1);
    }
    if constexpr (Full) {
      _mm256_storeu_ps(cr, v0);
      _mm256_storeu_ps(cr + 8, v1);
    } else {
      _mm256_maskstore_ps(cr, m0, v0);
      _mm256_maskstore_ps(cr + 8, m1, v1);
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

const TileKernels& tile_kernels_avx2() {
  static const TileKernels k{"avx2", kMr, kNr, &tile};
  return k;
}


}  // namespace nd::kernels
