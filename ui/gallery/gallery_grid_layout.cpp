#include "ui/gallery/gallery_grid_layout.h"

#include <algorithm>
#include <cmath>

void GalleryGridLayout::build(const QList<int>& sectionCounts, double width, double cellSide, double titleHeight) {
  _width = std::max(0.0, width);
  _cellSide = std::max(1.0, cellSide);
  _titleHeight = std::max(0.0, titleHeight);
  const double inner = std::max(0.0, _width - 2 * kPadding);
  _columns = std::max(1, static_cast<int>(std::floor((inner + kCellSpacing) / (_cellSide + kCellSpacing))));
  // The grid starts under the section titles.
  _gridLeft = kPadding;

  _sections.clear();
  _sections.reserve(sectionCounts.size());
  double y = kPadding;
  int first = 0;
  for (int count : sectionCounts) {
    Section section;
    section.first = first;
    section.count = std::max(0, count);
    section.top = y;
    section.gridTop = y + _titleHeight + kTitleSpacing;
    const int rows = (section.count + _columns - 1) / _columns;
    const double gridHeight = rows > 0 ? rows * _cellSide + (rows - 1) * kCellSpacing : 0;
    section.bottom = section.gridTop + gridHeight;
    _sections.append(section);
    y = section.bottom + kSectionSpacing;
    first += section.count;
  }
  _contentHeight = _sections.isEmpty() ? 0 : _sections.last().bottom + kPadding;
}

QRectF GalleryGridLayout::titleRect(int section) const {
  const Section& s = _sections.at(section);
  return QRectF(kPadding, s.top, std::max(0.0, _width - 2 * kPadding), _titleHeight);
}

QRectF GalleryGridLayout::cellRect(int section, int index) const {
  const Section& s = _sections.at(section);
  const int row = index / _columns, column = index % _columns;
  return QRectF(_gridLeft + column * (_cellSide + kCellSpacing), s.gridTop + row * (_cellSide + kCellSpacing), _cellSide,
                _cellSide);
}

int GalleryGridLayout::firstSectionEndingAfter(double y) const {
  auto it = std::lower_bound(_sections.begin(), _sections.end(), y,
                             [](const Section& s, double value) { return s.bottom <= value; });
  return static_cast<int>(it - _sections.begin());
}

QList<GalleryGridLayout::Cell> GalleryGridLayout::cellsIn(double top, double bottom) const {
  QList<Cell> cells;
  for (int si = firstSectionEndingAfter(top); si < _sections.size(); ++si) {
    const Section& s = _sections.at(si);
    if (s.top >= bottom) break;
    if (s.count == 0) continue;
    const double pitch = _cellSide + kCellSpacing;
    const int rows = (s.count + _columns - 1) / _columns;
    const int firstRow = std::clamp(static_cast<int>(std::floor((top - s.gridTop) / pitch)), 0, rows - 1);
    for (int r = firstRow; r < rows; ++r) {
      const double rowTop = s.gridTop + r * pitch;
      if (rowTop >= bottom) break;
      if (rowTop + _cellSide <= top) continue;
      for (int c = 0; c < _columns; ++c) {
        const int index = r * _columns + c;
        if (index >= s.count) break;
        cells.append(Cell{si, index, s.first + index});
      }
    }
  }
  return cells;
}

QList<int> GalleryGridLayout::titlesIn(double top, double bottom) const {
  QList<int> titles;
  for (int si = firstSectionEndingAfter(top); si < _sections.size(); ++si) {
    const Section& s = _sections.at(si);
    if (s.top >= bottom) break;
    if (s.top + _titleHeight > top) titles.append(si);
  }
  return titles;
}

std::optional<GalleryGridLayout::Cell> GalleryGridLayout::cellAt(QPointF point) const {
  for (const Cell& cell : cellsIn(point.y(), point.y() + 1)) {
    if (cellRect(cell.section, cell.index).contains(point)) return cell;
  }
  return std::nullopt;
}

int GalleryGridLayout::sectionOfRow(int row) const {
  const auto it = std::upper_bound(_sections.begin(), _sections.end(), row,
                                   [](int r, const Section& s) { return r < s.first + s.count; });
  return it == _sections.end() ? -1 : static_cast<int>(it - _sections.begin());
}

int GalleryGridLayout::rowAbove(int row) const {
  int section = sectionOfRow(row);
  if (section < 0) return row;
  const int index = row - _sections.at(section).first;
  if (index >= _columns) return row - _columns;
  const int column = index;
  // The last line of the nearest section above that has cells.
  while (--section >= 0) {
    const Section& s = _sections.at(section);
    if (s.count == 0) continue;
    const int lastLine = (s.count - 1) / _columns * _columns;
    return s.first + std::min(lastLine + column, s.count - 1);
  }
  return row;
}

int GalleryGridLayout::rowBelow(int row) const {
  int section = sectionOfRow(row);
  if (section < 0) return row;
  const Section& current = _sections.at(section);
  const int index = row - current.first;
  const int column = index % _columns;
  const int lineStart = index - column;
  if (lineStart + _columns < current.count) return current.first + std::min(index + _columns, current.count - 1);
  while (++section < _sections.size()) {
    const Section& s = _sections.at(section);
    if (s.count > 0) return s.first + std::min(column, s.count - 1);
  }
  return row;
}
