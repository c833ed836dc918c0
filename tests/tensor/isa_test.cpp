#include <gtest/gtest.h>

#include <string>

#include "tensor/kernels/isa.h"
#include "tensor/tensor.h"

namespace nd::kernels {
namespace {

TEST(Isa, EveryTableOfASetBelongsToIt) {
  for (Isa isa : {Isa::avx2, Isa::avx512}) {
    const KernelSet& ks = kernel_set(isa);
    EXPECT_EQ(ks.isa, isa);
    EXPECT_STREQ(ks.gemm->isa, isa_name(isa));
    EXPECT_STREQ(ks.tile->isa, isa_name(isa));
    EXPECT_NE(ks.quant_rows, nullptr);
    EXPECT_NE(ks.softmax_row, nullptr);
  }
  EXPECT_NE(kernel_set(Isa::avx2).softmax_row, kernel_set(Isa::avx512).softmax_row);
  EXPECT_NE(kernel_set(Isa::avx2).quant_rows, kernel_set(Isa::avx512).quant_rows);
}

TEST(Isa, ForcingSwitchesAllTablesTogether) {
  ASSERT_NE(cpu_isa(), Isa::none);
  EXPECT_EQ(&active_kernels(), &kernel_set(chosen_isa()));
  force_isa(Isa::avx2);
  EXPECT_EQ(&active_kernels(), &kernel_set(Isa::avx2));
  force_isa(Isa::avx512);  // the AVX2 set where the CPU lacks AVX-512
  EXPECT_EQ(&active_kernels(), &kernel_set(cpu_isa()));
  force_isa(Isa::none);
  EXPECT_EQ(&active_kernels(), &kernel_set(chosen_isa()));
  EXPECT_EQ(avx512_available(), cpu_isa() == Isa::avx512);
}

TEST(Isa, ChoiceIsMeasuredAmongTheSetsTheCpuRuns) {
  if (cpu_isa() == Isa::avx2) {
    EXPECT_EQ(chosen_isa(), Isa::avx2);
  }
  EXPECT_NE(chosen_isa(), Isa::none);
  // The measurement itself: a plausible rate for every set the CPU runs.
  const double rate = micro_rate(kernel_set(Isa::avx2));
  EXPECT_GT(rate, 0.1);
  EXPECT_LT(rate, 1e4);
  if (cpu_isa() == Isa::avx512) {
    EXPECT_GT(micro_rate(kernel_set(Isa::avx512)), 0.1);
  }
}

TEST(Isa, DeviceReportsTheProbedSet) {
  const auto& info = gpu::device_info();
  EXPECT_EQ(std::get<std::string>(info.at("architecture")), std::string("x86_64-") + isa_name(cpu_isa()));
}

}  // namespace
}  // namespace nd::kernels
