#include "ui/create/create_sidebar.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/model/generation_model.h"
#include "ui/create/create_format.h"
#include "ui/create/lora_section.h"
#include "ui/create/prompt_history_menu.h"
#include "ui/common/elided_label.h"
#include "ui/common/info_button.h"
#include "ui/common/plain_text.h"
#include "ui/common/symbol_icons.h"
#include "ui/common/wheel_guard.h"
#include "ui/common/text_styles.h"
#include "ui/common/content_view_state.h"

namespace {

QFont headlineFont(QFont font) {
  font.setWeight(QFont::DemiBold);
  return font;
}

QFont captionFont(QFont font) {
  if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * 0.88);
  return font;
}

// A label with a symbol in front, as the section headers use.
QWidget* headerLabel(const QString& symbol, const QString& text, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  if (!symbol.isEmpty()) {
    auto* icon = new QLabel(box);
    icon->setPixmap(SymbolIcons::icon(symbol).pixmap(16, 16));
    layout->addWidget(icon);
  }
  auto* label = new QLabel(text, box);
  label->setTextFormat(Qt::PlainText);
  label->setFont(headlineFont(label->font()));
  layout->addWidget(label);
  box->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
  return box;
}

// The rounded box around the prompt editor: 260 to 460 high, 340 when the
// column has the room; its edge is the editor's boundary and shows its focus.
class PromptEditorBox : public QWidget {
 public:
  static constexpr int kMinimumHeight = 260, kIdealHeight = 340, kMaximumHeight = 460;
  explicit PromptEditorBox(QWidget* parent) : QWidget(parent) {
    setMinimumHeight(kMinimumHeight);
    setMaximumHeight(kMaximumHeight);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  }
  QSize sizeHint() const override { return QSize(QWidget::sizeHint().width(), kIdealHeight); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool focused = focusWidget() && focusWidget()->hasFocus() && isAncestorOf(focusWidget());
    painter.setPen(QPen(palette().color(focused ? QPalette::Highlight : QPalette::Mid), focused ? 1.5 : 1));
    painter.setBrush(palette().color(QPalette::Base));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 16, 16);
  }
};

QWidget* iconLabel(const QString& symbol, QWidget* parent) {
  auto* icon = new QLabel(parent);
  icon->setPixmap(SymbolIcons::icon(symbol).pixmap(16, 16));
  icon->setForegroundRole(QPalette::PlaceholderText);
  return icon;
}

}  // namespace

CreateSidebar::CreateSidebar(GenerationModel& model, ContentViewState& state, QWidget* parent)
    : QScrollArea(parent), _model(model), _state(state) {
  setObjectName(QStringLiteral("createSidebar"));
  setAccessibleName(QStringLiteral("Pictorel"));
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setMinimumWidth(290);
  setMaximumWidth(440);

  auto* form = new QWidget(this);
  form->setObjectName(QStringLiteral("sidebarForm"));
  auto* layout = new QVBoxLayout(form);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(22);
  layout->addWidget(buildPromptSection(form));
  layout->addWidget(buildImageFormatSection(form));
  layout->addWidget(buildOptionsSection(form));
  _loraSection = new LoRASection(_model, form);
  layout->addWidget(_loraSection);
  layout->addStretch(1);
  setWidget(form);

  connect(&_model, &GenerationModel::promptChanged, this, &CreateSidebar::refreshPrompt);
  connect(&_model, &GenerationModel::selectedAspectRatioChanged, this, &CreateSidebar::refreshFormat);
  connect(&_model, &GenerationModel::selectedImageSizeChanged, this, &CreateSidebar::refreshFormat);
  connect(&_model, &GenerationModel::fastModeChanged, this, &CreateSidebar::refreshOptions);
  connect(&_model, &GenerationModel::notificationsEnabledChanged, this, &CreateSidebar::refreshOptions);
  connect(&_model, &GenerationModel::watermarkEnabledChanged, this, &CreateSidebar::refreshOptions);
  connect(&_model, &GenerationModel::isGeneratingChanged, this, &CreateSidebar::refreshEnabled);
  connect(&_state, &ContentViewState::promptIsFocusedChanged, this, &CreateSidebar::followFocusState);
  refreshPrompt();
  refreshFormat();
  refreshOptions();
  refreshEnabled();
}

