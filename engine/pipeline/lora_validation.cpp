#include "pipeline/lora_validation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

namespace vorn2 {
namespace {

constexpr uint64_t kMaxHeaderBytes = 67108864;
constexpr int64_t kMaxRank = 1024;
constexpr int64_t kGroupSize = 64;

bool isLoRAType(nd::Dtype t) { return t == nd::float16 || t == nd::bfloat16 || t == nd::float32; }

bool isNumericType(nd::Dtype t) { return t != nd::bool_; }

// True when no element has every exponent bit set (infinity or NaN). Blocks
// without an early exit inside, so that the loop vectorises.
template <typename T>
bool exponentsFinite(const T* p, size_t n, T mask) {
  constexpr size_t kBlock = 4096;
  for (size_t start = 0; start < n; start += kBlock) {
    const size_t end = std::min(n, start + kBlock);
    T bad = 0;
    for (size_t i = start; i < end; ++i) bad |= static_cast<T>((p[i] & mask) == mask);
    if (bad) return false;
  }
  return true;
}

}  // namespace

bool loraValuesFinite(const nd::array& a) {
  const nd::array c = nd::contiguous(a);
  if (c.dtype() == nd::float32) return exponentsFinite<uint32_t>(c.data<uint32_t>(), c.size(), 0x7f800000u);
  const uint16_t mask = c.dtype() == nd::float16 ? 0x7c00 : 0x7f80;
  return exponentsFinite<uint16_t>(c.data<uint16_t>(), c.size(), mask);
}

namespace {

LoRACompatibilityError fileError(const std::filesystem::path& path, const std::string& message) {
  return LoRACompatibilityError(message, path.native());
}

void matchFile(const ModelWeights& weights, const std::filesystem::path& path, std::size_t loraIndex, float strength,
               const std::vector<LoRATarget>& targets, LoRAEntryMap& entries) {
  const std::string f = path.filename().string();
  auto loaded = nd::load_safetensors(path.string());
  auto& tensors = loaded.first;
  int matched = 0;
  for (const LoRATarget& t : targets) {
    const std::string& l = t.name;
    const auto candidates = loraCandidateNames(t);
    const nd::array* a = findLoRATensor(tensors, candidates, false);
    const nd::array* b = findLoRATensor(tensors, candidates, true);
    if (!a || !b) continue;
    if (a->ndim() != 2 || b->ndim() != 2 || a->shape(0) != b->shape(1)) {
      throw fileError(path, "Invalid LoRA matrix shapes for " + l + " in " + f);
    }
    if (!isLoRAType(a->dtype()) || !isLoRAType(b->dtype())) {
      throw fileError(path, f + " uses an unsupported tensor type at " + l +
                                ". LoRA matrices must be float16, bfloat16, or float32.");
    }
    const int64_t r = a->shape(0);
    if (r == 0 || r > kMaxRank) throw fileError(path, f + " has an invalid LoRA rank at " + l + ".");
    auto weight = weights.transformer.find(l + ".weight");
    if (weight == weights.transformer.end() || weight->second.ndim() != 2) {
      throw fileError(path, "The selected checkpoint does not expose the expected LoRA layer " + l + ".");
    }
    const int64_t out = weight->second.shape(0);
    int64_t in = weight->second.shape(1);
    if (auto scales = weights.transformer.find(l + ".scales"); scales != weights.transformer.end()) {
      // Scales of an empty layer may be too wide for any input width.
      if (__builtin_mul_overflow(scales->second.shape(-1), kGroupSize, &in)) {
        throw fileError(path, "The selected checkpoint does not expose the expected LoRA layer " + l + ".");
      }
    }
    if (a->shape(1) != in || b->shape(0) != out) {
      throw fileError(path, f + " is incompatible at " + l + ": expected A [rank x " + std::to_string(in) +
                                "] and B [" + std::to_string(out) + " x rank], found A [" +
                                std::to_string(a->shape(0)) + " x " + std::to_string(a->shape(1)) + "] and B [" +
                                std::to_string(b->shape(0)) + " x " + std::to_string(b->shape(1)) + "].");
    }
    float factor = 1.0f;
    if (const nd::array* alpha = findLoRAAlpha(tensors, candidates)) {
      if (alpha->size() != 1 || !isNumericType(alpha->dtype())) {
        throw fileError(path, f + " has an invalid alpha value at " + l + ".");
      }
      const float v = alpha->item<float>();  // as a float32 conversion would give
      factor = v / static_cast<float>(r);
      if (!std::isfinite(factor)) throw fileError(path, f + " has a non-finite alpha value at " + l + ".");
    }
    // The combined scale must be finite too (a large alpha times a strength
    // can overflow), and so must the matrices themselves.
    const float scale = factor * strength;
    if (!std::isfinite(scale)) throw fileError(path, f + " has a non-finite alpha value at " + l + ".");
    if (!loraValuesFinite(*a) || !loraValuesFinite(*b)) {
      throw fileError(path, f + " has non-finite LoRA weights at " + l + ".");
    }
    nd::eval({*a, *b});
    entries[l].push_back(LoRAEntry{*a, *b, scale, loraIndex, factor});
    ++matched;
  }
  if (matched == 0) throw fileError(path, "No compatible Vorn 2 LoRA layers found in " + f);
}

}  // namespace

void checkLoRAList(const std::vector<std::filesystem::path>& paths, const std::vector<float>& strengths) {
  if (paths.size() != strengths.size()) throw std::runtime_error("LoRA paths and strengths must have the same count");
  if (paths.size() >= 12) throw std::runtime_error("A maximum of eleven LoRAs is supported");
  for (float s : strengths) {
    if (!std::isfinite(s)) throw std::runtime_error("LoRA strength must be finite");
  }
}

void checkLoRAFile(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const std::string f = path.filename().string();
  const fs::file_status status = fs::status(path);
  const bool missing = status.type() == fs::file_type::none || status.type() == fs::file_type::not_found;
  if (missing || !(path.extension() == fs::path(".safetensors"))) {
    throw fileError(path, "LoRA file is missing or is not a .safetensors file: " + path.string());
  }
  // A FIFO, socket or device would block or stream forever: it cannot be a
  // LoRA file. Directories fall through to the size query below.
  if (status.type() != fs::file_type::regular && status.type() != fs::file_type::directory) {
    throw fileError(path, "Could not open " + f + ".");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fileError(path, "Could not open " + f + ".");
  unsigned char lengthBytes[8] = {};
  in.read(reinterpret_cast<char*>(lengthBytes), 8);
  const bool readFailed = !in;
  const uint64_t fileSize = fs::file_size(path);
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | lengthBytes[i];
  if (readFailed || n < 1 || n > kMaxHeaderBytes || n + 8 > fileSize) {
    throw fileError(path, f + " is not a valid safetensors file.");
  }
  std::string header(n, '\0');
  in.read(header.data(), static_cast<std::streamsize>(n));
  if (!in) throw fileError(path, f + " has a truncated safetensors header.");
  const auto has = [&header](const char* marker) { return header.find(marker) != std::string::npos; };
  const bool hasA = has("lora_A") || has("lora_down") || has("lora.down");
  const bool hasB = has("lora_B") || has("lora_up") || has("lora.up");
  if (!hasA || !hasB) {
    throw fileError(path, f + " does not contain LoRA A/B weights. It may be a checkpoint for another model.");
  }
}

void collectLoRAEntries(const ModelWeights& weights, const std::filesystem::path& path, std::size_t loraIndex,
                        float strength, const std::vector<LoRATarget>& targets, LoRAEntryMap& entries) {
  try {
    matchFile(weights, path, loraIndex, strength, targets, entries);
  } catch (const LoRACompatibilityError&) {
    throw;
  } catch (const std::exception& e) {
    throw fileError(path, "Could not load " + path.filename().string() + ": " + e.what());
  }
}

}  // namespace vorn2
