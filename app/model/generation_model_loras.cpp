// The LoRA list and preset actions behind the Create sidebar.
#include "app/model/generation_model.h"

#include "app/records/app_error.h"
#include "app/platform/file_safety.h"
#include "app/platform/log_categories.h"
#include "app/stores/lora_file_store.h"
#include "app/stores/lora_preset_store.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

// Keeps the LoRA list and its presets, and copies LoRA files into the store on a worker. An entry
// is listed at once with its source path; startLoRAImport queues the copy, and finishLoRAImport,
// back on the model's thread, points the entry at the copy or drops it. Until then the entry and
// its import record are matched by id and path together, which is how removed or replaced entries
// are noticed. Presets are applied only when their files exist, and saved only while no listed
// entry is being copied.
void GenerationModel::addLoRAs() {
  if (_loras.size() >= kMaximumLoRAs) return;
  const std::optional<QStringList> chosen =
      _deps.chooseLoRAFiles(QStringLiteral("Add Vorn 2 LoRA"), QStringLiteral("Add LoRA"));
  if (!chosen) return;

  // Names are compared in lower case, so choosing "Style.bin" while "style.bin" is listed adds
  // nothing.
  QSet<QString> listed;
  for (const LoRAItem& item : _loras) listed.insert(loraShownName(item).toLower());
  QStringList fresh;
  for (const QString& path : *chosen) {
    if (!listed.contains(QFileInfo(path).fileName().toLower())) fresh.append(path);
  }
  // Trimmed after the filter, so files already listed use up no free place. With a limit of 4 and
  // 3 entries listed, mid(0, 1) keeps the first new file.
  fresh = fresh.mid(0, kMaximumLoRAs - _loras.size());

  // Each entry shows at once; its file is copied in on the worker.
  QList<LoRAItem> added;
  for (const QString& path : fresh) {
    LoRAItem item;
    item.path = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    item.displayName = QFileInfo(path).fileName();
    item.strength = 1.0;
    added.append(item);
  }
  if (added.isEmpty()) return;
  setLoras(_loras + added);
  for (const LoRAItem& item : added) startLoRAImport(item, LoRAImportFailure::addFailed);
}

// Returns the entries whose files exist, in their given order and with clamped strengths. A file
// outside the store goes into both lists: it is shown now and must still be imported by the
// caller. A missing one goes into neither, so a shorter result tells the caller that something was
// lost.
QList<LoRAItem> GenerationModel::presentLoRAs(const QList<LoRAItem>& items, QList<LoRAItem>* toCopy) const {
  QList<LoRAItem> present;
  for (const LoRAItem& item : withClampedStrengths(items)) {
    switch (_loraFiles->locate(item)) {
      case LoRAFileStore::Location::inside: present.append(item); break;
      case LoRAFileStore::Location::outside:
        present.append(item);
        toCopy->append(item);
        break;
      case LoRAFileStore::Location::missing: break;
    }
  }
  return present;
}

bool GenerationModel::isAddingLoRA(const QUuid& id) const {
  for (const LoRAImport& import : _loraImports) {
    if (import.id != id) continue;
    for (const LoRAItem& item : _loras) {
      // The path must match as well as the id: once an entry points at its copy, it no longer
      // counts as being added.
      if (item.id == id && item.path == import.source) return true;
    }
  }
  return false;
}

bool GenerationModel::isAddingLoRAs() const {
  for (const LoRAItem& item : _loras) {
    if (isAddingLoRA(item.id)) return true;
  }
  return false;
}

void GenerationModel::startLoRAImport(const LoRAItem& item, LoRAImportFailure onFailure) {
  if (!_loraImportPool) {
    // One copy at a time, in the order asked.
    _loraImportPool = std::make_unique<QThreadPool>();
    _loraImportPool->setMaxThreadCount(1);
  }
  // The stop flag is shared by this record and the worker's task, so it outlives whichever goes
  // first. Its address also identifies the import later.
  const LoRAImport import{item.id, item.path, onFailure, std::make_shared<std::atomic<bool>>(false)};
  _loraImports.append(import);
  Q_EMIT addingLoRAsChanged();
  const LoRAFileStore* store = _loraFiles;
  // The task works on copies of the record and the strength, because the list may change on the
  // model's thread while the file is being copied.
  _loraImportPool->start([this, store, import, strength = item.strength] {
    std::optional<QString> copyPath;
    QString error;
    try {
      copyPath = store->importLoRA(import.source, strength, import.stopped.get()).path;
    } catch (const AppError& e) {
      error = e.localizedDescription();
    }
    // The model waits for this task before it goes, so `this` is alive here.
    QMetaObject::invokeMethod(
        this, [this, import, copyPath, error] { finishLoRAImport(import, copyPath, error); }, Qt::QueuedConnection);
  });
}

