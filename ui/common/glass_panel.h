// A translucent rounded panel with a hairline edge: the stand-in for the
// glass and material backgrounds of pills, badges and sidebars. A radius
// below 0 makes a capsule (half the height).
#pragma once

#include <QWidget>

class GlassPanel : public QWidget {
  Q_OBJECT
 public:
  explicit GlassPanel(qreal cornerRadius = 16, QWidget* parent = nullptr);

  // Paints the same panel into any rectangle (for painted cells).
  static void paint(QPainter& painter, const QRectF& rect, qreal radius, const QPalette& palette);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  qreal _radius;
};
