// Runs a parameterised test once per kernel set: false = AVX-512 (skipped on
// CPUs without it), true = AVX2 forced.
#pragma once

#include <gtest/gtest.h>

#include "kernels/isa.h"

namespace nd::testing {

class KernelIsaTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam() && !nd::kernels::avx512_available()) GTEST_SKIP() << "no AVX-512";
    nd::kernels::force_isa(GetParam() ? nd::kernels::Isa::avx2 : nd::kernels::Isa::avx512);
  }
  void TearDown() override { nd::kernels::force_isa(nd::kernels::Isa::none); }
};

inline std::string kernelIsaName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "avx2" : "avx512";
}

}  // namespace nd::testing
