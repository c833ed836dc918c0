// CPU probe and the one choice of kernel tables.
#include "kernels/isa.h"

#include <cpuid.h>

#include <atomic>

namespace nd::kernels {
namespace {

// F16C by CPUID (leaf 1, ECX bit 29): clang's __builtin_cpu_supports does
// not know the name. It needs no register state beyond AVX's.
bool has_f16c() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
}

Isa probe() {
  // libgcc's answers include the operating system's support for the wider
  // register state.
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") ||
      !has_f16c())
    return Isa::none;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
    return Isa::avx512;
  return Isa::avx2;
}

std::atomic<bool> g_force_avx2{false};

}  // namespace

Isa cpu_isa() {
  static const Isa isa = probe();
  return isa;
}

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::avx512: return "avx512";
    case Isa::avx2: return "avx2";
    case Isa::none: break;
  }
  return "none";
}

const KernelSet& kernel_set(Isa isa) {
  static const KernelSet wide{Isa::avx512, &gemm_kernels_avx512(), quant_rows_avx512(),
                              &tile_kernels_avx512(), softmax_row_avx512()};
  static const KernelSet narrow{Isa::avx2, &gemm_kernels_avx2(), quant_rows_avx2(),
                                &tile_kernels_avx2(), softmax_row_avx2()};
  return isa == Isa::avx512 ? wide : narrow;
}

const KernelSet& active_kernels() {
  if (cpu_isa() == Isa::avx512 && !g_force_avx2.load(std::memory_order_relaxed))
    return kernel_set(Isa::avx512);
  return kernel_set(Isa::avx2);
}

void force_avx2(bool on) { g_force_avx2.store(on); }

bool avx512_available() { return cpu_isa() == Isa::avx512; }

}  // namespace nd::kernels
