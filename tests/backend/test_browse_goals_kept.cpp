// Browse's goal index as the database keeps it. After every kind of change to the decks (added,
// moved to another category, made public or private, given to another account, retitled,
// removed) the kept index answers exactly what grouping all visible decks answers, in the same
// order, for every scope and caller. Over a catalogue of 100,000 decks the index's pages and a
// goal's page of decks read the entries before them through indexes in page order: no table is
// scanned and the rows read stay near the page's size; a user's analytics events are found
// through an index of their user.

#include "pg_cluster.h"

#include <QSqlError>
#include <QSqlRecord>
#include <QSqlQuery>
#include <QtTest>
#include "test_main.h"

namespace {

const QString kKeptAccountA = QStringLiteral("0a000000-0000-4000-8000-00000000000a");
const QString kKeptAccountB = QStringLiteral("0b000000-0000-4000-8000-00000000000b");

// One change to the decks, applied after the ones before it.
struct KeptGoalsStep {
    const char* why;
    const char* sql;
};

const KeptGoalsStep kKeptGoalsSteps[] = {
    {"the first decks",
     "insert into public.decks (id, topic, category, visibility, owner_id, user_id) "
     "select 'kg-' || n, 'Deck ' || n, "
     "       (array['Languages > Spanish > Verbs > Present', 'Languages > Spanish > Verbs > Past', 'Languages>French', "
     "              ' Study >  Maths > Algebra > Rings > Ideals', 'Study > Maths > Algebra', 'Hobbies', '   ', null, "
     "              'Work > > Notes > ', 'Languages > Spanish > Verbs'])[1 + n % 10], "
     "       case when n % 4 = 0 then 'private' when n % 7 = 0 then 'curated' else 'public' end, "
     "       case n % 3 when 0 then '0a000000-0000-4000-8000-00000000000a' when 1 then '' else null end, "
     "       case when n % 5 = 0 then '0b000000-0000-4000-8000-00000000000b' end "
     "  from generate_series(1, 200) n"},
    {"one deck added", "insert into public.decks (id, topic, category, visibility, owner_id) "
                       "values ('kg-one', 'One', 'Hobbies > Chess > Openings > Sicilian', 'private', '0b000000-0000-4000-8000-00000000000b')"},
    {"categories moved", "update public.decks set category = 'Study > Physics > Waves > Sound' where id in ('kg-3', 'kg-13', 'kg-23', 'kg-33')"},
    {"a category's last deck moved away",
     "update public.decks set category = 'Hobbies > Chess > Endings > Rooks' where category = 'Languages > Spanish > Verbs > Past'"},
    {"made public", "update public.decks set visibility = 'public' where visibility = 'private' and id like 'kg-1%'"},
    {"made private", "update public.decks set visibility = 'private' where visibility = 'curated' and id like 'kg-2%'"},
    {"given to another account",
     "update public.decks set owner_id = '0b000000-0000-4000-8000-00000000000b' where id in ('kg-30', 'kg-60', 'kg-90', 'kg-one')"},
    {"retitled only", "update public.decks set topic = topic || ' (new)' where id like 'kg-4%'"},
    {"moved, made public and given away at once",
     "update public.decks set category = 'Languages > Spanish > Nouns > Food', visibility = 'public', owner_id = null "
     "where id like 'kg-5%'"},
    {"some removed", "delete from public.decks where id like 'kg-6%' or id = 'kg-one'"},
    {"a whole category removed", "delete from public.decks where category = 'Study > Physics > Waves > Sound'"},
    {"every deck removed", "delete from public.decks where id like 'kg-%'"},
};

constexpr int kKeptBulkDecks = 100000;
// The planner reads the ends of an index to estimate a range, more when autovacuum has not yet
// caught up with fresh rows; those reads are counted with the statement's. Far below a goal's
// 10,000 decks or the index's 1,006 entries.
constexpr int kPlannerProbes = 500;

}  // namespace

class TestBrowseGoalsKept final : public QObject {
    Q_OBJECT

    PgCluster m_cluster;
    QSqlDatabase m_db;

    bool exec(const QString& sql) {
        QSqlQuery q(m_db);
        if (q.exec(sql)) return true;
        qWarning("%s: %s", qPrintable(sql.left(200)), qPrintable(q.lastError().text()));
        return false;
    }

