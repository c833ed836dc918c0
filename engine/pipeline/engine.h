// vorn2::Engine: the engine object's state (model/engine.h) with the
// generation pipeline on top.
#pragma once

#include <functional>
#include <vector>

#include "model/engine.h"
#include "pipeline/request.h"
#include "tensor/tensor.h"

namespace vorn2 {

class Engine : public EngineState {
 public:
  using EngineState::EngineState;

  // One generation (pipeline/generation.cpp).
  nd::array generate(const GenerateOptions& options, const ProgressCallback& progress,
                     const CancelCallback& cancel);

  // The denoiser step compiled for one generation: {latents, timestep, text,
  // rope} to {prediction}.
  using CompiledStep =
      std::function<std::vector<nd::array>(const std::vector<nd::array>&)>;
  // One prediction: through `step` when it is not empty, else denoiserForward.
  nd::array evaluateDenoiser(const CompiledStep& step, const nd::array& latents,
                             const nd::array& timestep, const nd::array& text,
                             const nd::array& rope) const;
};

}  // namespace vorn2
