// The LoRA list and preset actions behind the Create sidebar.
#include "app/generation_model.h"

#include "app/app_error.h"
#include "app/lora_file_store.h"
#include "app/lora_preset_store.h"

#include <QFileInfo>
#include <QSet>

namespace {
constexpr int kMaximumLoRAs = 10;

QString shownName(const LoRAItem& item) {
  return item.displayName ? *item.displayName : QFileInfo(item.path).fileName();
}
}  // namespace

void GenerationModel::addLoRAs() {
  if (_loras.size() >= kMaximumLoRAs) return;
  const std::optional<QStringList> chosen =
      _deps.chooseLoRAFiles(QStringLiteral("Add Vorn 2 LoRA"), QStringLiteral("Add LoRA"));
  if (!chosen) return;

  QSet<QString> listed;
  for (const LoRAItem& item : _loras) listed.insert(shownName(item).toLower());
  QStringList fresh;
  for (const QString& path : *chosen) {
    if (!listed.contains(QFileInfo(path).fileName().toLower())) fresh.append(path);
  }
  fresh = fresh.mid(0, kMaximumLoRAs - _loras.size());

  QList<LoRAItem> imported;
  for (const QString& path : fresh) {
    try {
      imported.append(_loraFiles->importLoRA(path, 1.0));
    } catch (const AppError& e) {
      setErrorMessage(QStringLiteral("The LoRA could not be copied into the app. ") + e.localizedDescription());
    }
  }
  if (!imported.isEmpty()) setLoras(_loras + imported);
}

void GenerationModel::applyPreset(const LoRAPreset& preset) {
  // A preset's paths come from its file: only regular files are taken.
  for (const LoRAItem& item : preset.loras) {
    if (!QFileInfo(item.path).isFile()) {
      setErrorMessage(QStringLiteral("Some LoRA files in “") + preset.name +
                      QStringLiteral("” are missing from the app’s internal store."));
      return;
    }
  }
  QList<LoRAItem> loras = preset.loras.mid(0, kMaximumLoRAs);
  for (LoRAItem& item : loras) item.strength = clampedLoRAStrength(item.strength);
  setLoras(loras);
}

void GenerationModel::savePreset(const QString& name, const std::optional<LoRAPreset>& replacing) {
  QList<LoRAItem> loras = _loras;
  for (LoRAItem& item : loras) item.strength = clampedLoRAStrength(item.strength);
  try {
    _loraPresets->savePreset(name, loras, replacing);
  } catch (const AppError& e) {
    setErrorMessage(QStringLiteral("The LoRA preset could not be saved. ") + e.localizedDescription());
  }
}

void GenerationModel::deletePreset(const LoRAPreset& preset) {
  QList<LoRAPreset> presets = _loraPresets->presets();
  presets.removeIf([&](const LoRAPreset& p) { return p.id == preset.id; });
  _loraPresets->setPresets(presets);
  try {
    _loraPresets->persist();
  } catch (const AppError& e) {
    setErrorMessage(QStringLiteral("The LoRA preset could not be deleted. ") + e.localizedDescription());
  }
}
