// AVX-512 product kernels: a 12 x 32 microkernel (24 accumulators) and the
// panel packing of float32, float16, bfloat16 and 8-bit affine operands.
// Only code local to this file is compiled with the wider flags.
#include <immintrin.h>

#include "kernels/gemm.h"
#include "kernels/elem_load.h"

// GCC 12 flags the intrinsics' own undefined-register idiom.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace nd::kernels {
namespace {

constexpr int kMr = 12;
constexpr int kNr = 32;

inline int64_t lo(int64_t a, int64_t b) { return a < b ? a : b; }
inline __mmask16 first_lanes(int64_t n) {
  return n >= 16 ? __mmask16(0xffff) : n <= 0 ? __mmask16(0) : __mmask16((1u << n) - 1u);
}

// ---------------------------------------------------------------- microkernel

template <int R, bool Full>
inline void micro_rows(int64_t kc, const float* a, int64_t a_step, const float* b,
                       float* c, int64_t ldc, int cols, bool accumulate) {
  __m512 acc0[R], acc1[R];
  // Loops over rows fully unrolled, so that the accumulators live in
  // registers rather than in a stack array.
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    acc0[r] = _mm512_setzero_ps();
    acc1[r] = _mm512_setzero_ps();
    _mm_prefetch(reinterpret_cast<const char*>(c + r * ldc), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(c + r * ldc + 16), _MM_HINT_T0);
  }
#pragma GCC unroll 4
  for (int64_t k = 0; k < kc; ++k) {
    _mm_prefetch(reinterpret_cast<const char*>(b + 8 * kNr), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(b + 8 * kNr + 16), _MM_HINT_T0);
    const __m512 b0 = _mm512_load_ps(b);
    const __m512 b1 = _mm512_load_ps(b + 16);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const __m512 av = _mm512_set1_ps(a[r]);
      acc0[r] = _mm512_fmadd_ps(av, b0, acc0[r]);
      acc1[r] = _mm512_fmadd_ps(av, b1, acc1[r]);
    }
    a += a_step;
    b += kNr;
  }
  const __mmask16 m0 = Full ? __mmask16(0xffff) : first_lanes(cols);
  const __mmask16 m1 = Full ? __mmask16(0xffff) : first_lanes(cols - 16);
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    float* cr = c + r * ldc;
    __m512 v0 = acc0[r], v1 = acc1[r];
    if (accumulate) {
      v0 = _mm512_add_ps(_mm512_maskz_loadu_ps(m0, cr), v0);
      v1 = _mm512_add_ps(_mm512_maskz_loadu_ps(m1, cr + 16), v1);
    }
    _mm512_mask_storeu_ps(cr, m0, v0);
    _mm512_mask_storeu_ps(cr + 16, m1, v1);
  }
}

template <int R>
void micro_r(int64_t kc, const float* a, int64_t a_step, const float* b, float* c,
             int64_t ldc, int cols, bool accumulate) {
  if (cols == kNr)
    micro_rows<R, true>(kc, a, a_step, b, c, ldc, cols, accumulate);
  else
    micro_rows<R, false>(kc, a, a_step, b, c, ldc, cols, accumulate);
}

using RowsFn = void (*)(int64_t, const float*, int64_t, const float*, float*, int64_t,
                        int, bool);
constexpr RowsFn kRows[kMr + 1] = {nullptr,     micro_r<1>,  micro_r<2>, micro_r<3>,
                                   micro_r<4>,  micro_r<5>,  micro_r<6>, micro_r<7>,
                                   micro_r<8>,  micro_r<9>,  micro_r<10>, micro_r<11>,
                                   micro_r<12>};

void micro(int64_t kc, const float* ap, int64_t a_step, const float* bp, float* c,
           int64_t ldc, int rows, int cols, bool accumulate) {
  kRows[rows](kc, ap, a_step, bp, c, ldc, cols, accumulate);
}

// ---------------------------------------------------------------- loads

