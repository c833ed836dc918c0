#include "ui/shell/settings_view.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/model/generation_model.h"
#include "ui/create/create_format.h"
#include "ui/common/app_palette.h"
#include "ui/common/info_button.h"
#include "ui/common/plain_text.h"
#include "ui/common/symbol_icons.h"
#include "ui/common/window_placement.h"
#include "ui/common/alert_binding.h"

namespace {

QLabel* wrappedSecondaryText(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

}  // namespace

QString SettingsView::supportAddress() { return QStringLiteral("support@tolvane.com"); }

SettingsView::SettingsView(GenerationModel& model, SettingsViewDependencies dependencies, QWidget* parent)
    : QWidget(parent), _model(model), _deps(std::move(dependencies)) {
  if (!_deps.quit) _deps.quit = [] { QCoreApplication::quit(); };
  if (!_deps.openURL) _deps.openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  setWindowTitle(QStringLiteral("Settings"));
  setObjectName(QStringLiteral("settingsView"));
  // Escape, Ctrl+W and the platform's other close keys close the window.
  auto* closeWindow = new QAction(this);
  QList<QKeySequence> closeKeys{QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)};
  for (const QKeySequence& keys : QKeySequence::keyBindings(QKeySequence::Close)) {
    if (!closeKeys.contains(keys)) closeKeys << keys;
  }
  closeWindow->setShortcuts(closeKeys);
  closeWindow->setShortcutContext(Qt::WindowShortcut);
  addAction(closeWindow);
  connect(closeWindow, &QAction::triggered, this, &QWidget::close);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(14);

  // Model.
  auto* modelBox = new QGroupBox(QStringLiteral("Model"), this);
  auto* modelLayout = new QVBoxLayout(modelBox);
  modelLayout->setSpacing(10);
  modelLayout->addWidget(wrappedSecondaryText(
      QStringLiteral("Choose a compatible Vorn 2 MLX checkpoint. Reset returns to the Vorn 2 Brisk Q8 model "
                     "downloaded by the app."),
      modelBox));
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  _folderButton = new QPushButton(modelBox);
  _folderButton->setObjectName(QStringLiteral("modelFolderButton"));
  auto* folderLayout = new QHBoxLayout(_folderButton);
  // The chevron keeps 4 points on each side; the row's own margin is on the left.
  folderLayout->setContentsMargins(8, 4, 0, 4);
  auto* drive = new QLabel(_folderButton);
  drive->setPixmap(SymbolIcons::icon(QStringLiteral("internaldrive")).pixmap(16, 16));
  _folderName = new QLabel(_folderButton);
  _folderName->setTextFormat(Qt::PlainText);
  _folderName->setObjectName(QStringLiteral("modelFolderName"));
  auto* chevron = new QLabel(_folderButton);
  chevron->setObjectName(QStringLiteral("folderChevron"));
  chevron->setPixmap(SymbolIcons::pixmap(QStringLiteral("chevron.right"), 10, SymbolRole::secondary, palette(),
                                         devicePixelRatioF()));
  chevron->setContentsMargins(4, 0, 4, 0);
  folderLayout->addWidget(drive);
  folderLayout->addWidget(_folderName, 1);
  folderLayout->addWidget(chevron);
  _folderButton->setMinimumHeight(30);
  _folderButton->setMinimumWidth(260);
  connect(_folderButton, &QPushButton::clicked, &_model, [this] { _model.chooseModelFolder(); });
  _resetButton = new QToolButton(modelBox);
  _resetButton->setObjectName(QStringLiteral("resetModelButton"));
  _resetButton->setIcon(SymbolIcons::icon(QStringLiteral("arrow.counterclockwise")));
  _resetButton->setToolTip(QStringLiteral("Reset to the model downloaded by Vorn 2"));
  _resetButton->setAccessibleName(QStringLiteral("Reset to the model downloaded by Vorn 2"));
  _resetButton->setMinimumHeight(30);
  connect(_resetButton, &QToolButton::clicked, &_model, [this] { _model.useDefaultModel(); });
  buttons->addWidget(_folderButton);
  buttons->addWidget(_resetButton);
  buttons->addStretch(1);
  modelLayout->addLayout(buttons);
  layout->addWidget(modelBox);

  // Data.
  auto* dataBox = new QGroupBox(QStringLiteral("Data"), this);
  auto* dataLayout = new QVBoxLayout(dataBox);
  dataLayout->setSpacing(12);
  dataLayout->addWidget(wrappedSecondaryText(
      QStringLiteral("Delete all Pictorel data from this computer, including settings, prompt history, generated images "
                     "and metadata, imported LoRAs and presets, and the model downloaded by Pictorel."),
      dataBox));
  _deleteButton = new QPushButton(QStringLiteral("Delete All Data…"), dataBox);
  _deleteButton->setObjectName(QStringLiteral("deleteAllDataButton"));
  _deleteButton->setAutoDefault(false);
  AppPalette::useTextColour(_deleteButton, AppPalette::destructive(palette()));
  connect(_deleteButton, &QPushButton::clicked, this, [this] { setConfirmsDataDeletion(true); });
  auto* deleteRow = new QHBoxLayout;
  deleteRow->addWidget(_deleteButton);
  deleteRow->addStretch(1);
  dataLayout->addLayout(deleteRow);
  layout->addWidget(dataBox);

