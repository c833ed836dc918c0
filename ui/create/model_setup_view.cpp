#include "ui/create/model_setup_view.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/model/generation_model.h"
#include "ui/common/app_palette.h"
#include "ui/common/app_style.h"
#include "ui/common/display_format.h"
#include "ui/create/create_format.h"
#include "ui/common/info_button.h"
#include "ui/common/plain_text.h"
#include "ui/common/symbol_icons.h"
#include "ui/common/text_styles.h"

// The addresses of the terms are a setting of the build.
#ifndef PICTOREL_LICENSE_URL
#define PICTOREL_LICENSE_URL "https://vorn.ai/licenses/vorn-2-community"
#endif
#ifndef PICTOREL_ACCEPTABLE_USE_URL
#define PICTOREL_ACCEPTABLE_USE_URL "https://vorn.ai/policies/acceptable-use"
#endif

namespace {

QLabel* plainLabel(const QString& text, QWidget* parent, bool wrap = true) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(wrap);
  return label;
}

QFont scaled(QFont font, double factor, bool bold = false) {
  if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * factor);
  else font.setPixelSize(std::max(1, static_cast<int>(font.pixelSize() * factor)));
  if (bold) font.setWeight(QFont::DemiBold);
  return font;
}

}  // namespace

QUrl ModelSetupView::licenseURL() { return QUrl(QStringLiteral(PICTOREL_LICENSE_URL)); }
QUrl ModelSetupView::acceptableUsePolicyURL() { return QUrl(QStringLiteral(PICTOREL_ACCEPTABLE_USE_URL)); }

