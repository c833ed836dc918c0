#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "pipeline/engine.h"
#include "paths.h"
#include "synthetic_checkpoint.h"
#include "tensor/test_hooks.h"

namespace {

using vorn2::Engine;
using vorn2::kGiB;
using vorn2::kMiB;
using vorn2::MemoryPlan;
namespace fs = std::filesystem;

constexpr const char* kMemoryMessage =
    "Pictorel requires at least 16 GB of memory.";

nd::DeviceInfo device(std::optional<uint64_t> memory, std::optional<uint64_t> workingSet) {
  nd::DeviceInfo info;
  info["architecture"] = std::string("test");
  if (memory) info["memory_size"] = static_cast<size_t>(*memory);
  if (workingSet) info["max_recommended_working_set_size"] = static_cast<size_t>(*workingSet);
  return info;
}

TEST(MemoryPlan, TierTable) {
  const struct {
    uint64_t memory;
    const char* tier;
    uint64_t reserve, cache, capacity;
    int32_t blocks;
    bool release;
  } rows[] = {
      {16 * kGiB, "16 GB", 5 * kGiB, 0, 1, 1, true},
      {23 * kGiB + 511 * kMiB, "16 GB", 5 * kGiB, 0, 1, 1, true},
      {23 * kGiB + 512 * kMiB, "24 GB", 5 * kGiB, 128 * kMiB, 2, 2, true},
      {24 * kGiB, "24 GB", 5 * kGiB, 128 * kMiB, 2, 2, true},
      {32 * kGiB, "32 GB", 6 * kGiB, 256 * kMiB, 3, 4, true},
      {48 * kGiB, "48 GB", 8 * kGiB, 2 * kGiB, 5, 28, false},
      {64 * kGiB, "64 GB", 10 * kGiB, 2 * kGiB, 8, 28, false},
      {95 * kGiB, "64 GB", 10 * kGiB, 2 * kGiB, 8, 28, false},
      {96 * kGiB, "96+ GB", 12 * kGiB, 2 * kGiB, 8, 28, false},
      {192 * kGiB, "96+ GB", 12 * kGiB, 2 * kGiB, 8, 28, false},
      {~uint64_t{0}, "96+ GB", 12 * kGiB, 2 * kGiB, 8, 28, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.memory);
    const MemoryPlan p = vorn2::planMemory(device(r.memory, r.memory));
    EXPECT_EQ(p.tierName, r.tier);
    EXPECT_EQ(p.reserveBytes, r.reserve);
    EXPECT_EQ(p.cacheLimitBytes, r.cache);
    EXPECT_EQ(p.promptCacheCapacity, r.capacity);
    EXPECT_EQ(p.blocksPerEvaluation, r.blocks);
    EXPECT_EQ(p.stepwiseVaeDecode, r.release);
    EXPECT_EQ(p.releaseTextEncoder, r.release);
    EXPECT_EQ(p.releaseTransformer, r.release);
    EXPECT_EQ(p.releaseVae, r.release);
    EXPECT_EQ(p.budgetBytes, r.memory - r.reserve);
    EXPECT_LE(p.wiredLimitBytes, p.budgetBytes);
  }
}

TEST(MemoryPlan, SizesBudgetAndWiredLimit) {
  const struct {
    std::optional<uint64_t> memory, workingSet;
    uint64_t memorySize, maxWorkingSet, budget, wired;
    const char* tier;
  } rows[] = {
      // 16 GiB with a 12 GiB working set: the wired limit is 90 % of it.
      {16 * kGiB, 12 * kGiB, 16 * kGiB, 12 * kGiB, 11 * kGiB, 12 * kGiB * 9 / 10, "16 GB"},
      // A working set as large as the memory: the wired limit is the budget.
      {16 * kGiB, 16 * kGiB, 16 * kGiB, 16 * kGiB, 11 * kGiB, 11 * kGiB, "16 GB"},
      {192 * kGiB, 192 * kGiB, 192 * kGiB, 192 * kGiB, 180 * kGiB, 192 * kGiB * 9 / 10, "96+ GB"},
      // Both sizes missing: 16 GiB each.
      {std::nullopt, std::nullopt, 16 * kGiB, 16 * kGiB, 11 * kGiB, 11 * kGiB, "16 GB"},
      // One missing: it takes the other.
      {std::nullopt, 12 * kGiB, 12 * kGiB, 12 * kGiB, 7 * kGiB, 7 * kGiB, "16 GB"},
      {24 * kGiB, std::nullopt, 24 * kGiB, 24 * kGiB, 19 * kGiB, 19 * kGiB, "24 GB"},
      {24 * kGiB, 0, 24 * kGiB, 24 * kGiB, 19 * kGiB, 19 * kGiB, "24 GB"},
      // Below the reserve: three quarters of the memory (floored).
      {4 * kGiB + 3, 4 * kGiB, 4 * kGiB + 3, 4 * kGiB, 3 * kGiB + 2, 3 * kGiB + 2, "16 GB"},
      // 23.6 GiB lands in "24 GB".
      {23 * kGiB + 614 * kMiB, 20 * kGiB, 23 * kGiB + 614 * kMiB, 20 * kGiB,
       18 * kGiB + 614 * kMiB, 18 * kGiB, "24 GB"},
      // 90 % of an odd size is floored, and never overflows.
      {96 * kGiB, 1001, 96 * kGiB, 1001, 84 * kGiB, 900, "96+ GB"},
      {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0} - 12 * kGiB,
       16602069666338596453ull, "96+ GB"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.memorySize);
    const MemoryPlan p = vorn2::planMemory(device(r.memory, r.workingSet));
    EXPECT_EQ(p.memorySize, r.memorySize);
    EXPECT_EQ(p.maxWorkingSetSize, r.maxWorkingSet);
    EXPECT_EQ(p.budgetBytes, r.budget);
    EXPECT_EQ(p.wiredLimitBytes, r.wired);
    EXPECT_EQ(p.tierName, r.tier);
  }
}

