// Files outlive the rows that freed them. A file a replacement or a removal frees stays for the
// grace period (freed_file_grace), through the sweeps that follow writes, and goes once the grace
// has passed without another write; a start leaves a file no row names while it is younger than
// the grace and removes an older one. So another copy of the database that is behind finds every
// file its rows name: a streaming replica that had not received a replacement, promoted after its
// primary was killed, serves the object whole in its earlier version from the same folder (and
// after its gateway's restart), and a backup made by hand (a dump, a replacement, then a copy of
// the folder) restores every object whole.

#include "gateway_fixture.h"
#include "gateway_http.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"
#include <QUuid>

#include <utime.h>

namespace {

constexpr const char* kFreedBucket = "freed-files";

RawReply freedSend(const GatewayFixture& gateway, const QByteArray& request) {
    QTcpSocket socket;
    if (!openRaw(socket, quint16(gateway.url().port()))) return {};
    socket.write(request);
    return readRawReply(socket);
}

QList<QByteArray> freedService(const GatewayFixture& gateway) {
    return {"apikey: " + gateway.serviceRoleKey().toUtf8(), "Authorization: Bearer " + gateway.serviceRoleKey().toUtf8()};
}

int freedUpload(const GatewayFixture& gateway, const QString& name, const QByteArray& bytes) {
    QList<QByteArray> headers = freedService(gateway);
    headers << "Content-Type: application/octet-stream" << "x-upsert: true";
    return freedSend(gateway, rawRequestHead("POST", "/storage/v1/object/" + QByteArray(kFreedBucket) + '/' + name.toUtf8(), headers, bytes.size()) + bytes)
        .status;
}

int freedRemove(const GatewayFixture& gateway, const QString& name) {
    const QByteArray body = json::dump(Json{{"prefixes", Json::array({name.toStdString()})}});
    QList<QByteArray> headers = freedService(gateway);
    headers << "Content-Type: application/json";
    return freedSend(gateway, rawRequestHead("DELETE", "/storage/v1/object/" + QByteArray(kFreedBucket), headers, body.size()) + body).status;
}

// The object is served whole as `expected`: status, bytes and ETag.
void freedServed(const GatewayFixture& gateway, const QString& name, const QByteArray& expected) {
    const RawReply served = freedSend(gateway, rawRequestHead("GET", "/storage/v1/object/public/" + QByteArray(kFreedBucket) + '/' + name.toUtf8(), {}, -1));
    QVERIFY2(served.status == 200, served.body.left(200).constData());
    QCOMPARE(served.body.size(), expected.size());
    QVERIFY(served.body == expected);
    QCOMPARE(served.header("etag"), storedETag(expected));
}

// Where the file of the object's row is, in `dataDir` (empty when there is no row).
QString freedRowFile(GatewayFixture& gateway, const QString& dataDir, const QString& name) {
    const QString file = gateway.value(QStringLiteral("SELECT id::text || coalesce('.' || version::text, '') FROM storage.objects "
                                                      "WHERE bucket_id = ? AND name = ?"),
                                       {kFreedBucket, name})
                             .toString();
    return file.isEmpty() ? QString() : QDir(dataDir).filePath(QStringLiteral("storage/objects/%1/%2").arg(file.left(2), file));
}

// The files rows name that are not in `dataDir`.
QStringList freedMissing(GatewayFixture& gateway, const QString& dataDir) {
    QStringList missing;
    QSqlDatabase db = gateway.cluster().connect();
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT id::text || coalesce('.' || version::text, '') FROM storage.objects"))) return {QStringLiteral("no rows read")};
    while (q.next()) {
        const QString file = q.value(0).toString();
        if (!QFileInfo::exists(QDir(dataDir).filePath(QStringLiteral("storage/objects/%1/%2").arg(file.left(2), file)))) missing << file;
    }
    return missing;
}

bool freedBucket(GatewayFixture& gateway) {
    return gateway.exec(QStringLiteral("INSERT INTO storage.buckets (id, name, public) VALUES ('freed-files', 'freed-files', true)"));
}

// A program of the database server's, run to its end with the superuser's password; its error
// output when it failed, else empty.
QString freedRunProgram(const QString& program, const QStringList& args, const PgCluster& cluster) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PGPASSWORD"), cluster.superuserPassword());
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("/usr/lib/postgresql/15/bin/") + program, args);
    if (!p.waitForFinished(120000)) return program + QStringLiteral(" did not finish");
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return program + ": " + QString::fromUtf8(p.readAllStandardError());
    return {};
}

