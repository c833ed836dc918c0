#include "ui/gallery/generation_metadata_sidebar.h"

#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/common/app_palette.h"
#include "ui/common/app_style.h"
#include "ui/common/display_format.h"
#include "ui/common/empty_state_view.h"
#include "ui/common/plain_text.h"
#include "ui/common/symbol_icons.h"
#include "ui/common/text_styles.h"
#include "ui/gallery/gallery_browsing.h"

namespace {

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  PlainText::setLabelText(label, text);
  return label;
}

QFont scaled(QFont font, double factor, QFont::Weight weight = QFont::Normal) {
  font.setPointSizeF(font.pointSizeF() * factor);
  font.setWeight(weight);
  return font;
}

void makeSecondary(QLabel* label) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, AppPalette::secondaryText(palette));
  label->setPalette(palette);
}

}  // namespace

GenerationMetadataSidebar::GenerationMetadataSidebar(QWidget* parent) : QWidget(parent) {
  setMinimumWidth(270);
  setMaximumWidth(340);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  _scroll = new QScrollArea(this);
  _scroll->setWidgetResizable(true);
  _scroll->setFrameShape(QFrame::NoFrame);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  _scroll->viewport()->setAutoFillBackground(false);
  column->addWidget(_scroll, 1);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  column->addWidget(divider);
  auto* footer = new QVBoxLayout;
  footer->setContentsMargins(16, 16, 16, 16);
  _reuse = new QPushButton(SymbolIcons::icon("arrow.uturn.backward", SymbolRole::onAccent), QStringLiteral("Reuse Settings"), this);
  _reuse->setObjectName(QStringLiteral("reuseSettingsButton"));
  _reuse->setToolTip(QStringLiteral("Return to Create and restore this prompt, size, Fast Mode setting, and LoRAs"));
  _reuse->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  _reuse->setMinimumHeight(30);
  _reuse->setAutoDefault(false);
  AppStyle::setProminent(_reuse);
  connect(_reuse, &QPushButton::clicked, this, &GenerationMetadataSidebar::reuseSettingsRequested);
  footer->addWidget(_reuse);
  column->addLayout(footer);
  rebuild();
}

void GenerationMetadataSidebar::setItem(const GeneratedImageItem& item) {
  _item = item;
  rebuild();
}

QList<GenerationMetadataSidebar::DetailRow> GenerationMetadataSidebar::detailRows(const GeneratedImageItem& item,
                                                                                  const QLocale& locale) {
  QList<DetailRow> rows;
  if (!item.metadata) return rows;
  const GenerationMetadata& metadata = *item.metadata;
  rows.append({QStringLiteral("Final Size"), DisplayFormat::sizeText(item.pixelWidth, item.pixelHeight)});
  rows.append({QStringLiteral("Fast Mode"), metadata.fastMode ? QStringLiteral("Enabled") : QStringLiteral("Disabled")});
  if (metadata.generationSeconds) {
    rows.append({QStringLiteral("Generation Time"),
                 DisplayFormat::oneFractionDigit(*metadata.generationSeconds, locale) + QStringLiteral(" s")});
  }
  if (metadata.peakMemoryBytes) {
    rows.append({QStringLiteral("Peak Process Memory"), DisplayFormat::memoryByteCount(*metadata.peakMemoryBytes, locale)});
  }
  rows.append({QStringLiteral("Created"), DisplayFormat::createdText(item.createdAt.toLocalTime(), locale)});
  return rows;
}

QPair<QString, QString> GenerationMetadataSidebar::loraLine(const LoRAItem& lora, const QLocale& locale) {
  return {GalleryBrowsing::loraName(lora), DisplayFormat::oneFractionDigit(lora.strength, locale)};
}

