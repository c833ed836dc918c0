// The Create canvas: the last image in the zoomable preview over its blurred
// copy, with the zoom pill and the information chips, dimmed while a
// generation runs; the placeholder without an image; and the progress card
// at the bottom while generating. The image layer comes and goes with a fade
// and a scale from 0.98 (0.4 s), the card moves in from the bottom edge with
// a fade and the dim fades (0.3 s).
#pragma once

#include <QWidget>

#include <optional>

#include "app/records/records.h"

class ContentViewState;
class EmptyStateView;
class GenerationModel;
class GenerationProgress;
class GenerationProgressOverlay;
class ImagePreviewArea;
class LayerTransition;
class QLabel;
class QProgressBar;
class QVBoxLayout;

class CreateCanvas : public QWidget {
  Q_OBJECT
 public:
  CreateCanvas(GenerationModel& model, ContentViewState& state, QWidget* parent = nullptr);

  // The gallery item of the shown image, found by standardized path.
  std::optional<GeneratedImageItem> currentImageItem() const;
  // The chip texts for an item, in their order.
  QStringList imageInfoChipTexts(const GeneratedImageItem& item) const;

  ImagePreviewArea* previewArea() const { return _area; }
  EmptyStateView* emptyState() const { return _emptyState; }
  GenerationProgressOverlay* progressOverlay() const { return _overlay; }
  QWidget* dimLayer() const { return _dim; }
  QWidget* chipsColumn() const { return _chips; }
  LayerTransition* imageMotion() const { return _imageMotion; }
  LayerTransition* cardMotion() const { return _cardMotion; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void refreshImage();
  void refreshGenerating();
  void refreshDim();
  // An image stays in the area while its layer leaves.
  bool showsImage() const;
  void refreshChips();
  void refreshEmptyState();
  void relayout();

  GenerationModel& _model;
  ContentViewState& _state;
  ImagePreviewArea* _area = nullptr;
  EmptyStateView* _emptyState = nullptr;
  bool _emptyStateGenerating = false;
  QWidget* _chips = nullptr;
  QVBoxLayout* _chipsLayout = nullptr;
  QWidget* _dim = nullptr;
  GenerationProgressOverlay* _overlay = nullptr;
  qint64 _shownImageKey = 0;
  bool _imageIn = false;
  LayerTransition* _imageMotion = nullptr;
  LayerTransition* _backdropMotion = nullptr;
  LayerTransition* _cardMotion = nullptr;
  LayerTransition* _dimMotion = nullptr;
};

// The progress card: status, remaining time and a thin bar.
class GenerationProgressOverlay : public QWidget {
  Q_OBJECT
 public:
  explicit GenerationProgressOverlay(GenerationProgress& progress, QWidget* parent = nullptr);

  QString statusText() const;
  QString etaText() const;
  bool showsClock() const;
  // The filled part of the bar, in points.
  double filledWidth() const;
  QProgressBar* bar() const { return _bar; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void refresh();

  GenerationProgress& _progress;
  QLabel* _status = nullptr;
  QLabel* _clock = nullptr;
  QLabel* _eta = nullptr;
  QProgressBar* _bar = nullptr;
};
