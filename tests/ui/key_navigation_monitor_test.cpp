// Arrow keys of the host's window reach the monitor, not its focused text
// field; other keys, and the keys of other windows, pass.
#include <gtest/gtest.h>

#include <QAction>
#include <QDialog>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include "ui/gallery/key_navigation_monitor.h"

namespace {

TEST(KeyNavigationMonitor, ArrowsRunTheActionsAndNeverReachTheFocusedField) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* field = new QLineEdit("abcdef", &window);
  layout->addWidget(field);
  auto* shortcut = new QAction(&window);
  shortcut->setShortcut(Qt::Key_Right);
  window.addAction(shortcut);
  int shortcutRuns = 0;
  QObject::connect(shortcut, &QAction::triggered, [&] { ++shortcutRuns; });
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  field->setFocus();
  field->setCursorPosition(3);

  int left = 0, right = 0;
  auto monitor = std::make_unique<KeyNavigationMonitor>(&window);
  QObject::connect(monitor.get(), &KeyNavigationMonitor::moveLeftRequested, [&] { ++left; });
  QObject::connect(monitor.get(), &KeyNavigationMonitor::moveRightRequested, [&] { ++right; });
  struct Case {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int left, right;
  } cases[] = {{Qt::Key_Left, Qt::NoModifier, 1, 0},      {Qt::Key_Right, Qt::NoModifier, 0, 1},
               {Qt::Key_Left, Qt::ControlModifier, 1, 0}, {Qt::Key_Right, Qt::ShiftModifier, 0, 1},
               {Qt::Key_Right, Qt::AltModifier, 0, 1},    {Qt::Key_Up, Qt::NoModifier, 0, 0},
               {Qt::Key_Escape, Qt::NoModifier, 0, 0},    {Qt::Key_Return, Qt::NoModifier, 0, 0}};
  for (const auto& c : cases) {
    left = right = 0;
    QTest::keyClick(field, c.key, c.modifiers);
    EXPECT_EQ(left, c.left) << c.key;
    EXPECT_EQ(right, c.right) << c.key;
  }
  EXPECT_EQ(field->cursorPosition(), 3);
  EXPECT_EQ(field->text(), "abcdef");
  EXPECT_EQ(shortcutRuns, 0);
  // Letters pass on.
  QTest::keyClick(field, Qt::Key_X);
  EXPECT_EQ(field->text(), "abcxdef");

  // Auto-repeat presses count each; a new receiver hears the next press.
  right = 0;
  for (int i = 0; i < 3; ++i) QTest::keyPress(field, Qt::Key_Right, Qt::NoModifier, -1);
  QTest::keyRelease(field, Qt::Key_Right);
  EXPECT_EQ(right, 3);
  int replaced = 0;
  monitor->disconnect();
  QObject::connect(monitor.get(), &KeyNavigationMonitor::moveRightRequested, [&] { ++replaced; });
  QTest::keyClick(field, Qt::Key_Right);
  EXPECT_EQ(replaced, 1);
  EXPECT_EQ(right, 3);

  // Another window (a dialog of the host included) keeps its arrows.
  QWidget other;
  auto* otherField = new QLineEdit("abcdef", &other);
  new QVBoxLayout(&other);
  other.layout()->addWidget(otherField);
  QDialog dialog(&window);
  auto* dialogField = new QLineEdit("abcdef", &dialog);
  for (QLineEdit* elsewhere : {otherField, dialogField}) {
    elsewhere->window()->show();
    elsewhere->setCursorPosition(3);
    left = right = replaced = 0;
    QTest::keyClick(elsewhere, Qt::Key_Left);
    EXPECT_EQ(elsewhere->cursorPosition(), 2);
    QTest::keyClick(elsewhere, Qt::Key_Right);
    QTest::keyClick(elsewhere, Qt::Key_Right);
    EXPECT_EQ(elsewhere->cursorPosition(), 4);
    EXPECT_EQ(left + right + replaced, 0);
  }

  // After the host goes, the arrows move the cursor again.
  monitor.reset();
  QTest::keyClick(field, Qt::Key_Left);
  EXPECT_EQ(field->cursorPosition(), 3);
}

}  // namespace
