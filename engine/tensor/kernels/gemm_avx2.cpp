// AVX2 product kernels: a 6 x 16 microkernel (12 accumulators) and the panel
// packing of float32, float16, bfloat16 and 8-bit affine operands.
#include <immintrin.h>

#include <cstring>

#include "kernels/gemm.h"
#include "kernels/elem_load.h"

namespace nd::kernels {
namespace {

constexpr int kMr = 6;
constexpr int kNr = 16;

inline int64_t lo(int64_t a, int64_t b) { return a < b ? a : b; }

// ---------------------------------------------------------------- microkernel

template <int R>
void micro_r(int64_t kc, const float* a, int64_t a_step, const float* b, float* c,
             int64_t ldc, int cols, bool accumulate) {
  // With R = 6 this takes 12 of the 16 ymm registers; b0, b1 and the broadcast value take three
  // more, so a seventh row would spill.
  __m256 acc0[R], acc1[R];
  // Loops over rows fully unrolled, so that the accumulators live in
  // registers rather than in a stack array.
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    acc0[r] = _mm256_setzero_ps();
    acc1[r] = _mm256_setzero_ps();
  }
#pragma GCC unroll 4
  for (int64_t k = 0; k < kc; ++k) {
    // Aligned loads: bp must start on a 32-byte boundary. Each k step advances 16 floats (64
    // bytes), so the alignment then holds for the whole panel.
    const __m256 b0 = _mm256_load_ps(b);
    const __m256 b1 = _mm256_load_ps(b + 8);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m256 av = _mm256_broadcast_ss(a + r);
      acc0[r] = _mm256_fmadd_ps(av, b0, acc0[r]);
      acc1[r] = _mm256_fmadd_ps(av, b1, acc1[r]);
    }
    // The step is the packed panel height, not R, so a panel with more rows than this call
    // multiplies is still walked correctly.
    a += a_step;
    b += kNr;
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    float* cr = c + r * ldc;
    if (cols == kNr) {
      __m256 v0 = acc0[r], v1 = acc1[r];
      // C is read only when accumulating, so the first K block can write into uninitialized
      // memory. With kc = 0 the stored sums are zero.
      if (accumulate) {
        v0 = _mm256_add_ps(_mm256_loadu_ps(cr), v0);
        v1 = _mm256_add_ps(_mm256_loadu_ps(cr + 8), v1);
      }
      _mm256_storeu_ps(cr, v0);
      _mm256_storeu_ps(cr + 8, v1);
    } else {
      // Partial tiles go through a 16-float buffer, so that elements of C past cols, which may
      // belong to a neighbouring tile, are neither read nor written.
      alignas(32) float t[kNr];
      _mm256_store_ps(t, acc0[r]);
      _mm256_store_ps(t + 8, acc1[r]);
      for (int j = 0; j < cols; ++j) cr[j] = accumulate ? cr[j] + t[j] : t[j];
    }
  }
}

using RowsFn = void (*)(int64_t, const float*, int64_t, const float*, float*, int64_t,
                        int, bool);
// Indexed by row count. Entry 0 is null, so micro must be called with rows in 1..6.
constexpr RowsFn kRows[kMr + 1] = {nullptr,    micro_r<1>, micro_r<2>, micro_r<3>,
                                   micro_r<4>, micro_r<5>, micro_r<6>};

void micro(int64_t kc, const float* ap, int64_t a_step, const float* bp, float* c,
           int64_t ldc, int rows, int cols, bool accumulate) {
  kRows[rows](kc, ap, a_step, bp, c, ldc, cols, accumulate);
}

// ---------------------------------------------------------------- loads

inline const void* at(const void* base, ElemType t, int64_t i) {
  return static_cast<const char*>(base) + i * (t == ElemType::f32 ? 4 : 2);
}

