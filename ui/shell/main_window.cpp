#include "ui/shell/main_window.h"

#include <QEvent>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QSplitter>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/download/app_update_checker.h"
#include "app/model/generation_model.h"
#include "ui/common/app_style.h"
#include "ui/common/segmented_control.h"
#include "ui/common/symbol_icons.h"
#include "ui/common/window_placement.h"
#include "ui/create/create_canvas.h"
#include "ui/create/create_format.h"
#include "ui/create/create_sidebar.h"
#include "ui/create/model_setup_view.h"
#include "ui/gallery/gallery_view.h"

MainWindow::MainWindow(GenerationModel& model, AppUpdateChecker& updateChecker, MainWindowDependencies dependencies,
                       QWidget* parent)
    : QMainWindow(parent), _model(model), _updateChecker(updateChecker), _deps(std::move(dependencies)) {
  if (!_deps.openURL) _deps.openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  setObjectName(QStringLiteral("mainWindow"));
  setWindowTitle(QStringLiteral("Pictorel"));
  // 1240 x 780 where the screen has room for it, never larger than the
  // screen, centred on it.
  setMinimumSize(760, 520);
  WindowPlacement::fitAndCentre(this, QSize(1240, 780), parent);

  buildToolbar();
  buildAlerts();

  connect(&_state, &ContentViewState::selectedTabChanged, this, &MainWindow::showWorkspace);
  connect(&_model, &GenerationModel::promptChanged, this, &MainWindow::refreshControls);
  connect(&_model, &GenerationModel::currentImageURLChanged, this, &MainWindow::refreshControls);
  connect(&_model, &GenerationModel::isGeneratingChanged, this, &MainWindow::refreshControls);
  connect(&_model, &GenerationModel::isCancellingChanged, this, &MainWindow::refreshControls);
  connect(&_model, &GenerationModel::addingLoRAsChanged, this, &MainWindow::refreshControls);
  connect(&_model, &GenerationModel::errorMessageChanged, this, &MainWindow::refreshAlerts);
  connect(&_model, &GenerationModel::incompatibleLoRAPathChanged, this, &MainWindow::refreshAlerts);
  connect(&_model, &GenerationModel::incompatibleLoRAReasonChanged, this, &MainWindow::refreshAlerts);
  connect(&_updateChecker, &AppUpdateChecker::noticeChanged, this, &MainWindow::refreshAlerts);
  connect(&_model, &GenerationModel::showModelSetupChanged, this, &MainWindow::refreshSheet);

  showWorkspace();
  refreshControls();
  // Alerts and the sheet appear once the window is up.
  QMetaObject::invokeMethod(this, [this] {
    refreshSheet();
    refreshAlerts();
  }, Qt::QueuedConnection);
}

MainWindow::~MainWindow() {
  if (_sheet) _sheet->disconnect(this);
}

void MainWindow::buildToolbar() {
  auto* toolbar = new QToolBar(QStringLiteral("Toolbar"), this);
  toolbar->setObjectName(QStringLiteral("mainToolbar"));
  toolbar->setMovable(false);
  toolbar->setFloatable(false);
  toolbar->setContextMenuPolicy(Qt::PreventContextMenu);
  toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  toolbar->setIconSize(QSize(16, 16));
  addToolBar(Qt::TopToolBarArea, toolbar);

  // The workspace picker sits centred on the toolbar, whatever the
  // generation controls at its end show.
  auto* space = new QWidget(toolbar);
  space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  space->setMinimumWidth(170);
  toolbar->addWidget(space);
  _picker = new SegmentedControl(QStringLiteral("Workspace"), toolbar);
  _picker->setObjectName(QStringLiteral("workspacePicker"));
  _picker->setFixedWidth(160);
  for (const auto& [text, tab] : {std::pair{QStringLiteral("Create"), ContentViewState::WorkspaceTab::create},
                                  std::pair{QStringLiteral("Gallery"), ContentViewState::WorkspaceTab::gallery}}) {
    _picker->addSegment(text, static_cast<int>(tab))->setObjectName(text + QStringLiteral("Segment"));
  }
  _picker->setCurrentId(static_cast<int>(_state.selectedTab()));
  connect(_picker, &SegmentedControl::idClicked, this,
          [this](int id) { _state.setSelectedTab(static_cast<ContentViewState::WorkspaceTab>(id)); });
  _picker->adjustSize();
  _picker->raise();
  toolbar->installEventFilter(this);
  _toolbar = toolbar;

  _saveAction = toolbar->addAction(SymbolIcons::icon(QStringLiteral("square.and.arrow.down")), QStringLiteral("Save as PNG"));
  _saveAction->setObjectName(QStringLiteral("saveAsPNGAction"));
  _saveAction->setToolTip(QStringLiteral("Save the current image as a PNG"));
  connect(_saveAction, &QAction::triggered, this, &MainWindow::savePNG);

  _cancelAction = toolbar->addAction(SymbolIcons::icon(QStringLiteral("xmark")), QStringLiteral("Cancel"));
  _cancelAction->setObjectName(QStringLiteral("cancelAction"));
  _cancelAction->setToolTip(QStringLiteral("Cancel generation"));
  _cancelAction->setShortcut(QKeySequence(Qt::Key_Escape));
  _cancelAction->setShortcutContext(Qt::WindowShortcut);
  connect(_cancelAction, &QAction::triggered, &_model, [this] { _model.cancelGeneration(); });

  _generateAction = new QAction(SymbolIcons::icon(QStringLiteral("wand.and.stars")), QStringLiteral("Generate"), this);
  _generateAction->setObjectName(QStringLiteral("generateAction"));
  _generateAction->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)});
  _generateAction->setShortcutContext(Qt::WindowShortcut);
  connect(_generateAction, &QAction::triggered, &_model, [this] { _model.generate(); });
  // The button mirrors the action itself instead of taking it as its
  // default action, which would copy the action's text into a tooltip.
  _generateButton = new QToolButton(toolbar);
  _generateButton->setObjectName(QStringLiteral("generateButton"));
  _generateButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  AppStyle::setProminent(_generateButton);
  connect(_generateButton, &QToolButton::clicked, _generateAction, &QAction::trigger);
  _generateHolder = toolbar->addWidget(_generateButton);
  // The same height on both workspaces, so the picker is never cut off.
  toolbar->setMinimumHeight(std::max(toolbar->sizeHint().height(), _picker->sizeHint().height() + 12));
  // The shortcut lives on the window so it works wherever the focus is.
  addAction(_generateAction);
}

