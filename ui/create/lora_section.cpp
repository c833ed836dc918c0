#include "ui/create/lora_section.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

#include "app/model/generation_model.h"
#include "ui/create/create_format.h"
#include "ui/create/lora_preset_controls.h"
#include "ui/common/elided_label.h"
#include "ui/common/info_button.h"
#include "ui/common/plain_text.h"
#include "ui/common/symbol_icons.h"
#include "ui/common/wheel_guard.h"
#include "ui/common/text_styles.h"

namespace {

QFont captionFont(QFont font) {
  if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * 0.88);
  return font;
}

int sliderPosition(double strength) {
  return static_cast<int>(std::lround(clampedLoRAStrength(strength) * 10.0));
}

}  // namespace

LoRASection::LoRASection(GenerationModel& model, QWidget* parent) : QWidget(parent), _model(model) {
  setObjectName(QStringLiteral("loraSection"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);

  auto* header = new QHBoxLayout;
  auto* title = new QLabel(QStringLiteral("LoRAs"), this);
  QFont headline = title->font();
  headline.setWeight(QFont::DemiBold);
  title->setFont(headline);
  _count = new QLabel(this);
  _count->setObjectName(QStringLiteral("loraCount"));
  _count->setForegroundRole(QPalette::PlaceholderText);
  _addButton = new QToolButton(this);
  _addButton->setObjectName(QStringLiteral("addLoRAButton"));
  _addButton->setIcon(SymbolIcons::icon(QStringLiteral("plus")));
  _addButton->setText(QStringLiteral("+"));
  _addButton->setAccessibleName(QStringLiteral("Add LoRA"));
  connect(_addButton, &QToolButton::clicked, &_model, [this] { _model.addLoRAs(); });
  header->addWidget(title);
  header->addWidget(_count);
  header->addWidget(new InfoButton(QStringLiteral("Imported LoRAs are copied into Pictorel’s data folder."), this));
  header->addStretch(1);
  header->addWidget(_addButton);
  layout->addLayout(header);

  _presets = new LoRAPresetControls(_model, this);
  layout->addWidget(_presets);

  _list = new QWidget(this);
  _list->setObjectName(QStringLiteral("loraList"));
  _listLayout = new QVBoxLayout(_list);
  _listLayout->setContentsMargins(0, 0, 0, 0);
  _listLayout->setSpacing(7);
  _emptyText = new QLabel(QStringLiteral("No LoRAs added"), _list);
  _emptyText->setObjectName(QStringLiteral("noLoRAsText"));
  _emptyText->setFont(captionFont(_emptyText->font()));
  _emptyText->setForegroundRole(QPalette::PlaceholderText);
  _emptyText->setMinimumHeight(36);
  _listLayout->addWidget(_emptyText);
  layout->addWidget(_list);

  connect(&_model, &GenerationModel::lorasChanged, this, &LoRASection::refresh);
  connect(&_model, &GenerationModel::isGeneratingChanged, this, &LoRASection::refresh);
  connect(&_model, &GenerationModel::addingLoRAsChanged, this, &LoRASection::refresh);
  refresh();
}

void LoRASection::refresh() {
  const QList<LoRAItem> loras = _model.loras();
  const bool generating = _model.isGenerating();
  _count->setText(QLocale().toString(loras.size()) + QLatin1Char('/') + QLocale().toString(kMaximumLoRAs));
  _addButton->setEnabled(!generating && loras.size() <= kMaximumLoRAs - 1);
  _addButton->setToolTip(loras.size() > kMaximumLoRAs - 1 ? QStringLiteral("Maximum of ten LoRAs reached")
                                                         : QStringLiteral("Add a .safetensors LoRA"));
  _list->setEnabled(!generating);

  bool sameIds = loras.size() == _rows.size();
  for (qsizetype i = 0; sameIds && i < loras.size(); ++i) sameIds = loras[i].id == _rows[i].id;
  if (!sameIds) rebuildRows(loras);
  for (qsizetype i = 0; i < loras.size(); ++i) updateRow(_rows[i], loras[i]);
  _emptyText->setVisible(loras.isEmpty());
}

void LoRASection::rebuildRows(const QList<LoRAItem>& loras) {
  // Later, since a row's own remove button may be what changed the list.
  for (Row& row : _rows) {
    row.widget->hide();
    row.widget->setParent(nullptr);
    row.widget->deleteLater();
  }
  _rows.clear();
  for (const LoRAItem& item : loras) {
    Row row;
    row.id = item.id;
    row.widget = new QWidget(_list);
    row.widget->setObjectName(QStringLiteral("loraRow"));
    auto* rowLayout = new QVBoxLayout(row.widget);
    rowLayout->setContentsMargins(0, 3, 0, 3);
    rowLayout->setSpacing(6);
    auto* nameLine = new QHBoxLayout;
    row.name = new ElidedLabel(row.widget);
    row.name->setObjectName(QStringLiteral("loraName"));
    row.name->setFont(captionFont(row.name->font()));
    auto* remove = new QToolButton(row.widget);
    remove->setObjectName(QStringLiteral("removeLoRAButton"));
    remove->setIcon(SymbolIcons::icon(QStringLiteral("minus.circle")));
    remove->setAutoRaise(true);
    remove->setToolTip(QStringLiteral("Remove LoRA"));
    remove->setAccessibleName(QStringLiteral("Remove LoRA"));
    const QUuid id = item.id;
    connect(remove, &QToolButton::clicked, this, [this, id] { removeLoRA(id); });
    row.adding = new QLabel(QStringLiteral("Adding…"), row.widget);
    row.adding->setObjectName(QStringLiteral("loraAdding"));
    row.adding->setFont(captionFont(row.adding->font()));
    row.adding->setForegroundRole(QPalette::PlaceholderText);
    row.adding->setToolTip(QStringLiteral("Copying into Pictorel’s data folder"));
    nameLine->addWidget(row.name, 1);
    nameLine->addWidget(row.adding);
    nameLine->addWidget(remove);
    rowLayout->addLayout(nameLine);

    auto* strengthLine = new QHBoxLayout;
    row.slider = new QSlider(Qt::Horizontal, row.widget);
    row.slider->setObjectName(QStringLiteral("strengthSlider"));
    row.slider->setRange(0, 20);
    row.slider->setSingleStep(1);
    row.slider->setPageStep(1);
    row.slider->setAccessibleName(QStringLiteral("Strength"));
    WheelGuard::guard(row.slider);
    connect(row.slider, &QSlider::valueChanged, this, [this, id](int value) { setStrength(id, value / 10.0); });
    row.field = new QLineEdit(row.widget);
    row.field->setObjectName(QStringLiteral("strengthField"));
    row.field->setAccessibleName(QStringLiteral("Strength"));
    row.field->setAlignment(Qt::AlignRight);
    row.field->setFixedWidth(48);
    row.field->setFont(TextStyles::monospacedDigits(row.field->font()));
    QLineEdit* field = row.field;
    connect(row.field, &QLineEdit::editingFinished, this, [this, id, field] { submitField(id, field); });
    strengthLine->addWidget(row.slider, 1);
    strengthLine->addWidget(row.field);
    rowLayout->addLayout(strengthLine);
    _listLayout->addWidget(row.widget);
    _rows.append(row);
  }
}

void LoRASection::updateRow(Row& row, const LoRAItem& item) {
  row.adding->setVisible(_model.isAddingLoRA(item.id));
  row.name->setFullText(loraShownName(item));
  row.name->setToolTip(PlainText::toolTip(item.path));
  {
    const QSignalBlocker blocker(row.slider);
    row.slider->setValue(sliderPosition(item.strength));
  }
  if (!row.field->hasFocus() || !row.field->isModified()) {
    row.field->setText(strengthText(item.strength));
    row.field->setModified(false);
  }
}

void LoRASection::setStrength(const QUuid& id, double strength) {
  QList<LoRAItem> loras = _model.loras();
  for (LoRAItem& item : loras) {
    if (item.id == id) item.strength = strength;
  }
  _model.setLoras(loras);
}

void LoRASection::submitField(const QUuid& id, QLineEdit* field) {
  const std::optional<double> typed = parseStrength(field->text());
  field->setModified(false);
  if (typed) {
    commitStrength(id, *typed);
    return;
  }
  // Not a number: the strength keeps its last value.
  for (const LoRAItem& item : _model.loras()) {
    if (item.id == id) field->setText(strengthText(item.strength));
  }
}

void LoRASection::commitStrength(const QUuid& id, double typedStrength) {
  setStrength(id, clampedLoRAStrength(typedStrength));
}

void LoRASection::removeLoRA(const QUuid& id) {
  QList<LoRAItem> loras = _model.loras();
  loras.removeIf([&](const LoRAItem& item) { return item.id == id; });
  _model.setLoras(loras);
}
