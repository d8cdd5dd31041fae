/*
 * Reads, replaces, deletes and sets aside whole files; failures come back as an error text, an
 * empty value or false, except that a missing support directory throws. writeAtomicWithSpare and
 * prepareSpare share openSpare and overwrite, which are built on Linux calls; elsewhere the first
 * falls back to writeAtomic and the second writes nothing. The injected write fault and the hooks
 * are process-wide. Spare writes of one path must not overlap, because the spare has a fixed name
 * and is written in place.
 */
#include "platform/files.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace files {

namespace {
std::atomic<qint64> g_failAfter{-1};
std::atomic<bool> g_readHooked{false};
QMutex g_readHookMutex;
std::function<bool(const QString&)> g_readHook;
QMutex g_spareHookMutex;
std::function<void(const QString&)> g_spareHook;

bool readAllowed(const QString& path) {
    if (!g_readHooked.load()) return true;
    std::function<bool(const QString&)> hook;
    {
        const QMutexLocker lock(&g_readHookMutex);
        // Copied so that the hook runs unlocked; one that blocks then holds up neither other reads
        // nor setReadHook.
        hook = g_readHook;
    }
    return !hook || hook(path);
}
}  // namespace

void testing::failWritesAfter(qint64 bytes) { g_failAfter.store(bytes); }

void testing::setReadHook(std::function<bool(const QString& path)> hook) {
    const QMutexLocker lock(&g_readHookMutex);
    // Read before the move below, which may leave hook empty.
    g_readHooked.store(bool(hook));
    g_readHook = std::move(hook);
}

void testing::setSpareHook(std::function<void(const QString& path)> hook) {
    const QMutexLocker lock(&g_spareHookMutex);
    g_spareHook = std::move(hook);
}

QString appSupportDir() {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (dir.isEmpty()) throw std::runtime_error("Could not locate the application support directory.");
    if (!QDir().mkpath(dir)) throw std::runtime_error("Could not create the application support directory.");
    return dir;
}

QString appSupportPath(const QString& fileName) { return QDir(appSupportDir()).filePath(fileName); }

std::optional<QByteArray> readAll(const QString& path) {
    if (!readAllowed(path)) return std::nullopt;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    // An empty file gives empty bytes, distinct from none.
    return f.readAll();
}

QString writeAtomic(const QString& path, const QByteArray& bytes) {
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) return QStringLiteral("Could not create %1").arg(info.absolutePath());
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return f.errorString();
    // The files hold a user's decks and reviews: readable by the user alone, a file that others
    // could read before included. Narrowed before any byte reaches the temporary file.
    if (!f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        f.cancelWriting();
        return QStringLiteral("Cannot restrict the permissions of %1").arg(path);
    }
    if (const qint64 failAfter = g_failAfter.load(); failAfter >= 0) {
        f.write(bytes.left(failAfter));
        f.flush();
        f.cancelWriting();
        return QStringLiteral("No space left on device");
    }
    if (f.write(bytes) != bytes.size()) {
        const QString err = f.errorString();
        f.cancelWriting();
        return err.isEmpty() ? QStringLiteral("Short write") : err;
    }
    if (!f.commit()) return f.errorString();
    return {};
}

QString sparePath(const QString& path) {
    const QFileInfo info(path);
    // For /d/cards the spare is /d/.cards.spare/cards, kept beside the target because a rename
    // cannot cross file systems.
    return info.dir().filePath(QStringLiteral(".%1.spare/%1").arg(info.fileName()));
}