    // Every row of `sql` as one line of its columns.
    QStringList rows(const QString& sql) {
        QStringList lines;
        QSqlQuery q(m_db);
        if (!q.exec(sql)) return {QStringLiteral("error: ") + q.lastError().text()};
        while (q.next()) {
            QStringList columns;
            for (int i = 0; i < q.record().count(); ++i) columns << (q.isNull(i) ? QStringLiteral("<null>") : q.value(i).toString());
            lines << columns.join(u'|');
        }
        return lines;
    }

    void signIn(const QString& account) {
        const QString claims = account.isEmpty() ? QString() : QStringLiteral(R"({"sub": "%1", "role": "authenticated"})").arg(account);
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("select set_config('request.jwt.claims', ?, false)"));
        q.addBindValue(claims);
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    }

    // Reads of a table so far: sequential scans, index entries read, table rows fetched.
    struct Reads {
        qint64 seqScans = -1, indexEntries = -1, rowsFetched = -1;
    };
    Reads reads(const char* table) {
        Reads r;
        QSqlQuery q(m_db);
        // What earlier statements of this session did is written out first (at the end of this one).
        q.exec(QStringLiteral("select pg_stat_force_next_flush()"));
        q.exec(QStringLiteral("select pg_stat_clear_snapshot()"));
        if (q.exec(QStringLiteral("select coalesce(t.seq_scan, 0), "
                                  "coalesce((select sum(i.idx_tup_read) from pg_stat_all_indexes i where i.relid = t.relid), 0), "
                                  "coalesce(t.seq_tup_read, 0) + coalesce(t.idx_tup_fetch, 0) "
                                  "from pg_stat_all_tables t where t.relid = '%1'::regclass")
                       .arg(QLatin1String(table))) &&
            q.next()) {
            r.seqScans = q.value(0).toLongLong();
            r.indexEntries = q.value(1).toLongLong();
            r.rowsFetched = q.value(2).toLongLong();
        }
        return r;
    }

    // What `sql` read of `table`, and its rows.
    struct Measured {
        QStringList rows;
        Reads read;
    };
    Measured measure(const QString& sql, const char* table) {
        Measured m;
        const Reads before = reads(table);
        m_db.transaction();
        {
            QSqlQuery q(m_db);
            q.exec(QStringLiteral("select pg_stat_force_next_flush()"));
        }
        m.rows = rows(sql);
        m_db.commit();
        const Reads after = reads(table);
        if (before.seqScans < 0 || after.seqScans < 0) return m;  // read stays -1: the statistics could not be read
        m.read = {after.seqScans - before.seqScans, after.indexEntries - before.indexEntries, after.rowsFetched - before.rowsFetched};
        return m;
    }

