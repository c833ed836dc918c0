#include "random_layers.h"

#include <cmath>

#include "tensor/parallel.h"

namespace vorn_test {

void addRandomQuantizedLinear(vorn2::TensorMap& m, const std::string& p, int64_t out, int64_t in, uint64_t seed) {
  nd::array w = nd::array::empty({out, in / 4}, nd::uint32);
  uint32_t* q = w.data<uint32_t>();
  const int64_t n = static_cast<int64_t>(w.size());
  nd::parallel_ranges(n, 1 << 16, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      uint64_t z = (static_cast<uint64_t>(i) + 1) * 0x9E3779B97F4A7C15ull + seed * 0xD1B54A32D192ED03ull;
      z = (z ^ (z >> 31)) * 0xBF58476D1CE4E5B9ull;
      q[i] = static_cast<uint32_t>(z >> 32);
    }
  });
  const float s = std::sqrt(3.0f / static_cast<float>(in)) / 128.0f;
  m[p + ".weight"] = w;
  m[p + ".scales"] = nd::full({out, in / 64}, s, nd::bfloat16);
  m[p + ".biases"] = nd::full({out, in / 64}, -128.0f * s, nd::bfloat16);
}

std::unique_ptr<vorn2::ModelWeights> emptyWeightStore(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "text_encoder");
  nd::save_safetensors((root / "text_encoder" / "a.safetensors").string(), {{"unused", nd::zeros({1})}});
  return std::make_unique<vorn2::ModelWeights>(root, false, false);
}

}  // namespace vorn_test
