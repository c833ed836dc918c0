#include "pipeline/image_resample.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "tensor/parallel.h"

namespace vorn2 {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLobes = 3.0;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = kPi * x;
  return std::sin(px) / px;
}

double lanczos(double x) {
  x = std::fabs(x);
  return x < kLobes ? sinc(x) * sinc(x / kLobes) : 0.0;
}

// For each output index, the first contributing input index and the
// normalised weights of the contributors (edge samples are clamped).
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights;  // `stride` entries per output
  int stride = 0;
};

Taps makeTaps(int inSize, int outSize) {
  const double scale = static_cast<double>(outSize) / inSize;
  const double filterScale = std::max(1.0, 1.0 / scale);  // widen when shrinking
  const double support = kLobes * filterScale;
  Taps t;
  t.stride = static_cast<int>(std::ceil(support * 2.0)) + 2;
  t.first.resize(outSize);
  t.count.resize(outSize);
  t.weights.assign(static_cast<size_t>(outSize) * t.stride, 0.0f);
  std::vector<double> w(t.stride);
  for (int o = 0; o < outSize; ++o) {
    const double center = (o + 0.5) / scale;
    const int lo = std::max(0, static_cast<int>(std::floor(center - support)));
    const int hi = std::min(inSize, static_cast<int>(std::ceil(center + support)));
    int n = 0;
    double total = 0.0;
    for (int i = lo; i < hi && n < t.stride; ++i, ++n) {
      w[n] = lanczos((i + 0.5 - center) / filterScale);
      total += w[n];
    }
    t.first[o] = lo;
    t.count[o] = n;
    for (int k = 0; k < n; ++k) t.weights[static_cast<size_t>(o) * t.stride + k] = static_cast<float>(w[k] / total);
  }
  return t;
}

uint8_t toByte(float v) {
  if (!(v >= 0.0f)) return 0;  // also NaN
  if (v >= 255.0f) return 255;
  return static_cast<uint8_t>(std::lrint(v));
}

void checkImage(const RgbImage& image) {
  if (image.width < 1 || image.height < 1 ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * 3) {
    throw std::invalid_argument("invalid bitmap");
  }
}

}  // namespace

RgbImage lanczosResize(const RgbImage& source, int width, int height) {
  checkImage(source);
  if (width < 1 || height < 1) throw std::invalid_argument("invalid resize dimensions");
  const int sw = source.width, sh = source.height;
  const Taps tx = makeTaps(sw, width), ty = makeTaps(sh, height);

  // Horizontal pass into float rows, then vertical pass into bytes.
  std::vector<float> mid(static_cast<size_t>(sh) * width * 3);
  nd::parallel_ranges(sh, 4, [&](int64_t y0, int64_t y1) {
    for (int y = int(y0); y < int(y1); ++y) {
      const uint8_t* row = source.pixels.data() + static_cast<size_t>(y) * sw * 3;
      float* out = mid.data() + static_cast<size_t>(y) * width * 3;
      for (int x = 0; x < width; ++x) {
        const float* w = tx.weights.data() + static_cast<size_t>(x) * tx.stride;
        float r = 0, g = 0, b = 0;
        for (int k = 0; k < tx.count[x]; ++k) {
          const uint8_t* p = row + static_cast<size_t>(tx.first[x] + k) * 3;
          r += w[k] * p[0];
          g += w[k] * p[1];
          b += w[k] * p[2];
        }
        out[x * 3] = r;
        out[x * 3 + 1] = g;
        out[x * 3 + 2] = b;
      }
    }
  });
  RgbImage result;
  result.width = width;
  result.height = height;
  result.pixels.resize(static_cast<size_t>(width) * height * 3);
  const size_t rowLen = static_cast<size_t>(width) * 3;
  nd::parallel_ranges(height, 4, [&](int64_t y0, int64_t y1) {
    for (int y = int(y0); y < int(y1); ++y) {
      const float* w = ty.weights.data() + static_cast<size_t>(y) * ty.stride;
      std::vector<float> acc(rowLen, 0.0f);  // a failed allocation reaches the caller
      for (int k = 0; k < ty.count[y]; ++k) {
        const float* src = mid.data() + static_cast<size_t>(ty.first[y] + k) * rowLen;
        for (size_t i = 0; i < rowLen; ++i) acc[i] += w[k] * src[i];
      }
      uint8_t* out = result.pixels.data() + static_cast<size_t>(y) * rowLen;
      for (size_t i = 0; i < rowLen; ++i) out[i] = toByte(acc[i]);
    }
  });
  return result;
}

RgbImage sharpenLuminance(const RgbImage& source, float sharpness, float radius) {
  checkImage(source);
  const int w = source.width, h = source.height;
  const size_t n = static_cast<size_t>(w) * h;
  std::vector<float> luma(n), tmp(n), blurred(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = source.pixels.data() + i * 3;
    luma[i] = 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2];
  }
  // Gaussian kernel, truncated at 3 sigma, edges clamped.
  const int reach = std::max(1, static_cast<int>(std::ceil(radius * 3.0f)));
  std::vector<float> kernel(2 * reach + 1);
  float total = 0.0f;
  for (int k = -reach; k <= reach; ++k) {
    kernel[k + reach] = std::exp(-0.5f * k * k / (radius * radius));
    total += kernel[k + reach];
  }
  for (float& k : kernel) k /= total;
  nd::parallel_ranges(h, 4, [&](int64_t y0, int64_t y1) {
    for (int y = int(y0); y < int(y1); ++y) {
      for (int x = 0; x < w; ++x) {
        float s = 0.0f;
        for (int k = -reach; k <= reach; ++k) s += kernel[k + reach] * luma[static_cast<size_t>(y) * w + std::clamp(x + k, 0, w - 1)];
        tmp[static_cast<size_t>(y) * w + x] = s;
      }
    }
  });
  nd::parallel_ranges(h, 4, [&](int64_t y0, int64_t y1) {
    for (int y = int(y0); y < int(y1); ++y) {
      for (int x = 0; x < w; ++x) {
        float s = 0.0f;
        for (int k = -reach; k <= reach; ++k) s += kernel[k + reach] * tmp[static_cast<size_t>(std::clamp(y + k, 0, h - 1)) * w + x];
        blurred[static_cast<size_t>(y) * w + x] = s;
      }
    }
  });
  RgbImage result = source;
  for (size_t i = 0; i < n; ++i) {
    const float delta = sharpness * (luma[i] - blurred[i]);
    for (int c = 0; c < 3; ++c) result.pixels[i * 3 + c] = toByte(source.pixels[i * 3 + c] + delta);
  }
  return result;
}

}  // namespace vorn2
