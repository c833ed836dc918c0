#include "ui/common/glass_panel.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "ui/common/app_palette.h"

GlassPanel::GlassPanel(qreal cornerRadius, QWidget* parent) : QWidget(parent), _radius(cornerRadius) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAutoFillBackground(false);
}

void GlassPanel::paint(QPainter& painter, const QRectF& rect, qreal radius, const QPalette& palette) {
  const QRectF r = rect.adjusted(0.5, 0.5, -0.5, -0.5);
  const qreal effective = radius < 0 ? r.height() / 2 : std::min(radius, std::min(r.width(), r.height()) / 2);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(r, effective, effective);
  painter.fillPath(path, AppPalette::glassFill(palette));
  painter.setPen(QPen(AppPalette::glassStroke(palette), 1));
  painter.drawPath(path);
  painter.restore();
}

void GlassPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint(painter, rect(), _radius, palette());
}
