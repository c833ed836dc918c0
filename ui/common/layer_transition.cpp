/*
 * Moves one number, _progress, between 0 and 1 and paints the widgets accordingly. enter() and
 * leave() set the direction through animateTo(), each animation step goes through apply() to a
 * TransitionEffect on every widget, and finish() removes the effects and runs the pending
 * callback. A change of direction starts from the current _progress, so the layer does not jump.
 */
#include "ui/common/layer_transition.h"

#include <QEasingCurve>
#include <QGraphicsEffect>
#include <QPainter>
#include <QVariantAnimation>

#include <cmath>

#include "ui/common/animation_switch.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;

// A critically damped spring released at rest, x(t) = 1 - (1 + wt) e^(-wt)
// with w = 2 pi / response, over one response and scaled to end at 1.
qreal springCurve(qreal t) {
  // Unscaled, the curve reaches only about 0.986 at t = 1. Most of the way is covered early: at t
  // = 0.5 the result is already about 0.83.
  static const double end = 1.0 - (1.0 + kTwoPi) * std::exp(-kTwoPi);
  const double wt = kTwoPi * t;
  return (1.0 - (1.0 + wt) * std::exp(-wt)) / end;
}

// Paints its widget at the transition's progress: faded, scaled about its
// centre and moved down.
class TransitionEffect final : public QGraphicsEffect {
 public:
  TransitionEffect(QWidget* widget, LayerTransition::Motion motion) : QGraphicsEffect(widget), _widget(widget), _motion(motion) {}

  void setProgress(double progress) {
    _progress = progress;
    updateBoundingRect();
    update();
  }

  // Covers the full drop at any progress, so the moved picture is not clipped below the widget.
  QRectF boundingRectFor(const QRectF& rect) const override { return rect.adjusted(0, 0, 0, drop()); }

 protected:
  void draw(QPainter* painter) override {
    QPoint offset;
    const QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
    if (pixmap.isNull()) return;
    const QRectF bounds(offset, pixmap.deviceIndependentSize());
    // With scaleFrom 0.9, progress 0.5 paints at 0.95.
    const double scale = _motion.scaleFrom + (1.0 - _motion.scaleFrom) * _progress;
    painter->save();
    painter->setOpacity(painter->opacity() * std::clamp(_progress, 0.0, 1.0));
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    QTransform transform;
    // The steps act on the picture in reverse order: centre to the origin, scale, then back with
    // the rest of the drop added. A drop of 200 at progress 0.25 paints 150 lower.
    transform.translate(bounds.center().x(), bounds.center().y() + (1.0 - _progress) * drop());
    transform.scale(scale, scale);
    transform.translate(-bounds.center().x(), -bounds.center().y());
    painter->setWorldTransform(transform, true);
    painter->drawPixmap(offset, pixmap);
    painter->restore();
  }

 private:
  // How far below its place the widget starts: past its parent's bottom edge.
  double drop() const {
    if (!_motion.fromBottom || !_widget->parentWidget()) return 0;
    // In a parent 600 high, a widget at y = 500 drops 100, which puts its top on the parent's
    // bottom edge.
    return std::max(0, _widget->parentWidget()->height() - _widget->y());
  }

  QWidget* _widget;
  LayerTransition::Motion _motion;
  double _progress = 1.0;
};

}  // namespace

LayerTransition::LayerTransition(QList<QWidget*> widgets, Motion motion, QObject* parent)
    : QObject(parent), _motion(motion) {
  // Held as QPointer, so a widget deleted elsewhere is skipped from then on.
  for (QWidget* widget : widgets) _widgets.append(widget);
  _animation = new QVariantAnimation(this);
  QEasingCurve curve;
  curve.setCustomType(springCurve);
  _animation->setEasingCurve(curve);
  connect(_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) { apply(value.toDouble()); });
  connect(_animation, &QVariantAnimation::finished, this, &LayerTransition::finish);
}

LayerTransition::~LayerTransition() {
  _animation->stop();
  for (const QPointer<QWidget>& widget : _widgets) {
    // The cast leaves an effect of another kind in place.
    if (widget && dynamic_cast<TransitionEffect*>(widget->graphicsEffect())) widget->setGraphicsEffect(nullptr);
  }
}

bool LayerTransition::isRunning() const { return _animation->state() == QAbstractAnimation::Running; }

void LayerTransition::enter() {
  // Forgets the callback of a leave() that this call overtakes.
  _left = nullptr;
  for (const QPointer<QWidget>& widget : _widgets) {
    if (widget && widget->isHidden()) {
      // A hidden layer starts from out.
      if (!isRunning()) _progress = 0;
      widget->show();
    }
  }
  animateTo(1.0);
}

void LayerTransition::leave(std::function<void()> left) {
  _left = std::move(left);
  animateTo(0.0);
}

void LayerTransition::reset(bool in) {
  _left = nullptr;
  _animation->stop();
  // finish() copies _target into _progress, so it must be set first.
  _target = in ? 1.0 : 0.0;
  finish();
}

// Turned back at progress 0.75, a 400 ms motion runs from 0.75 to 0 in 300 ms.
void LayerTransition::animateTo(double target) {
  _target = target;
  // Stopping midway does not emit finished, so the interrupted motion never reaches finish().
  _animation->stop();
  // The exact comparison works because finish() stores the target itself.
  if (!AnimationSwitch::animationsEnabled() || _progress == target) {
    apply(target);
    finish();
    return;
  }
  for (const QPointer<QWidget>& widget : _widgets) {
    if (widget && !dynamic_cast<TransitionEffect*>(widget->graphicsEffect())) {
      widget->setGraphicsEffect(new TransitionEffect(widget, _motion));
    }
  }
  // Gives new effects the current progress before the first frame; they start at 1, fully in.
  apply(_progress);
  // A part of the way takes a part of the time.
  _animation->setDuration(std::max(1, static_cast<int>(std::lround(_motion.durationMs * std::abs(target - _progress)))));
  _animation->setStartValue(_progress);
  _animation->setEndValue(target);
  _animation->start();
}

void LayerTransition::apply(double progress) {
  _progress = progress;
  for (const QPointer<QWidget>& widget : _widgets) {
    if (!widget) continue;
    if (auto* effect = dynamic_cast<TransitionEffect*>(widget->graphicsEffect())) effect->setProgress(progress);
  }
}

void LayerTransition::finish() {
  _progress = _target;
  // Effects only while moving: a still layer paints as it always does.
  for (const QPointer<QWidget>& widget : _widgets) {
    if (widget && dynamic_cast<TransitionEffect*>(widget->graphicsEffect())) widget->setGraphicsEffect(nullptr);
  }
  if (_target == 0.0 && _left) {
    // Moved out and cleared before the call, so the callback may itself call enter() or leave()
    // and the new state stays.
    auto left = std::move(_left);
    _left = nullptr;
    left();
  }
}