void GenerationMetadataSidebar::rebuild() {
  _reuse->setEnabled(_item.metadata.has_value());
  auto* details = new QWidget;
  details->setAutoFillBackground(false);
  auto* stack = new QVBoxLayout(details);
  stack->setContentsMargins(20, 20, 20, 20);
  stack->setSpacing(22);

  auto* heading = new QHBoxLayout;
  heading->setSpacing(6);
  auto* headingIcon = new QLabel(details);
  headingIcon->setPixmap(SymbolIcons::pixmap("info.circle", 16, SymbolRole::primary, palette(), devicePixelRatioF()));
  auto* headingText = plainLabel(QStringLiteral("Generation Details"), details);
  headingText->setFont(scaled(font(), 1.1, QFont::DemiBold));
  heading->addWidget(headingIcon);
  heading->addWidget(headingText);
  heading->addStretch();
  stack->addLayout(heading);

  if (!_item.metadata) {
    auto* notice = new EmptyStateView(QStringLiteral("doc.questionmark"), QStringLiteral("Metadata Unavailable"),
                                      QStringLiteral("This image was generated before metadata was added."), details);
    notice->setObjectName(QStringLiteral("metadataUnavailable"));
    stack->addWidget(notice);
  } else {
    const GenerationMetadata& metadata = *_item.metadata;
    const QFont callout = scaled(font(), 0.95);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(10);
    int row = 0;
    for (const DetailRow& detail : detailRows(_item)) {
      auto* title = plainLabel(detail.title, details);
      title->setFont(callout);
      auto* value = plainLabel(detail.value, details);
      const bool figures = detail.title == QLatin1String("Generation Time") ||
                           detail.title == QLatin1String("Peak Process Memory");
      value->setFont(figures ? TextStyles::monospacedDigits(callout) : callout);
      value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      value->setObjectName(QStringLiteral("detailValue"));
      makeSecondary(value);
      grid->addWidget(title, row, 0);
      grid->addWidget(value, row, 1);
      ++row;
    }
    grid->setColumnStretch(1, 1);
    stack->addLayout(grid);

    auto* promptBlock = new QVBoxLayout;
    promptBlock->setSpacing(8);
    auto* promptTitle = plainLabel(QStringLiteral("Prompt"), details);
    promptTitle->setFont(scaled(font(), 1.0, QFont::DemiBold));
    auto* prompt = plainLabel(metadata.prompt, details);
    prompt->setObjectName(QStringLiteral("promptText"));
    prompt->setFont(callout);
    prompt->setWordWrap(true);
    prompt->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    prompt->setCursor(Qt::IBeamCursor);
    makeSecondary(prompt);
    promptBlock->addWidget(promptTitle);
    promptBlock->addWidget(prompt);
    stack->addLayout(promptBlock);

    auto* loraBlock = new QVBoxLayout;
    loraBlock->setSpacing(9);
    auto* loraTitle = plainLabel(QStringLiteral("LoRAs"), details);
    loraTitle->setFont(scaled(font(), 1.0, QFont::DemiBold));
    loraBlock->addWidget(loraTitle);
    if (metadata.loras.isEmpty()) {
      auto* none = plainLabel(QStringLiteral("None"), details);
      none->setFont(callout);
      makeSecondary(none);
      loraBlock->addWidget(none);
    } else {
      const QFont caption = scaled(font(), 0.85);
      for (const LoRAItem& lora : metadata.loras) {
        const auto [name, strength] = loraLine(lora);
        auto* line = new QHBoxLayout;
        line->setSpacing(8);
        auto* nameLabel = plainLabel(name, details);
        nameLabel->setObjectName(QStringLiteral("loraName"));
        nameLabel->setFont(caption);
        nameLabel->setWordWrap(true);
        nameLabel->setMaximumHeight(QFontMetrics(caption).lineSpacing() * 2 + 2);
        nameLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        auto* strengthLabel = plainLabel(strength, details);
        strengthLabel->setObjectName(QStringLiteral("loraStrength"));
        strengthLabel->setFont(TextStyles::monospacedDigits(caption));
        strengthLabel->setAlignment(Qt::AlignRight | Qt::AlignTop);
        makeSecondary(strengthLabel);
        line->addWidget(nameLabel, 1);
        line->addSpacing(8);
        line->addWidget(strengthLabel, 0, Qt::AlignTop);
        loraBlock->addLayout(line);
      }
    }
    stack->addLayout(loraBlock);
  }
  stack->addStretch();
  _scroll->setWidget(details);  // deletes the previous details
  _details = details;
}

void GenerationMetadataSidebar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Window));
}
