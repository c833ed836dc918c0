// Named LoRA lists kept in "presets.json" in the LoRA folder, sorted by name.
#pragma once

#include "app/records/records.h"

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

class LoRAPresetStore : public QObject {
  Q_OBJECT
  Q_PROPERTY(QList<LoRAPreset> presets READ presets NOTIFY presetsChanged)

 public:
  // `filePath`: the presets file; its folder must exist for saves to work.
  explicit LoRAPresetStore(const QString& filePath, QObject* parent = nullptr);
  // "presets.json" in the folder of LoRAFileStore::shared().
  explicit LoRAPresetStore(QObject* parent = nullptr);

  static LoRAPresetStore& shared();

  const QList<LoRAPreset>& presets() const { return _presets; }
  const QString& filePath() const { return _filePath; }

  // Saves under a trimmed, non-empty name, replacing the given preset, else
  // one of the same name (isSamePresetName), else adding one. At
  // most ten LoRAs are kept. Throws AppError; the change stays in `presets`
  // when only writing failed.
  void savePreset(const QString& name, const QList<LoRAItem>& loras,
                  const std::optional<LoRAPreset>& replacing = std::nullopt);
  // Removes the presets with the id and writes the file. Throws AppError; the
  // removal stays in `presets` when writing failed.
  void deletePreset(const LoRAPreset& preset);
  // Sorts `presets` by name and writes the whole file. Throws AppError.
  void persist();

  // Name order: localized, case-insensitive, stable.
  static void sortByName(QList<LoRAPreset>& presets);

 Q_SIGNALS:
  void presetsChanged();

 private:
  void keepUndecodableFileAside();

  QString _filePath;
  QList<LoRAPreset> _presets;
  bool _fileUndecodable = false;
};
