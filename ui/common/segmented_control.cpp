/*
 * Each segment is a checkable button in both the layout and an exclusive group; the group keeps
 * the selection and reports clicks by id. Only clicks emit idClicked: setCurrentId() changes the
 * selection silently.
 */
#include "ui/common/segmented_control.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QToolButton>

#include "ui/common/app_style.h"

SegmentedControl::SegmentedControl(const QString& accessibleName, QWidget* parent) : QWidget(parent) {
  setAccessibleName(accessibleName);
  _layout = new QHBoxLayout(this);
  _layout->setContentsMargins(0, 0, 0, 0);
  _layout->setSpacing(0);
  _group = new QButtonGroup(this);
  _group->setExclusive(true);
  connect(_group, &QButtonGroup::idClicked, this, &SegmentedControl::idClicked);
}

QToolButton* SegmentedControl::addSegment(const QString& text, int id) {
  auto* button = new QToolButton(this);
  button->setText(text);
  button->setCheckable(true);
  button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  _layout->addWidget(button);
  _group->addButton(button, id);
  // Every segment is placed again, because the one that was last until now has become a middle
  // one.
  placeSegments();
  return button;
}

// Null for an id that was never added.
QToolButton* SegmentedControl::segment(int id) const { return qobject_cast<QToolButton*>(_group->button(id)); }

void SegmentedControl::setCurrentId(int id) {
  // An unknown id leaves the selection as it is.
  if (QAbstractButton* button = _group->button(id)) button->setChecked(true);
}


void SegmentedControl::placeSegments() {
  const QList<QAbstractButton*> buttons = _group->buttons();
  for (qsizetype i = 0; i < buttons.size(); ++i) {
    AppStyle::setSegmentPosition(buttons[i], i == 0, i == buttons.size() - 1);
  }
}
