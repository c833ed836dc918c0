#include "ui/common/empty_state_view.h"

#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/common/app_palette.h"
#include "ui/common/symbol_icons.h"

EmptyStateView::EmptyStateView(const QString& symbol, const QString& title, const QString& description, QWidget* parent)
    : QWidget(parent), _symbol(symbol) {
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(8);
  layout->addStretch();
  _icon = new QLabel(this);
  _icon->setAlignment(Qt::AlignCenter);
  _title = new QLabel(this);
  _title->setTextFormat(Qt::PlainText);
  _title->setAlignment(Qt::AlignCenter);
  _title->setWordWrap(true);
  QFont titleFont = font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.45);
  titleFont.setWeight(QFont::Bold);
  _title->setFont(titleFont);
  _description = new QLabel(this);
  _description->setTextFormat(Qt::PlainText);
  _description->setAlignment(Qt::AlignCenter);
  _description->setWordWrap(true);
  layout->addWidget(_icon, 0, Qt::AlignHCenter);
  layout->addSpacing(4);
  // Full width, so that long texts wrap instead of being cut.
  layout->addWidget(_title);
  layout->addWidget(_description);
  layout->addStretch();
  setTitle(title);
  setDescription(description);
  updateColours();
}

void EmptyStateView::setTitle(const QString& title) { _title->setText(title); }
void EmptyStateView::setDescription(const QString& description) {
  _description->setText(description);
  _description->setVisible(!description.isEmpty());
}
QString EmptyStateView::title() const { return _title->text(); }
QString EmptyStateView::description() const { return _description->text(); }

void EmptyStateView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) updateColours();
}

void EmptyStateView::updateColours() {
  _icon->setPixmap(SymbolIcons::pixmap(_symbol, 44, SymbolRole::secondary, palette(), devicePixelRatioF()));
  QPalette secondary = palette();
  secondary.setColor(QPalette::WindowText, AppPalette::secondaryText(palette()));
  _description->setPalette(secondary);
}
