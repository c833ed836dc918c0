#include "ui/create/lora_preset_controls.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/model/generation_model.h"
#include "app/stores/lora_preset_store.h"
#include "ui/create/create_format.h"
#include "ui/common/info_button.h"
#include "ui/common/plain_text.h"
#include "ui/common/symbol_icons.h"
#include "ui/common/alert_binding.h"

QString presetLoRALine(const LoRAItem& item) {
  return loraShownName(item) + QStringLiteral(" \u00B7 ") + strengthText(item.strength);
}

LoRAPresetControls::LoRAPresetControls(GenerationModel& model, QWidget* parent)
    : QWidget(parent), _model(model), _store(model.loraPresets()) {
  setObjectName(QStringLiteral("loraPresetControls"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  QFont small = font();
  if (small.pointSizeF() > 0) small.setPointSizeF(small.pointSizeF() * 0.9);

  _loadButton = new QToolButton(this);
  _loadButton->setObjectName(QStringLiteral("loadPresetButton"));
  _loadButton->setText(QStringLiteral("Load Preset"));
  _loadButton->setIcon(SymbolIcons::icon(QStringLiteral("tray.and.arrow.down")));
  _loadButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  _loadButton->setPopupMode(QToolButton::InstantPopup);
  _loadButton->setToolTip(QStringLiteral("Load, overwrite, or delete a saved LoRA set"));
  _loadButton->setFont(small);
  _menu = new QMenu(_loadButton);
  _loadButton->setMenu(_menu);
  connect(_menu, &QMenu::aboutToShow, this, &LoRAPresetControls::rebuildMenu);

  _saveButton = new QToolButton(this);
  _saveButton->setObjectName(QStringLiteral("savePresetButton"));
  _saveButton->setText(QStringLiteral("Save Preset"));
  _saveButton->setIcon(SymbolIcons::icon(QStringLiteral("plus.square.on.square")));
  _saveButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  _saveButton->setToolTip(QStringLiteral("Save the current LoRAs and strengths as a preset"));
  _saveButton->setFont(small);
  connect(_saveButton, &QToolButton::clicked, this, &LoRAPresetControls::beginSave);
  layout->addWidget(_loadButton);
  layout->addWidget(_saveButton);
  layout->addStretch(1);

  _overwriteAlert = new AlertBinding(
      this, [this] { return _pendingOverwrite.has_value(); },
      [this] {
        const QString name = _pendingOverwrite ? _pendingOverwrite->name : QStringLiteral("Preset");
        return AlertContent{QStringLiteral("Overwrite “%1”?").arg(name),
                            QStringLiteral("This replaces the saved LoRA list and strengths with the current set."),
                            {{QStringLiteral("Overwrite"), AlertButton::Role::destructive, [this] { confirmOverwrite(); }},
                             {QStringLiteral("Cancel"), AlertButton::Role::cancel, [this] { setPendingOverwrite({}); }}},
                            QStringLiteral("overwrite-") + (_pendingOverwrite ? _pendingOverwrite->id.toString() : QString())};
      },
      [this] { setPendingOverwrite({}); });
  _deleteAlert = new AlertBinding(
      this, [this] { return _pendingDeletion.has_value(); },
      [this] {
        const QString name = _pendingDeletion ? _pendingDeletion->name : QStringLiteral("Preset");
        return AlertContent{QStringLiteral("Delete preset “%1”?").arg(name),
                            QString(),
                            {{QStringLiteral("Delete"), AlertButton::Role::destructive, [this] { confirmDeletion(); }},
                             {QStringLiteral("Cancel"), AlertButton::Role::cancel, [this] { setPendingDeletion({}); }}},
                            QStringLiteral("delete-") + (_pendingDeletion ? _pendingDeletion->id.toString() : QString())};
      },
      [this] { setPendingDeletion({}); });

  connect(&_store, &LoRAPresetStore::presetsChanged, this, &LoRAPresetControls::refresh);
  connect(&_model, &GenerationModel::lorasChanged, this, &LoRAPresetControls::refresh);
  connect(&_model, &GenerationModel::isGeneratingChanged, this, &LoRAPresetControls::refresh);
  connect(&_model, &GenerationModel::addingLoRAsChanged, this, &LoRAPresetControls::refresh);
  refresh();
  rebuildMenu();
}

void LoRAPresetControls::refresh() {
  const bool generating = _model.isGenerating();
  _loadButton->setEnabled(!_store.presets().isEmpty() && !generating);
  // A preset keeps copies only: none is saved while a file is copied in.
  _saveButton->setEnabled(!_model.loras().isEmpty() && !generating && !_model.isAddingLoRAs());
}

void LoRAPresetControls::rebuildMenu() {
  _menu->clear();
  _menu->setToolTipsVisible(true);
  const QList<LoRAPreset> presets = _store.presets();
  if (presets.isEmpty()) {
    _menu->addAction(QStringLiteral("No Saved Presets"))->setEnabled(false);
    return;
  }
  const bool hasLoRAs = !_model.loras().isEmpty() && !_model.isAddingLoRAs();
  for (const LoRAPreset& preset : presets) {
    QMenu* sub = _menu->addMenu(PlainText::actionText(preset.name));
    sub->menuAction()->setData(preset.id);
    // The preset's label: its LoRAs with their strengths.
    for (const LoRAItem& item : preset.loras) {
      QAction* line = sub->addAction(PlainText::actionText(presetLoRALine(item)));
      line->setEnabled(false);
    }
    if (!preset.loras.isEmpty()) sub->addSeparator();
    QAction* load = sub->addAction(SymbolIcons::icon(QStringLiteral("arrow.down.circle")), QStringLiteral("Load Preset"));
    connect(load, &QAction::triggered, this, [this, preset] { _model.applyPreset(preset); });
    QAction* overwrite = sub->addAction(SymbolIcons::icon(QStringLiteral("arrow.triangle.2.circlepath")),
                                        QStringLiteral("Overwrite with Current LoRAs"));
    overwrite->setEnabled(hasLoRAs);
    connect(overwrite, &QAction::triggered, this, [this, preset] { beginOverwrite(preset); });
    sub->addSeparator();
    QAction* remove = sub->addAction(SymbolIcons::icon(QStringLiteral("trash")), QStringLiteral("Delete Preset"));
    connect(remove, &QAction::triggered, this, [this, preset] { beginDeletion(preset); });
  }
}

void LoRAPresetControls::beginSave() {
  setPresetName(QString());
  setShowsNamePrompt(true);
}

void LoRAPresetControls::beginOverwrite(const LoRAPreset& preset) {
  _overwriteName = preset.name;
  setPendingOverwrite(preset);
}

void LoRAPresetControls::beginDeletion(const LoRAPreset& preset) { setPendingDeletion(preset); }

void LoRAPresetControls::setPresetName(const QString& name) {
  _presetName = name;
  if (_nameField && _nameField->text() != name) _nameField->setText(name);
  if (_nameSave) _nameSave->setEnabled(!isBlank(_presetName));
}

void LoRAPresetControls::setShowsNamePrompt(bool value) {
  if (_showsNamePrompt == value) return;
  _showsNamePrompt = value;
  syncNamePrompt();
}

void LoRAPresetControls::syncNamePrompt() {
  if (!_showsNamePrompt) {
    if (_namePrompt) {
      QDialog* dialog = _namePrompt;
      _namePrompt = nullptr;
      dialog->disconnect(this);
      dialog->done(QDialog::Rejected);
      dialog->deleteLater();
    }
    _nameField = nullptr;
    _nameSave = nullptr;
    return;
  }
  if (_namePrompt) return;
  auto* dialog = new QDialog(window());
  dialog->setObjectName(QStringLiteral("savePresetPrompt"));
  dialog->setWindowTitle(QStringLiteral("Save LoRA Preset"));
  dialog->setWindowModality(Qt::WindowModal);
  auto* layout = new QVBoxLayout(dialog);
  auto* title = new QLabel(QStringLiteral("Save LoRA Preset"), dialog);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  auto* message = new QLabel(QStringLiteral("The preset stores the current LoRAs and their individual strengths."), dialog);
  message->setWordWrap(true);
  _nameField = new QLineEdit(dialog);
  _nameField->setObjectName(QStringLiteral("presetNameField"));
  _nameField->setPlaceholderText(QStringLiteral("Preset name"));
  _nameField->setAccessibleName(QStringLiteral("Preset name"));
  _nameField->setText(_presetName);
  auto* buttons = new QHBoxLayout;
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), dialog);
  cancel->setObjectName(QStringLiteral("Cancel"));
  cancel->setAutoDefault(false);
  _nameSave = new QPushButton(QStringLiteral("Save"), dialog);
  _nameSave->setObjectName(QStringLiteral("Save"));
  _nameSave->setDefault(true);
  _nameSave->setEnabled(!isBlank(_presetName));
  buttons->addStretch(1);
  buttons->addWidget(cancel);
  buttons->addWidget(_nameSave);
  layout->addWidget(title);
  layout->addWidget(message);
  layout->addWidget(_nameField);
  layout->addLayout(buttons);
  dialog->setMinimumWidth(320);
  connect(_nameField, &QLineEdit::textChanged, this, [this](const QString& text) { setPresetName(text); });
  connect(_nameSave, &QPushButton::clicked, dialog, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  connect(dialog, &QDialog::finished, this, [this, dialog](int result) {
    // The prompt closes first; a save under an existing name then asks.
    _namePrompt = nullptr;
    _nameField = nullptr;
    _nameSave = nullptr;
    _showsNamePrompt = false;
    dialog->deleteLater();
    if (result == QDialog::Accepted && !isBlank(_presetName)) savePreset();
  });
  _namePrompt = dialog;
  dialog->open();
  _nameField->setFocus();
}

void LoRAPresetControls::savePreset() {
  const QString name = _presetName.trimmed();
  if (name.isEmpty()) return;
  for (const LoRAPreset& preset : _store.presets()) {
    if (isSamePresetName(preset.name, name)) {
      _overwriteName = name;
      // After the name prompt has closed.
      QTimer::singleShot(0, this, [this, preset] { setPendingOverwrite(preset); });
      return;
    }
  }
  _model.savePreset(name, std::nullopt);
}

void LoRAPresetControls::confirmOverwrite() {
  if (_pendingOverwrite) _model.savePreset(_overwriteName, _pendingOverwrite);
  setPendingOverwrite({});
}

void LoRAPresetControls::confirmDeletion() {
  if (_pendingDeletion) _model.deletePreset(*_pendingDeletion);
  setPendingDeletion({});
}

void LoRAPresetControls::setPendingOverwrite(const std::optional<LoRAPreset>& preset) {
  _pendingOverwrite = preset;
  _overwriteAlert->refresh();
}

void LoRAPresetControls::setPendingDeletion(const std::optional<LoRAPreset>& preset) {
  _pendingDeletion = preset;
  _deleteAlert->refresh();
}
