// The gateway's database connection against a throwaway cluster: statements kept prepared give the
// same results as one-off ones, are prepared once per connection, report their own failures, and
// are prepared anew when the server no longer has them or their result changed shape. Every session
// opened has the process's statement, lock and idle-in-transaction time-outs.

#include "pg_cluster.h"
#include "pg_connection.h"

#include <QScopeGuard>
#include <QSqlQuery>
#include <QTest>
#include "test_main.h"

namespace {

const PgStatement kLookup{"SELECT label FROM public.kept_items WHERE id = $1", {}, true};

PgStatement lookup(int id) {
    PgStatement statement = kLookup;
    statement.params = {QByteArray::number(id)};
    return statement;
}

// The lookup's row as the storage read runs it: in its own transaction, in one round trip.
PgResult readInTransaction(PgConnection& conn, int id) {
    const std::vector<PgResult> results = conn.execPipeline({{"BEGIN", {}}, lookup(id), {"COMMIT", {}}});
    if (!results[2].ok) conn.rollback();
    return results[1];
}

}  // namespace

class TestPgConnection final : public QObject {
    Q_OBJECT

private:
    PgCluster m_cluster;
    PgConnection* m_conn = nullptr;

    qint64 preparedCount() {
        const PgResult r = m_conn->exec("SELECT count(*) FROM pg_prepared_statements");
        return r.ok ? r.scalar().value_or("-1").toLongLong() : -1;
    }
    void superuserExec(const QString& sql) {
        QSqlDatabase db = m_cluster.connect();
        QSqlQuery q(db);
        QVERIFY2(q.exec(sql), qPrintable(sql));
    }

private slots:
    void initTestCase() {
        QVERIFY2(m_cluster.start(false), qPrintable(m_cluster.error()));
        superuserExec(QStringLiteral("CREATE TABLE public.kept_items (id integer PRIMARY KEY, label text); "
                                     "INSERT INTO public.kept_items VALUES (1, 'one'), (2, 'two')"));
        m_conn = &PgConnection::forThread({m_cluster.host(), m_cluster.port(), m_cluster.dbname(), m_cluster.superuser(),
                                           m_cluster.superuserPassword()},
                                          0);
    }

    void everySessionHasTheTimeOuts() {
        PgConnection::setSessionTimeouts({1234, 567, 8910});
        const auto reset = qScopeGuard([] { PgConnection::setSessionTimeouts({}); });
        PgConnection& conn = PgConnection::forThread({m_cluster.host(), m_cluster.port(), m_cluster.dbname(), m_cluster.superuser(),
                                                      m_cluster.superuserPassword()},
                                                     5);
        const PgResult r = conn.exec("SELECT current_setting('statement_timeout') || ' ' || current_setting('lock_timeout') || ' ' || "
                                     "current_setting('idle_in_transaction_session_timeout')");
        QVERIFY2(r.ok, qPrintable(r.error.message));
        QCOMPARE(r.scalar(), std::optional<QByteArray>("1234ms 567ms 8910ms"));
        QCOMPARE(PgConnection::sessionOptions(),
                 QByteArray("-c statement_timeout=1234 -c lock_timeout=567 -c idle_in_transaction_session_timeout=8910"));
    }

    void keptStatementsArePreparedOnce() {
        for (int round = 0; round < 3; ++round) {
            const PgResult one = readInTransaction(*m_conn, 1);
            const PgResult two = readInTransaction(*m_conn, 2);
            QVERIFY2(one.ok && two.ok, qPrintable(one.error.message + two.error.message));
            QCOMPARE(one.scalar(), std::optional<QByteArray>("one"));
            QCOMPARE(two.scalar(), std::optional<QByteArray>("two"));
        }
        QCOMPARE(preparedCount(), 1);
        // The same text through exec(), on its own.
        const PgResult single = m_conn->exec(lookup(2));
        QVERIFY(single.ok);
        QCOMPARE(single.scalar(), std::optional<QByteArray>("two"));
        QCOMPARE(preparedCount(), 1);
    }

    void failuresAreTheStatementsOwn() {
        // A text the server will not prepare says why, not merely that it was skipped.
        const PgResult broken = m_conn->exec(PgStatement{"SELEC label FROM public.kept_items", {}, true});
        QVERIFY(!broken.ok);
        QCOMPARE(broken.error.sqlstate, QByteArray("42601"));
        // Behind a failure the kept statement is skipped, and the next request runs as usual.
        const std::vector<PgResult> results = m_conn->execPipeline({{"SELECT 1/0", {}}, lookup(1)});
        QCOMPARE(results[0].error.sqlstate, QByteArray("22012"));
        QCOMPARE(results[1].error.sqlstate, QByteArray("25P02"));
        const PgResult after = readInTransaction(*m_conn, 1);
        QVERIFY(after.ok);
        QCOMPARE(after.scalar(), std::optional<QByteArray>("one"));
    }

    void statementsThatWentStaleArePreparedAnew_data() {
        QTest::addColumn<QByteArray>("change");
        QTest::addColumn<QByteArray>("sqlstate");
        QTest::addRow("the server dropped them") << QByteArray("DEALLOCATE ALL") << QByteArray("26000");
        QTest::addRow("the result changed shape") << QByteArray() << QByteArray("0A000");
    }

    void statementsThatWentStaleArePreparedAnew() {
        QFETCH(QByteArray, change);
        QFETCH(QByteArray, sqlstate);
        QVERIFY(readInTransaction(*m_conn, 1).ok);
        if (!change.isEmpty()) QVERIFY(m_conn->exec(change).ok);
        else superuserExec(QStringLiteral("ALTER TABLE public.kept_items ALTER COLUMN label TYPE varchar(20)"));
        // The request that meets the stale statement fails; the next one prepares it again.
        const PgResult stale = readInTransaction(*m_conn, 2);
        QVERIFY(!stale.ok);
        QCOMPARE(stale.error.sqlstate, sqlstate);
        const PgResult fresh = readInTransaction(*m_conn, 2);
        QVERIFY2(fresh.ok, qPrintable(fresh.error.message));
        QCOMPARE(fresh.scalar(), std::optional<QByteArray>("two"));
    }

    // A request that ended with its transaction still open (its client left between two
    // statements) hands the connection on: the next request's transaction starts clean, without
    // the settings the earlier one made for itself.
    void aTransactionLeftOpenDoesNotCarryOver() {
        QVERIFY(m_conn->begin().ok);
        QVERIFY(m_conn->exec("SELECT set_config('application_name', 'left behind', true)").ok);
        // No commit and no rollback: the earlier request is gone.
        QVERIFY(m_conn->begin().ok);
        const PgResult name = m_conn->exec("SELECT current_setting('application_name')");
        QVERIFY(name.ok);
        QVERIFY(name.scalar() != std::optional<QByteArray>("left behind"));
        QVERIFY(m_conn->commit().ok);
    }

    void cleanupTestCase() { m_cluster.stop(); }
};

TIVORN_TEST_GUILESS_MAIN(TestPgConnection)
#include "test_pg_connection.moc"
