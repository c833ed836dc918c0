// The model setup sheet: the model's terms, the consent button, and the
// checkpoint download with progress, speed, remaining time and its error.
// It cannot be dismissed while the download runs (only "Cancel" closes it),
// and Return never gives consent.
#pragma once

#include <QDialog>
#include <QUrl>

#include <functional>

class GenerationModel;
class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

class ModelSetupView : public QDialog {
  Q_OBJECT
 public:
  ModelSetupView(GenerationModel& model, std::function<void(const QUrl&)> openURL = {}, QWidget* parent = nullptr);

  static QUrl licenseURL();
  static QUrl acceptableUsePolicyURL();

  // Interactive dismissal (Escape, the window's close button).
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void refresh();

  GenerationModel& _model;
  std::function<void(const QUrl&)> _openURL;
  QWidget* _progressBlock = nullptr;
  QProgressBar* _bar = nullptr;
  QLabel* _status = nullptr;
  QLabel* _speed = nullptr;
  QLabel* _percent = nullptr;
  QLabel* _eta = nullptr;
  QWidget* _errorRow = nullptr;
  QLabel* _error = nullptr;
  QPushButton* _cancelButton = nullptr;
  QPushButton* _mainButton = nullptr;
};
