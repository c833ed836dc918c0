#include "model/text_encoder.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "model/linear.h"

namespace vorn2 {

namespace {

// Vocabulary ids of "<|im_start|>", "user" and the line feed.
constexpr int32_t kImStartId = 151644;
constexpr int32_t kUserId = 872;
constexpr int32_t kLineFeedId = 198;

struct RotaryTables {
  nd::array cos;  // [1, 1, S, headDim] in the working dtype
  nd::array sin;
};

// Positions 0 .. S-1 over the whole head width, built in float32.
RotaryTables rotaryTables(int64_t seqLen, int64_t headDim, float base, nd::Dtype dtype) {
  const nd::array width(static_cast<float>(headDim));
  const nd::array exponents = nd::arange(0.0, static_cast<double>(headDim), 2.0, nd::float32) / width;
  const nd::array invFreq = nd::array(1.0f) / nd::power(nd::array(base), exponents);
  const nd::array positions =
      nd::reshape(nd::arange(0.0, static_cast<double>(seqLen), 1.0, nd::float32), {1, seqLen, 1});
  const nd::array freqs = positions * nd::reshape(invFreq, {1, 1, headDim / 2});
  const nd::array emb = nd::concatenate({freqs, freqs}, -1);
  return {nd::expand_dims(nd::astype(nd::cos(emb), dtype), 1),
          nd::expand_dims(nd::astype(nd::sin(emb), dtype), 1)};
}

// Query rows per attention call of a long prompt.
constexpr int64_t kQueryBlock = 512;

// Causal attention of [B, H, S, D] queries, keys and values. A long sequence
// is attended in blocks of query rows, each against the keys up to its last
// row and in groups of heads when it would score more than `scoresPerCall`
// query rows x keys x heads, with a poll between calls: the causal offset
// makes every row see the same keys in the same order as in one call, so the
// result is the same.
nd::array causalAttention(const nd::array& q, const nd::array& k, const nd::array& v, float scale,
                          int64_t scoresPerCall, const std::function<void()>& poll) {
  const int64_t b = q.shape(0), heads = q.shape(1), seq = q.shape(2), d = q.shape(3);
  if (!poll || seq <= kQueryBlock) return nd::fast::scaled_dot_product_attention(q, k, v, scale, "causal");
  std::vector<nd::array> blocks;
  for (int64_t i0 = 0; i0 < seq; i0 += kQueryBlock) {
    const int64_t i1 = std::min(seq, i0 + kQueryBlock);
    const int64_t scores = (i1 - i0) * i1 * heads, budget = std::max<int64_t>(scoresPerCall, 1);
    const int64_t groups =
        std::clamp<int64_t>(scores / budget + (scores % budget != 0 ? 1 : 0), 1, heads);
    std::vector<nd::array> parts;
    for (int64_t g = 0; g < groups; ++g) {
      const int64_t h0 = heads * g / groups, h1 = heads * (g + 1) / groups;
      if (i0 > 0 || g > 0) poll();
      parts.push_back(nd::fast::scaled_dot_product_attention(
          nd::slice(q, {0, h0, i0, 0}, {b, h1, i1, d}), nd::slice(k, {0, h0, 0, 0}, {b, h1, i1, d}),
          nd::slice(v, {0, h0, 0, 0}, {b, h1, i1, v.shape(3)}), scale, "causal"));
    }
    blocks.push_back(groups == 1 ? parts[0] : nd::concatenate(parts, 1));
  }
  return nd::concatenate(blocks, 2);
}

// Row ranges [first, last) of a sequence of `seq` rows in blocks of at most
// `block` rows, sized evenly: a short remainder would go to the few-row
// product kernels, whose sums run in another order than the blocked ones.
std::vector<std::pair<int64_t, int64_t>> rowBlocks(int64_t seq, int64_t block) {
  block = std::max<int64_t>(block, 1);
  const int64_t count = std::max<int64_t>(1, seq / block + (seq % block != 0 ? 1 : 0));
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (int64_t i = 0; i < count; ++i) ranges.emplace_back(seq * i / count, seq * (i + 1) / count);
  return ranges;
}

// Rows [r0, r1) of axis `axis` of x.
nd::array rowRange(const nd::array& x, int axis, int64_t r0, int64_t r1) {
  nd::Shape start(static_cast<size_t>(x.ndim()), 0);
  nd::Shape stop = x.shape();
  start[static_cast<size_t>(axis)] = r0;
  stop[static_cast<size_t>(axis)] = r1;
  return nd::slice(x, start, stop);
}

// One decoder layer on the hidden state h [B, S, hidden]. The per-token work
// before and after the attention runs over blocks of rows (the products sum
// every output element in the same order whatever the rows, so the result is
// that of one call), with `poll` between blocks; for a sequence of more than
// kQueryBlock tokens `poll` also runs between the steps of a block.
nd::array decoderLayer(const EngineState& engine, const nd::array& h, int layer,
                       const RotaryTables& rope, const std::function<void()>& poll) {
  const ModelDimensions& dims = engine.dims;
  const TensorMap& tensors = engine.weights.textEncoder;
  const std::string p = "layers." + std::to_string(layer);
  const std::string a = p + ".self_attn";
  const std::string m = p + ".mlp";
  auto linear = [&](const nd::array& x, const std::string& prefix) {
    return linearLayer(engine.weights, x, prefix, tensors);
  };

  const int64_t batch = h.shape(0);
  const int64_t seq = h.shape(1);
  const int64_t hd = dims.textHeadDim;
  const auto step = [&] {
    if (poll && seq > kQueryBlock) poll();
  };
  const auto blocks = rowBlocks(seq, engine.textBlocks.rows);
  const auto between = [&](size_t i) {
    if (poll && i > 0) poll();
  };

  // Queries, keys and values [B, 32, rows, hd] in float32, normed and
  // rotated, keys and values repeated for every query head.
  const int group = dims.textHeads / dims.textKvHeads;
  std::vector<nd::array> qs, ks, vs;
  nd::Dtype working = h.dtype();
  for (size_t i = 0; i < blocks.size(); ++i) {
    between(i);
    const auto [r0, r1] = blocks[i];
    const int64_t n = r1 - r0;
    const nd::array xn = rmsNorm(rowRange(h, 1, r0, r1),
                                 checkpointTensor(tensors, p + ".input_layernorm.weight"));
    nd::array q = nd::reshape(linear(xn, a + ".q_proj"), {batch, n, dims.textHeads, hd});
    nd::array k = nd::reshape(linear(xn, a + ".k_proj"), {batch, n, dims.textKvHeads, hd});
    nd::array v = nd::reshape(linear(xn, a + ".v_proj"), {batch, n, dims.textKvHeads, hd});
    step();
    q = rmsNorm(q, checkpointTensor(tensors, a + ".q_norm.weight"));
    k = rmsNorm(k, checkpointTensor(tensors, a + ".k_norm.weight"));
    q = nd::transpose(q, {0, 2, 1, 3});
    k = nd::transpose(k, {0, 2, 1, 3});
    const nd::array cos = rowRange(rope.cos, 2, r0, r1), sin = rowRange(rope.sin, 2, r0, r1);
    q = q * cos + rotateHalf(q) * sin;
    working = q.dtype();
    qs.push_back(nd::astype(q, nd::float32));
    ks.push_back(nd::astype(repeatKv(k * cos + rotateHalf(k) * sin, group), nd::float32));
    vs.push_back(nd::astype(repeatKv(nd::transpose(v, {0, 2, 1, 3}), group), nd::float32));
  }
  // Joined with a poll after each (each is a copy of the whole sequence).
  const auto join = [&](std::vector<nd::array>& parts) {
    if (parts.size() == 1) return parts[0];
    const nd::array whole = nd::concatenate(parts, 2);
    parts.clear();
    step();
    return whole;
  };
  const nd::array q = join(qs), k = join(ks), v = join(vs);

  // Attention in float32; the result returns to the working dtype of q.
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(hd)));
  const nd::array o = causalAttention(q, k, v, scale, engine.textBlocks.attentionScores, poll);
  step();

