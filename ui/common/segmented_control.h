// Exclusive segments side by side (the workspace picker, the gallery's sort
// order): checkable tool buttons in one button group, drawn by AppStyle as
// one rounded control whose selected segment is filled with the accent.
// The control carries the picker's hidden title as its accessible name.
//
//   auto* picker = new SegmentedControl(QStringLiteral("Workspace"), parent);
//   picker->addSegment(QStringLiteral("Create"), 0);
//   picker->addSegment(QStringLiteral("Gallery"), 1);
//   picker->setCurrentId(0);
//   connect(picker, &SegmentedControl::idClicked, ...);
#pragma once

#include <QWidget>

class QButtonGroup;
class QHBoxLayout;
class QToolButton;

class SegmentedControl : public QWidget {
  Q_OBJECT
 public:
  explicit SegmentedControl(const QString& accessibleName, QWidget* parent = nullptr);

  QToolButton* addSegment(const QString& text, int id);
  QToolButton* segment(int id) const;
  void setCurrentId(int id);

 Q_SIGNALS:
  void idClicked(int id);

 private:
  void placeSegments();

  QHBoxLayout* _layout;
  QButtonGroup* _group;
};
