// What a claim of the job queue reads, with 100,000 finished jobs in the table: every poll of
// every worker claims, so neither the claim nor the count of open jobs (whether the workers are
// idle) may scan the table whole. The database's own counters of the transaction tell how the
// table was read: no sequential scan, and only a handful of rows fetched.

#include "pg_cluster.h"

#include <QScopeGuard>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>
#include "test_main.h"

namespace {

// Owner of the finished jobs and of those each test adds; initTestCase inserts the user before any
// job names it.
const QString kScanUserId = QStringLiteral("5ab1e000-0000-4000-8000-0000000005ca");

// How the transaction has read generation_jobs so far.
struct TableReads {
    qint64 seqScans = 0;
    // Rows read by sequential scans plus rows fetched through indexes, so a whole-table scan would
    // show up here as well as in seqScans.
    qint64 rowsFetched = 0;
};

}  // namespace

// The helpers share one connection, m_db. A transaction opened through exec() is therefore the one
// value() and reads() work in, which the measurements depend on.
class TestJobClaimScans : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void aClaimReadsOnlyOpenJobs_data();
    void aClaimReadsOnlyOpenJobs();
    void theOpenJobCountReadsOnlyOpenJobs();

private:
    bool exec(const QString& sql) {
        QSqlQuery q(m_db);
        if (q.exec(sql)) return true;
        qWarning("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
        return false;
    }
    // First column of the first row as text. A failed statement, an empty result and a NULL all
    // come back as an empty string; only the failure logs a warning.
    QString value(const QString& sql) {
        QSqlQuery q(m_db);
        if (!q.exec(sql)) qWarning("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
        return q.next() ? q.value(0).toString() : QString();
    }
    // The view counts only what the current transaction has done, so both readings of a pair must
    // be taken inside the same BEGIN, and only their difference matters. A query that gives no row
    // yields -1 in both fields.
    TableReads reads() {
        QSqlQuery q(m_db);
        q.exec(QStringLiteral("SELECT coalesce(seq_scan, 0), coalesce(seq_tup_read, 0) + coalesce(idx_tup_fetch, 0) "
                              "FROM pg_stat_xact_user_tables WHERE relid = 'public.generation_jobs'::regclass"));
        return q.next() ? TableReads{q.value(0).toLongLong(), q.value(1).toLongLong()} : TableReads{-1, -1};
    }
    // A running job is made to look abandoned: claimed by 'gone', claimed once, its lease over for
    // a minute whatever its age. Any other status leaves the claim columns NULL and the count 0.
    // An empty jobType is stored as NULL. A failed QVERIFY here leaves only this helper, not the
    // calling test.
    void addJob(const QString& id, const QString& status, int minutesAgo, const QString& jobType = {}) {
        QVERIFY(exec(QStringLiteral("INSERT INTO public.generation_jobs (id, user_id, status, job_type, created_at, claimed_by, "
                                    "claimed_at, lease_expires_at, claim_count) VALUES ('%1', '%2', '%3', %4, now() - interval '%5 min', "
                                    "CASE WHEN '%3' = 'running' THEN 'gone' END, CASE WHEN '%3' = 'running' THEN now() - interval '%5 min' END, "
                                    "CASE WHEN '%3' = 'running' THEN now() - interval '1 min' END, CASE WHEN '%3' = 'running' THEN 1 ELSE 0 END)")
                         .arg(id, kScanUserId, status, jobType.isEmpty() ? QStringLiteral("NULL") : QLatin1Char('\'') + jobType + QLatin1Char('\''))
                         .arg(minutesAgo)));
    }

    PgCluster m_cluster;
    QSqlDatabase m_db;
};

// The finished jobs are spread by their number i: 15 gives 'completed' (15 % 3 = 0) and
// 'deck_preview' (15 % 5 = 0), created 15 seconds ago; 16 gives 'failed' with no job type.
void TestJobClaimScans::initTestCase() {
    QVERIFY2(m_cluster.start(), qPrintable(m_cluster.error()));
    m_db = m_cluster.connect(PgCluster::Login::Superuser);
    QVERIFY(m_db.isOpen());
    QVERIFY(exec(QStringLiteral("INSERT INTO auth.users (id, email) VALUES ('%1', 'scans@example.test')").arg(kScanUserId)));
    // Finished jobs of every end, the older the more; a canceled one's charge was settled (its
    // lease let go).
    QVERIFY(exec(QStringLiteral("INSERT INTO public.generation_jobs (user_id, status, job_type, created_at, finished_at, claim_count) "
                                "SELECT '%1', (ARRAY['completed', 'failed', 'canceled'])[1 + i % 3], "
                                "CASE WHEN i % 5 = 0 THEN 'deck_preview' END, now() - make_interval(secs => i), now(), 1 "
                                "FROM generate_series(1, 100000) i")
                     .arg(kScanUserId)));
}

// The connection handle is let go before the server behind it stops.
void TestJobClaimScans::cleanupTestCase() {
    m_db = QSqlDatabase();
    m_cluster.stop();
}

// Qt Test runs this before every data row as well as every test function, so each starts from the
// finished jobs alone.
void TestJobClaimScans::init() {
    // Tests commit their jobs, so they must be removed here. The id pattern also catches 'open-c',
    // which is canceled and would slip past the status condition.
    QVERIFY(exec(QStringLiteral("DELETE FROM public.generation_jobs WHERE status IN ('queued', 'running') OR id LIKE 'open-%'")));
    // Fresh statistics, so the planner's choice between index and scan rests on the table as it
    // now stands.
    QVERIFY(exec(QStringLiteral("ANALYZE public.generation_jobs")));
}

void TestJobClaimScans::aClaimReadsOnlyOpenJobs_data() {
    QTest::addColumn<QStringList>("open");  // id:status:minutes ago[:job type]
    QTest::addColumn<QString>("types");     // the claim's job types (SQL)
    QTest::addColumn<QString>("claimed");   // the job taken; "" for none
    QTest::addRow("nothing open") << QStringList{} << QStringLiteral("NULL") << QString();
    QTest::addRow("one queued") << QStringList{QStringLiteral("open-q:queued:1")} << QStringLiteral("NULL") << QStringLiteral("open-q");
    QTest::addRow("a lapsed lease") << QStringList{QStringLiteral("open-r:running:3")} << QStringLiteral("NULL")
                                    << QStringLiteral("open-r");
    // Age decides, not status: running for 3 minutes goes before queued for 1. The next row turns
    // the ages round.
    QTest::addRow("the older of both, running") << QStringList{QStringLiteral("open-q:queued:1"), QStringLiteral("open-r:running:3")}
                                                << QStringLiteral("NULL") << QStringLiteral("open-r");
    QTest::addRow("the older of both, queued") << QStringList{QStringLiteral("open-q:queued:5"), QStringLiteral("open-r:running:3")}
                                               << QStringLiteral("NULL") << QStringLiteral("open-q");
    // The preview job is older (9 minutes against 2), but the list holds only '', so the job
    // stored without a type is the one expected.
    QTest::addRow("kinds this worker takes")
        << QStringList{QStringLiteral("open-p:queued:9:deck_preview"), QStringLiteral("open-q:queued:2")}
        << QStringLiteral("ARRAY['']") << QStringLiteral("open-q");
    QTest::addRow("a canceled job's charge") << QStringList{QStringLiteral("open-c:canceled:2")} << QStringLiteral("NULL") << QString();
    // 500 more queued after the oldest: the claim reads the oldest, not the backlog.
    QTest::addRow("a backlog") << QStringList{QStringLiteral("open-q:queued:600"), QStringLiteral("backlog:500")} << QStringLiteral("NULL")
                               << QStringLiteral("open-q");
}

void TestJobClaimScans::aClaimReadsOnlyOpenJobs() {
    QFETCH(QStringList, open);
    QFETCH(QString, types);
    QFETCH(QString, claimed);
    for (const QString& job : open) {
        const QStringList f = job.split(QLatin1Char(':'));
        // This entry has just two fields, so it must be caught before f[2] is read. 'backlog:500'
        // adds open-b1 to open-b500, created 1 to 500 minutes ago, all younger than the 600-minute
        // job.
        if (f[0] == QLatin1String("backlog"))
            QVERIFY(exec(QStringLiteral("INSERT INTO public.generation_jobs (id, user_id, created_at) SELECT 'open-b' || i, '%1', "
                                        "now() - make_interval(mins => i) FROM generate_series(1, %2) i")
                             .arg(kScanUserId, f[1])));
        else
            addJob(f[0], f[1], f[2].toInt(), f.value(3));
    }
    // A canceled job still holding a lease that ran out: the claim settles its charge.
    if (open.join(QString()).contains(QLatin1String("canceled")))
        QVERIFY(exec(QStringLiteral("UPDATE public.generation_jobs SET lease_expires_at = now() - interval '1 min' WHERE id = 'open-c'")));
    // Opened after the jobs are in place, so that adding them is not counted.
    QVERIFY(exec(QStringLiteral("BEGIN")));
    // A failed check returns early; the guard then ends the transaction, which would otherwise
    // stay open on the shared connection for the next row.
    auto ended = qScopeGuard([this] { exec(QStringLiteral("ROLLBACK")); });
    const TableReads before = reads();
    // The types are spliced in as SQL, since they are either NULL or an array expression. The
    // coalesce turns a claim that finds nothing into ''.
    const QString taken = value(QStringLiteral("SELECT coalesce((SELECT id FROM public.claim_generation_job('scanner', %1, 300, 3)), '')").arg(types));
    const TableReads after = reads();
    // From here COMMIT ends the transaction; it keeps the claim for the checks below.
    ended.dismiss();
    QVERIFY(exec(QStringLiteral("COMMIT")));
    QCOMPARE(taken, claimed);
    QCOMPARE(after.seqScans - before.seqScans, 0);
    // A small allowance instead of an exact number, yet far below the 501 open jobs of the backlog
    // row.
    QVERIFY2(after.rowsFetched - before.rowsFetched <= 10, qPrintable(QString::number(after.rowsFetched - before.rowsFetched)));
    if (!claimed.isEmpty())
        QCOMPARE(value(QStringLiteral("SELECT claimed_by || ' ' || status FROM public.generation_jobs WHERE id = '%1'").arg(claimed)),
                 QStringLiteral("scanner running"));
    if (open.join(QString()).contains(QLatin1String("canceled")))
        QCOMPARE(value(QStringLiteral("SELECT lease_expires_at IS NULL FROM public.generation_jobs WHERE id = 'open-c'")), QStringLiteral("true"));
}

// The count the worker function makes before it stops an idle worker.
void TestJobClaimScans::theOpenJobCountReadsOnlyOpenJobs() {
    // init() has removed every other open job, so these two make up the whole count.
    addJob(QStringLiteral("open-q"), QStringLiteral("queued"), 1);
    addJob(QStringLiteral("open-r"), QStringLiteral("running"), 2);
    QVERIFY(exec(QStringLiteral("BEGIN")));
    auto ended = qScopeGuard([this] { exec(QStringLiteral("ROLLBACK")); });
    const TableReads before = reads();
    // The running job's lease has already lapsed, but it still counts as open: the condition looks
    // at status alone.
    const QString open = value(QStringLiteral("SELECT count(*) FROM public.generation_jobs WHERE status IN ('queued', 'running')"));
    const TableReads after = reads();
    ended.dismiss();
    QVERIFY(exec(QStringLiteral("COMMIT")));
    QCOMPARE(open, QStringLiteral("2"));
    QCOMPARE(after.seqScans - before.seqScans, 0);
    QVERIFY(after.rowsFetched - before.rowsFetched <= 10);
}

TIVORN_TEST_GUILESS_MAIN(TestJobClaimScans)
#include "test_job_claim_scans.moc"
