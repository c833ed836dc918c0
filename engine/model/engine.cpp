#include "model/engine.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <variant>

#include "model/checkpoint_dimensions.h"

namespace vorn2 {

// Tested from the top; the first row whose bound the memory size + 512 MiB
// is below wins.
const std::array<MemoryTier, 6> kMemoryTiers = {{
    {"16 GB", 24 * kGiB, 5 * kGiB, 0, 1, 1, true},
    {"24 GB", 32 * kGiB, 5 * kGiB, 128 * kMiB, 2, 2, true},
    {"32 GB", 48 * kGiB, 6 * kGiB, 256 * kMiB, 3, 4, true},
    {"48 GB", 64 * kGiB, 8 * kGiB, 2 * kGiB, 5, 28, false},
    {"64 GB", 96 * kGiB, 10 * kGiB, 2 * kGiB, 8, 28, false},
    {"96+ GB", 0, 12 * kGiB, 2 * kGiB, 8, 28, false},
}};

namespace {

constexpr uint64_t kMinimumMemory = 16 * kGiB;

// A missing key gives 0; a string value throws std::bad_variant_access.
uint64_t deviceSize(const nd::DeviceInfo& info, const std::string& key) {
  const auto it = info.find(key);
  if (it == info.end()) return 0;
  return static_cast<uint64_t>(std::get<size_t>(it->second));
}

// The plan for this machine after the minimum-memory check, with the
// process-wide limits set.
MemoryPlan planAndApplyLimits() {
  MemoryPlan plan = planMemory(nd::gpu::device_info(0));
  if (plan.memorySize < kMinimumMemory) {
    throw std::runtime_error(
        "Pictorel requires at least 16 GB of memory.");
  }
  nd::set_wired_limit(static_cast<size_t>(plan.wiredLimitBytes));
  nd::set_cache_limit(static_cast<size_t>(plan.cacheLimitBytes));
  return plan;
}

bool hasShards(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension().string() == ".safetensors") return true;
  }
  return false;
}

// A transformer that is not kept loaded is mapped for its shapes only; a
// folder without transformer shards fails when the part is first loaded.
ModelDimensions checkpointDimensions(const ModelWeights& weights) {
  if (!weights.transformer.empty() || !hasShards(weights.root)) {
    return readModelDimensions(weights.textEncoder, weights.transformer);
  }
  return readModelDimensions(weights.textEncoder, loadSafetensorsFolder(weights.root));
}

}  // namespace

MemoryPlan planMemory(const nd::DeviceInfo& info) {
  MemoryPlan plan;
  plan.memorySize = deviceSize(info, "memory_size");
  plan.maxWorkingSetSize = deviceSize(info, "max_recommended_working_set_size");
  if (plan.memorySize == 0 && plan.maxWorkingSetSize == 0) {
    plan.memorySize = kMinimumMemory;
    plan.maxWorkingSetSize = kMinimumMemory;
  } else if (plan.memorySize == 0) {
    plan.memorySize = plan.maxWorkingSetSize;
  } else if (plan.maxWorkingSetSize == 0) {
    plan.maxWorkingSetSize = plan.memorySize;
  }

  // Saturating, so that no reported size wraps around into a small tier.
  const uint64_t m = plan.memorySize > std::numeric_limits<uint64_t>::max() - 512 * kMiB
                         ? std::numeric_limits<uint64_t>::max()
                         : plan.memorySize + 512 * kMiB;
  for (const MemoryTier& tier : kMemoryTiers) {
    if (tier.memoryBelow != 0 && m >= tier.memoryBelow) continue;
    plan.tierName = tier.tierName;
    plan.reserveBytes = tier.reserveBytes;
    plan.cacheLimitBytes = tier.cacheLimitBytes;
    plan.promptCacheCapacity = tier.promptCacheCapacity;
    plan.blocksPerEvaluation = tier.blocksPerEvaluation;
    plan.stepwiseVaeDecode = tier.releaseParts;
    plan.releaseTextEncoder = tier.releaseParts;
    plan.releaseTransformer = tier.releaseParts;
    plan.releaseVae = tier.releaseParts;
    break;
  }

  plan.budgetBytes = plan.memorySize > plan.reserveBytes ? plan.memorySize - plan.reserveBytes
                                                         : plan.memorySize * 3 / 4;
  // floor(size * 9 / 10) without overflowing 64 bits.
  const uint64_t w = plan.maxWorkingSetSize;
  const uint64_t ninetyPercent = w / 10 * 9 + w % 10 * 9 / 10;
  plan.wiredLimitBytes = std::min(ninetyPercent, plan.budgetBytes);
  return plan;
}

EngineState::EngineState(const std::string& root)
    : tokenizer((std::filesystem::path(root) / "tokenizer/tokenizer.json").string()),
      memoryPlan(planAndApplyLimits()),
      weights(root, !memoryPlan.releaseTextEncoder, !memoryPlan.releaseTransformer),
      dims(checkpointDimensions(weights)) {
  const std::string version = nd::version();
  if (version.rfind("0.31.", 0) != 0) {
    throw std::runtime_error("MLX header/runtime mismatch: built for 0.31.x, loaded " + version);
  }
}

EngineState::~EngineState() = default;

void EngineState::releaseWeights() {
  weights.textEncoder.clear();
  weights.releaseTransformer();
  weights.vae.clear();
  nd::clear_cache();
}

}  // namespace vorn2