TEST(MemoryPlan, StringValueIsABadVariantAccess) {
  nd::DeviceInfo info = device(16 * kGiB, std::nullopt);
  info["max_recommended_working_set_size"] = std::string("12 GB");
  EXPECT_THROW(vorn2::planMemory(info), std::bad_variant_access);
}

void save(const fs::path& path, const std::string& name) {
  nd::SafetensorsTensors map;
  map.emplace(name, nd::ones({2}));
  nd::save_safetensors(path.string(), map);
}

// A minimal checkpoint folder (the engine reads no tensor by name) and the
// process-wide hooks restored after each test.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "tokenizer");
    fs::create_directories(dir / "text_encoder");
    fs::create_directories(dir / "vae");
    std::ofstream(dir / "tokenizer" / "tokenizer.json")
        << R"({"added_tokens":[{"id":3,"content":"<s>"}],"model":{"vocab":{"a":0},"merges":[]}})";
    save(dir / "model.safetensors", "t");
    save(dir / "text_encoder" / "model.safetensors", "e");
    save(dir / "vae" / "model.safetensors", "v");
    wired = nd::get_wired_limit();
    cache = nd::get_cache_limit();
  }
  void TearDown() override {
    nd::gpu::set_device_info_override(std::nullopt);
    nd::set_version_override(std::nullopt);
    nd::set_wired_limit(wired);
    nd::set_cache_limit(cache);
  }
  std::string root() const { return dir.path().string(); }
  std::string errorOf(const std::string& folder) {
    try {
      Engine e(folder);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }

  vorn_test::TempDir dir;
  size_t wired = 0, cache = 0;
};

