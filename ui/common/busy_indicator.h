// A small spinning arc (the stand-in for the platform's progress spinner),
// as a widget and as a paint function for painted cells.
#pragma once

#include <QWidget>

class QTimer;

class BusyIndicator : public QWidget {
  Q_OBJECT
 public:
  explicit BusyIndicator(int diameter = 16, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  // Paints the arc at `angle` degrees into `rect`.
  static void paint(QPainter& painter, const QRectF& rect, int angle, const QColor& color);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int _diameter;
  int _angle = 0;
  QTimer* _timer;
};
