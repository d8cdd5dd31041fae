#pragma once
// Whole-file access for the local stores: atomic replacement, moving unreadable files aside.

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace files {

// The per-user application-support directory (created when missing); throws std::runtime_error
// when it cannot be located or created.
QString appSupportDir();
QString appSupportPath(const QString& fileName);

std::optional<QByteArray> readAll(const QString& path);
// Writes through a temporary file and renames it over the target, so a failed write never leaves
// a half-written file behind. The file is readable and writable by its owner only (an existing
// file's wider mode is narrowed). Returns an error text, empty on success.
QString writeAtomic(const QString& path, const QByteArray& bytes);
// Renames an unreadable file to "<name>.unreadable-<UTC time>" so that nothing overwrites it.
// Returns the new path, or empty when the move failed.
QString moveAside(const QString& path);

namespace testing {
// Makes every later writeAtomic fail once `bytes` bytes have reached the disk (a full disk, a
// pulled drive); a negative count ends the fault. For tests of what a failed write leaves behind.
void failWritesAfter(qint64 bytes);
// Calls `hook` with the path at the start of every later readAll, on the thread that reads; when
// it answers false the read fails as a file that cannot be opened does (a damaged disk, a file the
// user may not read: no file mode stops a test run as root). A hook that blocks holds the read
// until it returns. An empty hook ends it.
void setReadHook(std::function<bool(const QString& path)> hook);
}  // namespace testing

}  // namespace files
