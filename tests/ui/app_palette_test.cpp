// The two themes: contrast of the palette's colour pairs, and of what the
// application's style actually draws for the controls that were hard to
// read (check boxes, disabled pickers and buttons, prominent buttons, the
// selected segment).
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QToolButton>

#include <map>

#include "ui/common/app_palette.h"
#include "ui/common/app_style.h"
#include "ui/common/segmented_control.h"

namespace {

using Role = QPalette::ColorRole;

struct Pair {
  const char* what;
  Role foreground;
  Role background;
};

const char* themeName(AppTheme theme) { return theme == AppTheme::dark ? "dark" : "light"; }

TEST(AppPalette, TextAndBoundaryRolesKeepTheirContrastInBothThemesEnabledAndDisabled) {
  const Pair texts[] = {
      {"window text", QPalette::WindowText, QPalette::Window}, {"text", QPalette::Text, QPalette::Base},
      {"button text", QPalette::ButtonText, QPalette::Button},  {"secondary on window", QPalette::PlaceholderText, QPalette::Window},
      {"secondary on base", QPalette::PlaceholderText, QPalette::Base},
      {"secondary on button", QPalette::PlaceholderText, QPalette::Button},
      {"link on window", QPalette::Link, QPalette::Window},    {"link on base", QPalette::Link, QPalette::Base},
      {"tooltip", QPalette::ToolTipText, QPalette::ToolTipBase},
  };
  const Pair edges[] = {
      {"boundary on window", QPalette::Mid, QPalette::Window},  {"boundary on base", QPalette::Mid, QPalette::Base},
      {"accent on window", QPalette::Highlight, QPalette::Window}, {"accent on base", QPalette::Highlight, QPalette::Base},
  };
  for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
    const QPalette palette = AppPalette::palette(theme);
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
      for (const Pair& pair : texts) {
        EXPECT_GE(AppPalette::contrastRatio(palette.color(group, pair.foreground), palette.color(group, pair.background)), 4.5)
            << themeName(theme) << ", group " << group << ": " << pair.what;
      }
      for (const Pair& pair : edges) {
        EXPECT_GE(AppPalette::contrastRatio(palette.color(group, pair.foreground), palette.color(group, pair.background)), 3.0)
            << themeName(theme) << ", group " << group << ": " << pair.what;
      }
    }
    // Text on the accent, and the destructive colour wherever a control sits.
    EXPECT_GE(AppPalette::contrastRatio(palette.color(QPalette::HighlightedText), palette.color(QPalette::Highlight)), 4.5)
        << themeName(theme);
    for (Role background : {QPalette::Window, QPalette::Base, QPalette::Button}) {
      EXPECT_GE(AppPalette::contrastRatio(AppPalette::destructive(palette), palette.color(background)), 4.5)
          << themeName(theme) << ": destructive on role " << background;
    }
    // Disabled text is readable yet distinct from enabled text.
    EXPECT_GE(AppPalette::contrastRatio(palette.color(QPalette::Active, QPalette::Text),
                                        palette.color(QPalette::Disabled, QPalette::Text)),
              2.0)
        << themeName(theme);
  }
}

