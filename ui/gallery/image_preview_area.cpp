#include "ui/gallery/image_preview_area.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>

#include "ui/common/app_palette.h"
#include "ui/gallery/blurred_image_backdrop.h"
#include "ui/gallery/zoom_status_control.h"
#include "ui/gallery/zoomable_image_preview.h"

namespace {

constexpr int kPillMargin = 16;

// What assistive technologies see of the area: its children without the
// backdrop, which only decorates.
class PreviewAreaAccessible final : public QAccessibleWidget {
 public:
  explicit PreviewAreaAccessible(ImagePreviewArea* area) : QAccessibleWidget(area), _area(area) {}
  int childCount() const override { return static_cast<int>(children().size()); }
  QAccessibleInterface* child(int index) const override {
    const QList<QWidget*> shown = children();
    return index >= 0 && index < shown.size() ? QAccessible::queryAccessibleInterface(shown.at(index)) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return child ? static_cast<int>(children().indexOf(qobject_cast<QWidget*>(child->object()))) : -1;
  }

 private:
  QList<QWidget*> children() const {
    QList<QWidget*> shown;
    for (QObject* object : _area->children()) {
      auto* widget = qobject_cast<QWidget*>(object);
      if (widget && !widget->isWindow() && widget != _area->backdrop()) shown.append(widget);
    }
    return shown;
  }
  ImagePreviewArea* _area;
};

QAccessibleInterface* previewAreaAccessible(const QString& className, QObject* object) {
  if (className == QLatin1String("ImagePreviewArea") && object && object->isWidgetType()) {
    return new PreviewAreaAccessible(static_cast<ImagePreviewArea*>(object));
  }
  return nullptr;
}

}  // namespace

ImagePreviewArea::ImagePreviewArea(QWidget* parent) : QWidget(parent) {
  static const bool accessibleInstalled = (QAccessible::installFactory(previewAreaAccessible), true);
  Q_UNUSED(accessibleInstalled);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  _backdrop = new BlurredImageBackdrop(this);
  _preview = new ZoomableImagePreview(this);
  _pill = new ZoomStatusControl(this);
  connect(_preview, &ZoomableImagePreview::zoomLevelChanged, this, [this](double zoomLevel) {
    _state.zoomLevel = zoomLevel;
    _pill->setZoomLevel(zoomLevel);
    relayout();
    Q_EMIT zoomLevelChanged(zoomLevel);
  });
  connect(_pill, &ZoomStatusControl::zoomInClicked, this, &ImagePreviewArea::requestZoomIn);
  connect(_pill, &ZoomStatusControl::zoomToActualSizeClicked, this, &ImagePreviewArea::requestActualSize);
  connect(_pill, &ZoomStatusControl::zoomOutClicked, this, &ImagePreviewArea::requestZoomOut);
  setImage(QImage());
}

void ImagePreviewArea::setImage(const QImage& image) {
  _image = image;
  const bool shown = !image.isNull();
  _backdrop->setVisible(shown);
  _preview->setVisible(shown);
  _pill->setVisible(shown);
  if (shown) {
    _backdrop->setImage(image);
    _preview->setImageAndRequests(image, _state.actualSizeRequest, _state.zoomInRequest, _state.zoomOutRequest);
  }
  update();
}

void ImagePreviewArea::setZoomState(const ZoomState& state) {
  _state = state;
  _pill->setZoomLevel(state.zoomLevel);
  pushRequests();
}

void ImagePreviewArea::requestActualSize() {
  ++_state.actualSizeRequest;
  pushRequests();
}

void ImagePreviewArea::requestZoomIn() {
  ++_state.zoomInRequest;
  pushRequests();
}

void ImagePreviewArea::requestZoomOut() {
  ++_state.zoomOutRequest;
  pushRequests();
}

void ImagePreviewArea::pushRequests() {
  _preview->applyRequests(_state.actualSizeRequest, _state.zoomInRequest, _state.zoomOutRequest);
}

void ImagePreviewArea::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), AppPalette::controlBackground(palette()));
}

void ImagePreviewArea::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

void ImagePreviewArea::relayout() {
  _backdrop->setGeometry(rect());
  _preview->setGeometry(rect());
  _pill->adjustSize();
  const QSize pill = _pill->sizeHint();
  _pill->setGeometry(width() - kPillMargin - pill.width(), height() - kPillMargin - pill.height(), pill.width(),
                     pill.height());
  _pill->raise();
}
