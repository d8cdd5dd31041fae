#pragma once
// /storage/v1: objects in the buckets, in the hosted storage service's paths and JSON forms.
// The metadata rows in storage.objects are written in the caller's request transaction, so the
// storage policies decide who may upload, replace, read or remove. The bytes live on disk under
// the data folder, named by the object's id: an object's name never becomes a file path.

#include "gateway_config.h"
#include "pg_connection.h"
#include "request_identity.h"
#include "route_module.h"

#include <optional>

class StorageModule final : public RouteModule {
public:
    explicit StorageModule(const GatewayConfig& config);
    QString prefix() const override { return QStringLiteral("/storage/v1"); }
    ApiResponse handle(const ApiRequest& request, const QString& subPath) override;
    // Uploads: refused from their header when the caller or the bucket cannot take them (a
    // declared size over the bucket's limit answers at once), otherwise kept in a file as they
    // arrive, never whole in memory.
    bool plansBody(const ApiRequest& head, const QString& subPath) const override;
    BodyPlan plan(const ApiRequest& head, const QString& subPath) override;

    // A single "bytes=" range of an object of `size` bytes: the first and last byte, none when
    // the header is absent or not one range (the whole object is sent), or {-1, -1} when it
    // cannot be satisfied (416).
    static std::optional<std::pair<qint64, qint64>> byteRange(const QByteArray& header, qint64 size);

    // An object name made canonical (no leading, trailing or repeated '/'), or none when it
    // could leave its bucket or is not a plain name: "." or ".." segments, a leading '/',
    // backslashes, NUL and other control characters, or more than 1024 bytes.
    static std::optional<QString> normaliseName(const QString& name);
    // True when the raw (still percent-encoded) path hides a '/', '\' or NUL in an escape.
    static bool hasEncodedSeparator(const QByteArray& rawPath);
    // Where the bytes of object `objectId` (a uuid) are kept; empty for anything but a uuid.
    static QString objectFile(const QString& dataDir, const QString& objectId);
    // Removes the bytes of the given objects; missing files are not an error.
    static void removeFiles(const QString& dataDir, const QStringList& objectIds);

    // The hosted service's error form: HTTP 400 for every error below 500, the real status
    // as text in "statusCode".
    static ApiResponse error(int status, const char* code, const QString& message);

private:
    ApiResponse upload(const ApiRequest& request, const RequestIdentity& identity, const QString& bucket, const QString& name);
    ApiResponse download(const ApiRequest& request, const RequestIdentity& identity, const QString& bucket, const QString& name,
                         bool publicRoute);
    ApiResponse remove(const ApiRequest& request, const RequestIdentity& identity, const QString& bucket);

    void sweepRemovedObjects(PgConnection& conn);
    // Where uploads are kept while they arrive.
    QString spoolDir() const;
    PgConnection& connection();
    PgLogin m_login;
    GatewayConfig m_config;
};