  // Support.
  auto* supportBox = new QGroupBox(QStringLiteral("Support"), this);
  auto* supportLayout = new QHBoxLayout(supportBox);
  auto* contact = new QLabel(QStringLiteral("Contact"), supportBox);
  auto* link = new QPushButton(supportAddress(), supportBox);
  link->setObjectName(QStringLiteral("contactLink"));
  link->setFlat(true);
  link->setAutoDefault(false);
  link->setCursor(Qt::PointingHandCursor);
  link->setStyleSheet(QStringLiteral("QPushButton { color: palette(link); text-align: right; }"));
  connect(link, &QPushButton::clicked, this,
          [this] { _deps.openURL(QUrl(QStringLiteral("mailto:") + supportAddress())); });
  supportLayout->addWidget(contact);
  supportLayout->addStretch(1);
  supportLayout->addWidget(link);
  layout->addWidget(supportBox);

  fitContent();

  _confirmAlert = new AlertBinding(
      this, [this] { return _confirmsDataDeletion; },
      [this] {
        return AlertContent{
            QStringLiteral("Delete all Pictorel data?"),
            QStringLiteral("This permanently deletes Pictorel’s settings, saved prompts, generated images and "
                           "metadata, imported LoRAs and presets, and its downloaded model. Pictorel will quit when "
                           "deletion is complete. This cannot be undone."),
            {{QStringLiteral("Cancel"), AlertButton::Role::cancel, {}},
             {QStringLiteral("Delete All Data"), AlertButton::Role::destructive, [this] { deleteAllDataAndQuit(); }}},
            QStringLiteral("delete-all-data")};
      },
      [this] { setConfirmsDataDeletion(false); });
  _errorAlert = new AlertBinding(
      this, [this] { return _deletionError.has_value(); },
      [this] {
        return AlertContent{QStringLiteral("Data couldn’t be deleted"),
                            _deletionError.value_or(QStringLiteral("Unknown error")),
                            {{QStringLiteral("OK"), AlertButton::Role::cancel, [this] { _deletionError.reset(); }}},
                            QStringLiteral("deletion-error")};
      },
      [this] { _deletionError.reset(); });

  connect(&_model, &GenerationModel::modelPathChanged, this, &SettingsView::refresh);
  connect(&_model, &GenerationModel::isGeneratingChanged, this, &SettingsView::refresh);
  refresh();
}

SettingsView::~SettingsView() = default;

void SettingsView::setConfirmsDataDeletion(bool value) {
  if (_confirmsDataDeletion == value) return;
  _confirmsDataDeletion = value;
  _confirmAlert->refresh();
}

void SettingsView::fitContent() {
  // 500 wide, as high as the content (and a menu bar added later) needs.
  setFixedSize(500, layout()->totalHeightForWidth(500));
}

void SettingsView::showEvent(QShowEvent* event) {
  fitContent();
  // The first time, centred on the window it was opened from; later
  // openings keep the place the user left it at.
  if (!_placed && !event->spontaneous()) {
    WindowPlacement::centre(this, QApplication::activeWindow());
    _placed = true;
  }
  QWidget::showEvent(event);
}

void SettingsView::refresh() {
  const QString path = _model.modelPath();
  _folderName->setText(QFileInfo(QDir::cleanPath(path)).fileName());
  _folderButton->setToolTip(PlainText::toolTip(path));
  _folderButton->setAccessibleName(QFileInfo(QDir::cleanPath(path)).fileName());
  const bool generating = _model.isGenerating();
  _folderButton->setEnabled(!generating);
  _resetButton->setEnabled(!generating);
  _deleteButton->setEnabled(!_isDeleting);
  if (_waitingForGeneration && !generating) {
    _waitingForGeneration = false;
    runDeletion();
  }
}

void SettingsView::deleteAllDataAndQuit() {
  if (_isDeleting) return;
  _isDeleting = true;
  refresh();
  // Nothing may write into the folders once they are gone: stop the download
  // and the generation first, and wait for the generation's worker to end.
  if (_model.isDownloadingModel()) _model.cancelModelDownload();
  if (_model.isGenerating()) {
    _model.cancelGeneration();
    _waitingForGeneration = true;
    return;
  }
  runDeletion();
}

void SettingsView::runDeletion() {
  const std::optional<QString> failure =
      _deps.deleteAllData ? _deps.deleteAllData() : std::optional<QString>(QStringLiteral("Unknown error"));
  if (!failure) {
    _deps.quit();
    return;
  }
  _isDeleting = false;
  _deletionError = failure->isEmpty() ? QStringLiteral("Unknown error") : *failure;
  refresh();
  _errorAlert->refresh();
}
