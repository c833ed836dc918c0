/*
 * Draws buttons, segments, check boxes, line edit frames, menus, divider lines and horizontal
 * sliders from palette roles, and hands everything else to the Fusion style underneath. The
 * overrides pick the element and the helpers above them paint it. Which look a button gets is
 * decided by two dynamic properties on the widget, "prominent" and "segment", which are read again
 * at each paint, so the style object itself holds no state about widgets. Panel and label are
 * painted in separate calls, so the fill chosen in one must agree with the text colour chosen in
 * the other.
 */
#include "ui/common/app_style.h"

#include <QFrame>
#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>

#include <algorithm>

#include "ui/common/app_palette.h"

namespace {

constexpr qreal kButtonRadius = 4;
constexpr qreal kProminentRadius = 7;
constexpr qreal kFieldRadius = 3;
constexpr qreal kCheckRadius = 3;

// Both flags are needed: the ring appears once the focus has been moved with the keyboard, not
// after a mere click.
bool keyboardFocus(const QStyleOption* option) {
  return (option->state & QStyle::State_HasFocus) && (option->state & QStyle::State_KeyboardFocusChange);
}

// Half a pixel in, so a one-pixel edge falls on whole pixels.
QRectF edgeRect(const QRect& rect) { return QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5); }

// The direction depends on the theme because a white fill cannot get lighter. In the light theme a
// white button's 255 drops to about 232; in the dark one the fill is brightened by a quarter.
// hovered() goes the same way in a smaller step, so pressing remains visible on a button under the
// pointer.
QColor pressed(const QColor& fill, const QPalette& palette) {
  return AppPalette::isDark(palette) ? fill.lighter(125) : fill.darker(110);
}

QColor hovered(const QColor& fill, const QPalette& palette) {
  return AppPalette::isDark(palette) ? fill.lighter(112) : fill.darker(103);
}

// Roles are read without a group, so a disabled box takes the grey accent of the disabled palette
// with no extra case here. A partial state wins over a checked one when the mark is drawn.
void drawCheckBox(const QStyleOption* option, QPainter* painter) {
  const QPalette& palette = option->palette;
  const bool on = option->state & QStyle::State_On;
  const bool partial = option->state & QStyle::State_NoChange;
  const QRectF box = edgeRect(option->rect);
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  if (on || partial) {
    painter->setBrush(palette.color(QPalette::Highlight));
    painter->setPen(QPen(palette.color(QPalette::Highlight), 1));
  } else {
    const QColor base = palette.color(QPalette::Base);
    painter->setBrush((option->state & QStyle::State_Sunken) ? pressed(base, palette) : base);
    painter->setPen(QPen(palette.color(QPalette::Mid), 1));
  }
  // The keyboard focus rings the box, in the text colour where it is filled.
  if (keyboardFocus(option)) painter->setPen(QPen(palette.color((on || partial) ? QPalette::Text : QPalette::Highlight), 2));
  painter->drawRoundedRect(box, kCheckRadius, kCheckRadius);
  // The mark scales with the box: a 16 pixel indicator has a side of 15 and a stroke of 2.1, while
  // below a side of about 10.7 the stroke stays at 1.5 so the tick remains legible. Horizontal
  // positions use the height as well, which expects a square indicator.
  const qreal side = box.height();
  QPen mark(palette.color(QPalette::HighlightedText), std::max<qreal>(1.5, side * 0.14), Qt::SolidLine, Qt::RoundCap,
            Qt::RoundJoin);
  painter->setPen(mark);
  painter->setBrush(Qt::NoBrush);
  if (partial) {
    painter->drawLine(QPointF(box.left() + side * 0.28, box.center().y()),
                      QPointF(box.right() - side * 0.28, box.center().y()));
  } else if (on) {
    QPainterPath path;
    path.moveTo(box.left() + side * 0.24, box.top() + side * 0.52);
    path.lineTo(box.left() + side * 0.43, box.top() + side * 0.72);
    path.lineTo(box.left() + side * 0.77, box.top() + side * 0.30);
    painter->drawPath(path);
  }
  painter->restore();
}

