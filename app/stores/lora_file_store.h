// The application's own copies of the LoRA adapter files the user adds.
#pragma once

#include "app/records/records.h"

#include <QString>
#include <QUrl>

#include <atomic>
#include <optional>

class LoRAFileStore {
 public:
  // `rootPath`: the copies' folder (created when missing).
  explicit LoRAFileStore(const QString& rootPath);
  // The application's own folder.
  LoRAFileStore();

  // The process-wide store, made on first use.
  static LoRAFileStore& shared();

  const QString& rootPath() const { return _rootPath; }
  QUrl rootURL() const { return QUrl::fromLocalFile(_rootPath); }

  // Copies a regular file of a real file system in under a new UUID name
  // (keeping a sparse file's holes) and returns a new item for it named after
  // the source's file name. Throws AppError; nothing is left behind on
  // failure. Safe on any thread; stops with AppError once `*cancelled` is set.
  LoRAItem importLoRA(const QString& sourcePath, double strength, const std::atomic<bool>* cancelled = nullptr) const;
  LoRAItem importLoRA(const QUrl& source, double strength) const;

  // Where an item's file lies; only regular files count as present.
  enum class Location { inside, outside, missing };
  Location locate(const LoRAItem& item) const;
  // The item moved onto its copy at `copyPath`: its own id and strength, its
  // display name or else the file name of its former path.
  static LoRAItem resolvedOnto(const LoRAItem& item, const QString& copyPath);

  // The item with its file inside the store: unchanged when it already lies
  // here, copied in (keeping id, name and strength) when it lies elsewhere,
  // nothing when the file is gone or cannot be copied.
  std::optional<LoRAItem> managedItem(const LoRAItem& item) const;

 private:
  QString _rootPath;
};