private slots:
    void initTestCase() {
        QVERIFY2(m_cluster.start(), qPrintable(m_cluster.error()));
        m_db = m_cluster.connect();
        QVERIFY(m_db.isOpen());
        // The grouping the kept index replaces, as the statement without a search builds it.
        QVERIFY(exec(QStringLiteral(
            "create function pg_temp.grouped_goals(mode text, account text) "
            "returns table (category_path text, display_name text, deck_count bigint, child_count bigint) "
            "language plpgsql as $$ begin return query execute private.browse_goals_statement(0, mode) "
            "using '{}'::text[], account, 1000000, 0, '{}'::text[], '{}'::text[]; end $$")));
        // A page of a category's decks as the statement that sorted the whole category built it.
        QVERIFY(exec(QStringLiteral(
            "create function pg_temp.sorted_page(category_path text, mode text, page integer, skipped integer) returns setof text "
            "language plpgsql as $$ declare path text := lower(regexp_replace(btrim(category_path), '\\s*>\\s*', ' > ', 'g')); "
            "begin return query execute 'select id from (' || private.browse_decks_statement(true, 0, mode) || ') p' "
            "using path, private.like_escape(path) || ' > %', '{}'::text[], private.uid(), page, skipped, '{}'::text[], '{}'::text[]; end $$")));
    }

    void cleanupTestCase() {
        m_db = QSqlDatabase();
        m_cluster.stop();
    }

    void keptIndexAnswersAsTheGrouping_data() {
        QTest::addColumn<int>("step");
        for (int i = 0; i < int(std::size(kKeptGoalsSteps)); ++i) QTest::addRow("%s", kKeptGoalsSteps[i].why) << i;
    }
    void keptIndexAnswersAsTheGrouping() {
        QFETCH(int, step);
        QVERIFY(exec(QString::fromUtf8(kKeptGoalsSteps[step].sql)));
        for (const QString& account : {kKeptAccountA, kKeptAccountB, QString()}) {
            signIn(account);
            for (const char* scope : {"both", "public", "mine"}) {
                const QStringList grouped =
                    rows(QStringLiteral("select * from pg_temp.grouped_goals('%1', private.uid())").arg(QLatin1String(scope)));
                // Pages of 7, to cross page edges.
                QStringList kept;
                for (int offset = 0;; offset += 7) {
                    const QStringList page = rows(
                        QStringLiteral("select * from public.browse_goal_index('%1', null, 7, %2)").arg(QLatin1String(scope)).arg(offset));
                    kept += page;
                    if (page.size() < 7 || page.first().startsWith(QStringLiteral("error: "))) break;
                }
                QCOMPARE(kept, grouped);
                // A category's pages of decks, read in their order, answer as the sorted statement did.
                for (const char* path : {"Languages > Spanish", "languages >spanish> verbs", "Study", "Hobbies > Chess", "Work >  > Notes",
                                         "Languages > Spanish > Verbs > Present"}) {
                    for (const auto& [page, skipped] : {std::pair{1000, 0}, std::pair{7, 5}}) {
                        const QString args = QStringLiteral("'%1', '%2'").arg(QLatin1String(path), QLatin1String(scope));
                        const QString range = QStringLiteral("%1, %2").arg(page).arg(skipped);
                        QCOMPARE(rows(QStringLiteral("select id from public.browse_decks_by_category(%1, null, %2)").arg(args, range)),
                                 rows(QStringLiteral("select * from pg_temp.sorted_page(%1, %2)").arg(args, range)));
                    }
                }
                if (step + 1 < int(std::size(kKeptGoalsSteps)) && QLatin1String(scope) == QLatin1String("public"))
                    QVERIFY2(!kept.isEmpty(), "the fixture leaves public goals until its last step");
            }
        }
        signIn({});
    }

    void pagesReadThroughIndexesInTheirOrder() {
        // 100,000 decks: a tenth of them under "Languages > Spanish", the rest over 999 goals;
        // account A owns about a quarter, 500 of them private. The search indexes play no part here and
        // would make the filling take minutes, so they go; the rows skip the row triggers (they
        // check what clients send) and the kept index takes them in one change, as a statement
        // that added them would.
        QVERIFY(exec(QStringLiteral("delete from public.decks")));
        QVERIFY(exec(QStringLiteral("drop index public.decks_browse_search_idx, public.decks_browse_prefix_idx, public.decks_browse_marks_idx")));
        QVERIFY(exec(QStringLiteral("set session_replication_role = replica")));
        QVERIFY(exec(QStringLiteral(
            "insert into public.decks (id, topic, category, visibility, owner_id, created_at) "
            "select 'bulk-' || n, 'Deck ' || n, "
            "       case when n % 10 = 0 then 'Languages > Spanish > Topic ' || n % 7 "
            "            else 'Area ' || n % 9 || ' > Sub ' || n % 27 || ' > Goal ' || n % 999 || ' > Leaf ' || n % 3 end, "
            "       case when n % 200 = 0 then 'private' else 'public' end, "
            "       case when n % 10 = 0 or n % 7 = 0 then '0a000000-0000-4000-8000-00000000000a' end, "
            "       timestamptz '2026-01-01' + n * interval '1 second' "
            "  from generate_series(1, %1) n")
                             .arg(kKeptBulkDecks)));
        QVERIFY(exec(QStringLiteral("set session_replication_role = origin")));
        QVERIFY(exec(QStringLiteral(
            "select private.apply_browse_goal_changes(array_agg(bucket), array_agg(path), array_agg(name), array_agg(child), array_agg(change)) "
            "  from (select e.bucket, e.path, min(e.display_name) as name, e.child, count(*) as change "
            "          from public.decks d, lateral private.browse_goal_entries(d.category, d.visibility, d.owner_id, d.user_id) e "
            "         group by e.bucket, e.path, e.child) s")));
        QVERIFY(exec(QStringLiteral("vacuum analyze public.decks")));
        QVERIFY(exec(QStringLiteral("vacuum analyze private.browse_goals")));
        QVERIFY(exec(QStringLiteral("vacuum analyze private.browse_goal_children")));
        QCOMPARE(rows(QStringLiteral("select count(*) from private.browse_goals where bucket = 'public'")).value(0).toInt(), 999 + 7);

        signIn(kKeptAccountA);
        for (const char* scope : {"both", "public", "mine"}) {
            for (int offset : {0, 240}) {
                const Measured goals = measure(
                    QStringLiteral("select * from public.browse_goal_index('%1', null, 24, %2)").arg(QLatin1String(scope)).arg(offset),
                    "private.browse_goals");
                const QString what = QStringLiteral("%1 at %2: %3 scans, %4 entries")
                                         .arg(QLatin1String(scope))
                                         .arg(offset)
                                         .arg(goals.read.seqScans)
                                         .arg(goals.read.indexEntries);
                QCOMPARE(goals.rows.size(), 24);
                QVERIFY2(!goals.rows.first().startsWith(QStringLiteral("error")), qPrintable(goals.rows.first()));
                QVERIFY2(goals.read.seqScans == 0 && goals.read.indexEntries > 0, qPrintable(what));
                // The page and the entries before it, each looked up a few times at most.
                QVERIFY2(goals.read.indexEntries >= 0 && goals.read.indexEntries <= 4 * (offset + 24) + 40 + kPlannerProbes, qPrintable(what));
            }
        }
        // The kept index is all a page reads: not one deck.
        const Measured decksRead = measure(QStringLiteral("select * from public.browse_goal_index('both', null, 24, 0)"), "public.decks");
        QCOMPARE(decksRead.read.seqScans, 0);
        QCOMPARE(decksRead.read.indexEntries, 0);
        QCOMPARE(decksRead.read.rowsFetched, 0);

        // A goal of 10,000 decks, the first page and one deep in it, and a goal of three levels.
        struct GoalPage {
            const char* path;
            int offset;
        };
        for (const GoalPage& goal : {GoalPage{"Languages > Spanish", 0}, GoalPage{"Languages > Spanish", 240},
                                     GoalPage{"Area 1 > Sub 1 > Goal 1", 0}, GoalPage{"area 1", 0}}) {
            for (const char* scope : {"both", "public"}) {
                const Measured page = measure(QStringLiteral("select id from public.browse_decks_by_category('%1', '%2', null, 24, %3)")
                                                  .arg(QLatin1String(goal.path), QLatin1String(scope))
                                                  .arg(goal.offset),
                                              "public.decks");
                const QString what = QStringLiteral("%1 (%2) at %3: %4 scans, %5 entries, %6 rows")
                                         .arg(QLatin1String(goal.path), QLatin1String(scope))
                                         .arg(goal.offset)
                                         .arg(page.read.seqScans)
                                         .arg(page.read.indexEntries)
                                         .arg(page.read.rowsFetched);
                QVERIFY2(!page.rows.isEmpty() && !page.rows.first().startsWith(QStringLiteral("error")), qPrintable(what));
                QVERIFY2(page.read.seqScans == 0 && page.read.indexEntries > 0, qPrintable(what));
                // The entries before the page and the page's rows; for "both" also A's 500 private decks.
                const qint64 own = QLatin1String(scope) == QLatin1String("both") ? 500 : 0;
                QVERIFY2(page.read.indexEntries <= goal.offset + 24 + own + 24 + 10 + kPlannerProbes, qPrintable(what));
                QVERIFY2(page.read.rowsFetched <= 24 + own + 10 + kPlannerProbes, qPrintable(what));
            }
        }

        // And the plan says so: no sequential scan, no sort of the goal's decks.
        QSqlQuery q(m_db);
        QVERIFY(q.exec(QStringLiteral("prepare kept_goal_page(text, text, text[], text, integer, integer, text[], text[]) as ") +
                       rows(QStringLiteral("select private.browse_decks_statement(true, 0, 'both', false, 0, 2)")).value(0)));
        const QString plan = rows(QStringLiteral("explain execute kept_goal_page('languages > spanish', 'languages > spanish > %', "
                                                 "'{}', '%1', 24, 9000, '{}', '{}')")
                                      .arg(kKeptAccountA))
                                 .join(u'\n');
        QVERIFY2(!plan.contains(QStringLiteral("Seq Scan")), qPrintable(plan));
        QVERIFY2(plan.contains(QStringLiteral("decks_browse_head2_idx")), qPrintable(plan));
        // The public decks come in page order, ties included: nothing sorts them.
        QVERIFY2(!plan.contains(QStringLiteral("Incremental Sort")), qPrintable(plan));

        // A search that matches every deck groups the newest 5,000 of them, read in page order,
        // after counting up to 5,001 of them (each read a little past its last row): never the 100,000.
        // Measured on a vacuumed table: dead row versions the pages above left behind (autovacuum
        // lags under load) would add the planner's probes past them to the count.
        QVERIFY(q.exec(QStringLiteral("vacuum (analyze) public.decks")));
        const Measured searched = measure(QStringLiteral("select * from public.browse_goal_index('public', 'deck', 24, 0)"), "public.decks");
        const QString searchedWhat = QStringLiteral("a goal search: %1 scans, %2 rows").arg(searched.read.seqScans).arg(searched.read.rowsFetched);
        QVERIFY2(!searched.rows.isEmpty() && !searched.rows.first().startsWith(QStringLiteral("error")), qPrintable(searched.rows.value(0)));
        // Freshly analysed, each read takes up to about 540 rows past its 5,001 (measured 11,070 in all).
        QVERIFY2(searched.read.rowsFetched > 0 && searched.read.rowsFetched <= 2 * (5001 + 2 * kPlannerProbes), qPrintable(searchedWhat));
        // A page starts at most 5,000 rows in.
        for (const char* call : {"browse_decks_by_category(null, 'public', null, 24, %1)", "browse_goal_index('public', null, 24, %1)"}) {
            QVERIFY(!rows(QStringLiteral("select * from public.") + QString::fromLatin1(call).arg(5000)).value(0).startsWith(QStringLiteral("error")));
            QVERIFY(rows(QStringLiteral("select * from public.") + QString::fromLatin1(call).arg(5001))
                        .value(0)
                        .contains(QStringLiteral("a page starts at most 5000 rows in")));
        }
        // A learner with 20 decks, deep in her own ones: her decks are all that is read.
        QVERIFY(exec(QStringLiteral("insert into public.decks (id, topic, category, visibility, owner_id) "
                                    "select 'few-' || n, 'Few ' || n, 'Own > Things', 'private', '%1' from generate_series(1, 20) n")
                         .arg(kKeptAccountB)));
        QVERIFY(exec(QStringLiteral("analyze public.decks")));
        signIn(kKeptAccountB);
        for (const char* path : {"null", "'Own > Things'"}) {
            const Measured own = measure(QStringLiteral("select id from public.browse_decks_by_category(%1, 'mine', null, 24, 5000)").arg(QLatin1String(path)),
                                         "public.decks");
            const QString what = QStringLiteral("her decks under %1: %2 scans, %3 entries, %4 rows")
                                     .arg(QLatin1String(path))
                                     .arg(own.read.seqScans)
                                     .arg(own.read.indexEntries)
                                     .arg(own.read.rowsFetched);
            QVERIFY2(own.rows.isEmpty(), qPrintable(own.rows.value(0)));
            QVERIFY2(own.read.seqScans == 0 && own.read.indexEntries <= 20 + 24 + kPlannerProbes, qPrintable(what));
            QVERIFY2(own.read.rowsFetched <= 20 + kPlannerProbes, qPrintable(what));
        }
        signIn({});

        // A user's analytics events, 100,000 of 500 users: her latest fifty for the owner's view of
        // her, and all of them when her account goes, are found through an index.
        QVERIFY(exec(QStringLiteral("set session_replication_role = replica")));
        QVERIFY(exec(QStringLiteral("insert into public.analytics_events (event_name, user_id, created_at) "
                                    "select 'screen_view', 'user-' || n % 500, timestamptz '2026-01-01' + n * interval '1 second' "
                                    "from generate_series(1, %1) n")
                         .arg(kKeptBulkDecks)));
        QVERIFY(exec(QStringLiteral("set session_replication_role = origin")));
        QVERIFY(exec(QStringLiteral("analyze public.analytics_events")));
        for (const char* statement : {"select * from public.analytics_events where user_id = 'user-7' order by created_at desc limit 50",
                                      "delete from public.analytics_events where user_id = 'user-7'"}) {
            const QString events = rows(QStringLiteral("explain ") + QLatin1String(statement)).join(u'\n');
            QVERIFY2(!events.contains(QStringLiteral("Seq Scan")) && events.contains(QStringLiteral("analytics_events_user_idx")), qPrintable(events));
        }
    }
};

TIVORN_TEST_GUILESS_MAIN(TestBrowseGoalsKept)
#include "test_browse_goals_kept.moc"
