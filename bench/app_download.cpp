// Checkpoint download over loopback from the local hub (a child process),
// with size and SHA-256 verification, against a plain `curl -o` of the same
// files in the same run; and file hashing against `sha256sum`.
//   bench_app_download [--gib N] [--shards N] [--repeat N]
#include "app/stores/checkpoint.h"
#include "app/download/model_downloader.h"
#include "app/download/model_file_transfer.h"
#include "paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <cstring>

namespace {

double cpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void writeRandomFile(const QString& path, qint64 size, quint32 seed) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write %s", qPrintable(path));
  QRandomGenerator generator(seed);
  QByteArray block(4 << 20, Qt::Uninitialized);
  for (qint64 left = size; left > 0;) {
    generator.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
    const qint64 n = std::min<qint64>(left, block.size());
    file.write(block.constData(), n);
    left -= n;
  }
}

// A checkpoint-shaped folder: `shards` equal shards split over the three
// parts, their index files and a tokenizer.
qint64 writeCheckpoint(const QString& folder, qint64 totalBytes, int shards) {
  const QStringList parts = {"", "text_encoder/", "vae/"};
  qint64 total = 0;
  for (int p = 0; p < 3; ++p) {
    const int count = std::max(1, shards / 3 + (p < shards % 3 ? 1 : 0));
    QStringList map;
    for (int i = 1; i <= count; ++i) {
      const QString name = QString("model-%1-of-%2.safetensors").arg(i, 5, 10, QChar('0')).arg(count, 5, 10, QChar('0'));
      const qint64 size = totalBytes / shards;
      writeRandomFile(folder + "/" + parts[p] + name, size, quint32(p * 100 + i));
      total += size;
      map.append(QString("\"w%1\":\"%2\"").arg(i).arg(name));
    }
    QFile index(folder + "/" + parts[p] + "model.safetensors.index.json");
    index.open(QIODevice::WriteOnly);
    index.write(("{\"weight_map\":{" + map.join(",") + "}}").toUtf8());
  }
  QDir().mkpath(folder + "/tokenizer");
  QFile tokenizer(folder + "/tokenizer/tokenizer.json");
  tokenizer.open(QIODevice::WriteOnly);
  tokenizer.write("{}");
  return total;
}

QStringList filesUnder(const QString& folder) {
  QStringList files;
  QDir root(folder);
  std::function<void(const QString&)> walk = [&](const QString& dir) {
    for (const QFileInfo& info : QDir(dir).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
      if (info.isDir()) walk(info.filePath());
      else files.append(root.relativeFilePath(info.filePath()));
    }
  };
  walk(folder);
  return files;
}

struct Measure {
  double seconds = 1e30;
  double cpu = 0;
};

Measure runCurl(const QString& origin, const QStringList& files, const QString& out, bool parallel) {
  QStringList args = {"-s", "--fail", "--create-dirs"};
  if (parallel) args += {"--parallel", "--parallel-max", "6"};
  for (const QString& file : files) {
    args += {"-o", out + "/" + file, origin + "/bench/repo/resolve/main/" + file};
  }
  const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
  QElapsedTimer timer;
  timer.start();
  QProcess curl;
  curl.start("curl", args);
  if (!curl.waitForFinished(-1) || curl.exitCode() != 0) qFatal("curl failed: %s", curl.readAllStandardError().constData());
  return {timer.nsecsElapsed() / 1e9, cpuSeconds(RUSAGE_CHILDREN) - cpuBefore};
}

Measure runDownload(const QUrl& origin, const QString& destination) {
  HubModelDownloadOptions options;
  options.endpoint.scheme = origin.scheme();
  options.endpoint.host = origin.host();
  options.endpoint.port = origin.port();
  options.endpoint.repositories = {"bench/repo", "bench/repo-1", "bench/repo-2"};
  HubModelDownload download(options);
  QString error;
  bool done = false;
  QObject::connect(&download, &ModelDownload::succeeded, [&] { done = true; });
  QObject::connect(&download, &ModelDownload::failed, [&](const QString& e) {
    error = e;
    done = true;
  });
  const double cpuBefore = cpuSeconds(RUSAGE_SELF);
  QElapsedTimer timer;
  timer.start();
  download.start(destination);
  while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  const Measure m{timer.nsecsElapsed() / 1e9, cpuSeconds(RUSAGE_SELF) - cpuBefore};
  if (!error.isEmpty()) qFatal("download failed: %s", qPrintable(error));
  if (!isCompleteCheckpoint(destination)) qFatal("download incomplete");
  return m;
}

