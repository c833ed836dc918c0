#include "ui/common/busy_indicator.h"

#include <QPainter>
#include <QTimer>

#include "ui/common/animation_switch.h"
#include "ui/common/app_palette.h"

BusyIndicator::BusyIndicator(int diameter, QWidget* parent) : QWidget(parent), _diameter(diameter) {
  _timer = new QTimer(this);
  _timer->setInterval(50);
  connect(_timer, &QTimer::timeout, this, [this] {
    _angle = (_angle + 30) % 360;
    update();
  });
  setFixedSize(sizeHint());
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

QSize BusyIndicator::sizeHint() const { return QSize(_diameter, _diameter); }

void BusyIndicator::paint(QPainter& painter, const QRectF& rect, int angle, const QColor& color) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal pen = std::max<qreal>(1.5, rect.width() / 9.0);
  const QRectF r = rect.adjusted(pen, pen, -pen, -pen);
  QColor faint = color;
  faint.setAlphaF(color.alphaF() * 0.25);
  painter.setPen(QPen(faint, pen, Qt::SolidLine, Qt::RoundCap));
  painter.drawEllipse(r);
  painter.setPen(QPen(color, pen, Qt::SolidLine, Qt::RoundCap));
  painter.drawArc(r, -angle * 16, 100 * 16);
  painter.restore();
}

void BusyIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint(painter, QRectF(rect()), _angle, AppPalette::secondaryText(palette()));
}

void BusyIndicator::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (AnimationSwitch::animationsEnabled()) _timer->start();
}

void BusyIndicator::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  _timer->stop();
}
