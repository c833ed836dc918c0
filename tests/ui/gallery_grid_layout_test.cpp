// Keyboard movement through the gallery's day sections.
#include <gtest/gtest.h>

#include "ui/gallery/gallery_grid_layout.h"

namespace {

TEST(GalleryGridLayout, UpAndDownKeepTheColumnAcrossSections) {
  // Three columns; sections of 5, 0, 2 and 7 pictures:
  //   0 1 2 | 3 4 | (none) | 5 6 | 7 8 9 | 10 11 12 | 13
  GalleryGridLayout layout;
  layout.build({5, 0, 2, 7}, 380, 100, 20);
  ASSERT_EQ(layout.columns(), 3);
  struct Case {
    int row, below, above;
  } cases[] = {
      {0, 3, 0},   {1, 4, 1},   {2, 4, 2},     // a shorter line below takes its last cell
      {3, 5, 0},   {4, 6, 1},                  // into the next section with cells
      {5, 7, 3},   {6, 8, 4},                  // up over the empty section
      {7, 10, 5},  {9, 12, 6},  {11, 13, 8},  // the nearest cell of a shorter line
      {13, 13, 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(layout.rowBelow(c.row), c.below) << c.row;
    EXPECT_EQ(layout.rowAbove(c.row), c.above) << c.row;
  }
}

}  // namespace
