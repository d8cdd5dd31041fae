#include "storage_module.h"

#include "database_clock.h"
#include "disk_write.h"
#include "request_context.h"

#include <QCryptographicHash>
#include <QtEndian>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An object's file: "<id>" or "<id>.<version>".
const QRegularExpression& fileNamePattern() {
    static const QRegularExpression re(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
                                                      "(\\.[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})?$"));
    return re;
}

// The advisory lock an upload holds from before it writes the file of `version` until its
// transaction ends: while it is held, a transaction in flight may still make a row name that
// file. The first 64 bits of the version (a random uuid) are the key.
qint64 versionLockKey(const QString& version) {
    const QByteArray bytes = QUuid(version).toRfc4122();
    return bytes.size() == 16 ? qFromBigEndian<qint64>(bytes.constData()) : 0;
}

// The SQL of the file a row of storage.objects (as `o`) names.
#define STORAGE_FILE_OF_ROW "o.id::text || coalesce('.' || o.version::text, '')"

class Transaction {
public:
    explicit Transaction(PgConnection& conn) : m_conn(conn) {}
    ~Transaction() {
        if (!m_done) m_conn.rollback();
    }
    PgResult commit() {
        m_done = true;
        return m_conn.commit();
    }

private:
    PgConnection& m_conn;
    bool m_done = false;
};

// A file written for a row that has not committed yet: removed when it goes out of scope,
// unless the commit made a row name it.
class PendingFile {
public:
    explicit PendingFile(QString path) : m_path(std::move(path)) {}
    ~PendingFile() {
        if (!m_path.isEmpty()) QFile::remove(m_path);
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    const QString& path() const { return m_path; }
    void keep() { m_path.clear(); }

private:
    QString m_path;
};

// Statements run as the service role in a transaction of their own, sent in one round trip; the
// results of `statements` alone, or none when any failed.
std::optional<std::vector<PgResult>> serviceTransaction(PgConnection& conn, const std::vector<PgStatement>& statements) {
    conn.rollback();
    std::vector<PgStatement> all{{"BEGIN", {}, true}, {"SELECT set_config('role', 'service_role', true)", {}, true}};
    all.insert(all.end(), statements.begin(), statements.end());
    all.push_back({"COMMIT", {}, true});
    std::vector<PgResult> results = conn.execPipeline(all);
    conn.rollback();
    if (results.size() != all.size() || std::any_of(results.begin(), results.end(), [](const PgResult& r) { return !r.ok; }))
        return std::nullopt;
    return std::vector<PgResult>(results.begin() + 2, results.end() - 1);
}

// True unless the database says that no row names the version: after a commit that failed,
// which may still have been made before its answer was lost.
bool fileMayBeNamed(PgConnection& conn, const QString& objectId, const QString& version) {
    const auto results = serviceTransaction(conn, {{"SELECT count(*) FROM storage.objects WHERE id = $1::uuid AND version = $2::uuid",
                                                    {objectId.toUtf8(), version.toUtf8()},
                                                    false}});
    return !results || results->front().scalar() != QByteArray("0");
}

QString text(const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); }

// The database out of reach or out of room: answered 503 with the database's own text, as the data
// API answers it.
ApiResponse unavailable(const PgError& e) {
    return StorageModule::error(503, "DatabaseUnavailable", e.message);
}

// One line in the gateway's log about a stored object, its name escaped as in a URL.
void logStoredObject(const QString& bucket, const QString& name, const QString& what) {
    std::fprintf(stderr, "tivorn-backend: stored object %s/%s: %s\n", QUrl::toPercentEncoding(bucket).constData(),
                 QUrl::toPercentEncoding(name, "/").constData(), qUtf8Printable(what));
}

// A stored object whose file is not what its row records.
ApiResponse damagedObject(const QString& bucket, const QString& name, const QString& what) {
    logStoredObject(bucket, name, what + QStringLiteral("; answered 500"));
    return StorageModule::error(500, "InternalError", QStringLiteral("The stored object is damaged"));
}

ApiResponse databaseFailure(const PgError& e) {
    if (isDatabaseUnavailable(e)) return unavailable(e);
    if (e.sqlstate == "42501") return StorageModule::error(403, "Unauthorized", QStringLiteral("new row violates row-level security policy"));
    if (e.sqlstate == "23505") return StorageModule::error(409, "ResourceAlreadyExists", QStringLiteral("The resource already exists"));
    if (e.sqlstate == "23514") return StorageModule::error(400, "InvalidKey", QStringLiteral("Invalid key"));
    return StorageModule::error(500, "InternalError", QStringLiteral("Internal Server Error"));
}

ApiResponse identityRefusal(const RequestIdentity& identity) {
    if (identity.key != RequestIdentity::KeyState::Ok) return apiKeyRefusal(identity.key);
    const QString why = identity.tokenFailure == jwt::Failure::Expired ? QStringLiteral("jwt expired") : QStringLiteral("invalid jwt");
    return StorageModule::error(400, "InvalidJWT", why);
}

// The file part of a multipart/form-data body (what the JavaScript client sends for a Blob or a
// FormData): where its bytes are in the body, its content type and the "cacheControl" field. None
// when the body is not a well-formed form with exactly one file part.
struct FormUpload {
    qsizetype offset = 0;
    qsizetype length = 0;
    QByteArray contentType;
    QByteArray cacheControl;
};