TEST(AppPalette, ContrastRatioFollowsTheDefinition) {
  EXPECT_NEAR(AppPalette::contrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
  EXPECT_NEAR(AppPalette::contrastRatio(Qt::white, Qt::white), 1.0, 1e-9);
  EXPECT_NEAR(AppPalette::contrastRatio(QColor(0x76, 0x76, 0x76), Qt::white), 4.54, 0.01);
}

// The colour of the strongest contrast to `background` inside `rect` of a
// grab, among colours covering at least three pixels (as the screenshot
// tool measures).
QColor strongestAgainst(const QImage& image, const QRect& rect, const QColor& background) {
  std::map<QRgb, int> counts;
  for (int y = rect.top(); y <= rect.bottom(); ++y) {
    for (int x = rect.left(); x <= rect.right(); ++x) ++counts[image.pixel(x, y) | 0xFF000000u];
  }
  QColor best = background;
  for (const auto& [rgb, count] : counts) {
    if (count >= 3 && AppPalette::contrastRatio(QColor(rgb), background) > AppPalette::contrastRatio(best, background)) {
      best = QColor(rgb);
    }
  }
  return best;
}

QColor mostFrequent(const QImage& image, const QRect& rect) {
  std::map<QRgb, int> counts;
  for (int y = rect.top(); y <= rect.bottom(); ++y) {
    for (int x = rect.left(); x <= rect.right(); ++x) ++counts[image.pixel(x, y) | 0xFF000000u];
  }
  return QColor(std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first);
}

struct StyledApplication {
  QStyle* previousStyle = QApplication::style();
  QPalette previousPalette = QApplication::palette();
  explicit StyledApplication(AppTheme theme) {
    QApplication::setStyle(new AppStyle);
    QApplication::setPalette(AppPalette::palette(theme));
  }
  ~StyledApplication() {
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setPalette(previousPalette);
  }
};

TEST(AppStyle, DrawnControlsKeepTheirContrastInBothThemes) {
  for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
    SCOPED_TRACE(themeName(theme));
    StyledApplication styled(theme);
    QWidget host;
    auto* layout = new QHBoxLayout(&host);
    auto* unchecked = new QCheckBox(QStringLiteral("Fast mode"), &host);
    auto* checkedDisabled = new QCheckBox(QStringLiteral("Watermark"), &host);
    checkedDisabled->setChecked(true);
    checkedDisabled->setEnabled(false);
    auto* picker = new QComboBox(&host);
    picker->addItem(QStringLiteral("1024 × 1024"));
    picker->setEnabled(false);
    auto* prominent = new QPushButton(QStringLiteral("Agree and Download"), &host);
    AppStyle::setProminent(prominent);
    auto* prominentDisabled = new QToolButton(&host);
    prominentDisabled->setText(QStringLiteral("Generating…"));
    AppStyle::setProminent(prominentDisabled);
    prominentDisabled->setEnabled(false);
    auto* segments = new SegmentedControl(QStringLiteral("Workspace"), &host);
    segments->addSegment(QStringLiteral("Create"), 0);
    segments->addSegment(QStringLiteral("Gallery"), 1);
    segments->setCurrentId(0);
    for (QWidget* w : std::initializer_list<QWidget*>{unchecked, checkedDisabled, picker, prominent, prominentDisabled, segments}) {
      layout->addWidget(w);
    }
    host.show();
    QApplication::processEvents();
    const QPalette palette = host.palette();
    const QColor window = palette.color(QPalette::Window);

    // Check box squares: their edge, or their fill when checked, stands out.
    for (QCheckBox* box : {unchecked, checkedDisabled}) {
      QStyleOptionButton option;
      option.initFrom(box);
      const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
      const QImage image = box->grab().toImage();
      EXPECT_GE(AppPalette::contrastRatio(strongestAgainst(image, indicator, window), window), 3.0) << box->text().toStdString();
    }
    // Texts of the disabled picker and of both prominent buttons, and of
    // the selected and the other segment.
    struct Text {
      QWidget* widget;
      const char* what;
    };
    for (const Text& text : {Text{picker, "disabled picker"}, Text{prominent, "prominent button"},
                             Text{prominentDisabled, "disabled prominent button"},
                             Text{segments->segment(0), "selected segment"}, Text{segments->segment(1), "other segment"}}) {
      const QImage image = text.widget->grab().toImage();
      const QRect inner = QRect(QPoint(), text.widget->size()).adjusted(4, 4, -4, -4);
      const QColor background = mostFrequent(image, inner);
      EXPECT_GE(AppPalette::contrastRatio(strongestAgainst(image, inner, background), background), 4.5) << text.what;
    }
    // The selected segment is the one filled with the accent.
    const QImage selected = segments->segment(0)->grab().toImage();
    const QImage other = segments->segment(1)->grab().toImage();
    const QRect inner = QRect(QPoint(), segments->segment(0)->size()).adjusted(4, 4, -4, -4);
    EXPECT_EQ(mostFrequent(selected, inner), palette.color(QPalette::Highlight));
    EXPECT_NE(mostFrequent(other, inner.intersected(other.rect())), palette.color(QPalette::Highlight));
    // ... and it stands out from the others as an indicator does.
    EXPECT_GE(AppPalette::contrastRatio(mostFrequent(selected, inner), mostFrequent(other, inner.intersected(other.rect()))),
              3.0);
  }
}

TEST(AppStyle, PlainDividersAreSeparatorsNotTextColouredLines) {
  for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
    SCOPED_TRACE(themeName(theme));
    StyledApplication styled(theme);
    QFrame divider;
    divider.setFrameShape(QFrame::HLine);
    divider.setFrameShadow(QFrame::Plain);
    divider.resize(40, 3);
    const QImage image = divider.grab().toImage();
    const QColor window = divider.palette().color(QPalette::Window);
    const QColor line = image.pixelColor(20, 1);
    EXPECT_NE(line, window);
    EXPECT_LT(AppPalette::contrastRatio(line, window), 1.6);
  }
}

}  // namespace
