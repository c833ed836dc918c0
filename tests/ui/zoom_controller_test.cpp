// The zoom rules of the image preview, headless: fit, the 100 % cap, the
// request counters, wheel, pinch, drag, centring insets and the reports.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "ui/gallery/zoom_controller.h"

namespace {

// Brings a controller to its first fit the way a view does: callbacks, image, view size, then the
// update that computes the fit. The callbacks are hooked up first so the very first report is
// recorded. They capture this, so the fixture has to stay where it was built.
struct Fixture {
  ZoomController zoom;
  std::vector<double> reports;
  int cursorChecks = 0;

  Fixture(QSize doc, QSizeF clip) {
    zoom.onMagnificationChanged = [this](double m) { reports.push_back(m); };
    zoom.onCursorInvalidated = [this] { ++cursorChecks; };
    zoom.setImage(1, doc);
    zoom.setClipSize(clip);
    zoom.updateMagnificationLimits();
  }
};

// One row of the table: act runs on a controller that has had its first update, magnification is
// the value expected afterwards, and check holds further expectations where a row needs them.
struct ZoomCase {
  std::string name;
  QSize doc;
  QSizeF clip;
  std::function<void(ZoomController&)> act;
  double magnification;
  std::function<void(const ZoomController&)> check = nullptr;
};

// GoogleTest finds this by argument lookup and prints the row's name in place of its raw bytes.
void PrintTo(const ZoomCase& c, std::ostream* os) { *os << c.name; }

class ZoomTable : public ::testing::TestWithParam<ZoomCase> {};

TEST_P(ZoomTable, Magnification) {
  const ZoomCase& c = GetParam();
  Fixture f(c.doc, c.clip);
  c.act(f.zoom);
  EXPECT_NEAR(f.zoom.magnification(), c.magnification, 1e-9) << c.name;
  // These two bounds hold for every row: never above 100 % and never below the minimum, with a
  // little slack for rounding.
  EXPECT_LE(f.zoom.magnification(), 1.0);
  EXPECT_GE(f.zoom.magnification(), f.zoom.minimumMagnification() - 1e-12);
  if (c.check) c.check(f.zoom);
}

// With the square view below, the width decides the fit: 1000 / 4000 = 0.25, while the height
// alone would allow 1000 / 2000 = 0.5.
const QSize kWide(4000, 2000);
const QSizeF kSquareView(1000, 1000);

// The row names become part of the test names, so they must be unique and use only letters, digits
// and underscores. In the two rows that wait, a zero size gives no fit to compute, so the
// magnification stays at its start value of 1.0.
INSTANTIATE_TEST_SUITE_P(
    Rules, ZoomTable,
    ::testing::Values(
        ZoomCase{"fit_opens_at_quarter", kWide, kSquareView, [](ZoomController&) {}, 0.25,
                 [](const ZoomController& z) {
                   EXPECT_DOUBLE_EQ(z.minimumMagnification(), 0.25);
                   EXPECT_DOUBLE_EQ(z.maximumMagnification(), 1.0);
                   // At 0.25 the picture is 1000 x 500 points. The 500 points of spare height are
                   // split evenly above and below, and the width has none to spare.
                   EXPECT_DOUBLE_EQ(z.contentInsets().top(), 250);
                   EXPECT_DOUBLE_EQ(z.contentInsets().bottom(), 250);
                   EXPECT_DOUBLE_EQ(z.contentInsets().left(), 0);
                   EXPECT_DOUBLE_EQ(z.contentInsets().right(), 0);
                   EXPECT_EQ(z.imageRect(), QRectF(0, 250, 1000, 500));
                   EXPECT_FALSE(z.needsInitialFit());
                 }},
        ZoomCase{"zoom_in_one_step", kWide, kSquareView, [](ZoomController& z) { z.applyZoomInRequest(1); }, 0.3125},
        ZoomCase{"zoom_in_counter_jumps_two", kWide, kSquareView,
                 [](ZoomController& z) {
                   // A button step is a factor of 1.25, and each request kind keeps its own
                   // counter. This goes to 0.3125.
                   z.applyZoomInRequest(1);
                   z.applyZoomOutRequest(1);  // back to the fit
                   // The zoom-in counter last acted on 1, so 3 means two steps: 0.25 x 1.25 x 1.25
                   // = 0.390625.
                   z.applyZoomInRequest(3);
                 },
                 0.25 * 1.5625},
        ZoomCase{"zoom_in_stops_at_100", QSize(1000, 1000), QSizeF(900, 900),
                 [](ZoomController& z) { z.applyZoomInRequest(1); }, 1.0},
        ZoomCase{"zoom_out_stops_at_fit", kWide, kSquareView,
                 [](ZoomController& z) {
                   z.applyZoomInRequest(1);
                   z.applyZoomOutRequest(1);
                   // Another step would give 0.25 / 1.25 = 0.2, but the fit is the floor.
                   z.applyZoomOutRequest(2);
                 },
                 0.25},
        ZoomCase{"counter_backwards_is_one_step", kWide, kSquareView,
                 [](ZoomController& z) {
                   // The first value a fresh controller sees is one step whatever its size, so 5
                   // does not mean five steps.
                   z.applyZoomInRequest(5);
                   // A lower value still differs from the last one, so it counts as a single step
                   // in the same direction, not as two steps back.
                   z.applyZoomInRequest(3);
                 },
                 0.25 * 1.25 * 1.25},
        ZoomCase{"counter_zero_never_acts", kWide, kSquareView,
                 [](ZoomController& z) {
                   z.applyZoomInRequest(3);
                   // Zero is ignored and not remembered either. If it were, the 3 that follows
                   // would look new and zoom a second time.
                   z.applyZoomInRequest(0);
                   z.applyZoomInRequest(3);  // same as the last acted on
                 },
                 0.3125},
        ZoomCase{"actual_size_from_fit", kWide, kSquareView, [](ZoomController& z) { z.applyActualSizeRequest(1); }, 1.0,
                 [](const ZoomController& z) {
                   // Around the centre of what was visible.
                   EXPECT_NEAR(z.documentVisibleRect().center().x(), 2000, 1e-9);
                   // At 1.0 the view shows 1000 x 1000 document pixels, so this centre puts the
                   // origin at (1500, 500).
                   EXPECT_NEAR(z.documentVisibleRect().center().y(), 1000, 1e-9);
                 }},
        ZoomCase{"small_image_stays_at_100", QSize(200, 100), kSquareView,
                 [](ZoomController& z) {
                   // The picture would fit at 5 times its size, but the fit is capped at 1.0.
                   // Minimum and maximum are then equal, so no button, wheel or pinch can change
                   // anything, and a drag is refused because there is nothing to pan.
                   z.applyZoomInRequest(1);
                   z.applyZoomOutRequest(1);
                   z.applyActualSizeRequest(1);
                   z.wheel(3, false, false, {}, QPointF(500, 500));
                   z.pinch(0.5, QPointF(500, 500));
                   EXPECT_FALSE(z.beginDrag(QPointF(10, 10)));
                 },
                 1.0,
                 [](const ZoomController& z) {
                   EXPECT_DOUBLE_EQ(z.minimumMagnification(), 1.0);
                   // The spare room is halved on each axis: (1000 - 200) / 2 = 400 and (1000 -
                   // 100) / 2 = 450.
                   EXPECT_DOUBLE_EQ(z.contentInsets().left(), 400);
                   EXPECT_DOUBLE_EQ(z.contentInsets().top(), 450);
                   // Zoomed in means above the minimum, not at or above some fixed size, so 1.0
                   // does not count here.
                   EXPECT_FALSE(z.isZoomedIn());
                 }},
        ZoomCase{"resize_while_fitted_refits", kWide, kSquareView,
                 [](ZoomController& z) {
                   // Both axes now give 0.5. The view was at its minimum before the resize, so it
                   // follows the new minimum.
                   z.setClipSize(QSizeF(2000, 1000));
                   z.updateMagnificationLimits();
                 },
                 0.5},
        ZoomCase{"resize_while_zoomed_keeps", kWide, kSquareView,
                 [](ZoomController& z) {
                   z.applyActualSizeRequest(1);
                   // The new fit would be 1200 / 4000 = 0.3, but the view was above its minimum,
                   // so the magnification is left alone.
                   z.setClipSize(QSizeF(1200, 800));
                   z.updateMagnificationLimits();
                 },
                 1.0},
        ZoomCase{"same_identity_keeps_zoom", kWide, kSquareView,
                 [](ZoomController& z) {
                   z.applyZoomInRequest(1);
                   // The return value tells whether the identity is new. With the same one, the
                   // update below has no fit to make.
                   EXPECT_FALSE(z.setImage(1, QSize(4000, 2000)));
                   z.updateMagnificationLimits();
                 },
                 0.3125},
        ZoomCase{"new_identity_same_pixels_refits", kWide, kSquareView,
                 [](ZoomController& z) {
                   z.applyZoomInRequest(1);
                   // The identity decides, not the size: equal dimensions under a new number still
                   // ask for a fit.
                   EXPECT_TRUE(z.setImage(2, QSize(4000, 2000)));
                   z.updateMagnificationLimits();
                 },
                 0.25},
        ZoomCase{"new_image_and_request_in_one_update_end_fitted", kWide, kSquareView,
                 [](ZoomController& z) {
                   // A new image leaves a fit pending until the next update. The requests in
                   // between act first and the fit then replaces their zoom, so this order of
                   // calls ends at 0.25.
                   z.setImage(2, QSize(4000, 2000));
                   z.applyZoomInRequest(1);
                   z.applyActualSizeRequest(1);
                   z.updateMagnificationLimits();
                 },
                 0.25},
        ZoomCase{"classic_wheel_line", kWide, kSquareView,
                 [](ZoomController& z) { z.wheel(1, false, false, {}, QPointF(500, 500)); }, 0.25 * std::exp(0.12)},
        ZoomCase{"precise_wheel_pixels", kWide, kSquareView,
                 [](ZoomController& z) { z.wheel(10, true, false, {}, QPointF(500, 500)); }, 0.25 * std::exp(0.25)},
        ZoomCase{"wheel_down_below_fit_clamps", kWide, kSquareView,
                 [](ZoomController& z) { z.wheel(-5, false, false, {}, QPointF(500, 500)); }, 0.25},
        ZoomCase{"wheel_tiny_or_horizontal_does_nothing", kWide, kSquareView,
                 [](ZoomController& z) {
                   // At actual size there is room to pan on both axes, so a stray move would show
                   // in the origin.
                   z.applyActualSizeRequest(1);
                   const QPointF before = z.origin();
                   // A line of wheel travel zooms by a factor of e^0.12; a movement this small is
                   // dropped instead of being turned into a minute zoom.
                   z.wheel(0.0005, false, false, {}, QPointF(500, 500));
                   z.wheel(0, false, false, {}, QPointF(500, 500));
                   EXPECT_EQ(z.origin(), before);
                 },
                 1.0},
        ZoomCase{"wheel_with_phase_pans_never_zooms", kWide, kSquareView,
                 [](ZoomController& z) {
                   z.applyActualSizeRequest(1);
                   const QPointF before = z.origin();
                   // The third argument marks a gesture with a phase. The pan delta is then used
                   // and the wheel delta of 40 ignored. Content moved up by 40 points means an
                   // origin 40 pixels further down at 1.0.
                   z.wheel(40, true, true, QPointF(0, -40), QPointF(500, 500));
                   EXPECT_NEAR(z.origin().y(), before.y() + 40, 1e-9);
                 },
                 1.0},
        ZoomCase{"wheel_zoom_keeps_pointer_point", kWide, kSquareView,
                 [](ZoomController& z) {
                   z.applyActualSizeRequest(1);
                   z.applyZoomOutRequest(1);  // 0.8
                   const QPointF pointer(200, 300);
                   // The document point under the pointer: take off the inset, divide by the
                   // magnification, add the origin. At 0.8 both axes overflow the view, so the
                   // insets are 0 and the pointer lies (250, 375) document pixels from the origin.
                   const QPointF before = z.origin() + (pointer - QPointF(z.contentInsets().left(), z.contentInsets().top())) / z.magnification();
                   // The magnification grows here, so the origin has to move for the same document
                   // point to stay under the pointer.
                   z.wheel(1, false, false, {}, pointer);
                   const QPointF after = z.origin() + (pointer - QPointF(z.contentInsets().left(), z.contentInsets().top())) / z.magnification();
                   EXPECT_NEAR(before.x(), after.x(), 1e-6);
                   EXPECT_NEAR(before.y(), after.y(), 1e-6);
                 },
                 0.8 * std::exp(0.12)},
        ZoomCase{"pinch_within_limits", kWide, kSquareView,
                 [](ZoomController& z) {
                   // A pinch multiplies by 1 plus its delta: 0.25 x 1.5 = 0.375. The next one
                   // would give 0.375 x 11 = 4.125 and is capped at 1.0.
                   z.pinch(0.5, QPointF(500, 500));
                   z.pinch(10, QPointF(500, 500));
                 },
                 1.0},
        ZoomCase{"pinch_out_stops_at_fit", kWide, kSquareView, [](ZoomController& z) { z.pinch(-0.9, QPointF(1, 1)); },
                 0.25},
        ZoomCase{"drag_pans_by_window_points", kWide, kSquareView,
                 [](ZoomController& z) {
                   z.applyActualSizeRequest(1);
                   ASSERT_TRUE(z.beginDrag(QPointF(100, 100)));
                   EXPECT_TRUE(z.isDragging());
                   const QPointF start = z.origin();
                   z.dragTo(QPointF(150, 80));
                   // The picture follows the pointer, so the origin moves the other way. At 1.0 a
                   // window point is one document pixel: (1500, 500) becomes (1450, 520).
                   EXPECT_EQ(z.origin(), start - QPointF(50, -20));
                   z.dragTo(QPointF(100000, -100000));  // constrained to the document
                   // Far to the right and up, x stops at 0 and y at 2000 - 1000 = 1000, the last
                   // origin that still fills the view.
                   EXPECT_EQ(z.origin(), QPointF(0, 1000));
                   z.endDrag();
                   EXPECT_FALSE(z.isDragging());
                   // Once the drag has ended, late pointer moves are refused.
                   EXPECT_FALSE(z.dragTo(QPointF(0, 0)));
                 },
                 1.0},
        ZoomCase{"drag_below_fit_axis_does_not_pan", kWide, kSquareView,
                 [](ZoomController& z) {
                   z.applyZoomInRequest(1);  // 0.3125: the height 625 still fits
                   ASSERT_TRUE(z.beginDrag(QPointF(100, 100)));
                   z.dragTo(QPointF(0, 0));
                   // Only an axis that overflows the view can pan. The width is 1250 points in a
                   // view of 1000, while the height is centred by insets and its origin stays at
                   // 0.
                   EXPECT_EQ(z.origin().y(), 0);
                   EXPECT_GT(z.origin().x(), 0);
                 },
                 0.3125},
        ZoomCase{"zero_clip_waits", kWide, QSizeF(0, 500), [](ZoomController&) {}, 1.0,
                 [](const ZoomController& z) { EXPECT_TRUE(z.needsInitialFit()); }},
        ZoomCase{"zero_document_waits", QSize(0, 0), kSquareView, [](ZoomController&) {}, 1.0,
                 [](const ZoomController& z) { EXPECT_TRUE(z.needsInitialFit()); }}),
    [](const auto& info) { return info.param.name; });

TEST(ZoomReports, FirstAlwaysThenOnlyAboveThreshold) {
  // The first layout reports even when the fit equals 1.0 (the start value).
  Fixture f(QSize(100, 100), QSizeF(500, 500));
  // 500 / 100 would be 5, capped at 1.0.
  ASSERT_EQ(f.reports, std::vector<double>{1.0});
  f.zoom.applyZoomInRequest(1);  // capped: no change, no report
  EXPECT_EQ(f.reports.size(), 1u);

  Fixture g(QSize(4000, 2000), QSizeF(1000, 1000));
  ASSERT_EQ(g.reports, std::vector<double>{0.25});
  g.zoom.setClipSize(QSizeF(1003, 1000));  // fit 0.25075: a change of 0.00075
  g.zoom.updateMagnificationLimits();
  EXPECT_EQ(g.reports.size(), 1u);
  // 1010 / 4000 is 0.0025 away from the last reported value, more than the step that was dropped
  // above.
  g.zoom.setClipSize(QSizeF(1010, 1000));  // 0.2525: reported
  g.zoom.updateMagnificationLimits();
  ASSERT_EQ(g.reports.size(), 2u);
  EXPECT_DOUBLE_EQ(g.reports.back(), 0.2525);
}

TEST(ZoomReports, NewControllerActsOnceOnEachCounterThenFits) {
  ZoomController z;
  std::vector<double> reports;
  z.onMagnificationChanged = [&](double m) { reports.push_back(m); };
  z.setImage(7, QSize(4000, 2000));
  // There is no view size yet, but the requests still use up the value 4 of their counters.
  // Whatever zoom they cause is replaced by the first fit below.
  z.applyActualSizeRequest(4);
  z.applyZoomInRequest(4);
  z.applyZoomOutRequest(4);
  z.applyZoomInRequest(4);  // already acted on
  z.setClipSize(QSizeF(1000, 1000));
  z.updateMagnificationLimits();
  EXPECT_DOUBLE_EQ(z.magnification(), 0.25);
  // Only the next new values act, one step each.
  z.applyZoomInRequest(5);
  EXPECT_DOUBLE_EQ(z.magnification(), 0.3125);
}

TEST(ZoomCursor, ZoomedInOnlyAboveMinimum) {
  Fixture f(QSize(4000, 2000), QSizeF(1000, 1000));
  EXPECT_FALSE(f.zoom.isZoomedIn());
  // Read after the first fit, so only the checks caused by the zoom step count.
  const int before = f.cursorChecks;
  f.zoom.applyZoomInRequest(1);
  EXPECT_TRUE(f.zoom.isZoomedIn());
  EXPECT_GT(f.cursorChecks, before);  // each report re-checks the cursor
  f.zoom.applyZoomOutRequest(1);
  // One step out undoes the step in, 0.3125 / 1.25 = 0.25, which is the minimum again.
  EXPECT_FALSE(f.zoom.isZoomedIn());
}

}  // namespace
