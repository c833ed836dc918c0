// The main window: the Create and Gallery workspaces behind a segmented
// control, the generation controls with their shortcuts, the error, LoRA
// and update alerts, and the model setup sheet.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QUrl>

#include <functional>

#include "app/records/records.h"
#include "ui/common/alert_binding.h"
#include "ui/common/segmented_control.h"
#include "ui/common/content_view_state.h"

class AppUpdateChecker;
class CreateCanvas;
class CreateSidebar;
class GenerationModel;
class ModelSetupView;
class QAbstractButton;
class QToolButton;
class UpdateCheckNotice;

// Builds the Gallery workspace; a GalleryView's hand-back of a picture's
// settings goes to reuseSettings.
using GalleryFactory = std::function<QWidget*(GenerationModel& model, QWidget* parent)>;

struct MainWindowDependencies {
  GalleryFactory makeGallery;  // empty: an empty page
  std::function<void(const QUrl&)> openURL;  // empty: the desktop's opener
};

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  MainWindow(GenerationModel& model, AppUpdateChecker& updateChecker, MainWindowDependencies dependencies = {},
             QWidget* parent = nullptr);
  ~MainWindow() override;

  ContentViewState& state() { return _state; }

  // "Reuse Settings" of the gallery: restore, then show Create.
  void reuseSettings(const GenerationMetadata& metadata);
  void savePNG();

  // The alert of one update notice.
  AlertContent updateAlert(const UpdateCheckNotice& notice);

  QAction* saveAction() const { return _saveAction; }
  QAction* cancelAction() const { return _cancelAction; }
  QAction* generateAction() const { return _generateAction; }
  QWidget* workspacePicker() const { return _picker; }
  CreateSidebar* sidebar() const;
  CreateCanvas* canvas() const;
  QWidget* gallery() const { return _gallery; }
  ModelSetupView* setupSheet() const;
  AlertBinding* errorAlert() const { return _errorAlert; }
  AlertBinding* incompatibleLoRAAlert() const { return _loraAlert; }
  AlertBinding* updateCheckAlert() const { return _updateAlert; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildToolbar();
  void buildAlerts();
  void showWorkspace();
  void refreshControls();
  void refreshAlerts();
  void refreshSheet();
  bool anyAlertShown() const;

  GenerationModel& _model;
  AppUpdateChecker& _updateChecker;
  MainWindowDependencies _deps;
  ContentViewState _state;

  QWidget* _toolbar = nullptr;
  SegmentedControl* _picker = nullptr;
  QAction* _saveAction = nullptr;
  QAction* _cancelAction = nullptr;
  QAction* _generateAction = nullptr;
  QToolButton* _generateButton = nullptr;
  QAction* _generateHolder = nullptr;

  QPointer<QWidget> _workspace;
  QPointer<CreateSidebar> _sidebar;
  QPointer<CreateCanvas> _canvas;
  QPointer<QWidget> _gallery;
  QPointer<ModelSetupView> _sheet;

  AlertBinding* _errorAlert = nullptr;
  AlertBinding* _loraAlert = nullptr;
  AlertBinding* _updateAlert = nullptr;
};
