#include "services/local_image_cache.h"

#include "platform/files.h"
#include "utils/text_hash.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <cstdio>
#include <stdexcept>

namespace {

std::unique_ptr<LocalImageCache>& holder() {
    static std::unique_ptr<LocalImageCache> cache;
    return cache;
}

const QString kCacheFolder = QStringLiteral("image_cache");

// Writes `bytes` to a temporary file beside `path` (readable by the owner only) and renames it over
// `path`, so a reader meets the old picture or the new one, never a torn one. Nothing is flushed
// to the device: a picture lost to a power cut is downloaded again. A missing folder is not made
// again; the write then fails. Runs on a file thread.
bool replaceFile(const QString& path, const QByteArray& bytes) {
    QTemporaryFile temp(path + QStringLiteral(".XXXXXX"));
    temp.setAutoRemove(true);
    if (!temp.open()) return false;
    if (!temp.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) return false;
    if (temp.write(bytes) != bytes.size() || !temp.flush()) return false;
    temp.close();
    // rename(2) replaces an existing file in one step (QFile::rename refuses to).
    if (std::rename(QFile::encodeName(temp.fileName()).constData(), QFile::encodeName(path).constData()) != 0) return false;
    temp.setAutoRemove(false);
    return true;
}

}  // namespace

LocalImageCache& LocalImageCache::instance() {
    auto& cache = holder();
    if (!cache) cache = std::make_unique<LocalImageCache>();
    return *cache;
}

void LocalImageCache::resetInstance(QString baseDir) { holder() = std::make_unique<LocalImageCache>(std::move(baseDir)); }

LocalImageCache::LocalImageCache(QString baseDir) : m_baseDir(std::move(baseDir)) {
    // One file thread: writes land in the order they were asked for.
    m_writes.setMaxThreadCount(1);
}

LocalImageCache::~LocalImageCache() { m_writes.waitForDone(); }

QString LocalImageCache::sanitizeSegment(const QString& text) {
    static const QRegularExpression outside(QStringLiteral("[^a-z0-9]+"));
    static const QRegularExpression underscores(QStringLiteral("_+"));
    static const QRegularExpression edges(QStringLiteral("^_+|_+$"));
    QString s = text;
    s.replace(outside, QStringLiteral("_"));
    s.replace(underscores, QStringLiteral("_"));
    s.replace(edges, QString());
    return s;
}

QString LocalImageCache::fileKey(const QString& key) {
    const QString k = key.trimmed().toLower();
    QString slug = sanitizeSegment(k);
    if (slug.isEmpty()) slug = QStringLiteral("image");
    return slug + QLatin1Char('_') + QString::number(textHash(k));
}

QString LocalImageCache::cacheRoot() const {
    // The application-support directory is located on each resolution that needs it, so that a
    // failure to locate it is met again (and reported) by the next call.
    const QString base = m_baseDir.isEmpty() ? files::appSupportDir() : m_baseDir;
    return base + QLatin1Char('/') + kCacheFolder;
}

QString LocalImageCache::namespaceDirFor(const QString& nameSpace) const {
    return cacheRoot() + QLatin1Char('/') + sanitizeSegment(nameSpace);
}

QString LocalImageCache::filePathFor(const QString& key, const QString& nameSpace) const {
    return namespaceDirFor(nameSpace) + QLatin1Char('/') + fileKey(key) + QStringLiteral(".png");
}

QString LocalImageCache::resolveNamespaceDir(const QString& nameSpace) {
    // Folder creation is one synchronous step on the UI thread, so concurrent first uses of a
    // namespace cannot interleave with it; nothing needs to be shared while it runs.
    if (const auto it = m_resolved.constFind(nameSpace); it != m_resolved.constEnd()) return *it;
    const QString dir = namespaceDirFor(nameSpace);
    if (!QFileInfo(dir).isDir() && !QDir().mkpath(dir))
        throw std::runtime_error("Could not create the image cache folder.");
    m_resolved.insert(nameSpace, dir);
    return dir;
}

QCoro::Task<std::optional<QByteArray>> LocalImageCache::readBytes(QString key, QString nameSpace) {
    const QString path = resolveNamespaceDir(nameSpace) + QLatin1Char('/') + fileKey(key) + QStringLiteral(".png");
    if (!QFileInfo(path).isFile()) co_return std::nullopt;
    co_return files::readAll(path);
}

QCoro::Task<> LocalImageCache::writeBytes(QByteArray bytes, QString key, QString nameSpace) {
    const QString path = resolveNamespaceDir(nameSpace) + QLatin1Char('/') + fileKey(key) + QStringLiteral(".png");
    // Off the UI thread; a failed write is swallowed. The future is a named local: GCC 12 destroys
    // a temporary inside an awaited expression twice.
    QFuture<bool> writing = QtConcurrent::run(&m_writes, [path, bytes = std::move(bytes)] { return replaceFile(path, bytes); });
    (void)co_await writing;
}

QCoro::Task<> LocalImageCache::remove(QString nameSpace, QString key) {
    const QString path = resolveNamespaceDir(nameSpace) + QLatin1Char('/') + fileKey(key) + QStringLiteral(".png");
    if (QFileInfo::exists(path)) (void)QFile::remove(path);
    co_return;
}

QCoro::Task<> LocalImageCache::clearNamespace(QString nameSpace) {
    const QString dir = resolveNamespaceDir(nameSpace);
    if (QFileInfo(dir).isDir()) (void)QDir(dir).removeRecursively();
    m_resolved.remove(nameSpace);
    co_return;
}
