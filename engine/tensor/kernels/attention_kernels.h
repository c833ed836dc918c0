// Online-softmax row step of the blocked attention, per instruction set.
#pragma once

#include <cstdint>

namespace nd::kernels {

// One row of raw scores s[0, n) for one key block: x = s * scale (+ bias[j]
// when bias is given) for j < valid, masked (-inf) for valid <= j < n.
// With m the running maximum and l the running sum of the row, updates both
// and overwrites s with exp(x - m_new) (0 where masked; n is a multiple of
// 16). Returns exp(m_old - m_new), the factor for the row's earlier output.
// A NaN among the visible scores makes m, l and the whole row NaN.
//
// Both sets give the same bits: the same exponential (kernels/exp_avx2.h),
// and the sum of the weights in sixteen partial sums (lane i takes the
// weights j = i mod 16 in order), folded lanes i + 8, i + 4, i + 2, then 1.
using SoftmaxRowFn = float (*)(float* s, int64_t valid, int64_t n, float scale, const float* bias,
                               float* m, float* l);

SoftmaxRowFn softmax_row_avx512();
SoftmaxRowFn softmax_row_avx2();

}  // namespace nd::kernels
