// The denoising transformer and its rotary tables.
#pragma once

#include <cstdint>
#include <string>

#include "model/dimensions.h"
#include "model/weight_store.h"
#include "tensor/tensor.h"

namespace vorn2 {

class EngineState;

// One prediction [B, 16, H, W] for latents [B, 16, H, W] (H, W even), the
// noise level t (one element), the text context [B, Lt, D] and the rotary
// table [1, 1, Lt + Li, headDim/2, 2, 2]. Every `blocksPerEvaluation` blocks
// (when below the block count) the running sequence is settled and the
// array cache released.
nd::array denoiserForward(const EngineState& engine, const nd::array& latents,
                          const nd::array& t, const nd::array& text,
                          const nd::array& rope);
nd::array denoiserForward(const ModelWeights& weights, const ModelDimensions& dims,
                          int blocksPerEvaluation, const nd::array& latents,
                          const nd::array& t, const nd::array& text,
                          const nd::array& rope);

// Rotary table of one position axis: positions [P0, P1] (any numeric dtype),
// an even axis width d; float32 [P0, P1, d/2, 2, 2] of the row-major matrices
// [[cos a, -sin a], [sin a, cos a]] with a = position * 1000^(-2j/d).
nd::array ropeTable(const nd::array& positions, uint32_t d);

// The denoiser's table for Lt text tokens followed by a patchRows x
// patchCols image grid: position ids (0, 0, 0) for text and (0, r, c) for the
// patch in row r, column c, through ropeTable with the three axis widths,
// joined along the pair axis: [1, 1, Lt + Li, headDim/2, 2, 2].
nd::array denoiserRopeTable(int64_t textTokens, int64_t patchRows,
                            int64_t patchCols, const ModelDimensions& dims);

// Pieces of the forward, for callers that run blocks one at a time.
// Latents [B, C, H, W] to patch tokens [B, (H/2)(W/2), 4C] and back.
nd::array patchify(const nd::array& latents);
nd::array unpatchify(const nd::array& tokens, int64_t height, int64_t width);
// Sinusoidal embedding [1, 1, 256] of t * 1000 (cosines first).
nd::array timestepEmbedding(const nd::array& t);
// One block over the joined sequence x [B, S, D] with the time projection
// tproj [1, 1, 6D].
nd::array denoiserBlock(const nd::array& x, int index, const nd::array& tproj,
                        const nd::array& rope, const ModelWeights& weights,
                        const ModelDimensions& dims);

}  // namespace vorn2
