#include "ui/gallery/zoomable_image_preview.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPointingDevice>
#include <QWheelEvent>

ZoomableImagePreview::ZoomableImagePreview(QWidget* parent) : QWidget(parent) {
  setAutoFillBackground(false);
  setAttribute(Qt::WA_NoSystemBackground);
  setMouseTracking(false);
  setFocusPolicy(Qt::NoFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  _controller.onMagnificationChanged = [this](double magnification) {
    QMetaObject::invokeMethod(
        this, [this, magnification] { Q_EMIT zoomLevelChanged(magnification); }, Qt::QueuedConnection);
  };
  _controller.onCursorInvalidated = [this] { updateCursor(); };
  updateCursor();
}

void ZoomableImagePreview::setImageAndRequests(const QImage& image, int actualSizeRequest, int zoomInRequest,
                                               int zoomOutRequest) {
  setImage(image);
  applyRequests(actualSizeRequest, zoomInRequest, zoomOutRequest);
}

void ZoomableImagePreview::setImage(const QImage& image) {
  if (!_controller.setImage(image.cacheKey(), image.size())) return;
  _image = image;
  _pixmap = QPixmap::fromImage(image);
  if (!_layoutPosted) {
    _layoutPosted = true;
    QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest));
  }
  update();
}

void ZoomableImagePreview::applyRequests(int actualSizeRequest, int zoomInRequest, int zoomOutRequest) {
  _controller.applyActualSizeRequest(actualSizeRequest);
  _controller.applyZoomInRequest(zoomInRequest);
  _controller.applyZoomOutRequest(zoomOutRequest);
  update();
}

bool ZoomableImagePreview::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::LayoutRequest:
      _layoutPosted = false;
      layoutNow();
      return true;
    case QEvent::NativeGesture: {
      auto* gesture = static_cast<QNativeGestureEvent*>(event);
      if (gesture->gestureType() == Qt::ZoomNativeGesture) {
        _controller.pinch(gesture->value(), gesture->position());
        update();
        return true;
      }
      break;
    }
    default:
      break;
  }
  return QWidget::event(event);
}

void ZoomableImagePreview::layoutNow() {
  _controller.setClipSize(QSizeF(size()));
  _controller.updateMagnificationLimits();
  update();
}

void ZoomableImagePreview::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutNow();
}

void ZoomableImagePreview::paintEvent(QPaintEvent*) {
  if (_pixmap.isNull() || _controller.needsInitialFit()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, _controller.magnification() < 0.999);
  const QRectF target = _controller.imageRect();
  // Draw only the visible part of the document.
  const QRectF visible = target.intersected(QRectF(rect()));
  if (visible.isEmpty()) return;
  const double m = _controller.magnification();
  const QRectF source((visible.left() - target.left()) / m, (visible.top() - target.top()) / m, visible.width() / m,
                      visible.height() / m);
  painter.drawPixmap(visible, _pixmap, source);
}

void ZoomableImagePreview::wheelEvent(QWheelEvent* event) {
  // Touchpad scrolling pans. Qt's X11 backend gives it no scroll phase, so
  // the device, or deltas in pixels, tell it from a classic wheel.
  const QPointingDevice* device = event->pointingDevice();
  const bool touchpad = event->phase() != Qt::NoScrollPhase || !event->pixelDelta().isNull() ||
                        (device && device->type() == QInputDevice::DeviceType::TouchPad);
  const bool precise = !event->pixelDelta().isNull();
  const double dy = precise ? event->pixelDelta().y() : event->angleDelta().y() / 120.0;
  // Without pixel deltas, a touchpad's eighths of a degree are taken as pixels.
  const QPointF pan = precise ? QPointF(event->pixelDelta())
                      : touchpad ? QPointF(event->angleDelta())
                                 : QPointF(event->angleDelta()) / 120.0 * 20.0;
  _controller.wheel(dy, precise, touchpad, pan, event->position());
  event->accept();
  update();
}

void ZoomableImagePreview::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && _controller.beginDrag(event->scenePosition())) {
    setCursor(Qt::ClosedHandCursor);
    event->accept();
    return;
  }
  QWidget::mousePressEvent(event);
}

void ZoomableImagePreview::mouseMoveEvent(QMouseEvent* event) {
  if (_controller.dragTo(event->scenePosition())) {
    event->accept();
    update();
    return;
  }
  QWidget::mouseMoveEvent(event);
}

void ZoomableImagePreview::mouseReleaseEvent(QMouseEvent* event) {
  _controller.endDrag();
  event->accept();
}

void ZoomableImagePreview::updateCursor() {
  if (_controller.isDragging()) {
    setCursor(Qt::ClosedHandCursor);
  } else if (_controller.isZoomedIn()) {
    setCursor(Qt::OpenHandCursor);
  } else {
    setCursor(Qt::ArrowCursor);
  }
}
