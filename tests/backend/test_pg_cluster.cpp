// The database fixture itself and the pieces the bootstrap provides: roles, request
// claims, password hashing and row-change notifications.

#include "pg_cluster.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include "test_main.h"

namespace {

// The first column of the first row. A failure, or a result without rows, comes back as text
// beginning "prepare failed:" or "failed:", so a text comparison that goes wrong prints the
// database's own message instead of an empty value.
QVariant scalar(QSqlDatabase &db, const QString &sql, const QVariantList &binds = {})
{
    QSqlQuery q(db);
    if (!q.prepare(sql))
        return QStringLiteral("prepare failed: %1").arg(q.lastError().text());
    for (const QVariant &v : binds)
        q.addBindValue(v);
    if (!q.exec() || !q.next())
        return QStringLiteral("failed: %1").arg(q.lastError().text());
    return q.value(0);
}

// Tells only whether the server accepted the statement: rows are not looked at, so a select on an
// empty table still counts as a success. The text is run directly, not prepared, which suits
// statements such as set role.
bool exec(QSqlDatabase &db, const QString &sql)
{
    QSqlQuery q(db);
    return q.exec(sql);
}

}  // namespace

// The slots share one running cluster but open their own connections, so a role or setting left on
// one connection cannot reach another slot. Tables and other stored objects are shared, and a slot
// that creates some has to drop them again.
class TestPgCluster final : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before the other slots and skips them when it fails, so they may rely on a
    // started cluster.
    void initTestCase()
    {
        QVERIFY2(m_cluster.start(), qPrintable(m_cluster.error()));
    }

    void connectsAsSuperuserAndAuthenticator()
    {
        QSqlDatabase su = m_cluster.connect(PgCluster::Login::Superuser);
        QVERIFY2(su.isOpen(), qPrintable(su.lastError().text()));
        QCOMPARE(scalar(su, QStringLiteral("select current_user")).toString(), QStringLiteral("postgres"));

        QSqlDatabase gw = m_cluster.connect(PgCluster::Login::Authenticator);
        QVERIFY2(gw.isOpen(), qPrintable(gw.lastError().text()));
        QCOMPARE(scalar(gw, QStringLiteral("select current_user")).toString(), QStringLiteral("authenticator"));
    }

    void authenticatorHoldsNoRightsUntilSetRole()
    {
        QSqlDatabase gw = m_cluster.connect(PgCluster::Login::Authenticator);
        // The login may not inherit the rights of the roles it can switch to: the same select
        // succeeds two lines further down, once the role is set.
        QVERIFY(!exec(gw, QStringLiteral("select 1 from storage.buckets")));
        QVERIFY(exec(gw, QStringLiteral("set role anon")));
        QVERIFY(exec(gw, QStringLiteral("select 1 from storage.buckets")));
        QVERIFY2(!exec(gw, QStringLiteral("select 1 from auth.users")), "anon must not read auth.users");
        // PostgreSQL checks set role against the login, not against the role now in force, so anon
        // can be left for authenticated without a reset between them.
        QVERIFY(exec(gw, QStringLiteral("set role authenticated")));
        QVERIFY2(!exec(gw, QStringLiteral("select 1 from auth.users")), "users must not read auth.users");
        // Belonging to the request roles must not open the way to the superuser. The refused
        // switch leaves the former role in place.
        QVERIFY(!exec(gw, QStringLiteral("set role postgres")));
        QVERIFY(exec(gw, QStringLiteral("set role auth_admin")));
        QVERIFY(exec(gw, QStringLiteral("select 1 from auth.users")));
        QVERIFY(exec(gw, QStringLiteral("reset role")));
    }

    void claimsLastForTheTransactionOnly()
    {
        QSqlDatabase gw = m_cluster.connect(PgCluster::Login::Authenticator);
        const QString claims = QStringLiteral(
            R"({"sub":"6f1b1c3e-8a4d-4d8e-9a57-0d6b5b2d1a10","role":"authenticated","app_metadata":{"role":"owner"}})");
        // Both set local and set_config with true as its last argument end with the transaction.
        // Without an open one, each statement would be a transaction of its own and the claims
        // would be gone before the next select.
        QVERIFY(gw.transaction());
        QVERIFY(exec(gw, QStringLiteral("set local role authenticated")));
        QCOMPARE(scalar(gw, QStringLiteral("select set_config('request.jwt.claims', ?, true)"), {claims}).toString(),
                 claims);
        QCOMPARE(scalar(gw, QStringLiteral("select auth.uid()::text")).toString(),
                 QStringLiteral("6f1b1c3e-8a4d-4d8e-9a57-0d6b5b2d1a10"));
        QCOMPARE(scalar(gw, QStringLiteral("select auth.role()")).toString(), QStringLiteral("authenticated"));
        QCOMPARE(scalar(gw, QStringLiteral("select auth.jwt()->'app_metadata'->>'role'")).toString(),
                 QStringLiteral("owner"));
        QCOMPARE(scalar(gw, QStringLiteral("select current_user")).toString(), QStringLiteral("authenticated"));
        QVERIFY(gw.commit());
        // The commit alone restores the login's role; nothing resets it by hand.
        QCOMPARE(scalar(gw, QStringLiteral("select current_user")).toString(), QStringLiteral("authenticator"));
        QVERIFY(exec(gw, QStringLiteral("set role anon")));
        // A custom setting that was set for one transaction reads as an empty string afterwards,
        // not as null, so the claim functions have to cope with empty text as well. The coalesce
        // makes the missing value visible as 'none'.
        QCOMPARE(scalar(gw, QStringLiteral("select coalesce(auth.uid()::text, 'none')")).toString(), QStringLiteral("none"));
        QCOMPARE(scalar(gw, QStringLiteral("select coalesce(auth.jwt()::text, 'none')")).toString(), QStringLiteral("none"));
        QVERIFY(exec(gw, QStringLiteral("reset role")));
    }

    void passwordsAreStoredAsBcrypt()
    {
        QSqlDatabase gw = m_cluster.connect(PgCluster::Login::Authenticator);
        QVERIFY(exec(gw, QStringLiteral("set role auth_admin")));
        const QString hash = scalar(gw, QStringLiteral("select auth.hash_password(?)"), {QStringLiteral("s3cret pw")}).toString();
        // Only the prefix can be compared, because the salt differs with each call: $2a$ marks
        // bcrypt and 10 is its cost, 2^10 = 1024 rounds.
        QVERIFY2(hash.startsWith(QLatin1String("$2a$10$")), qPrintable(hash));
        QCOMPARE(scalar(gw, QStringLiteral("select auth.check_password(?, ?)"), {hash, QStringLiteral("s3cret pw")}).toBool(), true);
        QCOMPARE(scalar(gw, QStringLiteral("select auth.check_password(?, ?)"), {hash, QStringLiteral("s3cret PW")}).toBool(), false);
        // An account without a stored hash must not be let in by whatever password is given.
        QCOMPARE(scalar(gw, QStringLiteral("select auth.check_password(null, ?)"), {QStringLiteral("x")}).toBool(), false);
        QVERIFY(exec(gw, QStringLiteral("reset role")));
    }

    void publishedTablesNotifyRowChanges()
    {
        QSqlDatabase su = m_cluster.connect();
        QVERIFY(exec(su, QStringLiteral("create table public.rt_probe (id text primary key, body text)")));
        QVERIFY(exec(su, QStringLiteral("alter publication supabase_realtime add table public.rt_probe")));

        QSqlDatabase listener = m_cluster.connect();
        // Subscribing comes before the first insert, since PostgreSQL does not deliver
        // notifications sent before a session began to listen.
        QVERIFY(listener.driver()->subscribeToNotification(QStringLiteral("tivorn_changes")));
        QList<QJsonObject> seen;
        connect(listener.driver(), &QSqlDriver::notification, this,
                [&seen](const QString &, QSqlDriver::NotificationSource, const QVariant &payload) {
                    seen << QJsonDocument::fromJson(payload.toString().toUtf8()).object();
                });

        QVERIFY(exec(su, QStringLiteral("insert into public.rt_probe values ('a', 'small')")));
        // The notification arrives through the event loop, which QTRY_COMPARE keeps running while
        // it waits; a plain QCOMPARE would look too early.
        QTRY_COMPARE(seen.size(), 1);
        QCOMPARE(seen[0].value(u"type").toString(), QStringLiteral("INSERT"));
        QCOMPARE(seen[0].value(u"table").toString(), QStringLiteral("rt_probe"));
        QCOMPARE(seen[0].value(u"schema").toString(), QStringLiteral("public"));
        QCOMPARE(seen[0].value(u"record").toObject().value(u"body").toString(), QStringLiteral("small"));
        QCOMPARE(seen[0].value(u"truncated").toBool(), false);

        // A row too large for one notification arrives as its key only.
        QVERIFY(exec(su, QStringLiteral("update public.rt_probe set body = repeat('x', 20000) where id = 'a'")));
        QTRY_COMPARE(seen.size(), 2);
        QCOMPARE(seen[1].value(u"type").toString(), QStringLiteral("UPDATE"));
        QCOMPARE(seen[1].value(u"truncated").toBool(), true);
        // PostgreSQL's default limit for a payload is just under 8000 bytes, and the new body has
        // 20000 characters. The old row is cut to its key too, although its body was only 'small'.
        QCOMPARE(seen[1].value(u"record").toObject(), QJsonObject({{"id", "a"}}));
        QCOMPARE(seen[1].value(u"old_record").toObject(), QJsonObject({{"id", "a"}}));

        QVERIFY(exec(su, QStringLiteral("delete from public.rt_probe")));
        QTRY_COMPARE(seen.size(), 3);
        QCOMPARE(seen[2].value(u"type").toString(), QStringLiteral("DELETE"));
        // isNull is false for a missing key, so this also requires that record is present as a
        // JSON null.
        QVERIFY(seen[2].value(u"record").isNull());

        // Leaving the publication stops the notifications.
        QVERIFY(exec(su, QStringLiteral("alter publication supabase_realtime drop table public.rt_probe")));
        QVERIFY(exec(su, QStringLiteral("insert into public.rt_probe values ('b', 'quiet')")));
        // Silence cannot be waited for, so a marker follows the insert. Notifications arrive in
        // commit order: had the insert sent one, it would be the fourth, and the marker check
        // below would fail.
        QVERIFY(exec(su, QStringLiteral("notify tivorn_changes, '{\"marker\":true}'")));
        QTRY_COMPARE(seen.size(), 4);
        QCOMPARE(seen[3].value(u"marker").toBool(), true);
        QVERIFY(exec(su, QStringLiteral("drop table public.rt_probe")));
    }

    void noPasswordOnACommandLine()
    {
        // Every server program the script runs goes through a wrapper that records its arguments:
        // what other users could read with ps. The generated passwords must not be among them.
        QTemporaryDir bin(QStringLiteral("/tmp/tivorn-pgbin-XXXXXX"));
        QVERIFY(bin.isValid());
        const QString log = bin.filePath(QStringLiteral("argv.log"));
        // Creates the empty log, so that its permissions can be set before a wrapper appends to
        // it.
        QFile(log).open(QIODevice::WriteOnly);
        QFile::setPermissions(log, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther | QFileDevice::WriteOther);
        // QTemporaryDir makes a folder only its owner can enter. The server refuses to run as
        // root, so its programs may run under another account, which must reach the wrappers and
        // the log.
        QFile::setPermissions(bin.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                              QFileDevice::ReadOther | QFileDevice::ExeOther);
        const QString real = QStringLiteral("/usr/lib/postgresql/15/bin");
        for (const char *tool : {"initdb", "pg_ctl", "psql", "postgres"}) {
            QFile wrapper(bin.filePath(QLatin1String(tool)));
            QVERIFY(wrapper.open(QIODevice::WriteOnly));
            // For psql this writes a script that appends "psql" and its arguments to the log, then
            // replaces itself with the real psql. Through exec the caller gets the real program's
            // process and exit status, and "$@" keeps arguments with spaces whole.
            wrapper.write(QStringLiteral("#!/bin/sh\necho \"%1 $*\" >> %2\nexec %3/%1 \"$@\"\n").arg(QLatin1String(tool), log, real).toUtf8());
            wrapper.close();
            wrapper.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther | QFileDevice::ExeOther);
        }
        // Has to be set before start(), and is unset below so that clusters started later do not
        // use wrappers whose folder is gone.
        qputenv("PG_BIN", bin.path().toUtf8());
        PgCluster cluster;
        const bool started = cluster.start();
        const QString superuser = cluster.superuserPassword(), authenticator = cluster.authenticatorPassword();
        cluster.stop();
        qunsetenv("PG_BIN");
        // Checked only after the stop and the unset, because a failing QVERIFY returns from the
        // slot at once and would skip both.
        QVERIFY2(started, qPrintable(cluster.error()));

        QFile f(log);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString commands = QString::fromUtf8(f.readAll());
        // Proves that the wrappers were really used; an empty log would pass the password checks
        // without showing anything.
        QVERIFY2(commands.contains(QLatin1String("psql")), qPrintable(commands));
        // Every text contains the empty string, so an empty password would be reported below as
        // found on a command line.
        QVERIFY(!superuser.isEmpty() && !authenticator.isEmpty());
        QVERIFY2(!commands.contains(superuser), "the superuser password was on a command line");
        QVERIFY2(!commands.contains(authenticator), "the authenticator password was on a command line");
    }

    void stopRemovesTheClusterAndItsFolder()
    {
        PgCluster other;
        QVERIFY2(other.start(false), qPrintable(other.error()));
        // Folder and port are noted while the cluster runs, for the checks after it has stopped.
        const QString dir = other.directory();
        const int port = other.port();
        // Both clusters run at this moment, so they cannot share a port.
        QVERIFY(port != m_cluster.port());
        QVERIFY(QDir(dir).exists());
        other.stop();
        QVERIFY(!QDir(dir).exists());
        QTcpSocket probe;
        probe.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
        // A refused connection and one that gets no answer within two seconds both count as nobody
        // listening.
        QVERIFY(!probe.waitForConnected(2000));
    }

private:
    PgCluster m_cluster;
};

TIVORN_TEST_GUILESS_MAIN(TestPgCluster)
#include "test_pg_cluster.moc"
