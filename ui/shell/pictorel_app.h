// The application: its launch sequence (image store, notification service,
// the automatic update check, then the view-model), its main windows with
// the application menu and its one Settings window.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSettings>

#include <functional>
#include <memory>

#include "app/model/generation_model.h"
#include "app/platform/delete_all_data.h"
#include "ui/shell/main_window.h"

class AppUpdateChecker;
class QAction;
class QMenuBar;
class SettingsView;
class SingleInstance;

struct PictorelAppOptions {
  // The folder of the built-in image adapter; empty: next to the program.
  QString resourceDirectory;
  // Dependencies of the view-model beyond the settings and the engine.
  GenerationModelDependencies modelDependencies;
  MainWindowDependencies windowDependencies;
  // Runs the automatic update check at launch.
  bool checkForUpdatesAtLaunch = true;
  // What "Delete All Data…" removes; empty: the real places.
  std::function<DataLocations()> dataLocations;
  // This process's claim to be the one instance: its activation requests
  // bring a window forward, and when it keeps other instances out, the
  // leftovers of earlier runs are removed at launch. Empty: neither.
  SingleInstance* instance = nullptr;
};

class PictorelApp : public QObject {
  Q_OBJECT
 public:
  PictorelApp(QSettings& settings, PictorelAppOptions options = {}, QObject* parent = nullptr);
  ~PictorelApp() override;

  GenerationModel& model() { return *_model; }
  AppUpdateChecker& updateChecker() { return _updateChecker; }

  // A new main window (the first one at launch, more from "New Window").
  MainWindow* openMainWindow();
  // The Settings window, created on first use and raised afterwards.
  SettingsView* openSettings();

  QList<MainWindow*> mainWindows() const;
  // "Check for Updates…" of the application menu of `window` (a main
  // window or the Settings window, which carries the same menus).
  QAction* checkForUpdatesAction(QWidget* window) const;

 private:
  void buildMenus(QWidget* window, QMenuBar* bar);
  // Shows, raises and activates the window the user worked in last.
  void bringForward(const QString& activationToken);
  void refreshUpdateActions();

  QSettings& _settings;
  PictorelAppOptions _options;
  AppUpdateChecker& _updateChecker;
  std::unique_ptr<GenerationModel> _model;
  QList<QPointer<MainWindow>> _windows;
  QPointer<QWidget> _lastActiveWindow;
  QPointer<SettingsView> _settingsView;
};
