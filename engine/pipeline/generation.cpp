#include "pipeline/generation.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "model/denoiser.h"
#include "pipeline/engine.h"
#include "model/text_encoder.h"
#include "model/text_fusion.h"
#include "model/vae.h"
#include "pipeline/finite_values.h"
#include "pipeline/lora_prepare.h"
#include "pipeline/progress_ticker.h"
#include "pipeline/sampler.h"
#include "pipeline/signpost.h"
#include "tensor/runtime_compat.h"

namespace vorn2 {

void validateRequest(const GenerateOptions& o) {
  if ((o.height & 15) != 0 || (o.width & 15) != 0) {
    throw std::runtime_error("height and width must be divisible by 16");
  }
  // Zero or negative sizes would give empty or malformed arrays, and very
  // large ones overflow the sizes derived from them.
  if (o.height <= 0 || o.width <= 0) {
    throw std::runtime_error("height and width must be positive");
  }
  if (o.height > kMaxImageSide || o.width > kMaxImageSide) {
    throw std::runtime_error("height and width must be at most " +
                             std::to_string(kMaxImageSide));
  }
  if (o.steps <= 0) throw std::runtime_error("steps must be positive");
  if (o.steps > kMaxSteps) {
    throw std::runtime_error("steps must be at most " + std::to_string(kMaxSteps));
  }
}

std::string configLine(const GenerateOptions& o, const std::string& tierName,
                       uint64_t budgetBytes) {
  char budget[64];
  std::snprintf(budget, sizeof budget, "%.1f",
                static_cast<double>(budgetBytes) / static_cast<double>(uint64_t{1} << 30));
  std::string line = "[config] ";
  line += std::to_string(o.width);
  line += 'x';
  line += std::to_string(o.height);
  line += o.exact ? " exact evaluations, " : " prediction reuse, ";
  line += tierName;
  line += " memory tier, budget ";
  line += budget;
  line += " GiB\n";
  return line;
}

uint64_t preparedSizeKey(int32_t height, int32_t width) {
  return static_cast<uint64_t>(static_cast<uint32_t>(height)) |
         (static_cast<uint64_t>(static_cast<uint32_t>(width)) << 32);
}

namespace {

// Freed activation pages kept for reuse within the sampler and within the
// decode (see nd::RetainedPages): an eighth of the memory budget.
size_t retainedPageBytes(const MemoryPlan& plan) {
  return static_cast<size_t>(plan.budgetBytes / 8);
}

}  // namespace

const char* preparationMessage(bool sizePrepared, bool modelPrepared) {
  if (sizePrepared) return "Preparing latent noise";
  if (modelPrepared) return "Preparing inference";
  return "Loading model and preparing inference";
}

nd::array positionIds(int64_t textTokens, int64_t patchRows, int64_t patchCols) {
  const nd::array textIds = nd::zeros({1, textTokens, 3}, nd::float32);
  const nd::Shape grid{patchRows, patchCols};
  const nd::array rows = nd::broadcast_to(
      nd::reshape(nd::arange(0.0, static_cast<double>(patchRows), 1.0, nd::float32),
                  {patchRows, 1}),
      grid);
  const nd::array cols = nd::broadcast_to(
      nd::reshape(nd::arange(0.0, static_cast<double>(patchCols), 1.0, nd::float32),
                  {1, patchCols}),
      grid);
  const nd::array imageIds = nd::reshape(
      nd::stack({nd::zeros(grid, nd::float32), rows, cols}, -1),
      {1, patchRows * patchCols, 3});
  return nd::concatenate({textIds, imageIds}, 1);
}

nd::array rotaryTable(const nd::array& ids, const ModelDimensions& dims) {
  std::vector<nd::array> tables;
  for (int a = 0; a < 3; ++a) {
    const nd::array positions = nd::take(ids, a, 2);  // [1, S]
    tables.push_back(ropeTable(positions, static_cast<uint32_t>(dims.ropeAxes[a])));
  }
  return nd::expand_dims(nd::concatenate(tables, 2), 1);
}

nd::array Engine::evaluateDenoiser(const CompiledStep& step, const nd::array& latents,
                                   const nd::array& timestep, const nd::array& text,
                                   const nd::array& rope) const {
  if (!step) return denoiserForward(*this, latents, timestep, text, rope);
  return step({latents, timestep, text, rope}).at(0);
}

nd::array Engine::generate(const GenerateOptions& options, const ProgressCallback& progress,
                           const CancelCallback& cancel) {
  using Clock = std::chrono::steady_clock;
  PhaseSignpost total("Vorn total");
  validateRequest(options);
  std::cerr << configLine(options, memoryPlan.tierName, memoryPlan.budgetBytes);
  std::cerr.flush();

  // Prompt encoding.
  pollCancel(cancel);
  reportProgress(progress, 0.04, "Encoding prompt", -1);
  const bool guided = options.guidance != 1.0f;
  nd::array features;
  std::optional<nd::array> negativeFeatures;
  {
    PhaseSignpost encoding("Prompt encoding");
    // Encoding a long prompt takes long: the encoder polls between layers.
    const auto poll = [&cancel] { pollCancel(cancel); };
    features = encodePrompt(*this, options.prompt, poll);
    if (guided) {
      negativeFeatures = encodePrompt(
          *this, options.negativePrompt.empty() ? std::string(" ") : options.negativePrompt, poll);
    }
  }
  pollCancel(cancel);
  if (memoryPlan.releaseTextEncoder && !weights.textEncoder.empty()) {
    weights.textEncoder.clear();
  }
  nd::clear_cache();

  // Transformer, LoRA terms, text contexts and rotary tables.
  weights.ensureTransformer();
  prepareLoRAs(weights, loraPaths, loraStrengths);
  nd::clear_cache();
  const nd::array text = fuseTextFeatures(*this, features);
  std::optional<nd::array> negativeText;
  if (negativeFeatures) negativeText = fuseTextFeatures(*this, *negativeFeatures);
  features = nd::array();
  negativeFeatures.reset();

  const int64_t patchRows = options.height / 16;
  const int64_t patchCols = options.width / 16;
  const nd::array rope =
      rotaryTable(positionIds(text.shape(1), patchRows, patchCols), dims);
  std::optional<nd::array> negativeRope;
  if (negativeText) {
    negativeRope =
        rotaryTable(positionIds(negativeText->shape(1), patchRows, patchCols), dims);
  }
  std::vector<nd::array> settled{text, rope};
  if (negativeText) {
    settled.push_back(*negativeText);
    settled.push_back(*negativeRope);
  }
  nd::eval(settled);
  settled.clear();

  CompiledStep step;
  if (memoryPlan.blocksPerEvaluation == 28) {
    step = nd::compile(CompiledStep([this](const std::vector<nd::array>& in) {
      return std::vector<nd::array>{denoiserForward(*this, in[0], in[1], in[2], in[3])};
    }));
  }

  // Latent noise and the sampler.
  const uint64_t sizeKey = preparedSizeKey(options.height, options.width);
  const bool sizePrepared = preparedSizes.count(sizeKey) != 0;
  reportProgress(progress, 0.12, preparationMessage(sizePrepared, modelPrepared), -1);
  nd::array latents = nd::random::normal(
      {1, dims.latentChannels, options.height / 8, options.width / 8}, nd::float32,
      initialNoiseKey(options.seed));

  SamplerHooks hooks;
  hooks.denoise = [&](const nd::array& x, const nd::array& t, bool negative) {
    return negative ? evaluateDenoiser(step, x, t, *negativeText, *negativeRope)
                    : evaluateDenoiser(step, x, t, text, rope);
  };
  hooks.hasNegative = negativeText.has_value();
  hooks.sizePrepared = sizePrepared;
  hooks.markSizePrepared = [&] {
    preparedSizes.insert(sizeKey);
    modelPrepared = true;
  };
  {
    // The steps allocate the same activations over and over: their pages
    // are kept (marked free to the system) across the cache releases
    // between blocks.
    const nd::RetainedPages keepPages(retainedPageBytes(memoryPlan));
    latents = runSampler(options, std::move(latents), progress, cancel, hooks);
  }
  pollCancel(cancel);
  if (memoryPlan.releaseTransformer) weights.releaseTransformer();
  nd::clear_cache();

  // Decoding.
  reportProgress(progress, 0.88, "Decoding image", 0);
  weights.ensureVae();
  const Clock::time_point decodeStart = Clock::now();
  PhaseSignpost decoding("VAE decode");
  std::optional<ProgressTicker> ticker;
  if (progress) ticker.emplace(DecodingTicker{progress, lastDecodeSeconds});
  nd::array image;
  {
    // The stages' cache releases keep their pages too.
    const nd::RetainedPages keepPages(retainedPageBytes(memoryPlan));
    image = decodeLatents(*this, latents);
    nd::eval(image);
  }
  lastDecodeSeconds = std::chrono::duration<double>(Clock::now() - decodeStart).count();
  if (ticker) ticker->stop();
  ticker.reset();
  if (memoryPlan.releaseVae) {
    if (!weights.vae.empty()) weights.vae.clear();
    nd::clear_cache();
  }
  pollCancel(cancel);
  requireFinite(image);
  reportProgress(progress, 0.97, "Finishing image", 0);
  return image;
}

}  // namespace vorn2
