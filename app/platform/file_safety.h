// File operations that are safe against links and hostile files: removal
// that never follows a symbolic link, atomic writes, size-capped reads and
// renames that never replace.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace FileSafety {

// Removes the entry at `path` without following symbolic links: a link or any
// other non-directory is unlinked; a directory is removed recursively only
// when it is a real directory owned by the current user, and links met inside
// are unlinked, never followed. The removal stays on the mount it starts on:
// a file or folder inside with another file system mounted on it stops it
// with an error naming that entry. Trees of any depth are removed with a few
// descriptors. A missing entry is no error. Returns false with `error` set
// when something could not be removed.
bool removeEntry(const QString& path, QString* error = nullptr);

// Removes `path` only when it is not a directory (a link is unlinked, its
// target stays). A missing entry is no error.
bool removeNonDirectory(const QString& path, QString* error = nullptr);

// Writes `bytes` to a temporary file beside `path` and renames it over the
// target (AtomicFile: a link there is replaced, never followed). Throws
// AppError with the system's description on failure; the target then keeps
// its former content.
void writeFileAtomically(const QString& path, const QByteArray& bytes);

// Reads a whole regular file of at most `maxBytes` bytes. Gives nothing when
// the file is missing, not a regular file (after following links), larger
// than the cap or unreadable. Never blocks on a FIFO or a device.
std::optional<QByteArray> readFileCapped(const QString& path, qint64 maxBytes);

// Renames `from` to `to`, refusing an existing entry at `to` (a dangling
// link included). Returns an error text naming both, or nothing on success.
std::optional<QString> moveItemNoReplace(const QString& from, const QString& to);
// The same for names relative to open folders (AT_FDCWD for the working
// folder): 0, or -1 with errno set (EEXIST when `to` is taken).
int renameNoReplaceAt(int fromFolder, const char* from, int toFolder, const char* to);

// The system's text for an errno value ("No space left on device").
QString systemError(int code);

// Caps of the files the application reads from its folders.
inline constexpr qint64 kSidecarMaxBytes = 1 << 20;         // 1 MiB
inline constexpr qint64 kPresetsMaxBytes = 16 << 20;        // 16 MiB
inline constexpr qint64 kCheckpointIndexMaxBytes = 64 << 20;  // 64 MiB

}  // namespace FileSafety