void drawButtonPanel(const QStyleOption* option, QPainter* painter, bool prominent) {
  const QPalette& palette = option->palette;
  const bool enabled = option->state & QStyle::State_Enabled;
  const bool down = option->state & (QStyle::State_Sunken | QStyle::State_On);
  // A disabled prominent button loses the accent and is painted with the ordinary button fill and
  // edge; only its larger corner radius remains. drawControl applies the same enabled test to the
  // label.
  const bool filled = prominent && enabled;
  // The accent fill stays the same under the pointer; other buttons light up.
  const bool hover = enabled && !filled && (option->state & QStyle::State_MouseOver);
  QColor fill = filled ? palette.color(QPalette::Highlight) : palette.color(QPalette::Button);
  // Checked counts as down, so a checkable button keeps its pressed fill while it is on. Down is
  // tested before hover, since a button being pressed is usually also under the pointer.
  if (down) {
    fill = pressed(fill, palette);
  } else if (hover) {
    fill = hovered(fill, palette);
  }
  QColor edge = filled ? fill : palette.color(QPalette::Mid);
  qreal width = 1;
  if (keyboardFocus(option)) {
    // On an accent fill a Highlight ring would vanish, so the text colour is used there.
    edge = filled ? palette.color(QPalette::Text) : palette.color(QPalette::Highlight);
    width = 2;
  }
  const qreal radius = prominent ? kProminentRadius : kButtonRadius;
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setBrush(fill);
  painter->setPen(QPen(edge, width));
  painter->drawRoundedRect(edgeRect(option->rect), radius, radius);
  painter->restore();
}

// Bits stored in the "segment" property. kSegment is set on each segment, so a middle one has the
// value 1 and differs from a widget without the property, which reads as 0; a segment that is
// alone in its control has 1 + 2 + 4 = 7.
enum SegmentFlag { kSegment = 1, kFirstSegment = 2, kLastSegment = 4 };

int segmentFlags(const QWidget* widget) { return widget ? widget->property("segment").toInt() : 0; }

bool isSelectedSegment(const QStyleOption* option, const QWidget* widget) {
  return (segmentFlags(widget) & kSegment) && (option->state & QStyle::State_On);
}

// One segment of a segmented control; its right edge is left to the next
// segment's left one, so neighbours share a single line.
void drawSegment(const QStyleOption* option, QPainter* painter, int flags) {
  const QPalette& palette = option->palette;
  const bool selected = option->state & QStyle::State_On;
  const bool down = option->state & QStyle::State_Sunken;
  const bool hover = (option->state & QStyle::State_Enabled) && (option->state & QStyle::State_MouseOver);
  // The other segments sit on the base colour, from which the accent of
  // the selected one stands out in both themes.
  QColor fill = palette.color(selected ? QPalette::Highlight : QPalette::Base);
  if (down) {
    fill = pressed(fill, palette);
  } else if (hover) {
    fill = hovered(fill, palette);
  }
  QRectF r = edgeRect(option->rect);
  // With adjoining buttons, a 60 pixel wide segment would have its right edge at 59.5. Moved to
  // 60.5 it falls on the left edge of the next segment and outside this widget, where it is
  // clipped, so one line is left between them.
  if (!(flags & kLastSegment)) r.setRight(r.right() + 1);
  const qreal left = (flags & kFirstSegment) ? kProminentRadius - 1 : 0;
  const qreal right = (flags & kLastSegment) ? kProminentRadius - 1 : 0;
  // The outline runs clockwise from the top left. Where a side's radius is 0, the line already
  // reaches the corner and the curve ends where it starts, which leaves a square corner without a
  // separate case.
  QPainterPath path;
  path.moveTo(r.left() + left, r.top());
  path.lineTo(r.right() - right, r.top());
  path.quadTo(r.topRight(), QPointF(r.right(), r.top() + right));
  path.lineTo(r.right(), r.bottom() - right);
  path.quadTo(r.bottomRight(), QPointF(r.right() - right, r.bottom()));
  path.lineTo(r.left() + left, r.bottom());
  path.quadTo(r.bottomLeft(), QPointF(r.left(), r.bottom() - left));
  path.lineTo(r.left(), r.top() + left);
  path.quadTo(r.topLeft(), QPointF(r.left() + left, r.top()));
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setBrush(fill);
  painter->setPen(QPen(palette.color(keyboardFocus(option) ? QPalette::Highlight : QPalette::Mid),
                       keyboardFocus(option) ? 2 : 1));
  painter->drawPath(path);
  painter->restore();
}