void GenerationModel::finishLoRAImport(const LoRAImport& import, const std::optional<QString>& copyPath,
                                       const QString& error) {
  // Compared by flag pointer, not by id: if one entry was imported twice, both records carry the
  // same id, and only the finished one may go.
  _loraImports.removeIf([&](const LoRAImport& other) { return other.stopped == import.stopped; });
  QList<LoRAItem> loras = _loras;
  const auto entry = std::find_if(loras.begin(), loras.end(), [&](const LoRAItem& item) {
    return item.id == import.id && item.path == import.source;
  });
  if (entry == loras.end()) {
    // The entry was removed or replaced meanwhile: its copy is nobody's.
    if (copyPath) FileSafety::removeNonDirectory(*copyPath);
    Q_EMIT addingLoRAsChanged();
    return;
  }
  // A stop that came too late leaves copyPath set, and the finished copy is then taken as usual
  // below.
  if (!copyPath && import.stopped->load()) {
    // Stopped at quitting: the entry keeps its source path and is copied
    // again at the next start.
    Q_EMIT addingLoRAsChanged();
    return;
  }
  if (copyPath) {
    *entry = LoRAFileStore::resolvedOnto(*entry, *copyPath);
  } else {
    loras.erase(entry);
  }
  // The list is updated before the signal, so a listener that reads it finds the entry already
  // resolved or gone.
  setLoras(loras);
  Q_EMIT addingLoRAsChanged();
  if (copyPath) return;
  switch (import.onFailure) {
    case LoRAImportFailure::silent:
      qCDebug(lcModel) << "A stored LoRA could not be copied into the app:" << import.source << error;
      break;
    case LoRAImportFailure::addFailed:
      setErrorMessage(QStringLiteral("The LoRA could not be copied into the app. ") + error);
      break;
    case LoRAImportFailure::restoreFailed: reportUnavailableLoRAs(); break;
  }
}

void GenerationModel::reportUnavailableLoRAs() {
  setErrorMessage(
      QStringLiteral("Some LoRAs used by this generation are no longer available in the app’s internal store."));
}

// Flags the imports whose entry has left the list or changed its path. The records stay until
// finishLoRAImport removes them. Since exchange returns the old value, the result is true only if
// this call stopped something new; a second call straight after returns false.
bool GenerationModel::stopAbandonedLoRAImports() {
  bool stopped = false;
  for (const LoRAImport& import : _loraImports) {
    const bool listed = std::any_of(_loras.cbegin(), _loras.cend(), [&](const LoRAItem& item) {
      return item.id == import.id && item.path == import.source;
    });
    if (!listed && !import.stopped->exchange(true)) stopped = true;
  }
  return stopped;
}

// Only raises the flags and does not wait; the destructor waits for the pool afterwards.
void GenerationModel::stopLoRAImports() {
  for (const LoRAImport& import : _loraImports) import.stopped->store(true);
}

// All or nothing: one missing file leaves the current list as it was. The check covers the whole
// preset, including entries past the limit that would not be taken.
void GenerationModel::applyPreset(const LoRAPreset& preset) {
  // A preset's paths come from its file: only regular files are taken.
  for (const LoRAItem& item : preset.loras) {
    if (!QFileInfo(item.path).isFile()) {
      setErrorMessage(QStringLiteral("Some LoRA files in “") + preset.name +
                      QStringLiteral("” are missing from the app’s internal store."));
      return;
    }
  }
  setLoras(withClampedStrengths(preset.loras.mid(0, kMaximumLoRAs)));
}

void GenerationModel::savePreset(const QString& name, const std::optional<LoRAPreset>& replacing) {
  // The entries being copied in still point outside the store.
  if (isAddingLoRAs()) return;
  try {
    _loraPresets->savePreset(name, withClampedStrengths(_loras), replacing);
  } catch (const AppError& e) {
    setErrorMessage(QStringLiteral("The LoRA preset could not be saved. ") + e.localizedDescription());
  }
}

void GenerationModel::deletePreset(const LoRAPreset& preset) {
  try {
    _loraPresets->deletePreset(preset);
  } catch (const AppError& e) {
    setErrorMessage(QStringLiteral("The LoRA preset could not be deleted. ") + e.localizedDescription());
  }
}
