// The details column: rows per metadata and locale, plain prompt, LoRA lines.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

#include "ui/common/display_format.h"
#include "ui/common/empty_state_view.h"
#include "ui/gallery/generation_metadata_sidebar.h"

namespace {

using Row = GenerationMetadataSidebar::DetailRow;

GeneratedImageItem item(std::optional<GenerationMetadata> metadata) {
  GeneratedImageItem result;
  result.url = QUrl::fromLocalFile("/g/x.png");
  result.pixelWidth = 1024;
  result.pixelHeight = 768;
  // Local time, so that the shown text does not depend on the time zone.
  result.createdAt = QDateTime(QDate(2025, 12, 17), QTime(15, 45));
  result.metadata = metadata;
  return result;
}

GenerationMetadata metadata(std::optional<double> seconds, std::optional<quint64> peak) {
  GenerationMetadata m;
  m.prompt = "p";
  m.pixelWidth = 2048;  // the recorded request is not shown
  m.pixelHeight = 2048;
  m.fastMode = true;
  m.generationSeconds = seconds;
  m.peakMemoryBytes = peak;
  return m;
}

TEST(GenerationMetadataSidebar, DetailRowsPerMetadataAndLocale) {
  const QLocale us(QLocale::English, QLocale::UnitedStates);
  const QLocale de(QLocale::German, QLocale::Germany);
  const quint64 gib = 1024ull * 1024 * 1024;
  const QString size = QString::fromUtf8("1024 \u00D7 768 px");
  struct Case {
    const char* name;
    std::optional<GenerationMetadata> metadata;
    QLocale locale;
    QList<Row> rows;
  } cases[] = {
      {"no_metadata", std::nullopt, us, {}},
      {"all", metadata(12.34, 18 * gib), us,
       {{"Final Size", size}, {"Fast Mode", "Enabled"}, {"Generation Time", "12.3 s"}, {"Peak Process Memory", "18 GB"},
        {"Created", "Dec 17, 3:45 PM"}}},
      {"no_time", metadata(std::nullopt, 18 * gib), us,
       {{"Final Size", size}, {"Fast Mode", "Enabled"}, {"Peak Process Memory", "18 GB"}, {"Created", "Dec 17, 3:45 PM"}}},
      {"no_memory_minutes_stay_seconds", metadata(65, std::nullopt), us,
       {{"Final Size", size}, {"Fast Mode", "Enabled"}, {"Generation Time", "65.0 s"}, {"Created", "Dec 17, 3:45 PM"}}},
      {"german", metadata(1234.5, gib + gib / 2), de,
       {{"Final Size", size}, {"Fast Mode", "Enabled"}, {"Generation Time", "1.234,5 s"}, {"Peak Process Memory", "1,5 GB"},
        {"Created", "17 Dez., 15:45"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GenerationMetadataSidebar::detailRows(item(c.metadata), c.locale), c.rows) << c.name;
  }
}

TEST(GenerationMetadataSidebar, LoRALinesAndPlainPrompt) {
  LoRAItem withName;
  withName.path = "/l/a.safetensors";
  withName.displayName = QString("Ink & <i>Wash</i>");
  withName.strength = 1;
  LoRAItem withoutName;
  withoutName.path = "/l/cats_style.safetensors";
  withoutName.strength = 1.25;
  const QLocale us(QLocale::English, QLocale::UnitedStates);
  EXPECT_EQ(GenerationMetadataSidebar::loraLine(withName, us), qMakePair(QString("Ink & <i>Wash</i>"), QString("1.0")));
  EXPECT_EQ(GenerationMetadataSidebar::loraLine(withoutName, us).first, "cats_style.safetensors");
  EXPECT_EQ(GenerationMetadataSidebar::loraLine(withoutName, us).second.size(), 3);
  EXPECT_EQ(GenerationMetadataSidebar::loraLine(withName, QLocale(QLocale::German, QLocale::Germany)).second, "1,0");

  GenerationMetadata m = metadata(1, 1);
  m.prompt = "<b>not bold</b> & a < b";
  m.loras = {withName, withoutName};
  GenerationMetadataSidebar sidebar;
  sidebar.setItem(item(m));
  auto* prompt = sidebar.findChild<QLabel*>("promptText");
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(prompt->textFormat(), Qt::PlainText);
  EXPECT_EQ(prompt->text(), m.prompt);
  EXPECT_TRUE(prompt->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_EQ(sidebar.findChildren<QLabel*>("loraName").size(), 2);
  EXPECT_TRUE(sidebar.reuseButton()->isEnabled());
  EXPECT_EQ(sidebar.findChild<EmptyStateView*>("metadataUnavailable"), nullptr);
  QSignalSpy reuses(&sidebar, &GenerationMetadataSidebar::reuseSettingsRequested);
  sidebar.reuseButton()->click();
  EXPECT_EQ(reuses.count(), 1);
}

TEST(GenerationMetadataSidebar, WithoutMetadataOnlyTheNotice) {
  GenerationMetadataSidebar sidebar;
  sidebar.setItem(item(std::nullopt));
  auto* notice = sidebar.findChild<EmptyStateView*>("metadataUnavailable");
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->title(), "Metadata Unavailable");
  EXPECT_EQ(notice->description(), "This image was generated before metadata was added.");
  EXPECT_TRUE(sidebar.findChildren<QLabel*>("detailValue").isEmpty());
  EXPECT_FALSE(sidebar.reuseButton()->isEnabled());
  EXPECT_EQ(sidebar.reuseButton()->toolTip(),
            "Return to Create and restore this prompt, size, Fast Mode setting, and LoRAs");
}

}  // namespace
