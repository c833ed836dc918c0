#include "ui/gallery/zoom_status_control.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/common/app_palette.h"
#include "ui/common/display_format.h"
#include "ui/common/symbol_icons.h"

namespace {

QToolButton* makeButton(QWidget* parent, const QString& toolTip, QSize size) {
  auto* button = new QToolButton(parent);
  button->setAutoRaise(true);
  button->setToolTip(toolTip);
  button->setFixedSize(size);
  button->setFocusPolicy(Qt::TabFocus);
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(QStringLiteral(
      "QToolButton { border: none; background: transparent; padding: 0; }"
      "QToolButton:hover { background: palette(midlight); border-radius: 5px; }"
      "QToolButton:pressed { background: palette(dark); border-radius: 5px; }"));
  return button;
}

QFrame* makeDivider(QWidget* parent) {
  auto* divider = new QFrame(parent);
  divider->setObjectName(QStringLiteral("pillDivider"));
  divider->setFixedSize(1, 16);
  divider->setAutoFillBackground(true);
  return divider;
}

}  // namespace

ZoomStatusControl::ZoomStatusControl(QWidget* parent) : GlassPanel(16, parent) {
  QFont caption = font();
  caption.setPixelSize(11);
  setFont(caption);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(11, 9, 11, 9);
  column->setSpacing(7);

  auto* labelRow = new QHBoxLayout;
  labelRow->setSpacing(4);
  labelRow->setContentsMargins(0, 0, 0, 0);
  _icon = new QLabel(this);
  _icon->setFixedSize(13, 13);
  _label = new QLabel(this);
  _label->setTextFormat(Qt::PlainText);
  labelRow->addStretch();
  labelRow->addWidget(_icon);
  labelRow->addWidget(_label);
  labelRow->addStretch();
  column->addLayout(labelRow);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(0);
  buttons->setContentsMargins(0, 0, 0, 0);
  _zoomIn = makeButton(this, QStringLiteral("Zoom in"), QSize(34, 18));
  _zoomIn->setAccessibleName(QStringLiteral("Zoom in"));
  _actualSize = makeButton(this, QStringLiteral("Zoom to 100%"), QSize(48, 18));
  _actualSize->setText(QStringLiteral("1:1"));
  QFont semibold = caption;
  semibold.setWeight(QFont::DemiBold);
  _actualSize->setFont(semibold);
  _zoomOut = makeButton(this, QStringLiteral("Zoom out"), QSize(34, 18));
  _zoomOut->setAccessibleName(QStringLiteral("Zoom out"));
  buttons->addStretch();
  buttons->addWidget(_zoomIn);
  buttons->addWidget(makeDivider(this));
  buttons->addWidget(_actualSize);
  buttons->addWidget(makeDivider(this));
  buttons->addWidget(_zoomOut);
  buttons->addStretch();
  column->addLayout(buttons);

  connect(_zoomIn, &QToolButton::clicked, this, &ZoomStatusControl::zoomInClicked);
  connect(_actualSize, &QToolButton::clicked, this, &ZoomStatusControl::zoomToActualSizeClicked);
  connect(_zoomOut, &QToolButton::clicked, this, &ZoomStatusControl::zoomOutClicked);

  updateIcons();
  setZoomLevel(1.0);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QString ZoomStatusControl::labelText(double zoomLevel) {
  return QStringLiteral("Pinch to zoom \u00B7 ") + DisplayFormat::percent(zoomLevel);
}

QString ZoomStatusControl::text() const { return _label->text(); }

void ZoomStatusControl::setZoomLevel(double zoomLevel) {
  _zoomLevel = zoomLevel;
  _label->setText(labelText(zoomLevel));
  adjustSize();
}

void ZoomStatusControl::changeEvent(QEvent* event) {
  GlassPanel::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) updateIcons();
}

void ZoomStatusControl::updateIcons() {
  for (auto* divider : findChildren<QFrame*>(QStringLiteral("pillDivider"))) {
    QPalette palette = divider->palette();
    QColor line = AppPalette::secondaryText(this->palette());
    line.setAlpha(90);
    palette.setColor(QPalette::Window, line);
    divider->setPalette(palette);
  }
  QPalette secondary = palette();
  secondary.setColor(QPalette::WindowText, AppPalette::secondaryText(palette()));
  _label->setPalette(secondary);
  _icon->setPixmap(SymbolIcons::pixmap("hand.pinch", 13, SymbolRole::secondary, palette(), devicePixelRatioF()));
  _zoomIn->setIcon(SymbolIcons::icon("plus"));
  _zoomIn->setIconSize(QSize(13, 13));  // odd, so the one-pixel strokes fall on whole pixels
  _zoomOut->setIcon(SymbolIcons::icon("minus"));
  _zoomOut->setIconSize(QSize(13, 13));
}
