// The window of one alert, built from public widgets so that every text is
// plain: a bold title, an optional message that wraps into a readable
// column, and a row of buttons with roles. A click closes it and names the
// button; Escape answers as the escape button, and without one it is
// ignored. The default button has the focus when it opens.
#pragma once

#include <QDialog>
#include <QDialogButtonBox>
#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QString>

class QLabel;

class AlertDialog : public QDialog {
  Q_OBJECT
 public:
  explicit AlertDialog(QWidget* parent = nullptr);

  QString text() const;
  void setText(const QString& text);
  QString informativeText() const;
  void setInformativeText(const QString& text);
  // Always plain text.
  Qt::TextFormat textFormat() const { return Qt::PlainText; }

  QPushButton* addButton(const QString& text, QDialogButtonBox::ButtonRole role);
  QList<QAbstractButton*> buttons() const;
  QDialogButtonBox::ButtonRole buttonRole(QAbstractButton* button) const;
  QPushButton* defaultButton() const { return _defaultButton; }
  void setDefaultButton(QPushButton* button);
  QAbstractButton* escapeButton() const { return _escapeButton; }
  void setEscapeButton(QAbstractButton* button) { _escapeButton = button; }
  // The button that closed the dialog; none when it was closed otherwise.
  QAbstractButton* clickedButton() const { return _clickedButton; }

  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void clicked(QAbstractButton* button);

  QLabel* _title;
  QLabel* _message;
  QDialogButtonBox* _buttons;
  QPointer<QPushButton> _defaultButton;
  QPointer<QAbstractButton> _escapeButton;
  QPointer<QAbstractButton> _clickedButton;
};