TEST_F(EngineTest, SmallTierLoadsOnlyTheTextEncoderAndSetsTheLimits) {
  nd::gpu::set_device_info_override(device(16 * kGiB, 12 * kGiB));
  Engine e(root());
  // No tensor carries a width: the production widths stand.
  EXPECT_EQ(e.dims.modelWidth, vorn2::ModelDimensions{}.modelWidth);
  EXPECT_EQ(e.tokenizer.addedTokens.at("<s>"), 3);
  EXPECT_EQ(e.memoryPlan.tierName, "16 GB");
  EXPECT_TRUE(e.weights.transformer.empty());
  EXPECT_EQ(e.weights.textEncoder.count("e"), 1u);
  EXPECT_TRUE(e.weights.vae.empty());
  EXPECT_EQ(nd::get_wired_limit(), 12 * kGiB * 9 / 10);
  EXPECT_EQ(nd::get_cache_limit(), 0u);
  EXPECT_TRUE(e.loraPaths.empty());
  EXPECT_TRUE(e.loraStrengths.empty());
  EXPECT_TRUE(e.promptCache.entries.empty());
  EXPECT_TRUE(e.promptCache.order.empty());
  EXPECT_FALSE(e.modelPrepared);
  EXPECT_TRUE(e.preparedSizes.empty());
  EXPECT_EQ(e.lastDecodeSeconds, 3.0);
}

TEST_F(EngineTest, LargeTierLoadsEveryPart) {
  nd::gpu::set_device_info_override(device(64 * kGiB, 48 * kGiB));
  Engine e(root());
  EXPECT_EQ(e.memoryPlan.tierName, "64 GB");
  EXPECT_EQ(e.weights.transformer.count("t"), 1u);
  EXPECT_EQ(e.weights.textEncoder.count("e"), 1u);
  EXPECT_EQ(e.weights.vae.count("v"), 1u);
  EXPECT_EQ(nd::get_wired_limit(), 48 * kGiB * 9 / 10);
  EXPECT_EQ(nd::get_cache_limit(), 2 * kGiB);
}

TEST_F(EngineTest, TooLittleMemoryFailsAfterTheTokenizerAndBeforeAnyLimit) {
  nd::set_wired_limit(12345);
  nd::set_cache_limit(678);
  nd::gpu::set_device_info_override(device(std::nullopt, 12 * kGiB));
  EXPECT_EQ(errorOf(root()), kMemoryMessage);
  EXPECT_EQ(nd::get_wired_limit(), 12345u);
  EXPECT_EQ(nd::get_cache_limit(), 678u);

  // The tokenizer comes first: a truncated or a missing file.
  std::ofstream(dir / "tokenizer" / "tokenizer.json") << R"({"added_tokens":[],"model":{"vocab":{"a)";
  EXPECT_EQ(errorOf(root()), "unterminated tokenizer JSON string");
  fs::remove(dir / "tokenizer" / "tokenizer.json");
  EXPECT_EQ(errorOf(root()),
            "cannot open tokenizer: " + (dir.path() / "tokenizer/tokenizer.json").string());
}

TEST_F(EngineTest, VersionCheck) {
  nd::gpu::set_device_info_override(device(16 * kGiB, 12 * kGiB));
  const struct {
    const char* version;
    bool accepted;
  } rows[] = {{"0.31.2", true}, {"0.31.", true},   {"0.30.9", false},
              {"1.0.31.0", false}, {"0.31", false}, {"", false}};
  for (const auto& r : rows) {
    nd::set_version_override(std::string(r.version));
    EXPECT_EQ(errorOf(root()),
              r.accepted ? std::string("(no error)")
                         : std::string("MLX header/runtime mismatch: built for 0.31.x, loaded ") +
                               r.version)
        << r.version;
  }
  // The library's own version is of the series.
  nd::set_version_override(std::nullopt);
  EXPECT_EQ(errorOf(root()), "(no error)");
}

TEST_F(EngineTest, VersionIsCheckedAfterTheWeights) {
  nd::gpu::set_device_info_override(device(64 * kGiB, 48 * kGiB));
  nd::set_version_override(std::string("0.30.9"));
  fs::remove(dir / "vae" / "model.safetensors");
  EXPECT_EQ(errorOf(root()), "no safetensors files in " + (dir.path() / "vae").string());
}