Measure runSha256sum(const QString& file) {
  const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
  QElapsedTimer timer;
  timer.start();
  QProcess process;
  process.start("sha256sum", {file});
  if (!process.waitForFinished(-1) || process.exitCode() != 0) qFatal("sha256sum failed");
  return {timer.nsecsElapsed() / 1e9, cpuSeconds(RUSAGE_CHILDREN) - cpuBefore};
}

Measure runVerify(const PendingModelDownload& item) {
  const double cpuBefore = cpuSeconds(RUSAGE_SELF);
  QElapsedTimer timer;
  timer.start();
  const TransferOutcome outcome = verifyDownloadedFile(item);
  if (outcome.kind != TransferOutcome::Kind::succeeded) qFatal("verification failed");
  return {timer.nsecsElapsed() / 1e9, cpuSeconds(RUSAGE_SELF) - cpuBefore};
}

void best(Measure& into, const Measure& m) {
  if (m.seconds < into.seconds) into = m;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  double gib = 2;
  int shards = 8, repeat = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--gib")) gib = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--shards")) shards = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--repeat")) repeat = std::atoi(argv[i + 1]);
  }
  QTemporaryDir work;
  const QString source = work.filePath("source");
  const qint64 bytes = writeCheckpoint(source, qint64(gib * (1 << 30)), shards);
  const QStringList files = filesUnder(source);
  const double gb = bytes / 1e9;
  std::printf("checkpoint: %d files, %.2f GB of shards\n", int(files.size()), gb);

  // The hub runs as its own process, as a real server would.
  const QString hubPath = QString::fromStdString((vorn_test::binaryDir() / "tests" / "local_model_hub").string());
  QProcess hub;
  hub.start(hubPath, {"--folder", source});
  if (!hub.waitForReadyRead(20000)) qFatal("the local hub did not start (%s)", qPrintable(hubPath));
  const QByteArray line = hub.readLine().trimmed();
  const QUrl origin(QString::fromLatin1(line.mid(4)));
  // The listing hashes the shards once; do it before timing.
  QProcess warm;
  warm.start("curl", {"-s", "-o", "/dev/null", origin.toString() + "/api/models/bench/repo/tree/main"});
  warm.waitForFinished(-1);

  Measure curl, curlParallel, ours;
  for (int r = 0; r < repeat; ++r) {
    const QString out = work.filePath("curl");
    best(curl, runCurl(origin.toString(), files, out, false));
    QDir(out).removeRecursively();
    best(curlParallel, runCurl(origin.toString(), files, out, true));
    QDir(out).removeRecursively();
    const QString destination = work.filePath("app/Vorn 2 Brisk Q8");
    best(ours, runDownload(origin, destination));
    QDir(work.filePath("app")).removeRecursively();
  }
  hub.terminate();
  hub.waitForFinished();

  auto line2 = [&](const char* name, const Measure& m) {
    std::printf("%-34s %8.0f MB/s  %6.2f CPU s/GB\n", name, gb * 1000 / m.seconds, m.cpu / gb);
  };
  std::printf("\ndownload over loopback (best of %d)\n", repeat);
  line2("curl -o, one file after another", curl);
  line2("curl -o --parallel (6)", curlParallel);
  line2("model download, verified", ours);
  std::printf("ratio to curl -o: %.2fx (goal >= 0.8x)\n", curl.seconds / ours.seconds);

  // Hashing one shard, warm in the page cache, both ways.
  const QString shard = source + "/" + files.filter(".safetensors").first();
  PendingModelDownload item;
  item.localPath = shard;
  item.entry.size = QFileInfo(shard).size();
  {
    QProcess sum;
    sum.start("sha256sum", {shard});
    sum.waitForFinished(-1);
    item.entry.lfs = HuggingFaceLFSMetadata{QString::fromLatin1(sum.readAllStandardOutput().left(64))};
  }
  Measure sum, verify;
  for (int r = 0; r < repeat; ++r) {
    best(sum, runSha256sum(shard));
    best(verify, runVerify(item));
  }
  const double shardGB = item.entry.size / 1e9;
  std::printf("\nSHA-256 of one %.2f GB shard (best of %d)\n", shardGB, repeat);
  std::printf("%-34s %8.0f MB/s\n", "sha256sum", shardGB * 1000 / sum.seconds);
  std::printf("%-34s %8.0f MB/s\n", "verifyDownloadedFile", shardGB * 1000 / verify.seconds);
  std::printf("ratio to sha256sum: %.2fx (goal >= 0.9x)\n", sum.seconds / verify.seconds);
  return 0;
}