namespace {

#ifdef Q_OS_LINUX
QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Opens the spare of `path` for writing, its folder and itself made or narrowed to the owner
// alone before a byte is written; -1 with the error text in `error`.
int openSpare(const QString& path, QString& error) {
    const QString spare = sparePath(path);
    const QByteArray folder = QFile::encodeName(QFileInfo(spare).absolutePath());
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        error = QStringLiteral("Could not create %1").arg(QFileInfo(path).absolutePath());
        return -1;
    }
    if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST) {
        error = systemError(errno);
        return -1;
    }
    struct stat info {};
    // lstat does not follow links, so a link in the folder's place is refused. A mode of 0755
    // leaves 0055 under the mask and is narrowed to 0700.
    if (::lstat(folder.constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        ((info.st_mode & 0077) != 0 && ::chmod(folder.constData(), 0700) != 0)) {
        error = QStringLiteral("Cannot restrict the permissions of %1").arg(QString::fromLocal8Bit(folder));
        return -1;
    }
    // Not truncated, since overwrite relies on reusing the pages the file holds. O_NOFOLLOW makes
    // the open fail when the spare itself is a link.
    const int fd = ::open(QFile::encodeName(spare).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = systemError(errno);
        return -1;
    }
    // The mode given to open applies only to a file it creates; a spare swapped out of the
    // target's place may be wider.
    if (::fchmod(fd, 0600) != 0) {
        error = QStringLiteral("Cannot restrict the permissions of %1").arg(spare);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes `bytes` over the start of the open spare and cuts it to their length (the pages it
// holds are overwritten, not replaced); empty on success.
QString overwrite(int fd, const char* bytes, qint64 size) {
    qint64 done = 0;
    while (done < size) {
        // Writes at an explicit offset, so prepareSpare can call this repeatedly on one
        // descriptor, and a partial write resumes: 4 of 10 bytes done leaves 6 to write at offset
        // 4.
        const ssize_t n = ::pwrite(fd, bytes + done, size_t(size - done), off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? systemError(errno) : QStringLiteral("Short write");
        done += n;
    }
    // Without the cut, 80 bytes over a spare of 100 would keep the last 20 of the old text.
    if (::ftruncate(fd, off_t(size)) != 0) return systemError(errno);
    return {};
}
#endif

}  // namespace

QString writeAtomicWithSpare(const QString& path, const QByteArray& bytes) {
#ifdef Q_OS_LINUX
    // A link is written through by QSaveFile; swapping it would replace the link itself (and a
    // folder in the file's place would be swapped in whole).
    if (const QFileInfo target(path); target.isSymLink() || (target.exists() && !target.isFile()))
        return writeAtomic(path, bytes);
    QString error;
    const int fd = openSpare(path, error);
    if (fd < 0) return error;
    if (const qint64 failAfter = g_failAfter.load(); failAfter >= 0) {
        (void)overwrite(fd, bytes.constData(), std::min<qint64>(failAfter, bytes.size()));
        ::close(fd);
        return QStringLiteral("No space left on device");
    }
    error = overwrite(fd, bytes.constData(), bytes.size());
    // The data must be on disk before the swap, or a crash could leave the target's name on
    // incomplete text.
    if (error.isEmpty() && ::fdatasync(fd) != 0) error = systemError(errno);
    ::close(fd);
    if (!error.isEmpty()) return error;
    const QByteArray from = QFile::encodeName(sparePath(path)), to = QFile::encodeName(path);
    // The exchange fails when the target does not exist, so the first write of a path takes the
    // plain rename, which uses the spare up; the next openSpare makes a new one.
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) == 0) return {};
    // No file to swap with yet, or a file system that cannot swap: the spare becomes the file.
    if (::rename(from.constData(), to.constData()) == 0) return {};
    return systemError(errno);
#else
    return writeAtomic(path, bytes);
#endif
}

QString prepareSpare(const QString& path, const std::function<std::vector<QByteArray>()>& texts) {
    std::function<void(const QString&)> hook;
    {
        const QMutexLocker lock(&g_spareHookMutex);
        hook = g_spareHook;
    }
    if (hook) hook(path);
    // Called before any early return, so it runs even where no spare is made.
    const std::vector<QByteArray> all = texts();
#ifdef Q_OS_LINUX
    if (all.empty() || QFileInfo(path).isSymLink()) return {};
    QString error;
    const int fd = openSpare(path, error);
    if (fd < 0) return error;
    // Each text starts again at offset 0; after a failure the rest are skipped and the first error
    // is kept.
    for (const QByteArray& bytes : all)
        if (error.isEmpty()) error = overwrite(fd, bytes.constData(), bytes.size());
    ::close(fd);
    return error;
#else
    return {};
#endif
}

bool removeSpare(const QString& path) {
    const QString spare = sparePath(path);
    const QString folder = QFileInfo(spare).absolutePath();
    // The file has to go first: rmdir removes only an empty folder, so anything else left inside
    // makes the result false.
    if (QFileInfo::exists(spare) && !QFile::remove(spare)) return false;
    return !QFileInfo::exists(folder) || QDir().rmdir(folder);
}

QString moveAside(const QString& path) {
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = QStringLiteral("%1.unreadable-%2").arg(path, stamp);
    // Two moves within one second share a stamp, so the later one gets -1, then -2.
    for (int i = 1; QFile::exists(target); ++i)
        target = QStringLiteral("%1.unreadable-%2-%3").arg(path, stamp).arg(i);
    return QFile::rename(path, target) ? target : QString();
}

}  // namespace files
