// The Settings window: model folder buttons, and "Delete All Data…" with its
// confirmation, the stop of running work first, its failure alert and quit.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include "ui/common/alert_dialog.h"
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "shell_fixture.h"
#include "ui/shell/settings_view.h"

using namespace shell_test;

namespace {

struct SettingsFixture : ModelFixture {
  int deletions = 0;
  int quits = 0;
  bool generatingWhenDeleted = false;
  bool downloadingWhenDeleted = false;
  std::optional<QString> failure;
  std::unique_ptr<SettingsView> view;
  explicit SettingsFixture(bool completeDefaultFolder = true) : ModelFixture(completeDefaultFolder) {
    SettingsViewDependencies deps;
    deps.deleteAllData = [this] {
      ++deletions;
      generatingWhenDeleted = model->isGenerating();
      downloadingWhenDeleted = model->isDownloadingModel();
      return failure;
    };
    deps.quit = [this] { ++quits; };
    view = std::make_unique<SettingsView>(*model, deps);
    view->show();
  }
  ~SettingsFixture() { view.reset(); }
  QPushButton* deleteButton() const { return view->findChild<QPushButton*>("deleteAllDataButton"); }
  AlertDialog* visibleBox() const {
    for (auto* box : view->findChildren<AlertDialog*>()) {
      if (box->isVisible()) return box;
    }
    return nullptr;
  }
};

TEST(SettingsView, FolderButtonShowsTheCheckpointName) {
  SettingsFixture f;
  EXPECT_EQ(f.view->width(), 500);
  EXPECT_EQ(f.view->findChild<QLabel*>("modelFolderName")->text(), "Vorn 2 Brisk Q8");
  EXPECT_TRUE(f.view->findChild<QPushButton*>("modelFolderButton")->toolTip().contains("Vorn 2 Brisk Q8"));
  // The chevron keeps 4 points of margin on each side, the last at the button's edge.
  auto* button = f.view->findChild<QPushButton*>("modelFolderButton");
  auto* chevron = f.view->findChild<QLabel*>("folderChevron");
  ASSERT_NE(chevron, nullptr);
  EXPECT_EQ(chevron->contentsMargins(), QMargins(4, 0, 4, 0));
  EXPECT_EQ(button->width() - (chevron->geometry().right() + 1 - chevron->contentsMargins().right()), 4);
  f.model->setModelPath("/models/a & <b>/");
  EXPECT_EQ(f.view->findChild<QLabel*>("modelFolderName")->text(), "a & <b>");
}

TEST(SettingsView, EscapeAndCtrlWCloseTheWindow) {
  SettingsFixture f;
  for (const QKeyCombination keys : {QKeyCombination(Qt::Key_Escape), QKeyCombination(Qt::ControlModifier, Qt::Key_W)}) {
    f.view->show();
    QApplication::setActiveWindow(f.view.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(f.view.get()));
    QWidget* focused = f.view->findChild<QPushButton*>("modelFolderButton");
    focused->setFocus();
    QTest::keyClick(focused, keys.key(), keys.keyboardModifiers());
    EXPECT_FALSE(f.view->isVisible()) << QKeySequence(keys).toString().toStdString();
  }
}

TEST(SettingsView, ModelButtonsButNotDeletionAreDisabledWhileGenerating) {
  SettingsFixture f;
  f.model->setPrompt("x");
  f.model->generate();
  ASSERT_TRUE(testing_qt::waitUntil([&] { return f.engine->runs.load() == 1; }));
  EXPECT_FALSE(f.view->findChild<QPushButton*>("modelFolderButton")->isEnabled());
  EXPECT_FALSE(f.view->findChild<QToolButton*>("resetModelButton")->isEnabled());
  EXPECT_TRUE(f.deleteButton()->isEnabled());
  f.finishRun();
  ASSERT_TRUE(testing_qt::waitUntil([&] { return !f.model->isGenerating(); }));
  EXPECT_TRUE(f.view->findChild<QPushButton*>("modelFolderButton")->isEnabled());
}

TEST(SettingsView, ReturnDoesNotConfirmTheDeletion) {
  SettingsFixture f;
  f.deleteButton()->click();
  AlertDialog* box = f.visibleBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "Delete all Pictorel data?");
  QTest::keyClick(box, Qt::Key_Return);
  EXPECT_EQ(f.deletions, 0);
  EXPECT_FALSE(f.view->confirmsDataDeletion());
}

TEST(SettingsView, DeletionStopsTheGenerationAndTheDownloadFirstThenQuits) {
  // A download into the empty default folder while a generation runs on
  // a checkpoint elsewhere.
  SettingsFixture f(/*completeDefaultFolder=*/false);
  writeCompleteCheckpoint(f.root.filePath("elsewhere"));
  f.model->setModelPath(f.root.filePath("elsewhere"));
  f.model->acceptTermsAndDownloadModel();
  ASSERT_TRUE(f.model->isDownloadingModel());
  f.model->setPrompt("x");
  f.model->generate();
  ASSERT_TRUE(testing_qt::waitUntil([&] { return f.engine->runs.load() == 1; }));
  f.deleteButton()->click();
  f.visibleBox()->findChild<QPushButton*>("Delete All Data")->click();
  EXPECT_TRUE(f.view->isDeleting());
  EXPECT_FALSE(f.deleteButton()->isEnabled());
  // The files go only after the worker has ended.
  ASSERT_TRUE(testing_qt::waitUntil([&] { return f.deletions == 1; }));
  EXPECT_FALSE(f.generatingWhenDeleted);
  EXPECT_FALSE(f.downloadingWhenDeleted);
  EXPECT_EQ(f.quits, 1);
}

TEST(SettingsView, AFailedDeletionSaysWhyAndKeepsTheApplicationOpen) {
  SettingsFixture f;
  f.failure = QString::fromUtf8("“/tmp/x/vorn2-3.png” could not be removed. Permission denied");
  f.deleteButton()->click();
  f.visibleBox()->findChild<QPushButton*>("Delete All Data")->click();
  EXPECT_EQ(f.quits, 0);
  EXPECT_FALSE(f.view->isDeleting());
  EXPECT_TRUE(f.deleteButton()->isEnabled());
  QApplication::processEvents();
  AlertDialog* box = f.visibleBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), QString::fromUtf8("Data couldn’t be deleted"));
  EXPECT_EQ(box->informativeText(), *f.failure);
  box->findChild<QPushButton*>("OK")->click();
  EXPECT_FALSE(f.view->deletionError().has_value());
}

}  // namespace
