#pragma once
// /storage/v1: objects in the buckets, in the hosted storage service's paths and JSON forms.
// The metadata rows in storage.objects are written in the caller's request transaction, so the
// storage policies decide who may upload, replace, read or remove. The bytes live on disk under
// the data folder in files named by the object's id: an object's name never becomes a file path.
// A file is never written over: an upload writes a new file "<id>.<version>" under a fresh
// version, the row switches to it in the committing transaction, and the file it named before
// is kept for a grace period after that commit (a row without a version names the file "<id>", as
// objects were stored before versions). The database lists every file a row stopped naming, with
// the time it did on its own clock (storage.removed_files); a sweep after each write and one every
// minute or so remove the files freed longer ago than the grace (freed_file_grace), so a replica
// promoted while behind, a backup made by hand (a dump, then a copy of the folder) or a
// point-in-time restore still finds every file its rows name. A start lists every file that no
// row names and no upload in flight may still make a row name as freed since it was last
// written, so it goes the same way. The folder belongs to one database (the id of
// storage.data_folder, written into it at the first start): no other database's gateway starts on
// it. While a backup runs (it holds the database's removal lock) no file is removed: what it dumps
// may still name them, and they go at a later sweep.

#include "gateway_config.h"
#include "pg_connection.h"
#include "request_identity.h"
#include "route_module.h"

#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <optional>

class StorageModule final : public RouteModule {
public:
    explicit StorageModule(const GatewayConfig& config);
    ~StorageModule() override;
    QString prefix() const override { return QStringLiteral("/storage/v1"); }
    ApiResponse handle(const ApiRequest& request, const QString& subPath) override;
    // Uploads: refused from their header when the caller or the bucket cannot take them (a
    // declared size over the bucket's limit answers at once), otherwise kept in a file as they
    // arrive, never whole in memory.
    bool plansBody(const ApiRequest& head, const QString& subPath) const override;
    BodyPlan plan(const ApiRequest& head, const QString& subPath) override;
    // Every storage request may touch the disk: past the bound on disk operations it answers 503
    // ("SlowDown"), while the rest of the API goes on.
    bool usesDisk() const override { return true; }
    ApiResponse diskBusy() const override;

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
    // True when the raw path's bytes, escapes decoded, are UTF-8: any other byte would be read as
    // U+FFFD, making different names one object.
    static bool isUtf8Path(const QByteArray& rawPath);
    // Where the file `fileName` is kept: "<id>" or "<id>.<version>" (uuids, the first the
    // object's), in the folder of the id's first two characters; empty for any other name.
    static QString objectFile(const QString& dataDir, const QString& fileName);
    // The name of an object's file: "<id>.<version>", or "<id>" without a version.
    static QString fileName(const QString& objectId, const QString& version);
    // Removes the named files; missing files are not an error. Only for files no committed row
    // names (a backup may copy any other): a row's file goes through sweepRemovedFiles.
    static void removeFiles(const QString& dataDir, const QStringList& fileNames);
    // Finds every file under the data folder's objects that no row names: what a stop between a
    // file's write and its row's commit left, what a copy of the database that is behind (a
    // promoted replica, a restored dump) does not know of, and the temporary files of writes cut
    // off part-way. An object's file of them is listed as freed since it was last written (never
    // later than now, by the database's clock), so a sweep removes it once that is longer ago
    // than `graceSeconds`; a temporary file goes at once. The files of a version whose upload is
    // still in flight (its transaction holds the version's lock, here or in another server on the
    // same database) stay, temporary or not: that transaction may still commit a row naming them.
    // Run at start. Only in a folder that carries this database's id, and never while a backup
    // holds removals off. False when the folder is not this database's, or the rows or locks could
    // not be read or the list written, or a backup runs (nothing more is done then).
    static bool removeUnnamedFiles(PgConnection& conn, const QString& dataDir, int graceSeconds);
    // Makes sure `dataDir` is this database's storage folder: a folder without an id gets the
    // database's (storage.data_folder) written into it (data_dir/storage/database-id); one that
    // carries another id is refused, and `error` names the folder and says why. Run before the
    // gateway serves: it never starts on another database's files.
    static bool claimFolder(PgConnection& conn, const QString& dataDir, QString* error);
    // The id a storage folder carries, none when it carries none (or it cannot be read).
    static std::optional<QString> folderId(const QString& dataDir);
    static QString folderIdFile(const QString& dataDir);
    // Removes the files the database lists as no longer named by a row (storage.removed_files)
    // since longer ago than `graceSeconds` by the database's clock, unless a backup holds removals
    // off; then they stay listed for a later sweep. A file a row names again stays. With
    // `boundOwners` (an account's id, or kAllOwners), the files an account freed past the newest
    // that fit `freedBytesPerAccount` go too, within their grace.
    static constexpr const char* kAllOwners = "*";
    qint64 freedBytesPerAccount() const { return qint64(m_config.freedMibPerAccount) * 1024 * 1024; }
    static void sweepRemovedFiles(PgConnection& conn, const QString& dataDir, int graceSeconds, const QString& boundOwners = {},
                                  qint64 freedBytesPerAccount = 0);
    // Removes the uploads kept in `spoolDir` that no running server holds (a stop cut them off).
    static void removeAbandonedUploads(const QString& spoolDir);

    // The hosted service's error form: HTTP 400 for every error below 500, the real status
    // as text in "statusCode".
    static ApiResponse error(int status, const char* code, const QString& message);

private:
    static ApiResponse invalidUtf8Key();
    ApiResponse upload(const ApiRequest& request, const RequestIdentity& identity, const QString& bucket, const QString& name);
    ApiResponse download(const ApiRequest& request, const RequestIdentity& identity, const QString& bucket, const QString& name,
                         bool publicRoute);
    ApiResponse remove(const ApiRequest& request, const RequestIdentity& identity, const QString& bucket);

    static std::optional<QString> databaseFolderId(PgConnection& conn);
    // Where uploads are kept while they arrive.
    QString spoolDir() const;
    PgConnection& connection();
    PgLogin m_login;
    GatewayConfig m_config;
    // The periodic sweep of freed files, on a thread of its own.
    QTimer m_sweepTimer;
    QThreadPool m_sweeper;
    std::atomic<bool> m_sweeping{false};
};
