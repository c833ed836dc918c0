// CPU probe and the one choice of kernel tables.
#include "kernels/isa.h"

#include <cpuid.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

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

std::atomic<Isa> g_forced{Isa::none};

// The AVX2 set must beat the wider one by this factor to be chosen: the
// wider set stays unless measured clearly slower.
constexpr double kNarrowMargin = 1.10;

Isa measure_choice() {
  if (cpu_isa() != Isa::avx512) return Isa::avx2;
  // Best of three alternating measurements of each.
  double wide = 0, narrow = 0;
  for (int round = 0; round < 3; ++round) {
    wide = std::max(wide, micro_rate(kernel_set(Isa::avx512)));
    narrow = std::max(narrow, micro_rate(kernel_set(Isa::avx2)));
  }
  return narrow > kNarrowMargin * wide ? Isa::avx2 : Isa::avx512;
}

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

Isa chosen_isa() {
  static const Isa isa = measure_choice();
  return isa;
}

const KernelSet& active_kernels() {
  const Isa forced = g_forced.load(std::memory_order_relaxed);
  const Isa isa = forced == Isa::none ? chosen_isa() : forced;
  return kernel_set(isa == Isa::avx512 && cpu_isa() == Isa::avx512 ? Isa::avx512 : Isa::avx2);
}

void force_isa(Isa isa) { g_forced.store(isa); }

double micro_rate(const KernelSet& ks) {
  const GemmKernels& g = *ks.gemm;
  constexpr int64_t kc = 256;
  constexpr int panels = 2;
  const int64_t ldc = panels * g.nr;
  // 64-byte aligned A panel, B panels and C rows in one block.
  const size_t a_floats = size_t(g.mr) * kc, b_floats = size_t(panels) * g.nr * kc;
  std::vector<float> store(a_floats + b_floats + size_t(g.mr) * ldc + 16);
  float* base = store.data();
  while (reinterpret_cast<uintptr_t>(base) % 64) ++base;
  float* a = base;
  float* b = a + a_floats;
  float* c = b + b_floats;
  for (size_t i = 0; i < a_floats; ++i) a[i] = 1.0f + float(i % 7) * 0x1p-10f;
  for (size_t i = 0; i < b_floats; ++i) b[i] = 0x1p-12f * float(i % 5);
  for (int64_t i = 0; i < g.mr * ldc; ++i) c[i] = 0.0f;
  auto pass = [&] {
    for (int p = 0; p < panels; ++p)
      g.micro(kc, a, g.mr, b + p * g.nr * kc, c + p * g.nr, ldc, g.mr, g.nr, true);
  };
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < 20; ++i) pass();  // warm-up (caches, clock)
  constexpr int kPasses = 200;
  const auto t0 = Clock::now();
  for (int i = 0; i < kPasses; ++i) pass();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double flops = 2.0 * double(g.mr) * double(g.nr) * double(kc) * panels * kPasses;
  return seconds > 0 ? flops / seconds * 1e-9 : 0.0;
}

bool avx512_available() { return cpu_isa() == Isa::avx512; }

}  // namespace nd::kernels
