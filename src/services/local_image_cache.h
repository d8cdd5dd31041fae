#pragma once
// Image bytes kept on the local disk, so that category covers and deck preview images are
// downloaded once and then read from disk, also in later runs. It never fetches anything: the
// cover and preview services look here before they go to the backend and write here after a
// download. Layout: <application support>/image_cache/<namespace>/<file key>.png, the bytes
// exactly as given. Nothing is evicted; files go only through remove() and clearNamespace().

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QThreadPool>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

class LocalImageCache {
public:
    // The namespaces in use; no other is used anywhere.
    static inline const QString kCategoryCovers = QStringLiteral("category_covers");
    static inline const QString kCategoryCoverCandidates = QStringLiteral("category_cover_candidates");
    static inline const QString kDeckPreviews = QStringLiteral("deck_previews");
    static inline const QString kDeckPreviewImages = QStringLiteral("deck_preview_images");
    static inline const QString kDeckPreviewMasters = QStringLiteral("deck_preview_masters");

    // The cache of the process, created on first use.
    static LocalImageCache& instance();
    // Drops the cache of the process; the next instance() starts afresh over `baseDir` (tests:
    // a temporary folder; empty: the application-support directory).
    static void resetInstance(QString baseDir = {});

    // `baseDir` holds the "image_cache" folder; empty: the per-user application-support
    // directory, located when a namespace is first used.
    explicit LocalImageCache(QString baseDir = {});
    // Waits for the writes still under way.
    ~LocalImageCache();
    LocalImageCache(const LocalImageCache&) = delete;
    LocalImageCache& operator=(const LocalImageCache&) = delete;

    // The key's bytes, or none when there is no such file or it cannot be read.
    QCoro::Task<std::optional<QByteArray>> readBytes(QString key, QString nameSpace);
    // Writes the whole file on a file thread, through a temporary file renamed over it (owner-only,
    // not flushed to the device); completes when the write is over. A failed write is swallowed; a
    // namespace folder deleted from outside is not made again, so writes into it fail until
    // clearNamespace(). Callers start it without waiting.
    QCoro::Task<> writeBytes(QByteArray bytes, QString key, QString nameSpace);
    // Deletes the key's file when there is one; a failure is swallowed.
    QCoro::Task<> remove(QString nameSpace, QString key);
    // Deletes the namespace's folder with everything in it and forgets it, so that the next use
    // creates it again.
    QCoro::Task<> clearNamespace(QString nameSpace);
    // Each of the four fails (std::runtime_error) only when the application-support directory
    // cannot be located or the namespace's folder cannot be created; the next call tries again.

    // The folder of a namespace and the file of a key, as they are named on disk; nothing is read
    // or written (locating the application-support directory may create it).
    QString namespaceDirFor(const QString& nameSpace) const;
    QString filePathFor(const QString& key, const QString& nameSpace) const;

    // Runs of characters outside a-z and 0-9 become one "_", leading and trailing "_" go. No
    // lower-casing: an upper-case letter counts as outside.
    static QString sanitizeSegment(const QString& text);
    // The file name of a key without ".png": the trimmed, lower-cased key's slug ("image" when
    // empty), "_" and its text hash in decimal.
    static QString fileKey(const QString& key);

private:
    QString resolveNamespaceDir(const QString& nameSpace);
    QString cacheRoot() const;

    QString m_baseDir;
    QHash<QString, QString> m_resolved;
    QThreadPool m_writes;
};
