// The text encoder: a decoder-only language model run over the chat-templated
// prompt, whose tapped hidden states become the text features, and the
// per-prompt cache of those features.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/engine.h"
#include "tensor/tensor.h"

namespace vorn2 {

// Text features of a prompt, [1, L, taps x hidden] in the working dtype,
// evaluated: from the engine's prompt cache, or computed and admitted to it.
// `poll`, when set, runs after tokenization and after every layer, between
// the blocks of rows a long prompt's per-token steps run in
// (EngineState::textBlocks), and for a prompt of more than 512 tokens also
// between the steps of each layer and between the calls of its attention; it
// throws to stop the encoding (a cancelled generation), leaving the cache as
// it was.
nd::array encodePrompt(EngineState& engine, const std::string& prompt,
                       const std::function<void()>& poll = {});

// RMS norm of x over its last axis (eps 1e-6) times weight, computed in
// float32 and returned in x's dtype.
nd::array rmsNorm(const nd::array& x, const nd::array& weight);

// The rotary partner of x: its last axis halved and joined as [-x2, x1].
nd::array rotateHalf(const nd::array& x);

// [B, H, S, D] to [B, repeats x H, S, D], each head repeated in place.
nd::array repeatKv(const nd::array& x, int repeats = 4);

// Index of the first token of the user's text in the templated ids: just past
// the second "<|im_start|>" when "user" and a line feed follow it.
int64_t userTextStart(const std::vector<int32_t>& ids);

}  // namespace vorn2
