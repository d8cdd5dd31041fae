// Stored objects across a crash of the gateway. A hold at the database's commit (the fixture's
// advisory lock) stops an upload or a removal after its file work and before its commit; the
// gateway is killed there (SIGKILL) and its transaction either never commits or commits without
// it, and the gateway is started again. Every object is then one whole version (the one before
// or the new one, its bytes matching its row's size and ETag) and no file is left that no row
// names. A download while a replacement waits for its commit reads the earlier version whole,
// and objects stored by id (before file versions) are still served, replaced and kept. A start
// of a second gateway on the same database and folder while an upload waits for its commit
// leaves that upload's files be; what no upload in flight holds, it removes. On a full disk (a
// small file system mounted under the data folder) an upload that does not fit whole is refused
// (507) and leaves neither a row nor a file. The storage folder carries its database's id: a
// gateway given a folder of another id refuses to start, names the folder and removes nothing.
// A database that is down or refuses for lack of room answers storage 503, as it answers the data
// API, never 500. Every file listed as freed goes at the next sweep, however many. A stored file
// that is damaged (cut short, grown, gone) answers 500 and one that cannot be opened 503, each
// with a line in the log naming the object, never a short 200 or a 404.

#include "gateway_fixture.h"
#include "gateway_http.h"
#include "small_disk.h"
#include "storage_module.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTest>
#include "test_main.h"
#include <QUuid>

#include <QtEndian>

#include <algorithm>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr const char* kStorageCrashBucket = "crash-objects";

// Version `seq` of object `object` in the rounds under load: its size changes with every version.
QByteArray storageCrashVersion(int object, int seq) {
    return storedBytes(seq % 2 ? 5011 : 2011, char(object * 37 + seq * 11));
}

// The lock an upload of `version` holds until its transaction ends (its first 64 bits).
qint64 storageCrashVersionLock(const QString& version) {
    return qFromBigEndian<qint64>(QUuid(version).toRfc4122().constData());
}

}  // namespace

class TestStorageCrash final : public QObject {
    Q_OBJECT

private:
    GatewayFixture m_gateway;
    QSqlDatabase m_sql;     // the superuser's queries (the cluster takes few connections)
    QSqlDatabase m_holder;  // holds the fixture's commit lock while a case stops a write

    QList<QByteArray> serviceHeaders() const {
        return {"apikey: " + m_gateway.serviceRoleKey().toUtf8(), "Authorization: Bearer " + m_gateway.serviceRoleKey().toUtf8()};
    }
    quint16 port() const { return quint16(m_gateway.url().port()); }

    // The request as it goes on the wire, to a socket left open for its reply.
    QByteArray uploadRequest(const QString& name, const QByteArray& bytes, bool upsert) const {
        QList<QByteArray> headers = serviceHeaders();
        headers << "Content-Type: application/octet-stream";
        if (upsert) headers << "x-upsert: true";
        return rawRequestHead("POST", "/storage/v1/object/" + QByteArray(kStorageCrashBucket) + '/' + name.toUtf8(), headers, bytes.size()) +
               bytes;
    }
    QByteArray removeRequest(const QString& name) const {
        const QByteArray body = json::dump(Json{{"prefixes", Json::array({name.toStdString()})}});
        QList<QByteArray> headers = serviceHeaders();
        headers << "Content-Type: application/json";
        return rawRequestHead("DELETE", "/storage/v1/object/" + QByteArray(kStorageCrashBucket), headers, body.size()) + body;
    }

    RawReply send(const QByteArray& request) {
        QTcpSocket socket;
        if (!openRaw(socket, port())) return {};
        socket.write(request);
        return readRawReply(socket);
    }
    RawReply download(const QString& name) {
        return send(rawRequestHead("GET", "/storage/v1/object/public/" + QByteArray(kStorageCrashBucket) + '/' + name.toUtf8(), {}, -1));
    }

    // The first column of the first row of a superuser query; invalid when none or on failure.
    QVariant superValue(const QString& sql, const QVariantList& values = {}) {
        QSqlQuery q(m_sql);
        if (!q.prepare(sql)) return {};
        for (const QVariant& v : values) q.addBindValue(v);
        return q.exec() && q.next() ? q.value(0) : QVariant();
    }
    bool superExec(const QString& sql, const QVariantList& values = {}) {
        QSqlQuery q(m_sql);
        // Definitions cannot be prepared: a statement without values runs as it is.
        if (values.isEmpty()) return q.exec(sql);
        if (!q.prepare(sql)) return false;
        for (const QVariant& v : values) q.addBindValue(v);
        return q.exec();
    }