TEST_F(EngineTest, WeightFailuresPropagate) {
  nd::gpu::set_device_info_override(device(16 * kGiB, 12 * kGiB));
  fs::remove(dir / "text_encoder" / "model.safetensors");
  EXPECT_EQ(errorOf(root()), "no safetensors files in " + (dir.path() / "text_encoder").string());
  fs::remove_all(dir / "text_encoder");
  EXPECT_THROW(Engine e(root()), fs::filesystem_error);
}

TEST_F(EngineTest, ReleaseWeightsKeepsEverythingElse) {
  nd::gpu::set_device_info_override(device(64 * kGiB, 48 * kGiB));
  Engine e(root());
  e.loraPaths = {"/lora.safetensors"};
  e.loraStrengths = {0.5f};
  e.promptCache.entries.emplace("a cat", nd::zeros({1, 2, 3}));
  e.promptCache.order.push_back("a cat");
  e.modelPrepared = true;
  e.preparedSizes.insert(42);
  e.lastDecodeSeconds = 1.5;
  e.weights.loraDeltas["blocks.0.attn.wq"];
  e.weights.appliedLoRAPaths = e.loraPaths;
  e.weights.appliedLoRAStrengths = e.loraStrengths;

  e.releaseWeights();
  EXPECT_TRUE(e.weights.transformer.empty());
  EXPECT_TRUE(e.weights.textEncoder.empty());
  EXPECT_TRUE(e.weights.vae.empty());
  EXPECT_TRUE(e.weights.loraDeltas.empty());
  EXPECT_TRUE(e.weights.appliedLoRAPaths.empty());
  EXPECT_TRUE(e.weights.appliedLoRAStrengths.empty());
  EXPECT_EQ(nd::get_cache_memory(), 0u);
  EXPECT_EQ(e.loraPaths.size(), 1u);
  EXPECT_EQ(e.loraStrengths.size(), 1u);
  EXPECT_EQ(e.promptCache.entries.count("a cat"), 1u);
  EXPECT_TRUE(e.modelPrepared);
  EXPECT_EQ(e.preparedSizes.count(42), 1u);
  EXPECT_EQ(e.lastDecodeSeconds, 1.5);
  EXPECT_EQ(e.memoryPlan.tierName, "64 GB");
  EXPECT_EQ(e.tokenizer.vocab.at("a"), 0);

  // The parts load again on demand.
  e.weights.ensureTextEncoder();
  e.weights.ensureTransformer();
  e.weights.ensureVae();
  EXPECT_EQ(e.weights.transformer.count("t") + e.weights.textEncoder.count("e") +
                e.weights.vae.count("v"),
            3u);
}

// After releaseWeights a generation reloads the parts it needs, while the
// prompt seen before comes from the cache without the text encoder.
TEST_F(EngineTest, GenerationAfterReleaseWeightsReloadsAndReusesTheCachedPrompt) {
  if (!fs::exists(vorn_test::tokenizerJsonPath())) GTEST_SKIP() << "run scripts/fetch-test-data.sh";
  nd::gpu::set_device_info_override(device(64 * kGiB, 48 * kGiB));
  Engine e(vorn_test::tinyCheckpointFolder().string());
  vorn2::GenerateOptions request;
  request.prompt = "a lighthouse at dusk";
  request.height = request.width = 32;
  testing::internal::CaptureStderr();
  const nd::array first = e.generate(request, {}, {});
  e.releaseWeights();
  const nd::array second = e.generate(request, {}, {});
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(nd::array_equal(first, second));
  EXPECT_EQ(e.promptCache.entries.count(request.prompt), 1u);
  EXPECT_TRUE(e.weights.textEncoder.empty());
  EXPECT_FALSE(e.weights.transformer.empty());
  EXPECT_FALSE(e.weights.vae.empty());
}

}  // namespace
