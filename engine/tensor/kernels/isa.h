// The instruction set the kernels run with (internal): the CPU is probed
// once, and every kernel table is chosen here, from one set per
// instruction set, so all operations of a run agree. Where the CPU runs
// both sets, the choice is measured: both product microkernels run on the
// same cache-resident panels, and the AVX2 set is taken only when it is
// clearly faster. Both sets sum every element in the same order (the
// products and tiles one k after another, the 8-bit few-row product and the
// attention's softmax in the partial sums their headers give) with the same
// exponential, so the choice never changes a result; tests/bridge holds a
// whole generation to that.
#pragma once

#include "kernels/attention_kernels.h"
#include "kernels/conv_tile.h"
#include "kernels/gemm.h"
#include "kernels/qgemm.h"

namespace nd::kernels {

enum class Isa {
  none,    // no AVX2, FMA and F16C: the kernels cannot run
  avx2,    // AVX2, FMA, F16C
  avx512,  // the above and AVX-512 F, BW, DQ and VL (with the OS saving their state)
};

// The widest set this CPU runs, probed once.
Isa cpu_isa();
const char* isa_name(Isa isa);

// The kernel tables of one instruction set.
struct KernelSet {
  Isa isa;
  const GemmKernels* gemm;
  QuantRowsFn quant_rows;
  const TileKernels* tile;
  SoftmaxRowFn softmax_row;
};

// The tables of `isa` (avx2 or avx512; the caller checks that the CPU runs it).
const KernelSet& kernel_set(Isa isa);
// The tables in use: the measured choice, or the forced set.
const KernelSet& active_kernels();
// The measured choice (measured once, on first use).
Isa chosen_isa();
// Forces a set (tests and benchmarks cover both with it); a set the CPU
// does not run gives the AVX2 one. Isa::none restores the measured choice.
void force_isa(Isa isa);
bool avx512_available();

// GFLOP/s of one thread running the set's product microkernel on panels
// that stay in the first-level cache (the basis of the choice).
double micro_rate(const KernelSet& ks);

}  // namespace nd::kernels
