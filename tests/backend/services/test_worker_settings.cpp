// The worker's settings file: each of its database time-outs (and its retry deadline) lands in its
// own field, and one that is missing, not a number or not above zero keeps its default. Its link
// to the database (deadline, keepalives, TLS) comes from the backend's file unless its own says
// otherwise, and a value it cannot take stops it, naming the key: each bound's least value is
// taken, the one below refused, and a client certificate without its key (or a key without its
// certificate) refused.

#include "gateway_config.h"
#include "worker_settings.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

// Writes small settings files into a temporary directory, loads them with WorkerSettings::load and
// compares the fields it returns, or the error text when loading is refused. Qt Test runs each
// test once per row of its matching _data slot, and QFETCH picks that row's values by column name
// and type. The tests share no members: each row makes its own directory, so rows can run alone or
// in any order. Time-outs with bad values must still load, whereas bad link values must make the
// load fail.
class TestWorkerSettings final : public QObject {
    Q_OBJECT

private slots:
    void eachTimeoutLandsInItsOwnField_data() {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("statementMs");
        QTest::addColumn<int>("lockMs");
        QTest::addColumn<int>("idleMs");
        QTest::addColumn<int>("retrySeconds");
        // This row pins the defaults themselves; the rows below repeat them for each field they
        // leave alone, so a changed default has to be changed in all of them.
        QTest::addRow("none given") << QStringList() << 8000 << 4000 << 10000 << 1800;
        QTest::addRow("statement") << QStringList{"DB_STATEMENT_TIMEOUT_MS=1111"} << 1111 << 4000 << 10000 << 1800;
        QTest::addRow("lock") << QStringList{"DB_LOCK_TIMEOUT_MS=2222"} << 8000 << 2222 << 10000 << 1800;
        QTest::addRow("idle in transaction") << QStringList{"DB_IDLE_IN_TRANSACTION_TIMEOUT_MS=3333"} << 8000 << 4000 << 3333 << 1800;
        // The keys stand in the reverse of the column order and each has a different value, so a
        // swapped field or a reading by position shows: statement 1, lock 2, idle 3.
        QTest::addRow("all three") << QStringList{"DB_IDLE_IN_TRANSACTION_TIMEOUT_MS=3", "DB_LOCK_TIMEOUT_MS=2", "DB_STATEMENT_TIMEOUT_MS=1"}
                                   << 1 << 2 << 3 << 1800;
        // Three kinds of bad value, one per key: text, zero and a negative number. The load must
        // still succeed, with 8000, 4000 and 10000 in place.
        QTest::addRow("not numbers, zero") << QStringList{"DB_STATEMENT_TIMEOUT_MS=soon", "DB_LOCK_TIMEOUT_MS=0", "DB_IDLE_IN_TRANSACTION_TIMEOUT_MS=-5"}
                                           << 8000 << 4000 << 10000 << 1800;
        QTest::addRow("retry deadline") << QStringList{"WORKER_RETRY_DEADLINE_SECONDS=45"} << 8000 << 4000 << 10000 << 45;
        QTest::addRow("retry deadline of nothing") << QStringList{"WORKER_RETRY_DEADLINE_SECONDS=0"} << 8000 << 4000 << 10000 << 1800;
    }
    void eachTimeoutLandsInItsOwnField() {
        QFETCH(QStringList, lines);
        QFETCH(int, statementMs);
        QFETCH(int, lockMs);
        QFETCH(int, idleMs);
        QFETCH(int, retrySeconds);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("worker.env"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The backend path passed to load below is empty, so the service key and the database
        // login have to stand in the worker's own file.
        const QStringList login{"SUPABASE_SERVICE_ROLE_KEY=service-key", "DB_HOST=127.0.0.1", "DB_NAME=postgres", "DB_USER=authenticator"};
        file.write((login + lines).join('\n').toUtf8() + '\n');
        // QFile buffers what is written, so the file is closed before load opens it by its path.
        file.close();
        QString error;
        const auto settings = WorkerSettings::load(path, QString(), QStringLiteral("http://127.0.0.1:54321"), &error);
        // QVERIFY2 leaves the test when it fails, so the optional is not dereferenced empty below.
        QVERIFY2(settings, qPrintable(error));
        QCOMPARE(settings->timeouts.statementMs, statementMs);
        QCOMPARE(settings->timeouts.lockMs, lockMs);
        QCOMPARE(settings->timeouts.idleInTransactionMs, idleMs);
        QCOMPARE(settings->leasing.retryDeadlineSeconds, retrySeconds);
    }

    void theLinkComesFromTheBackendFileUnlessItsOwnSaysOtherwise_data() {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("deadlineMs");
        QTest::addColumn<int>("keepaliveIdle");
        QTest::addColumn<QString>("sslMode");
        QTest::addColumn<QString>("refusal");  // the key a refusal names; empty: taken
        QTest::addRow("the backend's") << QStringList() << 3000 << 7 << QStringLiteral("require") << QString();
        // All three values differ from the backend's 3000, 7 and require, so a value taken from
        // the wrong file fails the comparison.
        QTest::addRow("its own") << QStringList{"DB_DEADLINE_MS=1234", "DB_KEEPALIVE_IDLE=3", "DB_SSLMODE=disable"} << 1234 << 3
                                 << QStringLiteral("disable") << QString();
        // In a row with a refusal the 0, 0 and empty mode are only fillers: the test returns
        // before it compares them.
        QTest::addRow("an unknown mode") << QStringList{"DB_SSLMODE=sometimes"} << 0 << 0 << QString() << QStringLiteral("DB_SSLMODE");
        QTest::addRow("a deadline of nothing") << QStringList{"DB_DEADLINE_MS=0"} << 0 << 0 << QString() << QStringLiteral("DB_DEADLINE_MS");
        QTest::addRow("a root certificate not there")
            << QStringList{"DB_SSLROOTCERT=/nonexistent/ca.crt"} << 0 << 0 << QString() << QStringLiteral("DB_SSLROOTCERT");
        // Any readable file stands in for a certificate or a key here.
        const QString readable = QCoreApplication::applicationFilePath();
        // The refusal here is a phrase naming both keys, so the message must be the one about the
        // pair, whichever half is given.
        QTest::addRow("a client certificate without its key")
            << QStringList{"DB_SSLCERT=" + readable} << 0 << 0 << QString() << QStringLiteral("DB_SSLCERT and DB_SSLKEY go together");
        QTest::addRow("a client key without its certificate")
            << QStringList{"DB_SSLKEY=" + readable} << 0 << 0 << QString() << QStringLiteral("DB_SSLCERT and DB_SSLKEY go together");
        // The pair is taken and the other link values still come from the backend's file. Both
        // paths name this test's own program, so the row also relies on load not parsing their
        // contents.
        QTest::addRow("a client certificate and its key")
            << QStringList{"DB_SSLCERT=" + readable, "DB_SSLKEY=" + readable} << 3000 << 7 << QStringLiteral("require") << QString();
    }
    void theLinkComesFromTheBackendFileUnlessItsOwnSaysOtherwise() {
        QFETCH(QStringList, lines);
        QFETCH(int, deadlineMs);
        QFETCH(int, keepaliveIdle);
        QFETCH(QString, sslMode);
        QFETCH(QString, refusal);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString backendPath = dir.filePath(QStringLiteral("backend.conf"));
        // The result holds an error text when writing fails and is empty on success, hence the
        // negated check.
        const auto written = writeNewConfig(backendPath, {{"db_deadline", "3000"}, {"db_keepalive_idle", "7"}, {"db_sslmode", "require"}});
        QVERIFY2(!written, qPrintable(written.value_or(QString())));
        const QString path = dir.filePath(QStringLiteral("worker.env"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(lines.join('\n').toUtf8() + '\n');
        file.close();
        QString error;
        const auto settings = WorkerSettings::load(path, backendPath, QStringLiteral("http://127.0.0.1:54321"), &error);
        // A refused load gives an empty optional, so this branch must return before the fields are
        // read.
        if (!refusal.isEmpty()) {
            QVERIFY(!settings);
            QVERIFY2(error.contains(refusal), qPrintable(error));
            return;
        }
        QVERIFY2(settings, qPrintable(error));
        QCOMPARE(settings->link.deadlineMs, deadlineMs);
        QCOMPARE(settings->link.keepaliveIdle, keepaliveIdle);
        QCOMPARE(settings->link.sslMode, sslMode);
    }

    // Each number of the link at its least (taken) and one below it (refused, the key named).
    void linkBoundsTakeTheirLeastValue_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("least");
        // Every pair must deduce to the same type, const char* and int, for the braced list to
        // compile; the key also serves as a %s argument for the row name.
        for (const auto& [key, least] : {std::pair{"DB_DEADLINE_MS", 100}, std::pair{"DB_KEEPALIVE_IDLE", 1}, std::pair{"DB_KEEPALIVE_INTERVAL", 1},
                                         std::pair{"DB_KEEPALIVE_COUNT", 1}, std::pair{"DB_TCP_USER_TIMEOUT_MS", 0}}) {
            QTest::addRow("%s=%d", key, least) << QString::fromLatin1(key) << least;
        }
    }
    void linkBoundsTakeTheirLeastValue() {
        QFETCH(QString, key);
        QFETCH(int, least);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Called twice per row on the same path: each call rewrites the whole file, so the key
        // appears once, with the value under test.
        const auto load = [&](int value, QString* error) {
            const QString path = dir.filePath(QStringLiteral("worker.env"));
            QFile file(path);
            // Failing to open the file also gives an empty optional, but leaves the error
            // untouched, so the check for the key in the error text tells it from a real refusal.
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return std::optional<WorkerSettings>();
            const QStringList lines{"SUPABASE_SERVICE_ROLE_KEY=service-key", "DB_HOST=127.0.0.1", "DB_NAME=postgres", "DB_USER=authenticator",
                                    QStringLiteral("%1=%2").arg(key).arg(value)};
            file.write(lines.join('\n').toUtf8() + '\n');
            file.close();
            return WorkerSettings::load(path, QString(), QStringLiteral("http://127.0.0.1:54321"), error);
        };
        QString error;
        const auto taken = load(least, &error);
        QVERIFY2(taken, qPrintable(error));
        const PgLink& link = taken->link;
        // Maps each key of the data rows to the field it should fill. A key added there but not
        // here yields -1, which no least value equals, so the comparison fails.
        const QHash<QString, int> fields{{"DB_DEADLINE_MS", link.deadlineMs}, {"DB_KEEPALIVE_IDLE", link.keepaliveIdle},
                                         {"DB_KEEPALIVE_INTERVAL", link.keepaliveInterval}, {"DB_KEEPALIVE_COUNT", link.keepaliveCount},
                                         {"DB_TCP_USER_TIMEOUT_MS", link.tcpUserTimeoutMs}};
        QCOMPARE(fields.value(key, -1), least);
        // Cleared so that only the second load can supply the text checked below.
        error.clear();
        // For DB_DEADLINE_MS this loads 99 after 100 was taken; for DB_TCP_USER_TIMEOUT_MS, whose
        // least is 0, it loads -1.
        QVERIFY(!load(least - 1, &error));
        QVERIFY2(error.contains(key), qPrintable(error));
    }
};

// The class uses Q_OBJECT inside a source file, so moc's output is included below, after the class
// is complete.
TIVORN_TEST_GUILESS_MAIN(TestWorkerSettings)
#include "test_worker_settings.moc"
