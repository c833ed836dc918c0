// The instruction set the kernels run with (internal): the CPU is probed
// once, and every kernel table is chosen here, from one set per
// instruction set, so all operations of a run agree.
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
// The tables in use: the CPU's widest, or AVX2 while forced.
const KernelSet& active_kernels();
// Forces the AVX2 tables (tests and benchmarks cover both sets with it).
void force_avx2(bool on);
bool avx512_available();

}  // namespace nd::kernels