  std::vector<nd::array> outs;
  for (size_t i = 0; i < blocks.size(); ++i) {
    between(i);
    const auto [r0, r1] = blocks[i];
    const nd::array ob =
        nd::reshape(nd::transpose(nd::astype(rowRange(o, 2, r0, r1), working), {0, 2, 1, 3}),
                    {batch, r1 - r0, dims.textHeads * hd});
    const nd::array out = rowRange(h, 1, r0, r1) + linear(ob, a + ".o_proj");
    step();
    const nd::array xm =
        rmsNorm(out, checkpointTensor(tensors, p + ".post_attention_layernorm.weight"));
    const nd::array g = linear(xm, m + ".gate_proj");
    const nd::array act = g * nd::sigmoid(g);
    step();
    const nd::array u = linear(xm, m + ".up_proj");
    step();
    outs.push_back(out + linear(act * u, m + ".down_proj"));
  }
  return outs.size() == 1 ? outs[0] : nd::concatenate(outs, 1);
}

nd::array computeFeatures(EngineState& engine, const std::string& prompt,
                          const std::function<void()>& poll) {
  const ModelDimensions& dims = engine.dims;
  engine.weights.ensureTextEncoder();
  const TensorMap& tensors = engine.weights.textEncoder;

  const std::vector<int32_t> ids = engine.tokenizer.encodeChatPrompt(prompt);
  const int64_t n = static_cast<int64_t>(ids.size());
  if (poll) poll();

  const nd::array& table = checkpointTensor(tensors, "embed_tokens.weight");
  const int64_t rows = table.shape(0);
  for (int32_t id : ids) {
    if (id < 0 || id >= rows) {
      throw std::runtime_error("token id " + std::to_string(id) +
                               " is outside the text encoder's embedding table of " +
                               std::to_string(rows) + " rows");
    }
  }
  nd::array h = nd::take(table, nd::array(ids, {1, n}), 0);

  const RotaryTables rope = rotaryTables(h.shape(1), dims.textHeadDim, dims.textRopeBase,
                                         h.dtype());
  const int64_t start = userTextStart(ids);
  // Only the rows from the user's text on are kept of each tapped state.
  std::vector<nd::array> tapped;
  for (int i = 0; i < dims.textLayers; ++i) {
    h = decoderLayer(engine, h, i, rope, poll);
    if (poll) poll();
    if (std::find(dims.textTaps.begin(), dims.textTaps.end(), i + 1) != dims.textTaps.end()) {
      tapped.push_back(nd::slice(h, {0, start, 0}, {1, n, h.shape(2)}));
    }
  }
  const int64_t kept = n - start;
  nd::array features = nd::reshape(nd::stack(tapped, 2),
                                    {1, kept, static_cast<int64_t>(tapped.size()) * h.shape(2)});
  nd::eval(features);
  return features;
}

}  // namespace

