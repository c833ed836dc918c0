// The zoom pill laid over a ZoomableImagePreview: "Pinch to zoom · 31%"
// and the buttons zoom in, 1:1 and zoom out. It changes nothing itself: the
// host connects the three signals to its request counters.
//
//   auto* pill = new ZoomStatusControl(area);
//   pill->setZoomLevel(preview->magnification());
//   connect(pill, &ZoomStatusControl::zoomInClicked, ...);  // ++zoomInRequest
#pragma once

#include "ui/common/glass_panel.h"

class QLabel;
class QToolButton;

class ZoomStatusControl : public GlassPanel {
  Q_OBJECT
 public:
  explicit ZoomStatusControl(QWidget* parent = nullptr);

  void setZoomLevel(double zoomLevel);
  double zoomLevel() const { return _zoomLevel; }
  // "Pinch to zoom · " and the percentage in the current locale.
  static QString labelText(double zoomLevel);
  QString text() const;

 Q_SIGNALS:
  void zoomInClicked();
  void zoomToActualSizeClicked();
  void zoomOutClicked();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void updateIcons();

  double _zoomLevel = 1.0;
  QLabel* _icon;
  QLabel* _label;
  QToolButton* _zoomIn;
  QToolButton* _actualSize;
  QToolButton* _zoomOut;
};
