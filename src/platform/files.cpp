#include "platform/files.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSaveFile>
#include <QStandardPaths>

#include <atomic>
#include <stdexcept>

namespace files {

namespace {
std::atomic<qint64> g_failAfter{-1};
std::atomic<bool> g_readHooked{false};
QMutex g_readHookMutex;
std::function<bool(const QString&)> g_readHook;

bool readAllowed(const QString& path) {
    if (!g_readHooked.load()) return true;
    std::function<bool(const QString&)> hook;
    {
        const QMutexLocker lock(&g_readHookMutex);
        hook = g_readHook;
    }
    return !hook || hook(path);
}
}  // namespace

void testing::failWritesAfter(qint64 bytes) { g_failAfter.store(bytes); }

void testing::setReadHook(std::function<bool(const QString& path)> hook) {
    const QMutexLocker lock(&g_readHookMutex);
    g_readHooked.store(bool(hook));
    g_readHook = std::move(hook);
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

QString moveAside(const QString& path) {
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = QStringLiteral("%1.unreadable-%2").arg(path, stamp);
    for (int i = 1; QFile::exists(target); ++i)
        target = QStringLiteral("%1.unreadable-%2-%3").arg(path, stamp).arg(i);
    return QFile::rename(path, target) ? target : QString();
}

}  // namespace files
