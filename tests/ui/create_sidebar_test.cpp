// The Create sidebar and its recent-prompts menu: binding of the editor,
// counter, Clear, pickers and options; what is disabled while generating.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include "ui/common/alert_dialog.h"
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include "shell_fixture.h"
#include "wheel_events.h"
#include "ui/common/elided_label.h"
#include "ui/common/info_button.h"
#include "ui/create/create_sidebar.h"
#include "ui/create/prompt_history_menu.h"
#include "ui/common/content_view_state.h"

using namespace shell_test;

namespace {

struct SidebarFixture : ModelFixture {
  ContentViewState state;
  std::unique_ptr<CreateSidebar> sidebar;
  SidebarFixture() {
    sidebar = std::make_unique<CreateSidebar>(*model, state);
    sidebar->resize(350, 900);
    sidebar->show();
  }
  ~SidebarFixture() { sidebar.reset(); }
  template <class T>
  T* find(const char* name) const {
    return sidebar->findChild<T*>(name);
  }
  QStringList sizeLabels() const {
    QStringList labels;
    auto* picker = find<QComboBox>("imageSizePicker");
    for (int i = 0; i < picker->count(); ++i) labels << picker->itemText(i);
    return labels;
  }
};

TEST(CreateSidebar, EditorCounterAndClearFollowThePrompt) {
  SidebarFixture f;
  QPlainTextEdit* editor = f.sidebar->promptEditor();
  EXPECT_EQ(editor->toPlainText(), f.model->prompt());
  f.model->setPrompt("");
  EXPECT_EQ(editor->toPlainText(), "");
  EXPECT_EQ(editor->placeholderText(), QString::fromUtf8("Describe the image you want to create…"));
  EXPECT_EQ(f.find<QLabel>("promptStatistics")->text(), QString::fromUtf8("0 words · 0 characters"));
  EXPECT_FALSE(f.find<QToolButton>("clearPromptButton")->isEnabled());

  QTest::keyClicks(editor, "one two");
  EXPECT_EQ(f.model->prompt(), "one two");
  EXPECT_EQ(f.find<QLabel>("promptStatistics")->text(), QString::fromUtf8("2 words · 7 characters"));
  f.model->setPrompt("   ");
  EXPECT_TRUE(f.find<QToolButton>("clearPromptButton")->isEnabled());

  QApplication::setActiveWindow(f.sidebar.get());
  f.find<QToolButton>("clearPromptButton")->click();
  EXPECT_EQ(f.model->prompt(), "");
  EXPECT_TRUE(f.state.promptIsFocused());
  EXPECT_EQ(f.find<QLabel>("promptStatistics")->text(), QString::fromUtf8("0 words · 0 characters"));

  // Clear can be undone, from the keyboard too.
  f.model->setPrompt("a lighthouse");
  QWidget* clear = f.find<QToolButton>("clearPromptButton");
  clear->setFocus();
  QTest::keyClick(clear, Qt::Key_Space);
  EXPECT_EQ(f.model->prompt(), "");
  ASSERT_TRUE(editor->hasFocus());
  QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(f.model->prompt(), "a lighthouse");
  EXPECT_EQ(editor->toPlainText(), "a lighthouse");
}

TEST(CreateSidebar, PromptBoxGrowsToItsIdealHeightWhenThereIsRoom) {
  SidebarFixture f;
  QWidget* box = f.find<QWidget>("promptEditorBox");
  ASSERT_NE(box, nullptr);
  // Height of the column -> height of the box: 340 with room, never below
  // 260 (the column scrolls then), never above 460.
  for (const auto& [columnHeight, boxHeight] : {std::pair{1400, 340}, std::pair{900, 340}, std::pair{500, 260}}) {
    f.sidebar->resize(350, columnHeight);
    QApplication::processEvents();
    EXPECT_EQ(box->height(), boxHeight) << "column " << columnHeight;
  }
  EXPECT_EQ(box->minimumHeight(), 260);
  EXPECT_EQ(box->maximumHeight(), 460);
}

TEST(CreateSidebar, TheNarrowestColumnCutsTheHintInsteadOfTheForm) {
  SidebarFixture f;
  f.sidebar->resize(290, 900);
  QApplication::processEvents();
  // Nothing of the form lies beyond the column's right edge.
  EXPECT_LE(f.sidebar->widget()->width(), f.sidebar->viewport()->width());
  auto* hint = f.find<ElidedLabel>("generateHint");
  ASSERT_NE(hint, nullptr);
  EXPECT_TRUE(hint->text().endsWith(QString::fromUtf8("…")));
  EXPECT_EQ(hint->fullText(), QString::fromUtf8("Ctrl+↩ to generate"));
  // In the widest column it is shown whole.
  f.sidebar->resize(440, 900);
  QApplication::processEvents();
  EXPECT_EQ(hint->text(), hint->fullText());
}

TEST(CreateSidebar, SizeLabelsFollowTheAspectRatio) {
  SidebarFixture f;
  f.model->setSelectedImageSize(ImageSize::extraLarge);
  EXPECT_EQ(f.sizeLabels()[3], QString::fromUtf8("1440 × 1440"));
  auto* aspect = f.find<QComboBox>("aspectRatioPicker");
  EXPECT_EQ(aspect->itemText(2), "9:16");
  f.model->setSelectedAspectRatio(ImageAspectRatio::portrait9x16);
  EXPECT_EQ(f.sizeLabels()[3], QString::fromUtf8("864 × 1536"));
  EXPECT_EQ(f.find<QComboBox>("imageSizePicker")->currentIndex(), 3);
  f.model->setSelectedAspectRatio(ImageAspectRatio::landscape16x9);
  EXPECT_EQ(f.sizeLabels(), (QStringList{QString::fromUtf8("512 × 288"), QString::fromUtf8("1024 × 576"),
                                         QString::fromUtf8("1280 × 720"), QString::fromUtf8("1536 × 864")}));
  EXPECT_EQ(aspect->currentText(), "16:9");
}

TEST(CreateSidebar, CheckboxesShowWhatTheModelHolds) {
  SidebarFixture f;
  auto* fast = f.find<QCheckBox>("fastModeCheckBox");
  fast->click();
  EXPECT_TRUE(f.model->fastMode());
  auto* watermark = f.find<QCheckBox>("watermarkCheckBox");
  EXPECT_TRUE(watermark->isChecked());
  watermark->click();
  EXPECT_FALSE(f.model->watermarkEnabled());
  // Switching notifications on asks for permission; the box follows the model.
  auto* notifications = f.find<QCheckBox>("notificationsCheckBox");
  notifications->click();
  ASSERT_TRUE(testing_qt::waitUntil([&] { return f.model->notificationsEnabled(); }));
  EXPECT_TRUE(notifications->isChecked());
}

TEST(CreateSidebar, EditingControlsAreDisabledWhileGenerating) {
  SidebarFixture f;
  f.model->setPrompt("a fox");
  f.model->generate();
  ASSERT_TRUE(testing_qt::waitUntil([&] { return f.engine->runs.load() == 1; }));
  EXPECT_FALSE(f.find<QWidget>("promptEditorBox")->isEnabled());
  EXPECT_FALSE(f.find<QToolButton>("clearPromptButton")->isEnabled());
  EXPECT_FALSE(f.find<QComboBox>("aspectRatioPicker")->isEnabled());
  EXPECT_FALSE(f.find<QComboBox>("imageSizePicker")->isEnabled());
  EXPECT_FALSE(f.find<QCheckBox>("fastModeCheckBox")->isEnabled());
  // The recent prompts and the first two info buttons stay usable.
  EXPECT_TRUE(f.find<PromptHistoryMenu>("recentPromptsMenu")->isEnabled());
  const QList<InfoButton*> infos = f.sidebar->findChildren<InfoButton*>();
  ASSERT_GE(infos.size(), 2);
  EXPECT_TRUE(infos[0]->isEnabled());
  EXPECT_TRUE(infos[1]->isEnabled());
  f.finishRun();
  ASSERT_TRUE(testing_qt::waitUntil([&] { return !f.model->isGenerating(); }));
  EXPECT_TRUE(f.find<QWidget>("promptEditorBox")->isEnabled());
  EXPECT_TRUE(f.find<QCheckBox>("fastModeCheckBox")->isEnabled());
}

TEST(CreateSidebar, TheWheelScrollsPastPickersAndSlidersUnlessTheyHaveFocus) {
  using namespace wheel_testing;
  SidebarFixture f;
  LoRAItem adapter;
  adapter.path = "/adapters/style.safetensors";
  adapter.strength = 1.0;
  f.model->setLoras({adapter});
  f.sidebar->resize(350, 300);  // the column scrolls
  QCoreApplication::processEvents();
  auto* picker = f.find<QComboBox>("imageSizePicker");
  auto* slider = f.sidebar->findChild<QSlider*>("strengthSlider");
  ASSERT_TRUE(picker && slider);
  QScrollBar* bar = f.sidebar->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  const ImageSize size = f.model->selectedImageSize();
  for (const Device kind : {Device::mouse, Device::touchpad}) {
    for (QWidget* control : std::initializer_list<QWidget*>{picker, slider}) {
      f.sidebar->ensureWidgetVisible(control);
      f.sidebar->setFocus();
      const int before = bar->value();
      // Towards whichever end the column can still move to.
      const int direction = bar->value() < bar->maximum() ? -1 : 1;
      const int step = direction * (kind == Device::mouse ? 1 : 40);
      sendWheel(control, control->rect().center(), kind, step);
      EXPECT_EQ(f.model->selectedImageSize(), size) << control->objectName().toStdString();
      EXPECT_EQ(f.model->loras().front().strength, 1.0);
      EXPECT_FALSE(control->hasFocus());
      EXPECT_NE(bar->value(), before) << control->objectName().toStdString() << " did not scroll the column";
    }
  }
  // A focused picker takes the wheel.
  f.sidebar->ensureWidgetVisible(picker);
  picker->setFocus();
  sendWheel(picker, picker->rect().center(), Device::mouse, picker->currentIndex() == 0 ? -1 : 1);
  EXPECT_NE(f.model->selectedImageSize(), size);
}

RecentPrompt recent(const QString& text) {
  RecentPrompt prompt;
  prompt.text = text;
  prompt.usedAt = QDateTime::fromSecsSinceEpoch(1'700'000'000);
  return prompt;
}

QStringList menuTexts(QMenu* menu) {
  QStringList texts;
  for (QAction* action : menu->actions()) texts << (action->isSeparator() ? QString("---") : action->text());
  return texts;
}

TEST(PromptHistoryMenu, EmptyListShowsOnlyTheDisabledItem) {
  ModelFixture f;
  PromptHistoryMenu menu(*f.model);
  menu.rebuildMenu();
  ASSERT_EQ(menu.historyMenu()->actions().size(), 1);
  EXPECT_EQ(menu.historyMenu()->actions()[0]->text(), "No Recent Prompts");
  EXPECT_FALSE(menu.historyMenu()->actions()[0]->isEnabled());
}

TEST(PromptHistoryMenu, LoadDeleteAndClear) {
  ModelFixture f;
  const RecentPrompt first = recent("a & b\nsecond line");
  const RecentPrompt second = recent("older");
  f.model->setRecentPrompts({first, second});
  PromptHistoryMenu menu(*f.model);
  menu.rebuildMenu();
  EXPECT_EQ(menuTexts(menu.historyMenu()),
            (QStringList{"a && b second line", "older", "---", "Clear Recent Prompts"}));
  // Load keeps the line break and the entry's place.
  QMenu* sub = menu.historyMenu()->actions()[0]->menu();
  ASSERT_NE(sub, nullptr);
  sub->actions()[0]->trigger();
  EXPECT_EQ(f.model->prompt(), "a & b\nsecond line");
  EXPECT_EQ(f.model->recentPrompts().size(), 2);
  // Delete removes that entry only, at once.
  menu.historyMenu()->actions()[1]->menu()->actions()[1]->trigger();
  ASSERT_EQ(f.model->recentPrompts().size(), 1);
  EXPECT_EQ(f.model->recentPrompts()[0].id, first.id);

  // Clear asks first; Return does not clear.
  QWidget host;
  host.show();
  menu.setParent(&host);
  menu.rebuildMenu();
  menu.historyMenu()->actions().last()->trigger();
  EXPECT_TRUE(menu.confirmsClear());
  auto* box = host.findChild<AlertDialog*>();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "Clear recent prompts?");
  QTest::keyClick(box, Qt::Key_Return);
  EXPECT_EQ(f.model->recentPrompts().size(), 1);
  EXPECT_FALSE(menu.confirmsClear());
  QApplication::processEvents();
  menu.setConfirmsClear(true);
  box = nullptr;
  for (auto* candidate : host.findChildren<AlertDialog*>()) {
    if (candidate->isVisible()) box = candidate;
  }
  ASSERT_NE(box, nullptr);
  box->findChild<QPushButton*>("Clear All")->click();
  EXPECT_TRUE(f.model->recentPrompts().isEmpty());
  EXPECT_EQ(f.settings.settings().value("generation.recentPrompts").toByteArray().trimmed(), "[]");
  menu.setParent(nullptr);
}

}  // namespace
