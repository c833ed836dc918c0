// Register-tiled fp32 product kernels shared by the convolution and the
// attention. One call computes, for up to `mr` rows r and `nr` columns j,
//
//   C[r, j] (op)= sum over ih < nh, iw < nw, k < kc of
//                 A[r * lda + k + ih * a_step_h + iw * a_step_w] *
//                 B[k * nr + j + ih * b_step_h + iw * b_step_w]
//
// with B packed in panels of `nr` columns (zero padded) and the whole sum
// kept in registers; the (ih, iw) batch lets a convolution reduce over its
// kernel taps in one call. One table per instruction set (chosen in isa.h).
#pragma once

#include <cstdint>

namespace nd::kernels {

enum class TileMode : int {
  store,      // C = A.B
  add,        // C = C + A.B
  scale_add,  // C = C * row_scale[r] + A.B
};

struct TileArgs {
  const float* a = nullptr;
  int64_t lda = 0;
  const float* b = nullptr;
  int64_t kc = 0;
  int64_t nh = 1, a_step_h = 0, b_step_h = 0;
  int64_t nw = 1, a_step_w = 0, b_step_w = 0;
  float* c = nullptr;
  int64_t ldc = 0;
  int rows = 0;  // in [1, mr]
  int cols = 0;  // in [1, nr]
  TileMode mode = TileMode::store;
  const float* row_scale = nullptr;
};

using TileFn = void (*)(const TileArgs& t);

struct TileKernels {
  const char* isa;  // "avx512" or "avx2"
  int mr;           // rows per tile
  int nr;           // columns per packed panel
  TileFn tile;
};

const TileKernels& tile_kernels_avx512();
const TileKernels& tile_kernels_avx2();

}  // namespace nd::kernels
