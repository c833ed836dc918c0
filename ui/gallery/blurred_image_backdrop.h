// A heavily blurred, enlarged and faded copy of the shown image that fills
// the area behind a ZoomableImagePreview (scaled to fill, x1.12 about the
// centre, blur radius 72, saturation 0.82, opacity 0.56, clipped). Clicks
// pass through it and it offers nothing to assistive technologies.
//
//   auto* backdrop = new BlurredImageBackdrop(area);   // below the preview
//   backdrop->setImage(image);
#pragma once

#include <QImage>
#include <QWidget>

class BlurredImageBackdrop : public QWidget {
  Q_OBJECT
 public:
  explicit BlurredImageBackdrop(QWidget* parent = nullptr);

  void setImage(const QImage& image);
  QImage image() const { return _image; }

  // The blurred, desaturated copy at a reduced size for an area of `size`
  // points (before the enlargement and the opacity, which painting applies).
  static QImage render(const QImage& image, QSize size);
  // Paints the backdrop of `image` into `rect` (for hosts that paint it themselves).
  static void paint(QPainter& painter, const QRectF& rect, const QImage& blurred);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage _image;
  QImage _blurred;
  qint64 _blurredKey = 0;
  QSize _blurredSize;
};
