// The preview widget over its zoom rules: deferred reports, the same image
// object again, cursors, and the backdrop letting clicks through.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QSet>

#include <QApplication>
#include <QSignalSpy>
#include <QNativeGestureEvent>
#include <QTest>
#include <QWheelEvent>

#include "wheel_events.h"

#include <cmath>

#include "qt_test_support.h"
#include "ui/gallery/blurred_image_backdrop.h"
#include "ui/gallery/image_preview_area.h"
#include "ui/gallery/zoom_status_control.h"
#include "ui/gallery/zoomable_image_preview.h"

namespace {

// Each call makes a separate image object, which the preview treats as a new picture even when the
// pixels are equal.
QImage makeImage(int w, int h, QColor colour = Qt::red) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(colour);
  return image;
}

TEST(ZoomableImagePreview, ReportsOnlyAfterTheUpdateHasFinished) {
  ZoomableImagePreview preview;
  preview.resize(1000, 1000);
  preview.show();
  // Listening starts before the image is set, so a report sent too early would be counted.
  QSignalSpy reports(&preview, &ZoomableImagePreview::zoomLevelChanged);
  preview.setImage(makeImage(4000, 2000));
  // The fit happens at the posted layout; the report comes a turn later.
  EXPECT_EQ(reports.count(), 0);
  ASSERT_TRUE(testing_qt::waitUntil([&] { return reports.count() == 1; }));
  EXPECT_DOUBLE_EQ(reports.at(0).at(0).toDouble(), 0.25);
  // The arguments are the request counters for actual size, zoom in and zoom out, in that order;
  // zero asks for nothing. The magnification changes inside the call, and only the report waits
  // for the event loop.
  preview.applyRequests(0, 1, 0);
  EXPECT_DOUBLE_EQ(preview.magnification(), 0.3125);
  EXPECT_EQ(reports.count(), 1);
  ASSERT_TRUE(testing_qt::waitUntil([&] { return reports.count() == 2; }));
  EXPECT_DOUBLE_EQ(reports.at(1).at(0).toDouble(), 0.3125);
  // 0.3125 is above the fit of 0.25, so there is something to drag and the hand is shown.
  EXPECT_EQ(preview.cursor().shape(), Qt::OpenHandCursor);
}

TEST(ZoomableImagePreview, SameImageObjectKeepsZoomAnotherRefits) {
  ZoomableImagePreview preview;
  preview.resize(1000, 1000);
  preview.show();
  const QImage image = makeImage(4000, 2000);
  preview.setImage(image);
  // Runs the posted layout and with it the first fit. A request made before that would be replaced
  // by the pending fit.
  QCoreApplication::processEvents();
  preview.applyRequests(1, 0, 0);
  EXPECT_DOUBLE_EQ(preview.magnification(), 1.0);
  const QImage copy = image;  // the same object: shares the cache key
  preview.setImage(copy);
  QCoreApplication::processEvents();
  EXPECT_DOUBLE_EQ(preview.magnification(), 1.0);
  preview.setImage(image.copy());  // same pixels, another object
  QCoreApplication::processEvents();
  EXPECT_DOUBLE_EQ(preview.magnification(), 0.25);
  // Back at the fit there is nothing to pan, so the hand gives way to the arrow.
  EXPECT_EQ(preview.cursor().shape(), Qt::ArrowCursor);
}

TEST(ZoomableImagePreview, DragPansWhileZoomedInAndShowsClosedHand) {
  ZoomableImagePreview preview;
  preview.resize(1000, 1000);
  preview.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&preview));
  preview.setImage(makeImage(4000, 2000));
  QCoreApplication::processEvents();
  preview.applyRequests(1, 0, 0);
  const QPointF start = preview.controller().origin();
  QTest::mousePress(&preview, Qt::LeftButton, {}, QPoint(500, 500));
  EXPECT_EQ(preview.cursor().shape(), Qt::ClosedHandCursor);
  // A move has no button of its own, so the first button argument is NoButton and the held left
  // button goes into the second.
  QMouseEvent move(QEvent::MouseMove, QPointF(450, 480), preview.mapToGlobal(QPointF(450, 480)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&preview, &move);
  // The pointer went 50 left and 20 up from the press, so the origin goes 50 right and 20 down,
  // pixel for pixel at 1.0.
  EXPECT_EQ(preview.controller().origin(), start + QPointF(50, 20));
  QTest::mouseRelease(&preview, Qt::LeftButton, {}, QPoint(450, 480));
  // The drag is over but the view is still zoomed in, hence the open hand and not the arrow.
  EXPECT_EQ(preview.cursor().shape(), Qt::OpenHandCursor);
}