std::optional<FormUpload> parseForm(const QByteArray& contentType, const QByteArray& body) {
    const qsizetype at = contentType.toLower().indexOf("boundary=");
    if (at < 0) return std::nullopt;
    QByteArray boundary = contentType.mid(at + 9);
    if (const qsizetype semi = boundary.indexOf(';'); semi >= 0) boundary.truncate(semi);
    boundary = boundary.trimmed();
    if (boundary.size() >= 2 && boundary.startsWith('"') && boundary.endsWith('"')) boundary = boundary.mid(1, boundary.size() - 2);
    if (boundary.isEmpty()) return std::nullopt;
    const QByteArray delimiter = "--" + boundary;
    FormUpload upload;
    int files = 0;
    qsizetype pos = body.indexOf(delimiter);
    while (pos >= 0) {
        pos += delimiter.size();
        if (body.mid(pos, 2) == "--") break;  // the closing delimiter
        if (body.mid(pos, 2) != "\r\n") return std::nullopt;
        pos += 2;
        const qsizetype headerEnd = body.indexOf("\r\n\r\n", pos);
        if (headerEnd < 0) return std::nullopt;
        const QByteArray headers = body.mid(pos, headerEnd - pos);
        const qsizetype next = body.indexOf("\r\n" + delimiter, headerEnd + 4);
        if (next < 0) return std::nullopt;
        const qsizetype dataAt = headerEnd + 4;
        const qsizetype dataLength = next - dataAt;
        QByteArray name, partType;
        bool isFile = false;
        for (const QByteArray& line : headers.split('\n')) {
            const QByteArray l = line.trimmed();
            const QByteArray lower = l.toLower();
            if (lower.startsWith("content-disposition:")) {
                isFile = lower.contains("filename=");
                const qsizetype n = lower.indexOf(" name=\"");
                const qsizetype n2 = n < 0 ? lower.indexOf(";name=\"") : n;
                if (n2 >= 0) {
                    const qsizetype start = n2 + 7;
                    name = l.mid(start, l.indexOf('"', start) - start);
                }
            } else if (lower.startsWith("content-type:")) {
                partType = l.mid(13).trimmed();
            }
        }
        if (isFile || name.isEmpty()) {
            ++files;
            upload.offset = dataAt;
            upload.length = dataLength;
            upload.contentType = partType;
        } else if (name == "cacheControl") {
            upload.cacheControl = body.mid(dataAt, std::min<qsizetype>(dataLength, 1024)).trimmed();
        }
        pos = next + 2;
    }
    if (files != 1) return std::nullopt;
    return upload;
}

// The route below /storage/v1/ of an object: "object/public/<bucket>/<name>",
// "object/authenticated/<bucket>/<name>" or "object/<bucket>[/<name>]".
struct ObjectRoute {
    bool publicRoute = false;
    QString bucket;
    QString rawName;
};

std::optional<ObjectRoute> objectRoute(const QString& subPath) {
    if (!subPath.startsWith(QLatin1String("object/"))) return std::nullopt;
    ObjectRoute route;
    QString rest = subPath.mid(7);
    if (rest.startsWith(QLatin1String("public/"))) {
        route.publicRoute = true;
        rest = rest.mid(7);
    } else if (rest.startsWith(QLatin1String("authenticated/"))) {
        rest = rest.mid(14);
    }
    const qsizetype slash = rest.indexOf('/');
    route.bucket = slash < 0 ? rest : rest.left(slash);
    route.rawName = slash < 0 ? QString() : rest.mid(slash + 1);
    return route;
}

// A file that could not be written whole; `why` is the errno of the failure.
ApiResponse writeFailure(int why) {
    if (diskwrite::noSpace(why))
        return StorageModule::error(507, "InsufficientStorage", QStringLiteral("There is not enough space on the server's disk to store the object"));
    return StorageModule::error(500, "InternalError", QStringLiteral("Cannot store the object"));
}

ApiResponse objectTooLarge() {
    return StorageModule::error(413, "EntityTooLarge", QStringLiteral("The object exceeded the maximum allowed size"));
}

// The bucket's allowed_mime_types as read from the database ("{image/png,image/jpeg}"); none
// means any type.
std::optional<QList<QByteArray>> mimeList(const std::optional<QByteArray>& column) {
    if (!column) return std::nullopt;
    QByteArray inner = column->trimmed();
    if (inner.startsWith('{')) inner = inner.mid(1);
    if (inner.endsWith('}')) inner.chop(1);
    QList<QByteArray> out;
    for (QByteArray item : inner.split(',')) {
        item = item.trimmed();
        if (item.size() >= 2 && item.startsWith('"') && item.endsWith('"')) item = item.mid(1, item.size() - 2);
        if (!item.isEmpty()) out.append(item.toLower());
    }
    return out;
}

// The one media type a Content-Type names, lower case and without its parameters
// ("image/png; x=y" -> "image/png"), or none when the text before the parameters is not a single
// "type/subtype" of token characters (a list such as "image/png, text/html", which a browser may
// read as its last type).
std::optional<QByteArray> mediaType(const QByteArray& contentType) {
    QByteArray t = contentType;
    if (const qsizetype semi = t.indexOf(';'); semi >= 0) t.truncate(semi);
    t = t.trimmed().toLower();
    const auto token = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    };
    const qsizetype slash = t.indexOf('/');
    if (slash <= 0 || slash == t.size() - 1) return std::nullopt;
    for (qsizetype i = 0; i < t.size(); ++i)
        if (i != slash && (t[i] == '\0' || !token(t[i]))) return std::nullopt;
    return t;
}

bool typeAllowed(const QByteArray& type, const std::optional<QList<QByteArray>>& allowed) {
    if (!allowed) return true;
    for (const QByteArray& a : *allowed) {
        if (a == type) return true;
        if (a.endsWith("/*") && type.startsWith(a.left(a.size() - 1))) return true;
    }
    return false;
}

ApiResponse beginFailure(const PgResult& r) {
    if (request_context::sessionEnded(r)) return StorageModule::error(401, "InvalidJWT", QStringLiteral("jwt session has ended"));
    // A write under a job's claim that another worker has taken over since.
    if (r.error.sqlstate == "PT409") return StorageModule::error(409, "InvalidState", r.error.message);
    if (isDatabaseUnavailable(r.error)) return unavailable(r.error);
    return StorageModule::error(500, "InternalError", QStringLiteral("Database error"));
}

// A commit that failed.
ApiResponse commitFailure(const PgResult& r) {
    if (isDatabaseUnavailable(r.error)) return unavailable(r.error);
    return StorageModule::error(500, "InternalError", QStringLiteral("Database error"));
}

// A stored value that may go into a reply header: none with a line break or another control
// character, which would end the header early and let what follows it read as more headers
// (a form upload's "cacheControl" field is taken as sent).
QByteArray headerValue(const std::optional<QByteArray>& stored) {
    if (!stored) return {};
    for (const char c : *stored) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f) return {};
    }
    return *stored;
}

