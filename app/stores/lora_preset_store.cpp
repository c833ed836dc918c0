/*
 * Holds the LoRA presets in memory and mirrors them to one JSON file. The constructor loads the
 * file; each edit swaps in a changed copy of the list and ends in persist(), which sorts, signals
 * and rewrites the whole file. A file that cannot be read or decoded only sets a flag at load, and
 * the next write renames it first, so its content survives.
 */
#include "app/stores/lora_preset_store.h"

#include "app/records/app_error.h"
#include "app/platform/file_safety.h"
#include "app/stores/lora_file_store.h"
#include "app/records/records_json.h"

#include <QCollator>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <algorithm>

LoRAPresetStore::LoRAPresetStore(const QString& filePath, QObject* parent) : QObject(parent), _filePath(filePath) {
  // exists() follows links, so a dangling link needs isSymLink() to count as present; only a truly
  // absent file is a plain empty start.
  if (!QFileInfo(_filePath).exists() && !QFileInfo(_filePath).isSymLink()) return;
  const std::optional<QByteArray> bytes = FileSafety::readFileCapped(_filePath, FileSafety::kPresetsMaxBytes);
  std::optional<QList<LoRAPreset>> presets;
  if (bytes) presets = RecordsJson::decodePresetsFile(*bytes);
  if (!presets) {
    // Read as no presets; the file is kept aside before the next write.
    _fileUndecodable = true;
    return;
  }
  sortByName(*presets);
  _presets = std::move(*presets);
}

LoRAPresetStore::LoRAPresetStore(QObject* parent)
    : LoRAPresetStore(LoRAFileStore::shared().rootPath() + QStringLiteral("/presets.json"), parent) {}

LoRAPresetStore& LoRAPresetStore::shared() {
  static LoRAPresetStore* store = new LoRAPresetStore();
  return *store;
}

void LoRAPresetStore::sortByName(QList<LoRAPreset>& presets) {
  QCollator collator{QLocale()};
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  std::stable_sort(presets.begin(), presets.end(), [&](const LoRAPreset& a, const LoRAPreset& b) {
    return collator.compare(a.name, b.name) < 0;
  });
}

void LoRAPresetStore::savePreset(const QString& name, const QList<LoRAItem>& loras,
                                 const std::optional<LoRAPreset>& replacing) {
  const QString trimmed = name.trimmed();
  if (trimmed.isEmpty()) throw AppError(QStringLiteral("Enter a name for the preset."));
  LoRAPreset preset;
  preset.id = replacing ? replacing->id : QUuid::createUuid();
  preset.loras = loras.mid(0, kMaximumLoRAs);
  preset.name = trimmed;

  QList<LoRAPreset> presets = _presets;
  // The id is tried before the name, so a replaced preset can be renamed in its own slot. A slot
  // found by name alone takes over the id of the new preset.
  auto slot = std::find_if(presets.begin(), presets.end(), [&](const LoRAPreset& p) { return p.id == preset.id; });
  if (slot == presets.end()) {
    slot = std::find_if(presets.begin(), presets.end(), [&](const LoRAPreset& p) { return isSamePresetName(p.name, trimmed); });
  }
  if (slot != presets.end()) {
    *slot = preset;
  } else {
    presets.append(preset);
  }
  _presets = std::move(presets);
  persist();
}

void LoRAPresetStore::deletePreset(const LoRAPreset& preset) {
  QList<LoRAPreset> presets = _presets;
  presets.removeIf([&](const LoRAPreset& p) { return p.id == preset.id; });
  _presets = std::move(presets);
  Q_EMIT presetsChanged();
  persist();
}

void LoRAPresetStore::keepUndecodableFileAside() {
  if (!_fileUndecodable) return;
  const QFileInfo info(_filePath);
  if (!info.exists() && !info.isSymLink()) {
    _fileUndecodable = false;
    return;
  }
  const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
  QString aside = _filePath + QStringLiteral(".unreadable-") + stamp;
  // Takes the first free name: the stamp alone, then with "-2", "-3" and so on.
  for (int n = 2; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++n) {
    aside = _filePath + QStringLiteral(".unreadable-") + stamp + u'-' + QString::number(n);
  }
  QFile file(_filePath);
  // On failure the flag stays set and persist() ends before its write, so the old file is not
  // overwritten.
  if (!file.rename(aside)) {
    throw AppError(QStringLiteral("The unreadable presets file could not be kept aside: %1").arg(file.errorString()));
  }
  _fileUndecodable = false;
}

void LoRAPresetStore::persist() {
  sortByName(_presets);
  // Signalled before the file steps, which can throw, so listeners see the new list even when it
  // is not saved.
  Q_EMIT presetsChanged();
  const QByteArray bytes = RecordsJson::encodePresetsFile(_presets);
  keepUndecodableFileAside();
  FileSafety::writeFileAtomically(_filePath, bytes);
}
