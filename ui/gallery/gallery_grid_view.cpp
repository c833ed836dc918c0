#include "ui/gallery/gallery_grid_view.h"

#include <QAccessible>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

#include "ui/common/animation_switch.h"
#include "ui/common/app_palette.h"
#include "ui/common/busy_indicator.h"
#include "ui/common/display_format.h"
#include "ui/common/glass_panel.h"
#include "ui/common/plain_text.h"
#include "ui/common/symbol_icons.h"
#include "ui/common/text_styles.h"
#include "ui/gallery/background_decoder.h"
#include "ui/gallery/gallery_grid_accessible.h"
#include "ui/gallery/gallery_items_model.h"
#include "ui/gallery/gallery_thumbnail.h"

namespace {
constexpr double kCornerRadius = 14;
constexpr double kButtonInset = 8;
constexpr double kButtonSide = 26;
// Decoded thumbnails kept for cells out of view, in bytes.
constexpr qint64 kThumbnailCacheBytes = 96ll * 1024 * 1024;
}  // namespace

GalleryGridView::GalleryGridView(GalleryItemsModel* items, QWidget* parent)
    : QAbstractScrollArea(parent), _items(items), _today([] { return QDate::currentDate(); }) {
  static const bool accessibleInstalled = (QAccessible::installFactory(GalleryGridAccessible::factory), true);
  Q_UNUSED(accessibleInstalled);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  viewport()->setMouseTracking(true);
  viewport()->setAutoFillBackground(false);
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  verticalScrollBar()->setSingleStep(24);

  const int threads = std::clamp(QThread::idealThreadCount() / 2, 2, 6);
  _decoder = new BackgroundDecoder(threads, QThread::LowPriority, this);
  connect(_decoder, &BackgroundDecoder::decoded, this, &GalleryGridView::thumbnailDecoded);

  _sideAnimation = new QVariantAnimation(this);
  _sideAnimation->setDuration(280);
  _sideAnimation->setEasingCurve(QEasingCurve::OutCubic);
  connect(_sideAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    _displayedSide = value.toDouble();
    relayout();
  });

  _spinnerTimer = new QTimer(this);
  _spinnerTimer->setInterval(80);
  connect(_spinnerTimer, &QTimer::timeout, this, [this] {
    _spinnerAngle = (_spinnerAngle + 30) % 360;
    viewport()->update();
  });

  connect(_items, &QAbstractItemModel::modelReset, this, [this] {
    _hovered = {};
    _pressed = {};
    relayout();
    // The keyboard stays on its picture, or on the cell that took its place.
    if (_currentRow < 0) return;
    int row = std::min(_currentRow, _items->rowCount() - 1);
    for (int i = 0; i < _items->rowCount(); ++i) {
      if (_items->item(i).id() == _currentID) row = i;
    }
    _currentRow = -1;
    if (row >= 0) setCurrentRow(row);
  });
  relayout();
}

GalleryGridView::~GalleryGridView() { _decoder->withdrawAll(); }

void GalleryGridView::setThumbnailSize(double side, bool animated) {
  if (side == _targetSide) return;
  _targetSide = side;
  _sideAnimation->stop();
  if (animated && AnimationSwitch::animationsEnabled() && isVisible()) {
    _sideAnimation->setStartValue(_displayedSide);
    _sideAnimation->setEndValue(side);
    _sideAnimation->start();
  } else {
    _displayedSide = side;
    relayout();
  }
}

QFont GalleryGridView::titleFont() const { return TextStyles::title3(font()); }

double GalleryGridView::titleHeight() const { return QFontMetricsF(titleFont()).height(); }

int GalleryGridView::decodePixels() const { return GalleryThumbnail::decodeSize(2 * _targetSide); }

void GalleryGridView::relayout() {
  _layout.build(_items->sectionCounts(), viewport()->width(), _displayedSide, titleHeight());
  updateScrollBar();
  viewport()->update();
}

void GalleryGridView::updateScrollBar() {
  QScrollBar* bar = verticalScrollBar();
  const int page = viewport()->height();
  bar->setPageStep(std::max(1, page));
  bar->setRange(0, std::max(0, static_cast<int>(std::ceil(_layout.contentHeight())) - page));
}