// The library that shifts a process's wall clock (Debian's libfaketime), or empty when missing.
QString freedFakeTimeLibrary() {
    for (const QString& arch : QDir(QStringLiteral("/usr/lib")).entryList({QStringLiteral("*-linux-gnu*")}, QDir::Dirs)) {
        const QString path = QStringLiteral("/usr/lib/%1/faketime/libfaketime.so.1").arg(arch);
        if (QFile::exists(path)) return path;
    }
    return {};
}

QStringList freedLogin(const PgCluster& cluster) {
    return {QStringLiteral("-h"), cluster.host(), QStringLiteral("-p"), QString::number(cluster.port()), QStringLiteral("-U"), cluster.superuser()};
}

}  // namespace

class TestFreedFiles final : public QObject {
    Q_OBJECT

private:
    // A short grace, so a case sees it pass: long enough for the checks made within it.
    static constexpr int kGraceSeconds = 15;
    GatewayFixture m_gateway;

private slots:
    void initTestCase() {
        QVERIFY2(m_gateway.start({}, {QStringLiteral("freed_file_grace=%1").arg(kGraceSeconds)}), qPrintable(m_gateway.error()));
        QVERIFY2(freedBucket(m_gateway), qPrintable(m_gateway.error()));
    }

    // A replaced object's earlier file and a removed object's file stay through the sweep after
    // the next write, and go once the grace has passed, with no write to start the sweep.
    void freedFilesStayForTheGrace() {
        const QByteArray earlier = storedBytes(3001, 'a');
        const QByteArray newer = storedBytes(4001, 'b');
        QCOMPARE(freedUpload(m_gateway, QStringLiteral("grace/replaced.bin"), earlier), 200);
        QCOMPARE(freedUpload(m_gateway, QStringLiteral("grace/removed.bin"), earlier), 200);
        const QString replacedFile = freedRowFile(m_gateway, m_gateway.dataDir(), QStringLiteral("grace/replaced.bin"));
        const QString removedFile = freedRowFile(m_gateway, m_gateway.dataDir(), QStringLiteral("grace/removed.bin"));
        QVERIFY(QFileInfo::exists(replacedFile) && QFileInfo::exists(removedFile));

        QCOMPARE(freedUpload(m_gateway, QStringLiteral("grace/replaced.bin"), newer), 200);
        QCOMPARE(freedRemove(m_gateway, QStringLiteral("grace/removed.bin")), 200);
        const QString newerFile = freedRowFile(m_gateway, m_gateway.dataDir(), QStringLiteral("grace/replaced.bin"));
        QVERIFY(QFileInfo::exists(replacedFile));
        QVERIFY(QFileInfo::exists(removedFile));
        // Another write sweeps: what is within its grace stays.
        QTest::qWait(2000);
        QCOMPARE(freedUpload(m_gateway, QStringLiteral("grace/other.bin"), earlier), 200);
        QVERIFY(QFileInfo::exists(replacedFile));
        QVERIFY(QFileInfo::exists(removedFile));
        freedServed(m_gateway, QStringLiteral("grace/replaced.bin"), newer);

        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(replacedFile) && !QFileInfo::exists(removedFile), (kGraceSeconds + 30) * 1000);
        QVERIFY(QFileInfo::exists(newerFile));
        freedServed(m_gateway, QStringLiteral("grace/replaced.bin"), newer);
        QCOMPARE(freedMissing(m_gateway, m_gateway.dataDir()), QStringList());
    }

    // A freed file that a row names again within the grace (a removed object's row restored, a
    // replaced object's row written back to its earlier version) is never removed: the sweeps past
    // the grace let go of its listing and keep the file, and the object is served whole.
    void aFileNamedAgainStays() {
        const QByteArray removedBytes = storedBytes(2501, 'r');
        const QByteArray earlier = storedBytes(3301, 'e');
        const QByteArray newer = storedBytes(1201, 'n');
        const QString removed = QStringLiteral("again/removed.bin");
        const QString replaced = QStringLiteral("again/replaced.bin");
        QCOMPARE(freedUpload(m_gateway, removed, removedBytes), 200);
        QCOMPARE(freedUpload(m_gateway, replaced, earlier), 200);
        const QString removedFile = freedRowFile(m_gateway, m_gateway.dataDir(), removed);
        const QString earlierFile = freedRowFile(m_gateway, m_gateway.dataDir(), replaced);
        QVERIFY(m_gateway.exec(QStringLiteral("CREATE TABLE public.freed_saved (LIKE storage.objects)")));
        QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.freed_saved SELECT * FROM storage.objects WHERE bucket_id = ? AND name IN (?, ?)"),
                               {kFreedBucket, removed, replaced}));
        QCOMPARE(freedRemove(m_gateway, removed), 200);
        QCOMPARE(freedUpload(m_gateway, replaced, newer), 200);
        const QString newerFile = freedRowFile(m_gateway, m_gateway.dataDir(), replaced);

        // Within the grace the rows come back as they were.
        QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO storage.objects SELECT * FROM public.freed_saved WHERE name = ?"), {removed}));
        QVERIFY(m_gateway.exec(QStringLiteral("UPDATE storage.objects o SET id = s.id, version = s.version, metadata = s.metadata, "
                                              "updated_at = s.updated_at FROM public.freed_saved s WHERE o.bucket_id = s.bucket_id "
                                              "AND o.name = s.name AND s.name = ?"),
                               {replaced}));
        QCOMPARE(freedRowFile(m_gateway, m_gateway.dataDir(), removed), removedFile);
        QCOMPARE(freedRowFile(m_gateway, m_gateway.dataDir(), replaced), earlierFile);
        QVERIFY(m_gateway.exec(QStringLiteral("DROP TABLE public.freed_saved")));

        // The write-back freed the newer file: once it is gone, sweeps past the grace have run.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(newerFile), (kGraceSeconds + 30) * 1000);
        const auto listed = [this] {
            return m_gateway.value(QStringLiteral("SELECT count(*) FROM storage.removed_files f JOIN storage.objects o "
                                                  "ON f.file = o.id::text || coalesce('.' || o.version::text, '') WHERE o.bucket_id = ?"),
                                   {kFreedBucket})
                .toInt();
        };
        QTRY_COMPARE_WITH_TIMEOUT(listed(), 0, (kGraceSeconds + 30) * 1000);
        QVERIFY(QFileInfo::exists(removedFile));
        QVERIFY(QFileInfo::exists(earlierFile));
        freedServed(m_gateway, removed, removedBytes);
        freedServed(m_gateway, replaced, earlier);
        QCOMPARE(freedMissing(m_gateway, m_gateway.dataDir()), QStringList());
    }

    // A file no row names that a start finds: younger than the grace it stays (and goes once the
    // grace has passed), older it goes at once. Its age is the host's: on a host whose clock is
    // hours off the database's (the gateway's clock shifted, the file stamped by it), a file just
    // written stays and one written an hour ago goes all the same.
    void aStartLeavesYoungUnnamedFiles_data() {
        QTest::addColumn<int>("ageSeconds");
        QTest::addColumn<int>("hostOffsetHours");
        QTest::addColumn<bool>("stays");
        QTest::addRow("written just now") << 0 << 0 << true;
        QTest::addRow("written an hour ago") << 3600 << 0 << false;
        QTest::addRow("written just now, the host 2 h behind") << 0 << -2 << true;
        QTest::addRow("written an hour ago, the host 2 h ahead") << 3600 << 2 << false;
    }
    void aStartLeavesYoungUnnamedFiles() {
        QFETCH(int, ageSeconds);
        QFETCH(int, hostOffsetHours);
        QFETCH(bool, stays);
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString path = QDir(m_gateway.dataDir())
                                 .filePath(QStringLiteral("storage/objects/%1/%2.%3").arg(id.left(2), id, QUuid::createUuid().toString(QUuid::WithoutBraces)));
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write("unnamed") == 7);
        }
        // Stamped by the host's clock.
        const qint64 written = QDateTime::currentSecsSinceEpoch() + hostOffsetHours * 3600 - ageSeconds;
        const struct utimbuf times {time_t(written), time_t(written)};
        QCOMPARE(::utime(QFile::encodeName(path).constData(), &times), 0);

        m_gateway.killGateway();
        const QProcessEnvironment plain = QProcessEnvironment::systemEnvironment();
        if (hostOffsetHours != 0) {
            const QString library = freedFakeTimeLibrary();
            QVERIFY2(!library.isEmpty(), "libfaketime is missing (scripts/setup installs it)");
            QProcessEnvironment env = plain;
            env.insert(QStringLiteral("LD_PRELOAD"), library);
            env.insert(QStringLiteral("FAKETIME"), QStringLiteral("%1%2h").arg(hostOffsetHours > 0 ? "+" : "").arg(hostOffsetHours));
            env.insert(QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
            env.insert(QStringLiteral("ASAN_OPTIONS"), env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
            m_gateway.setGatewayEnvironment(env);
        }
        const bool restarted = m_gateway.restartGateway();
        if (hostOffsetHours != 0) {
            // The next start (of this case or another) runs on the host's own clock again.
            const bool shifted = [&] {
                QFile maps(QStringLiteral("/proc/%1/maps").arg(m_gateway.processId()));
                return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libfaketime");
            }();
            m_gateway.setGatewayEnvironment(plain);
            QVERIFY2(restarted, qPrintable(m_gateway.error()));
            QVERIFY2(shifted, "no shifted clock");
            QCOMPARE(QFileInfo::exists(path), stays);
            m_gateway.killGateway();
            QVERIFY2(m_gateway.restartGateway(), qPrintable(m_gateway.error()));
        }
        QVERIFY2(restarted, qPrintable(m_gateway.error()));
        QCOMPARE(QFileInfo::exists(path), stays);
        if (stays) QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(path), (kGraceSeconds + 30) * 1000);
    }

    // One account's freed files hold at most freed_mib_per_account during the grace: a learner who
    // replaces her picture again and again keeps her newest earlier versions that fit the bound,
    // and the older ones go with the sweep after her upload. The uploads are answered as always.
    // Files the service role freed are no account's and stay for the grace.
    void anAccountsFreedFilesHoldItsBound() {
        GatewayFixture own;
        QVERIFY2(own.start({}, {QStringLiteral("freed_file_grace=3600"), QStringLiteral("freed_mib_per_account=1")}), qPrintable(own.error()));
        QVERIFY2(freedBucket(own), qPrintable(own.error()));
        const auto authCall = [&](const QByteArray& path, const Json& body) {
            const QByteArray text = json::dump(body);
            return freedSend(own, rawRequestHead("POST", path, {"apikey: " + own.anonKey().toUtf8(), "Content-Type: application/json"}, text.size()) +
                                      text);
        };
        const Json login{{"email", "freed-learner@example.test"}, {"password", "freed learner pw"}};
        QCOMPARE(authCall("/auth/v1/signup", login).status, 200);
        const RawReply session = authCall("/auth/v1/token?grant_type=password", login);
        QCOMPARE(session.status, 200);
        const QByteArray token = QByteArray::fromStdString(json::at(json::parse(session.body), "access_token").get<std::string>());
        QVERIFY(own.exec(QStringLiteral("INSERT INTO public.decks (id, topic, owner_id) SELECT 'freed-deck', 'Freed', id FROM auth.users WHERE email = ?"),
                         {QStringLiteral("freed-learner@example.test")}));
        const QString name = QStringLiteral("decks/freed-deck/picture.bin");
        const auto upload = [&](const QByteArray& bytes) {
            const QList<QByteArray> headers{"apikey: " + own.anonKey().toUtf8(), "Authorization: Bearer " + token,
                                            "Content-Type: application/octet-stream", "x-upsert: true"};
            return freedSend(own, rawRequestHead("POST", "/storage/v1/object/" + QByteArray(kFreedBucket) + '/' + name.toUtf8(), headers, bytes.size()) +
                                      bytes);
        };
        // The service role's object, replaced: its earlier file is no account's.
        QCOMPARE(freedUpload(own, QStringLiteral("service/kept.bin"), storedBytes(600 * 1024, 's')), 200);
        const QString serviceFile = freedRowFile(own, own.dataDir(), QStringLiteral("service/kept.bin"));
        QCOMPARE(freedUpload(own, QStringLiteral("service/kept.bin"), storedBytes(600 * 1024, 't')), 200);

        QStringList files;
        QByteArray last;
        for (char version = 'a'; version <= 'e'; ++version) {
            last = storedBytes(400 * 1024, version);
            const RawReply r = upload(last);
            QVERIFY2(r.status == 200, r.body.constData());
            files << freedRowFile(own, own.dataDir(), name);
            QVERIFY(QFileInfo::exists(files.last()));
        }
        // Freed: a, b, c, d (400 KiB each); the newest that fit 1 MiB are d and c.
        QVERIFY2(!QFileInfo::exists(files[0]) && !QFileInfo::exists(files[1]), qPrintable(files.mid(0, 2).join(' ')));
        QVERIFY(QFileInfo::exists(files[2]) && QFileInfo::exists(files[3]) && QFileInfo::exists(files[4]));
        QVERIFY(QFileInfo::exists(serviceFile));
        freedServed(own, name, last);
        QCOMPARE(freedMissing(own, own.dataDir()), QStringList());
        own.stop();
    }

    // A replica that had not received a replacement is promoted once its primary is killed, and a
    // gateway on it serves from the same folder: the object is its earlier version, whole, and no
    // file a row names is missing, after the start and after a restart. The replacement's file,
    // named by no row there, stays for the grace.
    void aPromotedReplicaServesTheEarlierVersion() {
        GatewayFixture primary;
        QVERIFY2(primary.start(), qPrintable(primary.error()));
        QVERIFY2(freedBucket(primary), qPrintable(primary.error()));
        const QString name = QStringLiteral("failover/object.bin");
        const QByteArray earlier = storedBytes(5001, 'e');
        const QByteArray newer = storedBytes(6001, 'n');
        QCOMPARE(freedUpload(primary, name, earlier), 200);
        const QString earlierFile = freedRowFile(primary, primary.dataDir(), name);

        PgCluster replicaCluster;
        QVERIFY2(replicaCluster.startReplicaOf(primary.cluster()), qPrintable(replicaCluster.error()));
        GatewayFixture replica(replicaCluster);
        QTRY_COMPARE_WITH_TIMEOUT(replica.value(QStringLiteral("SELECT count(*) FROM storage.objects WHERE name = ?"), {name}).toInt(), 1, 30000);
        // Behind: its stream is cut, so it receives no more of the primary's commits (at its
        // promotion a replica replays all it has received, paused or not).
        QVERIFY(replica.exec(QStringLiteral("ALTER SYSTEM SET primary_conninfo = ''")));
        QVERIFY(replica.exec(QStringLiteral("SELECT pg_reload_conf()")));
        QTRY_COMPARE_WITH_TIMEOUT(replica.value(QStringLiteral("SELECT count(*) FROM pg_stat_wal_receiver")).toInt(), 0, 30000);

        QCOMPARE(freedUpload(primary, name, newer), 200);
        const QString newerFile = freedRowFile(primary, primary.dataDir(), name);
        QVERIFY(newerFile != earlierFile);
        primary.killGateway();
        primary.cluster().stop();  // an immediate stop: the server ends as in a crash

        QVERIFY(replica.value(QStringLiteral("SELECT pg_promote()")).toBool());
        QVERIFY2(replica.start({}, {QStringLiteral("data_dir=") + primary.dataDir()}), qPrintable(replica.error()));
        freedServed(replica, name, earlier);
        QCOMPARE(freedMissing(replica, primary.dataDir()), QStringList());
        QVERIFY(QFileInfo::exists(newerFile));

        replica.killGateway();
        QVERIFY2(replica.restartGateway(), qPrintable(replica.error()));
        freedServed(replica, name, earlier);
        QCOMPARE(freedMissing(replica, primary.dataDir()), QStringList());
        // Written again there, the object goes on from its earlier version.
        QCOMPARE(freedUpload(replica, name, newer), 200);
        freedServed(replica, name, newer);
    }

    // A backup made by hand: the database dumped, an object replaced and another removed, then the
    // folder copied. Restored (the roles, the dump, a gateway on the copy), every object is whole.
    void aDumpThenACopyRestoresWhole() {
        GatewayFixture source;
        QVERIFY2(source.start(), qPrintable(source.error()));
        QVERIFY2(freedBucket(source), qPrintable(source.error()));
        const QByteArray first = storedBytes(3003, 'f');
        const QByteArray second = storedBytes(4004, 's');
        QCOMPARE(freedUpload(source, QStringLiteral("backup/replaced.bin"), first), 200);
        QCOMPARE(freedUpload(source, QStringLiteral("backup/removed.bin"), second), 200);

        QTemporaryDir backup;
        QVERIFY(backup.isValid());
        const QString roles = backup.filePath(QStringLiteral("roles.sql"));
        const QString dump = backup.filePath(QStringLiteral("database.dump"));
        const PgCluster& from = source.cluster();
        QCOMPARE(freedRunProgram(QStringLiteral("pg_dumpall"),
                                  freedLogin(from) + QStringList{QStringLiteral("--roles-only"), QStringLiteral("--no-role-passwords"), QStringLiteral("-f"), roles},
                                  from),
                 QString());
        QCOMPARE(freedRunProgram(QStringLiteral("pg_dump"), freedLogin(from) + QStringList{QStringLiteral("-d"), from.dbname(), QStringLiteral("-Fc"), QStringLiteral("-f"), dump},
                                  from),
                 QString());
        QCOMPARE(freedUpload(source, QStringLiteral("backup/replaced.bin"), storedBytes(5005, 'r')), 200);
        QCOMPARE(freedRemove(source, QStringLiteral("backup/removed.bin")), 200);
        const QString copy = backup.filePath(QStringLiteral("data"));
        QCOMPARE(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), source.dataDir(), copy}), 0);
        source.stop();

        PgCluster restoredCluster;
        QVERIFY2(restoredCluster.start(false), qPrintable(restoredCluster.error()));
        {
            QFile file(roles);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QByteArray sql;
            // Without the cluster's own superuser, and without psql's commands (\restrict).
            for (const QByteArray& line : file.readAll().split('\n'))
                if (!line.startsWith("CREATE ROLE postgres;") && !line.startsWith("ALTER ROLE postgres ") && !line.startsWith('\\')) sql += line + '\n';
            QSqlDatabase db = restoredCluster.connect(PgCluster::Login::Superuser);
            QSqlQuery q(db);
            QVERIFY(q.exec(QString::fromUtf8(sql)));
            QVERIFY(q.exec(QStringLiteral("ALTER ROLE authenticator PASSWORD '%1'").arg(restoredCluster.authenticatorPassword())));
        }
        QCOMPARE(freedRunProgram(QStringLiteral("pg_restore"),
                                  freedLogin(restoredCluster) + QStringList{QStringLiteral("-d"), restoredCluster.dbname(), QStringLiteral("--exit-on-error"),
                                                                            QStringLiteral("--single-transaction"), dump},
                                  restoredCluster),
                 QString());
        GatewayFixture restored(restoredCluster);
        QVERIFY2(restored.start({}, {QStringLiteral("data_dir=") + copy}), qPrintable(restored.error()));
        freedServed(restored, QStringLiteral("backup/replaced.bin"), first);
        freedServed(restored, QStringLiteral("backup/removed.bin"), second);
        QCOMPARE(freedMissing(restored, copy), QStringList());
    }
};

TIVORN_TEST_GUILESS_MAIN(TestFreedFiles)
#include "test_freed_files.moc"
