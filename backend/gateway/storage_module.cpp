#include "storage_module.h"

#include "request_context.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QSaveFile>

namespace {

const QRegularExpression& uuidPattern() {
    static const QRegularExpression re(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    return re;
}

class Transaction {
public:
    explicit Transaction(PgConnection& conn) : m_conn(conn) {}
    ~Transaction() {
        if (!m_done) m_conn.rollback();
    }
    bool commit() {
        m_done = true;
        return m_conn.commit().ok;
    }

private:
    PgConnection& m_conn;
    bool m_done = false;
};

QString text(const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); }

ApiResponse databaseFailure(const PgError& e) {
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
// FormData): its bytes, its content type and the "cacheControl" field. None when the body is not
// a well-formed form with exactly one file part.
struct FormUpload {
    QByteArray bytes;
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
        const QByteArray data = body.mid(headerEnd + 4, next - headerEnd - 4);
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
            upload.bytes = data;
            upload.contentType = partType;
        } else if (name == "cacheControl") {
            upload.cacheControl = data.trimmed();
        }
        pos = next + 2;
    }
    if (files != 1) return std::nullopt;
    return upload;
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

// The media type alone, lower case, without parameters ("image/png; x=y" -> "image/png").
QByteArray baseType(const QByteArray& contentType) {
    QByteArray t = contentType;
    if (const qsizetype semi = t.indexOf(';'); semi >= 0) t.truncate(semi);
    return t.trimmed().toLower();
}

bool typeAllowed(const QByteArray& contentType, const std::optional<QList<QByteArray>>& allowed) {
    if (!allowed) return true;
    const QByteArray type = baseType(contentType);
    for (const QByteArray& a : *allowed) {
        if (a == type) return true;
        if (a.endsWith("/*") && type.startsWith(a.left(a.size() - 1))) return true;
    }
    return false;
}

ApiResponse beginFailure(const PgResult& r) {
    if (request_context::sessionEnded(r)) return StorageModule::error(401, "InvalidJWT", QStringLiteral("jwt session has ended"));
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
    : m_login{config.dbHost, config.dbPort, config.dbName, config.dbUser, config.dbPassword}, m_config(config) {}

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

bool StorageModule::hasEncodedSeparator(const QByteArray& rawPath) {
    const QByteArray lower = rawPath.toLower();
    return lower.contains("%2f") || lower.contains("%5c") || lower.contains("%00");
}

QString StorageModule::objectFile(const QString& dataDir, const QString& objectId) {
    if (dataDir.isEmpty() || !uuidPattern().match(objectId).hasMatch()) return {};
    return QDir(dataDir).filePath(QStringLiteral("storage/objects/%1/%2").arg(objectId.left(2), objectId));
}

void StorageModule::removeFiles(const QString& dataDir, const QStringList& objectIds) {
    for (const QString& id : objectIds) {
        const QString path = objectFile(dataDir, id);
        if (!path.isEmpty()) QFile::remove(path);
    }
}

ApiResponse StorageModule::handle(const ApiRequest& request, const QString& subPath) {
    if (m_config.dataDir.isEmpty()) return error(500, "InternalError", QStringLiteral("storage is not configured (data_dir)"));
    if (hasEncodedSeparator(request.rawPath)) return error(400, "InvalidKey", QStringLiteral("Invalid key: encoded separators are not allowed"));

    // object/public/<bucket>/<name> | object/authenticated/<bucket>/<name> | object/<bucket>[/<name>]
    if (!subPath.startsWith(QLatin1String("object/"))) return error(404, "NotFound", QStringLiteral("Route not found"));
    QString rest = subPath.mid(7);
    bool publicRoute = false;
    if (rest.startsWith(QLatin1String("public/"))) {
        publicRoute = true;
        rest = rest.mid(7);
    } else if (rest.startsWith(QLatin1String("authenticated/"))) {
        rest = rest.mid(14);
    }
    const qsizetype slash = rest.indexOf('/');
    const QString bucket = slash < 0 ? rest : rest.left(slash);
    const QString rawName = slash < 0 ? QString() : rest.mid(slash + 1);
    if (bucket.isEmpty()) return error(404, "NoSuchBucket", QStringLiteral("Bucket not found"));

    if (publicRoute) {
        if (request.method != "GET" && request.method != "HEAD") return error(405, "MethodNotAllowed", QStringLiteral("Method not allowed"));
        const auto name = normaliseName(rawName);
        if (!name) return error(400, "InvalidKey", QStringLiteral("Invalid key: %1").arg(rawName));
        return download(request, RequestIdentity{}, bucket, *name, true);
    }

    const RequestIdentity identity = RequestIdentity::resolve(request, m_config, QDateTime::currentSecsSinceEpoch());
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
    QByteArray bytes = request.body;
    if (contentType.toLower().startsWith("multipart/form-data")) {
        const auto form = parseForm(contentType, request.body);
        if (!form) return error(400, "InvalidRequest", QStringLiteral("The form must hold exactly one file"));
        bytes = form->bytes;
        contentType = form->contentType;
        if (!form->cacheControl.isEmpty()) cacheControl = form->cacheControl;
    }
    if (contentType.isEmpty()) contentType = "application/octet-stream";
    if (cacheControl.isEmpty()) cacheControl = "max-age=3600";
    else if (!cacheControl.contains('=')) cacheControl = "max-age=" + cacheControl;

    PgConnection& conn = connection();
    sweepRemovedObjects(conn);
    if (const PgResult begun = request_context::begin(conn, identity); !begun.ok) return beginFailure(begun);
    Transaction tx(conn);

    PgResult r = conn.exec("SELECT file_size_limit, allowed_mime_types FROM storage.buckets WHERE id = $1", {bucket.toUtf8()});
    if (!r.ok) return databaseFailure(r.error);
    if (r.rows.empty()) return error(404, "NoSuchBucket", QStringLiteral("Bucket not found"));
    if (const auto& limit = r.rows[0][0]; limit && bytes.size() > limit->toLongLong())
        return error(413, "EntityTooLarge", QStringLiteral("The object exceeded the maximum allowed size"));
    // A bucket of pictures holds pictures: what it serves is never taken for a page by a browser.
    if (!typeAllowed(contentType, mimeList(r.rows[0][1])))
        return error(415, "InvalidMimeType", QStringLiteral("mime type %1 is not supported").arg(QString::fromUtf8(baseType(contentType))));

    Json metadata = Json::object();
    metadata["eTag"] = ('"' + QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex() + '"').toStdString();
    metadata["size"] = bytes.size();
    metadata["mimetype"] = contentType.toStdString();
    metadata["cacheControl"] = cacheControl.toStdString();
    metadata["lastModified"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
    metadata["contentLength"] = bytes.size();
    metadata["httpStatusCode"] = 200;

    // Whether the row existed decides what a failed commit must undo on disk.
    r = conn.exec("SELECT id::text FROM storage.objects WHERE bucket_id = $1 AND name = $2", {bucket.toUtf8(), name.toUtf8()});
    const bool existed = r.ok && !r.rows.empty();
    const QByteArray sql = upsert
        ? "INSERT INTO storage.objects (bucket_id, name, owner, metadata) VALUES ($1, $2, auth.uid(), $3::jsonb) "
          "ON CONFLICT (bucket_id, name) DO UPDATE SET metadata = excluded.metadata, owner = excluded.owner, "
          "updated_at = now(), last_accessed_at = now() RETURNING id::text"
        : "INSERT INTO storage.objects (bucket_id, name, owner, metadata) VALUES ($1, $2, auth.uid(), $3::jsonb) RETURNING id::text";
    r = conn.exec(sql, {bucket.toUtf8(), name.toUtf8(), json::dump(metadata)});
    if (!r.ok) return databaseFailure(r.error);
    // A replacement whose existing row the caller may not update returns no row.
    if (r.rows.empty()) return error(403, "Unauthorized", QStringLiteral("new row violates row-level security policy"));
    const QString id = QString::fromUtf8(r.scalar().value_or(QByteArray()));

    const QString path = objectFile(m_config.dataDir, id);
    if (path.isEmpty() || !QDir().mkpath(QFileInfo(path).absolutePath()))
        return error(500, "InternalError", QStringLiteral("Cannot store the object"));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return error(500, "InternalError", QStringLiteral("Cannot store the object"));
    if (!tx.commit()) {
        if (!existed) QFile::remove(path);
        return error(500, "InternalError", QStringLiteral("Database error"));
    }
    Json body = Json::object();
    body["Key"] = (bucket + '/' + name).toStdString();
    body["Id"] = id.toStdString();
    return ApiResponse::json(200, body);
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
    // lookup (each under the reader's policies), and the end of the transaction.
    const std::vector<PgResult> results = conn.execPipeline(
        {{"BEGIN", {}, true},
         request_context::applyStatement(reader),
         {"SELECT b.public, b.allowed_mime_types, o.id::text, o.updated_at, "
          "CASE WHEN jsonb_typeof(o.metadata->'mimetype') = 'string' THEN o.metadata->>'mimetype' END, "
          "CASE WHEN jsonb_typeof(o.metadata->'cacheControl') = 'string' THEN o.metadata->>'cacheControl' END, "
          "CASE WHEN jsonb_typeof(o.metadata->'eTag') = 'string' THEN o.metadata->>'eTag' END "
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
    const auto allowedTypes = mimeList(r.rows[0][1]);
    if (!r.rows[0][2]) return error(404, "NoSuchKey", QStringLiteral("Object not found"));

    const QString id = QString::fromUtf8(r.rows[0][2].value_or(QByteArray()));
    QFile file(objectFile(m_config.dataDir, id));
    if (!file.open(QIODevice::ReadOnly)) return error(404, "NoSuchKey", QStringLiteral("Object not found"));

    ApiResponse response;
    response.status = 200;
    // Only a type the bucket accepts is served as such (an object stored before the bucket had its
    // list, or a list narrowed since, comes as plain bytes), and browsers must not guess another.
    // The stored metadata's text fields (a field of another type counts as missing).
    const QByteArray mime = headerValue(r.rows[0][4]);
    response.contentType = mime.isEmpty() || !typeAllowed(mime, allowedTypes) ? QByteArray("application/octet-stream") : mime;
    response.withHeader("X-Content-Type-Options", "nosniff");
    if (request.method != "HEAD") response.body = file.readAll();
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
    sweepRemovedObjects(conn);
    if (const PgResult begun = request_context::begin(conn, identity); !begun.ok) return beginFailure(begun);
    Transaction tx(conn);
    PgResult r = conn.exec("SELECT 1 FROM storage.buckets WHERE id = $1", {bucket.toUtf8()});
    if (!r.ok) return databaseFailure(r.error);
    if (r.rows.empty()) return error(404, "NoSuchBucket", QStringLiteral("Bucket not found"));
    // Row-level security leaves out what the caller may not remove, as the hosted service does.
    r = conn.exec("WITH gone AS (DELETE FROM storage.objects WHERE bucket_id = $1 "
                  "AND name IN (SELECT jsonb_array_elements_text($2::jsonb)) RETURNING *) "
                  "SELECT id::text, json_build_object('name', name, 'bucket_id', bucket_id, 'owner', owner, 'id', id, "
                  "'updated_at', updated_at, 'created_at', created_at, 'last_accessed_at', last_accessed_at, "
                  "'metadata', metadata)::text FROM gone ORDER BY name",
                  {bucket.toUtf8(), json::dump(names)});
    if (!r.ok) return databaseFailure(r.error);
    if (!tx.commit()) return error(500, "InternalError", QStringLiteral("Database error"));
    QStringList ids;
    Json out = Json::array();
    for (const auto& row : r.rows) {
        ids.append(QString::fromUtf8(row[0].value_or(QByteArray())));
        out.push_back(json::parse(row[1].value_or("{}")));
    }
    removeFiles(m_config.dataDir, ids);
    return ApiResponse::json(200, out);
}

void StorageModule::sweepRemovedObjects(PgConnection& conn) {
    // Rows removed by the database itself (a deleted deck takes its media along) leave their bytes
    // behind; the rows name them in storage.removed_objects until the files are gone.
    if (m_config.dataDir.isEmpty() || !conn.begin().ok) return;
    PgResult r = conn.exec("SELECT set_config('role', 'service_role', true)");
    if (r.ok) r = conn.exec("DELETE FROM storage.removed_objects RETURNING id::text");
    if (!r.ok || !conn.commit().ok) {
        conn.rollback();
        return;
    }
    QStringList ids;
    for (const auto& row : r.rows) ids.append(QString::fromUtf8(row[0].value_or(QByteArray())));
    removeFiles(m_config.dataDir, ids);
}
