// Blocked fp32 matrix products (internal).
//
// C[M, N] = A[M, K] . B[K, N] with both operands read through strided
// sources of any stored float type (float32, float16, bfloat16, or 8-bit
// affine weights for B), packed into panels and multiplied by a register
// tiled microkernel. Accumulation is float32; the reduction over K runs in
// fixed blocks of `kc` in order, and each output element is summed by one
// thread, so results do not depend on the thread count.
#pragma once

#include <cstdint>


namespace nd::kernels {

// Stored element types the packing routines read. The instruction-set files
// see only these declarations (no shared inline code compiled with wider
// flags).

// A logical [rows, cols] matrix: element (i, j) at data + i * rs + j * cs
// (in elements of `type`).
enum class ElemType : uint8_t { f32, f16, bf16 };

struct MatrixView {
  const void* data = nullptr;
  ElemType type = ElemType::f32;
  int64_t rs = 0;
  int64_t cs = 0;
};

// An 8-bit affine weight read as B[k, n] = scale[n, k/g] * q[n, k] + bias[n, k/g]:
// `q` holds the [N, K] bytes row-major (row stride q_rs bytes), scales and
// biases are [N, K/g] row-major in `param_type`.
struct QuantView {
  const uint8_t* q = nullptr;
  int64_t q_rs = 0;
  const void* scales = nullptr;
  const void* biases = nullptr;
  int64_t param_rs = 0;  // elements between rows of scales and biases
  ElemType param_type = ElemType::f32;
  int group = 64;
};

// B operand: a dense view or a quantized weight.
struct BSource {
  MatrixView dense;
  const QuantView* quant = nullptr;
};

// Microkernel: C[r, j] (+)= sum_k ap[k * a_step + r] * bp[k * nr + j] for
// r < rows (rows <= mr), j < cols (cols <= nr), over k < kc.
using MicroFn = void (*)(int64_t kc, const float* ap, int64_t a_step,
                         const float* bp, float* c, int64_t ldc, int rows,
                         int cols, bool accumulate);
// Packs rows [m0, m0 + mc) x cols [k0, k0 + kc) of A into panels of `h` rows:
// panel p holds kc x h floats (k-major), rows past mc zero.
using PackAFn = void (*)(const MatrixView& a, int64_t m0, int64_t mc,
                         int64_t k0, int64_t kc, int h, float* dst);
// Packs rows [k0, k0 + kc) x cols [n0, n0 + nc) of B into panels of nr
// columns: panel p holds kc x nr floats (k-major), columns past nc zero.
using PackBFn = void (*)(const BSource& b, int64_t k0, int64_t kc, int64_t n0,
                         int64_t nc, float* dst);

struct GemmKernels {
  const char* isa;  // "avx512" or "avx2"
  int mr;           // most rows per microkernel call
  int nr;           // columns per B panel
  MicroFn micro;
  PackAFn pack_a;
  PackBFn pack_b;
};

const GemmKernels& gemm_kernels_avx512();
const GemmKernels& gemm_kernels_avx2();

// Tiling of a batch of [m, k] . [k, n] products: A panels of h rows, C tiles
// of mb x nb (multiples of h and nr), mt x nt tiles per item.
struct GemmPlan {
  int h;
  int64_t mb, nb;
  int64_t mt, nt;
};
// The tiling gemm_batch uses for `threads` workers (`shared_a`: A packed
// once for all column tiles).
GemmPlan plan_gemm(const GemmKernels& kk, int64_t m, int64_t n, int64_t k, int64_t count,
                   int threads, bool shared_a);

// The order a tile walks its A and B panels in, within each K block. Every
// output element is summed by one microkernel call per K block either way,
// so the order never changes a result; which is faster depends on the CPU's
// caches, so it is measured once, on the first threaded product.
enum class TileOrder : uint8_t {
  measured,       // the measured choice (the default)
  rows_outer,     // each A panel stays in L1 while the B panels pass
  columns_outer,  // each B panel stays in L1 while the A panels pass
};
TileOrder chosen_tile_order();
// Forces an order (tests and benchmarks); measured restores the choice.
void force_tile_order(TileOrder order);

// One product of a batch: C = A . B written to `c` (row stride ldc, in
// elements of the batch's output type).
struct GemmItem {
  MatrixView a;
  BSource b;
  void* c;
};

// C = A . B for every item (all [m, k] . [k, n]), threaded over tiles of all
// items together. K may be 0 (C = 0). Float16 and bfloat16 outputs are
// rounded once from the float32 sums.
void gemm_batch(int64_t m, int64_t n, int64_t k, const GemmItem* items, int64_t count,
                ElemType c_type, int64_t ldc);
void gemm(int64_t m, int64_t n, int64_t k, const MatrixView& a, const BSource& b, float* c,
          int64_t ldc);

// Single-threaded C (+)= A . B^T on raw float32 pointers: A [m, k] with row
// stride lda, Bt [n, k] with row stride ldb, C [m, n] with row stride ldc.
// Packs through small thread-local buffers; usable inside parallel regions.
void sgemm_tile(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda,
                const float* bt, int64_t ldb, float* c, int64_t ldc,
                bool accumulate);

}  // namespace nd::kernels
