#include "ui/create/create_canvas.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QStyleOptionProgressBar>
#include <QVBoxLayout>

#include "app/stores/generated_image_store.h"
#include "app/model/generation_model.h"
#include "app/model/generation_progress.h"
#include "ui/common/app_palette.h"
#include "ui/common/display_format.h"
#include "ui/common/empty_state_view.h"
#include "ui/common/glass_panel.h"
#include "ui/common/layer_transition.h"
#include "ui/common/symbol_icons.h"
#include "ui/common/text_styles.h"
#include "ui/create/create_format.h"
#include "ui/gallery/blurred_image_backdrop.h"
#include "ui/gallery/image_preview_area.h"
#include "ui/gallery/zoomable_image_preview.h"
#include "ui/gallery/zoom_status_control.h"
#include "ui/common/content_view_state.h"

namespace {

QFont captionFont(QFont font, bool medium = false) {
  if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * 0.88);
  if (medium) font.setWeight(QFont::Medium);
  return font;
}

// One chip: a symbol and a text on a glass capsule.
QWidget* makeChip(const QString& symbol, const QString& text, QWidget* parent) {
  auto* chip = new GlassPanel(-1, parent);
  chip->setObjectName(QStringLiteral("imageInfoChip"));
  auto* layout = new QHBoxLayout(chip);
  layout->setContentsMargins(10, 7, 10, 7);
  layout->setSpacing(6);
  auto* icon = new QLabel(chip);
  icon->setPixmap(SymbolIcons::pixmap(symbol, 13, SymbolRole::primary, chip->palette(), chip->devicePixelRatioF()));
  auto* label = new QLabel(text, chip);
  label->setObjectName(QStringLiteral("chipText"));
  label->setTextFormat(Qt::PlainText);
  label->setFont(TextStyles::monospacedDigits(captionFont(label->font(), true)));
  layout->addWidget(icon);
  layout->addWidget(label);
  chip->show();  // the column may already be on screen
  return chip;
}

// The bar of the progress card: a 6-point track with an accent capsule.
class ThinProgressBar : public QProgressBar {
 public:
  using QProgressBar::QProgressBar;
  double filledWidth() const {
    const double fraction = maximum() > minimum() ? double(value() - minimum()) / double(maximum() - minimum()) : 0;
    return width() * std::clamp(fraction, 0.0, 1.0);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = rect();
    const qreal radius = track.height() / 2;
    QColor trackColor = palette().color(QPalette::PlaceholderText);
    trackColor.setAlphaF(0.18);
    painter.setPen(Qt::NoPen);
    painter.setBrush(trackColor);
    painter.setClipRect(track);
    painter.drawRoundedRect(track, radius, radius);
    const double fill = filledWidth();
    if (fill > 0) {
      painter.setBrush(palette().color(QPalette::Highlight));
      painter.drawRoundedRect(QRectF(track.left(), track.top(), fill, track.height()), radius, radius);
    }
  }
};

// What assistive technologies read of the bar: its name and, as its value,
// the fraction done, written as a percentage.
class ProgressBarAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit ProgressBarAccessible(QProgressBar* bar) : QAccessibleWidget(bar, QAccessible::ProgressBar) {}
  QString text(QAccessible::Text text) const override {
    if (text == QAccessible::Value) return DisplayFormat::percent(fraction());
    return QAccessibleWidget::text(text);
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }
  QVariant currentValue() const override { return fraction(); }
  void setCurrentValue(const QVariant&) override {}
  QVariant maximumValue() const override { return 1.0; }
  QVariant minimumValue() const override { return 0.0; }
  QVariant minimumStepSize() const override { return 0.0; }

 private:
  double fraction() const {
    const auto* bar = static_cast<const QProgressBar*>(widget());
    return bar->maximum() > bar->minimum() ? double(bar->value() - bar->minimum()) / (bar->maximum() - bar->minimum())
                                           : 0.0;
  }
};

QAccessibleInterface* progressBarAccessible(const QString& className, QObject* object) {
  if (className == QLatin1String("QProgressBar") && object &&
      object->objectName() == QLatin1String("generationProgressBar")) {
    return new ProgressBarAccessible(static_cast<QProgressBar*>(object));
  }
  return nullptr;
}

}  // namespace

