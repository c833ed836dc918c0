// The one atomic writer of the application: bytes go to a hidden temporary
// file beside the destination, and only when every byte has reached the disk
// is that file moved into place. A failure leaves the destination as it was
// and is reported with the system's cause ("No space left on device").
//
// The destination's entry is replaced, never written through: a symbolic
// link there is replaced by the new file (its target stays untouched), and a
// device node, FIFO, socket or folder there is refused.
#pragma once

#include <QByteArray>
#include <QString>

class AtomicFile {
 public:
  enum class Replace {
    existing,  // a regular file or link at the destination is replaced
    never,     // the write fails when anything stands at the destination
  };

  // Creates the temporary file; throws AppError when it cannot.
  explicit AtomicFile(const QString& path, Replace replace = Replace::existing);
  // Removes the temporary file unless commit() succeeded.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends bytes; throws AppError when not all of them could be written.
  void write(const char* data, qsizetype size);
  void write(const QByteArray& bytes) { write(bytes.constData(), bytes.size()); }
  // The temporary file's descriptor, for a writer that places the bytes
  // itself (a copy that keeps a sparse file's holes); valid until commit().
  int descriptor() const { return _fd; }

  // Syncs the bytes to disk and moves the file into place; throws AppError
  // (the temporary file is then removed and the destination keeps its
  // former content).
  void commit();

  // True for the names of the temporary files this writer makes, so that
  // what a killed process left can be found and removed.
  static bool isTemporaryName(const QString& fileName);

 private:
  [[noreturn]] void fail(const QString& reason);
  void discard() noexcept;

  QString _fileName;
  Replace _replace;
  int _folderFd = -1;
  int _fd = -1;
  QByteArray _temporaryName;
  bool _committed = false;
};
