#include "ui/common/info_button.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/common/plain_text.h"
#include "ui/common/symbol_icons.h"

namespace {
constexpr int kPopoverTextWidth = 260;
constexpr int kPopoverInset = 14;
}  // namespace

InfoButton::InfoButton(const QString& message, QWidget* parent) : QToolButton(parent) {
  setIcon(SymbolIcons::icon("info.circle", SymbolRole::secondary));
  setIconSize(QSize(14, 14));
  setAutoRaise(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setAccessibleName(QStringLiteral("More information"));
  setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 1px; background: transparent; }"));
  setMessage(message);
  connect(this, &QToolButton::clicked, this, &InfoButton::togglePopover);
}

// Popovers (the open one and closed ones not yet deleted) are children and go
// with the button; their "destroyed" signal must not reach it half-destroyed.
InfoButton::~InfoButton() {
  for (QFrame* popover : findChildren<QFrame*>(Qt::FindDirectChildrenOnly)) popover->disconnect(this);
}

void InfoButton::setMessage(const QString& message) {
  _message = message;
  setToolTip(PlainText::toolTip(message));
  if (_popover) {
    if (auto* label = _popover->findChild<QLabel*>()) label->setText(message);
  }
}

bool InfoButton::isPresented() const { return _popover && _popover->isVisible(); }

void InfoButton::togglePopover() {
  if (isPresented()) {
    _popover->close();
    return;
  }
  showPopover();
}

void InfoButton::showPopover() {
  auto* frame = new QFrame(this, Qt::Popup);
  frame->setAttribute(Qt::WA_DeleteOnClose);
  // A click on the button while open closes the popover and must not reopen it.
  frame->setAttribute(Qt::WA_NoMouseReplay);
  frame->setFrameShape(QFrame::StyledPanel);
  frame->setObjectName(QStringLiteral("infoPopover"));
  frame->setStyleSheet(QStringLiteral("QFrame#infoPopover { background: palette(base); border: 1px solid palette(mid); border-radius: 6px; }"));
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(kPopoverInset, kPopoverInset, kPopoverInset, kPopoverInset);
  auto* label = new QLabel(frame);
  PlainText::setLabelText(label, _message);
  label->setWordWrap(true);
  label->setFixedWidth(kPopoverTextWidth);
  label->setAlignment(Qt::AlignLeading | Qt::AlignTop);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 0.95);
  label->setFont(font);
  layout->addWidget(label);
  frame->adjustSize();

  QPoint below = mapToGlobal(QPoint(width() / 2 - frame->width() / 2, height() + 4));
  if (QScreen* screen = this->screen()) {
    const QRect available = screen->availableGeometry();
    below.setX(std::clamp(below.x(), available.left(), std::max(available.left(), available.right() - frame->width())));
  }
  frame->move(below);
  _popover = frame;
  connect(frame, &QObject::destroyed, this, [this] { Q_EMIT presentedChanged(false); });
  frame->show();
  Q_EMIT presentedChanged(true);
}
