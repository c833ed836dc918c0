// A small information symbol: its message as the tooltip and, on a click,
// in a popover below it (260 points wide, wrapping). A second click closes
// the popover; clicking elsewhere closes it too.
//
//   auto* info = new InfoButton("Adjusts the gallery grid only.", parent);
//   headerLayout->addWidget(info);
#pragma once

#include <QPointer>
#include <QFrame>
#include <QToolButton>

class QLabel;

class InfoButton : public QToolButton {
  Q_OBJECT
 public:
  explicit InfoButton(const QString& message, QWidget* parent = nullptr);
  ~InfoButton() override;

  QString message() const { return _message; }
  void setMessage(const QString& message);
  bool isPresented() const;
  // The popover (exists while presented; for tests and screenshots).
  QFrame* popover() const { return _popover; }

 Q_SIGNALS:
  void presentedChanged(bool presented);

 private:
  void togglePopover();
  void showPopover();

  QString _message;
  QPointer<QFrame> _popover;
};