QString httpDate(const QDateTime& t) {
    return QLocale::c().toString(t.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
}

}  // namespace

StorageModule::StorageModule(const GatewayConfig& config)
    : m_login{config.dbHost, config.dbPort, config.dbName, config.dbUser, config.dbPassword}, m_config(config) {
    if (m_config.dataDir.isEmpty()) return;
    // Uploads cut off by a stop of the server are nobody's, and so are the files a stop left
    // without a row (written but not committed, or replaced but not yet removed). What a server
    // still running on the same folder holds stays.
    removeAbandonedUploads(spoolDir());
    if (!removeUnnamedFiles(connection(), m_config.dataDir, m_config.freedFileGraceSeconds))
        std::fprintf(stderr, "tivorn-backend: files no row names are kept until the next start (the stored objects could not be read, "
                             "or a backup is running)\n");
    sweepRemovedFiles(connection(), m_config.dataDir, m_config.freedFileGraceSeconds, kAllOwners, freedBytesPerAccount());
    // Freed files go once their grace has passed, whether or not anything is written meanwhile:
    // swept on a thread of its own (a sweep removes files, and a disk may be slow), one at a time.
    m_sweeper.setMaxThreadCount(1);
    m_sweeper.setExpiryTimeout(-1);  // the thread keeps its database connection
    const int grace = m_config.freedFileGraceSeconds;
    m_sweepTimer.setInterval(1000 * (grace == 0 ? 60 : std::clamp(grace / 2, 1, 60)));
    QObject::connect(&m_sweepTimer, &QTimer::timeout, &m_sweepTimer, [this] {
        if (m_sweeping.exchange(true)) return;
        m_sweeper.start([this] {
            sweepRemovedFiles(PgConnection::forThread(m_login, 0), m_config.dataDir, m_config.freedFileGraceSeconds, kAllOwners,
                              freedBytesPerAccount());
            m_sweeping = false;
        });
    });
    m_sweepTimer.start();
}

StorageModule::~StorageModule() {
    m_sweepTimer.stop();
    m_sweeper.waitForDone();
}

QString StorageModule::spoolDir() const { return QDir(m_config.dataDir).filePath(QStringLiteral("storage/uploads")); }

bool StorageModule::plansBody(const ApiRequest& head, const QString& subPath) const {
    const auto route = objectRoute(subPath);
    return (head.method == "POST" || head.method == "PUT") && route && !route->publicRoute && !m_config.dataDir.isEmpty();
}

RouteModule::BodyPlan StorageModule::plan(const ApiRequest& head, const QString& subPath) {
    BodyPlan plan;
    plan.cap = m_config.maxUploadBytes;
    plan.tooLarge = objectTooLarge();
    plan.spoolDir = spoolDir();
    // What the upload itself would refuse from the header alone is refused before its body.
    const auto route = objectRoute(subPath);
    if (!route || route->bucket.isEmpty() || hasEncodedSeparator(head.rawPath)) return plan;
    if (!isUtf8Path(head.rawPath)) {
        plan.refusal = invalidUtf8Key();
        return plan;
    }
    const RequestIdentity identity = RequestIdentity::resolve(head, m_config, DatabaseClock::process().nowSeconds());
    if (!identity.ok()) {
        plan.refusal = identityRefusal(identity);
        return plan;
    }
    if (!normaliseName(route->rawName)) {
        plan.refusal = error(400, "InvalidKey", QStringLiteral("Invalid key: %1").arg(route->rawName));
        return plan;
    }
    PgConnection& conn = connection();
    const std::vector<PgResult> results =
        conn.execPipeline({{"BEGIN", {}, true},
                           request_context::applyStatement(identity),
                           {"SELECT file_size_limit FROM storage.buckets WHERE id = $1", {route->bucket.toUtf8()}, true},
                           {"ROLLBACK", {}, true}});
    conn.rollback();
    if (!results[0].ok || !results[1].ok) {
        plan.refusal = beginFailure(!results[0].ok ? results[0] : results[1]);
        return plan;
    }
    const PgResult& r = results[2];
    if (!r.ok) {
        plan.refusal = databaseFailure(r.error);
        return plan;
    }
    if (r.rows.empty()) {
        plan.refusal = error(404, "NoSuchBucket", QStringLiteral("Bucket not found"));
        return plan;
    }
    // A form carries a little more than its file: the exact size is checked once it is read.
    if (const auto& limit = r.rows[0][0]; limit && !head.header("content-type").trimmed().toLower().startsWith("multipart/form-data"))
        plan.cap = std::min<qint64>(plan.cap, limit->toLongLong());
    return plan;
}

std::optional<std::pair<qint64, qint64>> StorageModule::byteRange(const QByteArray& header, qint64 size) {
    const QByteArray value = header.trimmed();
    if (!value.toLower().startsWith("bytes=")) return std::nullopt;
    const QByteArray spec = value.mid(6).trimmed();
    if (spec.contains(',')) return std::nullopt;  // several ranges: the whole object instead
    const qsizetype dash = spec.indexOf('-');
    if (dash < 0) return std::nullopt;
    const QByteArray first = spec.left(dash).trimmed();
    const QByteArray last = spec.mid(dash + 1).trimmed();
    const auto number = [](const QByteArray& text, bool* ok) {
        *ok = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        return *ok ? text.toLongLong(ok) : 0;
    };
    bool okFirst = false, okLast = false;
    const qint64 from = number(first, &okFirst);
    const qint64 to = number(last, &okLast);
    const std::pair<qint64, qint64> unsatisfiable{-1, -1};
    if (first.isEmpty()) {
        // "-n": the last n bytes.
        if (!okLast) return std::nullopt;
        if (to == 0 || size == 0) return unsatisfiable;
        return std::pair<qint64, qint64>{std::max<qint64>(0, size - to), size - 1};
    }
    if (!okFirst || (!last.isEmpty() && (!okLast || to < from))) return std::nullopt;
    if (from >= size) return unsatisfiable;
    return std::pair<qint64, qint64>{from, last.isEmpty() ? size - 1 : std::min(to, size - 1)};
}

