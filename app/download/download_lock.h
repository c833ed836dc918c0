// One download run per staging folder, across processes: an exclusive
// advisory lock on a small file beside the folder. The kernel lets go of it
// when its holder ends in any way, so a run that was killed never blocks a
// later one, whatever process id either of them had.
#pragma once

#include <QString>

class DownloadFolderLock {
 public:
  enum class State { acquired, held, failed };

  explicit DownloadFolderLock(QString path);
  ~DownloadFolderLock();
  DownloadFolderLock(const DownloadFolderLock&) = delete;
  DownloadFolderLock& operator=(const DownloadFolderLock&) = delete;

  // Never waits. `held`: another run has it. `failed`: the lock file cannot
  // be made or locked; `error` then says why.
  State tryLock(QString* error);
  // Removes the lock file and lets go. Nothing when not locked.
  void unlock();
  bool isLocked() const { return _descriptor >= 0; }

 private:
  const QString _path;
  int _descriptor = -1;
};
