// The image area shared by the viewer and the Create canvas: the control
// background, the blurred backdrop, the zoomable preview and, at its
// bottom-trailing corner with a 16-point margin, the zoom pill. The area
// keeps the zoom level and the three request counters; a host that must
// keep them across rebuilds reads zoomState() and hands it back with
// setZoomState() (counters only ever grow).
//
//   auto* area = new ImagePreviewArea(parent);
//   area->setImage(image);          // a null image shows only the background
//   area->requestActualSize();      // what the pill's 1:1 does
//   connect(area, &ImagePreviewArea::zoomLevelChanged, ...);
//
// Extra overlays (chips, progress cards) can be children of the area; the
// area lays out only its own four pieces.
#pragma once

#include <QImage>
#include <QWidget>

class BlurredImageBackdrop;
class ZoomableImagePreview;
class ZoomStatusControl;

struct ZoomState {
  double zoomLevel = 1.0;
  int actualSizeRequest = 0;
  int zoomInRequest = 0;
  int zoomOutRequest = 0;
};

class ImagePreviewArea : public QWidget {
  Q_OBJECT
 public:
  explicit ImagePreviewArea(QWidget* parent = nullptr);

  void setImage(const QImage& image);
  QImage image() const { return _image; }

  ZoomState zoomState() const { return _state; }
  void setZoomState(const ZoomState& state);
  void requestActualSize();
  void requestZoomIn();
  void requestZoomOut();

  ZoomableImagePreview* preview() const { return _preview; }
  ZoomStatusControl* zoomControl() const { return _pill; }
  BlurredImageBackdrop* backdrop() const { return _backdrop; }

 Q_SIGNALS:
  void zoomLevelChanged(double zoomLevel);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void relayout();
  void pushRequests();

  QImage _image;
  ZoomState _state;
  BlurredImageBackdrop* _backdrop;
  ZoomableImagePreview* _preview;
  ZoomStatusControl* _pill;
};