QWidget* CreateSidebar::buildPromptSection(QWidget* parent) {
  auto* section = new QWidget(parent);
  auto* layout = new QVBoxLayout(section);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(9);

  auto* header = new QHBoxLayout;
  header->addWidget(headerLabel(QStringLiteral("text.alignleft"), QStringLiteral("Prompt"), section));
  header->addWidget(new InfoButton(QStringLiteral("Your description is sent only to the local Vorn 2 model. The most "
                                                  "recent 50 prompts are kept on this computer for quick reuse."),
                                   section));
  header->addStretch(1);
  _history = new PromptHistoryMenu(_model, section);
  header->addWidget(_history);
  layout->addLayout(header);

  _editorBox = new PromptEditorBox(section);
  _editorBox->setObjectName(QStringLiteral("promptEditorBox"));
  auto* boxLayout = new QVBoxLayout(_editorBox);
  boxLayout->setContentsMargins(8, 10, 8, 10);
  _editor = new QPlainTextEdit(_editorBox);
  _editor->setObjectName(QStringLiteral("promptEditor"));
  _editor->setAccessibleName(QStringLiteral("Prompt"));
  _editor->setPlaceholderText(QStringLiteral("Describe the image you want to create…"));
  _editor->setFrameShape(QFrame::NoFrame);
  _editor->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
  _editor->setTabChangesFocus(true);
  _editor->installEventFilter(this);
  boxLayout->addWidget(_editor);
  layout->addWidget(_editorBox);
  connect(_editor, &QPlainTextEdit::textChanged, this, [this] {
    const QString text = _editor->toPlainText();
    if (text != _model.prompt()) _model.setPrompt(text);
  });

  auto* footer = new QHBoxLayout;
  footer->setSpacing(10);
  _statistics = new QLabel(section);
  _statistics->setObjectName(QStringLiteral("promptStatistics"));
  _statistics->setTextFormat(Qt::PlainText);
  _statistics->setFont(TextStyles::monospacedDigits(captionFont(_statistics->font())));
  _statistics->setForegroundRole(QPalette::PlaceholderText);
  // The hint gives way first when the column is narrow (a large scale).
  auto* hint = new ElidedLabel(section);
  hint->setObjectName(QStringLiteral("generateHint"));
  hint->setFullText(QStringLiteral("Ctrl+↩ to generate"));
  hint->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  hint->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  hint->setFont(captionFont(hint->font()));
  hint->setForegroundRole(QPalette::PlaceholderText);
  hint->setToolTip(QStringLiteral("Ctrl+Return"));
  _clearButton = new QToolButton(section);
  _clearButton->setObjectName(QStringLiteral("clearPromptButton"));
  _clearButton->setText(QStringLiteral("Clear"));
  _clearButton->setIcon(SymbolIcons::icon(QStringLiteral("xmark.circle")));
  _clearButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  _clearButton->setAutoRaise(true);
  _clearButton->setFont(captionFont(_clearButton->font()));
  _clearButton->setIconSize(QSize(12, 12));  // the caption's size
  connect(_clearButton, &QToolButton::clicked, this, &CreateSidebar::clearPrompt);
  footer->addWidget(_statistics);
  footer->addStretch(1);
  footer->addWidget(hint);
  footer->addWidget(_clearButton);
  layout->addLayout(footer);
  return section;
}

QWidget* CreateSidebar::buildImageFormatSection(QWidget* parent) {
  auto* section = new QWidget(parent);
  auto* layout = new QVBoxLayout(section);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  auto* header = new QHBoxLayout;
  header->addWidget(headerLabel(QStringLiteral("aspectratio"), QStringLiteral("Image Format"), section));
  header->addWidget(new InfoButton(QStringLiteral("Vorn 2 supports these aspect ratios. Every listed size is aligned "
                                                  "for native Vorn 2 inference."),
                                   section));
  header->addStretch(1);
  layout->addLayout(header);

  const auto row = [&](const QString& symbol, QComboBox*& picker, const QString& name) {
    auto* rowWidget = new QWidget(section);
    auto* rowLayout = new QHBoxLayout(rowWidget);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(10);
    rowLayout->addWidget(iconLabel(symbol, rowWidget));
    picker = new QComboBox(rowWidget);
    picker->setAccessibleName(name);
    WheelGuard::guard(picker);
    picker->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    rowLayout->addWidget(picker, 1);
    layout->addWidget(rowWidget);
    return rowWidget;
  };
  _aspectRow = row(QStringLiteral("aspectratio"), _aspectPicker, QStringLiteral("Aspect ratio"));
  _aspectPicker->setObjectName(QStringLiteral("aspectRatioPicker"));
  for (ImageAspectRatio ratio : allAspectRatios()) _aspectPicker->addItem(rawValue(ratio), static_cast<int>(ratio));
  _sizeRow = row(QStringLiteral("square.resize"), _sizePicker, QStringLiteral("Image size"));
  _sizePicker->setObjectName(QStringLiteral("imageSizePicker"));
  for (ImageSize size : allImageSizes()) _sizePicker->addItem(QString(), rawValue(size));
  connect(_aspectPicker, &QComboBox::activated, this, [this](int index) {
    _model.setSelectedAspectRatio(allAspectRatios().value(index));
  });
  connect(_sizePicker, &QComboBox::activated, this, [this](int index) {
    _model.setSelectedImageSize(allImageSizes().value(index));
  });
  return section;
}

