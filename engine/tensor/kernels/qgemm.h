// Products with 8-bit affine weights for few input rows (internal): the
// packed weight is streamed once and dequantized in registers, so the speed
// is bound by reading the packed bytes.
#pragma once

#include <cstdint>

#include "kernels/gemm.h"

namespace nd::kernels {

// Most input rows the streaming kernel is used for; more rows go through the
// blocked product with dequantizing panel packing.
constexpr int64_t kQuantStreamRows = 8;

// y[r, n0 + j] = sum_k x[r * ldx + k] * w(n0 + j, k) for r < m (m <= 8),
// j < nc, with w(n, k) = scale * q + bias as in QuantView; x float32, y
// float32 with row stride ldy. Single-threaded. Both sets sum each output
// alike: eight partial sums (lane i takes k = i mod 8 in order, across the
// groups), folded lanes i + 4, i + 2, then 1.
using QuantRowsFn = void (*)(int64_t m, int64_t k, const float* x, int64_t ldx,
                             const QuantView& w, int64_t n0, int64_t nc, float* y,
                             int64_t ldy);

QuantRowsFn quant_rows_avx512();
QuantRowsFn quant_rows_avx2();

// y [m, n] float32 = x [m, k] (float32, row stride ldx) . w^T, threaded over
// fixed column blocks.
void quant_stream(int64_t m, int64_t n, int64_t k, const float* x, int64_t ldx,
                  const QuantView& w, float* y, int64_t ldy);

}  // namespace nd::kernels
