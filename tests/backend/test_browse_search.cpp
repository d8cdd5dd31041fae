// The Browse search procedures over a catalogue of a few thousand decks. A word shorter than a
// trigram matches the beginning of a word of the path or title, through an index, so a search
// made of such words reads the decks it finds, not the whole catalogue; so does a search with
// words of marks only ("!", "&") beside a common word. A search over the
// procedures' own bounds is refused with an error that names the bound.

#include "pg_cluster.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>
#include "test_main.h"

namespace {

constexpr int kBrowseSearchFillers = 2000;

// The decks the searches look for, beside the fillers ("Filler deck N alpha beta" under
// "Languages > Filler > Words").
struct BrowseSearchDeck {
    const char* id;
    const char* topic;
    const char* category;
};
const BrowseSearchDeck kBrowseSearchDecks[] = {
    {"srch-go", "Go basics", "Study > Programming > Go"},
    {"srch-algo", "Algorithms", "Study > Programming > Algo"},
    {"srch-cpp", "C++ templates", "Study > Programming > Cpp"},
    {"srch-zq", "Zqua xvor", "Study > Misc > Zqx"},
    {"srch-marks", "Filler quiz! @ # $ % ^ & * (", "Study > Misc > Marks"},
};

}  // namespace

class TestBrowseSearch final : public QObject {
    Q_OBJECT

    PgCluster m_cluster;
    QSqlDatabase m_db;

    // Rows of the decks table read so far, by any scan (the statistics as of now).
    qint64 decksRowsRead() {
        QSqlQuery q(m_db);
        if (!q.exec(QStringLiteral("select pg_stat_clear_snapshot()"))) return -1;
        if (!q.exec(QStringLiteral("select coalesce(seq_tup_read, 0) + coalesce(idx_tup_fetch, 0) from pg_stat_user_tables "
                                   "where relid = 'public.decks'::regclass")) ||
            !q.next())
            return -1;
        return q.value(0).toLongLong();
    }

    // The first column of every row of `sql` (one text argument), and the rows of the decks table
    // it read.
    struct Run {
        QStringList values;
        qint64 rowsRead = -1;
        QString error;
    };
    Run run(const QString& sql, const QString& search) {
        Run result;
        const qint64 before = decksRowsRead();
        // The statistics are written when the transaction ends, at once when asked within it.
        if (!m_db.transaction()) {
            result.error = m_db.lastError().text();
            return result;
        }
        {
            QSqlQuery q(m_db);
            q.exec(QStringLiteral("select pg_stat_force_next_flush()"));
            q.prepare(sql);
            q.addBindValue(search);
            // The database's message: the first line, without its severity.
            if (!q.exec()) result.error = q.lastError().databaseText().section(u'\n', 0, 0).remove(QStringLiteral("ERROR:  "));
            while (q.next()) result.values << q.value(0).toString();
        }
        if (!result.error.isEmpty()) {
            m_db.rollback();
            return result;
        }
        m_db.commit();
        result.rowsRead = decksRowsRead() - before;
        return result;
    }

private slots:
    void initTestCase() {
        QVERIFY2(m_cluster.start(), qPrintable(m_cluster.error()));
        m_db = m_cluster.connect();
        QVERIFY(m_db.isOpen());
        QSqlQuery q(m_db);
        QVERIFY2(q.exec(QStringLiteral("insert into public.decks (id, topic, category, visibility, card_count) "
                                       "select 'filler-' || i, 'Filler deck ' || i || ' alpha beta', 'Languages > Filler > Words', "
                                       "'public', 1 from generate_series(1, %1) i")
                            .arg(kBrowseSearchFillers)),
                 qPrintable(q.lastError().text()));
        for (const BrowseSearchDeck& deck : kBrowseSearchDecks) {
            q.prepare(QStringLiteral("insert into public.decks (id, topic, category, visibility, card_count) values (?, ?, ?, 'public', 1)"));
            q.addBindValue(QString::fromUtf8(deck.id));
            q.addBindValue(QString::fromUtf8(deck.topic));
            q.addBindValue(QString::fromUtf8(deck.category));
            QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        }
        QVERIFY2(q.exec(QStringLiteral("analyze public.decks")), qPrintable(q.lastError().text()));
    }

