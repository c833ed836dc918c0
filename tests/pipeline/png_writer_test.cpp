#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>

#include <csignal>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "paths.h"
#include "pipeline/png_writer.h"

namespace {

vorn2::RgbImage readPng(const std::filesystem::path& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) throw std::runtime_error("cannot read " + path.string());
  png.format = PNG_FORMAT_RGB;
  vorn2::RgbImage img;
  img.width = static_cast<int>(png.width);
  img.height = static_cast<int>(png.height);
  img.pixels.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, img.pixels.data(), 0, nullptr)) throw std::runtime_error("decode failed");
  return img;
}

// A smooth test picture with some edges, values in [-1, 1], [1, 3, 1, h, w].
nd::array testImage(int h, int w) {
  std::vector<float> v(3 * h * w);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        float s = std::sin(0.11f * x * (c + 1)) * std::cos(0.07f * y) * 0.8f;
        if ((x / 9 + y / 13) % 2 == 0) s += 0.15f;
        v[(c * h + y) * w + x] = s;
      }
  return nd::array(v, {1, 3, 1, h, w});
}

double luma(const uint8_t* p) { return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]; }

TEST(PngWriter, ConvertsValuesAndKeepsNonFiniteDefined) {
  const float nan = std::nanf("");
  nd::array img({-1.0f, 0.0f, 1.0f, -3.0f, 3.0f, nan, INFINITY, -INFINITY, 0.5f}, {1, 3, 1, 1, 3});
  const vorn2::RgbImage rgb = vorn2::imageArrayToRgb(img);
  ASSERT_EQ(rgb.width, 3);
  ASSERT_EQ(rgb.height, 1);
  // Pixel x holds channel c at [x * 3 + c]; channel 0 = {-1, 0, 1}.
  const std::vector<uint8_t> expected = {0, 0, 255, 128, 255, 0, 255, 0, 191};
  EXPECT_EQ(rgb.pixels, expected);
}

TEST(PngWriter, NativeAndResizedFilesHaveTheExactSize) {
  vorn_test::TempDir dir;
  const nd::array five = testImage(40, 56);
  vorn2::writeNativePNG(five, (dir / "native.png").string());
  auto native = readPng(dir / "native.png");
  EXPECT_EQ(native.width, 56);
  EXPECT_EQ(native.height, 40);
  EXPECT_EQ(native.pixels, vorn2::imageArrayToRgb(five).pixels);

  struct Size {
    int w, h;
  };
  for (Size s : {Size{64, 48}, Size{60, 40}, Size{17, 90}}) {
    const auto path = dir / ("r" + std::to_string(s.w) + "x" + std::to_string(s.h) + ".png");
    vorn2::writePNG(five, path.string(), s.w, s.h);
    auto out = readPng(path);
    EXPECT_EQ(out.width, s.w);
    EXPECT_EQ(out.height, s.h);
  }
  // Four dimensions are written without squeezing.
  vorn2::writeNativePNG(nd::squeeze(five, 2), (dir / "four.png").string());
  EXPECT_EQ(readPng(dir / "four.png").pixels, native.pixels);
}

TEST(PngWriter, ReportsItsFailures) {
  vorn_test::TempDir dir;
  const nd::array img = testImage(8, 8);
  try {
    vorn2::writePNG(img, (dir / "x.png").string(), 0, 8);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "invalid resize dimensions");
  }
  try {
    vorn2::writeNativePNG(img, (dir / "missing" / "x.png").string());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot create PNG destination");
  }
  EXPECT_THROW(vorn2::writeNativePNG(nd::array({1.0f}, {1}), (dir / "y.png").string()), std::out_of_range);
}

