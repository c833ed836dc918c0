// The information button: tooltip, accessible name, popover toggling.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTest>

#include "qt_test_support.h"
#include "ui/common/info_button.h"

namespace {

TEST(InfoButton, TooltipAndAccessibleNameShowTheMessageLiterally) {
  InfoButton button(QStringLiteral("a < b and <b>bold</b> & more"));
  EXPECT_EQ(button.accessibleName(), QStringLiteral("More information"));
  // The tooltip escapes the markup, so it shows the characters as written.
  EXPECT_TRUE(button.toolTip().contains(QStringLiteral("&lt;b&gt;bold&lt;/b&gt; &amp; more")));
}

TEST(InfoButton, ClickOpensSecondClickClosesAndLongTextWraps) {
  QWidget window;
  window.resize(400, 300);
  auto* button = new InfoButton(QString(200, QChar('w')).replace(QRegularExpression("(w{9})"), "\\1 "), &window);
  button->move(100, 50);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_FALSE(button->isPresented());
  button->click();
  ASSERT_TRUE(button->isPresented());
  auto* label = button->popover()->findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->width(), 260);
  EXPECT_TRUE(label->wordWrap());
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_GT(label->height(), label->fontMetrics().height() * 3);  // wrapped, not widened
  // Below the button.
  EXPECT_GE(button->popover()->geometry().top(), button->mapToGlobal(QPoint(0, button->height())).y());
  button->click();
  EXPECT_FALSE(button->isPresented());
  button->click();
  EXPECT_TRUE(button->isPresented());
  button->popover()->close();
  EXPECT_FALSE(button->isPresented());
}

}  // namespace