    void cleanupTestCase() {
        m_db = QSqlDatabase();
        m_cluster.stop();
    }

    void shortWordsReadOnlyTheDecksTheyFind_data() {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("decks");
        QTest::newRow("two short words") << "zq xv" << QStringList{QStringLiteral("srch-zq")};
        QTest::newRow("a word's beginning, not its middle") << "go" << QStringList{QStringLiteral("srch-go")};
        QTest::newRow("case and a longer word") << "GO prog" << QStringList{QStringLiteral("srch-go")};
        QTest::newRow("a short word with other characters") << "c++" << QStringList{QStringLiteral("srch-cpp")};
        QTest::newRow("a short word beside a long one") << "xv zqua" << QStringList{QStringLiteral("srch-zq")};
        QTest::newRow("no deck") << "qz" << QStringList{};
        QTest::newRow("wildcards beside a word match only themselves") << "zqua %" << QStringList{};
        QTest::newRow("no letter or digit at all") << "%_% &" << QStringList{};
        // Words of marks beside a word most decks have: the decks holding the marks are read.
        QTest::newRow("a common word and words of marks") << "filler ! @ # $ % ^ & * (" << QStringList{QStringLiteral("srch-marks")};
        QTest::newRow("marks a deck holds, not as typed") << "filler *(" << QStringList{};
    }
    void shortWordsReadOnlyTheDecksTheyFind() {
        QFETCH(QString, search);
        QFETCH(QStringList, decks);

        const Run found = run(QStringLiteral("select id from public.browse_decks_by_category(null, 'both', ?, 50, 0)"), search);
        QVERIFY2(found.error.isEmpty(), qPrintable(found.error));
        QStringList ids = found.values;
        ids.sort();
        QCOMPARE(ids, decks);
        QVERIFY2(found.rowsRead >= 0 && found.rowsRead <= 20, qPrintable(QString::number(found.rowsRead)));

        QStringList goals;
        for (const BrowseSearchDeck& deck : kBrowseSearchDecks)
            if (decks.contains(QString::fromUtf8(deck.id))) goals << QString::fromUtf8(deck.category);
        goals.sort();
        const Run index = run(QStringLiteral("select category_path from public.browse_goal_index('both', ?, 24, 0)"), search);
        QVERIFY2(index.error.isEmpty(), qPrintable(index.error));
        QStringList paths = index.values;
        paths.sort();
        QCOMPARE(paths, goals);
        QVERIFY2(index.rowsRead >= 0 && index.rowsRead <= 20, qPrintable(QString::number(index.rowsRead)));
    }

    void searchesOverTheBoundsAreRefused_data() {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QString>("error");  // empty: answered
        QStringList words;
        for (int i = 0; i < 33; ++i) words << QStringLiteral("w%1").arg(i);
        QTest::newRow("33 words") << words.join(u' ') << "The search has 33 words; at most 32 are allowed.";
        QTest::newRow("32 words") << words.mid(1).join(u' ') << "";
        QTest::newRow("a word of 129 characters") << QString(129, u'x') << "A word of the search is 129 characters long; at most 128 are allowed.";
        QTest::newRow("a word of 128 characters") << QString(128, u'x') << "";
        QTest::newRow("1026 characters") << QString(1025, u' ') + u'x' << "The search is 1026 characters long; at most 1024 are allowed.";
    }
    void searchesOverTheBoundsAreRefused() {
        QFETCH(QString, search);
        QFETCH(QString, error);
        const Run decks = run(QStringLiteral("select id from public.browse_decks_by_category(null, 'both', ?, 50, 0)"), search);
        const Run goals = run(QStringLiteral("select category_path from public.browse_goal_index('both', ?, 24, 0)"), search);
        if (error.isEmpty()) {
            QVERIFY2(decks.error.isEmpty(), qPrintable(decks.error));
            QVERIFY2(goals.error.isEmpty(), qPrintable(goals.error));
        } else {
            QCOMPARE(decks.error, error);
            QCOMPARE(goals.error, error);
        }
    }
};

TIVORN_TEST_GUILESS_MAIN(TestBrowseSearch)
#include "test_browse_search.moc"