QRectF GalleryGridView::cellRect(int row) const {
  // The flattened row back to its section.
  const QList<int> counts = _items->sectionCounts();
  int section = 0, first = 0;
  while (section < counts.size() && row >= first + counts.at(section)) first += counts.at(section++);
  if (section >= counts.size()) return {};
  return _layout.cellRect(section, row - first).translated(0, -verticalScrollBar()->value());
}

QRectF GalleryGridView::deleteButtonRect(int row) const {
  const QRectF cell = cellRect(row);
  return QRectF(cell.right() - kButtonInset - kButtonSide, cell.top() + kButtonInset, kButtonSide, kButtonSide);
}

QList<int> GalleryGridView::visibleRows() const {
  const double top = verticalScrollBar()->value();
  QList<int> rows;
  for (const auto& cell : _layout.cellsIn(top, top + viewport()->height())) rows.append(cell.row);
  return rows;
}

QString GalleryGridView::thumbnailKey(int row) const {
  return GalleryThumbnail::taskKey(_items->item(row).url, 2 * _targetSide);
}

bool GalleryGridView::hasThumbnail(int row) const { return _thumbnails.contains(thumbnailKey(row)); }

GalleryGridView::Hit GalleryGridView::hitTest(QPoint viewportPoint) const {
  const auto cell = _layout.cellAt(QPointF(viewportPoint) + QPointF(0, verticalScrollBar()->value()));
  if (!cell) return {};
  // The cell takes clicks inside its rounded shape only.
  QPainterPath shape;
  shape.addRoundedRect(cellRect(cell->row), kCornerRadius, kCornerRadius);
  if (!shape.contains(QPointF(viewportPoint) + QPointF(0.5, 0.5))) return {};
  Hit hit{cell->row, Part::open};
  if (deleteButtonRect(cell->row).contains(viewportPoint)) hit.part = Part::remove;
  return hit;
}

QString GalleryGridView::toolTipAt(QPoint viewportPoint) const {
  const Hit hit = hitTest(viewportPoint);
  if (hit.part == Part::remove) return QStringLiteral("Delete image");
  if (hit.part == Part::open) return GalleryItemsModel::helpText(_items->item(hit.row));
  return {};
}

void GalleryGridView::paintEvent(QPaintEvent*) {
  QPainter painter(viewport());
  painter.setRenderHint(QPainter::Antialiasing);
  const double offset = verticalScrollBar()->value();
  const double top = offset, bottom = offset + viewport()->height();
  const QDate today = _today();

  painter.setFont(titleFont());
  painter.setPen(AppPalette::secondaryText(palette()));
  const auto& groups = _items->groups();
  for (int section : _layout.titlesIn(top, bottom)) {
    const QRectF rect = _layout.titleRect(section).translated(0, -offset);
    const QString title = DisplayFormat::dayTitle(groups.at(section).day, today);
    painter.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title);
  }
  painter.setFont(font());
  bool anyLoading = false;
  for (const auto& cell : _layout.cellsIn(top, bottom)) {
    const QRectF rect = _layout.cellRect(cell.section, cell.index).translated(0, -offset);
    if (!paintCell(painter, cell.row, rect)) anyLoading = true;
  }
  if (anyLoading && AnimationSwitch::animationsEnabled()) {
    if (!_spinnerTimer->isActive()) _spinnerTimer->start();
  } else {
    _spinnerTimer->stop();
  }
  // Decoding follows what was just painted.
  QMetaObject::invokeMethod(this, [this] { requestVisibleThumbnails(); }, Qt::QueuedConnection);
}