    // The gateway's database session waiting at the commit hold; 0 when none is.
    qint64 heldSession() {
        return superValue(QStringLiteral("SELECT coalesce(max(pid), 0) FROM pg_stat_activity WHERE application_name = 'tivorn-backend' "
                                         "AND wait_event_type = 'Lock' AND wait_event = 'advisory'"))
            .toLongLong();
    }
    bool sessionAlive(qint64 pid) {
        return superValue(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE pid = ?"), {pid}).toInt() > 0;
    }
    bool holdCommits(bool on) {
        QSqlQuery q(m_holder);
        return q.exec(on ? QStringLiteral("SELECT pg_advisory_lock(7307)") : QStringLiteral("SELECT pg_advisory_unlock(7307)"));
    }

    // The files under the objects folder, and the files the rows name.
    QStringList filesOnDisk() const {
        QStringList out;
        QDirIterator it(QDir(m_gateway.dataDir()).filePath(QStringLiteral("storage/objects")), QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            out << it.fileName();
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    QStringList namedFiles() {
        QSqlQuery q(m_sql);
        QStringList out;
        if (q.exec(QStringLiteral("SELECT id::text || coalesce('.' || version::text, '') FROM storage.objects")))
            while (q.next()) out << q.value(0).toString();
        std::sort(out.begin(), out.end());
        return out;
    }

    // The object is `expected` throughout: its row's size and ETag, and the bytes and ETag served
    // (no row and nothing served when `expected` is null).
    void checkObject(const QString& name, const QByteArray& expected) {
        const QVariant metadata =
            superValue(QStringLiteral("SELECT metadata::text FROM storage.objects WHERE bucket_id = ? AND name = ?"), {kStorageCrashBucket, name});
        const RawReply served = download(name);
        if (expected.isNull()) {
            QVERIFY(!metadata.isValid());
            QVERIFY2(served.body.contains("\"statusCode\":\"404\""), served.body.constData());
            return;
        }
        QVERIFY(metadata.isValid());
        const Json row = json::parse(metadata.toByteArray());
        QCOMPARE(json::at(row, "size").get<qint64>(), qint64(expected.size()));
        QCOMPARE(QByteArray::fromStdString(json::at(row, "eTag").get<std::string>()), storedETag(expected));
        QCOMPARE(served.status, 200);
        QCOMPARE(served.body.size(), expected.size());
        QVERIFY(served.body == expected);
        QCOMPARE(served.header("etag"), storedETag(expected));
    }

private slots:
    void initTestCase() {
        // Freed files go at once here: what is on disk is what the rows name after every step.
        QVERIFY2(m_gateway.start({QStringLiteral(TIVORN_STORAGE_CRASH_FIXTURE)}, {QStringLiteral("freed_file_grace=0")}),
                 qPrintable(m_gateway.error()));
        m_sql = m_gateway.cluster().connect();
        m_holder = m_gateway.cluster().connect();
        QVERIFY(m_sql.isOpen() && m_holder.isOpen());
    }

    void cleanupTestCase() {
        m_sql = QSqlDatabase();
        m_holder = QSqlDatabase();
        m_gateway.stop();
    }

    void stopBetweenFileAndCommit_data() {
        QTest::addColumn<QByteArray>("step");     // "insert", "replace" or "remove"
        QTest::addColumn<bool>("commits");        // the database commits after the gateway died
        QTest::addColumn<QByteArray>("expected"); // "earlier", "new" or "none"
        QTest::newRow("first upload, never committed") << QByteArray("insert") << false << QByteArray("none");
        QTest::newRow("first upload, committed") << QByteArray("insert") << true << QByteArray("new");
        QTest::newRow("replacement, never committed") << QByteArray("replace") << false << QByteArray("earlier");
        QTest::newRow("replacement, committed") << QByteArray("replace") << true << QByteArray("new");
        QTest::newRow("removal, never committed") << QByteArray("remove") << false << QByteArray("earlier");
        QTest::newRow("removal, committed") << QByteArray("remove") << true << QByteArray("none");
    }

    void stopBetweenFileAndCommit() {
        QFETCH(QByteArray, step);
        QFETCH(bool, commits);
        QFETCH(QByteArray, expected);
        const QString name = QStringLiteral("crash/%1-%2.bin").arg(QString::fromLatin1(step), commits ? QStringLiteral("kept") : QStringLiteral("lost"));
        const QByteArray earlier = storedBytes(2011, 'e');
        const QByteArray newer = storedBytes(5011, 'n');
        if (step != "insert") QCOMPARE(send(uploadRequest(name, earlier, false)).status, 200);

        QVERIFY(holdCommits(true));
        QTcpSocket client;
        QVERIFY(openRaw(client, port()));
        client.write(step == "remove" ? removeRequest(name) : uploadRequest(name, newer, step == "replace"));
        client.flush();
        QTRY_VERIFY_WITH_TIMEOUT(heldSession() != 0, 30000);
        const qint64 session = heldSession();
        m_gateway.killGateway();
        if (!commits) QVERIFY(superValue(QStringLiteral("SELECT pg_terminate_backend(?)"), {session}).toBool());
        QVERIFY(holdCommits(false));
        QTRY_VERIFY_WITH_TIMEOUT(!sessionAlive(session), 30000);
        QVERIFY2(m_gateway.restartGateway(), qPrintable(m_gateway.error()));

        checkObject(name, expected == "earlier" ? earlier : expected == "new" ? newer : QByteArray());
        QCOMPARE(filesOnDisk(), namedFiles());
    }

    void aDownloadDuringAReplacementReadsOneVersion() {
        const QString name = QStringLiteral("crash/read-while-replaced.bin");
        const QByteArray earlier = storedBytes(2011, 'r');
        const QByteArray newer = storedBytes(5011, 's');
        QCOMPARE(send(uploadRequest(name, earlier, false)).status, 200);

        QVERIFY(holdCommits(true));
        QTcpSocket writer;
        QVERIFY(openRaw(writer, port()));
        writer.write(uploadRequest(name, newer, true));
        writer.flush();
        QTRY_VERIFY_WITH_TIMEOUT(heldSession() != 0, 30000);
        // The new bytes are written, the row not yet switched: readers get the earlier version.
        checkObject(name, earlier);
        QVERIFY(holdCommits(false));
        QCOMPARE(readRawReply(writer).status, 200);
        checkObject(name, newer);
        // The earlier file went with the commit.
        QCOMPARE(filesOnDisk(), namedFiles());
    }

    void objectsStayWholeWhenTheGatewayDiesDuringReplacements() {
        // Eight clients replace 32 objects (each client its own four, one write at a time) while
        // four others read them, the gateway is killed while they write and started again. Every
        // read of an object already stored is one whole version (its bytes match the ETag sent
        // with them), and after the restart each object is the version last acknowledged or the
        // one on its way when the gateway died.
        constexpr int kClients = 8;
        constexpr int kObjects = 32;
        for (int round = 0; round < 4; ++round) {
            QNetworkAccessManager nam;
            std::vector<int> acked(kObjects, -1);
            std::vector<int> sent(kObjects, -1);
            int acks = 0;
            int inFlight = 0;
            bool stopping = false;
            const auto objectName = [round](int object) { return QStringLiteral("rounds/%1/%2.bin").arg(round).arg(object); };
            std::function<void(int, int)> write = [&](int client, int n) {
                if (stopping) return;
                const int object = client + kClients * (n % (kObjects / kClients));
                const int seq = ++sent[object];
                QNetworkRequest request(QUrl(m_gateway.url().toString() + "/storage/v1/object/" + kStorageCrashBucket + '/' + objectName(object)));
                request.setRawHeader("apikey", m_gateway.serviceRoleKey().toUtf8());
                request.setRawHeader("Authorization", "Bearer " + m_gateway.serviceRoleKey().toUtf8());
                request.setRawHeader("x-upsert", "true");
                request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/octet-stream"));
                QNetworkReply* reply = nam.post(request, storageCrashVersion(object, seq));
                ++inFlight;
                connect(reply, &QNetworkReply::finished, this, [&, reply, client, n, object, seq] {
                    --inFlight;
                    reply->deleteLater();
                    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) return;
                    acked[object] = seq;
                    ++acks;
                    write(client, n + 1);
                });
            };
            QStringList readFaults;
            int reads = 0;
            std::function<void(int)> read = [&](int reader) {
                if (stopping) return;
                const int object = (reader * 7 + reads++) % kObjects;
                const bool stored = acked[object] >= 0;
                QNetworkReply* reply =
                    nam.get(QNetworkRequest(QUrl(m_gateway.url().toString() + "/storage/v1/object/public/" + kStorageCrashBucket + '/' + objectName(object))));
                ++inFlight;
                connect(reply, &QNetworkReply::finished, this, [&, reply, reader, object, stored] {
                    --inFlight;
                    reply->deleteLater();
                    if (stopping) return;  // the gateway may be gone
                    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                    const QByteArray body = reply->readAll();
                    if (status == 200 && reply->rawHeader("ETag") != storedETag(body))
                        readFaults << QStringLiteral("%1: %2 bytes served with the ETag of others").arg(objectName(object)).arg(body.size());
                    else if (status != 200 && stored)
                        readFaults << QStringLiteral("%1: answered %2 (%3)").arg(objectName(object)).arg(status).arg(QString::fromUtf8(body));
                    read(reader);
                });
            };
            // A case that ends early leaves no reply to call back into what is gone.
            const auto ended = qScopeGuard([&] {
                stopping = true;
                for (QNetworkReply* reply : nam.findChildren<QNetworkReply*>()) {
                    QObject::disconnect(reply, nullptr, this, nullptr);
                    reply->abort();
                }
            });
            for (int client = 0; client < kClients; ++client) write(client, 0);
            for (int reader = 0; reader < 4; ++reader) read(reader);
            QTRY_VERIFY_WITH_TIMEOUT(acks >= 2 * kObjects + 5 * round, 120000);
            stopping = true;
            m_gateway.killGateway();
            QTRY_VERIFY_WITH_TIMEOUT(inFlight == 0, 30000);
            // The killed gateway's sessions end (committing or not) before it starts again.
            QTRY_VERIFY_WITH_TIMEOUT(superValue(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'tivorn-backend'")).toInt() == 0,
                                     30000);
            QVERIFY2(m_gateway.restartGateway(), qPrintable(m_gateway.error()));
            QVERIFY2(readFaults.isEmpty(), qPrintable(readFaults.join('\n')));
            QVERIFY(reads > 0);

            for (int object = 0; object < kObjects; ++object) {
                const QString name = objectName(object);
                const QVariant metadata = superValue(QStringLiteral("SELECT metadata::text FROM storage.objects WHERE bucket_id = ? AND name = ?"),
                                                     {kStorageCrashBucket, name});
                if (!metadata.isValid()) {
                    QCOMPARE(acked[object], -1);
                    continue;
                }
                const QByteArray tag = QByteArray::fromStdString(json::at(json::parse(metadata.toByteArray()), "eTag").get<std::string>());
                int seq = -1;
                for (const int candidate : {acked[object], sent[object]})
                    if (candidate >= 0 && tag == storedETag(storageCrashVersion(object, candidate))) seq = candidate;
                QVERIFY2(seq >= 0, qPrintable(QStringLiteral("%1: the row is neither the acknowledged version nor the one on its way").arg(name)));
                checkObject(name, storageCrashVersion(object, seq));
                if (QTest::currentTestFailed()) return;
            }
            QCOMPARE(filesOnDisk(), namedFiles());
        }
    }

    // A replacement waits for its commit while another gateway starts on the same database and
    // folder: that start leaves the new file (which the row names from the commit on), so the
    // object is the new version once the commit is made, and the earlier file goes then.
    void aStartDuringAReplacementKeepsItsFile() {
        const QString name = QStringLiteral("crash/start-while-replaced.bin");
        const QByteArray earlier = storedBytes(2011, 'a');
        const QByteArray newer = storedBytes(5011, 'b');
        QCOMPARE(send(uploadRequest(name, earlier, false)).status, 200);

        QVERIFY(holdCommits(true));
        auto released = qScopeGuard([this] { holdCommits(false); });
        QTcpSocket writer;
        QVERIFY(openRaw(writer, port()));
        writer.write(uploadRequest(name, newer, true));
        writer.flush();
        QTRY_VERIFY_WITH_TIMEOUT(heldSession() != 0, 30000);
        QCOMPARE(filesOnDisk().size(), namedFiles().size() + 1);

        GatewayFixture second(m_gateway.cluster());
        QVERIFY2(second.start({}, {QStringLiteral("data_dir=") + m_gateway.dataDir()}), qPrintable(second.error()));
        second.stop();
        QVERIFY(holdCommits(false));
        released.dismiss();
        QCOMPARE(readRawReply(writer).status, 200);
        checkObject(name, newer);
        QCOMPARE(filesOnDisk(), namedFiles());
    }

    // What a start removes from the data folder and what it leaves: files of a write that holds
    // its version's lock (an upload in flight in another server), kept uploads a server holds.
    void aStartRemovesWhatNoWriteHolds_data() {
        QTest::addColumn<QByteArray>("kind");  // "version", "temporary", "stray", "upload" or "backup" (a version)
        QTest::addColumn<bool>("held");
        QTest::newRow("a version no row names") << QByteArray("version") << false;
        QTest::newRow("a version an upload in flight writes") << QByteArray("version") << true;
        QTest::newRow("a temporary file of a write cut off") << QByteArray("temporary") << false;
        QTest::newRow("a temporary file of a write in flight") << QByteArray("temporary") << true;
        QTest::newRow("a file of another name") << QByteArray("stray") << false;
        QTest::newRow("an upload kept by a server that stopped") << QByteArray("upload") << false;
        QTest::newRow("an upload kept by a running server") << QByteArray("upload") << true;
        QTest::newRow("a version no row names while a backup runs") << QByteArray("backup") << true;
    }
    void aStartRemovesWhatNoWriteHolds() {
        QFETCH(QByteArray, kind);
        QFETCH(bool, held);
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString version = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QDir data(m_gateway.dataDir());
        QString path;
        if (kind == "upload") path = data.filePath(QStringLiteral("storage/uploads/upload-") + version);
        else if (kind == "stray") path = data.filePath(QStringLiteral("storage/objects/%1/notes.txt").arg(id.left(2)));
        else
            path = data.filePath(QStringLiteral("storage/objects/%1/%2.%3%4")
                                     .arg(id.left(2), id, version, kind == "temporary" ? QStringLiteral(".Xk3pQa") : QString()));
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        const auto removed = qScopeGuard([&] {
            file.close();
            QFile::remove(path);
        });
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write("partial"), qint64(7));
        file.flush();
        // The holds: the version's lock in a database session, the file's lock, or a backup's
        // hold on all removals.
        if (held && kind == "upload") QCOMPARE(::flock(file.handle(), LOCK_EX | LOCK_NB), 0);
        if (held && kind == "backup") QVERIFY(superExec(QStringLiteral("SELECT storage.pause_file_removals()")));
        if (held && kind != "upload" && kind != "backup")
            QVERIFY(superValue(QStringLiteral("SELECT true FROM (SELECT pg_advisory_lock(?::bigint)) AS held"), {storageCrashVersionLock(version)}).toBool());
        const auto unlock = qScopeGuard([&] {
            if (held && kind == "backup") superExec(QStringLiteral("SELECT storage.resume_file_removals()"));
            else if (held && kind != "upload") superValue(QStringLiteral("SELECT pg_advisory_unlock(?::bigint)"), {storageCrashVersionLock(version)});
        });

        m_gateway.killGateway();
        QVERIFY2(m_gateway.restartGateway(), qPrintable(m_gateway.error()));
        QCOMPARE(QFileInfo::exists(path), held);
    }

    // An upload that the disk has room for only in part, sent plainly or as a form (whose file is
    // copied out of the kept body, so the copy is what does not fit), and one that fits.
    void aFullDiskRefusesWhatDoesNotFit_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("room");  // bytes free on the disk when the upload starts
        QTest::addColumn<bool>("form");
        QTest::addColumn<bool>("fits");
        QTest::addRow("8 KiB, no room") << 8192 << 0 << false << false;
        QTest::addRow("1 MiB, its last piece does not fit") << 1024 * 1024 << 1024 * 1024 - 12 * 1024 << false << false;
        QTest::addRow("a form whose copy does not fit") << 96 * 1024 << 160 * 1024 << true << false;
        QTest::addRow("1 MiB with room") << 1024 * 1024 << 2 * 1024 * 1024 << false << true;
        QTest::addRow("a form with room") << 96 * 1024 << 400 * 1024 << true << true;
    }
    void aFullDiskRefusesWhatDoesNotFit() {
        QFETCH(int, size);
        QFETCH(int, room);
        QFETCH(bool, form);
        QFETCH(bool, fits);
        // The storage folder (kept bodies and objects, one file system) on a small disk of its own.
        const QString storage = QDir(m_gateway.dataDir()).filePath(QStringLiteral("storage"));
        SmallDisk disk(storage, 4 * 1024 * 1024);
        if (!disk.mounted()) QSKIP(qPrintable(disk.error()));
        QVERIFY(disk.leaveRoom(room));

        const QString name = QStringLiteral("full-disk/%1.bin").arg(QTest::currentDataTag()).replace(' ', '-');
        const QByteArray bytes = storedBytes(size, 'f');
        QByteArray request;
        if (form) {
            const QByteArray body = "--part\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n"
                                    "Content-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--part--\r\n";
            request = rawRequestHead("POST", "/storage/v1/object/" + QByteArray(kStorageCrashBucket) + '/' + name.toUtf8(),
                                       serviceHeaders() << "Content-Type: multipart/form-data; boundary=part", body.size()) + body;
        } else {
            request = uploadRequest(name, bytes, false);
        }
        const RawReply reply = send(request);
        if (fits) {
            QCOMPARE(reply.status, 200);
            checkObject(name, bytes);
            const QString file = superValue(QStringLiteral("SELECT id::text || '.' || version::text FROM storage.objects "
                                                           "WHERE bucket_id = ? AND name = ?"),
                                            {kStorageCrashBucket, name})
                                     .toString();
            QCOMPARE(filesOnDisk(), QStringList{file});
            // Gone again before its disk goes.
            QCOMPARE(send(removeRequest(name)).status, 200);
            return;
        }
        QCOMPARE(reply.status, 507);
        QVERIFY2(reply.body.contains("not enough space"), reply.body.constData());
        checkObject(name, QByteArray());
        // Nothing of it stays: no object's file, no kept body.
        QCOMPARE(filesOnDisk(), QStringList());
        QTRY_COMPARE_WITH_TIMEOUT(QDir(storage + QStringLiteral("/uploads")).entryList(QDir::Files | QDir::Hidden), QStringList(), 30000);
    }

    // The folder took the database's id at the first start. Given to a database of another id (a
    // restored copy of it, or the folder of another), the gateway refuses to start, says which
    // folder and why, and removes nothing from it; with the ids matching again it starts and sweeps.
    void aGatewayRefusesAnotherDatabasesFolder_data() {
        QTest::addColumn<bool>("databaseChanged");  // else the folder's id was written over
        QTest::addRow("the database carries another id") << true;
        QTest::addRow("the folder carries another id") << false;
    }
    void aGatewayRefusesAnotherDatabasesFolder() {
        QFETCH(bool, databaseChanged);
        const QString ours = superValue(QStringLiteral("SELECT id::text FROM storage.data_folder")).toString();
        QVERIFY(!ours.isEmpty());
        const QString idFile = QDir(m_gateway.dataDir()).filePath(QStringLiteral("storage/database-id"));
        const auto readId = [&] {
            QFile f(idFile);
            return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
        };
        QCOMPARE(readId(), ours);
        // A file no row names: a start in a folder of this database removes it.
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString stray = QDir(m_gateway.dataDir()).filePath(
            QStringLiteral("storage/objects/%1/%2.%3").arg(id.left(2), id, QUuid::createUuid().toString(QUuid::WithoutBraces)));
        QVERIFY(QDir().mkpath(QFileInfo(stray).absolutePath()));
        {
            QFile f(stray);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write("kept") == 4);
        }
        const QString other = QUuid::createUuid().toString(QUuid::WithoutBraces);
        m_gateway.killGateway();
        const auto restore = [&] {
            superExec(QStringLiteral("UPDATE storage.data_folder SET id = ?::uuid"), {ours});
            QFile f(idFile);
            if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(ours.toUtf8() + '\n');
        };
        auto restored = qScopeGuard(restore);
        if (databaseChanged) {
            QVERIFY(superExec(QStringLiteral("UPDATE storage.data_folder SET id = ?::uuid"), {other}));
        } else {
            QFile f(idFile);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(other.toUtf8() + '\n');
        }
        QVERIFY(!m_gateway.restartGateway());
        const QString error = m_gateway.error();
        QVERIFY2(error.contains(QDir(m_gateway.dataDir()).filePath(QStringLiteral("storage"))) && error.contains(QStringLiteral("another database")),
                 qPrintable(error));
        QVERIFY2(error.contains(databaseChanged ? ours : other), qPrintable(error));
        QVERIFY(QFileInfo::exists(stray));
        QCOMPARE(readId(), databaseChanged ? ours : other);
        // Nor does a sweep asked for directly touch the folder.
        const PgLogin login{QStringLiteral("127.0.0.1"), m_gateway.cluster().port(), m_gateway.cluster().dbname(),
                            m_gateway.cluster().authenticatorUser(), m_gateway.cluster().authenticatorPassword()};
        QVERIFY(!StorageModule::removeUnnamedFiles(PgConnection::forThread(login, 0), m_gateway.dataDir(), 0));
        QVERIFY(QFileInfo::exists(stray));

        restore();
        restored.dismiss();
        QVERIFY2(m_gateway.restartGateway(), qPrintable(m_gateway.error()));
        QVERIFY(!QFileInfo::exists(stray));
        QCOMPARE(filesOnDisk(), namedFiles());
    }

