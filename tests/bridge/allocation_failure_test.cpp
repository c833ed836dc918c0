// An allocation that fails anywhere in a generation, engine construction
// included, must end the call with the out-of-memory error and leave no
// engine behind: never a crash, never a half-built engine on the next call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>

#include "bridge/vorn_engine_bridge.h"
#include "paths.h"
#include "synthetic_checkpoint.h"
#include "tensor/test_hooks.h"

namespace {

// A byte-level tokenizer file without merges: ids 0-255 for the bytes, and
// the chat template's fixed parts as three added tokens, so that a prompt
// is a few dozen tokens. Engines are rebuilt after every failure, and this
// file reads in no time, unlike the real 11 MB one.
void writeByteTokenizer(const std::filesystem::path& path) {
  std::string vocab;
  uint32_t next = 0x100;
  for (int b = 0; b < 256; ++b) {
    const bool direct = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
    char entry[32];
    std::snprintf(entry, sizeof entry, "%s\"\\u%04x\": %d", b ? ", " : "",
                  static_cast<unsigned>(direct ? b : next++), b);
    vocab += entry;
  }
  const char* system =
      "<|im_start|>system\\nDescribe the image by detailing the color, shape, size, texture, quantity, "
      "text, spatial relationships of the objects and background:<|im_end|>\\n";
  std::ofstream(path) << "{\"added_tokens\": [{\"id\": 256, \"content\": \"" << system
                      << "\"}, {\"id\": 257, \"content\": \"<|im_start|>user\\n\"}, "
                         "{\"id\": 258, \"content\": \"<|im_end|>\\n<|im_start|>assistant\\n\"}], "
                         "\"model\": {\"vocab\": {"
                      << vocab << "}, \"merges\": []}}";
}

class AllocationFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vorn_test::SyntheticCheckpointOptions o = vorn_test::tinyCheckpointOptions();
    o.tokenizerJson = scratch.path() / "tokenizer.json";
    o.embeddingRows = 259;
    writeByteTokenizer(o.tokenizerJson);
    vorn_test::writeSyntheticCheckpoint(o, checkpoint.path());
  }
  void TearDown() override { nd::set_allocation_failure(std::nullopt); }

  // The checkpoint's own neutral adapter.
  VornEngineBridge::Options options() const { return {vorn_test::syntheticResourceFolder(checkpoint.path())}; }

  // A small generation; `first` receives the first progress message.
  bool run(VornEngineBridge& bridge, InferenceError& error, std::string* first = nullptr) {
    std::vector<std::string> messages;
    error = {};
    const auto result = bridge.generatePrompt(
        "a red fox", checkpoint.path().string(), (out / "image.png").string(), 0, 2, 16, 16, false, {}, {},
        [&](double, const std::string& m, double) { messages.push_back(m); }, [](const std::string&) {},
        &error);
    if (first) *first = messages.empty() ? std::string() : messages.front();
    return result.has_value();
  }

  vorn_test::TempDir scratch;
  vorn_test::TempDir checkpoint;
  vorn_test::TempDir out;
};

// The allocations to fail: every one when there are few, else the first
// and last stretches (construction and the end of the run) in full and an
// even spread over the rest.
std::set<size_t> allocationsToFail(size_t total) {
  constexpr size_t kEdge = 24, kSpread = 72;
  std::set<size_t> ks;
  if (total <= 2 * kEdge + kSpread) {
    for (size_t k = 0; k < total; ++k) ks.insert(k);
    return ks;
  }
  for (size_t k = 0; k < kEdge; ++k) {
    ks.insert(k);
    ks.insert(total - 1 - k);
  }
  for (size_t i = 0; i < kSpread; ++i) ks.insert(kEdge + i * (total - 2 * kEdge) / kSpread);
  return ks;
}

TEST_F(AllocationFailureTest, EachAllocationOfAGenerationEndsInOutOfMemoryAndARebuiltEngine) {
  VornEngineBridge bridge(options());
  InferenceError error;
  const size_t before = nd::get_allocation_count();
  ASSERT_TRUE(run(bridge, error)) << error.message;
  const size_t total = nd::get_allocation_count() - before;
  ASSERT_GT(total, 0u);

  // Each call after a failure builds its engine again, so every failing
  // call makes the allocations of the counted first call.
  bool engineDropped = false;
  size_t failures = 0;
  for (size_t k : allocationsToFail(total)) {
    nd::set_allocation_failure(k);
    std::string first;
    const bool ok = run(bridge, error, &first);
    nd::set_allocation_failure(std::nullopt);
    if (engineDropped) {
      EXPECT_EQ(first, "Loading model") << "allocation " << k;
    }
    if (ok) {
      // Work split across threads may allocate a little less in one run.
      EXPECT_GE(k + 64, total) << "allocation " << k << " of " << total << " did not fail";
      engineDropped = false;
      continue;
    }
    ++failures;
    EXPECT_EQ(error.code, 4) << "allocation " << k << ": " << error.message;
    EXPECT_EQ(error.message, kOutOfMemoryText) << "allocation " << k;
    engineDropped = true;
  }
  EXPECT_GT(failures, 0u);

  std::string first;
  ASSERT_TRUE(run(bridge, error, &first)) << error.message;
  if (engineDropped) {
    EXPECT_EQ(first, "Loading model");
  }
}

}  // namespace
