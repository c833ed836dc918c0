// Where the gallery's day sections, their titles and their cells go, for a
// given width and cell side: 20-point padding, 26 between sections, 12
// between a title and its grid, square cells in as many columns of the cell
// side as fit with 16 between them, from the leading edge. Only arithmetic, so
// the visible cells of a 10,000-item gallery are found without touching the
// others.
#pragma once

#include <QList>
#include <QPointF>
#include <QRectF>

#include <optional>

class GalleryGridLayout {
 public:
  static constexpr double kPadding = 20;
  static constexpr double kSectionSpacing = 26;
  static constexpr double kTitleSpacing = 12;
  static constexpr double kCellSpacing = 16;

  struct Cell {
    int section = 0;
    int index = 0;  // within the section
    int row = 0;    // position in the flattened list of all items
  };

  void build(const QList<int>& sectionCounts, double width, double cellSide, double titleHeight);

  int columns() const { return _columns; }
  double cellSide() const { return _cellSide; }
  double contentHeight() const { return _contentHeight; }

  QRectF titleRect(int section) const;
  QRectF cellRect(int section, int index) const;
  // The cells that overlap the band [top, bottom), in display order.
  QList<Cell> cellsIn(double top, double bottom) const;
  // The sections whose title overlaps the band.
  QList<int> titlesIn(double top, double bottom) const;
  std::optional<Cell> cellAt(QPointF point) const;
  // The flattened row that the up and down arrows reach from a row: the same
  // column one line up or down, across day sections (the nearest cell of a
  // shorter line); the row itself at the top or bottom.
  int rowAbove(int row) const;
  int rowBelow(int row) const;

 private:
  struct Section {
    int first = 0;
    int count = 0;
    double top = 0;
    double gridTop = 0;
    double bottom = 0;
  };
  int firstSectionEndingAfter(double y) const;
  int sectionOfRow(int row) const;

  QList<Section> _sections;
  int _columns = 1;
  double _width = 0;
  double _cellSide = 0;
  double _titleHeight = 0;
  double _gridLeft = 0;
  double _contentHeight = 0;
};