nd::array rmsNorm(const nd::array& x, const nd::array& weight) {
  const nd::array xf = nd::astype(x, nd::float32);
  const nd::array r = nd::rsqrt(nd::mean(nd::square(xf), -1, true) + nd::array(1e-6f));
  return nd::astype(nd::astype(weight, nd::float32) * (xf * r), x.dtype());
}

nd::array rotateHalf(const nd::array& x) {
  const int64_t half = x.shape(-1) / 2;
  const std::vector<nd::array> parts = nd::split(x, nd::Shape{half}, -1);
  return nd::concatenate({nd::negative(parts[1]), parts[0]}, -1);
}

nd::array repeatKv(const nd::array& x, int repeats) {
  const int64_t b = x.shape(0), heads = x.shape(1), s = x.shape(2), d = x.shape(3);
  const nd::array e = nd::expand_dims(x, 2);
  return nd::reshape(nd::broadcast_to(e, {b, heads, repeats, s, d}), {b, heads * repeats, s, d});
}

int64_t userTextStart(const std::vector<int32_t>& ids) {
  const int64_t n = static_cast<int64_t>(ids.size());
  int64_t p = 0;
  int seen = 0;
  for (int64_t i = 0; i < n && seen < 2; ++i) {
    if (ids[i] == kImStartId) {
      p = i;
      ++seen;
    }
  }
  if (n > p + 3 && ids[p + 1] == kUserId && ids[p + 2] == kLineFeedId) return p + 3;
  return p;
}

nd::array encodePrompt(EngineState& engine, const std::string& prompt,
                       const std::function<void()>& poll) {
  PromptEmbeddingCache& cache = engine.promptCache;
  if (auto hit = cache.entries.find(prompt); hit != cache.entries.end()) return hit->second;

  nd::array features = computeFeatures(engine, prompt, poll);

  if (cache.entries.size() >= engine.memoryPlan.promptCacheCapacity && !cache.order.empty()) {
    cache.entries.erase(cache.order.front());
    cache.order.pop_front();
  }
  cache.entries.emplace(prompt, features);
  cache.order.push_back(prompt);
  return features;
}

}  // namespace vorn2
