#include "pipeline/png_writer.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace vorn2 {
namespace {

constexpr float kSharpness = 0.12f;

uint8_t byteOf(float v) {
  if (!(v >= 0.0f)) return 0;  // NaN (and anything below 0)
  if (v >= 255.0f) return 255;
  return static_cast<uint8_t>(v);
}

}  // namespace

RgbImage imageArrayToRgb(const nd::array& image) {
  nd::array x = image;
  if (x.ndim() == 5) x = nd::squeeze(x, 2);
  x = nd::divide(x, nd::array(2.0f));
  x = nd::add(x, nd::array(0.5f));
  x = nd::clip(x, nd::array(0.0f), nd::array(1.0f));
  x = nd::transpose(x, {0, 2, 3, 1});
  x = nd::multiply(x, nd::array(255.0f));
  x = nd::round(x);
  const int64_t h = x.shape(1), w = x.shape(2);
  if (x.shape(-1) != 3) throw std::invalid_argument("image array must have 3 channels");
  // Batch entry 0 only.
  x = nd::slice(x, {0, 0, 0, 0}, {1, h, w, 3});
  const std::vector<float> values = x.to_float_vector();
  RgbImage rgb;
  rgb.width = static_cast<int>(w);
  rgb.height = static_cast<int>(h);
  rgb.pixels.resize(values.size());
  for (size_t i = 0; i < values.size(); ++i) rgb.pixels[i] = byteOf(values[i]);
  return rgb;
}

namespace {

// The temporary file's name: this prefix and six characters from mkstemp.
constexpr char kStagedPrefix[] = ".png-";
constexpr size_t kStagedRandomLength = 6;

// A temporary file beside the destination, removed unless renamed into place.
struct StagedFile {
  std::string path;
  FILE* file = nullptr;
  bool placed = false;
  ~StagedFile() {
    if (file) std::fclose(file);
    if (!placed) ::unlink(path.c_str());
  }
};

}  // namespace

// The PNG is written to a temporary file in the destination's folder and
// renamed over the destination once complete, so a failed write (a full
// disk, a size limit) never leaves a partial or empty file at the path.
void encodePNGFile(const RgbImage& image, const std::string& path) {
  const std::filesystem::path target(path);
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  StagedFile staged{(dir / (std::string(kStagedPrefix) + std::string(kStagedRandomLength, 'X'))).string()};
  const int fd = ::mkostemp(staged.path.data(), O_CLOEXEC);
  if (fd < 0) {
    staged.placed = true;  // nothing was created
    throw std::runtime_error("cannot create PNG destination");
  }
  staged.file = ::fdopen(fd, "wb");
  if (!staged.file) {
    ::close(fd);
    throw std::runtime_error("cannot create PNG destination");
  }
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGB;
  const bool ok = png_image_write_to_stdio(&png, staged.file, 0, image.pixels.data(), image.width * 3, nullptr) != 0;
  png_image_free(&png);
  const bool flushed = std::fflush(staged.file) == 0;
  const bool mode = ::fchmod(fd, 0644) == 0;
  FILE* f = staged.file;
  staged.file = nullptr;
  const bool closed = std::fclose(f) == 0;
  if (!ok || !flushed || !mode || !closed) throw std::runtime_error("cannot write PNG");
  if (::rename(staged.path.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write PNG");
  staged.placed = true;
}

bool isStagedPNGName(const std::string& fileName) {
  const size_t prefix = sizeof kStagedPrefix - 1;
  if (fileName.size() != prefix + kStagedRandomLength || fileName.compare(0, prefix, kStagedPrefix) != 0) return false;
  for (size_t i = prefix; i < fileName.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(fileName[i]))) return false;
  }
  return true;
}

void writePNG(const nd::array& image, const std::string& path, int32_t width, int32_t height) {
  if (width < 1 || height < 1) throw std::runtime_error("invalid resize dimensions");
  RgbImage rgb = imageArrayToRgb(image);
  if (rgb.width < 1 || rgb.height < 1) throw std::runtime_error("cannot create output image");
  if (rgb.width != width || rgb.height != height) {
    rgb = sharpenLuminance(lanczosResize(rgb, width, height), kSharpness);
  }
  encodePNGFile(rgb, path);
}

void writeNativePNG(const nd::array& image, const std::string& path) {
  const int64_t width = image.shape(-1);
  const int64_t height = image.shape(-2);
  if (width > INT32_MAX || height > INT32_MAX) throw std::runtime_error("cannot create output image");
  writePNG(image, path, static_cast<int32_t>(width), static_cast<int32_t>(height));
}

}  // namespace vorn2