// 8 consecutive elements (the first n; the rest zero) as float32.
inline __m256 load8(const void* p, ElemType t, int64_t n) {
  // A count of zero or less also reaches the loop below, which then runs no iterations: the result
  // is all zeros and p is not read. pack_b relies on this.
  if (n >= 8) {
    switch (t) {
      case ElemType::f32:
        return _mm256_loadu_ps(static_cast<const float*>(p));
      case ElemType::f16:
        return _mm256_cvtph_ps(_mm_loadu_si128(static_cast<const __m128i*>(p)));
      case ElemType::bf16:
        // A bfloat16 is the upper half of a float32, so widening is a 16-bit shift: 0x3F80 becomes
        // 0x3F800000, which is 1.0.
        return _mm256_castsi256_ps(_mm256_slli_epi32(
            _mm256_cvtepu16_epi32(_mm_loadu_si128(static_cast<const __m128i*>(p))), 16));
    }
  }
  // The tail is read one element at a time, because a full vector load could run past the end of
  // the source.
  alignas(32) float t8[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int64_t i = 0; i < n; ++i) t8[i] = load_element(p, t, i);
  return _mm256_load_ps(t8);
}

// Dequantized weights of row n, k in [k, k + cnt) (cnt <= 8, inside one group).
inline __m256 load8_quant(const QuantView& w, int64_t n, int64_t k, int64_t cnt) {
  const uint8_t* src = w.q + n * w.q_rs + k;
  __m128i bytes;
  if (cnt >= 8) {
    bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src));
  } else {
    uint8_t t8[16] = {};
    for (int64_t i = 0; i < cnt; ++i) t8[i] = src[i];
    bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t8));
  }
  const __m256 q = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
  // k is the absolute column, and its group supplies one scale and bias for all the lanes: with
  // group = 64, k = 72 uses entry 1 of row n.
  const int64_t g = n * w.param_rs + k / w.group;
  const __m256 s = _mm256_set1_ps(load_element(w.scales, w.param_type, g));
  const __m256 b = _mm256_set1_ps(load_element(w.biases, w.param_type, g));
  // Multiply and add are separate, the same form as the AVX-512 packing; a fused operation rounds
  // once and could differ in the last bit.
  __m256 v = _mm256_add_ps(_mm256_mul_ps(s, q), b);
  // Lanes past cnt have q = 0 and would otherwise come out as the bias instead of zero.
  if (cnt < 8) {
    alignas(32) float t8[8];
    _mm256_store_ps(t8, v);
    for (int64_t i = cnt; i < 8; ++i) t8[i] = 0.0f;
    v = _mm256_load_ps(t8);
  }
  return v;
}

// r[i] lane j -> r[j] lane i.
inline void transpose8(__m256 r[8]) {
  // After the unpacks and shuffles, u[j] holds column j of rows 0..3 in its low half and column j
  // + 4 in its high half; u[4 + j] holds the same for rows 4..7. The final permutes join the low
  // halves into r[j] and the high halves into r[4 + j].
  __m256 t[8], u[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  for (int i = 0; i < 2; ++i) {
    u[4 * i + 0] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0x44);
    u[4 * i + 1] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0xEE);
    u[4 * i + 2] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0x44);
    u[4 * i + 3] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0xEE);
  }
  for (int j = 0; j < 4; ++j) {
    r[j] = _mm256_permute2f128_ps(u[j], u[4 + j], 0x20);
    r[4 + j] = _mm256_permute2f128_ps(u[j], u[4 + j], 0x31);
  }
}

// dst[k * stride + i] = row_i[k] for i < width; `load(i, k, cnt)` gives 8
// values of row i from k. Rows in [rows, 8) read as zero.
template <typename Load>
inline void pack_rows_transposed(int rows, int64_t kc, int width, int64_t stride, float* dst,
                                 Load load) {
  for (int64_t k = 0; k < kc; k += 8) {
    const int64_t cnt = lo(8, kc - k);
    __m256 r[8];
    // Missing rows are never passed to load, so nothing outside the source matrix is read.
    for (int i = 0; i < 8; ++i) r[i] = i < rows ? load(i, k, cnt) : _mm256_setzero_ps();
    transpose8(r);
    for (int64_t t = 0; t < cnt; ++t) {
      // A narrower panel needs the copy: with stride 6, an 8-float store would spill two floats
      // past each step, and past the panel's end on the last one.
      if (width == 8) {
        _mm256_storeu_ps(dst + (k + t) * stride, r[t]);
      } else {
        alignas(32) float t8[8];
        _mm256_store_ps(t8, r[t]);
        for (int i = 0; i < width; ++i) dst[(k + t) * stride + i] = t8[i];
      }
    }
  }
}

