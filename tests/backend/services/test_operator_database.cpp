// A database the backend did not make, run as docs/backend.md ("On a database you run") says: its
// administrator (a superuser) runs backend/schema/superuser.sql once and sets the gateway login's
// password; the backend's own login (no superuser) applies the schema with "local-backend migrate".
// The next build's migrations are applied by the same command and recorded in the database, and a
// gateway of that build refuses the database until then, naming the first migration it needs. auth_admin
// may read and write the auth tables but not put a trigger on them.

#include "pg_cluster.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

#include <sys/prctl.h>
#include <csignal>

namespace {

const QString kOwner = QStringLiteral("tivorn_owner");
const QString kDatabaseOwnerPassword = QStringLiteral("owner-password-1");

QString scriptDir() { return QFileInfo(QStringLiteral(TIVORN_LOCAL_BACKEND_SCRIPT)).absolutePath(); }
QString schemaDir() { return scriptDir() + QStringLiteral("/../schema"); }
QString psql() { return qEnvironmentVariable("PG_BIN", QStringLiteral("/usr/lib/postgresql/15/bin")) + QStringLiteral("/psql"); }

struct Ran {
    int code = -1;
    QByteArray output;
};

Ran runCommand(const QString& command, const QStringList& args, const QHash<QString, QString>& env = {}) {
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (auto it = env.constBegin(); it != env.constEnd(); ++it) e.insert(it.key(), it.value());
    p.setProcessEnvironment(e);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(command, args);
    if (!p.waitForFinished(600000)) {
        p.kill();
        p.waitForFinished();
        return {-1, "did not end"};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAll()};
}

QStringList builtMigrations() {
    QStringList names = QDir(schemaDir() + QStringLiteral("/migrations")).entryList({QStringLiteral("*.sql")}, QDir::Files);
    names.sort();
    return names;
}

}  // namespace

class TestOperatorDatabase final : public QObject {
    Q_OBJECT

private:
    PgCluster m_cluster;
    QTemporaryDir m_dir;
    QNetworkAccessManager m_nam;

    QString conninfo(const QString& user) const {
        return QStringLiteral("host=127.0.0.1 port=%1 dbname=tivorn user=%2").arg(m_cluster.port()).arg(user);
    }
    Ran superuser(const QStringList& args) {
        return runCommand(psql(), QStringList{QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
                                       QStringLiteral("-d"), conninfo(QStringLiteral("postgres"))} +
                               args,
                   {{QStringLiteral("PGPASSWORD"), m_cluster.superuserPassword()}});
    }
    // "local-backend migrate" as the backend's own login, with the schema files of `schema`.
    Ran migrate(const QString& schema) {
        return runCommand(QStringLiteral("bash"),
                   {QStringLiteral(TIVORN_LOCAL_BACKEND_SCRIPT), QStringLiteral("migrate"), QStringLiteral("--database"), conninfo(kOwner)},
                   {{QStringLiteral("PGPASSWORD"), kDatabaseOwnerPassword}, {QStringLiteral("TIVORN_SCHEMA_DIR"), schema}});
    }
    QStringList recorded() {
        QSqlDatabase db = m_cluster.connect();
        QSqlQuery q(db);
        QStringList names;
        if (!q.exec(QStringLiteral("select name from backend_schema.migrations order by name"))) return {q.lastError().text()};
        while (q.next()) names.append(q.value(0).toString());
        return names;
    }

