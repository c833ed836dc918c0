// One file's transfer and verification: the size and hash checks, the
// fallback over addresses, cancellation and the kept partial file.
#include "app/download/model_file_transfer.h"

#include "hub_download_fixture.h"

#include <QCryptographicHash>
#include <QNetworkAccessManager>

using namespace testing_qt;

namespace {

// The digest comes out as lower-case hex, which is why the upper-case row below is a separate
// case.
QString sha256Of(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

TEST(VerifyDownloadedFile, SizeFirstThenTheHashOfLargeFiles) {
  QTemporaryDir dir;
  const QByteArray content = randomBytes(10'000'000, 1);  // more than two hash chunks
  writeFile(dir.filePath("f"), content);
  writeFile(dir.filePath("empty"), "");
  QDir().mkpath(dir.filePath("folder"));
  struct Row {
    const char* name;
    QString file;
    qint64 size;
    std::optional<QString> oid;
    TransferOutcome::Kind kind;
    // Set where the failure must carry the integrity message. The missing file fails too, but its
    // row leaves this false, so its error text is not compared.
    bool integrityText;
  };
  const QString right = sha256Of(content);
  // The size in a row is the listed one, not the one on disk. "One byte short" lists 10,000,001
  // bytes for a file of 10,000,000 and keeps the right hash, so the size alone has to fail it.
  const Row rows[] = {
      {"right size and hash", "f", content.size(), right, TransferOutcome::Kind::succeeded, false},
      {"hash listed in upper case", "f", content.size(), right.toUpper(), TransferOutcome::Kind::succeeded, false},
      {"no large-file entry: size alone", "f", content.size(), std::nullopt, TransferOutcome::Kind::succeeded, false},
      {"one byte short", "f", content.size() + 1, right, TransferOutcome::Kind::failed, true},
      {"wrong hash", "f", content.size(), sha256Of("other"), TransferOutcome::Kind::failed, true},
      {"empty file", "empty", 0, sha256Of(""), TransferOutcome::Kind::succeeded, false},
      {"a folder in its place", "folder", 4096, std::nullopt, TransferOutcome::Kind::failed, true},
      {"missing", "missing", 1, std::nullopt, TransferOutcome::Kind::failed, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PendingModelDownload item;
    // The listed path has a "dir/" prefix that the local path lacks, so the message check below
    // shows that the error names the listed path and not the place on disk.
    item.entry = {"file", row.size, "dir/" + row.file, std::nullopt};
    if (row.oid) item.entry.lfs = HuggingFaceLFSMetadata{*row.oid};
    item.localPath = dir.filePath(row.file);
    const TransferOutcome outcome = verifyDownloadedFile(item);
    EXPECT_EQ(outcome.kind, row.kind);
    if (row.integrityText) {
      EXPECT_EQ(outcome.error, "The downloaded file failed its integrity check: dir/" + row.file + ".");
    }
  }
  // A cancel is seen between chunks.
  std::atomic<bool> cancel{true};
  // Size and hash are both right here, so the cancelled outcome can come only from the flag, which
  // is already set when the call begins.
  PendingModelDownload item{{"file", content.size(), "f", HuggingFaceLFSMetadata{right}}, dir.filePath("f"), {}};
  EXPECT_EQ(verifyDownloadedFile(item, &cancel).kind, TransferOutcome::Kind::cancelled);
}

TEST(Sha256, MatchesAReferenceOverSplitInput) {
  const QByteArray bytes = randomBytes(100'001, 9);
  Sha256 hash;
  // 7 bytes and then 99,994: neither part is a multiple of SHA-256's 64-byte block, so the second
  // call has to carry on from a partly filled block.
  hash.add(bytes.constData(), 7);
  hash.add(bytes.constData() + 7, bytes.size() - 7);
  EXPECT_EQ(hash.hexDigest(), sha256Of(bytes));
}

class FileTransferTest : public HubDownloadTest {
 protected:
  // Both vectors grow by one entry per report, so equal indexes belong to the same report. The
  // test owns the trace and can read it while the transfer is still running.
  struct Trace {
    std::vector<double> fractions;
    std::vector<QString> statuses;
  };

  // One transfer of `path` into a staging folder, with the aggregation's reports.
  TransferOutcome transfer(const QString& path, Trace& trace, const std::function<void(ModelFileTransfer&)>& during = {},
                           int inactivityMs = 5000) {
    // The expected size and hash are taken from the source file at this moment, so a test that
    // wants its own content has to write it before calling this.
    const QByteArray content = readFile(source.path() + "/" + path);
    PendingModelDownload item;
    item.entry = {"file", content.size(), path, HuggingFaceLFSMetadata{sha256Of(content)}};
    item.localPath = staging() + "/" + path;
    QDir().mkpath(QFileInfo(item.localPath).path());
    for (const QString& repository : LocalModelHub::defaultTestRepositories()) {
      // The order of the repositories becomes the order of the addresses; the tests rely on it
      // when they give a rule to the first or the last one.
      item.remoteURLs.append(*fileURL(hub.endpoint(), repository, path));
    }
    double now = 1;
    // The clock is a counter: each reading is one higher than the last, starting at 2, so the
    // tracker's times don't depend on how fast the test runs.
    AggregateDownloadProgress tracker(
        content.size(), 1,
        [&](double f, const QString& s, double, std::optional<double>) {
          trace.fractions.push_back(f);
          trace.statuses.push_back(s);
        },
        0, 0, [&] { return now += 1; });
    QNetworkAccessManager network;
    // The transfer is declared after the item, tracker and network that it is given, so it is
    // destroyed before them.
    ModelFileTransfer file(item, tracker, network, {hub.endpoint(), inactivityMs, 20});
    std::optional<TransferOutcome> outcome;
    // Connected before start(), so that even an outcome reported during that call would be caught.
    QObject::connect(&file, &ModelFileTransfer::finished, [&](const TransferOutcome& o) { outcome = o; });
    file.start();
    // Runs once start() has returned but before the wait, so a hook can cancel at once or do its
    // own waiting first.
    if (during) during(file);
    EXPECT_TRUE(waitUntil([&] { return outcome.has_value(); }, std::chrono::seconds(10)));
    // Holds for every outcome: a failed or cancelled file must leave the tracker's active list
    // just as a finished one does.
    EXPECT_TRUE(tracker.activeFiles().isEmpty());
    // A timeout above is a non-fatal failure, so the empty case still needs a value to return.
    return outcome.value_or(TransferOutcome::failure("no outcome"));
  }

  const QString shard = "vae/model-00001-of-00001.safetensors";
  const std::array<QString, 3> repositories = LocalModelHub::defaultTestRepositories();
};

TEST_F(FileTransferTest, TheNextAddressContinuesTheKeptBytes) {
  writeFile(source.path() + "/" + shard, randomBytes(200'000, 2));
  HubFileRule cut;
  // Bytes 0 to 119,999 arrive from the first address, so the second has to be asked for offset
  // 120,000 onwards, the remaining 80,000 bytes.
  cut.cutAfterBytes = 120'000;
  cut.times = 1;
  hub.setFileRule(repositories[0], shard, cut);
  hub.setBytesPerSecond(300'000);  // the monitor sees the first attempt's bytes
  Trace trace;
  const TransferOutcome outcome = transfer(shard, trace);
  ASSERT_EQ(outcome.kind, TransferOutcome::Kind::succeeded) << outcome.error.toStdString();
  EXPECT_EQ(readFile(staging() + "/" + shard), readFile(source.path() + "/" + shard));
  // The second address continued the kept bytes.
  ASSERT_EQ(hub.fileRequests().size(), 2);
  EXPECT_EQ(hub.fileRequests()[1].repository, repositories[1]);
  EXPECT_EQ(hub.fileRequests()[1].range, "bytes=120000-");
  // The fraction rose to 1 without ever going back.
  ASSERT_TRUE(std::any_of(trace.fractions.begin(), trace.fractions.end(), [](double f) { return f > 0 && f < 1; }));
  // Equal neighbours pass, but a second attempt that counted again from zero would break the
  // order.
  EXPECT_TRUE(std::is_sorted(trace.fractions.begin(), trace.fractions.end()));
  EXPECT_EQ(trace.fractions.back(), 1.0);
}

TEST_F(FileTransferTest, AllAddressesFailingGiveTheLastError) {
  HubFileRule notFound;
  notFound.status = 404;
  HubFileRule cut;
  cut.cutAfterBytes = 100;
  hub.setFileRule(repositories[0], shard, notFound);
  hub.setFileRule(repositories[1], shard, notFound);
  // Only the last address delivers anything, and it breaks off after 100 bytes, so no address is
  // left to fall back on.
  hub.setFileRule(repositories[2], shard, cut);
  Trace trace;
  const TransferOutcome outcome = transfer(shard, trace);
  ASSERT_EQ(outcome.kind, TransferOutcome::Kind::failed);
  // The network's own words, with the file's name.
  EXPECT_TRUE(outcome.error.startsWith("The download failed while retrieving " + shard + ": ")) << outcome.error.toStdString();
  EXPECT_TRUE(outcome.error.endsWith(".")) << outcome.error.toStdString();
  // A message with an empty reason would pass the two checks above; being longer than prefix plus
  // full stop proves that there are words in between.
  EXPECT_GT(outcome.error.size(), QString("The download failed while retrieving " + shard + ": .").size());
  EXPECT_EQ(trace.statuses.back(), QString::fromUtf8("Preparing downloads…"));
}

TEST_F(FileTransferTest, CancelIsACancelAndKeepsThePartialFile) {
  HubFileRule stall;
  stall.stallAfterBytes = 1000;
  hub.setFileRule("", shard, stall);
  Trace trace;
  const TransferOutcome outcome = transfer(shard, trace, [&](ModelFileTransfer& file) {
    // Cancelling waits for a fraction above zero, so that some bytes have arrived. A failed ASSERT
    // leaves only this lambda, in which case cancel() is never called.
    ASSERT_TRUE(waitUntil([&] { return !trace.fractions.empty() && trace.fractions.back() > 0; }));
    file.cancel();
  });
  EXPECT_EQ(outcome.kind, TransferOutcome::Kind::cancelled);
  EXPECT_EQ(hub.fileRequests().size(), 1);  // no further address
  EXPECT_EQ(QFileInfo(partialPathFor(staging() + "/" + shard)).size(), 1000);
  // The target name must not appear for an incomplete file; the 1000 bytes stay under the partial
  // path alone.
  EXPECT_FALSE(QFileInfo::exists(staging() + "/" + shard));
}

TEST_F(FileTransferTest, ACancelBeforeTheRequestLeavesItUnsent) {
  writeFile(source.path() + "/" + shard, randomBytes(64 * 1024, 8));
  // A kept partial file makes the attempt hash it first, on a worker.
  writeFile(partialPathFor(staging() + "/" + shard), readFile(source.path() + "/" + shard).left(1000));
  Trace trace;
  // The hook cancels directly after start(), with no wait in between.
  const TransferOutcome outcome = transfer(shard, trace, [](ModelFileTransfer& file) { file.cancel(); });
  EXPECT_EQ(outcome.kind, TransferOutcome::Kind::cancelled);
  EXPECT_TRUE(hub.fileRequests().isEmpty());
}

TEST_F(FileTransferTest, AnExistingFileAtTheTargetIsReplaced) {
  // The leftover sits at the final path, not the partial one, and its content differs from the
  // source, so taking it as already finished would fail the comparison below.
  writeFile(staging() + "/" + shard, "left by an earlier attempt");
  Trace trace;
  const TransferOutcome outcome = transfer(shard, trace);
  ASSERT_EQ(outcome.kind, TransferOutcome::Kind::succeeded);
  EXPECT_EQ(readFile(staging() + "/" + shard), readFile(source.path() + "/" + shard));
  // After success the bytes exist only under the target name, with no partial file left beside it.
  EXPECT_FALSE(QFileInfo::exists(partialPathFor(staging() + "/" + shard)));
}

}  // namespace