CreateCanvas::CreateCanvas(GenerationModel& model, ContentViewState& state, QWidget* parent)
    : QWidget(parent), _model(model), _state(state) {
  setObjectName(QStringLiteral("createCanvas"));
  setAccessibleName(QStringLiteral("Canvas"));
  setMinimumSize(200, 200);

  _area = new ImagePreviewArea(this);
  _area->setObjectName(QStringLiteral("canvasPreviewArea"));
  _area->setZoomState({_state.zoomLevel(), _state.actualSizeRequest(), _state.zoomInRequest(), _state.zoomOutRequest()});
  connect(_area, &ImagePreviewArea::zoomLevelChanged, this, [this](double level) {
    const ZoomState zoom = _area->zoomState();
    _state.setZoomLevel(level);
    _state.followRequests(zoom.actualSizeRequest, zoom.zoomInRequest, zoom.zoomOutRequest);
  });

  _chips = new QWidget(this);
  _chips->setObjectName(QStringLiteral("imageInfoChips"));
  _chipsLayout = new QVBoxLayout(_chips);
  _chipsLayout->setContentsMargins(0, 0, 0, 0);
  _chipsLayout->setSpacing(6);
  _chipsLayout->setAlignment(Qt::AlignRight | Qt::AlignTop);

  // The dim layer lets every click, drag and wheel through to the preview.
  _dim = new QWidget(this);
  _dim->setObjectName(QStringLiteral("generationDim"));
  _dim->setAttribute(Qt::WA_TransparentForMouseEvents);
  _dim->setAttribute(Qt::WA_NoSystemBackground);
  _dim->setAutoFillBackground(true);
  QPalette dimPalette = _dim->palette();
  dimPalette.setColor(QPalette::Window, QColor(0, 0, 0, qRound(0.08 * 255)));
  _dim->setPalette(dimPalette);

  _overlay = new GenerationProgressOverlay(_model.generationProgress(), this);
  _overlay->hide();

  _imageMotion = new LayerTransition({_area->preview(), _area->zoomControl(), _chips}, {0.98, false, 400}, this);
  _backdropMotion = new LayerTransition({_area->backdrop()}, {1.0, false, 400}, this);
  _cardMotion = new LayerTransition({_overlay}, {1.0, true, 300}, this);
  _dimMotion = new LayerTransition({_dim}, {1.0, false, 300}, this);
  for (LayerTransition* motion : {_imageMotion, _backdropMotion, _cardMotion, _dimMotion}) motion->reset(false);
  _dim->hide();

  connect(&_model, &GenerationModel::imageChanged, this, &CreateCanvas::refreshImage);
  connect(&_model, &GenerationModel::currentImageURLChanged, this, &CreateCanvas::refreshChips);
  connect(&_model, &GenerationModel::generationSecondsChanged, this, &CreateCanvas::refreshChips);
  connect(&_model, &GenerationModel::peakMemoryBytesChanged, this, &CreateCanvas::refreshChips);
  connect(&_model, &GenerationModel::isGeneratingChanged, this, &CreateCanvas::refreshGenerating);
  connect(&_model.generatedImages(), &GeneratedImageStore::itemsChanged, this, &CreateCanvas::refreshChips);
  refreshImage();
  refreshGenerating();
  // The first state shows without motion.
  _imageMotion->reset(_imageIn);
  _backdropMotion->reset(_imageIn);
  _cardMotion->reset(_model.isGenerating());
  _dimMotion->reset(!_dim->isHidden());
}

std::optional<GeneratedImageItem> CreateCanvas::currentImageItem() const {
  const auto url = _model.currentImageURL();
  if (!url) return std::nullopt;
  const QString wanted = QDir::cleanPath(url->toLocalFile());
  for (const GeneratedImageItem& item : _model.generatedImages().items()) {
    if (QDir::cleanPath(item.url.toLocalFile()) == wanted) return item;
  }
  return std::nullopt;
}

QStringList CreateCanvas::imageInfoChipTexts(const GeneratedImageItem& item) const {
  QStringList texts{pixelSizeText(item.pixelWidth, item.pixelHeight)};
  if (const auto seconds = _model.generationSeconds()) texts << generatedInText(*seconds);
  if (const auto bytes = _model.peakMemoryBytes()) texts << peakMemoryText(*bytes);
  return texts;
}

