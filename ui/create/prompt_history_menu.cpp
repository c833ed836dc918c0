#include "ui/create/prompt_history_menu.h"

#include <QMenu>

#include "app/model/generation_model.h"
#include "ui/create/create_format.h"
#include "ui/common/info_button.h"
#include "ui/common/plain_text.h"
#include "ui/common/symbol_icons.h"
#include "ui/common/alert_binding.h"

PromptHistoryMenu::PromptHistoryMenu(GenerationModel& model, QWidget* parent) : QToolButton(parent), _model(model) {
  setObjectName(QStringLiteral("recentPromptsMenu"));
  setText(QStringLiteral("Recent"));
  setIcon(SymbolIcons::icon(QStringLiteral("clock.arrow.circlepath")));
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  setToolTip(QStringLiteral("Load or remove one of the last 50 prompts"));
  setPopupMode(QToolButton::InstantPopup);
  setAutoRaise(true);
  _menu = new QMenu(this);
  setMenu(_menu);
  connect(_menu, &QMenu::aboutToShow, this, &PromptHistoryMenu::rebuildMenu);
  _clearAlert = new AlertBinding(
      this, [this] { return _confirmsClear; },
      [this] {
        return AlertContent{QStringLiteral("Clear recent prompts?"),
                            QStringLiteral("This removes the locally stored prompt history."),
                            {{QStringLiteral("Clear All"), AlertButton::Role::destructive, [this] { clearRecentPrompts(); }},
                             {QStringLiteral("Cancel"), AlertButton::Role::cancel, {}}},
                            QStringLiteral("clear-recent-prompts")};
      },
      [this] { setConfirmsClear(false); });
  rebuildMenu();
}

void PromptHistoryMenu::rebuildMenu() {
  _menu->clear();
  const QList<RecentPrompt> prompts = _model.recentPrompts();
  if (prompts.isEmpty()) {
    QAction* none = _menu->addAction(QStringLiteral("No Recent Prompts"));
    none->setEnabled(false);
    return;
  }
  for (const RecentPrompt& entry : prompts) {
    QMenu* sub = _menu->addMenu(PlainText::actionText(recentPromptMenuTitle(entry.text)));
    sub->setToolTipsVisible(true);
    sub->menuAction()->setData(entry.id);
    QAction* load = sub->addAction(SymbolIcons::icon(QStringLiteral("arrow.down.doc")), QStringLiteral("Load Prompt"));
    connect(load, &QAction::triggered, this, [this, entry] { loadPrompt(entry); });
    QAction* remove = sub->addAction(SymbolIcons::icon(QStringLiteral("trash")), QStringLiteral("Delete from Recents"));
    connect(remove, &QAction::triggered, this, [this, entry] { removePrompt(entry); });
  }
  _menu->addSeparator();
  QAction* clear = _menu->addAction(SymbolIcons::icon(QStringLiteral("trash")), QStringLiteral("Clear Recent Prompts"));
  connect(clear, &QAction::triggered, this, [this] { setConfirmsClear(true); });
}

void PromptHistoryMenu::loadPrompt(const RecentPrompt& entry) { _model.setPrompt(entry.text); }

void PromptHistoryMenu::removePrompt(const RecentPrompt& entry) {
  QList<RecentPrompt> prompts = _model.recentPrompts();
  const auto removed = prompts.removeIf([&](const RecentPrompt& p) { return p.id == entry.id; });
  if (removed > 0) _model.setRecentPrompts(prompts);
}

void PromptHistoryMenu::clearRecentPrompts() { _model.setRecentPrompts({}); }

void PromptHistoryMenu::setConfirmsClear(bool value) {
  if (_confirmsClear == value) return;
  _confirmsClear = value;
  _clearAlert->refresh();
}