void MainWindow::buildAlerts() {
  _errorAlert = new AlertBinding(
      this, [this] { return _model.errorMessage().has_value(); },
      [this] {
        return AlertContent{QStringLiteral("Couldn’t complete the action"),
                            _model.errorMessage().value_or(QStringLiteral("Unknown error")),
                            {{QStringLiteral("OK"), AlertButton::Role::cancel,
                              [this] { _model.setErrorMessage(std::nullopt); }, true}},
                            QStringLiteral("error")};
      },
      [this] { _model.setErrorMessage(std::nullopt); });
  const auto clearLoRA = [this] {
    _model.setIncompatibleLoRAPath(std::nullopt);
    _model.setIncompatibleLoRAReason(std::nullopt);
  };
  _loraAlert = new AlertBinding(
      this, [this] { return _model.incompatibleLoRAPath().has_value(); },
      [this, clearLoRA] {
        return AlertContent{
            QStringLiteral("Incompatible LoRA"),
            _model.incompatibleLoRAReason().value_or(
                QStringLiteral("This LoRA does not match the selected Vorn 2 checkpoint.")),
            {{QStringLiteral("Remove LoRA"), AlertButton::Role::destructive,
              [this, clearLoRA] {
                if (const auto path = _model.incompatibleLoRAPath()) {
                  QList<LoRAItem> loras = _model.loras();
                  if (loras.removeIf([&](const LoRAItem& item) { return item.path == *path; }) > 0) _model.setLoras(loras);
                }
                clearLoRA();
              }},
             {QStringLiteral("Keep"), AlertButton::Role::cancel, clearLoRA}},
            QStringLiteral("incompatible-lora")};
      },
      clearLoRA);
  _updateAlert = new AlertBinding(
      this, [this] { return _updateChecker.notice().has_value(); },
      [this] { return updateAlert(_updateChecker.notice().value_or(UpdateCheckNotice::unavailable())); },
      [this] { _updateChecker.setNotice(std::nullopt); });
  for (AlertBinding* binding : {_errorAlert, _loraAlert, _updateAlert}) {
    // One alert at a time, and none over the model setup sheet.
    binding->setGate([this, binding] { return binding->isShown() || (!anyAlertShown() && !_sheet); });
    connect(binding, &AlertBinding::closed, this, [this] { QMetaObject::invokeMethod(this, &MainWindow::refreshAlerts, Qt::QueuedConnection); });
  }
}

AlertContent MainWindow::updateAlert(const UpdateCheckNotice& notice) {
  switch (notice.kind()) {
    case UpdateCheckNotice::Kind::available:
      return AlertContent{QStringLiteral("A New Version Is Available"),
                          QStringLiteral("Pictorel %1 is available. You are using version %2.")
                              .arg(notice.version(), currentAppVersion()),
                          {{QStringLiteral("View Download"), AlertButton::Role::normal,
                            [this] { _deps.openURL(_updateChecker.downloadURL()); }, true},
                           {QStringLiteral("Later"), AlertButton::Role::cancel, {}}},
                          notice.id()};
    case UpdateCheckNotice::Kind::upToDate:
      return AlertContent{QStringLiteral("Pictorel Is Up to Date"),
                          QStringLiteral("You are using the latest version, %1.").arg(notice.version()),
                          {{QStringLiteral("OK"), AlertButton::Role::normal, {}, true}},
                          notice.id()};
    case UpdateCheckNotice::Kind::unavailable:
      break;
  }
  return AlertContent{QStringLiteral("Couldn’t Check for Updates"),
                      QStringLiteral("Pictorel couldn’t reach the update service. Your app is unaffected; try again later."),
                      {{QStringLiteral("OK"), AlertButton::Role::normal, {}, true}},
                      notice.id()};
}

