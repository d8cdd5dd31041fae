// The worker's settings file: each of its database time-outs lands in its own field, and one that
// is missing, not a number or not above zero keeps its default.

#include "worker_settings.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

class TestWorkerSettings final : public QObject {
    Q_OBJECT

private slots:
    void eachTimeoutLandsInItsOwnField_data() {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("statementMs");
        QTest::addColumn<int>("lockMs");
        QTest::addColumn<int>("idleMs");
        QTest::addRow("none given") << QStringList() << 8000 << 4000 << 10000;
        QTest::addRow("statement") << QStringList{"DB_STATEMENT_TIMEOUT_MS=1111"} << 1111 << 4000 << 10000;
        QTest::addRow("lock") << QStringList{"DB_LOCK_TIMEOUT_MS=2222"} << 8000 << 2222 << 10000;
        QTest::addRow("idle in transaction") << QStringList{"DB_IDLE_IN_TRANSACTION_TIMEOUT_MS=3333"} << 8000 << 4000 << 3333;
        QTest::addRow("all three") << QStringList{"DB_IDLE_IN_TRANSACTION_TIMEOUT_MS=3", "DB_LOCK_TIMEOUT_MS=2", "DB_STATEMENT_TIMEOUT_MS=1"}
                                   << 1 << 2 << 3;
        QTest::addRow("not numbers, zero") << QStringList{"DB_STATEMENT_TIMEOUT_MS=soon", "DB_LOCK_TIMEOUT_MS=0", "DB_IDLE_IN_TRANSACTION_TIMEOUT_MS=-5"}
                                           << 8000 << 4000 << 10000;
    }
    void eachTimeoutLandsInItsOwnField() {
        QFETCH(QStringList, lines);
        QFETCH(int, statementMs);
        QFETCH(int, lockMs);
        QFETCH(int, idleMs);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("worker.env"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QStringList login{"SUPABASE_SERVICE_ROLE_KEY=service-key", "DB_HOST=127.0.0.1", "DB_NAME=postgres", "DB_USER=authenticator"};
        file.write((login + lines).join('\n').toUtf8() + '\n');
        file.close();
        QString error;
        const auto settings = WorkerSettings::load(path, QString(), QStringLiteral("http://127.0.0.1:54321"), &error);
        QVERIFY2(settings, qPrintable(error));
        QCOMPARE(settings->timeouts.statementMs, statementMs);
        QCOMPARE(settings->timeouts.lockMs, lockMs);
        QCOMPARE(settings->timeouts.idleInTransactionMs, idleMs);
    }
};

TIVORN_TEST_GUILESS_MAIN(TestWorkerSettings)
#include "test_worker_settings.moc"
