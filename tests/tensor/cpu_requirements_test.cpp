#include "cpu_requirements.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace nd::startup;

TEST(CpuRequirements, ThisMachineHasEveryRequiredFeature) {
  EXPECT_EQ(cpu_features() & kCpuAllRequired, static_cast<unsigned>(kCpuAllRequired));
  char text[256];
  EXPECT_FALSE(cpu_requirements_message(cpu_features(), text, sizeof text));
  EXPECT_STREQ(text, "");
  require_cpu_features(cpu_features());  // returns
}

TEST(CpuRequirements, TheMessageNamesWhatIsMissing) {
  const struct {
    unsigned present;
    const char* lacks;
  } cases[] = {
      {0, " AVX2 FMA F16C BMI2 LZCNT MOVBE\n"},
      {kCpuAllRequired & ~kCpuAvx2, " AVX2\n"},
      {kCpuAllRequired & ~(kCpuFma | kCpuMovbe), " FMA MOVBE\n"},
  };
  for (const auto& c : cases) {
    char text[256];
    ASSERT_TRUE(cpu_requirements_message(c.present, text, sizeof text));
    EXPECT_EQ(std::string(text),
              std::string("Pictorel needs a processor with AVX2 and FMA (x86-64-v3). This processor lacks:") + c.lacks);
  }
  // A short buffer is cut and terminated.
  char small[8];
  ASSERT_TRUE(cpu_requirements_message(0, small, sizeof small));
  EXPECT_STREQ(small, "Pictore");
}

TEST(CpuRequirementsDeathTest, AMissingFeatureEndsTheProcessWithItsMessage) {
  EXPECT_EXIT(require_cpu_features(kCpuAllRequired & ~kCpuFma), ::testing::ExitedWithCode(1),
              "This processor lacks: FMA");
}

}  // namespace
