// The application's own copies of the LoRA adapter files the user adds.
#pragma once

#include "app/records.h"

#include <QString>
#include <QUrl>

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

  // Copies a regular file in under a new UUID name and returns a new item for
  // it named after the source's file name. Throws AppError; nothing is left
  // behind on failure.
  LoRAItem importLoRA(const QString& sourcePath, double strength);
  LoRAItem importLoRA(const QUrl& source, double strength);

  // The item with its file inside the store: unchanged when it already lies
  // here, copied in (keeping id, name and strength) when it lies elsewhere,
  // nothing when the file is gone or cannot be copied.
  std::optional<LoRAItem> managedItem(const LoRAItem& item);

 private:
  QString _rootPath;
};
