// Operating the one-command local backend (backend/scripts/local-backend) as its user does: a
// backup made while a learner uploads, replaces and removes objects and a job is in flight, and
// restored into a new folder that runs beside the first; a database server killed, and one whose
// WAL disk filled up, each started again by local-backend without a hand; a backend that is not
// running backed up and restored too.
//
// The backup is held at its dump (a table it must read is locked) once it has taken its snapshot,
// and the learner's changes are made then: the backup must still hold every file the snapshot
// names, the replaced and removed ones included, while the running backend goes on with its own.

#include "fake_provider_server.h"
#include "owned_process.h"
#include "small_disk.h"
#include "worker_process.h"

#include "platform/json.h"
#include "services/generation_job_service.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include "test_main.h"

#include <memory>
#include <tuple>

#include <csignal>

namespace {

constexpr const char* kOpsBucket = "varnoquill-images";

QByteArray opsPicture() {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::darkMagenta);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Version `version` of the learner's object `object`: bytes of its own, 3 to 9 KiB.
QByteArray opsObject(int object, int version) {
    QByteArray data(3000 + 1000 * ((object + version) % 7), Qt::Uninitialized);
    for (qsizetype i = 0; i < data.size(); ++i) data[i] = char((i * 13 + object * 7 + version * 101) & 0xff);
    return data;
}

struct OpsReply {
    int status = 0;
    QByteArray body;
};

}  // namespace

class TestBackendOperations final : public QObject {
    Q_OBJECT

private:
    // One local-backend folder and the script serving it.
    struct Backend {
        QString folder;
        QProcess process;
        QByteArray output;
        int port = 0;
    };

    QTemporaryDir m_dir;
    FakeProviderServer m_providers;
    QNetworkAccessManager m_nam;
    Backend m_first;
    Backend m_restored;
    QProcess m_workers[2];
    std::unique_ptr<SmallDisk> m_walDisk;
    int m_connections = 0;

    static int freePort() {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
        return probe.serverPort();
    }

