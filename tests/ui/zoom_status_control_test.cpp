// The zoom pill: its text per magnification and locale, its buttons.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "ui/gallery/zoom_status_control.h"

namespace {

struct PillCase {
  double zoom;
  const char* text;
};

TEST(ZoomStatusControl, TextIsAWholePercentInTheLocale) {
  // The percentage is rounded to the nearest whole number: 31.25 becomes 31, 6.25 becomes 6, and
  // 99.9 already reads as 100.
  const PillCase cases[] = {
      {0.25, "Pinch to zoom \u00B7 25%"},  {0.3125, "Pinch to zoom \u00B7 31%"}, {0.999, "Pinch to zoom \u00B7 100%"},
      {1.0, "Pinch to zoom \u00B7 100%"},  {0.0625, "Pinch to zoom \u00B7 6%"},
  };
  for (const auto& c : cases) EXPECT_EQ(ZoomStatusControl::labelText(c.zoom), QString::fromUtf8(c.text)) << c.zoom;

  ZoomStatusControl pill;
  pill.setZoomLevel(0.3125);
  EXPECT_EQ(pill.text(), QString::fromUtf8("Pinch to zoom \u00B7 31%"));
}

TEST(ZoomStatusControl, ButtonsRunExactlyTheirAction) {
  ZoomStatusControl pill;
  pill.show();
  QSignalSpy in(&pill, &ZoomStatusControl::zoomInClicked);
  QSignalSpy actual(&pill, &ZoomStatusControl::zoomToActualSizeClicked);
  QSignalSpy out(&pill, &ZoomStatusControl::zoomOutClicked);
  const auto buttons = pill.findChildren<QToolButton*>();
  ASSERT_EQ(buttons.size(), 3);
  struct Expect {
    const char* toolTip;
    QSignalSpy* spy;
    QSize size;
  } expected[] = {{"Zoom in", &in, {34, 18}}, {"Zoom to 100%", &actual, {48, 18}}, {"Zoom out", &out, {34, 18}}};
  for (const auto& e : expected) {
    QToolButton* button = nullptr;
    for (auto* b : buttons) {
      // Buttons are matched by tool tip, so the order in which they are found does not matter.
      if (b->toolTip() == e.toolTip) button = b;
    }
    ASSERT_NE(button, nullptr) << e.toolTip;
    EXPECT_EQ(button->size(), e.size);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(e.spy->count(), 1) << e.toolTip;
  }
  // A spy is checked only right after its own button's click, so it would miss a later button
  // sending that signal too. The total catches this: each stray signal would push it above 3.
  EXPECT_EQ(in.count() + actual.count() + out.count(), 3);
}

}  // namespace