// A write that fails part way (here at a file size limit, as on a full
// disk) leaves the path as it was: no empty or partial file, no stray
// temporary, an earlier image untouched.
TEST(PngWriter, AFailedWriteLeavesThePathAsItWas) {
  vorn_test::TempDir dir;
  const nd::array img = testImage(64, 64);
  const auto path = dir / "x.png";
  const auto entries = [&] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
    return n;
  };
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  for (const bool earlier : {false, true}) {
    if (earlier) std::ofstream(path) << "earlier";
    rlimit small = saved;
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    try {
      vorn2::writeNativePNG(img, path.string());
      ADD_FAILURE() << "the write succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "cannot write PNG");
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    if (earlier) {
      std::ifstream in(path);
      std::string text;
      in >> text;
      EXPECT_EQ(text, "earlier");
      EXPECT_EQ(entries(), 1u);
    } else {
      EXPECT_FALSE(std::filesystem::exists(path));
      EXPECT_EQ(entries(), 0u);
    }
  }
  std::signal(SIGXFSZ, previous);
  // Without the limit the image replaces the earlier file.
  vorn2::writeNativePNG(img, path.string());
  EXPECT_EQ(readPng(path).width, 64);
  EXPECT_EQ(entries(), 1u);
}

TEST(ImageResample, LanczosMatchesImageMagick) {
  if (std::system("command -v convert >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick not installed";
  vorn_test::TempDir dir;
  const vorn2::RgbImage src = vorn2::imageArrayToRgb(testImage(93, 117));
  vorn2::encodePNGFile(src, (dir / "src.png").string());
  struct Size {
    int w, h;
  };
  for (Size s : {Size{128, 101}, Size{130, 130}, Size{80, 64}}) {
    const std::string out = (dir / "im.png").string();
    const std::string cmd = "convert '" + (dir / "src.png").string() + "' -filter Lanczos -resize " +
                            std::to_string(s.w) + "x" + std::to_string(s.h) + "! '" + out + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const auto theirs = readPng(out);
    const auto ours = vorn2::lanczosResize(src, s.w, s.h);
    ASSERT_EQ(theirs.pixels.size(), ours.pixels.size());
    double sum = 0;
    int worst = 0;
    for (size_t i = 0; i < ours.pixels.size(); ++i) {
      const int d = std::abs(int(ours.pixels[i]) - int(theirs.pixels[i]));
      sum += d;
      worst = std::max(worst, d);
    }
    EXPECT_LT(sum / ours.pixels.size(), 0.6) << s.w << "x" << s.h;
    EXPECT_LE(worst, 6) << s.w << "x" << s.h;
  }
}

TEST(ImageResample, SharpeningRaisesLumaContrastAndKeepsChroma) {
  const vorn2::RgbImage src = vorn2::lanczosResize(vorn2::imageArrayToRgb(testImage(64, 64)), 72, 72);
  const vorn2::RgbImage out = vorn2::sharpenLuminance(src, 0.12f);
  double lumaEnergyIn = 0, lumaEnergyOut = 0, chromaShift = 0;
  int n = 0;
  for (int y = 1; y + 1 < src.height; ++y)
    for (int x = 1; x + 1 < src.width; ++x) {
      const size_t i = (static_cast<size_t>(y) * src.width + x) * 3, r = i + 3;
      lumaEnergyIn += std::fabs(luma(&src.pixels[i]) - luma(&src.pixels[r]));
      lumaEnergyOut += std::fabs(luma(&out.pixels[i]) - luma(&out.pixels[r]));
      const double cbIn = src.pixels[i + 2] - luma(&src.pixels[i]), cbOut = out.pixels[i + 2] - luma(&out.pixels[i]);
      const double crIn = src.pixels[i] - luma(&src.pixels[i]), crOut = out.pixels[i] - luma(&out.pixels[i]);
      chromaShift += std::fabs(cbIn - cbOut) + std::fabs(crIn - crOut);
      ++n;
    }
  EXPECT_GT(lumaEnergyOut, lumaEnergyIn * 1.03);
  EXPECT_LT(chromaShift / n, 0.8);  // rounding and clipping only
}

}  // namespace
