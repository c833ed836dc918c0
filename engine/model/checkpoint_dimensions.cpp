#include "model/checkpoint_dimensions.h"

#include <stdexcept>
#include <string>

#include "model/blocks.h"

namespace vorn2 {

namespace {

bool has(const TensorMap& m, const std::string& name) { return m.count(name) != 0; }

// A width and the tensor it was read from.
struct Width {
  int64_t value = -1;
  std::string source;
  bool known() const { return value > 0; }
};

// A one-dimensional tensor that carries `width`: reads the width when it is
// not known yet, else checks the tensor against it.
void vector(Width& width, const TensorMap& m, const std::string& name) {
  if (!has(m, name)) return;
  const nd::array& a = checkedTensor(m, name, {width.known() ? width.value : -1});
  if (!width.known()) width = {a.shape(0), name};
}

// A present linear layer of known input width; returns its output width
// (`out` when it is known, -1 when the layer is absent).
int64_t linear(const TensorMap& m, const std::string& prefix, int64_t in, int64_t out) {
  if (in <= 0 || !has(m, prefix + ".weight")) return out;
  return checkLinearShape(m, prefix, in, out);
}

void mlp(const TensorMap& m, const std::string& gate, const std::string& up,
         const std::string& down, int64_t width) {
  int64_t inner = linear(m, gate, width, -1);
  inner = linear(m, up, width, inner);
  linear(m, down, inner, width);
}

// The gated attention of the fusion and denoiser blocks over `width`.
void attention(const TensorMap& m, const std::string& p, int64_t width, int heads, int kvHeads) {
  if (width <= 0) return;
  const int64_t headDim = width / heads;
  Width head{headDim, ""};
  vector(head, m, p + ".qknorm.qnorm.scale");
  vector(head, m, p + ".qknorm.knorm.scale");
  linear(m, p + ".wq", width, width);
  linear(m, p + ".wk", width, kvHeads * headDim);
  linear(m, p + ".wv", width, kvHeads * headDim);
  linear(m, p + ".gate", width, width);
  linear(m, p + ".wo", width, width);
}

[[noreturn]] void badWidth(const Width& w, const std::string& what, const std::string& expected) {
  throw std::invalid_argument("checkpoint tensor " + w.source + " gives " + what + " of " +
                              std::to_string(w.value) + ", expected " + expected);
}

}  // namespace

std::array<int, 3> rotaryAxes(int64_t headDim) {
  const int pairs = static_cast<int>(headDim / 2);
  const int first = pairs / 4;
  const int second = (pairs - first) / 2;
  return {2 * first, 2 * second, 2 * (pairs - first - second)};
}

ModelDimensions readModelDimensions(const TensorMap& te, const TensorMap& tr) {
  ModelDimensions d;
  const int64_t patch = 4 * static_cast<int64_t>(d.latentChannels);
  const int64_t taps = static_cast<int64_t>(d.textTaps.size());

  // The widths, each from the first tensor that carries it.
  Width hidden, headDim, model;
  if (has(te, "embed_tokens.weight")) {
    const nd::array& table = checkedTensor(te, "embed_tokens.weight", {-1, -1});
    hidden = {table.shape(1), "embed_tokens.weight"};
  }
  vector(hidden, te, "layers.0.input_layernorm.weight");
  vector(hidden, tr, "txtmlp.norm.scale");
  vector(headDim, te, "layers.0.self_attn.q_norm.weight");
  vector(model, tr, "blocks.0.prenorm.scale");
  if (!model.known() && has(tr, "first.weight")) model = {checkLinearShape(tr, "first", patch), "first.weight"};

  if (hidden.known() && hidden.value % d.fusionHeads != 0) {
    badWidth(hidden, "a text width", "a multiple of the " + std::to_string(d.fusionHeads) + " text fusion heads");
  }
  if (headDim.known() && headDim.value % 2 != 0) badWidth(headDim, "a text head width", "an even width");
  if (model.known() && (model.value % d.denoiserHeads != 0 || model.value / d.denoiserHeads % 2 != 0 ||
                        model.value / d.denoiserHeads < 8)) {
    badWidth(model, "a model width",
             std::to_string(d.denoiserHeads) + " heads of an even width of at least 8");
  }

  // Text encoder layers.
  for (int i = 0; i < d.textLayers; ++i) {
    const std::string p = "layers." + std::to_string(i), a = p + ".self_attn", m = p + ".mlp";
    vector(hidden, te, p + ".input_layernorm.weight");
    vector(hidden, te, p + ".post_attention_layernorm.weight");
    vector(headDim, te, a + ".q_norm.weight");
    vector(headDim, te, a + ".k_norm.weight");
    if (!headDim.known()) continue;
    const int64_t h = hidden.value, q = d.textHeads * headDim.value, kv = d.textKvHeads * headDim.value;
    linear(te, a + ".q_proj", h, q);
    linear(te, a + ".k_proj", h, kv);
    linear(te, a + ".v_proj", h, kv);
    linear(te, a + ".o_proj", q, h);
    mlp(te, m + ".gate_proj", m + ".up_proj", m + ".down_proj", h);
  }

  // Text fusion, over the text width.
  for (const char* stage : {"layerwise_blocks", "refiner_blocks"}) {
    for (int n = 0; n < 2; ++n) {
      const std::string p = std::string("txtfusion.") + stage + "." + std::to_string(n);
      vector(hidden, tr, p + ".prenorm.scale");
      vector(hidden, tr, p + ".postnorm.scale");
      attention(tr, p + ".attn", hidden.value, d.fusionHeads, d.fusionHeads);
      mlp(tr, p + ".mlp.gate", p + ".mlp.up", p + ".mlp.down", hidden.value);
    }
  }
  linear(tr, "txtfusion.projector", taps, 1);
  const int64_t textInner = linear(tr, "txtmlp.linear_in", hidden.value, -1);
  linear(tr, "txtmlp.linear_out", textInner, model.value);

  // Denoiser, over the model width.
  linear(tr, "first", patch, model.value);
  const int64_t D = model.value;
  if (D > 0) {
    const int64_t timeInner = linear(tr, "tmlp.linear_in", 256, -1);
    linear(tr, "tmlp.linear_out", timeInner, D);
    linear(tr, "tproj.linear", D, 6 * D);
    for (int i = 0; i < d.denoiserBlocks; ++i) {
      const std::string p = "blocks." + std::to_string(i);
      if (has(tr, p + ".mod.lin")) checkedTensorOfSize(tr, p + ".mod.lin", 6 * D);
      vector(model, tr, p + ".prenorm.scale");
      vector(model, tr, p + ".postnorm.scale");
      attention(tr, p + ".attn", D, d.denoiserHeads, d.denoiserKvHeads);
      mlp(tr, p + ".mlp.gate", p + ".mlp.up", p + ".mlp.down", D);
    }
    if (has(tr, "last.modulation.lin")) checkedTensor(tr, "last.modulation.lin", {2, D});
    vector(model, tr, "last.norm.scale");
    linear(tr, "last.linear", D, patch);
  }

  if (hidden.known()) d.textHidden = hidden.value;
  if (headDim.known()) d.textHeadDim = headDim.value;
  if (model.known()) {
    d.modelWidth = model.value;
    d.ropeAxes = rotaryAxes(d.denoiserHeadDim());
  }
  return d;
}

}  // namespace vorn2
