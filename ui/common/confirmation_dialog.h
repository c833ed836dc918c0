// Asking before a destructive action: a window-modal message box on the
// window that asks (so it belongs to that window and comes up over it), the
// texts shown as plain text, "Cancel" as the default and Escape button so a
// stray Return deletes nothing. Injected, so tests answer it themselves.
//
//   confirm(this, {"Delete this image?", "This permanently ...", "Delete"}, [](bool yes) { ... });
#pragma once

#include <QPointer>
#include <QString>

#include <functional>

class QWidget;

struct ConfirmationRequest {
  QString title;
  QString message;
  QString confirmLabel;  // the destructive button
  QString cancelLabel = QStringLiteral("Cancel");
};

// Shows the request over `parent`'s window and calls `done` once with the
// answer (false also when the box is closed any other way).
using ConfirmationPresenter =
    std::function<void(QWidget* parent, const ConfirmationRequest& request, std::function<void(bool confirmed)> done)>;

// The real presenter: a QMessageBox opened with open().
ConfirmationPresenter messageBoxConfirmation();
