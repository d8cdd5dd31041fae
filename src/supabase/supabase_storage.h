#pragma once
// One storage bucket: objects addressed by slash-separated paths inside the bucket.

#include "platform/json_fwd.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

class SupabaseClient;

class SupabaseStorageBucket {
public:
    SupabaseStorageBucket(SupabaseClient* client, QString bucket);

    QString bucket() const { return m_bucket; }

    // Stores `bytes` at `path`; `upsert` replaces an object already there. Returns the stored
    // object's key ("<bucket>/<path>"). StorageError on failure.
    // The coroutines copy what they need before their first wait, so the bucket object may be a
    // temporary.
    QCoro::Task<QString> upload(QString path, QByteArray bytes, QString contentType,
                                QString cacheControl = QStringLiteral("3600"), bool upsert = true);
    QCoro::Task<QByteArray> download(QString path);
    // Removes the objects; returns the server's list of removed objects.
    QCoro::Task<Json> remove(QStringList paths);
    // The public address of an object; computed here, no request.
    QUrl getPublicUrl(const QString& path) const;

    // Trims and collapses slashes; none for an empty path or one with "." or ".." segments,
    // which could name an object outside the intended folder.
    static std::optional<QString> normalisePath(const QString& path);
    // Each segment percent-encoded, the slashes kept.
    static QString encodePath(const QString& normalisedPath);

private:
    QString objectPath(const QString& path) const;

    SupabaseClient* m_client;
    QString m_bucket;
};