// 16 consecutive elements (the first n of them; the rest zero) as float32.
inline __m512 load16(const void* p, ElemType t, int64_t n) {
  const __mmask16 m = first_lanes(n);
  switch (t) {
    case ElemType::f32:
      return _mm512_maskz_loadu_ps(m, p);
    case ElemType::f16:
      return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, p));
    case ElemType::bf16:
      return _mm512_castsi512_ps(
          _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(m, p)), 16));
  }
  return _mm512_setzero_ps();
}

inline const void* at(const void* base, ElemType t, int64_t i) {
  return static_cast<const char*>(base) + i * (t == ElemType::f32 ? 4 : 2);
}

// ---------------------------------------------------------------- transposes

// r[i] lane j -> r[j] lane i.
inline void transpose16(__m512 r[16]) {
  __m512 t[16], u[16];
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  for (int i = 0; i < 4; ++i) {
    u[4 * i + 0] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], 0x44);
    u[4 * i + 1] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], 0xEE);
    u[4 * i + 2] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0x44);
    u[4 * i + 3] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0xEE);
  }
  for (int j = 0; j < 4; ++j) {
    const __m512 v = _mm512_shuffle_f32x4(u[j], u[4 + j], 0x88);
    const __m512 w = _mm512_shuffle_f32x4(u[8 + j], u[12 + j], 0x88);
    const __m512 v2 = _mm512_shuffle_f32x4(u[j], u[4 + j], 0xDD);
    const __m512 w2 = _mm512_shuffle_f32x4(u[8 + j], u[12 + j], 0xDD);
    r[j] = _mm512_shuffle_f32x4(v, w, 0x88);
    r[8 + j] = _mm512_shuffle_f32x4(v, w, 0xDD);
    r[4 + j] = _mm512_shuffle_f32x4(v2, w2, 0x88);
    r[12 + j] = _mm512_shuffle_f32x4(v2, w2, 0xDD);
  }
}

// Writes `rows` source rows (k contiguous in each) as a k-major panel of
// width `width`: dst[k * width + i] = row_i[k]. `load(i, k, cnt)` gives 16
// values of row i starting at k (cnt valid). Rows in [rows, 16) read as zero.
template <typename Load>
inline void pack_rows_transposed(int rows, int64_t kc, int width, float* dst, Load load) {
  const __mmask16 keep = first_lanes(width);
  for (int64_t k = 0; k < kc; k += 16) {
    const int64_t cnt = lo(16, kc - k);
    __m512 r[16];
    for (int i = 0; i < 16; ++i) r[i] = i < rows ? load(i, k, cnt) : _mm512_setzero_ps();
    transpose16(r);
    for (int64_t t = 0; t < cnt; ++t) _mm512_mask_storeu_ps(dst + (k + t) * width, keep, r[t]);
  }
}

// ---------------------------------------------------------------- packing

// Byte transpose of 16 rows x 64 columns: x[i] holds row i; out[k] lane L
// holds rows 0..15 of column 16 L + k.
inline void transpose_bytes16x64(const __m512i x[16], __m512i out[16]) {
  __m512i t[16], u[16], v[16];
  for (int i = 0; i < 8; ++i) {
    t[i] = _mm512_unpacklo_epi8(x[2 * i], x[2 * i + 1]);      // rows 2i, 2i+1; k 0..7
    t[i + 8] = _mm512_unpackhi_epi8(x[2 * i], x[2 * i + 1]);  // k 8..15
  }
  for (int h = 0; h < 2; ++h)
    for (int i = 0; i < 4; ++i) {  // rows 4i..4i+3
      u[8 * h + i] = _mm512_unpacklo_epi16(t[8 * h + 2 * i], t[8 * h + 2 * i + 1]);
      u[8 * h + i + 4] = _mm512_unpackhi_epi16(t[8 * h + 2 * i], t[8 * h + 2 * i + 1]);
    }
  for (int q = 0; q < 4; ++q)  // u[4q + i]: rows 4i..4i+3, k 4q..4q+3
    for (int i = 0; i < 2; ++i) {
      v[q * 4 + i] = _mm512_unpacklo_epi32(u[q * 4 + 2 * i], u[q * 4 + 2 * i + 1]);
      v[q * 4 + i + 2] = _mm512_unpackhi_epi32(u[q * 4 + 2 * i], u[q * 4 + 2 * i + 1]);
    }
  for (int q = 0; q < 4; ++q)  // v[4q + 2p + i]: rows 8i..8i+7, k 4q + 2p + {0, 1}
    for (int p = 0; p < 2; ++p) {
      out[4 * q + 2 * p] = _mm512_unpacklo_epi64(v[q * 4 + p * 2], v[q * 4 + p * 2 + 1]);
      out[4 * q + 2 * p + 1] = _mm512_unpackhi_epi64(v[q * 4 + p * 2], v[q * 4 + p * 2 + 1]);
    }
}

