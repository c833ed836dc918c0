// An alert shown while a condition holds: it opens when the condition turns
// true, follows its text while open, closes when the condition is cleared
// elsewhere, and runs its dismissal effect whenever it closes.
//
// Texts are plain (never rich text, never mnemonics). A `destructive`
// button is never the default button and never answers Return; the
// `cancel` button answers Escape.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

#include "ui/common/alert_dialog.h"

struct AlertButton {
  enum class Role { normal, cancel, destructive };
  QString text;
  Role role = Role::normal;
  std::function<void()> action;
  bool isDefault = false;  // answers Return (never for a destructive button)
};

struct AlertContent {
  QString title;
  QString message;  // may be empty
  QList<AlertButton> buttons;
  QString identity;  // a new identity while open presents a new alert
};

class AlertBinding : public QObject {
  Q_OBJECT
 public:
  AlertBinding(QWidget* parent, std::function<bool()> condition, std::function<AlertContent()> content,
               std::function<void()> onDismiss = {});
  ~AlertBinding() override;

  // Re-reads the condition; call on every change of what it depends on.
  void refresh();

  // While the gate says no, the alert waits (one alert of a window at a time).
  void setGate(std::function<bool()> gate) { _gate = std::move(gate); }

  bool isShown() const { return _box != nullptr; }
  AlertDialog* dialog() const { return _box; }

  // Builds the dialog of one content; `chosen` gets the index of the
  // button that closed it (-1 for none).
  static AlertDialog* makeDialog(QWidget* parent, const AlertContent& content,
                                 std::function<void(int buttonIndex)> chosen);

 Q_SIGNALS:
  void shown(AlertDialog* dialog);
  void closed();

 private:
  void open();
  void closeBox();
  void dismissed(int buttonIndex);

  QWidget* _parent;
  std::function<bool()> _condition;
  std::function<AlertContent()> _content;
  std::function<void()> _onDismiss;
  std::function<bool()> _gate;
  QPointer<AlertDialog> _box;
  AlertContent _shownContent;
  bool _closingQuietly = false;
  bool _inDismissal = false;
};