ModelSetupView::ModelSetupView(GenerationModel& model, std::function<void(const QUrl&)> openURL, QWidget* parent)
    : QDialog(parent), _model(model), _openURL(std::move(openURL)) {
  if (!_openURL) _openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  setObjectName(QStringLiteral("modelSetupView"));
  setWindowTitle(QStringLiteral("Download Vorn 2 Brisk Q8"));
  setWindowModality(Qt::WindowModal);
  setFixedWidth(560);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(28, 28, 28, 28);
  layout->setSpacing(18);

  auto* titleRow = new QHBoxLayout;
  auto* titleIcon = new QLabel(this);
  titleIcon->setPixmap(SymbolIcons::icon(QStringLiteral("arrow.down.circle.fill")).pixmap(24, 24));
  auto* title = plainLabel(QStringLiteral("Download Vorn 2 Brisk Q8"), this, false);
  title->setFont(scaled(title->font(), 1.5, true));
  titleRow->addWidget(titleIcon);
  titleRow->addWidget(title, 1);
  layout->addLayout(titleRow);

  layout->addWidget(plainLabel(QStringLiteral("Vorn 2 Brisk Q8 is an unofficial quantized derivative of Vorn 2 Brisk."), this));

  auto* terms = new QVBoxLayout;
  terms->setSpacing(7);
  terms->addWidget(plainLabel(QStringLiteral("Its use is governed by:"), this));
  const auto addLink = [&](const QString& text, const QUrl& url, const char* name) {
    auto* link = new QPushButton(text, this);
    link->setObjectName(QLatin1String(name));
    link->setFlat(true);
    link->setAutoDefault(false);
    link->setCursor(Qt::PointingHandCursor);
    link->setStyleSheet(QStringLiteral("QPushButton { color: palette(link); text-align: left; padding: 0; border: none; }"));
    link->setToolTip(PlainText::toolTip(url.toString()));
    connect(link, &QPushButton::clicked, this, [this, url] { _openURL(url); });
    terms->addWidget(link, 0, Qt::AlignLeft);
  };
  addLink(QStringLiteral("• Vorn 2 Community License Agreement"), licenseURL(), "licenseLink");
  addLink(QStringLiteral("• Vorn Acceptable Use Policy"), acceptableUsePolicyURL(), "acceptableUseLink");
  layout->addLayout(terms);

  layout->addWidget(plainLabel(QStringLiteral("By selecting “Agree and Download,” you confirm that you have read "
                                              "and agree to be bound by these terms."),
                               this));
  auto* note = plainLabel(QStringLiteral("The model is approximately 22.2 GB and will be downloaded directly from "
                                         "Hugging Face into Pictorel’s data folder. No Git, Python, or Hugging Face "
                                         "CLI installation is required."),
                          this);
  note->setFont(scaled(note->font(), 0.88));
  note->setForegroundRole(QPalette::PlaceholderText);
  layout->addWidget(note);

  // Progress block, shown while downloading.
  _progressBlock = new QWidget(this);
  _progressBlock->setObjectName(QStringLiteral("downloadProgressBlock"));
  auto* block = new QVBoxLayout(_progressBlock);
  block->setContentsMargins(0, 0, 0, 0);
  block->setSpacing(8);
  _bar = new QProgressBar(_progressBlock);
  _bar->setRange(0, 1000);
  _bar->setTextVisible(false);
  _bar->setAccessibleName(QStringLiteral("Download progress"));
  block->addWidget(_bar);
  auto* statusRow = new QHBoxLayout;
  const QFont caption = scaled(font(), 0.88);
  _status = plainLabel({}, _progressBlock, false);
  _status->setObjectName(QStringLiteral("downloadStatus"));
  _speed = plainLabel({}, _progressBlock, false);
  _speed->setObjectName(QStringLiteral("downloadSpeed"));
  _percent = plainLabel({}, _progressBlock, false);
  _percent->setObjectName(QStringLiteral("downloadPercent"));
  for (QLabel* label : {_status, _speed, _percent}) {
    label->setFont(label == _status ? caption : TextStyles::monospacedDigits(caption));
    label->setForegroundRole(QPalette::PlaceholderText);
  }
  statusRow->addWidget(_status, 1);
  statusRow->addWidget(_speed);
  statusRow->addWidget(_percent);
  block->addLayout(statusRow);
  auto* etaRow = new QHBoxLayout;
  _eta = plainLabel({}, _progressBlock, false);
  _eta->setObjectName(QStringLiteral("downloadETA"));
  _eta->setFont(TextStyles::monospacedDigits(scaled(font(), 0.8)));
  _eta->setForegroundRole(QPalette::PlaceholderText);
  etaRow->addStretch(1);
  etaRow->addWidget(_eta);
  block->addLayout(etaRow);
  layout->addWidget(_progressBlock);

  // Error row.
  _errorRow = new QWidget(this);
  auto* errorLayout = new QHBoxLayout(_errorRow);
  errorLayout->setContentsMargins(0, 0, 0, 0);
  auto* warning = new QLabel(_errorRow);
  warning->setPixmap(SymbolIcons::icon(QStringLiteral("exclamationmark.triangle.fill")).pixmap(14, 14));
  _error = plainLabel({}, _errorRow);
  _error->setObjectName(QStringLiteral("downloadError"));
  _error->setFont(caption);
  AppPalette::useTextColour(_error, AppPalette::destructive(palette()));
  errorLayout->addWidget(warning, 0, Qt::AlignTop);
  errorLayout->addWidget(_error, 1);
  layout->addWidget(_errorRow);

  // Buttons: neither answers Return.
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  _cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
  _cancelButton->setObjectName(QStringLiteral("setupCancelButton"));
  _mainButton = new QPushButton(this);
  _mainButton->setObjectName(QStringLiteral("setupMainButton"));
  AppStyle::setProminent(_mainButton);
  for (QPushButton* button : {_cancelButton, _mainButton}) {
    button->setAutoDefault(false);
    button->setDefault(false);
  }
  buttons->addWidget(_cancelButton);
  buttons->addWidget(_mainButton);
  layout->addLayout(buttons);
  connect(_cancelButton, &QPushButton::clicked, &_model, [this] { _model.cancelModelDownload(); });
  connect(_mainButton, &QPushButton::clicked, &_model, [this] { _model.acceptTermsAndDownloadModel(); });

  for (auto signal : {&GenerationModel::isDownloadingModelChanged, &GenerationModel::modelDownloadProgressChanged,
                      &GenerationModel::modelDownloadStatusChanged, &GenerationModel::modelDownloadSpeedMBpsChanged,
                      &GenerationModel::modelDownloadETASecondsChanged, &GenerationModel::modelDownloadErrorChanged}) {
    connect(&_model, signal, this, &ModelSetupView::refresh);
  }
  refresh();
}

void ModelSetupView::refresh() {
  const bool downloading = _model.isDownloadingModel();
  _progressBlock->setVisible(downloading);
  const double fraction = _model.modelDownloadProgress();
  _bar->setValue(static_cast<int>(std::clamp(std::isfinite(fraction) ? fraction : 0.0, 0.0, 1.0) * 1000.0));
  _status->setText(_model.modelDownloadStatus());
  _speed->setText(downloadSpeedText(_model.modelDownloadSpeedMBps()));
  _percent->setText(DisplayFormat::percent(fraction));
  if (const auto eta = _model.modelDownloadETASeconds()) {
    _eta->setText(QStringLiteral("ETA ") + formatETA(*eta) + QStringLiteral(" remaining"));
  } else {
    _eta->setText(QStringLiteral("Calculating ETA…"));
  }
  const auto error = _model.modelDownloadError();
  _errorRow->setVisible(error.has_value());
  _error->setText(error.value_or(QString()));
  _mainButton->setText(error ? QStringLiteral("Retry Download") : QStringLiteral("Agree and Download"));
  _mainButton->setEnabled(!downloading);
  // 560 wide, as high as the content needs.
  setFixedHeight(layout()->totalHeightForWidth(560));
}

void ModelSetupView::reject() {
  // While the download runs only "Cancel" closes the sheet.
  if (_model.isDownloadingModel()) return;
  QDialog::reject();
}

void ModelSetupView::closeEvent(QCloseEvent* event) {
  if (_model.isDownloadingModel()) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}