    // The database is out of reach (its login refused, its sessions ended) or refuses a write for
    // lack of room, at the statement or at the commit: storage answers 503 with the database's
    // words, as the data API does at the same moment, and nothing of the write stays.
    void aDatabaseDownOrFullAnswers503_data() {
        QTest::addColumn<QString>("cause");
        QTest::addRow("the database is out of reach") << QStringLiteral("down");
        QTest::addRow("no room for a row") << QStringLiteral("statement");
        QTest::addRow("no room at the commit") << QStringLiteral("commit");
        QTest::addRow("a statement ended as the database stops") << QStringLiteral("ended");
    }
    void aDatabaseDownOrFullAnswers503() {
        QFETCH(QString, cause);
        const QString name = QStringLiteral("unavailable/%1.bin").arg(cause);
        const QByteArray kept = storedBytes(2011, 'u');
        QCOMPARE(send(uploadRequest(name, kept, false)).status, 200);
        const QStringList filesBefore = filesOnDisk();
        if (cause == QLatin1String("ended")) {
            statementsEndedAnswer503(name);
            checkObject(name, kept);
            QCOMPARE(filesOnDisk(), filesBefore);
            QCOMPARE(send(removeRequest(name)).status, 200);
            return;
        }
        const auto undoCause = [this] {
            superExec(QStringLiteral("ALTER ROLE authenticator CONNECTION LIMIT -1"));
            superExec(QStringLiteral("DROP TRIGGER IF EXISTS storage_crash_no_room ON storage.objects"));
        };
        auto undo = qScopeGuard(undoCause);
        if (cause == QLatin1String("down")) {
            QVERIFY(superExec(QStringLiteral("ALTER ROLE authenticator CONNECTION LIMIT 0")));
            // A session whose start was already past the limit's check when the limit changed comes up
            // after the first round of ends: each poll ends what is there before counting.
            const auto sessionsLeft = [this] {
                superValue(QStringLiteral("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = 'authenticator'"));
                return superValue(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE usename = 'authenticator'")).toInt();
            };
            QTRY_COMPARE_WITH_TIMEOUT(sessionsLeft(), 0, 30000);
        } else {
            QVERIFY(superExec(QStringLiteral("CREATE OR REPLACE FUNCTION public.storage_crash_no_room() RETURNS trigger LANGUAGE plpgsql AS $$ "
                                             "BEGIN RAISE EXCEPTION 'could not extend file: No space left on device' USING ERRCODE = '53100'; END $$")));
            QVERIFY(superExec(cause == QLatin1String("commit")
                                  ? QStringLiteral("CREATE CONSTRAINT TRIGGER storage_crash_no_room AFTER INSERT OR UPDATE OR DELETE ON storage.objects "
                                                   "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION public.storage_crash_no_room()")
                                  : QStringLiteral("CREATE TRIGGER storage_crash_no_room BEFORE INSERT OR UPDATE OR DELETE ON storage.objects "
                                                   "FOR EACH ROW EXECUTE FUNCTION public.storage_crash_no_room()")));
        }
        // The database's own words: a session it ended, or the login it refuses.
        const auto databaseWords = [](const QString& message) {
            return message.contains(QLatin1String("terminating connection")) || message.contains(QLatin1String("too many connections"));
        };
        QList<QByteArray> requests{uploadRequest(name, storedBytes(5011, 'v'), true), uploadRequest(name + QStringLiteral(".new"), kept, false),
                                   removeRequest(name)};
        if (cause == QLatin1String("down")) {
            // The data API first, on sessions the database has just ended (one per gateway
            // thread), then on logins it refuses: 503 throughout.
            for (int i = 0; i < 8; ++i) {
                const RawReply rest = send(rawRequestHead("GET", "/rest/v1/decks?select=id", serviceHeaders(), -1));
                QVERIFY2(rest.status == 503, rest.body.constData());
            }
            requests << rawRequestHead("GET", "/storage/v1/object/public/" + QByteArray(kStorageCrashBucket) + '/' + name.toUtf8(), {}, -1);
        }
        // Each twice: the first may meet a session the database has just ended.
        for (int round = 0; round < 2; ++round) {
            for (const QByteArray& request : requests) {
                const RawReply reply = send(request);
                QCOMPARE(reply.status, 503);
                const Json body = json::parse(reply.body);
                QCOMPARE(QByteArray::fromStdString(json::at(body, "statusCode").get<std::string>()), QByteArray("503"));
                const QString message = QString::fromStdString(json::at(body, "message").get<std::string>());
                if (cause != QLatin1String("down")) {
                    QCOMPARE(message, QStringLiteral("could not extend file: No space left on device"));
                    continue;
                }
                QVERIFY2(databaseWords(message), qPrintable(message));
                // The data API answers the same at the same moment.
                const RawReply rest = send(rawRequestHead("GET", "/rest/v1/decks?select=id", serviceHeaders(), -1));
                QCOMPARE(rest.status, 503);
                const QString restMessage = QString::fromStdString(json::at(json::parse(rest.body), "message").get<std::string>());
                QVERIFY2(databaseWords(restMessage), qPrintable(restMessage));
            }
        }
        undoCause();
        undo.dismiss();
        checkObject(name, kept);
        checkObject(name + QStringLiteral(".new"), QByteArray());
        QCOMPARE(filesOnDisk(), filesBefore);
        QCOMPARE(send(removeRequest(name)).status, 200);
    }

    // A statement of a replacement and one of the data API, each ended by the database while it
    // runs (as a stop or a crash of the server ends them): both answer 503.
    void statementsEndedAnswer503(const QString& name) {
        QVERIFY(superExec(QStringLiteral("CREATE OR REPLACE FUNCTION public.storage_crash_wait() RETURNS trigger LANGUAGE plpgsql AS $$ "
                                         "BEGIN PERFORM pg_sleep(60); RETURN NEW; END $$")));
        QVERIFY(superExec(QStringLiteral("CREATE TRIGGER storage_crash_wait BEFORE UPDATE ON storage.objects "
                                         "FOR EACH ROW EXECUTE FUNCTION public.storage_crash_wait()")));
        QVERIFY(superExec(QStringLiteral("CREATE OR REPLACE FUNCTION public.storage_crash_wait_rpc() RETURNS int LANGUAGE sql AS "
                                         "'SELECT 1 FROM pg_sleep(60)'")));
        QVERIFY(superExec(QStringLiteral("GRANT EXECUTE ON FUNCTION public.storage_crash_wait_rpc() TO service_role")));
        const auto dropped = qScopeGuard([this] { superExec(QStringLiteral("DROP TRIGGER IF EXISTS storage_crash_wait ON storage.objects")); });
        const QByteArray rpc = rawRequestHead("POST", "/rest/v1/rpc/storage_crash_wait_rpc", serviceHeaders() << "Content-Type: application/json", 2) + "{}";
        for (const QByteArray& request : {uploadRequest(name, storedBytes(5011, 'w'), true), rpc}) {
            // The data API finds a new function once its schema snapshot is older than 2 s.
            if (request == rpc) QTest::qWait(2100);
            QTcpSocket socket;
            QVERIFY(openRaw(socket, port()));
            socket.write(request);
            socket.flush();
            const auto sleeping = [this] {
                return superValue(QStringLiteral("SELECT coalesce(max(pid), 0) FROM pg_stat_activity "
                                                 "WHERE usename = 'authenticator' AND wait_event = 'PgSleep'"))
                    .toLongLong();
            };
            QTRY_VERIFY_WITH_TIMEOUT(sleeping() != 0, 30000);
            const qint64 pid = sleeping();
            QVERIFY(superValue(QStringLiteral("SELECT pg_terminate_backend(?)"), {pid}).toBool());
            const RawReply reply = readRawReply(socket);
            QVERIFY2(reply.status == 503, reply.body.constData());
            QVERIFY2(reply.body.contains("terminating connection"), reply.body.constData());
        }
    }

    // More files listed as freed than one round of the sweep takes (the media of a whole account):
    // the sweep after one write removes them all.
    void theSweepTakesEveryFreedFile() {
        const QDir data(m_gateway.dataDir());
        QStringList paths;
        Json names = Json::array();
        for (int i = 0; i < 1500; ++i) {
            const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            const QString name = id + '.' + QUuid::createUuid().toString(QUuid::WithoutBraces);
            const QString path = data.filePath(QStringLiteral("storage/objects/%1/%2").arg(id.left(2), name));
            QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write("freed") == 5);
            paths << path;
            names.push_back(name.toStdString());
        }
        QVERIFY(superExec(QStringLiteral("INSERT INTO storage.removed_files (file) SELECT jsonb_array_elements_text(?::jsonb)"),
                          {QString::fromUtf8(json::dump(names))}));
        const QString name = QStringLiteral("sweep/after-many.bin");
        QCOMPARE(send(uploadRequest(name, storedBytes(2011, 's'), false)).status, 200);
        QCOMPARE(superValue(QStringLiteral("SELECT count(*) FROM storage.removed_files")).toInt(), 0);
        QCOMPARE(std::count_if(paths.begin(), paths.end(), [](const QString& p) { return QFileInfo::exists(p); }), 0);
        QCOMPARE(send(removeRequest(name)).status, 200);
    }