// Unlike the buttons, a field shows its focus after a click too, because the focus tells where
// typing goes. The inside is filled with Base along with the edge.
void drawFieldFrame(const QStyleOption* option, QPainter* painter) {
  const QPalette& palette = option->palette;
  const bool focus = option->state & QStyle::State_HasFocus;
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setBrush(palette.color(QPalette::Base));
  painter->setPen(QPen(palette.color(focus ? QPalette::Highlight : QPalette::Mid), focus ? 1.5 : 1));
  painter->drawRoundedRect(edgeRect(option->rect), kFieldRadius, kFieldRadius);
  painter->restore();
}

}  // namespace

// The proxy style takes ownership of the Fusion style created here.
AppStyle::AppStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {
  setObjectName(QStringLiteral("Pictorel"));
}

bool AppStyle::isProminent(const QWidget* widget) { return widget && widget->property("prominent").toBool(); }

// The property is set before the repolish so that polishing already sees the new value. Clearing
// the mark sets the weight to normal, whatever weight the button had before it was marked.
void AppStyle::setProminent(QWidget* button, bool prominent) {
  button->setProperty("prominent", prominent);
  QFont font = button->font();
  font.setWeight(prominent ? QFont::DemiBold : QFont::Normal);
  button->setFont(font);
  button->style()->unpolish(button);
  button->style()->polish(button);
  button->update();
}

// The flags only matter while painting, so a repaint is enough and no repolish is done.
void AppStyle::setSegmentPosition(QWidget* button, bool first, bool last) {
  button->setProperty("segment", kSegment | (first ? kFirstSegment : 0) | (last ? kLastSegment : 0));
  button->update();
}

void AppStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const {
  // Segments come first, so a segment is drawn as one even if it is also marked prominent, and for
  // both push and tool buttons.
  if (const int flags = segmentFlags(widget);
      (flags & kSegment) && (element == PE_PanelButtonTool || element == PE_PanelButtonCommand)) {
    drawSegment(option, painter, flags);
    return;
  }
  switch (element) {
    case PE_IndicatorCheckBox:
      drawCheckBox(option, painter);
      return;
    case PE_PanelButtonCommand: {
      const bool prominent = isProminent(widget);
      const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
      const bool flat = button && (button->features & QStyleOptionButton::Flat);
      const bool down = option->state & (State_Sunken | State_On);
      // A flat button shows no panel until it is pressed or checked. If the option is not a button
      // option the cast gives null and the panel is drawn.
      if (flat && !down && !prominent) return;
      drawButtonPanel(option, painter, prominent);
      return;
    }
    case PE_FrameLineEdit:
      drawFieldFrame(option, painter);
      return;
    case PE_PanelMenu:
    case PE_FrameMenu: {
      // Menus and popups: the base colour inside a boundary edge.
      painter->save();
      painter->setPen(QPen(option->palette.color(QPalette::Mid), 1));
      // The frame element has no brush, so it adds the edge without covering what is already
      // painted inside.
      painter->setBrush(element == PE_PanelMenu ? option->palette.brush(QPalette::Base) : QBrush(Qt::NoBrush));
      painter->drawRect(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5));
      painter->restore();
      return;
    }
    default:
      break;
  }
  QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void AppStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                           const QWidget* widget) const {
  // A plain divider line is a separator, not a control edge.
  if (element == CE_ShapedFrame) {
    const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
    // Sunken and raised lines keep Fusion's shading. For a plain one, a horizontal frame 3 pixels
    // high gets a single row of pixels at its middle, row 1.
    if (frame && (frame->frameShape == QFrame::HLine || frame->frameShape == QFrame::VLine) &&
        !(option->state & (State_Sunken | State_Raised))) {
      const QRect r = option->rect;
      const QRect line = frame->frameShape == QFrame::HLine ? QRect(r.left(), r.center().y(), r.width(), 1)
                                                              : QRect(r.center().x(), r.top(), 1, r.height());
      painter->fillRect(line, AppPalette::separator(option->palette));
      return;
    }
  }
  // A prominent button and the selected segment write their labels in the
  // colour made for the accent.
  if ((isProminent(widget) || isSelectedSegment(option, widget)) && (option->state & State_Enabled)) {
    // The option is const and belongs to the caller, so the label is drawn from a copy with a
    // changed palette. ButtonText is replaced because the label is written in that role.
    const auto onAccent = [](QPalette palette) {
      palette.setColor(QPalette::ButtonText, palette.color(QPalette::HighlightedText));
      return palette;
    };
    if (element == CE_PushButtonLabel) {
      if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option)) {
        QStyleOptionButton copy = *button;
        copy.palette = onAccent(copy.palette);
        QProxyStyle::drawControl(element, &copy, painter, widget);
        return;
      }
    }
    if (element == CE_ToolButtonLabel) {
      if (const auto* button = qstyleoption_cast<const QStyleOptionToolButton*>(option)) {
        QStyleOptionToolButton copy = *button;
        copy.palette = onAccent(copy.palette);
        QProxyStyle::drawControl(element, &copy, painter, widget);
        return;
      }
    }
  }
  QProxyStyle::drawControl(element, option, painter, widget);
}

void AppStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                                  const QWidget* widget) const {
  // A prominent tool button keeps its fill on a toolbar, which makes its
  // buttons raise only under the pointer.
  if (control == CC_ToolButton && isProminent(widget)) {
    if (const auto* button = qstyleoption_cast<const QStyleOptionToolButton*>(option)) {
      QStyleOptionToolButton copy = *button;
      // AutoRaise is what ties the panel to the pointer, so it is removed and Raised set on a copy
      // of the option.
      copy.state &= ~State_AutoRaise;
      copy.state |= State_Raised;
      QProxyStyle::drawComplexControl(control, &copy, painter, widget);
      return;
    }
  }
  const auto* slider = qstyleoption_cast<const QStyleOptionSlider*>(option);
  // Vertical sliders and all other complex controls go to Fusion; past this point the slider is
  // known to be non-null and horizontal.
  if (control != CC_Slider || !slider || slider->orientation != Qt::Horizontal) {
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    return;
  }
  // A horizontal slider: a thin track in the boundary colour, filled with
  // the accent up to a round handle.
  const QPalette& palette = option->palette;
  // The rectangles come from subControlRect, which the slider widget also uses for the mouse, so
  // the handle is painted where it can be grabbed.
  const QRect groove = subControlRect(CC_Slider, option, SC_SliderGroove, widget);
  const QRect handle = subControlRect(CC_Slider, option, SC_SliderHandle, widget);
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(Qt::NoPen);
  const qreal trackHeight = 4;
  const QRectF track(groove.left() + 2, groove.center().y() - trackHeight / 2 + 0.5, groove.width() - 4, trackHeight);
  painter->setBrush(palette.color(QPalette::Mid));
  painter->drawRoundedRect(track, trackHeight / 2, trackHeight / 2);
  // Starts as the whole track and is cut at the middle of the handle. An upside-down slider has
  // its minimum at the right, so there the left end is cut and the accent covers the right part.
  QRectF filled = track;
  if (slider->upsideDown) {
    filled.setLeft(handle.center().x());
  } else {
    filled.setRight(handle.center().x());
  }
  painter->setBrush(palette.color(QPalette::Highlight));
  painter->drawRoundedRect(filled, trackHeight / 2, trackHeight / 2);
  // The knob is at most 16 pixels less one for its outline: a 20 by 20 handle gives 15, a 14 by 18
  // one gives 13.
  const qreal diameter = std::min({qreal(handle.width()), qreal(handle.height()), qreal(16)}) - 1;
  // QRect::center() names a pixel, so half a pixel is added to reach that pixel's middle;
  // otherwise the circle would sit off centre.
  const QRectF knob(QPointF(handle.center()) + QPointF(0.5, 0.5) - QPointF(diameter / 2, diameter / 2),
                    QSizeF(diameter, diameter));
  const bool down = option->state & State_Sunken;
  const QColor knobFill = palette.color(QPalette::Button);
  painter->setBrush(down ? pressed(knobFill, palette) : knobFill);
  painter->setPen(QPen(palette.color(keyboardFocus(option) ? QPalette::Highlight : QPalette::Mid),
                       keyboardFocus(option) ? 2 : 1));
  painter->drawEllipse(knob);
  painter->restore();
}

QSize AppStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                                 const QWidget* widget) const {
  QSize size = QProxyStyle::sizeFromContents(type, option, contents, widget);
  // A prominent button gets room around its label on its accent fill.
  if ((type == CT_ToolButton || type == CT_PushButton) && isProminent(widget)) size += QSize(8, 4);
  return size;
}