QWidget* CreateSidebar::buildOptionsSection(QWidget* parent) {
  auto* section = new QWidget(parent);
  auto* layout = new QVBoxLayout(section);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  auto* title = new QLabel(QStringLiteral("Options"), section);
  title->setFont(headlineFont(title->font()));
  layout->addWidget(title);
  _optionsBox = new QWidget(section);
  _optionsBox->setObjectName(QStringLiteral("optionsBox"));
  auto* options = new QVBoxLayout(_optionsBox);
  options->setContentsMargins(0, 0, 0, 0);
  options->setSpacing(8);
  const auto optionRow = [&](const QString& text, const QString& info, const char* name) {
    auto* rowLayout = new QHBoxLayout;
    auto* box = new QCheckBox(PlainText::actionText(text), _optionsBox);
    box->setObjectName(QLatin1String(name));
    rowLayout->addWidget(box);
    rowLayout->addWidget(new InfoButton(info, _optionsBox));
    rowLayout->addStretch(1);
    options->addLayout(rowLayout);
    return box;
  };
  _fastMode = optionRow(QStringLiteral("Fast mode"),
                        QStringLiteral("Runs Vorn 2 at 90% resolution, then uses Lanczos resizing and very light "
                                       "sharpening. Both modes reuse two mid- and late-stage predictions."),
                        "fastModeCheckBox");
  _notifications =
      optionRow(QStringLiteral("Notifications"),
                QStringLiteral("Shows a desktop notification when an image finishes generating. The first time you "
                               "enable it, Pictorel checks that your desktop can show notifications."),
                "notificationsCheckBox");
  _watermark = optionRow(QStringLiteral("Made with Pictorel watermark"),
                         QStringLiteral("Adds a small adaptive glass signature with your computer’s model and generation time "
                                        "to the bottom of the image. It is enabled by default and always optional."),
                         "watermarkCheckBox");
  layout->addWidget(_optionsBox);
  connect(_fastMode, &QCheckBox::clicked, this, [this](bool checked) { _model.setFastMode(checked); });
  connect(_watermark, &QCheckBox::clicked, this, [this](bool checked) { _model.setWatermarkEnabled(checked); });
  connect(_notifications, &QCheckBox::clicked, this, [this](bool checked) {
    _model.setNotificationsEnabled(checked);
    // The box shows what the model holds: switching on only asks for permission.
    refreshOptions();
  });
  return section;
}

void CreateSidebar::refreshPrompt() {
  const QString prompt = _model.prompt();
  if (_editor->toPlainText() != prompt) {
    const QSignalBlocker blocker(_editor);
    _editor->setPlainText(prompt);
    _editor->moveCursor(QTextCursor::End);
  }
  _statistics->setText(promptStatisticsText(prompt));
  refreshEnabled();
}

void CreateSidebar::refreshFormat() {
  const ImageAspectRatio ratio = _model.selectedAspectRatio();
  const QSignalBlocker aspectBlocker(_aspectPicker);
  const QSignalBlocker sizeBlocker(_sizePicker);
  _aspectPicker->setCurrentIndex(static_cast<int>(allAspectRatios().indexOf(ratio)));
  const QList<ImageSize> sizes = allImageSizes();
  for (int i = 0; i < sizes.size(); ++i) _sizePicker->setItemText(i, sizeEntryText(sizes[i], ratio));
  _sizePicker->setCurrentIndex(static_cast<int>(sizes.indexOf(_model.selectedImageSize())));
}

void CreateSidebar::refreshOptions() {
  _fastMode->setChecked(_model.fastMode());
  _notifications->setChecked(_model.notificationsEnabled());
  _watermark->setChecked(_model.watermarkEnabled());
}

void CreateSidebar::refreshEnabled() {
  const bool generating = _model.isGenerating();
  _editorBox->setEnabled(!generating);
  _clearButton->setEnabled(!generating && !_model.prompt().isEmpty());
  _aspectRow->setEnabled(!generating);
  _sizeRow->setEnabled(!generating);
  _optionsBox->setEnabled(!generating);
}

void CreateSidebar::clearPrompt() {
  // Through the editor, so that Ctrl+Z brings the text back.
  QTextCursor cursor(_editor->document());
  cursor.select(QTextCursor::Document);
  cursor.removeSelectedText();
  if (!_model.prompt().isEmpty()) _model.setPrompt(QString());
  _state.setPromptIsFocused(true);
  _editor->setFocus(Qt::OtherFocusReason);
}

void CreateSidebar::followFocusState() {
  if (_state.promptIsFocused() && !_editor->hasFocus()) _editor->setFocus(Qt::OtherFocusReason);
}

bool CreateSidebar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _editor) {
    if (event->type() == QEvent::FocusIn) _state.setPromptIsFocused(true);
    if (event->type() == QEvent::FocusOut) _state.setPromptIsFocused(false);
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) _editorBox->update();
  }
  return QScrollArea::eventFilter(watched, event);
}