    // A file that is not what its row records is never served as the object: cut short or grown
    // (a whole or a ranged read) or gone, it answers 500; one that cannot be opened (a link that
    // loops) answers 503. Each before any header of a 200 goes out, with a log line naming the object.
    void aDamagedFileIsNeverServed_data() {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("logged");
        QTest::newRow("cut short") << QStringLiteral("cut") << QByteArray() << 500 << QByteArray("its file holds 100 bytes, its row records 3000");
        QTest::newRow("cut short, a range within it") << QStringLiteral("cut") << QByteArray("bytes=0-9") << 500
                                                     << QByteArray("its file holds 100 bytes, its row records 3000");
        QTest::newRow("grown") << QStringLiteral("grown") << QByteArray() << 500 << QByteArray("its file holds 3001 bytes, its row records 3000");
        QTest::newRow("gone") << QStringLiteral("gone") << QByteArray() << 500 << QByteArray("its file is missing");
        QTest::newRow("cannot be opened") << QStringLiteral("loop") << QByteArray() << 503 << QByteArray("its file cannot be read");
    }
    void aDamagedFileIsNeverServed() {
        QFETCH(QString, damage);
        QFETCH(QByteArray, range);
        QFETCH(int, status);
        QFETCH(QByteArray, logged);
        const QString name = QStringLiteral("damaged/%1.bin").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
        QCOMPARE(send(uploadRequest(name, storedBytes(3000, 'd'), false)).status, 200);
        const QString stored =
            superValue(QStringLiteral("SELECT id::text || '.' || version::text FROM storage.objects WHERE bucket_id = ? AND name = ?"), {kStorageCrashBucket, name})
                .toString();
        const QString path = QDir(m_gateway.dataDir()).filePath(QStringLiteral("storage/objects/%1/%2").arg(stored.left(2), stored));
        QVERIFY(QFileInfo::exists(path));
        if (damage == QLatin1String("cut")) QVERIFY(QFile::resize(path, 100));
        if (damage == QLatin1String("grown")) QVERIFY(QFile::resize(path, 3001));
        if (damage != QLatin1String("cut") && damage != QLatin1String("grown")) QVERIFY(QFile::remove(path));
        if (damage == QLatin1String("loop")) QVERIFY(QFile::link(path, path));
        const qsizetype logBefore = m_gateway.log().size();
        QList<QByteArray> headers;
        if (!range.isEmpty()) headers << "Range: " + range;
        const RawReply served =
            send(rawRequestHead("GET", "/storage/v1/object/public/" + QByteArray(kStorageCrashBucket) + '/' + name.toUtf8(), headers, -1));
        QCOMPARE(served.status, status);
        QVERIFY2(served.body.contains("\"statusCode\":\"" + QByteArray::number(status) + '"'), served.body.constData());
        const QByteArray line = "stored object " + QByteArray(kStorageCrashBucket) + '/' + name.toUtf8() + ": " + logged;
        QTRY_VERIFY2_WITH_TIMEOUT(m_gateway.log().mid(logBefore).contains(line), qPrintable(QString::fromUtf8(m_gateway.log().mid(logBefore))), 5000);
        QFile::remove(path);
        QCOMPARE(send(removeRequest(name)).status, 200);
    }

