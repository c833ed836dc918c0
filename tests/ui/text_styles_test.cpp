// Monospaced digits and the title style, with a font whose digits are
// proportional (the dingbats face of the URW base fonts, where installed).
#include <gtest/gtest.h>

#include <algorithm>

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>

#include "shell_fixture.h"
#include "ui/common/text_styles.h"
#include "ui/create/create_canvas.h"
#include "ui/create/create_sidebar.h"
#include "ui/create/lora_section.h"
#include "ui/common/content_view_state.h"

using namespace shell_test;

namespace {

const QString kProportionalDigits = QStringLiteral("D050000L");

// The second check guards against font substitution: QFont quietly falls back to another family
// when it can't match the name, and the tests below would then run on digits that are already
// tabular. The family is matched by prefix, so an entry with something after the name counts too.
bool haveProportionalFont() {
  const QStringList families = QFontDatabase::families();
  const bool installed = std::any_of(families.begin(), families.end(),
                                     [](const QString& family) { return family.startsWith(kProportionalDigits); });
  return installed && !TextStyles::hasTabularDigits(QFont(kProportionalDigits, 12));
}

TEST(TextStyles, MonospacedDigitsKeepATabularFontAndReplaceAProportionalOne) {
  QFont tabular(QStringLiteral("DejaVu Sans"), 11);
  // DejaVu Sans may be missing and replaced by some other font, so the unchanged result is
  // expected only when the font in use does have tabular digits.
  if (TextStyles::hasTabularDigits(tabular)) {
    EXPECT_EQ(TextStyles::monospacedDigits(tabular), tabular);
  }
  if (!haveProportionalFont()) GTEST_SKIP() << "no installed font with proportional digits";
  QFont proportional(kProportionalDigits, 11);
  // A weight other than the default, so the last check can tell a weight carried over from one
  // that was reset.
  proportional.setWeight(QFont::Medium);
  const QFont replaced = TextStyles::monospacedDigits(proportional);
  EXPECT_TRUE(TextStyles::hasTabularDigits(replaced));
  EXPECT_EQ(replaced.pointSizeF(), 11);
  EXPECT_EQ(replaced.weight(), QFont::Medium);
}

TEST(TextStyles, NumbersThatChangeInPlaceUseMonospacedDigits) {
  if (!haveProportionalFont()) GTEST_SKIP() << "no installed font with proportional digits";
  const QFont previous = QApplication::font();
  // Set before the widgets are built, so their fonts derive from it. The inner block destroys them
  // before the previous font returns.
  QApplication::setFont(QFont(kProportionalDigits, 10));
  {
    ModelFixture fixture;
    ContentViewState state;
    CreateSidebar sidebar(*fixture.model, state);
    CreateCanvas canvas(*fixture.model, state);
    LoRAItem item;
    item.path = "/adapters/a.safetensors";
    fixture.model->setLoras({item});
    QApplication::processEvents();
    for (QWidget* widget : std::initializer_list<QWidget*>{sidebar.findChild<QLabel*>("promptStatistics"),
                                                           sidebar.findChild<QLineEdit*>("strengthField"),
                                                           canvas.findChild<QLabel*>("progressETA")}) {
      // findChild gives null when no child has that name and type, so this must come before font()
      // is read.
      ASSERT_NE(widget, nullptr);
      EXPECT_TRUE(TextStyles::hasTabularDigits(widget->font())) << widget->objectName().toStdString();
    }
  }
  QApplication::setFont(previous);
}

TEST(TextStyles, TitleThreeIsFifteenPointsToABodyOfThirteen) {
  QFont body(QStringLiteral("DejaVu Sans"));
  body.setPointSizeF(13);
  const QFont title = TextStyles::title3(body);
  EXPECT_DOUBLE_EQ(title.pointSizeF(), 15);
  EXPECT_EQ(title.weight(), QFont::DemiBold);
  QFont pixels = body;
  // A font sized in pixels reports a point size of -1, so the title has to scale the pixel size
  // instead: 26 * 15 / 13 = 30.
  pixels.setPixelSize(26);
  EXPECT_EQ(TextStyles::title3(pixels).pixelSize(), 30);
}

}  // namespace
