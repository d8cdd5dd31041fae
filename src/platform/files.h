#pragma once
// Whole-file access for the local stores: atomic replacement, moving unreadable files aside.

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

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
// Replaces `path` as writeAtomic does, through a spare file of its own that is written in place,
// synced and then swapped with the target (one atomic rename that exchanges the two): the text it
// replaces becomes the spare, and the next write overwrites that one's pages in the page cache
// instead of taking fresh ones (fresh pages for a file of many megabytes cost more than encoding
// it on a virtual machine). The spare lies in a hidden folder beside the file, both readable by
// their owner only. Where the system cannot swap two files, the spare is renamed over the target.
QString writeAtomicWithSpare(const QString& path, const QByteArray& bytes);
// Fills the spare of `path` with each of what `texts` gives in turn, the last one kept (not
// synced, the target left as it is): the next writeAtomicWithSpare overwrites pages already held,
// and the memory of each text has been read by the system once. Both cost a write of many
// megabytes on a virtual machine (whose first reading of a buffer in a while is dearer than
// encoding it) as much as the encoding itself. `texts` runs in any case, on the calling thread.
// Returns an error text, empty on success.
QString prepareSpare(const QString& path, const std::function<std::vector<QByteArray>()>& texts);
// Deletes the spare of `path` and its folder; false when they exist and could not be deleted.
bool removeSpare(const QString& path);
// Where the spare of `path` lies.
QString sparePath(const QString& path);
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
// Calls `hook` with the path at the start of every later prepareSpare, before its text is made,
// on the thread that prepares it; a hook that blocks holds it (and what is queued after it). An
// empty hook ends it.
void setSpareHook(std::function<void(const QString& path)> hook);
}  // namespace testing

}  // namespace files