bool CreateCanvas::showsImage() const { return !_area->image().isNull(); }

void CreateCanvas::refreshImage() {
  const QImage image = _model.image();
  if (!image.isNull()) {
    if (image.cacheKey() != _shownImageKey) {
      _shownImageKey = image.cacheKey();
      _area->setImage(image);
    }
    if (!_imageIn) {
      _imageIn = true;
      refreshEmptyState();
      _imageMotion->enter();
      _backdropMotion->enter();
    }
  } else if (_imageIn || showsImage()) {
    _imageIn = false;
    // The old image fades out before the placeholder takes its place.
    _backdropMotion->leave();
    _imageMotion->leave([this] {
      if (_imageIn) return;
      _shownImageKey = 0;
      _area->setImage(QImage());
      refreshEmptyState();
      refreshDim();
      relayout();
    });
  }
  refreshEmptyState();
  refreshChips();
  refreshDim();
  relayout();
}

void CreateCanvas::refreshEmptyState() {
  const bool hasImage = showsImage();
  const bool generating = _model.isGenerating();
  if (hasImage) {
    delete _emptyState;
    _emptyState = nullptr;
  } else {
    if (_emptyState && _emptyStateGenerating != generating) {
      delete _emptyState;
      _emptyState = nullptr;
    }
    if (!_emptyState) {
      _emptyStateGenerating = generating;
      _emptyState = generating
                        ? new EmptyStateView(QStringLiteral("sparkles"), QStringLiteral("Your image is taking shape"),
                                             _model.generationProgress().status(), this)
                        : new EmptyStateView(QStringLiteral("photo.badge.plus"), QStringLiteral("Ready to create"),
                                             QStringLiteral("Describe an image in the sidebar, then press Generate."),
                                             this);
      _emptyState->setObjectName(QStringLiteral("generationEmptyState"));
      if (generating) {
        connect(&_model.generationProgress(), &GenerationProgress::statusChanged, _emptyState,
                [this] { _emptyState->setDescription(_model.generationProgress().status()); });
      }
      _emptyState->show();
    }
  }
  _area->zoomControl()->setVisible(hasImage);
  _chips->setVisible(hasImage);
}

void CreateCanvas::refreshGenerating() {
  if (_model.isGenerating()) {
    _cardMotion->enter();
  } else {
    _cardMotion->leave([this] {
      if (!_model.isGenerating()) _overlay->hide();
    });
  }
  refreshDim();
  refreshEmptyState();
  relayout();
}

void CreateCanvas::refreshDim() {
  // Over the image of a running generation, whichever image that is.
  const auto wanted = [this] { return _model.isGenerating() && !_model.image().isNull(); };
  if (wanted()) {
    _dimMotion->enter();
  } else if (!_dim->isHidden()) {
    _dimMotion->leave([this, wanted] {
      if (!wanted()) _dim->hide();
    });
  }
}

