// "Load Preset" and "Save Preset" of the LoRA section with their three
// dialogs: the name prompt, the overwrite confirmation and the delete
// confirmation.
#pragma once

#include <QPointer>
#include <QWidget>

#include <optional>

#include "app/records/records.h"

class AlertBinding;
class GenerationModel;
class LoRAPresetStore;
class QDialog;
class QLineEdit;
class QMenu;
class QPushButton;
class QToolButton;

class LoRAPresetControls : public QWidget {
  Q_OBJECT
 public:
  explicit LoRAPresetControls(GenerationModel& model, QWidget* parent = nullptr);

  // "Save" of the name prompt.
  void savePreset();
  void confirmOverwrite();
  void confirmDeletion();

  // Opening the dialogs, as the menu and the button do.
  void beginSave();
  void beginOverwrite(const LoRAPreset& preset);
  void beginDeletion(const LoRAPreset& preset);

  bool showsNamePrompt() const { return _showsNamePrompt; }
  void setShowsNamePrompt(bool value);
  QString presetName() const { return _presetName; }
  void setPresetName(const QString& name);
  const std::optional<LoRAPreset>& pendingOverwrite() const { return _pendingOverwrite; }
  void setPendingOverwrite(const std::optional<LoRAPreset>& preset);
  QString overwriteName() const { return _overwriteName; }
  const std::optional<LoRAPreset>& pendingDeletion() const { return _pendingDeletion; }
  void setPendingDeletion(const std::optional<LoRAPreset>& preset);

  QToolButton* loadButton() const { return _loadButton; }
  QToolButton* saveButton() const { return _saveButton; }
  QMenu* presetMenu() const { return _menu; }
  QDialog* namePrompt() const { return _namePrompt; }

  // Fills the menu from the store (done before every showing).
  void rebuildMenu();

 private:
  void refresh();
  void syncNamePrompt();

  GenerationModel& _model;
  LoRAPresetStore& _store;
  bool _showsNamePrompt = false;
  QString _presetName;
  std::optional<LoRAPreset> _pendingOverwrite;
  QString _overwriteName;
  std::optional<LoRAPreset> _pendingDeletion;

  QToolButton* _loadButton = nullptr;
  QToolButton* _saveButton = nullptr;
  QMenu* _menu = nullptr;
  QPointer<QDialog> _namePrompt;
  QLineEdit* _nameField = nullptr;
  QPushButton* _nameSave = nullptr;
  AlertBinding* _overwriteAlert = nullptr;
  AlertBinding* _deleteAlert = nullptr;
};

// "name · 1.0": one line of a preset's label in the menu.
QString presetLoRALine(const LoRAItem& item);
