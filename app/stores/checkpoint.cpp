/*
 * Decides whether a checkpoint folder is complete by asking a probe for file sizes and for the
 * content of three index files. The tokenizer file is tested first, then each index, and the first
 * failure ends the test. Every question to the file system goes through the probe; the shorter
 * overloads supply the real one.
 */
#include "app/stores/checkpoint.h"

#include "app/platform/file_safety.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <sys/stat.h>

namespace {

// An empty file counts as missing, so a file that was created but never filled does not pass.
bool hasNonEmptyFile(const CheckpointFileProbe& probe, const QString& path) {
  const std::optional<qint64> size = probe.regularFileSize(path);
  return size && *size > 0;
}

// A weight map with at least one entry, all of whose distinct shards are safe
// names of non-empty regular files next to the index.
bool isValidIndex(const CheckpointFileProbe& probe, const QString& indexPath) {
  const std::optional<QByteArray> bytes = probe.readFile(indexPath);
  if (!bytes) return false;
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return false;
  const QJsonObject root = document.object();
  const auto weightMap = root.constFind(QLatin1String("weight_map"));
  if (weightMap == root.constEnd() || !weightMap->isObject()) return false;
  const QJsonObject map = weightMap->toObject();
  if (map.isEmpty()) return false;
  // Many weights share one shard, so the set reduces the size queries: three entries naming two
  // shards cost two.
  QSet<QString> shards;
  for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
    if (!it->isString()) return false;
    shards.insert(it->toString());
  }
  const QString base = QFileInfo(indexPath).path();
  for (const QString& shard : shards) {
    // The name is judged before it is joined to the folder, so no query leaves that folder through
    // "..".
    if (!isSafeShardName(shard)) return false;
    if (!hasNonEmptyFile(probe, base + u'/' + shard)) return false;
  }
  return true;
}

}  // namespace

CheckpointFileProbe CheckpointFileProbe::system() {
  CheckpointFileProbe probe;
  probe.regularFileSize = [](const QString& path) -> std::optional<qint64> {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<qint64>(info.st_size);
  };
  probe.readFile = [](const QString& path) {
    return FileSafety::readFileCapped(path, FileSafety::kCheckpointIndexMaxBytes);
  };
  return probe;
}

bool isSafeShardName(const QString& name) {
  if (name.isEmpty() || name.startsWith(u'/')) return false;
  // Empty pieces are kept so that "a//b" and "a/" are refused; "sub/a" passes.
  for (const QString& piece : name.split(u'/', Qt::KeepEmptyParts)) {
    if (piece.isEmpty() || piece == QLatin1String(".") || piece == QLatin1String("..")) return false;
    // A NUL would cut the name short on its way to the file system.
    if (piece.contains(QChar(u'\0'))) return false;
  }
  return true;
}

bool isCompleteCheckpoint(const QString& folderPath, const CheckpointFileProbe& probe) {
  if (folderPath.isEmpty()) return false;
  const QString folder = QDir::cleanPath(folderPath);
  if (!hasNonEmptyFile(probe, folder + QStringLiteral("/tokenizer/tokenizer.json"))) return false;
  for (const char* index : {"model.safetensors.index.json", "text_encoder/model.safetensors.index.json",
                            "vae/model.safetensors.index.json"}) {
    if (!isValidIndex(probe, folder + u'/' + QLatin1String(index))) return false;
  }
  return true;
}

bool isCompleteCheckpoint(const QString& folderPath) {
  return isCompleteCheckpoint(folderPath, CheckpointFileProbe::system());
}

bool isCompleteCheckpoint(const QUrl& folderUrl) {
  // A remote URL has no local path to probe, so it counts as incomplete.
  if (!folderUrl.isLocalFile()) return false;
  return isCompleteCheckpoint(folderUrl.toLocalFile());
}