void CreateCanvas::refreshChips() {
  while (QLayoutItem* item = _chipsLayout->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  const auto item = currentImageItem();
  if (item) {
    static const char* const symbols[] = {"rectangle", "timer", "memorychip"};
    const QStringList texts = imageInfoChipTexts(*item);
    int index = 0;
    // The time and memory chips keep their symbols when one is missing.
    if (texts.size() > 0) _chipsLayout->addWidget(makeChip(QString::fromLatin1(symbols[0]), texts[0], _chips), 0, Qt::AlignRight);
    for (qsizetype i = 1; i < texts.size(); ++i) {
      index = texts[i].startsWith(QStringLiteral("Generated in")) ? 1 : 2;
      _chipsLayout->addWidget(makeChip(QString::fromLatin1(symbols[index]), texts[i], _chips), 0, Qt::AlignRight);
    }
  }
  _chips->adjustSize();
  relayout();
}

void CreateCanvas::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

void CreateCanvas::relayout() {
  const QRect all = rect();
  _area->setGeometry(all);
  if (_emptyState) {
    _emptyState->setGeometry(all);
    _emptyState->raise();
  }
  _dim->setGeometry(all);
  _dim->raise();
  const QSize chips = _chips->sizeHint();
  _chips->setGeometry(all.right() - 16 - chips.width() + 1, all.top() + 16, chips.width(), chips.height());
  _chips->raise();
  const int cardWidth = std::max(0, all.width() - 36);
  const int cardHeight = _overlay->sizeHint().height();
  _overlay->setGeometry(all.left() + 18, all.bottom() - 18 - cardHeight + 1, cardWidth, cardHeight);
  _overlay->raise();
}

GenerationProgressOverlay::GenerationProgressOverlay(GenerationProgress& progress, QWidget* parent)
    : QWidget(parent), _progress(progress) {
  setObjectName(QStringLiteral("generationProgressOverlay"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 13, 16, 13);
  layout->setSpacing(10);
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  auto* sparkles = new QLabel(this);
  sparkles->setPixmap(SymbolIcons::pixmap(QStringLiteral("sparkles"), 16, SymbolRole::accent, palette(), devicePixelRatioF()));
  sparkles->setAccessibleName(QString());
  _status = new QLabel(this);
  _status->setObjectName(QStringLiteral("progressStatus"));
  _status->setTextFormat(Qt::PlainText);
  _clock = new QLabel(this);
  _clock->setPixmap(SymbolIcons::pixmap(QStringLiteral("clock"), 14, SymbolRole::secondary, palette(), devicePixelRatioF()));
  _eta = new QLabel(this);
  _eta->setObjectName(QStringLiteral("progressETA"));
  _eta->setTextFormat(Qt::PlainText);
  _eta->setForegroundRole(QPalette::PlaceholderText);
  _eta->setFont(TextStyles::monospacedDigits(_eta->font()));
  row->addWidget(sparkles);
  row->addWidget(_status);
  row->addStretch(1);
  row->addSpacing(16);
  row->addWidget(_clock);
  row->addWidget(_eta);
  layout->addLayout(row);
  static const bool accessibleInstalled = (QAccessible::installFactory(progressBarAccessible), true);
  Q_UNUSED(accessibleInstalled);
  _bar = new ThinProgressBar(this);
  _bar->setObjectName(QStringLiteral("generationProgressBar"));
  _bar->setRange(0, 1000);
  _bar->setTextVisible(false);
  _bar->setFixedHeight(6);
  _bar->setAccessibleName(QStringLiteral("Generation progress"));
  layout->addWidget(_bar);
  connect(&_progress, &GenerationProgress::valueChanged, this, &GenerationProgressOverlay::refresh);
  connect(&_progress, &GenerationProgress::statusChanged, this, &GenerationProgressOverlay::refresh);
  connect(&_progress, &GenerationProgress::etaSecondsChanged, this, &GenerationProgressOverlay::refresh);
  refresh();
}

QString GenerationProgressOverlay::statusText() const { return _status->text(); }
QString GenerationProgressOverlay::etaText() const { return _eta->text(); }
bool GenerationProgressOverlay::showsClock() const { return !_clock->isHidden(); }
double GenerationProgressOverlay::filledWidth() const { return static_cast<ThinProgressBar*>(_bar)->filledWidth(); }

void GenerationProgressOverlay::refresh() {
  _status->setText(_progress.status());
  if (const auto eta = _progress.etaSeconds()) {
    _eta->setText(formatETA(*eta) + QStringLiteral(" remaining"));
    _clock->setHidden(false);
  } else {
    _eta->setText(QStringLiteral("Calculating ETA…"));
    _clock->setHidden(true);
  }
  const double value = std::clamp(std::isfinite(_progress.value()) ? _progress.value() : 0.0, 0.0, 1.0);
  _bar->setValue(static_cast<int>(std::lround(value * 1000.0)));
  if (QAccessible::isActive()) {
    QAccessibleValueChangeEvent event(_bar, value);
    QAccessible::updateAccessibility(&event);
  }
  _bar->update();
}

void GenerationProgressOverlay::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QColor stroke = palette().color(QPalette::WindowText);
  stroke.setAlphaF(0.14);
  painter.setPen(QPen(stroke, 1));
  painter.setBrush(palette().color(QPalette::Window));
  painter.drawRoundedRect(box, 14, 14);
}
