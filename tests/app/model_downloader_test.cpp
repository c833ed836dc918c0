// The checkpoint download end to end against a local hub: repository
// fallback, listing checks, parallel transfers, resume, verification, the
// swap into place, cancellation, time-outs, the folder lock, free space and
// a full disk, and HTTPS.
#include "hub_download_fixture.h"

#include "app/download/download_lock.h"
#include "app/download/model_file_transfer.h"
#include "app/platform/file_safety.h"
#include "full_file_system.h"

#include <QJsonArray>
#include <QProcess>
#include <QSysInfo>

using namespace testing_qt;
using Kind = RunResult::Kind;

namespace {

const QString invalidManifestText = "Hugging Face returned an invalid repository manifest.";
const auto repositories = LocalModelHub::defaultTestRepositories();

QByteArray listingOf(const QJsonArray& entries) { return QJsonDocument(entries).toJson(QJsonDocument::Compact); }
QJsonObject fileEntry(const QString& path, qint64 size) {
  return QJsonObject{{"type", "file"}, {"path", path}, {"size", size}};
}

TEST_F(HubDownloadTest, FetchesVerifiesAndSwapsIn) {
  const RunResult result = run(options());
  ASSERT_EQ(result.kind, Kind::succeeded) << result.error.toStdString();
  expectDestinationMatchesSource();
  ASSERT_GE(result.progress.size(), 3u);
  EXPECT_EQ(result.progress.front().fraction, 0);
  EXPECT_EQ(result.progress.front().status, QString::fromUtf8("Reading model manifest…"));
  EXPECT_EQ(result.progress.front().etaSeconds, -1);
  EXPECT_EQ(result.progress.back().fraction, 1.0);
  EXPECT_EQ(result.progress.back().status, "Model ready");
  EXPECT_EQ(result.progress[1].status, QString::fromUtf8("Preparing downloads…"));
  // Dot-files and folders are never asked for; every file comes from the primary.
  QStringList requested = requestedPaths();
  requested.sort();
  EXPECT_EQ(requested, fetchedPaths());
  for (const auto& request : hub.fileRequests()) EXPECT_EQ(request.repository, repositories[0]);
  EXPECT_EQ(hub.listingRequests().size(), 1);
  EXPECT_EQ(hub.listingRequests()[0].target,
            "/api/models/test/primary/tree/main?recursive=true&expand=false&limit=1000");
}

TEST_F(HubDownloadTest, EmptyFilesAndUnusualNames) {
  writeFile(source.path() + "/notes/empty.txt", "");
  const QString unusual = QString::fromUtf8("notes/a b#1?%20ä.txt");
  writeFile(source.path() + "/" + unusual, "unusual");
  // A partial file of a file the listing no longer has is not swapped in.
  writeFile(staging() + "/notes/.gone.bin.partial", "left over");
  const RunResult result = run(options());
  ASSERT_EQ(result.kind, Kind::succeeded) << result.error.toStdString();
  EXPECT_TRUE(QFileInfo(destination + "/notes/empty.txt").isFile());
  EXPECT_EQ(QFileInfo(destination + "/notes/empty.txt").size(), 0);
  EXPECT_EQ(readFile(destination + "/" + unusual), "unusual");
  EXPECT_TRUE(requestedPaths().contains(unusual));
  EXPECT_FALSE(QFileInfo::exists(destination + "/notes/.gone.bin.partial"));
}

TEST_F(HubDownloadTest, CompleteOrRestoredDestinationNeedsNoNetwork) {
  writeTinyCheckpoint(destination);
  RunResult result = run(options());
  ASSERT_EQ(result.kind, Kind::succeeded);
  ASSERT_EQ(result.progress.size(), 2u);
  EXPECT_EQ(result.progress[0].status, QString::fromUtf8("Reading model manifest…"));
  EXPECT_EQ(result.progress[1].fraction, 1.0);
  EXPECT_EQ(result.progress[1].status, "Model ready");
  EXPECT_TRUE(hub.requests().isEmpty());

  // Stopped between the two moves of a swap: the former checkpoint comes back.
  ASSERT_TRUE(QDir().rename(destination, previous()));
  result = run(options());
  ASSERT_EQ(result.kind, Kind::succeeded);
  EXPECT_TRUE(isCompleteCheckpoint(destination));
  EXPECT_FALSE(QFileInfo::exists(previous()));
  EXPECT_TRUE(hub.requests().isEmpty());

  // Stopped after the final move: the former checkpoint goes once the new
  // one is found complete; the staging folder of a later run stays.
  writeTinyCheckpoint(previous());
  writeFile(staging() + "/README.md", "kept");
  result = run(options());
  ASSERT_EQ(result.kind, Kind::succeeded);
  EXPECT_EQ(result.progress.size(), 2u);
  EXPECT_FALSE(entryExists(previous()));
  EXPECT_TRUE(isCompleteCheckpoint(destination));
  EXPECT_EQ(readFile(staging() + "/README.md"), "kept");
  EXPECT_TRUE(hub.requests().isEmpty());
}

TEST_F(HubDownloadTest, ALeftoverPreviousCheckpointGoesOnlyBesideACompleteOne) {
  struct Row {
    const char* name;
    bool complete;
    bool lockHeld;
    bool removed;
  };
  const Row rows[] = {
      {"complete, no download running", true, false, true},
      {"incomplete: it may still be needed", false, false, false},
      {"a download holds the staging folder", true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QDir(home.path()).removeRecursively();
    writeTinyCheckpoint(destination);
    if (!row.complete) QFile::remove(destination + "/vae/model.safetensors.index.json");
    writeTinyCheckpoint(previous());
    DownloadFolderLock other(destination + ".download.lock");
    if (row.lockHeld) {
      ASSERT_EQ(other.tryLock(nullptr), DownloadFolderLock::State::acquired);
    }
    removeLeftoverPreviousCheckpoint(destination);
    EXPECT_EQ(entryExists(previous()), !row.removed);
    EXPECT_TRUE(QFileInfo::exists(destination + "/tokenizer/tokenizer.json"));
  }
  // Nothing beside the destination: nothing is made there either.
  QDir(home.path()).removeRecursively();
  removeLeftoverPreviousCheckpoint(destination);
  EXPECT_FALSE(entryExists(home.path() + "/Vorn 2"));
}

TEST_F(HubDownloadTest, ListingFallsBackOnlyWhileRepositoriesFail) {
  struct Row {
    const char* name;
    std::function<void(LocalModelHub&)> script;
    Kind outcome;
    int listingRequests;
  };
  const std::vector<Row> rows = {
      {"primary 404, fallback 1 answers", [](LocalModelHub& h) { h.setListingStatus(repositories[0], 404); },
       Kind::succeeded, 2},
      {"primary missing, fallback 2 answers",
       [](LocalModelHub& h) {
         h.setRepositoryMissing(repositories[0]);
         h.setListingBody(repositories[1], "not json");
       },
       Kind::succeeded, 3},
      {"500, invalid JSON, an element without size",
       [](LocalModelHub& h) {
         h.setListingStatus(repositories[0], 500);
         h.setListingBody(repositories[1], "[{\"type\":\"file\",\"path\":\"a\"");
         h.setListingBody(repositories[2], R"([{"type":"file","path":"a"}])");
       },
       Kind::failed, 3},
      {"mistyped lfs", [](LocalModelHub& h) { h.setListingBody(repositories[0], R"([{"type":"file","path":"a","size":1,"lfs":{"oid":7}}])");
         h.setRepositoryMissing(repositories[1]);
         h.setRepositoryMissing(repositories[2]); },
       Kind::failed, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LocalModelHub fresh(source.path());
    ASSERT_TRUE(fresh.listen());
    row.script(fresh);
    HubModelDownloadOptions o = options();
    o.endpoint = fresh.endpoint();
    QDir(home.path()).removeRecursively();
    const RunResult result = run(o);
    EXPECT_EQ(result.kind, row.outcome) << result.error.toStdString();
    EXPECT_EQ(fresh.listingRequests().size(), row.listingRequests);
    if (row.outcome == Kind::failed) {
      EXPECT_EQ(result.error, invalidManifestText);
    }
    // Files are asked from the primary first, whichever repository listed them.
    if (row.outcome == Kind::succeeded) {
      ASSERT_FALSE(fresh.fileRequests().isEmpty());
      EXPECT_EQ(fresh.fileRequests()[0].repository, repositories[0]);
      EXPECT_TRUE(isCompleteCheckpoint(destination));
    }
  }
}

TEST_F(HubDownloadTest, InvalidListingsEndTheRunWithoutAskingFurther) {
  const QJsonObject directory{{"type", "directory"}, {"path", "vae"}, {"size", 0}};
  const std::vector<std::pair<const char*, QJsonArray>> rows = {
      {"empty", QJsonArray{}},
      {"only folders and dot-files", QJsonArray{directory, fileEntry(".gitattributes", 3), fileEntry("sub/.hidden", 1)}},
      {"negative size", QJsonArray{fileEntry("a", -1)}},
      {"parent step", QJsonArray{fileEntry("a/../b", 1)}},
      {"absolute", QJsonArray{fileEntry("/abs", 1)}},
      {"doubled slash", QJsonArray{fileEntry("a//b", 1)}},
      {"single dot", QJsonArray{fileEntry("a/./b", 1)}},
      {"duplicate", QJsonArray{fileEntry("a", 1), fileEntry("a", 1)}},
      {"control character", QJsonArray{fileEntry(QString("a") + QChar(0) + "b", 1)}},
      {"newline", QJsonArray{fileEntry("a\nb", 1)}},
      {"file where a folder is needed", QJsonArray{fileEntry("a", 1), fileEntry("a/b", 1)}},
      {"sizes past 64 bits", QJsonArray{fileEntry("a", 0x7000000000000000), fileEntry("b", 0x7000000000000000)}},
  };
  for (const auto& [name, entries] : rows) {
    SCOPED_TRACE(name);
    hub.clearRequests();
    hub.setListingBody(repositories[0], listingOf(entries));
    const RunResult result = run(options());
    EXPECT_EQ(result.kind, Kind::failed);
    EXPECT_EQ(result.error, invalidManifestText);
    EXPECT_EQ(hub.listingRequests().size(), 1);
    EXPECT_TRUE(hub.fileRequests().isEmpty());
  }
}

TEST_F(HubDownloadTest, FortyFilesAtMostSixInFlightInPathOrder) {
  QStringList extra;
  for (int i = 0; i < 32; ++i) {
    const QString path = QString("extra/file-%1.bin").arg(i, 2, 10, QChar('0'));
    writeFile(source.path() + "/" + path, randomBytes(2048, 100 + i));
    extra.append(path);
  }
  hub.setResponseDelayMs(40);
  const RunResult result = run(options());
  ASSERT_EQ(result.kind, Kind::succeeded) << result.error.toStdString();
  ASSERT_EQ(result.started.size(), 40);
  EXPECT_EQ(result.maxActive, 6);
  EXPECT_LE(hub.maxFileRequestsInFlight(), 6);
  QStringList all = fetchedPaths() + extra;
  all.sort();
  EXPECT_EQ(result.started, all);  // ascending path order, so the first six are the smallest
  expectDestinationMatchesSource();
}

TEST_F(HubDownloadTest, FileFallsBackToTheNextRepositoryAndReportsTheLastError) {
  const QString shard = "vae/model-00001-of-00001.safetensors";
  struct Row {
    const char* name;
    std::vector<HubFileRule> rules;  // per repository
    Kind outcome;
    QString error;
  };
  HubFileRule notFound;
  notFound.status = 404;
  HubFileRule serverError;
  serverError.status = 500;
  HubFileRule wrongBytes;
  wrongBytes.body = randomBytes(4096, 999);  // right size, wrong hash
  HubFileRule oneShort;
  oneShort.body = readFile(source.path() + "/" + shard).chopped(1);
  HubFileRule oversized;
  oversized.extraBytes = 100;
  HubFileRule endless;
  endless.extraBytes = qint64(1) << 40;
  HubFileRule redirected;
  redirected.redirectTo = hub.origin().toString() + "/" + repositories[2] + "/resolve/main/" + shard;
  HubFileRule toRemoteHttp;
  toRemoteHttp.redirectTo = "http://example.invalid/" + shard;
  HubFileRule plain;
  const std::vector<Row> rows = {
      {"plain-http redirect off loopback refused", {toRemoteHttp, plain, plain}, Kind::succeeded, {}},
      {"refused redirects everywhere", {toRemoteHttp, toRemoteHttp, toRemoteHttp}, Kind::failed,
       "The download failed while retrieving " + shard + "."},
      {"404 then 200", {notFound, plain, plain}, Kind::succeeded, {}},
      {"wrong hash then right", {wrongBytes, plain, plain}, Kind::succeeded, {}},
      {"redirect to another repository", {redirected, plain, plain}, Kind::succeeded, {}},
      {"500, 404, one byte short", {serverError, notFound, oneShort}, Kind::failed,
       "The downloaded file failed its integrity check: " + shard + "."},
      {"oversized everywhere", {oversized, oversized, oversized}, Kind::failed,
       "The downloaded file failed its integrity check: " + shard + "."},
      {"a body that never ends, then the right one", {endless, endless, plain}, Kind::succeeded, {}},
      {"404 everywhere", {notFound, notFound, notFound}, Kind::failed,
       "The download failed while retrieving " + shard + "."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QDir(home.path()).removeRecursively();
    hub.clearRequests();
    hub.clearFileRules();
    for (int i = 0; i < 3; ++i) hub.setFileRule(repositories[i], shard, row.rules[i]);
    const RunResult result = run(options());
    EXPECT_EQ(result.kind, row.outcome) << result.error.toStdString();
    EXPECT_EQ(result.error, row.error);
    if (row.outcome == Kind::succeeded) expectDestinationMatchesSource();
    if (row.outcome == Kind::failed) {
      EXPECT_FALSE(result.progress.back().status.contains(shard));
      // The failed file left nothing half-written in the staging folder.
      EXPECT_FALSE(QFileInfo::exists(staging() + "/" + shard));
    }
  }
}

TEST_F(HubDownloadTest, StagedFilesAreKeptWhenTheyVerifyAndRefetchedWhenNot) {
  // Everything staged and verified: swapped in without a transfer.
  stageVerifiedCopies(fetchedPaths());
  RunResult result = run(options());
  ASSERT_EQ(result.kind, Kind::succeeded);
  EXPECT_TRUE(hub.fileRequests().isEmpty());
  ASSERT_GE(result.progress.size(), 3u);
  EXPECT_EQ(result.progress[1].fraction, 1.0);
  EXPECT_EQ(result.progress[1].status, QString::fromUtf8("Finishing model setup…"));
  expectDestinationMatchesSource();

  // A staged shard of the right size with a wrong hash is fetched again.
  QDir(destination).removeRecursively();
  stageVerifiedCopies(fetchedPaths());
  const QString shard = "text_encoder/model-00001-of-00001.safetensors";
  writeFile(staging() + "/" + shard, randomBytes(4096, 4242));
  hub.clearRequests();
  result = run(options());
  ASSERT_EQ(result.kind, Kind::succeeded);
  EXPECT_EQ(requestedPaths(), QStringList{shard});
  expectDestinationMatchesSource();
}

TEST_F(HubDownloadTest, ACutTransferResumesWhereItStopped) {
  const QString shard = "model-00001-of-00001.safetensors";
  writeFile(source.path() + "/" + shard, randomBytes(256 * 1024, 77));
  HubFileRule cut;
  cut.cutAfterBytes = 50'000;
  cut.times = 1;
  for (const QString& repository : repositories) hub.setFileRule(repository, shard, cut);
  // Every address is cut once: the run fails, keeping the verified files and
  // the partial shard.
  RunResult result = run(options());
  ASSERT_EQ(result.kind, Kind::failed);
  EXPECT_EQ(result.error, "The download failed while retrieving " + shard + ": Connection closed.");
  // The small files that finished before the failure stay verified in place.
  EXPECT_TRUE(QFileInfo::exists(staging() + "/README.md"));
  const qint64 partialSize = QFileInfo(partialPathFor(staging() + "/" + shard)).size();
  EXPECT_EQ(partialSize, 150'000);  // three cuts, each continuing the last

  hub.clearRequests();
  result = run(options());
  ASSERT_EQ(result.kind, Kind::succeeded) << result.error.toStdString();
  EXPECT_FALSE(requestedPaths().contains("README.md"));
  QList<QByteArray> ranges;
  for (const auto& request : hub.fileRequests()) {
    if (request.path == shard) ranges.append(request.range);
  }
  EXPECT_EQ(ranges, QList<QByteArray>{"bytes=150000-"});
  expectDestinationMatchesSource();
}

TEST_F(HubDownloadTest, ACorruptPartialFileIsDetectedAndFetchedAgain) {
  const QString shard = "model-00001-of-00001.safetensors";
  writeFile(source.path() + "/" + shard, randomBytes(64 * 1024, 5));
  QDir().mkpath(staging());
  writeFile(partialPathFor(staging() + "/" + shard), randomBytes(1000, 6));  // not the file's first bytes
  const RunResult result = run(options());
  ASSERT_EQ(result.kind, Kind::succeeded) << result.error.toStdString();
  QStringList ranges;
  for (const auto& request : hub.fileRequests()) {
    if (request.path == shard) ranges.append(QString::fromLatin1(request.range));
  }
  EXPECT_EQ(ranges, (QStringList{"bytes=1000-", ""}));
  expectDestinationMatchesSource();
}

TEST_F(HubDownloadTest, AWholePartialFileIsCheckedWithoutARequest) {
  const QString shard = "vae/model-00001-of-00001.safetensors";
  QDir().mkpath(staging() + "/vae");
  writeFile(partialPathFor(staging() + "/" + shard), readFile(source.path() + "/" + shard));
  const RunResult result = run(options());
  ASSERT_EQ(result.kind, Kind::succeeded) << result.error.toStdString();
  EXPECT_FALSE(requestedPaths().contains(shard));
  expectDestinationMatchesSource();
}

TEST_F(HubDownloadTest, AStalledTransferTimesOutAsAFailure) {
  HubFileRule stall;
  stall.stallAfterBytes = 100;
  const QString shard = "vae/model-00001-of-00001.safetensors";
  for (const QString& repository : repositories) hub.setFileRule(repository, shard, stall);
  HubModelDownloadOptions o = options();
  o.inactivityTimeoutMs = 300;
  // Fifty times the real pace: each stalled attempt lasts fifteen seconds.
  const DownloadClock steady = steadyDownloadClock();
  o.clock = [steady] { return 50 * steady(); };
  const RunResult result = run(o);
  ASSERT_EQ(result.kind, Kind::failed);
  EXPECT_EQ(result.error, "The download stalled and timed out while retrieving " + shard + ".");
  int attempts = 0;
  for (const auto& request : hub.fileRequests()) attempts += request.path == shard;
  EXPECT_EQ(attempts, 3);
  // While nothing arrives the sheet is told so, with no time remaining.
  const auto waiting = std::find_if(result.progress.begin(), result.progress.end(), [](const ProgressCall& call) {
    return call.status.startsWith(QString::fromUtf8("Waiting for data from Hugging Face… · "));
  });
  ASSERT_NE(waiting, result.progress.end());
  EXPECT_EQ(waiting->etaSeconds, -1);
  EXPECT_EQ(waiting->speedMBps, 0);
}

TEST_F(HubDownloadTest, CancelKeepsStagedFilesForTheNextRun) {
  const QString slow = "vae/model-00001-of-00001.safetensors";
  HubFileRule stall;
  stall.stallAfterBytes = 10;
  hub.setFileRule("", slow, stall);
  RunResult result = run(options(), [&](HubModelDownload& download, RunResult&) {
    ASSERT_TRUE(waitUntil([&] {
      return QFileInfo::exists(staging() + "/tokenizer/tokenizer.json") &&
             QFileInfo::exists(staging() + "/text_encoder/model.safetensors.index.json");
    }));
    download.cancel();
  });
  ASSERT_EQ(result.kind, Kind::cancelled);
  EXPECT_FALSE(QFileInfo::exists(destination));
  EXPECT_TRUE(QFileInfo::exists(staging() + "/tokenizer/tokenizer.json"));
  EXPECT_FALSE(QFileInfo::exists(destination + ".download.lock"));

  hub.clearFileRules();
  hub.clearRequests();
  result = run(options());
  ASSERT_EQ(result.kind, Kind::succeeded);
  EXPECT_FALSE(requestedPaths().contains("tokenizer/tokenizer.json"));
  EXPECT_TRUE(requestedPaths().contains(slow));
  expectDestinationMatchesSource();
}

TEST_F(HubDownloadTest, CancelWhileHashingKeptFilesEndsPromptly) {
  const QString shard = "model-00001-of-00001.safetensors";
  const QByteArray big = randomBytes(8 * 1024 * 1024, 3);
  writeFile(source.path() + "/" + shard, big);
  stageVerifiedCopies({shard});
  const RunResult result = run(options(), [](HubModelDownload& download, RunResult&) { download.cancel(); });
  EXPECT_EQ(result.kind, Kind::cancelled);
  EXPECT_TRUE(hub.fileRequests().isEmpty());
  EXPECT_EQ(readFile(staging() + "/" + shard), big);
}

TEST_F(HubDownloadTest, ASwapThatFailsPutsThePreviousCheckpointBack) {
  // An old, incomplete checkpoint with a file the new one lacks.
  writeFile(destination + "/tokenizer/tokenizer.json", "{}");
  writeFile(destination + "/old.txt", "old");
  HubModelDownloadOptions o = options();
  o.moveItem = [this](const QString& from, const QString& to) -> std::optional<QString> {
    if (from == staging()) return QStringLiteral("Injected move failure");
    return FileSafety::moveItemNoReplace(from, to);
  };
  const RunResult result = run(o);
  ASSERT_EQ(result.kind, Kind::failed);
  EXPECT_EQ(result.error, "Injected move failure");
  EXPECT_EQ(readFile(destination + "/old.txt"), "old");
  EXPECT_FALSE(QFileInfo::exists(previous()));
  EXPECT_TRUE(isCompleteCheckpoint(staging()));

  // The next run swaps the kept staging folder in without a transfer.
  hub.clearRequests();
  const RunResult again = run(options());
  ASSERT_EQ(again.kind, Kind::succeeded);
  EXPECT_TRUE(hub.fileRequests().isEmpty());
  EXPECT_FALSE(QFileInfo::exists(destination + "/old.txt"));
  expectDestinationMatchesSource();
}

TEST_F(HubDownloadTest, ReplacingACheckpointNeverTruncatesItsFiles) {
  writeTinyCheckpoint(destination);
  writeFile(destination + "/tokenizer/tokenizer.json", "");  // incomplete now
  // A running engine holds the old shard open.
  QFile mapped(destination + "/model-00001-of-00001.safetensors");
  ASSERT_TRUE(mapped.open(QIODevice::ReadOnly));
  const QByteArray before = readFile(mapped.fileName());
  const RunResult result = run(options());
  ASSERT_EQ(result.kind, Kind::succeeded);
  EXPECT_EQ(mapped.readAll(), before);
  expectDestinationMatchesSource();
}

TEST_F(HubDownloadTest, AnIncompleteDownloadIsNotSwappedIn) {
  writeFile(source.path() + "/vae/model.safetensors.index.json", R"({"weight_map":{"w":"missing.safetensors"}})");
  const RunResult result = run(options());
  ASSERT_EQ(result.kind, Kind::failed);
  EXPECT_EQ(result.error, "The downloaded folder is not a complete Vorn 2 checkpoint.");
  EXPECT_FALSE(QFileInfo::exists(destination));
  EXPECT_TRUE(QFileInfo::exists(staging() + "/vae/model.safetensors.index.json"));
}

TEST_F(HubDownloadTest, OneStagingFolderHasOneRun) {
  QDir().mkpath(home.path() + "/Vorn 2");
  DownloadFolderLock other(destination + ".download.lock");
  QString error;
  ASSERT_EQ(other.tryLock(&error), DownloadFolderLock::State::acquired) << error.toStdString();
  HubModelDownloadOptions o = options();
  o.lockWaitMs = 300;
  RunResult result = run(o);
  ASSERT_EQ(result.kind, Kind::failed);
  EXPECT_EQ(result.error, "Another download of the model is still using its staging folder. Try again in a moment.");
  EXPECT_TRUE(hub.requests().isEmpty());

  // A run that waits goes on once the earlier one lets go.
  o.lockWaitMs = 10000;
  QTimer::singleShot(300, [&] { other.unlock(); });
  result = run(o);
  ASSERT_EQ(result.kind, Kind::succeeded);
  expectDestinationMatchesSource();
}

TEST_F(HubDownloadTest, ALockLeftByARunThatIsGoneNeverHoldsALaterOneBack) {
  QDir().mkpath(home.path() + "/Vorn 2");
  const QString lockPath = destination + ".download.lock";
  HubModelDownloadOptions o = options();
  o.lockWaitMs = 0;  // no waiting: the lock must be free at once

  // Left by a run killed in a process-id namespace: it names the id and the
  // program this process has now.
  writeFile(lockPath, QByteArray::number(QCoreApplication::applicationPid()) + "\n" +
                          QCoreApplication::applicationName().toUtf8() + "\n" +
                          QSysInfo::machineHostName().toUtf8() + "\n");
  RunResult result = run(o);
  ASSERT_EQ(result.kind, Kind::succeeded) << result.error.toStdString();
  QDir(destination).removeRecursively();

  // Held by a process that is then killed.
  QProcess holder;
  holder.start("flock", {"--exclusive", "--close", lockPath, "sh", "-c", "echo locked; exec cat"});
  ASSERT_TRUE(holder.waitForStarted()) << "flock is not installed";
  QByteArray said;
  while (!said.contains("locked") && holder.waitForReadyRead(10000)) said += holder.readAllStandardOutput();
  ASSERT_TRUE(said.contains("locked")) << said.toStdString() << holder.readAllStandardError().toStdString();
  DownloadFolderLock probe(lockPath);
  EXPECT_EQ(probe.tryLock(nullptr), DownloadFolderLock::State::held);
  holder.kill();
  ASSERT_TRUE(holder.waitForFinished());
  holder.closeWriteChannel();
  result = run(o);
  ASSERT_EQ(result.kind, Kind::succeeded) << result.error.toStdString();
  expectDestinationMatchesSource();
}

TEST_F(HubDownloadTest, ALockThatCannotBeMadeSaysWhyAtOnce) {
  FullFileSystem disk(1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.skipReason().toStdString();
  destination = disk.path() + "/Vorn 2/Vorn 2 Brisk Q8";
  ASSERT_TRUE(QDir().mkpath(disk.path() + "/Vorn 2"));
  ASSERT_TRUE(disk.makeReadOnly());
  HubModelDownloadOptions o = options();
  o.lockWaitMs = 600'000;  // far longer than the run may take
  const RunResult result = run(o);
  ASSERT_EQ(result.kind, Kind::failed);
  EXPECT_EQ(result.error, QString::fromUtf8("The download could not lock its staging folder with “") + destination +
                              QString::fromUtf8(".download.lock”: Read-only file system."));
  EXPECT_TRUE(hub.requests().isEmpty());
}

TEST_F(HubDownloadTest, TheFreeSpaceCheckCountsOnlyWhatIsStillToFetch) {
  const QString shard = "model-00001-of-00001.safetensors";
  writeFile(source.path() + "/" + shard, randomBytes(50'000, 21));
  qint64 total = 0;
  for (const QString& path : fetchedPaths()) total += QFileInfo(source.path() + "/" + path).size();
  const qint64 kept = QFileInfo(source.path() + "/tokenizer/tokenizer.json").size() + 20'000;
  struct Row {
    const char* name;
    bool stage;  // a verified file and 20,000 bytes of the shard already there
    qint64 free;
    Kind outcome;
  };
  const Row rows[] = {
      {"exactly enough", false, total, Kind::succeeded},
      {"one byte short", false, total - 1, Kind::failed},
      {"kept bytes need no room", true, total - kept, Kind::succeeded},
      {"kept bytes, one byte short", true, total - kept - 1, Kind::failed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QDir(home.path()).removeRecursively();
    hub.clearRequests();
    if (row.stage) {
      stageVerifiedCopies({"tokenizer/tokenizer.json"});
      writeFile(partialPathFor(staging() + "/" + shard), readFile(source.path() + "/" + shard).left(20'000));
    }
    HubModelDownloadOptions o = options();
    QStringList asked;
    o.freeSpace = [&](const QString& folder) -> std::optional<qint64> {
      asked.append(folder);
      return row.free;
    };
    const RunResult result = run(o);
    EXPECT_EQ(result.kind, row.outcome) << result.error.toStdString();
    EXPECT_EQ(asked, QStringList{staging()});
    if (row.outcome == Kind::failed) {
      const qint64 needed = row.free + 1;
      EXPECT_EQ(result.error, ModelDownloadError::notEnoughSpace(needed, row.free, home.path() + "/Vorn 2"));
      EXPECT_TRUE(result.error.endsWith("Free up at least 1 byte and try again.")) << result.error.toStdString();
      EXPECT_TRUE(hub.fileRequests().isEmpty());
    }
  }
  EXPECT_EQ(ModelDownloadError::notEnoughSpace(632'000'000, 200'000'000, "/data/Vorn 2"),
            QString::fromUtf8("The model download needs 632.0 MB of free space, but the disk that holds “/data/Vorn 2” "
                              "has only 200.0 MB free. Free up at least 432.0 MB and try again."));
}

TEST_F(HubDownloadTest, ASmallDiskIsFoundTooSmallBeforeFetching) {
  FullFileSystem disk(256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.skipReason().toStdString();
  writeFile(source.path() + "/model-00001-of-00001.safetensors", randomBytes(1'000'000, 22));
  destination = disk.path() + "/Vorn 2/Vorn 2 Brisk Q8";
  const RunResult result = run(options());
  ASSERT_EQ(result.kind, Kind::failed);
  EXPECT_TRUE(result.error.startsWith("The model download needs 1.0 MB of free space, but the disk that holds"))
      << result.error.toStdString();
  EXPECT_TRUE(hub.fileRequests().isEmpty());
}

TEST_F(HubDownloadTest, AFullDiskEndsTheDownloadAtTheFirstFailedWrite) {
  FullFileSystem disk(512 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.skipReason().toStdString();
  const QString shard = "model-00001-of-00001.safetensors";
  const qint64 shardBytes = 4'000'000;
  writeFile(source.path() + "/" + shard, randomBytes(shardBytes, 23));
  hub.setBytesPerSecond(4'000'000);
  destination = disk.path() + "/Vorn 2/Vorn 2 Brisk Q8";
  HubModelDownloadOptions o = options();
  o.freeSpace = [](const QString&) { return std::optional<qint64>(qint64(1) << 40); };  // the check is misled
  const RunResult result = run(o);
  ASSERT_EQ(result.kind, Kind::failed);
  EXPECT_EQ(result.error, "The download failed while saving " + shard + ": No space left on device.")
      << result.error.toStdString();
  // No other repository was tried, and the shard's transfer stopped early.
  QMap<QString, int> asked;
  for (const auto& request : hub.fileRequests()) {
    EXPECT_EQ(request.repository, repositories[0]) << request.path.toStdString();
    ++asked[request.path];
    if (request.path == shard) {
      EXPECT_LT(request.bodyBytesSent, shardBytes / 2);
    }
  }
  EXPECT_EQ(asked.value(shard), 1);
  for (int count : asked) EXPECT_EQ(count, 1);
  // The bar never ran backwards.
  std::vector<double> fractions;
  for (const ProgressCall& call : result.progress) fractions.push_back(call.fraction);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
}

TEST_F(HubDownloadTest, AnAnswerThatDoesNotContinueAPartialFileFetchesItWhole) {
  const QString shard = "model-00001-of-00001.safetensors";
  const QByteArray content = randomBytes(64 * 1024, 24);
  writeFile(source.path() + "/" + shard, content);
  HubFileRule refused;
  refused.status = 416;
  HubFileRule whole;
  whole.ignoreRange = true;
  HubFileRule elsewhere;
  elsewhere.rangeFrom = 0;
  const std::vector<std::pair<const char*, HubFileRule>> rows = {
      {"416", refused}, {"200 with the whole file", whole}, {"206 from another byte", elsewhere}};
  for (auto [name, rule] : rows) {
    SCOPED_TRACE(name);
    QDir(home.path()).removeRecursively();
    hub.clearRequests();
    hub.clearFileRules();
    rule.times = 1;  // once per repository
    for (const QString& repository : repositories) hub.setFileRule(repository, shard, rule);
    writeFile(partialPathFor(staging() + "/" + shard), content.left(1000));
    const RunResult result = run(options());
    ASSERT_EQ(result.kind, Kind::succeeded) << result.error.toStdString();
    QList<std::pair<QString, QByteArray>> shardRequests;
    for (const auto& request : hub.fileRequests()) {
      if (request.path == shard) shardRequests.append({request.repository, request.range});
    }
    const QList<std::pair<QString, QByteArray>> expected =
        rule.ignoreRange ? QList<std::pair<QString, QByteArray>>{{repositories[0], "bytes=1000-"}}
                         : QList<std::pair<QString, QByteArray>>{{repositories[0], "bytes=1000-"}, {repositories[0], ""}};
    EXPECT_EQ(shardRequests, expected);
    expectDestinationMatchesSource();
  }
}

TEST_F(HubDownloadTest, PlainHttpOnlyToLoopback) {
  HubModelDownloadOptions o = options();
  o.endpoint.host = "example.com";
  o.endpoint.port = hub.origin().port();
  const RunResult result = run(o);
  ASSERT_EQ(result.kind, Kind::failed);
  EXPECT_EQ(result.error, invalidManifestText);
}

TEST_F(HubDownloadTest, DestroyingARunningDownloadStopsIt) {
  HubFileRule stall;
  stall.stallAfterBytes = 10;
  hub.setFileRule("", "vae/model-00001-of-00001.safetensors", stall);
  {
    HubModelDownload download(options());
    download.start(destination);
    ASSERT_TRUE(waitUntil([&] { return hub.fileRequestsInFlight() > 0 && QFileInfo::exists(staging() + "/README.md"); }));
  }
  EXPECT_FALSE(QFileInfo::exists(destination + ".download.lock"));
  EXPECT_TRUE(waitUntil([&] { return hub.fileRequestsInFlight() == 0; }, std::chrono::seconds(5)));
}

TEST_F(HubDownloadTest, TheOwnerMayDeleteTheDownloadWhenItEnds) {
  for (bool failing : {false, true}) {
    QDir(home.path()).removeRecursively();
    hub.setRepositoryMissing(repositories[0], failing);
    hub.setRepositoryMissing(repositories[1], failing);
    hub.setRepositoryMissing(repositories[2], failing);
    auto* download = new HubModelDownload(options());
    bool ended = false;
    auto end = [&] {
      ended = true;
      delete download;
    };
    QObject::connect(download, &ModelDownload::succeeded, end);
    QObject::connect(download, &ModelDownload::failed, end);
    download->start(destination);
    ASSERT_TRUE(waitUntil([&] { return ended; }));
    EXPECT_EQ(isCompleteCheckpoint(destination), !failing);
  }
}

class HttpsHubDownloadTest : public HubDownloadTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(source.isValid() && home.isValid() && certificateFolder.isValid());
    writeTinyCheckpoint(source.path());
    auto made = makeTestCertificates(certificateFolder.path());
    ASSERT_TRUE(made) << "openssl could not make the test certificates";
    certificates = *made;
    hub.setFolder(source.path());
    ASSERT_TRUE(hub.listenTls(certificates.server, certificates.serverKey));
    destination = home.path() + "/Vorn 2/Vorn 2 Brisk Q8";
  }
  QTemporaryDir certificateFolder;
  TestCertificates certificates;
};

TEST_F(HttpsHubDownloadTest, TrustedTestAuthorityDownloadsWithFallback) {
  HubModelDownloadOptions o = options();
  o.endpoint.extraCertificateAuthorities = {certificates.authority};
  hub.setListingStatus(repositories[0], 404);
  HubFileRule notFound;
  notFound.status = 404;
  hub.setFileRule(repositories[0], "README.md", notFound);
  const RunResult result = run(o);
  ASSERT_EQ(result.kind, Kind::succeeded) << result.error.toStdString();
  EXPECT_EQ(hub.origin().scheme(), "https");
  expectDestinationMatchesSource();
}

TEST_F(HttpsHubDownloadTest, AnUntrustedCertificateIsNeverAccepted) {
  const RunResult result = run(options());
  ASSERT_EQ(result.kind, Kind::failed);
  EXPECT_EQ(result.error, invalidManifestText);
  EXPECT_TRUE(hub.requests().isEmpty());
}

TEST_F(HttpsHubDownloadTest, ARedirectFromHttpsToHttpIsRefused) {
  LocalModelHub plain(source.path());
  ASSERT_TRUE(plain.listen());
  const QString shard = "vae/model-00001-of-00001.safetensors";
  HubFileRule downgrade;
  downgrade.redirectTo = plain.origin().toString() + "/" + repositories[0] + "/resolve/main/" + shard;
  hub.setFileRule("", shard, downgrade);
  HubModelDownloadOptions o = options();
  o.endpoint.extraCertificateAuthorities = {certificates.authority};
  const RunResult result = run(o);
  ASSERT_EQ(result.kind, Kind::failed);
  EXPECT_TRUE(plain.requests().isEmpty());
}

}  // namespace