    void objectsStoredByIdAreServedReplacedAndKept() {
        // Objects a data folder of an earlier version holds: the file named by the row's id.
        const QString dir = QDir(m_gateway.dataDir()).filePath(QStringLiteral("storage/objects"));
        const auto storeById = [&](const QString& name, const QByteArray& bytes) {
            const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            QVERIFY(QDir().mkpath(dir + '/' + id.left(2)));
            QFile file(dir + '/' + id.left(2) + '/' + id);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(bytes), qint64(bytes.size()));
            file.close();
            const Json metadata{{"eTag", storedETag(bytes).toStdString()}, {"size", bytes.size()}, {"mimetype", "application/octet-stream"}};
            QVERIFY(superExec(QStringLiteral("INSERT INTO storage.objects (id, bucket_id, name, metadata) VALUES (?::uuid, ?, ?, ?::jsonb)"),
                              {id, kStorageCrashBucket, name, QString::fromUtf8(json::dump(metadata))}));
        };
        const QByteArray kept = storedBytes(3000, 'k');
        const QByteArray older = storedBytes(2011, 'o');
        const QByteArray newer = storedBytes(5011, 'p');
        storeById(QStringLiteral("legacy/kept.bin"), kept);
        storeById(QStringLiteral("legacy/replaced.bin"), older);
        checkObject(QStringLiteral("legacy/kept.bin"), kept);
        checkObject(QStringLiteral("legacy/replaced.bin"), older);

        QCOMPARE(send(uploadRequest(QStringLiteral("legacy/replaced.bin"), newer, true)).status, 200);
        checkObject(QStringLiteral("legacy/replaced.bin"), newer);
        QCOMPARE(filesOnDisk(), namedFiles());

        // A start keeps every file a row names, by id or by version.
        m_gateway.killGateway();
        QVERIFY2(m_gateway.restartGateway(), qPrintable(m_gateway.error()));
        checkObject(QStringLiteral("legacy/kept.bin"), kept);
        checkObject(QStringLiteral("legacy/replaced.bin"), newer);
        QCOMPARE(filesOnDisk(), namedFiles());
    }
};

TIVORN_TEST_GUILESS_MAIN(TestStorageCrash)
#include "test_storage_crash.moc"
