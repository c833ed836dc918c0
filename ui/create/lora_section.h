// The LoRA section of the Create sidebar: the adapters of the next
// generation with their strengths, the add button and the preset controls.
#pragma once

#include <QList>
#include <QUuid>
#include <QWidget>

#include "app/records/records.h"

class ElidedLabel;
class GenerationModel;
class LoRAPresetControls;
class QLabel;
class QLineEdit;
class QSlider;
class QToolButton;
class QVBoxLayout;

class LoRASection : public QWidget {
  Q_OBJECT
 public:
  explicit LoRASection(GenerationModel& model, QWidget* parent = nullptr);

  // The number field of a row was submitted: its value, clamped to 0...2
  // (1.0 when it is not finite), is written back.
  void commitStrength(const QUuid& id, double typedStrength);
  void removeLoRA(const QUuid& id);

  LoRAPresetControls* presetControls() const { return _presets; }

 private:
  struct Row {
    QUuid id;
    QWidget* widget = nullptr;
    ElidedLabel* name = nullptr;
    QLabel* adding = nullptr;  // shown while the file is copied in
    QSlider* slider = nullptr;
    QLineEdit* field = nullptr;
  };

  void refresh();
  void rebuildRows(const QList<LoRAItem>& loras);
  void updateRow(Row& row, const LoRAItem& item);
  void setStrength(const QUuid& id, double strength);
  void submitField(const QUuid& id, QLineEdit* field);

  GenerationModel& _model;
  QLabel* _count = nullptr;
  QToolButton* _addButton = nullptr;
  LoRAPresetControls* _presets = nullptr;
  QWidget* _list = nullptr;
  QVBoxLayout* _listLayout = nullptr;
  QLabel* _emptyText = nullptr;
  QList<Row> _rows;
};
