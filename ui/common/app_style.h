// The application's style: Fusion, with the boundaries and indicators that
// Fusion derives from the window colour (nearly invisible on a dark window)
// drawn from palette roles instead: Mid for the edge of buttons, pickers,
// text fields, check boxes and slider tracks, Highlight for what is on or
// selected. A button with the dynamic property "prominent" set to true is
// drawn filled with Highlight and its text in HighlightedText; disabled, it
// reads like any other disabled button. A segment of a SegmentedControl
// is drawn as part of one rounded control, filled with Highlight while it
// is the selected one.
//
//   app.setStyle(new AppStyle);
//   button->setProperty("prominent", true);
#pragma once

#include <QProxyStyle>

class QWidget;

class AppStyle : public QProxyStyle {
  Q_OBJECT
 public:
  AppStyle();

  // Whether a widget is drawn as a prominent button.
  static bool isProminent(const QWidget* widget);
  // Marks a button as prominent (and repolishes it).
  static void setProminent(QWidget* button, bool prominent = true);
  // Marks a button as a segment: its outer corners are rounded when it is
  // the first or the last of its control.
  static void setSegmentPosition(QWidget* button, bool first, bool last);

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget = nullptr) const override;
  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                          const QWidget* widget = nullptr) const override;
  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                         const QWidget* widget = nullptr) const override;
};