ApiResponse StorageModule::diskBusy() const {
    return error(503, "SlowDown", QStringLiteral("Storage is busy: too many operations are waiting for the server's disk; try again shortly"));
}

PgConnection& StorageModule::connection() { return PgConnection::forThread(m_login, 0); }

ApiResponse StorageModule::error(int status, const char* code, const QString& message) {
    Json body = Json::object();
    body["statusCode"] = std::to_string(status);
    body["code"] = code;
    body["error"] = code;
    body["message"] = message;
    return ApiResponse::json(status >= 500 ? status : 400, body);
}

std::optional<QString> StorageModule::normaliseName(const QString& name) {
    if (name.isEmpty() || name.startsWith('/')) return std::nullopt;
    if (name.toUtf8().size() > 1024) return std::nullopt;
    for (const QChar c : name) {
        if (c == '\\' || c.unicode() < 0x20 || c.unicode() == 0x7f) return std::nullopt;
    }
    QStringList parts;
    for (const QString& part : name.split('/', Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".") || part == QLatin1String("..")) return std::nullopt;
        parts.append(part);
    }
    if (parts.isEmpty()) return std::nullopt;
    return parts.join('/');
}

bool StorageModule::isUtf8Path(const QByteArray& rawPath) {
    return QByteArray::fromPercentEncoding(rawPath).isValidUtf8();
}

ApiResponse StorageModule::invalidUtf8Key() {
    return error(400, "InvalidKey", QStringLiteral("Invalid key: names must be valid UTF-8"));
}

bool StorageModule::hasEncodedSeparator(const QByteArray& rawPath) {
    const QByteArray lower = rawPath.toLower();
    return lower.contains("%2f") || lower.contains("%5c") || lower.contains("%00");
}

QString StorageModule::objectFile(const QString& dataDir, const QString& fileName) {
    if (dataDir.isEmpty() || !fileNamePattern().match(fileName).hasMatch()) return {};
    return QDir(dataDir).filePath(QStringLiteral("storage/objects/%1/%2").arg(fileName.left(2), fileName));
}

QString StorageModule::fileName(const QString& objectId, const QString& version) {
    return version.isEmpty() ? objectId : objectId + '.' + version;
}

void StorageModule::removeFiles(const QString& dataDir, const QStringList& fileNames) {
    for (const QString& name : fileNames) {
        const QString path = objectFile(dataDir, name);
        if (!path.isEmpty()) QFile::remove(path);
    }
}

void StorageModule::removeAbandonedUploads(const QString& spoolDir) {
    QDirIterator it(spoolDir, QDir::Files | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        const QString path = it.next();
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        // An upload being received or handled holds its lock until it lets go of the file.
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        QFile::remove(path);
        if (fd >= 0) ::close(fd);
    }
}

bool StorageModule::removeUnnamedFiles(PgConnection& conn, const QString& dataDir, int graceSeconds) {
    const QString root = QDir(dataDir).filePath(QStringLiteral("storage/objects"));
    if (!QFileInfo(root).isDir()) return true;
    // Only in this database's own folder: another database's files are all unnamed here.
    const auto ours = databaseFolderId(conn);
    if (!ours || folderId(dataDir) != ours) return false;
    // A file found here: an object's file ("<id>" or "<id>.<version>") or the temporary file of
    // a write of a version ("<id>.<version>.<suffix>", left by a write cut off part-way).
    struct Found {
        QString path;
        QString name;     // the object's file, or the file the temporary one was written for
        QString version;  // empty for "<id>"
        bool temporary = false;
        qint64 age = 0;  // seconds since its last change, on this host's clock
    };
    // Which of up to a thousand files stay: an object's file that a row names, and every file of
    // a version an upload in flight holds (another server on the same database and folder may
    // still commit a row naming it). The locks are read before the rows: once an upload's lock
    // is free, its commit (if it made one) is seen by the read of the rows that follows. An
    // object's file that no row names is not removed here but listed as freed since it was last
    // written: its age on this host's clock (which stamped it), never below nothing, counted back
    // from now on the database's clock, so a host whose clock is off from the database's judges
    // it as one on the same clock would. It goes with the freed files once the grace has passed, for another copy of the database (a replica promoted while behind, a
    // backup made by hand) may have rows that still name it. A temporary file is no row's, ever.
    const auto settle = [&conn](const std::vector<Found>& batch) -> bool {
        Json names = Json::array();
        Json keys = Json::array();
        for (const Found& f : batch) {
            names.push_back(f.name.toStdString());
            if (!f.version.isEmpty()) keys.push_back(std::to_string(versionLockKey(f.version)));
        }
        // Nothing goes while a backup holds removals off: what it dumps may name these files.
        const auto results = serviceTransaction(
            conn, {{"SELECT storage.file_removals_allowed()", {}, true},
                   {"SELECT t.k FROM jsonb_array_elements_text($1::jsonb) AS t(k) "
                    "WHERE CASE WHEN pg_try_advisory_lock(t.k::bigint) THEN NOT pg_advisory_unlock(t.k::bigint) ELSE true END",
                    {json::dump(keys)},
                    false},
                   {"SELECT t.f FROM jsonb_array_elements_text($1::jsonb) AS t(f) WHERE EXISTS (SELECT 1 FROM storage.objects o "
                    "WHERE o.id = split_part(t.f, '.', 1)::uuid AND " STORAGE_FILE_OF_ROW " = t.f)",
                    {json::dump(names)},
                    false}});
        if (!results || (*results)[0].scalar() != QByteArray("t")) return false;
        QSet<QString> held, named;
        for (const auto& row : (*results)[1].rows) held.insert(QString::fromUtf8(row[0].value_or(QByteArray())));
        for (const auto& row : (*results)[2].rows) named.insert(QString::fromUtf8(row[0].value_or(QByteArray())));
        Json unnamed = Json::array();
        for (const Found& f : batch) {
            if (!f.version.isEmpty() && held.contains(QString::number(versionLockKey(f.version)))) continue;
            if (f.temporary) QFile::remove(f.path);
            else if (!named.contains(f.name)) unnamed.push_back(Json{{"f", f.name.toStdString()}, {"a", f.age}});
        }
        if (unnamed.empty()) return true;
        return serviceTransaction(conn, {{"INSERT INTO storage.removed_files (file, removed_at) "
                                          "SELECT u->>'f', now() - make_interval(secs => greatest((u->>'a')::float8, 0)) FROM jsonb_array_elements($1::jsonb) AS u "
                                          "ON CONFLICT (file) DO NOTHING",
                                          {json::dump(unnamed)},
                                          false}})
            .has_value();
    };
    std::vector<Found> batch;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        Found f;
        f.path = QFileInfo(it.next()).absoluteFilePath();
        const QString fileName = it.fileName();
        // Anything else, or anywhere but in its own folder, is no object's.
        const auto at = [&](const QString& name) {
            const QString home = objectFile(dataDir, name);
            return !home.isEmpty() && QFileInfo(home).absolutePath() == QFileInfo(f.path).absolutePath();
        };
        if (at(fileName)) {
            f.name = fileName;
        } else if (const qsizetype dot = fileName.indexOf('.', 37); dot > 37 && at(fileName.left(dot))) {
            f.name = fileName.left(dot);
            f.temporary = true;
        } else {
            QFile::remove(f.path);
            continue;
        }
        if (f.name.size() > 37) f.version = f.name.mid(37);
        f.age = QDateTime::currentSecsSinceEpoch() - it.fileInfo().lastModified().toSecsSinceEpoch();
        batch.push_back(std::move(f));
        if (batch.size() >= 1000) {
            if (!settle(batch)) return false;
            batch.clear();
        }
    }
    return batch.empty() || settle(batch);
}

