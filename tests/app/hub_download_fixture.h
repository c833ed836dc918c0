// A tiny checkpoint served by a local hub, a destination folder beside it,
// and one download run driven to its end with everything it reported.
#pragma once

#include "app/stores/checkpoint.h"
#include "app/download/model_downloader.h"
#include "local_model_hub.h"
#include "qt_test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <vector>

namespace testing_qt {

inline void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  file.write(bytes);
}

inline QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline QByteArray randomBytes(qsizetype size, quint32 seed) {
  QByteArray bytes(size, Qt::Uninitialized);
  QRandomGenerator generator(seed);
  for (char& c : bytes) c = char(generator.bounded(256));
  return bytes;
}

// The checkpoint layout with small random shards, a README without large-file
// metadata, and files the download must skip.
inline void writeTinyCheckpoint(const QString& folder, qsizetype shardBytes = 4096) {
  writeFile(folder + "/tokenizer/tokenizer.json", "{}");
  quint32 seed = 1;
  for (const QString& part : {QString(), QStringLiteral("text_encoder/"), QStringLiteral("vae/")}) {
    writeFile(folder + "/" + part + "model-00001-of-00001.safetensors", randomBytes(shardBytes, seed++));
    writeFile(folder + "/" + part + "model.safetensors.index.json",
              R"({"metadata":{},"weight_map":{"w":"model-00001-of-00001.safetensors"}})");
  }
  writeFile(folder + "/README.md", "A tiny checkpoint.\n");
  writeFile(folder + "/.gitattributes", "*.safetensors filter=lfs\n");
  writeFile(folder + "/sub/.hidden", "not fetched");
}

struct ProgressCall {
  double fraction;
  QString status;
  double speedMBps;
  double etaSeconds;
};

struct RunResult {
  enum class Kind { running, succeeded, cancelled, failed } kind = Kind::running;
  QString error;
  std::vector<ProgressCall> progress;
  QStringList started;  // transfers in starting order
  int maxActive = 0;
};

class HubDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(source.isValid() && home.isValid());
    writeTinyCheckpoint(source.path());
    hub.setFolder(source.path());
    ASSERT_TRUE(hub.listen());
    destination = home.path() + "/Vorn 2/Vorn 2 Brisk Q8";
  }

  QString staging() const { return destination + ".download"; }
  QString previous() const { return destination + ".previous"; }

  HubModelDownloadOptions options() const {
    HubModelDownloadOptions o;
    o.endpoint = hub.endpoint();
    o.inactivityTimeoutMs = 5000;
    o.monitorIntervalMs = 50;
    return o;
  }

  // Starts a download; `whileRunning` may cancel it or look at it.
  RunResult run(HubModelDownloadOptions o, const std::function<void(HubModelDownload&, RunResult&)>& whileRunning = {}) {
    RunResult result;
    HubModelDownload download(o);
    int active = 0;
    QObject::connect(&download, &ModelDownload::progress, [&](double f, const QString& s, double v, double e) {
      result.progress.push_back({f, s, v, e});
    });
    QObject::connect(&download, &ModelDownload::succeeded, [&] { result.kind = RunResult::Kind::succeeded; });
    QObject::connect(&download, &ModelDownload::cancelled, [&] { result.kind = RunResult::Kind::cancelled; });
    QObject::connect(&download, &ModelDownload::failed, [&](const QString& error) {
      result.kind = RunResult::Kind::failed;
      result.error = error;
    });
    QObject::connect(&download, &HubModelDownload::transferStarted, [&](const QString& path) {
      result.started.append(path);
      result.maxActive = std::max(result.maxActive, ++active);
    });
    QObject::connect(&download, &HubModelDownload::transferEnded, [&] { --active; });
    download.start(destination);
    if (whileRunning) whileRunning(download, result);
    EXPECT_TRUE(waitUntil([&] { return result.kind != RunResult::Kind::running; }, std::chrono::seconds(20)));
    // Nothing is reported after the end.
    const size_t calls = result.progress.size();
    QCoreApplication::processEvents();
    EXPECT_EQ(result.progress.size(), calls);
    return result;
  }

  // The checkpoint files the download fetches, as hub paths.
  static QStringList fetchedPaths() {
    return {"README.md",
            "model-00001-of-00001.safetensors",
            "model.safetensors.index.json",
            "text_encoder/model-00001-of-00001.safetensors",
            "text_encoder/model.safetensors.index.json",
            "tokenizer/tokenizer.json",
            "vae/model-00001-of-00001.safetensors",
            "vae/model.safetensors.index.json"};
  }
  void stageVerifiedCopies(const QStringList& paths) {
    for (const QString& path : paths) writeFile(staging() + "/" + path, readFile(source.path() + "/" + path));
  }
  void expectDestinationMatchesSource() {
    EXPECT_TRUE(isCompleteCheckpoint(destination));
    for (const QString& path : fetchedPaths()) {
      EXPECT_EQ(readFile(destination + "/" + path), readFile(source.path() + "/" + path)) << path.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(destination + "/.gitattributes"));
    EXPECT_FALSE(QFileInfo::exists(destination + "/sub/.hidden"));
    EXPECT_FALSE(QFileInfo::exists(staging()));
    EXPECT_FALSE(QFileInfo::exists(previous()));
    EXPECT_FALSE(QFileInfo::exists(destination + ".download.lock"));
  }
  QStringList requestedPaths() const {
    QStringList paths;
    for (const auto& request : hub.fileRequests()) paths.append(request.path);
    return paths;
  }

  QTemporaryDir source;
  QTemporaryDir home;
  LocalModelHub hub;
  QString destination;
};

}  // namespace testing_qt
