// Whether a folder holds a complete checkpoint: a cheap, read-only test on
// the tokenizer file and the three weight-map index files. No weight file is
// ever opened.
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

// The file-system questions the test asks; tests replace them to count calls.
struct CheckpointFileProbe {
  // Size of a regular file (links followed); nothing for a directory, a
  // special file or a missing path.
  std::function<std::optional<qint64>(const QString& path)> regularFileSize;
  // Whole content of a small file; nothing when unreadable or too large.
  std::function<std::optional<QByteArray>(const QString& path)> readFile;

  static CheckpointFileProbe system();
};

bool isCompleteCheckpoint(const QString& folderPath);
bool isCompleteCheckpoint(const QUrl& folderUrl);
bool isCompleteCheckpoint(const QString& folderPath, const CheckpointFileProbe& probe);

// A shard name that stays inside the index's folder: not empty, not absolute,
// no empty, "." or ".." piece between slashes.
bool isSafeShardName(const QString& name);
