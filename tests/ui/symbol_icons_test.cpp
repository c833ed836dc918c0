// Every symbol the views use has a drawing, and drawings follow the palette.
#include <gtest/gtest.h>

#include "ui/common/app_palette.h"
#include "ui/common/symbol_icons.h"

namespace {

TEST(SymbolIcons, EveryNameUsedResolves) {
  const char* used[] = {"hand.pinch", "plus", "minus", "info.circle", "folder", "photo", "photo.fill", "trash",
                        "photo.on.rectangle.angled", "xmark", "square.and.arrow.down", "arrow.uturn.backward",
                        "doc.questionmark", "magnifyingglass"};
  for (const char* name : used) {
    EXPECT_TRUE(SymbolIcons::has(name)) << name;
    EXPECT_FALSE(SymbolIcons::icon(name).pixmap(16, 16).isNull()) << name;
  }
  // An unknown name is reported by has(), yet pixmap() still returns a usable pixmap, so drawing
  // code needs no null check.
  EXPECT_FALSE(SymbolIcons::has("no.such.symbol"));
  EXPECT_FALSE(SymbolIcons::pixmap("no.such.symbol", 16, SymbolRole::primary, QPalette()).isNull());
}

TEST(SymbolIcons, DrawnInThePaletteColour) {
  for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
    const QPalette palette = AppPalette::palette(theme);
    const QImage image = SymbolIcons::pixmap("minus", 24, SymbolRole::primary, palette).toImage();
    // The bar of the minus crosses the middle of the 24 pixel drawing. Its alpha is checked first,
    // since the colour of a transparent pixel would prove nothing.
    const QColor centre = image.pixelColor(12, 12);
    ASSERT_GT(centre.alpha(), 200);
    // The text red is 236 in the dark palette and 29 in the light one, so a leeway of 30 for
    // smoothing cannot mistake one theme for the other.
    EXPECT_NEAR(centre.red(), palette.color(QPalette::WindowText).red(), 30);
  }
  EXPECT_TRUE(AppPalette::isDark(AppPalette::palette(AppTheme::dark)));
  EXPECT_FALSE(AppPalette::isDark(AppPalette::palette(AppTheme::light)));
}

}  // namespace
