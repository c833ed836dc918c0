#include "ui/common/confirmation_dialog.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

ConfirmationPresenter messageBoxConfirmation() {
  return [](QWidget* parent, const ConfirmationRequest& request, std::function<void(bool)> done) {
    QWidget* window = parent ? parent->window() : nullptr;
    auto* box = new QMessageBox(window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    box->setIcon(QMessageBox::Warning);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(request.title);
    box->setText(request.title);
    box->setInformativeText(request.message);
    // Wide enough that a sentence reads in one or two lines.
    for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"}) {
      if (auto* label = box->findChild<QLabel*>(QLatin1String(name))) label->setMinimumWidth(300);
    }
    QPushButton* confirm = box->addButton(request.confirmLabel, QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(request.cancelLabel, QMessageBox::RejectRole);
    confirm->setAutoDefault(false);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    auto answered = std::make_shared<bool>(false);
    QObject::connect(box, &QMessageBox::buttonClicked, box, [done, confirm, answered](QAbstractButton* button) {
      if (*answered) return;
      *answered = true;
      if (done) done(button == confirm);
    });
    QObject::connect(box, &QObject::destroyed, [done, answered] {
      if (*answered) return;
      *answered = true;
      if (done) done(false);
    });
    box->open();
  };
}
