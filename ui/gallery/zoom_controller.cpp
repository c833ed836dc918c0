#include "ui/gallery/zoom_controller.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr double kReportThreshold = 0.001;
constexpr double kZoomStep = 1.25;
}  // namespace

bool ZoomController::setImage(qint64 identity, QSize pixelSize) {
  if (_hasImage && identity == _identity) return false;
  _hasImage = true;
  _identity = identity;
  _documentSize = QSizeF(std::max(0, pixelSize.width()), std::max(0, pixelSize.height()));
  _needsInitialFit = true;
  return true;
}

void ZoomController::updateMagnificationLimits() {
  const double docW = _documentSize.width(), docH = _documentSize.height();
  const double clipW = _clipSize.width(), clipH = _clipSize.height();
  if (!(docW > 0 && docH > 0 && clipW > 0 && clipH > 0)) return;
  const double oldMinimum = _minimum;
  const double magnification = _magnification;
  const double fit = std::min(1.0, std::min(clipW / docW, clipH / docH));
  _minimum = fit;
  _maximum = 1.0;
  if (_needsInitialFit || std::abs(magnification - oldMinimum) < kReportThreshold) {
    setMagnification(fit, std::nullopt);
    _needsInitialFit = false;
  } else if (magnification < _minimum) {
    setMagnification(_minimum, std::nullopt);
  }
  updateContentInsets();
}

int ZoomController::steps(int value, int last) { return last == 0 ? 1 : std::max(1, value - last); }

void ZoomController::applyActualSizeRequest(int value) {
  if (value == 0 || value == _lastActualSizeRequest) return;
  _lastActualSizeRequest = value;
  setMagnification(1.0, visibleCentre());
  updateContentInsets();
}

void ZoomController::applyZoomInRequest(int value) {
  if (value == 0 || value == _lastZoomInRequest) return;
  const double factor = std::pow(kZoomStep, steps(value, _lastZoomInRequest));
  _lastZoomInRequest = value;
  setMagnification(std::min(_maximum, _magnification * factor), visibleCentre());
  updateContentInsets();
}

void ZoomController::applyZoomOutRequest(int value) {
  if (value == 0 || value == _lastZoomOutRequest) return;
  const double factor = std::pow(kZoomStep, steps(value, _lastZoomOutRequest));
  _lastZoomOutRequest = value;
  setMagnification(std::max(_minimum, _magnification / factor), visibleCentre());
  updateContentInsets();
}

void ZoomController::wheel(double dy, bool precise, bool touchpad, QPointF panDelta, QPointF pointer) {
  if (touchpad) {
    // Gesture scrolling pans and never zooms.
    if (_magnification > 0) _origin -= panDelta / _magnification;
    constrainOrigin();
    return;
  }
  if (!std::isfinite(dy) || std::abs(dy) <= 0.001) return;
  const double k = precise ? 0.025 : 0.12;
  double target = _magnification * std::exp(dy * k);
  if (target < _minimum) target = _minimum;
  if (target > _maximum) target = _maximum;
  if (std::abs(target - _magnification) <= 0.0001) return;
  setMagnification(target, documentPoint(pointer));
  updateContentInsets();
}

void ZoomController::pinch(double delta, QPointF anchor) {
  if (!std::isfinite(delta)) return;
  const double target = std::clamp(_magnification * (1.0 + delta), _minimum, _maximum);
  setMagnification(target, documentPoint(anchor));
  updateContentInsets();
}

bool ZoomController::beginDrag(QPointF location) {
  if (!isZoomedIn()) return false;
  _dragStartLocation = location;
  _dragStartOrigin = _origin;
  return true;
}

bool ZoomController::dragTo(QPointF location) {
  if (!isDragging()) return false;
  // Window points, not divided by the magnification.
  _origin = *_dragStartOrigin - (location - *_dragStartLocation);
  constrainOrigin();
  return true;
}

void ZoomController::endDrag() {
  _dragStartLocation.reset();
  _dragStartOrigin.reset();
  if (onCursorInvalidated) onCursorInvalidated();
}

QRectF ZoomController::documentVisibleRect() const {
  if (_magnification <= 0) return {};
  const double w = std::min(_documentSize.width(), _clipSize.width() / _magnification);
  const double h = std::min(_documentSize.height(), _clipSize.height() / _magnification);
  return QRectF(_origin, QSizeF(std::max(0.0, w), std::max(0.0, h)));
}

QRectF ZoomController::imageRect() const {
  return QRectF(_insets.left() - _origin.x() * _magnification, _insets.top() - _origin.y() * _magnification,
                _documentSize.width() * _magnification, _documentSize.height() * _magnification);
}

void ZoomController::setMagnification(double magnification, std::optional<QPointF> anchorInDocument) {
  if (!(magnification > 0) || !std::isfinite(magnification)) return;
  const QPointF anchor = anchorInDocument.value_or(visibleCentre());
  // The anchor keeps its place in the view.
  const QPointF viewPoint(_insets.left() + (anchor.x() - _origin.x()) * _magnification,
                          _insets.top() + (anchor.y() - _origin.y()) * _magnification);
  const QMarginsF insets = insetsFor(magnification);
  _magnification = magnification;
  _origin = QPointF(anchor.x() - (viewPoint.x() - insets.left()) / magnification,
                    anchor.y() - (viewPoint.y() - insets.top()) / magnification);
  _insets = insets;
  constrainOrigin();
}

void ZoomController::updateContentInsets() {
  _insets = insetsFor(_magnification);
  constrainOrigin();
  if (std::abs(_magnification - _lastReportedMagnification) > kReportThreshold) {
    _lastReportedMagnification = _magnification;
    if (onMagnificationChanged) onMagnificationChanged(_magnification);
    if (onCursorInvalidated) onCursorInvalidated();
  }
}

QMarginsF ZoomController::insetsFor(double magnification) const {
  const double vertical = std::max(0.0, (_clipSize.height() - _documentSize.height() * magnification) / 2);
  const double horizontal = std::max(0.0, (_clipSize.width() - _documentSize.width() * magnification) / 2);
  return QMarginsF(horizontal, vertical, horizontal, vertical);
}

void ZoomController::constrainOrigin() {
  if (_magnification <= 0) return;
  const double maxX = std::max(0.0, _documentSize.width() - _clipSize.width() / _magnification);
  const double maxY = std::max(0.0, _documentSize.height() - _clipSize.height() / _magnification);
  _origin.setX(std::clamp(std::isfinite(_origin.x()) ? _origin.x() : 0.0, 0.0, maxX));
  _origin.setY(std::clamp(std::isfinite(_origin.y()) ? _origin.y() : 0.0, 0.0, maxY));
}

std::optional<QPointF> ZoomController::documentPoint(QPointF viewPoint) const {
  if (_magnification <= 0) return std::nullopt;
  return QPointF(_origin.x() + (viewPoint.x() - _insets.left()) / _magnification,
                 _origin.y() + (viewPoint.y() - _insets.top()) / _magnification);
}

QPointF ZoomController::visibleCentre() const { return documentVisibleRect().center(); }