    static QHash<QString, QString> readValues(const QString& path) {
        QHash<QString, QString> values;
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) return values;
        for (const QByteArray& line : f.readAll().split('\n')) {
            const qsizetype eq = line.indexOf('=');
            if (eq > 0 && !line.startsWith('#')) values.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
        }
        return values;
    }
    static QString readText(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
    }

    QProcessEnvironment scriptEnvironment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TIVORN_BUILD_DIR"), QStringLiteral(TIVORN_TEST_BUILD_DIR));
        env.insert(QStringLiteral("OPENAI_API_KEY"), QStringLiteral("sk-operations-test"));
        env.insert(QStringLiteral("OPENAI_BASE_URL"), m_providers.baseUrl());
        return env;
    }

    const QByteArray& output(Backend& b) {
        b.output += b.process.readAll();
        return b.output;
    }

    // Starts local-backend on the folder and waits (bounded) until its gateway listens.
    bool serve(Backend& b, int firstPort) {
        b.output.clear();
        QProcessEnvironment env = scriptEnvironment();
        env.insert(QStringLiteral("TIVORN_BACKEND_PORT"), QString::number(firstPort));
        b.process.setProcessEnvironment(env);
        b.process.setProcessChannelMode(QProcess::MergedChannels);
        testsupport::endWithTestProgram(b.process);
        b.process.start(QStringLiteral("bash"), {QStringLiteral(TIVORN_LOCAL_BACKEND_SCRIPT), b.folder});
        for (int i = 0; i < 1500 && !output(b).contains("listening on"); ++i) {
            b.process.waitForReadyRead(200);
            if (b.process.state() == QProcess::NotRunning) break;
        }
        b.port = readValues(b.folder + QStringLiteral("/backend.conf")).value(QStringLiteral("port")).toInt();
        return output(b).contains("listening on");
    }
    void stopServing(Backend& b) {
        if (b.process.state() == QProcess::NotRunning) return;
        b.process.terminate();
        if (!b.process.waitForFinished(60000)) {
            b.process.kill();
            b.process.waitForFinished(5000);
        }
        output(b);
    }

    // local-backend with `args`, to its end: its exit code and everything it printed.
    std::pair<int, QByteArray> runScript(const QStringList& args) {
        QProcess p;
        p.setProcessEnvironment(scriptEnvironment());
        p.setProcessChannelMode(QProcess::MergedChannels);
        testsupport::endWithTestProgram(p);
        p.start(QStringLiteral("bash"), QStringList{QStringLiteral(TIVORN_LOCAL_BACKEND_SCRIPT)} + args);
        if (!p.waitForFinished(600000)) return {-1, p.readAll()};
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAll()};
    }

    // The folder's cluster (DIR/db may link to it).
    static QString clusterDir(const Backend& b) { return QFileInfo(b.folder + QStringLiteral("/db")).canonicalFilePath(); }

    // A new superuser connection to the folder's database (over TCP, with its generated password).
    QSqlDatabase database(const Backend& b) {
        const QString name = QStringLiteral("operations-%1").arg(++m_connections);
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(readText(clusterDir(b) + QStringLiteral("/port")).toInt());
        db.setDatabaseName(QStringLiteral("tivorn"));
        db.setUserName(QStringLiteral("postgres"));
        db.setPassword(readText(clusterDir(b) + QStringLiteral("/superuser.password")));
        db.open();
        return db;
    }
    QString value(const Backend& b, const QString& sql, const QVariantList& values = {}) {
        QString result;
        {
            QSqlDatabase db = database(b);
            QSqlQuery q(db);
            // Definitions cannot be prepared: a statement without values runs as it is.
            bool ran = false;
            if (values.isEmpty()) {
                ran = q.exec(sql);
            } else {
                q.prepare(sql);
                for (const QVariant& v : values) q.addBindValue(v);
                ran = q.exec();
            }
            if (!ran) qWarning("query failed: %s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
            else if (q.next()) result = q.value(0).toString();
        }
        const QString name = QStringLiteral("operations-%1").arg(m_connections);
        QSqlDatabase::database(name, false).close();
        QSqlDatabase::removeDatabase(name);
        return result;
    }

    OpsReply http(const Backend& b, const QByteArray& method, const QString& path, const QByteArray& key, const QByteArray& bearer = {},
                   const QByteArray& body = {}, const QByteArray& contentType = "application/json") {
        QNetworkRequest r{QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(b.port).arg(path))};
        if (!key.isEmpty()) r.setRawHeader("apikey", key);
        r.setRawHeader("Content-Type", contentType);
        if (!bearer.isEmpty()) r.setRawHeader("Authorization", "Bearer " + bearer);
        r.setRawHeader("Prefer", "return=representation");
        r.setTransferTimeout(60000);
        QNetworkReply* reply = m_nam.sendCustomRequest(r, method, body);
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        OpsReply out{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
        reply->deleteLater();
        return out;
    }
    QByteArray anonKey(const Backend& b) const {
        return readValues(b.folder + QStringLiteral("/backend.conf")).value(QStringLiteral("anon_key")).toUtf8();
    }
    QByteArray serviceKey(const Backend& b) const {
        return readValues(b.folder + QStringLiteral("/backend.conf")).value(QStringLiteral("service_role_key")).toUtf8();
    }
    // The account's access token, empty when it cannot sign in.
    QByteArray signIn(const Backend& b, const QString& email, const QString& password) {
        const OpsReply r = http(b, "POST", QStringLiteral("/auth/v1/token?grant_type=password"), anonKey(b), {},
                                 json::dump(Json{{"email", email.toStdString()}, {"password", password.toStdString()}}));
        if (r.status != 200) return {};
        const Json session = json::parse(r.body);
        return json::at(session, "access_token").is_string() ? QByteArray::fromStdString(json::at(session, "access_token").get<std::string>())
                                                              : QByteArray();
    }
    QByteArray learnerToken(const Backend& b) {
        const auto env = readValues(b.folder + QStringLiteral("/.env"));
        return signIn(b, env.value(QStringLiteral("DEMO_EMAIL")), env.value(QStringLiteral("DEMO_PASSWORD")));
    }
    QString learnerId(const Backend& b) {
        const auto env = readValues(b.folder + QStringLiteral("/.env"));
        return value(b, QStringLiteral("SELECT id::text FROM auth.users WHERE email = ?"), {env.value(QStringLiteral("DEMO_EMAIL"))});
    }

    OpsReply upload(const Backend& b, const QByteArray& token, const QString& name, const QByteArray& bytes) {
        return http(b, "PUT", QStringLiteral("/storage/v1/object/%1/%2").arg(QLatin1String(kOpsBucket), name), anonKey(b), token, bytes, "image/png");
    }
    OpsReply removeObject(const Backend& b, const QByteArray& token, const QString& name) {
        return http(b, "DELETE", QStringLiteral("/storage/v1/object/%1").arg(QLatin1String(kOpsBucket)), anonKey(b), token,
                    json::dump(Json{{"prefixes", Json::array({name.toStdString()})}}));
    }
    OpsReply download(const Backend& b, const QString& bucket, const QString& name) {
        return http(b, "GET", QStringLiteral("/storage/v1/object/authenticated/%1/%2").arg(bucket, name), serviceKey(b), serviceKey(b));
    }

    // Every object row of the folder's database is served whole: its size and, where the row has
    // one, its MD5 ETag. Returns the rows that are not, with why.
    QStringList objectsNotWhole(Backend& b) {
        QStringList wrong;
        QList<std::tuple<QString, QString, qint64, QString>> rows;
        {
            QSqlDatabase db = database(b);
            QSqlQuery q(db);
            if (!q.exec(QStringLiteral("SELECT bucket_id, name, coalesce((metadata->>'size')::bigint, -1), coalesce(metadata->>'eTag', '') "
                                       "FROM storage.objects ORDER BY bucket_id, name")))
                return {q.lastError().text()};
            while (q.next()) rows.append({q.value(0).toString(), q.value(1).toString(), q.value(2).toLongLong(), q.value(3).toString()});
        }
        QSqlDatabase::removeDatabase(QStringLiteral("operations-%1").arg(m_connections));
        if (rows.isEmpty()) return {QStringLiteral("no object rows at all")};
        for (const auto& [bucket, name, size, etag] : rows) {
            const OpsReply r = download(b, bucket, name);
            const QByteArray md5 = '"' + QCryptographicHash::hash(r.body, QCryptographicHash::Md5).toHex() + '"';
            if (r.status != 200) wrong << QStringLiteral("%1/%2: %3").arg(bucket, name).arg(r.status);
            else if (size >= 0 && r.body.size() != size) wrong << QStringLiteral("%1/%2: %3 of %4 bytes").arg(bucket, name).arg(r.body.size()).arg(size);
            else if (etag.startsWith('"') && md5.toLower() != etag.toUtf8().toLower()) wrong << QStringLiteral("%1/%2: other bytes").arg(bucket, name);
        }
        return wrong;
    }

    void startWorker(QProcess& worker, const Backend& b, const QString& id) {
        const auto conf = readValues(b.folder + QStringLiteral("/backend.conf"));
        const QStringList lines{QStringLiteral("OPENAI_API_KEY=sk-operations-test"), QStringLiteral("OPENAI_BASE_URL=") + m_providers.baseUrl(),
                                QStringLiteral("WORKER_POLL_MS=200"), QStringLiteral("WORKER_LEASE_SECONDS=3"), QStringLiteral("WORKER_ID=") + id,
                                QStringLiteral("SUPABASE_URL=http://127.0.0.1:%1").arg(b.port),
                                QStringLiteral("SUPABASE_SERVICE_ROLE_KEY=") + conf.value(QStringLiteral("service_role_key")),
                                QStringLiteral("DB_HOST=127.0.0.1"), QStringLiteral("DB_PORT=") + conf.value(QStringLiteral("db_port")),
                                QStringLiteral("DB_NAME=tivorn"), QStringLiteral("DB_USER=authenticator"),
                                QStringLiteral("DB_PASSWORD=") + conf.value(QStringLiteral("db_password"))};
        const QString path = m_dir.filePath(id + QStringLiteral(".env"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(lines.join('\n').toUtf8() + '\n');
        file.close();
        worker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        testsupport::endWithTestProgram(worker);
        worker.start(QStringLiteral(TIVORN_WORKER_BIN), {QStringLiteral("--config"), path});
        QVERIFY(worker.waitForStarted());
    }
    static void stopWorker(QProcess& worker) {
        if (worker.state() == QProcess::NotRunning) return;
        worker.terminate();
        if (!worker.waitForFinished(10000)) worker.kill();
        worker.waitForFinished(5000);
    }

    // A new deck of three cards with pictures queued by the demo learner; the job's id.
    QString queueDeckJob(const Backend& b, const QString& topic) {
        const Json row{{"user_id", learnerId(b).toStdString()}, {"request", testsupport::spanishPictureDeckJob(topic, 3)}};
        const OpsReply r = http(b, "POST", QStringLiteral("/rest/v1/generation_jobs?select=id"), anonKey(b), learnerToken(b), json::dump(row));
        if (r.status != 201) qWarning("queueing failed: %d %s", r.status, r.body.constData());
        const Json rows = json::parse(r.body);
        return rows.is_array() && !rows.empty() ? QString::fromStdString(json::at(rows.at(0), "id").get<std::string>()) : QString();
    }
    QString jobStatus(const Backend& b, const QString& id) {
        return value(b, QStringLiteral("SELECT status FROM public.generation_jobs WHERE id = ?"), {id});
    }
    QString balance(const Backend& b) {
        return value(b, QStringLiteral("SELECT raw_user_meta_data->>'balance_tokens' FROM auth.users WHERE id = ?::uuid"), {learnerId(b)});
    }

private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        // The database server (run as another user when root starts the script) passes through.
        QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                                                QFileDevice::ExeOther);
        QVERIFY(m_providers.start());
        Json cards = Json::array();
        for (int i = 1; i <= 3; ++i)
            cards.push_back(Json{{"question", QStringLiteral("q%1").arg(i)}, {"answer", QStringLiteral("a%1").arg(i)},
                                 {"image_prompt", QStringLiteral("picture %1").arg(i)}});
        m_providers.serve(QStringLiteral("/chat/completions"), FakeProviderServer::chatCompletionJson(Json{{"cards", cards}}));
        m_providers.serve(QStringLiteral("/images/generations"), FakeProviderServer::imageB64(opsPicture()));
        m_first.folder = m_dir.filePath(QStringLiteral("first"));
        m_restored.folder = m_dir.filePath(QStringLiteral("restored"));
        QVERIFY2(serve(m_first, freePort()), output(m_first).constData());
        // The demo learner may have decks made by the backend, and edits a deck of her own.
        QVERIFY(!learnerId(m_first).isEmpty());
        value(m_first, QStringLiteral("UPDATE auth.users SET raw_app_meta_data = raw_app_meta_data || '{\"allow_backend_generation\": true}', "
                                      "raw_user_meta_data = raw_user_meta_data || '{\"balance_tokens\": 100}' WHERE id = ?::uuid RETURNING id"),
              {learnerId(m_first)});
        value(m_first, QStringLiteral("INSERT INTO public.decks (id, topic, language, answer_language, owner_id, visibility, card_count) "
                                      "VALUES ('ops-deck', 'Operations', 'Spanish', 'English', ?, 'private', 0) RETURNING id"),
              {learnerId(m_first)});
    }

    void cleanup() {
        for (QProcess& w : m_workers) stopWorker(w);
    }

    void cleanupTestCase() {
        for (QProcess& w : m_workers) stopWorker(w);
        stopServing(m_restored);
        stopServing(m_first);
        m_walDisk.reset();
    }

    void aBackupWhileServingRestoresIntoAFolderOfItsOwn() {
        Backend& a = m_first;
        const QByteArray token = learnerToken(a);
        QVERIFY(!token.isEmpty());
        // Four objects of the learner before the backup.
        const auto name = [](int object) { return QStringLiteral("decks/ops-deck/object-%1.png").arg(object); };
        for (int object = 0; object < 4; ++object) QCOMPARE(upload(a, token, name(object), opsObject(object, 1)).status, 200);

        // A job in flight: its worker waits for the provider's text.
        const QString chat = QStringLiteral("/chat/completions");
        const qsizetype chats = m_providers.requestsTo(chat).size();
        m_providers.hold(chat);
        auto released = qScopeGuard([&] { m_providers.release(chat); });
        const QString before = balance(a);
        startWorker(m_workers[0], a, QStringLiteral("ops-first"));
        const QString job = queueDeckJob(a, QStringLiteral("Backed up while running"));
        QVERIFY(!job.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(m_providers.requestsTo(chat).size(), chats + 1, 60000);
        QCOMPARE(jobStatus(a, job), QStringLiteral("running"));

        // The backup is held at its dump once it has its snapshot: a table it must read is locked.
        QSqlDatabase gate = database(a);
        {
            QSqlQuery q(gate);
            QVERIFY(q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS public.ops_backup_gate (n int)")));
            QVERIFY(gate.transaction());
            QVERIFY(q.exec(QStringLiteral("LOCK TABLE public.ops_backup_gate IN ACCESS EXCLUSIVE MODE")));
        }
        const QString backupDir = m_dir.filePath(QStringLiteral("backup"));
        QProcess backup;
        backup.setProcessEnvironment(scriptEnvironment());
        backup.setProcessChannelMode(QProcess::MergedChannels);
        testsupport::endWithTestProgram(backup);
        backup.start(QStringLiteral("bash"), {QStringLiteral(TIVORN_LOCAL_BACKEND_SCRIPT), QStringLiteral("backup"), backupDir, a.folder});
        QTRY_COMPARE_WITH_TIMEOUT(value(a, QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'pg_dump' "
                                                          "AND wait_event_type = 'Lock'")),
                                  QStringLiteral("1"), 60000);
        // After the snapshot: two objects replaced, one removed, one new.
        for (int object : {0, 1}) QCOMPARE(upload(a, token, name(object), opsObject(object, 2)).status, 200);
        QCOMPARE(removeObject(a, token, name(2)).status, 200);
        QCOMPARE(upload(a, token, name(4), opsObject(4, 1)).status, 200);
        // The files the snapshot names stay while the backup runs (listed for a later sweep).
        QCOMPARE(value(a, QStringLiteral("SELECT count(*) FROM storage.removed_files")), QStringLiteral("3"));
        QVERIFY(gate.commit());
        gate.close();
        QVERIFY(backup.waitForFinished(300000));
        const QByteArray backupOutput = backup.readAll();
        QVERIFY2(backup.exitCode() == 0 && backupOutput.contains("backup done"), backupOutput.constData());
        QCOMPARE(QFile(backupDir).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());

        // The running backend goes on: its job completes; the freed files stay listed after its
        // next write, for the grace period (a day by default).
        m_providers.release(chat);
        released.dismiss();
        QTRY_COMPARE_WITH_TIMEOUT(jobStatus(a, job), QStringLiteral("completed"), 60000);
        QCOMPARE(upload(a, token, name(5), opsObject(5, 1)).status, 200);
        QCOMPARE(value(a, QStringLiteral("SELECT count(*) FROM storage.removed_files")), QStringLiteral("3"));

        // The restore: a folder, cluster, storage id and port of its own; the first one untouched.
        const QString firstId = readText(a.folder + QStringLiteral("/data/storage/database-id"));
        const auto [restoreCode, restoreOutput] = runScript({QStringLiteral("restore"), backupDir, m_restored.folder});
        QVERIFY2(restoreCode == 0, restoreOutput.constData());
        // Into a folder that is not empty, never.
        const auto [again, againOutput] = runScript({QStringLiteral("restore"), backupDir, m_restored.folder});
        QVERIFY(again != 0 && againOutput.contains("not empty"));
        Backend& b = m_restored;
        // As if the first folder's configuration were copied over it: every start writes its own
        // data folder back.
        {
            QFile conf(b.folder + QStringLiteral("/backend.conf"));
            QVERIFY(conf.open(QIODevice::Append));
            conf.write("data_dir=" + QFile::encodeName(a.folder) + "/data\n");
        }
        QVERIFY2(serve(b, freePort()), output(b).constData());
        QVERIFY(b.port > 0 && b.port != a.port);
        QCOMPARE(readValues(b.folder + QStringLiteral("/backend.conf")).value(QStringLiteral("data_dir")), b.folder + QStringLiteral("/data"));
        QVERIFY(clusterDir(b) != clusterDir(a));
        const QString restoredId = readText(b.folder + QStringLiteral("/data/storage/database-id"));
        QVERIFY(!restoredId.isEmpty() && restoredId != firstId);
        QCOMPARE(value(b, QStringLiteral("SELECT id::text FROM storage.data_folder")), restoredId);
        QCOMPARE(readText(a.folder + QStringLiteral("/data/storage/database-id")), firstId);

        // Every account signs in, with its password as it was.
        const auto env = readValues(b.folder + QStringLiteral("/.env"));
        QCOMPARE(env.value(QStringLiteral("DEMO_PASSWORD")), readValues(a.folder + QStringLiteral("/.env")).value(QStringLiteral("DEMO_PASSWORD")));
        QVERIFY(!signIn(b, env.value(QStringLiteral("DEMO_EMAIL")), env.value(QStringLiteral("DEMO_PASSWORD"))).isEmpty());
        QVERIFY(!signIn(b, env.value(QStringLiteral("OWNER_EMAIL")), env.value(QStringLiteral("OWNER_PASSWORD"))).isEmpty());
        QCOMPARE(value(b, QStringLiteral("SELECT count(*) FROM auth.users")), value(a, QStringLiteral("SELECT count(*) FROM auth.users")));

        // Its objects are those of the snapshot, each whole.
        for (int object : {0, 1, 2, 3}) {
            const OpsReply r = download(b, QLatin1String(kOpsBucket), name(object));
            QCOMPARE(r.status, 200);
            QVERIFY2(r.body == opsObject(object, 1), qPrintable(name(object)));
        }
        QCOMPARE(download(b, QLatin1String(kOpsBucket), name(4)).status, 400);  // {"statusCode":"404"}
        const QStringList restoredWrong = objectsNotWhole(b);
        QVERIFY2(restoredWrong.isEmpty(), qPrintable(restoredWrong.join(QStringLiteral("; "))));

        // The job in flight at the backup is taken over there once its lease has run out, and
        // completes once, charged once.
        QCOMPARE(jobStatus(b, job), QStringLiteral("running"));
        startWorker(m_workers[1], b, QStringLiteral("ops-restored"));
        QTRY_COMPARE_WITH_TIMEOUT(jobStatus(b, job), QStringLiteral("completed"), 90000);
        QCOMPARE(value(b, QStringLiteral("SELECT count(*) || ' ' || bool_or(refunded) FROM private.generation_job_charges WHERE job_id = ?"), {job}),
                 QStringLiteral("1 false"));
        const qint64 tokens = value(b, QStringLiteral("SELECT tokens FROM private.generation_job_charges WHERE job_id = ?"), {job}).toLongLong();
        QVERIFY(tokens > 0);
        QCOMPARE(balance(b).toLongLong(), before.toLongLong() - tokens);
        QCOMPARE(value(b, QStringLiteral("SELECT count(*) FROM public.decks WHERE topic = 'Backed up while running'")), QStringLiteral("1"));

        // The running backend lost no file.
        for (int object : {0, 1}) QVERIFY(download(a, QLatin1String(kOpsBucket), name(object)).body == opsObject(object, 2));
        QVERIFY(download(a, QLatin1String(kOpsBucket), name(4)).body == opsObject(4, 1));
        const QStringList firstWrong = objectsNotWhole(a);
        QVERIFY2(firstWrong.isEmpty(), qPrintable(firstWrong.join(QStringLiteral("; "))));
        QCOMPARE(balance(a).toLongLong(), before.toLongLong() - tokens);
        stopServing(b);
    }

    // The database server killed outright: local-backend starts it again on its port, and the
    // gateway and the worker serve again by themselves.
    void aKilledDatabaseIsStartedAgain() {
        Backend& a = m_first;
        startWorker(m_workers[0], a, QStringLiteral("ops-killed"));
        QCOMPARE(http(a, "GET", QStringLiteral("/rest/v1/decks?select=id&limit=1"), anonKey(a)).status, 200);
        const qint64 postmaster = readText(clusterDir(a) + QStringLiteral("/data/postmaster.pid")).section('\n', 0, 0).toLongLong();
        QVERIFY(postmaster > 1);
        output(a);
        const qsizetype seen = a.output.size();
        QCOMPARE(::kill(pid_t(postmaster), SIGKILL), 0);
        QTRY_VERIFY2_WITH_TIMEOUT(output(a).mid(seen).contains("local-backend: the database runs again"), output(a).mid(seen).constData(), 30000);
        QVERIFY(output(a).mid(seen).contains("local-backend: the database stopped: "));
        QTRY_COMPARE_WITH_TIMEOUT(http(a, "GET", QStringLiteral("/rest/v1/decks?select=id&limit=1"), anonKey(a)).status, 200, 30000);
        // As soon as the data API answers, the first sign-in is served too: the auth threads open
        // again the sessions the crash ended before they use them.
        QVERIFY(!learnerToken(a).isEmpty());
        const QString job = queueDeckJob(a, QStringLiteral("After the database came back"));
        QVERIFY(!job.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(jobStatus(a, job), QStringLiteral("completed"), 60000);
        QCOMPARE(a.process.state(), QProcess::Running);
    }

    // The WAL on a small disk of its own, filled until the server PANICs and its recovery cannot
    // write: the data API answers 503 meanwhile, and once the disk has room again local-backend
    // has the database back without a hand.
    void aFullWalDiskComesBackWithoutAHand() {
        Backend& a = m_first;
        const QString wal = clusterDir(a) + QStringLiteral("/data/pg_wal");
        const QString mount = m_dir.filePath(QStringLiteral("wal-disk"));
        {
            SmallDisk probe(m_dir.filePath(QStringLiteral("probe")), 1024 * 1024);
            if (!probe.mounted()) QSKIP(qPrintable(probe.error()));
        }
        stopServing(a);
        QVERIFY(a.output.contains("local-backend: stopped"));
        m_walDisk = std::make_unique<SmallDisk>(mount, qint64(160) * 1024 * 1024);
        QVERIFY(m_walDisk->mounted());
        QCOMPARE(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), wal, mount + QStringLiteral("/pg_wal")}), 0);
        QVERIFY(QDir(wal).removeRecursively());
        QVERIFY(QFile::link(mount + QStringLiteral("/pg_wal"), wal));
        QVERIFY2(serve(a, freePort()), output(a).constData());
        QCOMPARE(http(a, "GET", QStringLiteral("/rest/v1/decks?select=id&limit=1"), anonKey(a)).status, 200);

        output(a);
        const qsizetype seen = a.output.size();
        QVERIFY(m_walDisk->leaveRoom(512 * 1024));
        // WAL the disk has no room for.
        value(a, QStringLiteral("CREATE TABLE public.ops_wal_fill AS SELECT repeat(md5(g::text), 30) AS t FROM generate_series(1, 300000) g"));
        QTRY_VERIFY2_WITH_TIMEOUT(output(a).mid(seen).contains("local-backend: the database stopped: PANIC"), output(a).mid(seen).constData(), 60000);
        QTRY_VERIFY2_WITH_TIMEOUT(output(a).mid(seen).contains("local-backend: the database did not start"), output(a).mid(seen).constData(), 60000);
        QCOMPARE(http(a, "GET", QStringLiteral("/rest/v1/decks?select=id&limit=1"), anonKey(a)).status, 503);

        QVERIFY(QFile::remove(mount + QStringLiteral("/filler")));
        QTRY_COMPARE_WITH_TIMEOUT(http(a, "GET", QStringLiteral("/rest/v1/decks?select=id&limit=1"), anonKey(a)).status, 200, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(output(a).mid(seen).contains("local-backend: the database runs again"), 30000);
        QCOMPARE(a.process.state(), QProcess::Running);
        // Nothing of the write that filled the disk was made.
        QCOMPARE(value(a, QStringLiteral("SELECT to_regclass('public.ops_wal_fill') IS NULL")), QStringLiteral("true"));
    }

    // A backend that is not running is backed up too: its database is started for the backup
    // and stopped again, and the backup restores.
    void aStoppedBackendIsBackedUp() {
        Backend& a = m_first;
        stopServing(a);
        QVERIFY(a.output.contains("local-backend: stopped"));
        const QString backupDir = m_dir.filePath(QStringLiteral("stopped-backup"));
        const auto [code, said] = runScript({QStringLiteral("backup"), backupDir, a.folder});
        QVERIFY2(code == 0 && said.contains("backup done"), said.constData());
        QVERIFY(!QFileInfo::exists(clusterDir(a) + QStringLiteral("/data/postmaster.pid")));
        // Never into a backup that exists.
        const auto [again, againSaid] = runScript({QStringLiteral("backup"), backupDir, a.folder});
        QVERIFY2(again != 0 && againSaid.contains("not empty"), againSaid.constData());
        const QString folder = m_dir.filePath(QStringLiteral("restored-from-stopped"));
        const auto [restored, restoreSaid] = runScript({QStringLiteral("restore"), backupDir, folder});
        QVERIFY2(restored == 0, restoreSaid.constData());
        QCOMPARE(readValues(folder + QStringLiteral("/backend.conf")).value(QStringLiteral("data_dir")), folder + QStringLiteral("/data"));
        QVERIFY(!QFileInfo::exists(QFileInfo(folder + QStringLiteral("/db")).canonicalFilePath() + QStringLiteral("/data/postmaster.pid")));
    }
    // A backup records each stored file's size and SHA-256, and the schema's last migration. A
    // restore checks every file before it makes anything: one cut short or changed in place fails
    // it, naming the first such file, and leaves nothing; a backup whose schema has a migration
    // this build lacks (a newer build's) is refused, naming the migration it needs. A backup made
    // before these were recorded restores as before, its files unchecked.
    void aDamagedOrNewerBackupIsRefused() {
        Backend& a = m_first;
        stopServing(a);
        const QString backupDir = m_dir.filePath(QStringLiteral("checked-backup"));
        const auto [code, said] = runScript({QStringLiteral("backup"), backupDir, a.folder});
        QVERIFY2(code == 0, said.constData());
        const QHash<QString, QString> info = readValues(backupDir + QStringLiteral("/backup.info"));
        const QStringList migrations = QDir(QFileInfo(QStringLiteral(TIVORN_LOCAL_BACKEND_SCRIPT)).absolutePath() + QStringLiteral("/../schema/migrations"))
                                           .entryList({QStringLiteral("*.sql")}, QDir::Files, QDir::Name);
        QVERIFY(!migrations.isEmpty());
        QCOMPARE(info.value(QStringLiteral("migration")), migrations.last());
        const QStringList manifest = readText(backupDir + QStringLiteral("/files.manifest")).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(manifest.size(), info.value(QStringLiteral("files")).toInt());
        QVERIFY2(manifest.size() >= 3, qPrintable(manifest.join('\n')));
        const auto fileOf = [&](const QString& backup, int line) { return backup + QStringLiteral("/storage/objects/") + manifest[line].section(' ', 2); };
        for (int line : {0, int(manifest.size()) - 1}) {
            QFile stored(fileOf(backupDir, line));
            QVERIFY(stored.open(QIODevice::ReadOnly));
            const QByteArray bytes = stored.readAll();
            QCOMPARE(manifest[line].section(' ', 0, 1),
                     QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()) + ' ' + QString::number(bytes.size()));
        }

        const auto copied = [&](const QString& name) {
            const QString copy = m_dir.filePath(name);
            return QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), backupDir, copy}) == 0 ? copy : QString();
        };
        const auto restored = [&](const QString& backup) {
            const QString folder = backup + QStringLiteral("-restored");
            auto [restoreCode, restoreSaid] = runScript({QStringLiteral("restore"), backup, folder});
            return std::make_tuple(restoreCode, restoreSaid, QFileInfo::exists(folder));
        };
        // Two files cut short: the first of them is named.
        const QString cut = copied(QStringLiteral("cut-backup"));
        QVERIFY(!cut.isEmpty());
        QVERIFY(QFile::resize(fileOf(cut, 1), 100));
        QVERIFY(QFile::resize(fileOf(cut, 2), 1));
        auto [cutCode, cutSaid, cutLeft] = restored(cut);
        const QByteArray named = "storage/objects/" + manifest[1].section(' ', 2).toUtf8() + " holds 100 bytes, the backup recorded " +
                                 manifest[1].section(' ', 1, 1).toUtf8();
        QVERIFY2(cutCode != 0 && cutSaid.contains(named) && !cutSaid.contains(manifest[2].section(' ', 2).toUtf8()), cutSaid.constData());
        QVERIFY2(cutSaid.contains("the restore failed; nothing of") && !cutLeft, cutSaid.constData());
        // A byte changed in place, the size kept.
        const QString changed = copied(QStringLiteral("changed-backup"));
        QFile file(fileOf(changed, 0));
        QVERIFY(file.open(QIODevice::ReadWrite));
        const char first = file.read(1).at(0);
        QVERIFY(file.seek(0) && file.write(QByteArray(1, char(first ^ 1))) == 1);
        file.close();
        auto [changedCode, changedSaid, changedLeft] = restored(changed);
        QVERIFY2(changedCode != 0 && !changedLeft &&
                     changedSaid.contains(manifest[0].section(' ', 2).toUtf8() + " does not match the checksum the backup recorded"),
                 changedSaid.constData());
        // A schema newer than this build's.
        const QString newer = copied(QStringLiteral("newer-backup"));
        QFile newerInfo(newer + QStringLiteral("/backup.info"));
        QVERIFY(newerInfo.open(QIODevice::ReadOnly));
        QByteArray infoText = newerInfo.readAll();
        newerInfo.close();
        infoText.replace("migration=" + migrations.last().toUtf8(), "migration=9990_from_a_newer_build.sql");
        QVERIFY(newerInfo.open(QIODevice::WriteOnly | QIODevice::Truncate) && newerInfo.write(infoText) == infoText.size());
        newerInfo.close();
        auto [newerCode, newerSaid, newerLeft] = restored(newer);
        QVERIFY2(newerCode != 0 && !newerLeft && newerSaid.contains("restore it with a build that has migration 9990_from_a_newer_build.sql"),
                 newerSaid.constData());
        // Made before sizes, checksums and the migration were recorded.
        const QString older = copied(QStringLiteral("older-backup"));
        QVERIFY(QFile::remove(older + QStringLiteral("/files.manifest")));
        infoText.replace("migration=9990_from_a_newer_build.sql\n", "");
        QFile olderInfo(older + QStringLiteral("/backup.info"));
        QVERIFY(olderInfo.open(QIODevice::WriteOnly | QIODevice::Truncate) && olderInfo.write(infoText) == infoText.size());
        olderInfo.close();
        auto [olderCode, olderSaid, olderLeft] = restored(older);
        QVERIFY2(olderCode == 0 && olderLeft && olderSaid.contains("restored unchecked"), olderSaid.constData());
    }
};

TIVORN_TEST_GUILESS_MAIN(TestBackendOperations)
#include "test_backend_operations.moc"