bool GalleryGridView::paintCell(QPainter& painter, int row, const QRectF& rect) {
  const GeneratedImageItem& item = _items->item(row);
  const QString key = thumbnailKey(row);
  QString shownKey = key;
  QImage image = _thumbnails.value(key);
  if (image.isNull() && !_failedKeys.contains(key)) {
    // The previous size stays until the new one arrives.
    shownKey = _latestKeyOfPath.value(item.url.path());
    image = _thumbnails.value(shownKey);
  }
  if (!image.isNull()) {
    const qreal dpr = devicePixelRatioF();
    QPixmap drawn = drawnThumbnail(shownKey, image, (rect.size() * dpr).toSize());
    drawn.setDevicePixelRatio(dpr);
    painter.drawPixmap(rect.topLeft(), drawn);
  } else {
    QPainterPath clip;
    clip.addRoundedRect(rect, kCornerRadius, kCornerRadius);
    painter.fillPath(clip, AppPalette::underPageBackground(palette()));
    const QRectF spinner(rect.center() - QPointF(8, 8), QSizeF(16, 16));
    BusyIndicator::paint(painter, spinner, _spinnerAngle, AppPalette::secondaryText(palette()));
  }

  // The size badge at the bottom-leading corner and the delete button at
  // the top-trailing one, drawn once per text and state.
  const QString size = DisplayFormat::sizeText(item.pixelWidth, item.pixelHeight);
  const QPixmap badge = decoration(QStringLiteral("badge:") + size);
  if (8 + badge.deviceIndependentSize().width() < rect.width() - 4) {
    painter.drawPixmap(QPointF(rect.left() + 8, rect.bottom() - 8 - badge.deviceIndependentSize().height()), badge);
  }
  if (row == _currentRow && hasFocus()) {
    painter.save();
    painter.setPen(QPen(palette().color(QPalette::Highlight), 3));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(rect.adjusted(-2.5, -2.5, 2.5, 2.5), kCornerRadius + 2.5, kCornerRadius + 2.5);
    painter.restore();
  }
  const bool hovered = _hovered.row == row && _hovered.part == Part::remove;
  painter.drawPixmap(QPointF(rect.right() - kButtonInset - kButtonSide, rect.top() + kButtonInset),
                     decoration(hovered ? QStringLiteral("delete:hovered") : QStringLiteral("delete")));
  return _thumbnails.contains(key);
}

QPixmap GalleryGridView::decoration(const QString& key) {
  auto it = _decorations.constFind(key);
  if (it != _decorations.constEnd()) return *it;
  const qreal dpr = devicePixelRatioF();
  QPixmap pixmap;
  if (key.startsWith(QLatin1String("badge:"))) {
    const QString text = key.mid(6);
    QFont badgeFont = font();
    badgeFont.setPixelSize(9);
    badgeFont.setWeight(QFont::Medium);
    badgeFont = TextStyles::monospacedDigits(badgeFont);
    const QFontMetricsF metrics(badgeFont);
    const QSizeF size(std::ceil(metrics.horizontalAdvance(text) + 14), std::ceil(metrics.height() + 8));
    pixmap = QPixmap((size * dpr).toSize());
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    GlassPanel::paint(painter, QRectF(QPointF(), size), -1, palette());
    painter.setFont(badgeFont);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(QRectF(QPointF(), size), Qt::AlignCenter | Qt::TextSingleLine, text);
  } else {
    const bool hovered = key.endsWith(QLatin1String("hovered"));
    const QSizeF size(kButtonSide, kButtonSide);
    pixmap = QPixmap((size * dpr).toSize());
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    GlassPanel::paint(painter, QRectF(QPointF(), size), 8, palette());
    if (hovered) {
      QPainterPath path;
      path.addRoundedRect(QRectF(1, 1, kButtonSide - 2, kButtonSide - 2), 7, 7);
      painter.fillPath(path, AppPalette::separator(palette()));
    }
    painter.drawPixmap(QPointF((kButtonSide - 14) / 2, (kButtonSide - 14) / 2),
                       SymbolIcons::pixmap("trash", 14, hovered ? SymbolRole::destructive : SymbolRole::primary,
                                           palette(), dpr));
  }
  _decorations.insert(key, pixmap);
  return pixmap;
}

