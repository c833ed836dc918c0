// The destructive confirmation: over the asking window, plain text, Cancel
// as the default and Escape button, one answer whatever way it closes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "qt_test_support.h"
#include "ui/common/confirmation_dialog.h"

namespace {

QMessageBox* openBox() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) return box;
  }
  return nullptr;
}

TEST(ConfirmationDialog, CancelIsTheDefaultAndEachWayOutAnswersOnce) {
  QWidget window;
  window.resize(600, 400);
  window.show();
  const ConfirmationPresenter confirm = messageBoxConfirmation();
  QList<bool> answers;
  confirm(&window, {"Delete <b>this</b> image?", "a & b < c", "Delete"}, [&](bool yes) { answers << yes; });
  QMessageBox* box = openBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->parentWidget(), &window);
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->text(), "Delete <b>this</b> image?");
  ASSERT_NE(box->defaultButton(), nullptr);
  EXPECT_EQ(box->defaultButton()->text(), "Cancel");
  EXPECT_EQ(box->escapeButton(), box->defaultButton());
  QTest::keyClick(box, Qt::Key_Return);  // a stray Return deletes nothing
  ASSERT_TRUE(testing_qt::waitUntil([&] { return !answers.isEmpty(); }));
  EXPECT_EQ(answers, QList<bool>{false});

  confirm(&window, {"Delete?", "m", "Delete"}, [&](bool yes) { answers << yes; });
  box = openBox();
  ASSERT_NE(box, nullptr);
  for (QAbstractButton* button : box->buttons()) {
    if (button->text() == "Delete") button->click();
  }
  ASSERT_TRUE(testing_qt::waitUntil([&] { return answers.size() == 2; }));
  QTest::qWait(20);
  EXPECT_EQ(answers, (QList<bool>{false, true}));
}

}  // namespace
