#include "app/records.h"

#include <gtest/gtest.h>

TEST(ImageSizeTable, CellsAndReverseLookups) {
  struct Case {
    ImageSize size;
    ImageAspectRatio ratio;
    int width, height;
  };
  const Case cases[] = {
      {ImageSize::small, ImageAspectRatio::square, 512, 512},
      {ImageSize::small, ImageAspectRatio::portrait9x16, 288, 512},
      {ImageSize::standard, ImageAspectRatio::landscape4x3, 1024, 768},
      {ImageSize::large, ImageAspectRatio::landscape16x9, 1280, 720},
      {ImageSize::extraLarge, ImageAspectRatio::landscape4x3, 1408, 1056},
      {ImageSize::extraLarge, ImageAspectRatio::portrait9x16, 864, 1536},
      {ImageSize::extraLarge, ImageAspectRatio::landscape16x9, 1536, 864},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pixelDimensions(c.size, c.ratio), QSize(c.width, c.height));
    EXPECT_EQ(imageSizeFromPixels(c.width, c.height, c.ratio), c.size);
    EXPECT_EQ(aspectRatioFromPixels(c.width, c.height), c.ratio);
    EXPECT_EQ(c.width % 16, 0);
    EXPECT_EQ(c.height % 16, 0);
  }
}
