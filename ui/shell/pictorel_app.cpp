#include "ui/shell/pictorel_app.h"

#include <QAction>
#include <QApplication>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTimer>

#include "app/download/app_update_checker.h"
#include "app/stores/generated_image_store.h"
#include "app/platform/notification_service.h"
#include "app/platform/single_instance.h"
#include "app/stores/temporary_leftovers.h"
#include "ui/gallery/gallery_view.h"
#include "ui/gallery/gallery_viewer.h"
#include "app/platform/delete_all_data.h"
#include "ui/shell/settings_view.h"

PictorelApp::PictorelApp(QSettings& settings, PictorelAppOptions options, QObject* parent)
    : QObject(parent), _settings(settings), _options(std::move(options)), _updateChecker(AppUpdateChecker::shared()) {
  if (_options.instance) {
    // Only while no other instance can be writing them.
    if (_options.instance->isExclusive()) removeTemporaryLeftovers(defaultLeftoverFolders());
    connect(_options.instance, &SingleInstance::activationRequested, this, &PictorelApp::bringForward);
    connect(qApp, &QApplication::focusChanged, this, [this] {
      if (QWidget* active = QApplication::activeWindow()) _lastActiveWindow = active;
    });
  }
  // The image store (which clears leftovers and loads the gallery) and the
  // notification service exist before the view-model.
  if (!_options.modelDependencies.generatedImages) GeneratedImageStore::shared();
  if (!_options.modelDependencies.notifier) GenerationNotificationService::shared();
  if (_options.checkForUpdatesAtLaunch) {
    QTimer::singleShot(0, &_updateChecker, [checker = &_updateChecker] { checker->checkForUpdates(false); });
  }
  GenerationModelDependencies dependencies = _options.modelDependencies;
  dependencies.settings = &_settings;
  if (!dependencies.engineFactory) {
    const QString resources = _options.resourceDirectory;
    dependencies.engineFactory = [resources] { return makeBridgeEngine(resources); };
  }
  _model = std::make_unique<GenerationModel>(std::move(dependencies));
  if (!_options.windowDependencies.makeGallery) {
    _options.windowDependencies.makeGallery = [this](GenerationModel& model, QWidget* parent) -> QWidget* {
      GalleryViewDependencies gallery;
      gallery.settings = &_settings;
      return new GalleryView(model, gallery, parent);
    };
  }
  connect(&_updateChecker, &AppUpdateChecker::isCheckingChanged, this, &PictorelApp::refreshUpdateActions);
  // Quitting waits for a running generation to stop.
  connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { _model->shutDown(); });
}

PictorelApp::~PictorelApp() {
  for (const QPointer<MainWindow>& window : _windows) delete window.data();
  delete _settingsView.data();
  _model.reset();
}

QList<MainWindow*> PictorelApp::mainWindows() const {
  QList<MainWindow*> windows;
  for (const QPointer<MainWindow>& window : _windows) {
    if (window) windows.append(window.data());
  }
  return windows;
}

MainWindow* PictorelApp::openMainWindow() {
  auto* window = new MainWindow(*_model, _updateChecker, _options.windowDependencies);
  window->setAttribute(Qt::WA_DeleteOnClose);
  buildMenus(window, window->menuBar());
  _windows.append(window);
  window->show();
  return window;
}

SettingsView* PictorelApp::openSettings() {
  if (!_settingsView) {
    SettingsViewDependencies dependencies;
    dependencies.deleteAllData = [this] {
      GenerationNotifier* notifier = _options.modelDependencies.notifier;
      if (!notifier) notifier = &GenerationNotificationService::shared();
      DataDeletionOperations operations = defaultDataDeletionOperations();
      operations.removeNotifications = [notifier] { notifier->removePostedNotifications(); };
      const DataLocations locations = _options.dataLocations ? _options.dataLocations() : defaultDataLocations();
      return deleteAllData(locations, _settings, operations);
    };
    // Parentless, so it keeps the application running on its own.
    _settingsView = new SettingsView(*_model, std::move(dependencies));
    // Its own menus, so they stay at hand when it is the only window.
    auto* bar = new QMenuBar(_settingsView);
    _settingsView->layout()->setMenuBar(bar);
    buildMenus(_settingsView, bar);
  }
  _settingsView->show();
  _settingsView->raise();
  _settingsView->activateWindow();
  return _settingsView;
}

void PictorelApp::bringForward(const QString& activationToken) {
  QWidget* window = _lastActiveWindow;
  if (!window || !window->isVisible()) {
    const QList<MainWindow*> windows = mainWindows();
    window = windows.isEmpty() ? static_cast<QWidget*>(_settingsView.data()) : windows.constLast();
  }
  if (!window) window = openMainWindow();
  // On Wayland the desktop's token lets the window take the focus.
  if (!activationToken.isEmpty()) qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
  window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  window->show();
  window->raise();
  window->activateWindow();
}

QAction* PictorelApp::checkForUpdatesAction(QWidget* window) const {
  return window ? window->findChild<QAction*>(QStringLiteral("checkForUpdatesAction")) : nullptr;
}

void PictorelApp::buildMenus(QWidget* window, QMenuBar* bar) {
  QMenu* appMenu = bar->addMenu(QStringLiteral("Pictorel"));
  QAction* about = appMenu->addAction(QStringLiteral("About Pictorel"));
  connect(about, &QAction::triggered, window, [window] {
    QMessageBox::about(window, QStringLiteral("About Pictorel"),
                       QStringLiteral("Pictorel %1").arg(currentAppVersion()).toHtmlEscaped());
  });
  QAction* check = appMenu->addAction(QStringLiteral("Check for Updates…"));
  check->setObjectName(QStringLiteral("checkForUpdatesAction"));
  connect(check, &QAction::triggered, &_updateChecker, [this] { _updateChecker.checkForUpdates(true); });
  appMenu->addSeparator();
  QAction* settings = appMenu->addAction(QStringLiteral("Settings…"));
  settings->setObjectName(QStringLiteral("settingsAction"));
  settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  connect(settings, &QAction::triggered, this, [this] { openSettings(); });
  appMenu->addSeparator();
  QAction* quit = appMenu->addAction(QStringLiteral("Quit Pictorel"));
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  connect(quit, &QAction::triggered, qApp, &QApplication::closeAllWindows);

  QMenu* fileMenu = bar->addMenu(QStringLiteral("File"));
  QAction* newWindow = fileMenu->addAction(QStringLiteral("New Window"));
  newWindow->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
  connect(newWindow, &QAction::triggered, this, [this] { openMainWindow(); });
  QAction* close = fileMenu->addAction(QStringLiteral("Close Window"));
  close->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
  connect(close, &QAction::triggered, window, &QWidget::close);
  refreshUpdateActions();
}

void PictorelApp::refreshUpdateActions() {
  const bool checking = _updateChecker.isChecking();
  QList<QWidget*> windows;
  for (MainWindow* window : mainWindows()) windows.append(window);
  if (_settingsView) windows.append(_settingsView.data());
  for (QWidget* window : windows) {
    if (QAction* action = checkForUpdatesAction(window)) {
      action->setText(checking ? QStringLiteral("Checking for Updates…") : QStringLiteral("Check for Updates…"));
      action->setEnabled(!checking);
    }
  }
}
