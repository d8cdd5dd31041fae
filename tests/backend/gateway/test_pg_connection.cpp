// The gateway's database connection against a throwaway cluster: statements kept prepared give the
// same results as one-off ones, are prepared once per connection, report their own failures, and
// are prepared anew when the server no longer has them or their result changed shape. Every session
// opened has the process's statement, lock and idle-in-transaction time-outs. A session the server
// ended (an administrator, a crash of the server) is opened again before its next statement, a
// transaction it held never goes on outside it, and a BEGIN whose session ended is sent again. A
// statement the deadline ended stops on the server too, letting go of its locks, and a transaction
// it was part of goes no further.
// Threads that end give their sessions back, and a thread started again while the last one it ran
// is still ending keeps its own session.

#include "pg_cluster.h"
#include "pg_connection.h"

#include <QRegularExpression>
#include <QScopeGuard>
#include <QSqlQuery>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include "test_main.h"

#include <atomic>
#include <functional>
#include <future>
#include <memory>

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

// Hold a thread in its exit around its connections' end: thread-local objects end in the reverse
// order of their construction, so a gate made after the connections holds the thread before they
// end, and a signal made before them tells when they have. Each is local to a function, made when
// that is first called on the thread (those of a file are made together at the first use of one).
struct ExitSignal {
    std::shared_ptr<std::promise<void>> ended;
    ~ExitSignal() {
        if (ended) ended->set_value();
    }
};
struct ExitGate {
    std::shared_future<void> open;
    ~ExitGate() {
        if (open.valid()) open.wait();
    }
};
ExitSignal& exitSignal() {
    thread_local ExitSignal signal;
    return signal;
}
ExitGate& exitGate() {
    thread_local ExitGate gate;
    return gate;
}