TEST(ImagePreviewArea, PillFollowsTheReportsAndItsButtonsZoom) {
  ImagePreviewArea area;
  area.resize(1000, 1000);
  area.show();
  area.setImage(makeImage(4000, 2000));
  // The level arrives with a deferred report, so the event loop has to run. Comparing exactly is
  // fine because 0.25 and 0.3125 have exact binary values.
  ASSERT_TRUE(testing_qt::waitUntil([&] { return area.zoomControl()->zoomLevel() == 0.25; }));
  EXPECT_EQ(area.zoomControl()->text(), QString::fromUtf8("Pinch to zoom \u00B7 25%"));
  // Sending the signal directly leaves the button out and tests the round trip: the pill raises
  // the counter, the preview zooms, and its report comes back to the pill.
  Q_EMIT area.zoomControl()->zoomInClicked();
  ASSERT_TRUE(testing_qt::waitUntil([&] { return area.zoomControl()->zoomLevel() == 0.3125; }));
  EXPECT_EQ(area.zoomState().zoomInRequest, 1);
  // The pill sits 16 points from the bottom-trailing corner.
  const QRect pill = area.zoomControl()->geometry();
  // QRect::right() and bottom() name the last pixel inside the rectangle, so the outer edge is one
  // further.
  EXPECT_EQ(pill.right() + 1, 1000 - 16);
  EXPECT_EQ(pill.bottom() + 1, 1000 - 16);
  // The backdrop lets clicks through and the preview draws over it.
  EXPECT_TRUE(area.backdrop()->testAttribute(Qt::WA_TransparentForMouseEvents));
  // The fitted picture spans y 250 to 750, so this point lies above it and clear of the pill. The
  // preview takes the mouse there too, not only over the picture.
  EXPECT_EQ(area.childAt(QPoint(500, 100)), area.preview());
}

TEST(ImagePreviewArea, BackdropShowsAroundTheImageAndStaysOutOfTheAccessibilityTree) {
  ImagePreviewArea area;
  area.resize(400, 400);
  area.show();
  QImage image(100, 100, QImage::Format_RGB32);
  image.fill(QColor(220, 30, 30));
  area.setImage(image);
  QApplication::processEvents();
  // The margin around the centred picture shows its blurred copy.
  const QImage shot = area.grab().toImage();
  const QColor margin = shot.pixelColor(20, 200);
  EXPECT_GT(margin.red(), margin.blue() + 20);
  // Assistive technologies meet the preview and the zoom pill only.
  QAccessibleInterface* access = QAccessible::queryAccessibleInterface(&area);
  ASSERT_NE(access, nullptr);
  QSet<QObject*> children;
  for (int i = 0; i < access->childCount(); ++i) children.insert(access->child(i)->object());
  EXPECT_EQ(children, (QSet<QObject*>{area.preview(), area.zoomControl()}));
}

TEST(BlurredImageBackdrop, RenderIsBlurredAndDesaturated) {
  QImage image(400, 200, QImage::Format_RGB32);
  image.fill(Qt::black);
  // Left half black, right half pure red, with a hard edge at x = 200 for the blur to soften.
  for (int y = 0; y < 200; ++y) {
    for (int x = 200; x < 400; ++x) image.setPixel(x, y, qRgb(255, 0, 0));
  }
  const QImage blurred = BlurredImageBackdrop::render(image, QSize(600, 300));
  ASSERT_FALSE(blurred.isNull());
  // A soft edge: the middle column lies between the two sides.
  const QRgb middle = blurred.pixel(blurred.width() / 2, blurred.height() / 2);
  // The two sides hold red values of 0 and 255, so a value well between them shows that they were
  // mixed.
  EXPECT_GT(qRed(middle), 40);
  EXPECT_LT(qRed(middle), 215);
  // Saturation below 1: pure red gains some green and blue.
  const QRgb right = blurred.pixel(blurred.width() - 1, blurred.height() / 2);
  EXPECT_GT(qGreen(right), 0);
  // The colour is weakened, not removed: red still leads.
  EXPECT_LT(qGreen(right), qRed(right));
}

}  // namespace

