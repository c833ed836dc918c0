#include "ui/common/symbol_icons.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QSvgRenderer>
#include <QWidget>

#include "ui/common/app_palette.h"

static void initIconResources() { Q_INIT_RESOURCE(icons); }

namespace {

QByteArray svgSource(const QString& name) {
  static bool initialised = (initIconResources(), true);
  Q_UNUSED(initialised);
  static QHash<QString, QByteArray> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return *it;
  QFile file(":/icons/" + name + ".svg");
  QByteArray bytes;
  if (file.open(QIODevice::ReadOnly)) bytes = file.readAll();
  cache.insert(name, bytes);
  return bytes;
}

void paintSymbol(QPainter* painter, const QRectF& rect, const QString& name, const QColor& color) {
  QByteArray source = svgSource(name);
  if (source.isEmpty()) {
    // Placeholder: a dashed square, so a missing drawing shows but never fails.
    painter->save();
    QPen pen(color, 1.2, Qt::DashLine);
    painter->setPen(pen);
    painter->drawRect(rect.adjusted(2, 2, -2, -2));
    painter->restore();
    return;
  }
  source.replace("#000000", color.name(QColor::HexRgb).toLatin1());
  QSvgRenderer renderer(source);
  if (color.alphaF() < 1.0) painter->setOpacity(painter->opacity() * color.alphaF());
  renderer.render(painter, rect);
}

// Rendered symbols by name, colour, size and device pixel ratio: parsing
// and rendering the SVG happens once, painting is a pixmap blit.
QPixmap cachedSymbol(const QString& name, const QColor& color, QSize size, qreal dpr) {
  static QHash<QString, QPixmap> cache;
  const QString key = name + '|' + color.name(QColor::HexArgb) + '|' + QString::number(size.width()) + 'x' +
                      QString::number(size.height()) + '@' + QString::number(dpr);
  auto it = cache.constFind(key);
  if (it != cache.constEnd()) return *it;
  QPixmap pixmap(size * dpr);
  pixmap.setDevicePixelRatio(dpr);
  pixmap.fill(Qt::transparent);
  {
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    paintSymbol(&painter, QRectF(QPointF(), QSizeF(size)), name, color);
  }
  if (cache.size() > 2000) cache.clear();
  cache.insert(key, pixmap);
  return pixmap;
}

class SymbolIconEngine final : public QIconEngine {
 public:
  SymbolIconEngine(QString name, SymbolRole role) : _name(std::move(name)), _role(role) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
    QPalette palette = QApplication::palette();
    if (auto* widget = dynamic_cast<QWidget*>(painter->device())) palette = widget->palette();
    QColor color = SymbolIcons::color(_role, palette);
    if (mode == QIcon::Disabled) color = palette.color(QPalette::Disabled, QPalette::WindowText);
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    painter->drawPixmap(rect, cachedSymbol(_name, color, rect.size(), dpr));
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return scaledPixmap(size, mode, state, 1.0);
  }

  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
    QPixmap pixmap(size * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paint(&painter, QRect(QPoint(), size), mode, state);
    return pixmap;
  }

  QIconEngine* clone() const override { return new SymbolIconEngine(_name, _role); }
  QString key() const override { return QStringLiteral("PictorelSymbol"); }

 private:
  QString _name;
  SymbolRole _role;
};

}  // namespace

namespace SymbolIcons {

QColor color(SymbolRole role, const QPalette& palette) {
  switch (role) {
    case SymbolRole::primary:
      return palette.color(QPalette::WindowText);
    case SymbolRole::secondary:
      return palette.color(QPalette::PlaceholderText);
    case SymbolRole::accent:
      return palette.color(QPalette::Highlight);
    case SymbolRole::destructive:
      return AppPalette::destructive(palette);
    case SymbolRole::link:
      return palette.color(QPalette::Link);
    case SymbolRole::onAccent:
      return palette.color(QPalette::HighlightedText);
  }
  return palette.color(QPalette::WindowText);
}

QIcon icon(const QString& name, SymbolRole role) { return QIcon(new SymbolIconEngine(name, role)); }

QPixmap pixmap(const QString& name, int size, SymbolRole role, const QPalette& palette, qreal devicePixelRatio) {
  return cachedSymbol(name, color(role, palette), QSize(size, size), devicePixelRatio);
}

bool has(const QString& name) { return !svgSource(name).isEmpty(); }

QStringList names() {
  svgSource(QString());
  QStringList result;
  for (const QString& file : QDir(":/icons").entryList({"*.svg"}, QDir::Files, QDir::Name)) result << file.chopped(4);
  return result;
}

}  // namespace SymbolIcons