// One QThread object run several times over, as a pool runs its expired threads again.
class JobThread final : public QThread {
public:
    std::function<void()> job;

protected:
    void run() override { job(); }
};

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
        bool done = false;
        {
            QSqlQuery q(db);
            done = q.exec(sql);
        }
        db.close();
        QVERIFY2(done, qPrintable(sql));
    }
    QByteArray superuserValue(const QString& sql) {
        QSqlDatabase db = m_cluster.connect();
        QByteArray value;
        {
            QSqlQuery q(db);
            if (q.exec(sql) && q.next()) value = q.value(0).toString().toUtf8();
        }
        db.close();
        return value;
    }
    QByteArray backendPid() {
        const PgResult r = m_conn->exec("SELECT pg_backend_pid()");
        return r.ok ? r.scalar().value_or("") : QByteArray();
    }
    qint64 keptCount(const QByteArray& where) {
        const PgResult r = m_conn->exec("SELECT count(*) FROM public.kept_items WHERE " + where);
        return r.ok ? r.scalar().value_or("-1").toLongLong() : -1;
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

    // The server ends the session while it is idle: the next statement of any kind runs on a new
    // session at once, with the session's settings, rather than failing on the old one.
    void sessionsTheServerEndedAreOpenedAgain_data() {
        QTest::addColumn<bool>("crash");
        QTest::addColumn<QByteArray>("first");
        QTest::addRow("ended by an administrator, then a statement") << false << QByteArray("exec");
        QTest::addRow("ended by an administrator, then a pipeline") << false << QByteArray("pipeline");
        QTest::addRow("ended by an administrator, then a transaction") << false << QByteArray("begin");
        QTest::addRow("the server crashed and started again, then a statement") << true << QByteArray("exec");
        QTest::addRow("the server crashed and started again, then a transaction") << true << QByteArray("begin");
    }
    void sessionsTheServerEndedAreOpenedAgain() {
        QFETCH(bool, crash);
        QFETCH(QByteArray, first);
        PgConnection::setSessionTimeouts({4321, 0, 0});
        const auto reset = qScopeGuard([] { PgConnection::setSessionTimeouts({}); });
        m_conn->rollback();
        const QByteArray before = backendPid();
        QVERIFY(!before.isEmpty());
        if (crash) QVERIFY2(m_cluster.crashAndRestart(), qPrintable(m_cluster.error()));
        else superuserExec(QStringLiteral("SELECT pg_terminate_backend(%1)").arg(QString::fromLatin1(before)));
        // The old session is gone before anything is sent on it.
        QTRY_VERIFY(superuserValue(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE pid = %1").arg(QString::fromLatin1(before))) == "0");
        if (first == "exec") {
            const PgResult r = m_conn->exec("SELECT label FROM public.kept_items WHERE id = 1");
            QVERIFY2(r.ok, qPrintable(r.error.sqlstate + ' ' + r.error.message));
        } else if (first == "pipeline") {
            const PgResult r = readInTransaction(*m_conn, 1);
            QVERIFY2(r.ok, qPrintable(r.error.sqlstate + ' ' + r.error.message));
        } else {
            const PgResult r = m_conn->begin();
            QVERIFY2(r.ok, qPrintable(r.error.sqlstate + ' ' + r.error.message));
            QVERIFY(m_conn->commit().ok);
        }
        QVERIFY(backendPid() != before);
        const PgResult timeout = m_conn->exec("SELECT current_setting('statement_timeout')");
        QCOMPARE(timeout.scalar(), std::optional<QByteArray>("4321ms"));
    }

    // The session ends inside a transaction: what the transaction did is gone, so neither its
    // next statement nor its COMMIT may run on a new session (they would run outside it and
    // answer well). The connection opens again once the transaction is rolled back.
    void aTransactionWhoseSessionEndedGoesNoFurther() {
        QVERIFY(m_conn->begin().ok);
        QVERIFY(m_conn->exec("INSERT INTO public.kept_items VALUES (10, 'lost')").ok);
        const QByteArray pid = backendPid();
        superuserExec(QStringLiteral("SELECT pg_terminate_backend(%1)").arg(QString::fromLatin1(pid)));
        QTRY_VERIFY(superuserValue(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE pid = %1").arg(QString::fromLatin1(pid))) == "0");
        const PgResult next = m_conn->exec("INSERT INTO public.kept_items VALUES (11, 'outside')");
        QVERIFY(!next.ok);
        QVERIFY2(isConnectionLoss(next.error), next.error.sqlstate.constData());
        QVERIFY(!m_conn->commit().ok);
        m_conn->rollback();
        QCOMPARE(keptCount("id IN (10, 11)"), 0);
        QVERIFY(m_conn->begin().ok);
        QVERIFY(m_conn->commit().ok);
    }

    // A session that ends while the BEGIN and the settings after it run (here: the settings end
    // it, the first time only): nothing of them committed, so they are sent once more on a new
    // session. A statement sent with its own end ahead of a transaction stays when the
    // transaction is rolled back.
    void transactionsStartOnceTheirSessionEnded() {
        superuserExec(QStringLiteral("CREATE SEQUENCE public.ends_once"));
        const PgStatement endsOnce{"SELECT CASE WHEN nextval('public.ends_once') = 1 "
                                   "THEN pg_terminate_backend(pg_backend_pid()) AND pg_sleep(5) IS NOT NULL END",
                                   {}};
        const std::vector<PgResult> results = m_conn->beginWith({endsOnce});
        QVERIFY2(results[0].ok && results[1].ok, qPrintable(results[1].error.sqlstate + ' ' + results[1].error.message));
        QVERIFY(m_conn->commit().ok);
        QCOMPARE(superuserValue(QStringLiteral("SELECT last_value FROM public.ends_once")), QByteArray("2"));

        const std::vector<PgResult> own = m_conn->execPipeline({{"INSERT INTO public.kept_items VALUES (20, 'own')", {}, false, true},
                                                                 {"BEGIN", {}, true},
                                                                 {"INSERT INTO public.kept_items VALUES (21, 'undone')", {}},
                                                                 {"ROLLBACK", {}}});
        for (const PgResult& r : own) QVERIFY2(r.ok, qPrintable(r.error.message));
        QCOMPARE(keptCount("id = 20"), 1);
        QCOMPARE(keptCount("id = 21"), 0);
    }

    // A statement still running at the deadline: the caller gets 08T01 and the server stops it
    // (the session alone dropped, its process would sleep on holding the lock), within a second.
    // Inside a transaction, nothing more of it runs on a new session and its COMMIT fails: no row
    // of it is kept. The connection serves again once the transaction is rolled back.
    void aStatementPastTheDeadlineEndsOnTheServer_data() {
        QTest::addColumn<bool>("inTransaction");
        QTest::addRow("on its own") << false;
        QTest::addRow("inside a transaction") << true;
    }
    void aStatementPastTheDeadlineEndsOnTheServer() {
        QFETCH(bool, inTransaction);
        PgLink link;
        link.deadlineMs = 400;
        PgConnection::setLink(link);
        const auto reset = qScopeGuard([] { PgConnection::setLink(PgLink{}); });
        m_conn->rollback();
        if (inTransaction) {
            QVERIFY(m_conn->begin().ok);
            QVERIFY(m_conn->exec("INSERT INTO public.kept_items VALUES (30, 'before the deadline')").ok);
        }
        const PgResult late = m_conn->exec("SELECT pg_advisory_xact_lock(4242), pg_sleep(60)");
        QVERIFY(!late.ok);
        QCOMPARE(late.error.sqlstate, QByteArray(kPgDeadlineState));
        const auto stillRunning = [this] {
            return superuserValue(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(60)%' "
                                                 "AND pid <> pg_backend_pid()"));
        };
        QTRY_COMPARE_WITH_TIMEOUT(stillRunning(), QByteArray("0"), 1000);
        QCOMPARE(superuserValue(QStringLiteral("SELECT pg_try_advisory_lock(4242) AND pg_advisory_unlock(4242)")), QByteArray("true"));
        if (inTransaction) {
            const PgResult next = m_conn->exec("INSERT INTO public.kept_items VALUES (31, 'after the deadline')");
            QVERIFY(!next.ok);
            QVERIFY2(isConnectionLoss(next.error), next.error.sqlstate.constData());
            QVERIFY(!m_conn->commit().ok);
            m_conn->rollback();
            QCOMPARE(keptCount("id IN (30, 31)"), 0);
        }
        QVERIFY(m_conn->begin().ok);
        QVERIFY(m_conn->commit().ok);
    }

    // A QThread run again while its last run is still ending (the old thread held in its exit
    // before its connections end): the new run's session is its own, and it leaves the old run's
    // alone (no registration of the new one replaces the old one's while it ends). Once the old
    // run's connections have ended, the new run goes on on the same session, and the old one's is gone.
    void aThreadRunAgainWhileItsLastRunEndsKeepsItsSession() {
        QTest::failOnWarning(QRegularExpression(QStringLiteral("duplicate connection name|still in use")));
        const PgLogin login{m_cluster.host(), m_cluster.port(), m_cluster.dbname(), m_cluster.superuser(), m_cluster.superuserPassword()};
        // Shared with the first run's thread, which may outlive a failed test.
        const auto ended = std::make_shared<std::promise<void>>();
        std::future<void> endedFuture = ended->get_future();
        std::promise<void> open;
        const std::shared_future<void> opened = open.get_future().share();
        const auto release = qScopeGuard([&open] {
            try {
                open.set_value();
            } catch (const std::future_error&) {
            }
        });
        JobThread thread;
        QByteArray firstPid;
        thread.job = [&] {
            exitSignal().ended = ended;
            const PgResult r = PgConnection::forThread(login, 3).exec("SELECT pg_backend_pid()");
            firstPid = r.ok ? r.scalar().value_or("") : QByteArray("failed: ") + r.error.message.toUtf8();
            exitGate().open = opened;
        };
        thread.start();
        QVERIFY(thread.wait(20000));
        QVERIFY2(!firstPid.isEmpty() && !firstPid.startsWith("failed"), firstPid.constData());

        QByteArray before, after, oldKept;
        thread.job = [&] {
            const auto pid = [&login] {
                const PgResult r = PgConnection::forThread(login, 3).exec("SELECT pg_backend_pid()");
                return r.ok ? r.scalar().value_or("") : QByteArray("failed: ") + r.error.message.toUtf8();
            };
            before = pid();
            const PgResult old = PgConnection::forThread(login, 3).exec("SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {firstPid});
            oldKept = old.ok ? old.scalar().value_or("") : QByteArray("failed: ") + old.error.message.toUtf8();
            open.set_value();                                        // the first run's thread ends now
            endedFuture.wait_for(std::chrono::seconds(20));         // and its connections have
            after = pid();
        };
        thread.start();
        QVERIFY(thread.wait(60000));
        QVERIFY2(!before.startsWith("failed"), before.constData());
        QVERIFY(before != firstPid);
        QCOMPARE(oldKept, QByteArray("1"));  // the old run's session, while it ends
        QCOMPARE(after, before);
        QTRY_COMPARE_WITH_TIMEOUT(superuserValue(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE pid = %1")
                                                     .arg(QString::fromUtf8(firstPid))),
                                  QByteArray("0"), 10000);
    }

    // Pool threads that expire between rounds of work, many times over, each opening a session:
    // every statement is served, and once the threads have ended every session they opened is
    // given back, in this process and on the server.
    void threadsThatEndGiveTheirSessionsBack() {
        const PgLogin login{m_cluster.host(), m_cluster.port(), m_cluster.dbname(), m_cluster.superuser(), m_cluster.superuserPassword()};
        const QString held = QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'tivorn-backend'");
        const QByteArray serverBefore = superuserValue(held);
        const int before = PgConnection::openSessions();
        std::atomic<int> served{0};
        std::atomic<int> failed{0};
        {
            QThreadPool pool;
            pool.setMaxThreadCount(4);
            pool.setExpiryTimeout(1);
            constexpr int kRounds = 60;
            for (int round = 0; round < kRounds; ++round) {
                for (int i = 0; i < 4; ++i)
                    pool.start([&login, &served, &failed] {
                        const PgResult r = PgConnection::forThread(login, 4).exec("SELECT 1");
                        ++(r.ok ? served : failed);
                    });
                pool.waitForDone();
                // The threads expire before the next round, their objects are started again.
                QThread::msleep(round % 2 ? 5 : 0);
            }
            QCOMPARE(failed.load(), 0);
            QCOMPARE(served.load(), 4 * kRounds);
        }
        QTRY_COMPARE_WITH_TIMEOUT(PgConnection::openSessions(), before, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(superuserValue(held), serverBefore, 10000);
    }

    void cleanupTestCase() { m_cluster.stop(); }
};

TIVORN_TEST_GUILESS_MAIN(TestPgConnection)
#include "test_pg_connection.moc"