// ---------------------------------------------------------------- packing

void pack_a(const MatrixView& a, int64_t m0, int64_t mc, int64_t k0, int64_t kc, int h,
            float* dst) {
  // A short last panel still occupies kc * h floats: mc = 14 with h = 6 gives panels of 6, 6 and 2
  // rows, the last with four zero rows.
  for (int64_t p = 0; p * h < mc; ++p, dst += kc * h) {
    const int64_t row0 = m0 + p * h;
    const int rows = int(lo(h, mc - p * h));
    if (a.cs == 1) {
      pack_rows_transposed(rows, kc, h, h, dst, [&](int i, int64_t k, int64_t cnt) {
        return load8(at(a.data, a.type, (row0 + i) * a.rs + k0 + k), a.type, cnt);
      });
    } else {
      for (int64_t k = 0; k < kc; ++k)
        for (int i = 0; i < h; ++i)
          dst[k * h + i] = i < rows ? load_element(a.data, a.type, (row0 + i) * a.rs + (k0 + k) * a.cs)
                                    : 0.0f;
    }
  }
}

void pack_b(const BSource& b, int64_t k0, int64_t kc, int64_t n0, int64_t nc, float* dst) {
  const MatrixView& d = b.dense;
  for (int64_t p = 0; p * kNr < nc; ++p, dst += kc * kNr) {
    const int64_t col0 = n0 + p * kNr;
    const int cols = int(lo(kNr, nc - p * kNr));
    // Here each column of B is contiguous along k, so the 16 columns are packed as two transposes
    // of 8, interleaved in dst with stride 16. A quantized weight takes precedence over the dense
    // view.
    if (b.quant || d.rs == 1) {
      for (int part = 0; part < 2; ++part) {
        const int rows = int(lo(8, cols - 8 * part));
        float* out = dst + 8 * part;
        if (rows <= 0) {
          // The microkernel loads all 16 floats of every step, so an absent half must still be
          // written. With cols = 5, the second half has rows = -3 and lands here.
          for (int64_t k = 0; k < kc; ++k) _mm256_store_ps(out + k * kNr, _mm256_setzero_ps());
          continue;
        }
        const int64_t nb = col0 + 8 * part;
        if (b.quant) {
          // Blocks start at k0 and advance by 8, each using a single group's parameters; k0 and
          // the group size being multiples of 8 keeps every block inside one group.
          pack_rows_transposed(rows, kc, 8, kNr, out, [&](int i, int64_t k, int64_t cnt) {
            return load8_quant(*b.quant, nb + i, k0 + k, cnt);
          });
        } else {
          pack_rows_transposed(rows, kc, 8, kNr, out, [&](int i, int64_t k, int64_t cnt) {
            return load8(at(d.data, d.type, (nb + i) * d.cs + k0 + k), d.type, cnt);
          });
        }
      }
    } else if (d.cs == 1) {
      for (int64_t k = 0; k < kc; ++k) {
        const void* src = at(d.data, d.type, (k0 + k) * d.rs + col0);
        _mm256_store_ps(dst + k * kNr, load8(src, d.type, cols));
        // For cols <= 8 the count is zero or negative, and load8 returns zeros without touching
        // the source.
        _mm256_store_ps(dst + k * kNr + 8, load8(at(src, d.type, 8), d.type, cols - 8));
      }
    } else {
      for (int64_t k = 0; k < kc; ++k)
        for (int j = 0; j < kNr; ++j)
          dst[k * kNr + j] =
              j < cols ? load_element(d.data, d.type, (k0 + k) * d.rs + (col0 + j) * d.cs) : 0.0f;
    }
  }
}

}  // namespace

// The table is built once, on first call, and the returned reference stays valid for the rest of
// the program. It is how the file-local functions are reached from outside.
const GemmKernels& gemm_kernels_avx2() {
  static const GemmKernels k{"avx2", kMr, kNr, micro, pack_a, pack_b};
  return k;
}


}  // namespace nd::kernels