QPixmap GalleryGridView::drawnThumbnail(const QString& key, const QImage& image, QSize deviceSize) {
  auto it = _drawn.find(key);
  if (it != _drawn.end() && it->size == deviceSize) return it->pixmap;
  // Scaled to fill: the overflow of one axis is cut off, the corners rounded.
  const QSizeF source = image.size();
  const double scale = std::max(deviceSize.width() / source.width(), deviceSize.height() / source.height());
  const QSizeF shown(deviceSize.width() / scale, deviceSize.height() / scale);
  const QRect cut(QPointF((source.width() - shown.width()) / 2, (source.height() - shown.height()) / 2).toPoint(),
                  shown.toSize());
  const QImage scaled = image.copy(cut).scaled(deviceSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  QPixmap pixmap(deviceSize);
  pixmap.fill(Qt::transparent);
  {
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    const double radius = kCornerRadius * deviceSize.width() / std::max(1.0, _displayedSide);
    clip.addRoundedRect(QRectF(QPointF(), QSizeF(deviceSize)), radius, radius);
    painter.setClipPath(clip);
    painter.drawImage(0, 0, scaled);
  }
  _drawn.insert(key, Drawn{deviceSize, pixmap});
  return pixmap;
}

void GalleryGridView::requestVisibleThumbnails() {
  if (!isVisible()) return;
  QSet<QString> visible;
  const int pixels = decodePixels();
  for (int row : visibleRows()) {
    const GeneratedImageItem& item = _items->item(row);
    const QString key = GalleryThumbnail::taskKey(item.url, 2 * _targetSide);
    visible.insert(key);
    if (_thumbnails.contains(key) || _failedKeys.contains(key) || _requestedKeys.contains(key)) continue;
    _requestedKeys.insert(key);
    const QString path = item.url.toLocalFile();
    _decoder->request(key, [path, pixels] { return GalleryThumbnail::makeThumbnail(path, pixels); });
  }
  // Cells that left the view give up their requests and failure marks
  // (coming back starts a new decode).
  for (auto it = _requestedKeys.begin(); it != _requestedKeys.end();) {
    if (!visible.contains(*it)) {
      _decoder->withdraw(*it);
      it = _requestedKeys.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = _failedKeys.begin(); it != _failedKeys.end();) {
    it = visible.contains(*it) ? std::next(it) : _failedKeys.erase(it);
  }
  _visibleKeys = visible;
  if (_thumbnailBytes > kThumbnailCacheBytes) {
    for (auto it = _thumbnails.begin(); it != _thumbnails.end() && _thumbnailBytes > kThumbnailCacheBytes * 3 / 4;) {
      if (visible.contains(it.key())) {
        ++it;
      } else {
        _thumbnailBytes -= it->sizeInBytes();
        _drawn.remove(it.key());
        it = _thumbnails.erase(it);
      }
    }
  }
}

void GalleryGridView::thumbnailDecoded(const QString& key, const QImage& image) {
  _requestedKeys.remove(key);
  // A cell that scrolled away or changed its size meanwhile drops the result.
  if (!_visibleKeys.contains(key)) return;
  const QString path = key.left(key.lastIndexOf('-'));
  if (image.isNull()) {
    _failedKeys.insert(key);
    _latestKeyOfPath.remove(path);
  } else {
    if (auto old = _thumbnails.constFind(key); old != _thumbnails.constEnd()) _thumbnailBytes -= old->sizeInBytes();
    _thumbnailBytes += image.sizeInBytes();
    _thumbnails.insert(key, image);
    _drawn.remove(key);
    _latestKeyOfPath.insert(path, key);
  }
  viewport()->update();
}

void GalleryGridView::openRow(int row) {
  if (row >= 0 && row < _items->rowCount()) Q_EMIT openRequested(_items->item(row));
}

void GalleryGridView::setCurrentRow(int row) {
  if (row < 0 || row >= _items->rowCount()) return;
  _currentRow = row;
  _currentID = _items->item(row).id();
  // Into view, with the focus ring's margin.
  const QRectF cell = cellRect(row).adjusted(-6, -6, 6, 6);
  QScrollBar* bar = verticalScrollBar();
  if (cell.top() < 0) {
    bar->setValue(bar->value() + static_cast<int>(std::floor(cell.top())));
  } else if (cell.bottom() > viewport()->height()) {
    bar->setValue(bar->value() + static_cast<int>(std::ceil(cell.bottom() - viewport()->height())));
  }
  viewport()->update();
  if (hasFocus() && QAccessible::isActive()) {
    QAccessibleEvent focus(this, QAccessible::Focus);
    focus.setChild(row);
    QAccessible::updateAccessibility(&focus);
  }
}

void GalleryGridView::keyPressEvent(QKeyEvent* event) {
  const int rows = _items->rowCount();
  if (rows == 0) return QAbstractScrollArea::keyPressEvent(event);
  const int current = _currentRow >= 0 ? _currentRow : -1;
  auto moveTo = [&](int row) {
    setCurrentRow(std::clamp(row, 0, rows - 1));
    event->accept();
  };
  switch (event->key()) {
    case Qt::Key_Left:
      return moveTo(current < 0 ? 0 : current - 1);
    case Qt::Key_Right:
      return moveTo(current < 0 ? 0 : current + 1);
    case Qt::Key_Up:
      return moveTo(current < 0 ? 0 : _layout.rowAbove(current));
    case Qt::Key_Down:
      return moveTo(current < 0 ? 0 : _layout.rowBelow(current));
    case Qt::Key_Home:
      return moveTo(0);
    case Qt::Key_End:
      return moveTo(rows - 1);
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      if (current >= 0) Q_EMIT openRequested(_items->item(current));
      event->accept();
      return;
    case Qt::Key_Delete:
    case Qt::Key_Backspace:
      if (current >= 0) Q_EMIT deleteRequested(_items->item(current));
      event->accept();
      return;
    default:
      return QAbstractScrollArea::keyPressEvent(event);
  }
}

void GalleryGridView::focusInEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusInEvent(event);
  if (_currentRow < 0 && _items->rowCount() > 0) {
    const QList<int> visible = visibleRows();
    setCurrentRow(visible.isEmpty() ? 0 : visible.first());
  }
  viewport()->update();
}

void GalleryGridView::focusOutEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusOutEvent(event);
  viewport()->update();
}

