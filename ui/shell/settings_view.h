// The Settings window: the checkpoint folder in use (choose another, or
// return to the downloaded one), deletion of all data, and a contact link.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class AlertBinding;
class GenerationModel;
class QLabel;
class QPushButton;
class QToolButton;

struct SettingsViewDependencies {
  // Removes everything; the message of the first failure, or nothing.
  std::function<std::optional<QString>()> deleteAllData;
  // Ends the application after a successful deletion.
  std::function<void()> quit;
  // Opens the contact link.
  std::function<void(const QUrl&)> openURL;
};

class SettingsView : public QWidget {
  Q_OBJECT
 public:
  SettingsView(GenerationModel& model, SettingsViewDependencies dependencies, QWidget* parent = nullptr);
  ~SettingsView() override;

  // The confirmed deletion: a running download and generation are stopped
  // first; the files go once the generation has ended.
  void deleteAllDataAndQuit();

  bool confirmsDataDeletion() const { return _confirmsDataDeletion; }
  void setConfirmsDataDeletion(bool value);
  std::optional<QString> deletionError() const { return _deletionError; }
  bool isDeleting() const { return _isDeleting; }

  static QString supportAddress();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();
  void runDeletion();
  void fitContent();

  GenerationModel& _model;
  SettingsViewDependencies _deps;
  bool _confirmsDataDeletion = false;
  std::optional<QString> _deletionError;
  bool _isDeleting = false;
  bool _waitingForGeneration = false;
  bool _placed = false;

  QPushButton* _folderButton = nullptr;
  QLabel* _folderName = nullptr;
  QToolButton* _resetButton = nullptr;
  QPushButton* _deleteButton = nullptr;
  AlertBinding* _confirmAlert = nullptr;
  AlertBinding* _errorAlert = nullptr;
};
