#include "ui/gallery/gallery_grid_accessible.h"

#include <QAccessibleWidget>
#include <QPointer>

#include "ui/gallery/gallery_grid_view.h"
#include "ui/gallery/gallery_items_model.h"

namespace {

// A button painted on the grid for one cell: what it shows of the cell, its
// rectangle in the viewport and what pressing it does come from the
// subclass.
class PaintedButtonAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  PaintedButtonAccessible(GalleryGridView* view, int row) : _view(view), _row(row) {}

  bool isValid() const override { return _view && _row < _view->itemsModel()->rowCount(); }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return _view ? _view->window()->windowHandle() : nullptr; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    if (!isValid()) return {};
    const QRect local = viewportRect().toAlignedRect();
    return QRect(_view->viewport()->mapToGlobal(local.topLeft()), local.size());
  }
  QAccessible::Role role() const override { return QAccessible::Button; }
  QAccessible::State state() const override {
    QAccessible::State state;
    state.focusable = false;
    return state;
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    if (name == pressAction() && isValid()) press();
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 protected:
  virtual QRectF viewportRect() const = 0;
  virtual void press() = 0;

  QPointer<GalleryGridView> _view;
  int _row;
};

// The trash button in a cell's top-trailing corner.
class DeleteButtonAccessible final : public PaintedButtonAccessible {
 public:
  DeleteButtonAccessible(GalleryGridView* view, int row, QAccessibleInterface* cell)
      : PaintedButtonAccessible(view, row), _cell(cell) {}
  QAccessibleInterface* parent() const override { return _cell; }
  QString text(QAccessible::Text t) const override {
    return t == QAccessible::Name ? QStringLiteral("Delete image") : QString();
  }

 private:
  QRectF viewportRect() const override { return _view->deleteButtonRect(_row); }
  void press() override { _view->deleteRow(_row); }

  QAccessibleInterface* _cell;
};

// The cell, which opens its picture, holding its trash button.
class CellAccessible final : public PaintedButtonAccessible {
 public:
  using PaintedButtonAccessible::PaintedButtonAccessible;
  ~CellAccessible() override {
    if (_deleteButton) QAccessible::deleteAccessibleInterface(_deleteButton);
  }

  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(_view.data()); }
  QAccessibleInterface* childAt(int x, int y) const override {
    QAccessibleInterface* button = child(0);
    return button && button->rect().contains(x, y) ? button : nullptr;
  }
  QAccessibleInterface* child(int index) const override {
    if (index != 0 || !isValid()) return nullptr;
    if (QAccessibleInterface* button = _deleteButton ? QAccessible::accessibleInterface(_deleteButton) : nullptr) {
      return button;
    }
    auto* button = new DeleteButtonAccessible(_view, _row, const_cast<CellAccessible*>(this));
    _deleteButton = QAccessible::registerAccessibleInterface(button);
    return button;
  }
  int childCount() const override { return isValid() ? 1 : 0; }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return child && child == this->child(0) ? 0 : -1;
  }
  QString text(QAccessible::Text t) const override {
    if (!isValid()) return {};
    const GeneratedImageItem& item = _view->itemsModel()->item(_row);
    if (t == QAccessible::Name) return GalleryItemsModel::accessibleText(item);
    if (t == QAccessible::Help || t == QAccessible::Description) return GalleryItemsModel::helpText(item);
    return {};
  }

 private:
  QRectF viewportRect() const override { return _view->cellRect(_row); }
  void press() override { _view->openRow(_row); }

  mutable QAccessible::Id _deleteButton = 0;
};

class GridAccessible final : public QAccessibleWidget {
 public:
  explicit GridAccessible(GalleryGridView* view) : QAccessibleWidget(view, QAccessible::List), _view(view) {}
  ~GridAccessible() override {
    for (QAccessible::Id id : std::as_const(_cells)) QAccessible::deleteAccessibleInterface(id);
  }

  int childCount() const override { return static_cast<int>(_view->visibleRows().size()); }
  QAccessibleInterface* child(int index) const override {
    const QList<int> rows = _view->visibleRows();
    if (index < 0 || index >= rows.size()) return nullptr;
    const int row = rows.at(index);
    auto it = _cells.constFind(row);
    if (it != _cells.constEnd()) {
      if (QAccessibleInterface* cell = QAccessible::accessibleInterface(*it)) return cell;
    }
    auto* cell = new CellAccessible(_view, row);
    _cells.insert(row, QAccessible::registerAccessibleInterface(cell));
    return cell;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    for (int i = 0; i < childCount(); ++i) {
      if (this->child(i) == child) return i;
    }
    return -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    for (int i = 0; i < childCount(); ++i) {
      QAccessibleInterface* cell = child(i);
      if (cell && cell->rect().contains(x, y)) return cell;
    }
    return nullptr;
  }

 private:
  GalleryGridView* _view;
  mutable QHash<int, QAccessible::Id> _cells;
};

}  // namespace

namespace GalleryGridAccessible {
QAccessibleInterface* factory(const QString& className, QObject* object) {
  if (className == QLatin1String("GalleryGridView") && object && object->isWidgetType()) {
    return new GridAccessible(static_cast<GalleryGridView*>(object));
  }
  return nullptr;
}
}  // namespace GalleryGridAccessible
