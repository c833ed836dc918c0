// The "Recent" menu of the prompt section: loads one of the remembered
// prompts into the editor, deletes one, or clears them all after asking.
#pragma once

#include <QToolButton>

#include "app/records/records.h"

class AlertBinding;
class GenerationModel;
class QMenu;

class PromptHistoryMenu : public QToolButton {
  Q_OBJECT
 public:
  explicit PromptHistoryMenu(GenerationModel& model, QWidget* parent = nullptr);

  void loadPrompt(const RecentPrompt& entry);
  void removePrompt(const RecentPrompt& entry);
  void clearRecentPrompts();

  bool confirmsClear() const { return _confirmsClear; }
  void setConfirmsClear(bool value);

  // Fills the menu from the current list (done before every showing).
  void rebuildMenu();
  QMenu* historyMenu() const { return _menu; }

 private:
  GenerationModel& _model;
  QMenu* _menu = nullptr;
  bool _confirmsClear = false;
  AlertBinding* _clearAlert = nullptr;
};
