/*
 * Shows a bold title, an optional message and a row of buttons, and records which button closed
 * it. Clicks arrive from the button box in clicked(), which stores the button and finishes the
 * dialog; Escape and closing the window are routed through reject() into a click on the escape
 * button, so both ways end alike. Title and message also serve as accessible name and description.
 */
#include "ui/common/alert_dialog.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Wide enough that a sentence reads in one or two lines.
constexpr int kTextWidth = 340;

QLabel* plainLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setMinimumWidth(kTextWidth);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

// Assistive technologies meet an alert, named by its title and described by
// its message, as they would a system alert.
QAccessibleInterface* alertAccessible(const QString& className, QObject* object) {
  if (className == QLatin1String("AlertDialog") && object && object->isWidgetType()) {
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::AlertMessage);
  }
  // Null lets Qt go on to its other accessibility factories.
  return nullptr;
}

}  // namespace

AlertDialog::AlertDialog(QWidget* parent) : QDialog(parent) {
  // A static initialiser runs once per process, so the factory is not installed again for each
  // dialog. The comma expression supplies the value, as installFactory() returns nothing.
  static const bool accessibleInstalled = (QAccessible::installFactory(alertAccessible), true);
  Q_UNUSED(accessibleInstalled);
  setObjectName(QStringLiteral("alertDialog"));
  auto* layout = new QVBoxLayout(this);
  // The dialog follows its size hint, so it grows or shrinks when the message changes, appears or
  // disappears.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->setSpacing(10);
  _title = plainLabel(this);
  _title->setObjectName(QStringLiteral("alertTitle"));
  QFont bold = _title->font();
  bold.setBold(true);
  _title->setFont(bold);
  layout->addWidget(_title);
  _message = plainLabel(this);
  _message->setObjectName(QStringLiteral("alertMessage"));
  _message->hide();
  layout->addWidget(_message);
  layout->addSpacing(6);
  _buttons = new QDialogButtonBox(this);
  layout->addWidget(_buttons);
  connect(_buttons, &QDialogButtonBox::clicked, this, &AlertDialog::clicked);
}

QString AlertDialog::text() const { return _title->text(); }

void AlertDialog::setText(const QString& text) {
  _title->setText(text);
  setAccessibleName(text);
}

QString AlertDialog::informativeText() const { return _message->text(); }

void AlertDialog::setInformativeText(const QString& text) {
  _message->setText(text);
  setAccessibleDescription(text);
  _message->setVisible(!text.isEmpty());
}

QPushButton* AlertDialog::addButton(const QString& text, QDialogButtonBox::ButtonRole role) {
  return _buttons->addButton(text, role);
}

QList<QAbstractButton*> AlertDialog::buttons() const { return _buttons->buttons(); }

QDialogButtonBox::ButtonRole AlertDialog::buttonRole(QAbstractButton* button) const {
  return _buttons->buttonRole(button);
}

void AlertDialog::setDefaultButton(QPushButton* button) {
  _defaultButton = button;
  if (button) button->setDefault(true);
}

void AlertDialog::clicked(QAbstractButton* button) {
  // Only the first click on a visible dialog counts; a second one can't replace the answer while
  // it closes.
  if (!isVisible() || _clickedButton) return;
  // Stored before done(), because handlers of finished read it.
  _clickedButton = button;
  // Cancel and destructive buttons both give Rejected, so callers that must tell them apart need
  // the clicked button, not the result code.
  done(_buttons->buttonRole(button) == QDialogButtonBox::AcceptRole ? QDialog::Accepted : QDialog::Rejected);
}

void AlertDialog::reject() {
  // Escape (or a close of the window) answers as the escape button; without
  // one the alert stays.
  if (_escapeButton && isVisible() && !_clickedButton) _escapeButton->click();
}

void AlertDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Focus is set once the base class has handled the show, so its own focus choice doesn't replace
  // this one.
  if (_defaultButton) _defaultButton->setFocus(Qt::OtherFocusReason);
}