// Loads the scales and biases of rows [n0, n0 + rows) for group g (zero
// past rows).
inline void load_params(const QuantView& w, int64_t n0, int rows, int64_t g, __m512& s,
                        __m512& b) {
  alignas(64) float sv[16], bv[16];
  for (int i = 0; i < 16; ++i) sv[i] = bv[i] = 0.0f;
  const int64_t at0 = n0 * w.param_rs + g;
  if (w.param_type == ElemType::f32) {
    for (int i = 0; i < rows; ++i) {
      sv[i] = static_cast<const float*>(w.scales)[at0 + i * w.param_rs];
      bv[i] = static_cast<const float*>(w.biases)[at0 + i * w.param_rs];
    }
  } else {
    for (int i = 0; i < rows; ++i) {
      sv[i] = load_element(w.scales, w.param_type, at0 + i * w.param_rs);
      bv[i] = load_element(w.biases, w.param_type, at0 + i * w.param_rs);
    }
  }
  s = _mm512_load_ps(sv);
  b = _mm512_load_ps(bv);
}

// The same pack for blocks of 64 columns inside one group (group a multiple
// of 64, kc a multiple of 64): the bytes are transposed as bytes, which
// takes fewer shuffles than transposing floats.
void pack_quant_rows64(const QuantView& w, int64_t n0, int rows, int64_t k0, int64_t kc,
                       float* dst) {
  alignas(64) uint8_t cols[16][64];
  for (int64_t k = 0; k < kc; k += 64) {
    __m512 s, b;
    load_params(w, n0, rows, (k0 + k) / w.group, s, b);
    __m512i x[16], t[16];
    for (int i = 0; i < 16; ++i) {
      if (i < rows) {
        const uint8_t* src = w.q + (n0 + i) * w.q_rs + k0 + k;
        x[i] = _mm512_loadu_si512(src);
      } else {
        x[i] = _mm512_setzero_si512();
      }
    }
    transpose_bytes16x64(x, t);
    for (int j = 0; j < 16; ++j) _mm512_store_si512(cols[j], t[j]);
    for (int lane = 0; lane < 4; ++lane)
      for (int j = 0; j < 16; ++j) {
        const __m512 q = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(
            _mm_load_si128(reinterpret_cast<const __m128i*>(cols[j] + 16 * lane))));
        _mm512_store_ps(dst + (k + 16 * lane + j) * kNr, _mm512_add_ps(_mm512_mul_ps(s, q), b));
      }
  }
}

// Dequantizing pack of 8-bit weight rows [n0, n0 + rows) (rows <= 16), k in
// [k0, k0 + kc) (kc a multiple of 16, blocks inside one group): the bytes are
// transposed as floats, then scale * q + bias is applied per column of the
// panel (the product and the sum rounded, as in dequantize).
void pack_quant_rows(const QuantView& w, int64_t n0, int rows, int64_t k0, int64_t kc,
                     float* dst) {
  int64_t next_group = k0;  // first k of the next group
  __m512 s = _mm512_setzero_ps(), b = _mm512_setzero_ps();
  for (int64_t k = 0; k < kc; k += 16) {
    if (k0 + k >= next_group) {
      const int64_t g = (k0 + k) / w.group;
      next_group = (g + 1) * w.group;
      load_params(w, n0, rows, g, s, b);
    }
    // One prefetch per cache line of each row, four lines ahead.
    const bool fetch = ((k0 + k) & 63) == 0;
    __m512 r[16];
    for (int i = 0; i < 16; ++i) {
      if (i < rows) {
        const uint8_t* src = w.q + (n0 + i) * w.q_rs + k0 + k;
        if (fetch) _mm_prefetch(reinterpret_cast<const char*>(src) + 256, _MM_HINT_T0);
        r[i] = _mm512_cvtepi32_ps(
            _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src))));
      } else {
        r[i] = _mm512_setzero_ps();
      }
    }
    transpose16(r);
    for (int t = 0; t < 16; ++t)
      _mm512_store_ps(dst + (k + t) * kNr, _mm512_add_ps(_mm512_mul_ps(s, r[t]), b));
  }
}


