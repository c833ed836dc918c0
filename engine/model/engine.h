// The engine object's state: one loaded checkpoint folder with its
// tokenizer, memory plan, weight store, LoRA list, prompt-embedding cache and
// the state the pipeline keeps between generations. The networks read it;
// vorn2::Engine (pipeline/engine.h) adds the generation on top.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model/dimensions.h"
#include "model/tokenizer.h"
#include "model/weight_store.h"
#include "tensor/tensor.h"

namespace vorn2 {

inline constexpr uint64_t kGiB = uint64_t{1} << 30;
inline constexpr uint64_t kMiB = uint64_t{1} << 20;

// Evaluated text features per prompt, oldest key at the front of `order`.
struct PromptEmbeddingCache {
  std::unordered_map<std::string, nd::array> entries;
  std::deque<std::string> order;
};

// One row of the tier table, chosen by memory size + 512 MiB.
struct MemoryTier {
  const char* tierName;
  uint64_t memoryBelow;  // 0: no bound
  uint64_t reserveBytes;
  uint64_t cacheLimitBytes;
  uint64_t promptCacheCapacity;
  int32_t blocksPerEvaluation;
  bool releaseParts;  // the four switches
};

extern const std::array<MemoryTier, 6> kMemoryTiers;

struct MemoryPlan {
  uint64_t memorySize = 0;
  uint64_t maxWorkingSetSize = 0;
  uint64_t reserveBytes = 0;
  uint64_t budgetBytes = 0;
  uint64_t cacheLimitBytes = 0;
  uint64_t wiredLimitBytes = 0;
  std::string tierName = "16 GB";
  uint64_t promptCacheCapacity = 1;
  int32_t blocksPerEvaluation = 1;
  bool stepwiseVaeDecode = true;
  bool releaseTextEncoder = true;
  bool releaseTransformer = true;
  bool releaseVae = true;
};

// The plan for a device: sizes from "memory_size" and
// "max_recommended_working_set_size" (a string value throws
// std::bad_variant_access), the tier row, budget and wired limit. Does not
// check the 16 GiB minimum and sets no limit.
MemoryPlan planMemory(const nd::DeviceInfo& info);

// The most work the text encoder does on a long prompt between two cancel
// polls (tests lower it).
struct TextEncoderBlocks {
  // Tokens per call of the per-token steps (projections, norms, MLP): a
  // longer prompt runs in evenly sized blocks of at least half as many.
  int64_t rows = 2048;
  // Query rows x keys x heads scored by one attention call.
  int64_t attentionScores = int64_t{512} * 8192 * 32;
};

class EngineState {
 public:
  // Builds the engine for a checkpoint folder, with the widths read from its
  // tensor shapes; throws on failure.
  explicit EngineState(const std::string& root);
  // Does not touch the buffer cache.
  ~EngineState();
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  // Frees the loaded weights and the LoRA state, keeps everything else.
  void releaseWeights();

  Tokenizer tokenizer;
  MemoryPlan memoryPlan;
  ModelWeights weights;
  std::vector<std::filesystem::path> loraPaths;
  std::vector<float> loraStrengths;
  PromptEmbeddingCache promptCache;
  bool modelPrepared = false;
  std::unordered_set<uint64_t> preparedSizes;
  double lastDecodeSeconds = 3.0;
  TextEncoderBlocks textBlocks;
  // Read from the checkpoint's shapes at construction (parts not kept
  // loaded are mapped for their headers only).
  ModelDimensions dims;
};

}  // namespace vorn2
