// The checkpoint download from the model hub: reads the repository listing
// (three repositories in a fixed order), stages the files beside the
// destination, keeps what an earlier run fetched and verified, checks that
// the rest fits on the disk, transfers it six at a time with size and
// SHA-256 checks, and swaps the finished folder into place. One run per
// staging folder (an advisory lock beside it). Main thread; hashing of kept
// files runs on a worker.
#pragma once

#include "app/download/hub_endpoints.h"
#include "app/download/model_download.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

// Moves a file or folder; refuses an existing target. Returns an error text,
// or nothing on success.
using MoveItemOperation = std::function<std::optional<QString>(const QString& from, const QString& to)>;
// Bytes free to this process on the file system that holds `folder`;
// nothing when unknown.
using FreeSpaceQuery = std::function<std::optional<qint64>(const QString& folder)>;

struct HubModelDownloadOptions {
  HubEndpoint endpoint = defaultHubEndpoint();
  std::function<double()> clock;     // monotonic seconds; empty: a steady clock
  int inactivityTimeoutMs = 60000;   // a transfer with no bytes for this long fails
  int monitorIntervalMs = 500;       // sampling of running transfers
  int lockWaitMs = 30000;            // how long a run waits for an earlier run on the same folder
  MoveItemOperation moveItem;        // empty: FileSafety::moveItemNoReplace
  FreeSpaceQuery freeSpace;          // empty: freeSpaceOfFileSystem
};

class ModelDownloadRun;

class HubModelDownload : public ModelDownload {
  Q_OBJECT
 public:
  explicit HubModelDownload(HubModelDownloadOptions options = {}, QObject* parent = nullptr);
  // Stops a running download at once (staged files stay for the next run).
  ~HubModelDownload() override;

  void start(const QString& destination) override;
  void cancel() override;

 Q_SIGNALS:
  // One file transfer began or ended (any outcome).
  void transferStarted(const QString& path);
  void transferEnded(const QString& path);

 private:
  HubModelDownloadOptions _options;
  std::unique_ptr<ModelDownloadRun> _run;
};

// The view-model's default download factory.
ModelDownloadFactory makeHubModelDownloadFactory(HubModelDownloadOptions options = {});

// A download stopped right after its final move leaves the former checkpoint
// beside `destination` (as `destination` + ".previous"). Removes it once
// `destination` passes the completeness test, unless a download is using the
// staging folder now.
void removeLeftoverPreviousCheckpoint(const QString& destination);

// What the file system that holds `folder` has free for this process.
std::optional<qint64> freeSpaceOfFileSystem(const QString& folder);