void pack_a(const MatrixView& a, int64_t m0, int64_t mc, int64_t k0, int64_t kc, int h,
            float* dst) {
  for (int64_t p = 0; p * h < mc; ++p, dst += kc * h) {
    const int64_t row0 = m0 + p * h;
    const int rows = int(lo(h, mc - p * h));
    if (a.cs == 1) {
      pack_rows_transposed(rows, kc, h, dst, [&](int i, int64_t k, int64_t cnt) {
        return load16(at(a.data, a.type, (row0 + i) * a.rs + k0 + k), a.type, cnt);
      });
    } else if (a.rs == 1) {
      const __mmask16 keep = first_lanes(h);
      for (int64_t k = 0; k < kc; ++k) {
        const __m512 v = load16(at(a.data, a.type, (k0 + k) * a.cs + row0), a.type, rows);
        _mm512_mask_storeu_ps(dst + k * h, keep, v);
      }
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
    if (b.quant) {
      const QuantView& w = *b.quant;
      for (int half = 0; half < 2; ++half) {
        const int rows = int(lo(16, cols - 16 * half));
        if (rows <= 0) {
          for (int64_t k = 0; k < kc; ++k) _mm512_store_ps(dst + k * kNr + 16 * half, _mm512_setzero_ps());
          continue;
        }
        if (w.group % 64 == 0 && kc % 64 == 0) {
          // Fetch the next 16 rows' bytes into L2 while these are packed.
          const int64_t next = col0 + 16 * (half + 1);
          for (int64_t i = 0; i < 16 && next - n0 + i < nc; ++i)
            for (int64_t k = 0; k < kc; k += 64)
              _mm_prefetch(reinterpret_cast<const char*>(w.q + (next + i) * w.q_rs + k0 + k),
                           _MM_HINT_T1);
          pack_quant_rows64(w, col0 + 16 * half, rows, k0, kc, dst + 16 * half);
        }
        else
          pack_quant_rows(w, col0 + 16 * half, rows, k0, kc, dst + 16 * half);
      }
    } else if (d.cs == 1) {
      for (int64_t k = 0; k < kc; ++k) {
        const void* src = at(d.data, d.type, (k0 + k) * d.rs + col0);
        _mm512_store_ps(dst + k * kNr, load16(src, d.type, cols));
        _mm512_store_ps(dst + k * kNr + 16, load16(at(src, d.type, 16), d.type, cols - 16));
      }
    } else if (d.rs == 1) {
      for (int half = 0; half < 2; ++half) {
        const int rows = int(lo(16, cols - 16 * half));
        if (rows <= 0) {
          for (int64_t k = 0; k < kc; ++k) _mm512_store_ps(dst + k * kNr + 16 * half, _mm512_setzero_ps());
          continue;
        }
        const int64_t nb = col0 + 16 * half;
        pack_rows_transposed(rows, kc, kNr, dst + 16 * half, [&](int i, int64_t k, int64_t cnt) {
          const void* src = at(d.data, d.type, (nb + i) * d.cs + k0 + k);
          _mm_prefetch(static_cast<const char*>(src) + 256, _MM_HINT_T0);
          return load16(src, d.type, cnt);
        });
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

const GemmKernels& gemm_kernels_avx512() {
  static const GemmKernels k{"avx512", kMr, kNr, micro, pack_a, pack_b};
  return k;
}

}  // namespace nd::kernels