ApiResponse StorageModule::handle(const ApiRequest& request, const QString& subPath) {
    if (m_config.dataDir.isEmpty()) return error(500, "InternalError", QStringLiteral("storage is not configured (data_dir)"));
    if (hasEncodedSeparator(request.rawPath)) return error(400, "InvalidKey", QStringLiteral("Invalid key: encoded separators are not allowed"));
    if (!isUtf8Path(request.rawPath)) return invalidUtf8Key();

    const auto route = objectRoute(subPath);
    if (!route) return error(404, "NotFound", QStringLiteral("Route not found"));
    const bool publicRoute = route->publicRoute;
    const QString& bucket = route->bucket;
    const QString& rawName = route->rawName;
    if (bucket.isEmpty()) return error(404, "NoSuchBucket", QStringLiteral("Bucket not found"));

    if (publicRoute) {
        if (request.method != "GET" && request.method != "HEAD") return error(405, "MethodNotAllowed", QStringLiteral("Method not allowed"));
        const auto name = normaliseName(rawName);
        if (!name) return error(400, "InvalidKey", QStringLiteral("Invalid key: %1").arg(rawName));
        return download(request, RequestIdentity{}, bucket, *name, true);
    }

    const RequestIdentity identity = RequestIdentity::resolve(request, m_config, DatabaseClock::process().nowSeconds());
    if (!identity.ok()) return identityRefusal(identity);

    if (request.method == "DELETE" && rawName.isEmpty()) return remove(request, identity, bucket);
    const auto name = normaliseName(rawName);
    if (!name) return error(400, "InvalidKey", QStringLiteral("Invalid key: %1").arg(rawName));
    if (request.method == "POST" || request.method == "PUT") return upload(request, identity, bucket, *name);
    if (request.method == "GET" || request.method == "HEAD") return download(request, identity, bucket, *name, false);
    return error(405, "MethodNotAllowed", QStringLiteral("Method not allowed"));
}

