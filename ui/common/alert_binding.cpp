/*
 * Turns a condition and a content callback into at most one open dialog. refresh() compares the
 * condition with the dialog on show and opens, updates or closes it. A user's answer comes back
 * through the dialog's finished signal to dismissed(), which runs the button's action, then the
 * dismissal effect, and queues another refresh(). A close made by refresh() takes the same signal
 * path, but _closingQuietly stops it before any action or effect runs.
 */
#include "ui/common/alert_binding.h"

#include "ui/common/plain_text.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QTimer>

AlertDialog* AlertBinding::makeDialog(QWidget* parent, const AlertContent& content, std::function<void(int)> chosen) {
  auto* box = new AlertDialog(parent);
  box->setWindowTitle(content.title);
  box->setText(content.title);
  box->setInformativeText(content.message);
  QList<QPushButton*> buttons;
  QPushButton* cancelButton = nullptr;
  QPushButton* defaultButton = nullptr;
  for (const AlertButton& entry : content.buttons) {
    QDialogButtonBox::ButtonRole role = QDialogButtonBox::AcceptRole;
    if (entry.role == AlertButton::Role::cancel) role = QDialogButtonBox::RejectRole;
    if (entry.role == AlertButton::Role::destructive) role = QDialogButtonBox::DestructiveRole;
    QPushButton* button = box->addButton(PlainText::actionText(entry.text), role);
    // The name keeps the unprocessed text, so a button can be looked up by it whatever
    // actionText() does to the label.
    button->setObjectName(entry.text);
    if (entry.role == AlertButton::Role::destructive) {
      // A focused destructive button must not answer Return either.
      button->setAutoDefault(false);
    }
    // The first cancel button is kept, whereas among several entries marked as default the last
    // one wins.
    if (entry.role == AlertButton::Role::cancel && !cancelButton) cancelButton = button;
    if (entry.isDefault && entry.role != AlertButton::Role::destructive) defaultButton = button;
    buttons.append(button);
  }
  const bool hasDestructive = std::any_of(content.buttons.begin(), content.buttons.end(),
                                          [](const AlertButton& b) { return b.role == AlertButton::Role::destructive; });
  // With "Delete" and "Cancel" and no marked default, Return answers Cancel.
  if (!defaultButton && hasDestructive) defaultButton = cancelButton;
  if (!defaultButton && buttons.size() == 1) defaultButton = buttons.first();
  if (defaultButton) {
    box->setDefaultButton(defaultButton);
  } else {
    // QDialog lets a focused auto-default button answer Return, so without a default this is
    // switched off for every button.
    for (QPushButton* button : buttons) button->setAutoDefault(false);
  }
  if (cancelButton) box->setEscapeButton(cancelButton);
  else if (buttons.size() == 1) box->setEscapeButton(buttons.first());
  // The list was filled in the order of content.buttons, so an index in one is valid in the other.
  // With no clicked button the search yields -1.
  QObject::connect(box, &QDialog::finished, box, [box, buttons, chosen](int) {
    const int index = static_cast<int>(buttons.indexOf(qobject_cast<QPushButton*>(box->clickedButton())));
    if (chosen) chosen(index);
  });
  return box;
}

AlertBinding::AlertBinding(QWidget* parent, std::function<bool()> condition, std::function<AlertContent()> content,
                           std::function<void()> onDismiss)
    : QObject(parent),
      _parent(parent),
      _condition(std::move(condition)),
      _content(std::move(content)),
      _onDismiss(std::move(onDismiss)) {}

AlertBinding::~AlertBinding() {
  if (_box) {
    _closingQuietly = true;
    _box->disconnect(this);
    delete _box;
  }
}

void AlertBinding::refresh() {
  // While an action runs, _box is already null and the condition may still hold, so a refresh()
  // from inside it would open the alert again and overwrite the content whose action is running.
  if (_inDismissal) return;
  const bool holds = _condition();
  if (!holds) {
    closeBox();
    return;
  }
  const AlertContent content = _content();
  if (_box && content.identity != _shownContent.identity) closeBox();
  if (!_box) {
    // The gate is asked only before opening; an alert already on show stays. A held-back alert
    // needs another refresh() once the gate allows it.
    if (_gate && !_gate()) return;
    _shownContent = content;
    open();
    return;
  }
  // Same alert, live text.
  if (content.message != _shownContent.message) {
    _box->setInformativeText(content.message);
    _shownContent.message = content.message;
  }
}

void AlertBinding::open() {
  _box = makeDialog(_parent, _shownContent, [this](int index) { dismissed(index); });
  _box->open();
  Q_EMIT shown(_box);
}

void AlertBinding::closeBox() {
  if (!_box) return;
  AlertDialog* box = _box;
  // Cleared first because done() emits finished synchronously, and handlers must already see the
  // alert as gone.
  _box = nullptr;
  _closingQuietly = true;
  box->done(QDialog::Rejected);
  _closingQuietly = false;
  box->deleteLater();
  Q_EMIT closed();
}

void AlertBinding::dismissed(int index) {
  if (_closingQuietly) return;
  AlertDialog* box = _box;
  _box = nullptr;
  _inDismissal = true;
  if (index >= 0 && index < _shownContent.buttons.size() && _shownContent.buttons[index].action) {
    _shownContent.buttons[index].action();
  }
  if (_onDismiss) _onDismiss();
  _inDismissal = false;
  if (box) box->deleteLater();
  // A condition set again by the dismissal presents the next alert.
  QTimer::singleShot(0, this, &AlertBinding::refresh);
  Q_EMIT closed();
}
