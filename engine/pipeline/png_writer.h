// Writes the decoded image array as an 8-bit RGB PNG.
#pragma once

#include <cstdint>
#include <string>

#include "pipeline/image_resample.h"
#include "tensor.h"

namespace vorn2 {

// Channels-first [1, 3, 1, H, W] or [1, 3, H, W], values nominally in [-1, 1]
// (any floating type), to an RGB bitmap: round(255 x clip(v / 2 + 0.5, 0, 1)).
// Non-finite values become defined pixels (NaN gives 0).
RgbImage imageArrayToRgb(const nd::array& image);

// Writes the image at `width` x `height`; a different size is reached by
// Lanczos scaling followed by luminance sharpening (0.12).
void writePNG(const nd::array& image, const std::string& path, int32_t width, int32_t height);
// Writes the image at its own size (last two dimensions of the array).
void writeNativePNG(const nd::array& image, const std::string& path);

// Encodes a bitmap as a PNG file; throws "cannot create PNG destination" or
// "cannot write PNG". The bytes go to a hidden temporary file beside the
// destination first, which is renamed into place once complete.
void encodePNGFile(const RgbImage& image, const std::string& path);

// True for the names of those temporary files, so that one left by a killed
// process can be found.
bool isStagedPNGName(const std::string& fileName);

}  // namespace vorn2