bool MainWindow::anyAlertShown() const {
  return _errorAlert->isShown() || _loraAlert->isShown() || _updateAlert->isShown();
}

void MainWindow::refreshAlerts() {
  // In order: an operation failed, a LoRA does not fit, an update notice.
  for (AlertBinding* binding : {_errorAlert, _loraAlert, _updateAlert}) binding->refresh();
}

void MainWindow::refreshSheet() {
  if (_model.showModelSetup()) {
    if (_sheet) return;
    _sheet = new ModelSetupView(_model, _deps.openURL, this);
    connect(_sheet, &QDialog::finished, this, [this] {
      // The user dismissed the sheet where it allows that.
      if (_sheet) _sheet->deleteLater();
      _sheet = nullptr;
      if (_model.showModelSetup()) _model.setShowModelSetup(false);
      refreshAlerts();
    });
    WindowPlacement::centre(_sheet, this);
    _sheet->open();
    return;
  }
  if (!_sheet) return;
  ModelSetupView* sheet = _sheet;
  _sheet = nullptr;
  sheet->disconnect(this);
  sheet->QDialog::done(QDialog::Rejected);
  sheet->deleteLater();
  refreshAlerts();
}

void MainWindow::showWorkspace() {
  // Only the selected workspace exists; leaving one discards its view state.
  if (_workspace) {
    _workspace->hide();
    _workspace->deleteLater();
  }
  _sidebar = nullptr;
  _canvas = nullptr;
  _gallery = nullptr;
  const auto tab = _state.selectedTab();
  if (tab == ContentViewState::WorkspaceTab::create) {
    auto* split = new QSplitter(Qt::Horizontal, this);
    split->setObjectName(QStringLiteral("createWorkspace"));
    split->setChildrenCollapsible(false);
    _sidebar = new CreateSidebar(_model, _state, split);
    _canvas = new CreateCanvas(_model, _state, split);
    split->addWidget(_sidebar);
    split->addWidget(_canvas);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({350, std::max(400, width() - 350)});
    _workspace = split;
  } else {
    QWidget* gallery = nullptr;
    if (_deps.makeGallery) {
      gallery = _deps.makeGallery(_model, this);
    }
    if (auto* view = qobject_cast<GalleryView*>(gallery)) {
      connect(view, &GalleryView::reuseSettingsRequested, this, &MainWindow::reuseSettings);
    }
    if (!gallery) gallery = new QWidget(this);
    gallery->setObjectName(gallery->objectName().isEmpty() ? QStringLiteral("galleryWorkspace") : gallery->objectName());
    _gallery = gallery;
    _workspace = gallery;
  }
  setCentralWidget(_workspace);
  _picker->setCurrentId(static_cast<int>(tab));
  refreshControls();
}

void MainWindow::refreshControls() {
  const bool create = _state.selectedTab() == ContentViewState::WorkspaceTab::create;
  const bool generating = _model.isGenerating();
  const bool cancelling = _model.isCancelling();
  _saveAction->setVisible(create);
  _saveAction->setEnabled(_model.currentImageURL().has_value() && !generating);
  _cancelAction->setVisible(create && generating);
  _cancelAction->setEnabled(!cancelling);
  _cancelAction->setText(cancelling ? QStringLiteral("Cancelling…") : QStringLiteral("Cancel"));
  _generateAction->setVisible(create);
  _generateAction->setEnabled(!generating && !isBlank(_model.prompt()) && !_model.isAddingLoRAs());
  _generateAction->setText(generating ? QStringLiteral("Generating…") : QStringLiteral("Generate"));
  _generateAction->setIcon(SymbolIcons::icon(generating ? QStringLiteral("sparkles") : QStringLiteral("wand.and.stars"),
                                             SymbolRole::onAccent));
  _generateButton->setText(_generateAction->text());
  _generateButton->setIcon(_generateAction->icon());
  // The toolbar hands the holder's enabled state to the button whenever the
  // holder changes (shown again after the Gallery, for one), so the holder
  // carries the action's state.
  _generateHolder->setEnabled(_generateAction->isEnabled());
  _generateButton->setEnabled(_generateAction->isEnabled());
  _generateHolder->setVisible(create);
}

void MainWindow::reuseSettings(const GenerationMetadata& metadata) {
  _model.restoreSettings(metadata);
  _state.setSelectedTab(ContentViewState::WorkspaceTab::create);
}

void MainWindow::savePNG() { _model.exportCurrentImage(); }

CreateSidebar* MainWindow::sidebar() const { return _sidebar; }
CreateCanvas* MainWindow::canvas() const { return _canvas; }
ModelSetupView* MainWindow::setupSheet() const { return _sheet; }

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _toolbar && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest ||
                              event->type() == QEvent::Show)) {
    const QSize size = _picker->sizeHint().expandedTo(QSize(160, 0));
    _picker->setGeometry((_toolbar->width() - 160) / 2, (_toolbar->height() - size.height()) / 2, 160, size.height());
    _picker->raise();
  }
  return QMainWindow::eventFilter(watched, event);
}