    // Starts the built gateway on the database as the documented configuration names it; true once
    // it listens. Its output so far in `output`; it runs until `p` ends.
    bool startGateway(QProcess& p, QByteArray* output) {
        const QString conf = m_dir.filePath(QStringLiteral("backend.conf"));
        if (!QFile::exists(conf)) {
            const Ran made = runCommand(QStringLiteral(TIVORN_TEST_BUILD_DIR "/backend/gateway/tivorn-backend"),
                                 {QStringLiteral("--init-config"), conf, QStringLiteral("port=0"), QStringLiteral("db_host=127.0.0.1"),
                                  QStringLiteral("db_port=%1").arg(m_cluster.port()), QStringLiteral("db_name=tivorn"),
                                  QStringLiteral("db_user=authenticator"), QStringLiteral("db_password=") + m_cluster.authenticatorPassword(),
                                  QStringLiteral("data_dir=") + m_dir.filePath(QStringLiteral("data"))});
            if (made.code != 0) {
                *output = made.output;
                return false;
            }
        }
        p.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral(TIVORN_TEST_BUILD_DIR "/backend/gateway/tivorn-backend"), {conf});
        for (int i = 0; i < 300 && !output->contains("listening on"); ++i) {
            p.waitForReadyRead(200);
            *output += p.readAll();
            if (p.state() == QProcess::NotRunning) break;
        }
        return output->contains("listening on");
    }

