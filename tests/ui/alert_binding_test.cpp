// Alerts bound to a condition: presented while it holds, cleared on
// dismissal, never confirmed by Return when destructive.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include "ui/common/alert_dialog.h"
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <optional>

#include "qt_test_support.h"
#include "ui/common/alert_binding.h"

namespace {

struct Fixture {
  QWidget window;
  std::optional<QString> message;
  int confirmed = 0;
  int cancelled = 0;
  int dismissals = 0;
  AlertBinding binding{&window, [this] { return message.has_value(); },
                       [this] {
                         return AlertContent{"Delete all?", message.value_or("Unknown error"),
                                             {{"Cancel", AlertButton::Role::cancel, [this] { ++cancelled; }},
                                              {"Delete", AlertButton::Role::destructive, [this] { ++confirmed; }}},
                                             "delete"};
                       },
                       [this] {
                         ++dismissals;
                         message.reset();
                       }};

  Fixture() {
    window.resize(400, 300);
    window.show();
  }
  QPushButton* button(const QString& name) const {
    return binding.dialog() ? binding.dialog()->findChild<QPushButton*>(name) : nullptr;
  }
};

TEST(AlertBinding, ShowsWhileTheConditionHoldsWithPlainText) {
  Fixture f;
  f.binding.refresh();
  EXPECT_FALSE(f.binding.isShown());
  f.message = "<b>a & b</b>";
  f.binding.refresh();
  ASSERT_TRUE(f.binding.isShown());
  AlertDialog* box = f.binding.dialog();
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->informativeText(), "<b>a & b</b>");
  // Every text of the window is shown literally.
  bool messageShown = false;
  for (QLabel* label : box->findChildren<QLabel*>()) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    messageShown |= label->text() == "<b>a & b</b>" && label->isVisibleTo(box);
  }
  EXPECT_TRUE(messageShown);
  // An alert to assistive technologies, named by its title.
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(box);
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->role(), QAccessible::AlertMessage);
  EXPECT_EQ(accessible->text(QAccessible::Name), "Delete all?");
  EXPECT_EQ(accessible->text(QAccessible::Description), "<b>a & b</b>");
  // Live text while open.
  f.message = "other";
  f.binding.refresh();
  EXPECT_EQ(box, f.binding.dialog());
  EXPECT_EQ(box->informativeText(), "other");
  // Cleared elsewhere: closes without running the buttons.
  f.message.reset();
  f.binding.refresh();
  EXPECT_FALSE(f.binding.isShown());
  EXPECT_EQ(f.confirmed + f.cancelled, 0);
}

TEST(AlertBinding, ReturnNeverConfirmsTheDestructiveButton) {
  Fixture f;
  f.message = "x";
  f.binding.refresh();
  AlertDialog* box = f.binding.dialog();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->defaultButton(), f.button("Cancel"));
  // Even with the keyboard focus on the destructive button.
  f.button("Delete")->setFocus();
  QTest::keyClick(f.button("Delete"), Qt::Key_Return);
  QApplication::processEvents();
  EXPECT_EQ(f.confirmed, 0);
  EXPECT_EQ(f.cancelled, 1);
  EXPECT_EQ(f.dismissals, 1);
  EXPECT_FALSE(f.binding.isShown());
  EXPECT_FALSE(f.message.has_value());
}

TEST(AlertBinding, EscapeCancelsAndAClickConfirms) {
  Fixture f;
  f.message = "x";
  f.binding.refresh();
  QTest::keyClick(f.binding.dialog(), Qt::Key_Escape);
  EXPECT_EQ(f.cancelled, 1);
  EXPECT_EQ(f.confirmed, 0);
  f.message = "y";
  f.binding.refresh();
  ASSERT_TRUE(f.binding.isShown());
  f.button("Delete")->click();
  EXPECT_EQ(f.confirmed, 1);
  EXPECT_EQ(f.dismissals, 2);
}

TEST(AlertBinding, ADismissalThatSetsANewConditionPresentsTheNextAlert) {
  Fixture f;
  f.message = "first";
  f.binding.refresh();
  QObject::connect(f.binding.dialog(), &QDialog::finished, [&] {});
  f.button("Cancel")->click();
  f.message = "second";  // set again after the dismissal cleared it
  QApplication::processEvents();
  ASSERT_TRUE(f.binding.isShown());
  EXPECT_EQ(f.binding.dialog()->informativeText(), "second");
}

TEST(AlertBinding, OpensWindowModalOverTheAskingWindowAndEachWayOutAnswersOnce) {
  QWidget window;
  window.resize(600, 400);
  window.show();
  auto* asking = new QWidget(&window);
  bool shown = false;
  QList<int> answers;
  AlertBinding binding{asking, [&] { return shown; },
                       [&] {
                         return AlertContent{"Delete <b>this</b> image?", "a & b < c",
                                             {{"Cancel", AlertButton::Role::cancel, [&] { answers << 0; }},
                                              {"Delete", AlertButton::Role::destructive, [&] { answers << 1; }}},
                                             "delete"};
                       },
                       [&] { shown = false; }};
  shown = true;
  binding.refresh();
  AlertDialog* box = binding.dialog();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(box->parentWidget()->window(), &window);
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->text(), "Delete <b>this</b> image?");
  ASSERT_NE(box->defaultButton(), nullptr);
  EXPECT_EQ(box->defaultButton()->text(), "Cancel");
  EXPECT_EQ(box->escapeButton(), box->defaultButton());
  QTest::keyClick(box, Qt::Key_Return);  // a stray Return deletes nothing
  ASSERT_TRUE(testing_qt::waitUntil([&] { return !answers.isEmpty(); }));
  shown = true;
  binding.refresh();
  ASSERT_NE(binding.dialog(), nullptr);
  binding.dialog()->findChild<QPushButton*>("Delete")->click();
  QTest::qWait(20);
  EXPECT_EQ(answers, (QList<int>{0, 1}));
}

TEST(AlertBinding, WithoutACancelButtonEscapeAndCloseLeaveTheAlertOpen) {
  QWidget window;
  window.show();
  bool shown = true;
  int runs = 0;
  AlertBinding binding{&window, [&] { return shown; },
                       [&] {
                         return AlertContent{"Incompatible LoRA", "rank mismatch",
                                             {{"Remove LoRA", AlertButton::Role::destructive, [&] { ++runs; }},
                                              {"Keep", AlertButton::Role::normal, [&] { ++runs; }}},
                                             "lora"};
                       },
                       [&] { shown = false; }};
  binding.refresh();
  ASSERT_TRUE(binding.isShown());
  EXPECT_EQ(binding.dialog()->escapeButton(), nullptr);
  QTest::keyClick(binding.dialog(), Qt::Key_Escape);
  binding.dialog()->close();
  QApplication::processEvents();
  EXPECT_TRUE(binding.isShown());
  EXPECT_TRUE(binding.dialog()->isVisible());
  EXPECT_EQ(runs, 0);
  binding.dialog()->findChild<QPushButton*>("Keep")->click();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(shown);
}

TEST(AlertBinding, ButtonTextsKeepTheirAmpersand) {
  QWidget window;
  AlertDialog* box = AlertBinding::makeDialog(
      &window, {"Delete “a & b”?", "", {{"Keep a & b", AlertButton::Role::cancel, {}}}, {}}, {});
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->windowTitle(), QString::fromUtf8("Delete “a & b”?"));
  EXPECT_EQ(box->findChild<QPushButton*>("Keep a & b")->text(), "Keep a && b");  // no mnemonic
  delete box;
}

}  // namespace