namespace {

TEST(ZoomableImagePreview, WheelAndPinchEventsReachTheZoomRules) {
  ZoomableImagePreview preview;
  preview.resize(1000, 1000);
  preview.show();
  preview.setImage(makeImage(4000, 2000));
  QCoreApplication::processEvents();
  ASSERT_DOUBLE_EQ(preview.magnification(), 0.25);
  // Sends one wheel event at the centre of the view. Classic wheel steps come with an empty pixel
  // delta and no scroll phase; a touchpad gesture carries a phase.
  auto wheel = [&](QPoint pixels, QPoint angle, Qt::ScrollPhase phase) {
    QWheelEvent event(QPointF(500, 500), preview.mapToGlobal(QPointF(500, 500)), pixels, angle, Qt::NoButton,
                      Qt::NoModifier, phase, false);
    QApplication::sendEvent(&preview, &event);
  };
  // One notch of a classic wheel: e^0.12.
  wheel(QPoint(), QPoint(0, 120), Qt::NoScrollPhase);
  // An angle of 120 is one notch, since Qt counts in eighths of a degree and a usual notch is 15
  // degrees.
  EXPECT_NEAR(preview.magnification(), 0.25 * std::exp(0.12), 1e-9);
  // Sideways only: nothing.
  const double before = preview.magnification();
  wheel(QPoint(), QPoint(120, 0), Qt::NoScrollPhase);
  EXPECT_DOUBLE_EQ(preview.magnification(), before);
  // A touchpad gesture pans and never zooms.
  wheel(QPoint(0, -30), QPoint(0, -30), Qt::ScrollUpdate);
  EXPECT_DOUBLE_EQ(preview.magnification(), before);
  // A pinch step.
  QNativeGestureEvent pinch(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 1, QPointF(500, 500),
                            QPointF(500, 500), preview.mapToGlobal(QPointF(500, 500)), 0.5, QPointF(), 0);
  QApplication::sendEvent(&preview, &pinch);
  // From about 0.2819 the pinch leads to about 0.4228, well below 1.0, so the cap plays no part in
  // the result.
  EXPECT_NEAR(preview.magnification(), before * 1.5, 1e-9);
}

TEST(ZoomableImagePreview, TouchpadScrollsWithoutAPhasePanAndAMouseWheelZooms) {
  // Qt's X11 backend sends touchpad scrolling with no phase.
  using namespace wheel_testing;
  ZoomableImagePreview preview;
  preview.resize(1000, 1000);
  preview.show();
  preview.setImage(makeImage(4000, 2000));
  QCoreApplication::processEvents();
  preview.applyRequests(1, 0, 0);  // 100 %: room to pan both ways
  ASSERT_DOUBLE_EQ(preview.magnification(), 1.0);
  const QPoint centre(500, 500);
  const QPointF start = preview.controller().origin();
  sendWheel(&preview, centre, Device::touchpad, -40);  // pixel deltas
  EXPECT_DOUBLE_EQ(preview.magnification(), 1.0);
  const QPointF panned = preview.controller().origin();
  EXPECT_GT(panned.y(), start.y());
  // Only the device tells this one: no pixel deltas.
  QWheelEvent noPixels(QPointF(centre), preview.mapToGlobal(QPointF(centre)), QPoint(), QPoint(0, -40), Qt::NoButton,
                       Qt::NoModifier, Qt::NoScrollPhase, false, Qt::MouseEventNotSynthesized,
                       device(Device::touchpad));
  QApplication::sendEvent(&preview, &noPixels);
  EXPECT_DOUBLE_EQ(preview.magnification(), 1.0);
  EXPECT_GT(preview.controller().origin().y(), panned.y());
  // A mouse notch down zooms out.
  sendWheel(&preview, centre, Device::mouse, -1);
  EXPECT_NEAR(preview.magnification(), std::exp(-0.12), 1e-9);
}

}  // namespace