void GalleryGridView::deleteRow(int row) {
  if (row >= 0 && row < _items->rowCount()) Q_EMIT deleteRequested(_items->item(row));
}

void GalleryGridView::scrollToTop() { verticalScrollBar()->setValue(0); }

void GalleryGridView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  relayout();
}

void GalleryGridView::scrollContentsBy(int, int) { viewport()->update(); }

bool GalleryGridView::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const QString text = toolTipAt(help->pos());
    if (text.isEmpty()) {
      QToolTip::hideText();
    } else {
      QToolTip::showText(help->globalPos(), PlainText::toolTip(text), viewport());
    }
    return true;
  }
  return QAbstractScrollArea::viewportEvent(event);
}

void GalleryGridView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(event);
  _pressed = hitTest(event->position().toPoint());
  event->accept();
}

void GalleryGridView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mouseReleaseEvent(event);
  const Hit hit = hitTest(event->position().toPoint());
  const Hit pressed = _pressed;
  _pressed = {};
  event->accept();
  if (hit.row < 0 || hit.row != pressed.row || hit.part != pressed.part) return;
  setCurrentRow(hit.row);
  const GeneratedImageItem item = _items->item(hit.row);
  if (hit.part == Part::remove) {
    Q_EMIT deleteRequested(item);
  } else {
    Q_EMIT openRequested(item);
  }
}

void GalleryGridView::mouseMoveEvent(QMouseEvent* event) {
  const Hit hit = hitTest(event->position().toPoint());
  if (hit.row != _hovered.row || hit.part != _hovered.part) {
    _hovered = hit;
    viewport()->setCursor(hit.row >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
    viewport()->update();
  }
  QAbstractScrollArea::mouseMoveEvent(event);
}

void GalleryGridView::leaveEvent(QEvent* event) {
  _hovered = {};
  viewport()->update();
  QAbstractScrollArea::leaveEvent(event);
}

void GalleryGridView::changeEvent(QEvent* event) {
  QAbstractScrollArea::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange) {
    _decorations.clear();
    relayout();
  }
}
