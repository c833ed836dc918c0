// The zoom and pan rules of the image preview, without any widget: the
// magnification limits and the fit, the centring insets, the three request
// counters, wheel, pinch and drag. ZoomableImagePreview forwards its events
// here and paints what imageRect() says, so every rule is testable headless.
//
// Coordinates: the document is the image at one unit per pixel; `origin` is
// the scroll position in document units (the top-left document point shown
// at the inset corner); view points are the widget's own coordinates.
#pragma once

#include <QMarginsF>
#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QSizeF>

#include <functional>
#include <optional>

class ZoomController {
 public:
  ZoomController() = default;

  // Shows a new image. `identity` tells image objects apart (QImage::cacheKey);
  // the same identity again changes nothing and returns false. Otherwise the
  // document takes the pixel size, the next layout fits it, and the caller
  // must ask for a layout (returns true).
  bool setImage(qint64 identity, QSize pixelSize);
  // The visible area in view points (the widget's size); call layout() next.
  void setClipSize(QSizeF size) { _clipSize = size; }
  // After every layout: limits, fit, insets and report.
  void updateMagnificationLimits();

  // Request counters: a new non-zero value acts once.
  void applyActualSizeRequest(int value);
  void applyZoomInRequest(int value);
  void applyZoomOutRequest(int value);

  // A wheel event. `touchpad`: touchpad or other gesture scrolling (pans
  // with `panDelta` in view points). Otherwise a classic wheel: `dy` in
  // lines (or pixels when `precise`) zooms around `pointer`.
  void wheel(double dy, bool precise, bool touchpad, QPointF panDelta, QPointF pointer);
  // A pinch step: magnification x (1 + delta), around `anchor` in view points.
  void pinch(double delta, QPointF anchor);

  // Drag to pan, in window points. beginDrag returns whether a pan started
  // (only while zoomed in).
  bool beginDrag(QPointF location);
  bool dragTo(QPointF location);
  void endDrag();
  bool isDragging() const { return _dragStartLocation.has_value() && _dragStartOrigin.has_value(); }

  // Zoomed in: magnification above the minimum by more than 0.001.
  bool isZoomedIn() const { return _magnification > _minimum + 0.001; }

  double magnification() const { return _magnification; }
  double minimumMagnification() const { return _minimum; }
  double maximumMagnification() const { return _maximum; }
  bool needsInitialFit() const { return _needsInitialFit; }
  QPointF origin() const { return _origin; }
  QMarginsF contentInsets() const { return _insets; }
  // The visible part of the document, in document units.
  QRectF documentVisibleRect() const;
  // Where the image is drawn, in view points.
  QRectF imageRect() const;

  // Receives each reported magnification (changes above 0.001 only).
  std::function<void(double)> onMagnificationChanged;
  // Called whenever the cursor should be looked at again.
  std::function<void()> onCursorInvalidated;

 private:
  void setMagnification(double magnification, std::optional<QPointF> anchorInDocument);
  void updateContentInsets();
  void constrainOrigin();
  QMarginsF insetsFor(double magnification) const;
  std::optional<QPointF> documentPoint(QPointF viewPoint) const;
  QPointF visibleCentre() const;
  static int steps(int value, int last);

  QSizeF _documentSize;
  QSizeF _clipSize;
  double _magnification = 1.0;
  double _minimum = 1.0;
  double _maximum = 1.0;
  QPointF _origin;
  QMarginsF _insets;
  qint64 _identity = 0;
  bool _hasImage = false;

  bool _needsInitialFit = true;
  double _lastReportedMagnification = -1;
  int _lastActualSizeRequest = 0;
  int _lastZoomInRequest = 0;
  int _lastZoomOutRequest = 0;

  std::optional<QPointF> _dragStartLocation;
  std::optional<QPointF> _dragStartOrigin;
};
