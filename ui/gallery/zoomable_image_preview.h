// Shows one image that can be zoomed and panned but never enlarged beyond
// one point per image pixel (100 %). It opens fitted, keeps a smaller image
// centred, zooms by pinch, by a classic wheel and by three request counters
// that the host bumps, pans by dragging while zoomed in, and reports each
// change of magnification with zoomLevelChanged() on a later turn of the
// event loop. It draws no background: put a BlurredImageBackdrop (or any
// fill) behind it.
//
// Embedding (the host owns the zoom level and the counters):
//
//   auto* preview = new ZoomableImagePreview(area);
//   connect(preview, &ZoomableImagePreview::zoomLevelChanged, host, [=](double z) { pill->setZoomLevel(z); });
//   connect(pill, &ZoomStatusControl::zoomInClicked, host, [=] { preview->applyRequests(a, ++in, out); });
//   ...
//   preview->setImage(image);           // the same QImage object (cacheKey) again costs nothing
//   preview->applyRequests(actualSize, zoomIn, zoomOut);
//
// ImagePreviewArea (image_preview_area.h) packages backdrop, preview and pill.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QWidget>

#include "ui/gallery/zoom_controller.h"

class ZoomableImagePreview : public QWidget {
  Q_OBJECT
 public:
  explicit ZoomableImagePreview(QWidget* parent = nullptr);

  // One update of the host, in this order: the image, then the counters.
  // A new image object refits at the next layout, which supersedes the
  // requests of the same update.
  void setImageAndRequests(const QImage& image, int actualSizeRequest, int zoomInRequest, int zoomOutRequest);
  void setImage(const QImage& image);
  void applyRequests(int actualSizeRequest, int zoomInRequest, int zoomOutRequest);

  QImage image() const { return _image; }
  double magnification() const { return _controller.magnification(); }
  const ZoomController& controller() const { return _controller; }

 Q_SIGNALS:
  // The magnification as reported, delivered after the update or layout
  // that produced it has finished.
  void zoomLevelChanged(double zoomLevel);

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void layoutNow();
  void updateCursor();

  ZoomController _controller;
  QImage _image;
  QPixmap _pixmap;
  bool _layoutPosted = false;
};
