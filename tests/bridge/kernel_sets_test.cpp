// The kernel set is chosen by timing where the CPU runs both; the choice
// must never change a picture: both sets write the same PNG bytes for the
// same request, at any thread count.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "bridge/vorn_engine_bridge.h"
#include "kernels/isa.h"
#include "paths.h"
#include "synthetic_checkpoint.h"

namespace {

using nd::kernels::Isa;

std::string fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class KernelSetsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    nd::kernels::force_isa(Isa::none);
    nd::set_num_threads(threads_);
  }

  // One generation with `isa` forced on `threads` workers; the PNG's bytes.
  std::string picture(const std::filesystem::path& checkpoint, Isa isa, int threads, int width, int height) {
    nd::kernels::force_isa(isa);
    nd::set_num_threads(threads);
    VornEngineBridge bridge(VornEngineBridge::Options{vorn_test::syntheticResourceFolder(checkpoint)});
    const auto path = out_ / "image.png";
    InferenceError error;
    const auto written = bridge.generatePrompt("a lighthouse at dusk, oil on canvas", checkpoint.string(),
                                               path.string(), 0, 8, width, height, false, {}, {}, {}, {}, &error);
    EXPECT_TRUE(written) << error.message;
    return written ? fileBytes(path) : std::string();
  }

  const int threads_ = nd::num_threads();
  vorn_test::TempDir out_;
};

TEST_F(KernelSetsTest, BothSetsWriteTheSamePngAtAnyThreadCount) {
  if (!nd::kernels::avx512_available()) {
    GTEST_SKIP() << "this CPU has no AVX-512: the comparison of the two kernel sets is skipped";
  }
  // The sizes where the sets were seen to differ before they summed alike.
  const struct {
    nd::Dtype dtype;
    int width, height;
  } cases[] = {{nd::float32, 128, 128}, {nd::bfloat16, 96, 64}};
  for (const auto& c : cases) {
    vorn_test::SyntheticCheckpointOptions options = vorn_test::tinyCheckpointOptions();
    options.dtype = c.dtype;
    const auto checkpoint = vorn_test::cachedSyntheticCheckpoint(options);
    const std::string name = std::string(nd::dtype_name(c.dtype)) + " " + std::to_string(c.width) + "x" +
                             std::to_string(c.height);
    const std::string wide = picture(checkpoint, Isa::avx512, 4, c.width, c.height);
    ASSERT_FALSE(wide.empty()) << name;
    for (const int threads : {1, 3, 8}) {
      EXPECT_TRUE(picture(checkpoint, Isa::avx2, threads, c.width, c.height) == wide)
          << name << ", AVX2 on " << threads << " threads";
    }
    EXPECT_TRUE(picture(checkpoint, Isa::avx512, 3, c.width, c.height) == wide) << name;
  }
}

}  // namespace