ApiResponse StorageModule::upload(const ApiRequest& request, const RequestIdentity& identity, const QString& bucket, const QString& name) {
    // POST creates (replacing only with x-upsert: true); PUT is the client's update, which replaces.
    const bool upsert = request.method == "PUT" || request.header("x-upsert").trimmed().toLower() == "true";
    QByteArray contentType = request.header("content-type").trimmed();
    QByteArray cacheControl = request.header("cache-control").trimmed();
    // The bytes: in memory, or in the file the transport kept them in. A plain body in a file
    // becomes the object's file as it is; a form's file part is read through a mapping.
    QFile spool;
    QByteArray body = request.body;
    if (request.spooled) {
        spool.setFileName(request.spooled->path);
        if (!spool.open(QIODevice::ReadOnly)) return error(500, "InternalError", QStringLiteral("Cannot read the upload"));
    }
    qsizetype offset = 0;
    qsizetype size = request.spooled ? qsizetype(request.spooled->size) : body.size();
    bool wholeFile = bool(request.spooled);
    if (contentType.toLower().startsWith("multipart/form-data")) {
        if (request.spooled && size > 0) {
            uchar* mapped = spool.map(0, size);
            if (!mapped) return error(500, "InternalError", QStringLiteral("Cannot read the upload"));
            body = QByteArray::fromRawData(reinterpret_cast<const char*>(mapped), size);
        }
        const auto form = parseForm(contentType, body);
        if (!form) return error(400, "InvalidRequest", QStringLiteral("The form must hold exactly one file"));
        offset = form->offset;
        size = form->length;
        wholeFile = false;
        contentType = form->contentType;
        if (!form->cacheControl.isEmpty()) cacheControl = form->cacheControl;
    }
    if (contentType.isEmpty()) contentType = "application/octet-stream";
    if (cacheControl.isEmpty()) cacheControl = "max-age=3600";
    else if (!cacheControl.contains('=')) cacheControl = "max-age=" + cacheControl;

    PgConnection& conn = connection();
    if (const PgResult begun = request_context::begin(conn, identity); !begun.ok) return beginFailure(begun);
    Transaction tx(conn);

    PgResult r = conn.exec("SELECT file_size_limit, allowed_mime_types FROM storage.buckets WHERE id = $1", {bucket.toUtf8()});
    if (!r.ok) return databaseFailure(r.error);
    if (r.rows.empty()) return error(404, "NoSuchBucket", QStringLiteral("Bucket not found"));
    if (const auto& limit = r.rows[0][0]; limit && size > limit->toLongLong()) return objectTooLarge();
    // A bucket of pictures holds pictures: what it serves is never taken for a page by a browser.
    // The one type checked is the one stored, and so the one served.
    const auto type = mediaType(contentType);
    if (!type || !typeAllowed(*type, mimeList(r.rows[0][1])))
        return error(415, "InvalidMimeType", QStringLiteral("mime type %1 is not supported").arg(QString::fromUtf8(type.value_or(contentType))));
    contentType = *type;

    QCryptographicHash md5(QCryptographicHash::Md5);
    if (wholeFile) {
        if (!md5.addData(&spool)) return error(500, "InternalError", QStringLiteral("Cannot read the upload"));
    } else {
        md5.addData(QByteArrayView(body.constData() + offset, size));
    }
    Json metadata = Json::object();
    metadata["eTag"] = ('"' + md5.result().toHex() + '"').toStdString();
    metadata["size"] = size;
    metadata["mimetype"] = contentType.toStdString();
    metadata["cacheControl"] = cacheControl.toStdString();
    metadata["lastModified"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
    metadata["contentLength"] = size;
    metadata["httpStatusCode"] = 200;

    // The bytes go into a new file of their own; the row names it only from the commit on, so a
    // stop at any point leaves the row with the whole file it named before (and the new file to
    // the start-up sweep), and a reader that looked the row up reads one version whole. A
    // replaced row's earlier file is listed for removal by the database in this transaction.
    const QString version = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QByteArray sql = upsert
        ? "INSERT INTO storage.objects (bucket_id, name, owner, metadata, version) VALUES ($1, $2, auth.uid(), $3::jsonb, $4::uuid) "
          "ON CONFLICT (bucket_id, name) DO UPDATE SET metadata = excluded.metadata, owner = excluded.owner, "
          "version = excluded.version, updated_at = now(), last_accessed_at = now() RETURNING id::text"
        : "INSERT INTO storage.objects (bucket_id, name, owner, metadata, version) VALUES ($1, $2, auth.uid(), $3::jsonb, $4::uuid) "
          "RETURNING id::text";
    r = conn.exec(sql, {bucket.toUtf8(), name.toUtf8(), json::dump(metadata), version.toUtf8()});
    if (!r.ok) return databaseFailure(r.error);
    // A replacement whose existing row the caller may not update returns no row.
    if (r.rows.empty()) return error(403, "Unauthorized", QStringLiteral("new row violates row-level security policy"));
    const QString id = QString::fromUtf8(r.scalar().value_or(QByteArray()));
    // Held until the commit (or the rollback): a start-up sweep meanwhile leaves the new file be.
    r = conn.exec("SELECT pg_advisory_xact_lock($1::bigint)", {QByteArray::number(versionLockKey(version))});
    if (!r.ok) return databaseFailure(r.error);

    PendingFile written(objectFile(m_config.dataDir, fileName(id, version)));
    if (written.path().isEmpty() || !QDir().mkpath(QFileInfo(written.path()).absolutePath()))
        return error(500, "InternalError", QStringLiteral("Cannot store the object"));
    // The row commits only once the file holds every byte the row says it has: a disk that took
    // less (it is full) fails the upload, and neither the row nor the file stays.
    if (wholeFile) {
        // Same file system (both under data_dir): the kept body, flushed and checked as it was
        // received, is moved into place at once.
        spool.close();
        if (::rename(QFile::encodeName(request.spooled->path).constData(), QFile::encodeName(written.path()).constData()) != 0)
            return writeFailure(errno);
        request.spooled->path.clear();  // taken
        if (!diskwrite::hasSize(written.path(), size)) return writeFailure(ENOSPC);
    } else if (!diskwrite::writeFile(written.path(), body.constData() + offset, size)) {
        return writeFailure(errno);
    }
    if (const PgResult committed = tx.commit(); !committed.ok) {
        // A commit whose answer was lost may still have been made: the file stays while a row
        // names it (or while that cannot be told; the start-up sweep takes it if none does).
        if (fileMayBeNamed(conn, id, version)) written.keep();
        return commitFailure(committed);
    }
    written.keep();
    // The file the row named before stays for the grace period (listed as freed by the commit);
    // what rows stopped naming longer ago goes now, and what the caller's account freed past its
    // bound.
    sweepRemovedFiles(conn, m_config.dataDir, m_config.freedFileGraceSeconds, identity.userId, freedBytesPerAccount());
    Json answer = Json::object();
    answer["Key"] = (bucket + '/' + name).toStdString();
    answer["Id"] = id.toStdString();
    return ApiResponse::json(200, answer);
}

ApiResponse StorageModule::download(const ApiRequest& request, const RequestIdentity& identity, const QString& bucket, const QString& name,
                                    bool publicRoute) {
    PgConnection& conn = connection();
    RequestIdentity reader = identity;
    if (publicRoute) {
        // Public objects are served without a key, as the hosted service does; the read runs as anon.
        reader.role = QStringLiteral("anon");
        reader.claims = Json{{"role", "anon"}};
    }
    // One round trip: the request's transaction and settings, the bucket and its object in one
    // lookup (each under the reader's policies), and the end of the transaction. The reply is
    // sent from the file the row names, opened at once and read in pieces: the object is never
    // whole in memory, and an open file stays whole when a replacement removes its name. A
    // replacement that committed between the lookup and the open has removed the file the row
    // named then: looked up again, the row names the new one.
    std::vector<PgResult> results;
    auto file = std::make_shared<FileBody>();
    int openError = 0;
    for (int attempt = 1;; ++attempt) {
        results = conn.execPipeline(
            {{"BEGIN", {}, true},
             request_context::applyStatement(reader),
             {"SELECT b.public, b.allowed_mime_types, " STORAGE_FILE_OF_ROW ", o.updated_at, "
              "CASE WHEN jsonb_typeof(o.metadata->'mimetype') = 'string' THEN o.metadata->>'mimetype' END, "
              "CASE WHEN jsonb_typeof(o.metadata->'cacheControl') = 'string' THEN o.metadata->>'cacheControl' END, "
              "CASE WHEN jsonb_typeof(o.metadata->'eTag') = 'string' THEN o.metadata->>'eTag' END, "
              "CASE WHEN jsonb_typeof(o.metadata->'size') = 'number' THEN o.metadata->>'size' END "
              "FROM storage.buckets b LEFT JOIN storage.objects o ON o.bucket_id = b.id AND o.name = $2 WHERE b.id = $1",
              {bucket.toUtf8(), name.toUtf8()},
              true},
             {"COMMIT", {}, true}});
        // A failure leaves the transaction open (the server skipped the COMMIT): rolled back here;
        // after the COMMIT the rollback finds nothing to do.
        Transaction tx(conn);
        if (!results[0].ok) return beginFailure(results[0]);
        if (!results[1].ok) return beginFailure(results[1]);
        const PgResult& r = results[2];
        if (!r.ok) return databaseFailure(r.error);
        if (r.rows.empty() || (publicRoute && r.rows[0][0] != QByteArray("t"))) return error(404, "NoSuchBucket", QStringLiteral("Bucket not found"));
        if (!r.rows[0][2]) return error(404, "NoSuchKey", QStringLiteral("Object not found"));
        const QString stored = QString::fromUtf8(r.rows[0][2].value_or(QByteArray()));
        file->fd = ::open(QFile::encodeName(objectFile(m_config.dataDir, stored)).constData(), O_RDONLY | O_CLOEXEC);
        openError = file->fd < 0 ? errno : 0;
        if (file->fd >= 0 || openError != ENOENT || attempt == 3) break;
    }
    const PgResult& r = results[2];
    const auto allowedTypes = mimeList(r.rows[0][1]);
    // The file a row names is whole or it is not served: a file that is gone (still named after
    // the lookups above) or shorter or longer than its row records is damage, never a short or a
    // missing object (a 404 would tell the application the object was removed); one that cannot
    // be read now is unavailable. Checked before anything of the answer is sent.
    struct stat info {};
    if (file->fd >= 0 && ::fstat(file->fd, &info) != 0) openError = errno;
    else if (file->fd >= 0 && !S_ISREG(info.st_mode)) openError = EISDIR;
    if (openError == ENOENT) return damagedObject(bucket, name, QStringLiteral("its file is missing"));
    if (file->fd < 0 || openError != 0) {
        logStoredObject(bucket, name, QStringLiteral("its file cannot be read (%1); answered 503").arg(qt_error_string(openError)));
        return error(503, "ServiceUnavailable", QStringLiteral("The stored object cannot be read now; try again"));
    }
    const qint64 size = qint64(info.st_size);
    bool recorded = false;
    const qint64 recordedSize = r.rows[0][7].value_or(QByteArray()).toLongLong(&recorded);
    if (recorded && recordedSize != size)
        return damagedObject(bucket, name, QStringLiteral("its file holds %1 bytes, its row records %2").arg(size).arg(recordedSize));

    ApiResponse response;
    response.status = 200;
    file->length = size;
    if (const auto range = byteRange(request.header("range"), size)) {
        if (range->first < 0) {
            ApiResponse refusal = error(416, "InvalidRange", QStringLiteral("The requested range is not satisfiable"));
            refusal.status = 416;
            refusal.withHeader("Content-Range", "bytes */" + QByteArray::number(size));
            return refusal;
        }
        response.status = 206;
        file->offset = range->first;
        file->length = range->second - range->first + 1;
        response.withHeader("Content-Range", "bytes " + QByteArray::number(range->first) + '-' + QByteArray::number(range->second) + '/' +
                                                 QByteArray::number(size));
    }
    response.file = std::move(file);
    response.withHeader("Accept-Ranges", "bytes");
    // Only a type the bucket accepts is served as such (an object stored before the bucket had its
    // list, or a list narrowed since, comes as plain bytes), and browsers must not guess another.
    // The stored metadata's text fields (a field of another type counts as missing).
    // Objects stored before types were checked whole are served as their first type alone.
    const auto mime = mediaType(headerValue(r.rows[0][4]));
    response.contentType = !mime || !typeAllowed(*mime, allowedTypes) ? QByteArray("application/octet-stream") : *mime;
    response.withHeader("X-Content-Type-Options", "nosniff");
    const QByteArray cache = headerValue(r.rows[0][5]);
    response.withHeader("Cache-Control", cache.isEmpty() ? QByteArray("max-age=3600") : cache);
    const QByteArray etag = headerValue(r.rows[0][6]);
    if (!etag.isEmpty()) response.withHeader("ETag", etag);
    const QDateTime updated = QDateTime::fromString(QString::fromUtf8(r.rows[0][3].value_or("")).replace(' ', 'T'), Qt::ISODate);
    if (updated.isValid()) response.withHeader("Last-Modified", httpDate(updated).toUtf8());
    return response;
}

ApiResponse StorageModule::remove(const ApiRequest& request, const RequestIdentity& identity, const QString& bucket) {
    const Json body = parseRequestJson(request.body);
    const Json& prefixes = json::at(body, "prefixes");
    if (!prefixes.is_array()) return error(400, "InvalidRequest", QStringLiteral("body must have required property 'prefixes'"));
    if (prefixes.size() > 1000) return error(400, "InvalidRequest", QStringLiteral("body/prefixes must NOT have more than 1000 items"));
    Json names = Json::array();
    for (const Json& p : prefixes) {
        const QString raw = text(p);
        const auto name = normaliseName(raw);
        if (!p.is_string() || !name) return error(400, "InvalidKey", QStringLiteral("Invalid key: %1").arg(raw));
        names.push_back(name->toStdString());
    }

    PgConnection& conn = connection();
    if (const PgResult begun = request_context::begin(conn, identity); !begun.ok) return beginFailure(begun);
    Transaction tx(conn);
    PgResult r = conn.exec("SELECT 1 FROM storage.buckets WHERE id = $1", {bucket.toUtf8()});
    if (!r.ok) return databaseFailure(r.error);
    if (r.rows.empty()) return error(404, "NoSuchBucket", QStringLiteral("Bucket not found"));
    // Row-level security leaves out what the caller may not remove, as the hosted service does.
    r = conn.exec("WITH gone AS (DELETE FROM storage.objects WHERE bucket_id = $1 "
                  "AND name IN (SELECT jsonb_array_elements_text($2::jsonb)) RETURNING *) "
                  "SELECT id::text || coalesce('.' || version::text, ''), json_build_object('name', name, 'bucket_id', bucket_id, 'owner', owner, 'id', id, "
                  "'updated_at', updated_at, 'created_at', created_at, 'last_accessed_at', last_accessed_at, "
                  "'metadata', metadata)::text FROM gone ORDER BY name",
                  {bucket.toUtf8(), json::dump(names)});
    if (!r.ok) return databaseFailure(r.error);
    if (const PgResult committed = tx.commit(); !committed.ok) return commitFailure(committed);
    // The rows are gone, and the database lists their files as freed: they stay for the grace
    // period, and what rows stopped naming longer ago goes now (unless a backup holds removals off).
    Json out = Json::array();
    for (const auto& row : r.rows) out.push_back(json::parse(row[1].value_or("{}")));
    sweepRemovedFiles(conn, m_config.dataDir, m_config.freedFileGraceSeconds, identity.userId, freedBytesPerAccount());
    return ApiResponse::json(200, out);
}

void StorageModule::sweepRemovedFiles(PgConnection& conn, const QString& dataDir, int graceSeconds, const QString& boundOwners,
                                      qint64 freedBytesPerAccount) {
    // Rows that stopped naming a file (replaced, removed, or removed by the database itself with
    // their deck) list it in storage.removed_files from their commit on, with the database's time
    // of that commit's transaction, the account that owned the row and the file's size. A file
    // goes once it was freed longer ago than the grace, by the database's clock, or once the files
    // its account freed after it hold the account's bound. Each sweep takes what no other sweep
    // holds, and a file a row names again is left alone. While a backup runs, the removal lock is
    // its own: nothing is taken, and the list waits for a later sweep.
    if (dataDir.isEmpty()) return;
    // Only an account's id (a uuid) or all of them are bounded here.
    const QByteArray owners = boundOwners == QLatin1String(kAllOwners) || !QUuid::fromString(boundOwners).isNull()
                                  ? boundOwners.toUtf8()
                                  : QByteArray();
    constexpr int kRound = 1000;
    for (int round = 0; round < 100; ++round) {
        const auto results = serviceTransaction(
            conn, {{"WITH allowed AS (SELECT storage.file_removals_allowed() AS yes), "
                    "held AS (SELECT h.file FROM (SELECT file, sum(bytes) OVER (PARTITION BY owner ORDER BY removed_at DESC, file DESC) AS bytes "
                    "FROM storage.removed_files WHERE owner IS NOT NULL AND $3::text <> '' AND ($3::text = '*' OR owner::text = $3::text)) h "
                    "WHERE h.bytes > $4::bigint), "
                    "taken AS (SELECT file FROM storage.removed_files WHERE (SELECT yes FROM allowed) "
                    "AND (removed_at <= now() - make_interval(secs => $1::int) OR file IN (SELECT file FROM held)) "
                    "ORDER BY removed_at FOR UPDATE SKIP LOCKED LIMIT $2::int), "
                    "gone AS (DELETE FROM storage.removed_files r USING taken t WHERE r.file = t.file RETURNING r.file) "
                    "SELECT g.file, NOT EXISTS (SELECT 1 FROM storage.objects o "
                    "WHERE o.id = split_part(g.file, '.', 1)::uuid AND " STORAGE_FILE_OF_ROW " = g.file) FROM gone g",
                    {QByteArray::number(graceSeconds), QByteArray::number(kRound), owners, QByteArray::number(freedBytesPerAccount)},
                    false}});
        if (!results) return;
        QStringList files;
        for (const auto& row : results->front().rows)
            if (row[1] == QByteArray("t")) files.append(QString::fromUtf8(row[0].value_or(QByteArray())));
        removeFiles(dataDir, files);
        // More past their grace than one round takes (the objects of a whole account): on to the next.
        if (results->front().rows.size() < size_t(kRound)) return;
    }
}

std::optional<QString> StorageModule::databaseFolderId(PgConnection& conn) {
    const auto results = serviceTransaction(conn, {{"SELECT id::text FROM storage.data_folder", {}, true}});
    if (!results) return std::nullopt;
    const auto id = results->front().scalar();
    if (!id || id->isEmpty()) return std::nullopt;
    return QString::fromUtf8(*id);
}

QString StorageModule::folderIdFile(const QString& dataDir) { return QDir(dataDir).filePath(QStringLiteral("storage/database-id")); }

std::optional<QString> StorageModule::folderId(const QString& dataDir) {
    QFile file(folderIdFile(dataDir));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return QString::fromUtf8(file.read(256)).trimmed();
}

bool StorageModule::claimFolder(PgConnection& conn, const QString& dataDir, QString* error) {
    const auto ours = databaseFolderId(conn);
    if (!ours) {
        *error = QStringLiteral("cannot read this database's storage folder id (storage.data_folder)");
        return false;
    }
    const QString path = folderIdFile(dataDir);
    if (QFileInfo::exists(path)) {
        const auto found = folderId(dataDir);
        if (!found) {
            *error = QStringLiteral("cannot read %1").arg(path);
            return false;
        }
        if (*found == *ours) return true;
        *error = QStringLiteral("the storage folder %1 belongs to another database: it carries the id %2 (in %3), this database's is %4. "
                                "Its files are not this database's to serve or remove: give data_dir the folder made for this database "
                                "(a restored backup has a folder of its own)")
                     .arg(QDir(dataDir).filePath(QStringLiteral("storage")), found->isEmpty() ? QStringLiteral("\"\"") : *found, path, *ours);
        return false;
    }
    // A folder without an id is new, or was filled before folders had ids: it becomes this
    // database's. The id is whole on disk before it is relied on.
    const QByteArray text = ours->toUtf8() + '\n';
    if (!QDir().mkpath(QFileInfo(path).absolutePath()) || !diskwrite::writeFile(path + QStringLiteral(".new"), text.constData(), text.size()) ||
        ::rename(QFile::encodeName(path + QStringLiteral(".new")).constData(), QFile::encodeName(path).constData()) != 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        QFile::remove(path + QStringLiteral(".new"));
        return false;
    }
    return true;
}
