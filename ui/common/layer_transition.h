// Brings a layer of widgets in and out with a short motion: a fade combined
// with a scale from a factor about each widget's centre, or with a move in
// from the bottom edge of the widget's parent. The motion follows a
// critically damped spring whose response is the duration. With animations
// off (AnimationSwitch) every change is instant.
//
//   LayerTransition card({overlay}, {.fromBottom = true, .durationMs = 300}, this);
//   card.enter();                                  // shows the widgets, then moves them in
//   card.leave([this] { overlay->hide(); });       // moves out, then calls back
//
// The transition only paints: it never shows or hides the widgets itself,
// except that enter() shows hidden ones. Widgets keep their input while it runs.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

class QVariantAnimation;

class LayerTransition : public QObject {
  Q_OBJECT
 public:
  struct Motion {
    double scaleFrom = 1.0;   // the size the widgets grow from, 1 for none
    bool fromBottom = false;  // move in from the parent's bottom edge
    int durationMs = 400;
  };

  LayerTransition(QList<QWidget*> widgets, Motion motion, QObject* parent = nullptr);
  ~LayerTransition() override;

  // From wherever the layer is now towards fully in, or fully out; `left`
  // runs once the layer is out (at once with animations off), unless an
  // enter() came first.
  void enter();
  void leave(std::function<void()> left = {});
  // Where the layer stands, without motion: a layer marked out moves in at
  // the next enter().
  void reset(bool in);

  bool isRunning() const;
  // 0 out, 1 in.
  double progress() const { return _progress; }

 private:
  void animateTo(double target);
  void apply(double progress);
  void finish();

  QList<QPointer<QWidget>> _widgets;
  Motion _motion;
  QVariantAnimation* _animation;
  double _progress = 1.0;
  double _target = 1.0;
  std::function<void()> _left;
};