private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        QVERIFY2(m_cluster.start(false), qPrintable(m_cluster.error()));
    }
    void cleanupTestCase() { m_cluster.stop(); }

    void aDatabaseMadeByTheDocumentedStepsIsUpgradedByTheNextBuild() {
        // The administrator, once: the backend's login owns the database; superuser.sql; the
        // gateway login's password.
        Ran r = superuser({QStringLiteral("-c"), QStringLiteral("create role %1 login password '%2'").arg(kOwner, kDatabaseOwnerPassword),
                           QStringLiteral("-c"), QStringLiteral("alter database tivorn owner to %1").arg(kOwner)});
        QVERIFY2(r.code == 0, r.output.constData());
        r = superuser({QStringLiteral("-v"), QStringLiteral("owner=") + kOwner, QStringLiteral("-f"), schemaDir() + QStringLiteral("/superuser.sql"),
                       QStringLiteral("-c"), QStringLiteral("alter role authenticator password '%1'").arg(m_cluster.authenticatorPassword())});
        QVERIFY2(r.code == 0, r.output.constData());

        // A build from before the last two migrations: the same schema files without them.
        const QStringList built = builtMigrations();
        QVERIFY(built.size() > 2);
        const QString older = m_dir.filePath(QStringLiteral("older-schema"));
        QVERIFY(QDir().mkpath(older + QStringLiteral("/migrations")));
        QVERIFY(QDir().mkpath(older + QStringLiteral("/bootstrap")));
        for (const QString& f : QDir(schemaDir() + QStringLiteral("/bootstrap")).entryList({QStringLiteral("*.sql")}, QDir::Files))
            QVERIFY(QFile::copy(schemaDir() + QStringLiteral("/bootstrap/") + f, older + QStringLiteral("/bootstrap/") + f));
        const QStringList olderBuilt = built.mid(0, built.size() - 2);
        for (const QString& f : olderBuilt)
            QVERIFY(QFile::copy(schemaDir() + QStringLiteral("/migrations/") + f, older + QStringLiteral("/migrations/") + f));
        QVERIFY(QFile::copy(schemaDir() + QStringLiteral("/migration_record.sql"), older + QStringLiteral("/migration_record.sql")));

        // The backend's own login applies that build's schema to the empty database.
        r = migrate(older);
        QVERIFY2(r.code == 0, r.output.constData());
        QCOMPARE(recorded(), olderBuilt);
        QSqlDatabase db = m_cluster.connect();
        QSqlQuery owner(db);
        QVERIFY(owner.exec(QStringLiteral("select rolsuper from pg_roles where rolname = '%1'").arg(kOwner)) && owner.next());
        QCOMPARE(owner.value(0).toBool(), false);
        // The schema is the backend login's (the realtime triggers were made for it too).
        QVERIFY(owner.exec(QStringLiteral("select pg_get_userbyid(relowner) from pg_class where oid = 'auth.users'::regclass")) && owner.next());
        QCOMPARE(owner.value(0).toString(), kOwner);
        QVERIFY(owner.exec(QStringLiteral("select count(*) from pg_trigger where tgname = 'tivorn_realtime_notify'")) && owner.next());
        QVERIFY(owner.value(0).toInt() > 0);

        // This build's gateway refuses it, naming the first migration it needs.
        QProcess early;
        QByteArray said;
        QVERIFY(!startGateway(early, &said));
        early.waitForFinished(30000);
        said += early.readAll();
        QCOMPARE(early.exitCode(), 1);
        QVERIFY2(said.contains("needs the migration " + built[built.size() - 2].toUtf8() + " and 1 after it"), said.constData());
        QVERIFY2(said.contains("local-backend migrate"), said.constData());

        // The upgrade: the missing migrations, applied in order and recorded; a second run applies nothing.
        r = migrate(schemaDir());
        QVERIFY2(r.code == 0, r.output.constData());
        const qsizetype first = r.output.indexOf("applying the new migration " + built[built.size() - 2].toUtf8());
        QVERIFY2(first >= 0 && r.output.indexOf("applying the new migration " + built.last().toUtf8()) > first, r.output.constData());
        QCOMPARE(r.output.count("applying the new migration"), 2);
        QCOMPARE(recorded(), built);
        r = migrate(schemaDir());
        QVERIFY2(r.code == 0 && !r.output.contains("applying"), r.output.constData());

        // Now it serves.
        QProcess gateway;
        said.clear();
        QVERIFY2(startGateway(gateway, &said), said.constData());
        const QByteArray port = said.mid(said.lastIndexOf(':') + 1).split('\n').front().trimmed();
        QString anon;
        QFile conf(m_dir.filePath(QStringLiteral("backend.conf")));
        QVERIFY(conf.open(QIODevice::ReadOnly));
        for (const QByteArray& line : conf.readAll().split('\n'))
            if (line.startsWith("anon_key=")) anon = QString::fromUtf8(line.mid(9));
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/rest/v1/decks?select=id&limit=1").arg(QString::fromLatin1(port))));
        request.setRawHeader("apikey", anon.toUtf8());
        QNetworkReply* reply = m_nam.get(request);
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 30000);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        QVERIFY2(status == 200, reply->readAll().constData());
        reply->deleteLater();
        gateway.terminate();
        QVERIFY(gateway.waitForFinished(30000));
    }

    // auth_admin holds what the gateway does on the auth tables (reads and writes), and no more:
    // a trigger of its own there would run inside every sign-in.
    void authAdminCannotPutATriggerOnAnAuthTable() {
        QSqlDatabase db = m_cluster.connect(PgCluster::Login::Authenticator);
        QVERIFY2(db.isOpen(), qPrintable(db.lastError().text()));
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("set role auth_admin")));
        QVERIFY2(q.exec(QStringLiteral("select count(*) from auth.users")), qPrintable(q.lastError().text()));
        for (const QString& table : {QStringLiteral("auth.users"), QStringLiteral("auth.sessions"), QStringLiteral("auth.refresh_tokens")}) {
            QVERIFY(!q.exec(QStringLiteral("create trigger watch before insert on %1 for each row execute function auth.uid()").arg(table)));
            QVERIFY2(q.lastError().nativeErrorCode() == QLatin1String("42501"), qPrintable(q.lastError().text()));
            QVERIFY(!q.exec(QStringLiteral("truncate %1 cascade").arg(table)));
            QVERIFY2(q.lastError().nativeErrorCode() == QLatin1String("42501"), qPrintable(q.lastError().text()));
        }
        QVERIFY(q.exec(QStringLiteral("select has_table_privilege('auth.users', 'select, insert, update, delete')")) && q.next());
        QVERIFY(q.value(0).toBool());
    }
};

TIVORN_TEST_GUILESS_MAIN(TestOperatorDatabase)
#include "test_operator_database.moc"
