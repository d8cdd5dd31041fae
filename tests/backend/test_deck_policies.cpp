// The row policies of the decks and what hangs off them, run the way the gateway runs a request
// (the authenticator, one transaction with the caller's role and claims). Every caller against
// every kind of deck may read and change exactly what the deck rights functions allow, the rule
// the policies are written from; and no policy a read meets calls, once per row, a function the
// planner cannot fold into the statement (a read of 10,000 cards would make 10,000 such calls).

#include "pg_cluster.h"

#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>
#include "test_main.h"

namespace {

struct DeckPolicyCaller {
    const char *name;
    const char *role;
    const char *userId;  // nullptr: no session
    const char *appRole;
};

const DeckPolicyCaller kDeckPolicyCallers[] = {
    {"anon", "anon", nullptr, nullptr},
    {"alice", "authenticated", "a11ce000-0000-4000-8000-000000000001", "free"},
    {"bob", "authenticated", "b0b00000-0000-4000-8000-000000000002", "subscriber"},
    {"carol", "authenticated", "ca201000-0000-4000-8000-000000000004", "free"},
    {"owner", "authenticated", "0a9a0000-0000-4000-8000-000000000003", "owner"},
};

// Alice's public, private and legacy decks (the legacy one names her in user_id only, with an
// empty owner_id, and is shared with Bob); Bob's curated and private decks, and his deck shared
// with Alice that names him in user_id only. Two cards and a preview on each.
const char *const kDeckPolicyDecks[] = {"pub", "priv", "legacy", "cur", "bobs", "shared"};

QString deckPolicyClaims(const DeckPolicyCaller &who)
{
    if (!who.userId)
        return QStringLiteral(R"({"role":"anon"})");
    return QStringLiteral(R"({"sub":"%1","role":"authenticated","app_metadata":{"role":"%2"}})")
        .arg(QLatin1String(who.userId), QLatin1String(who.appRole));
}

}  // namespace

class TestDeckPolicies final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(m_cluster.start(), qPrintable(m_cluster.error()));
        m_su = m_cluster.connect(PgCluster::Login::Superuser);
        m_gw = m_cluster.connect(PgCluster::Login::Authenticator);
        QVERIFY(m_su.isOpen());
        QVERIFY2(m_gw.isOpen(), qPrintable(m_gw.lastError().text()));
        const QString alice = QLatin1String(kDeckPolicyCallers[1].userId), bob = QLatin1String(kDeckPolicyCallers[2].userId);
        QVERIFY(su(QStringLiteral(
            "insert into decks (id, topic, visibility, owner_id, user_id) values "
            "('pub', 'Public', 'public', '%1', null), ('priv', 'Private', 'private', '%1', null), "
            "('legacy', 'Legacy', 'private', '', '%1'), ('cur', 'Curated', 'curated', '%2', null), "
            "('bobs', 'Bob only', 'private', '%2', null), ('shared', 'For Alice', 'private', null, '%2')")
                       .arg(alice, bob)));
        QVERIFY(su(QStringLiteral("insert into deck_cards (deck_id, card_id, card_index) "
                                  "select d.id, c, i from decks d, unnest(array['c1', 'c2']) with ordinality as x(c, i)")));
        QVERIFY(su(QStringLiteral("insert into deck_previews (deck_id) select id from decks")));
        QVERIFY(su(QStringLiteral("insert into deck_shares (deck_id, user_id, shared_by) values "
                                  "('shared', '%1', '%2'), ('legacy', '%2', '%1')").arg(alice, bob)));
    }

    void cleanupTestCase()
    {
        m_su = QSqlDatabase();
        m_gw = QSqlDatabase();
        m_cluster.stop();
    }

    void everyCallerGetsWhatTheDeckRightsAllow_data()
    {
        QTest::addColumn<int>("caller");
        QTest::addColumn<QString>("deck");
        for (int c = 0; c < int(std::size(kDeckPolicyCallers)); ++c)
            for (const char *deck : kDeckPolicyDecks)
                QTest::addRow("%s, %s", kDeckPolicyCallers[c].name, deck) << c << QString::fromLatin1(deck);
    }
    void everyCallerGetsWhatTheDeckRightsAllow()
    {
        QFETCH(int, caller);
        QFETCH(QString, deck);
        const DeckPolicyCaller &who = kDeckPolicyCallers[caller];
        const QVariant uid = who.userId ? QVariant(QString::fromLatin1(who.userId)) : QVariant(QMetaType::fromType<QString>());

        // The rule, as the rights functions state it for this caller and deck.
        const bool mayRead = answer(who, QStringLiteral("select private.can_read_deck(?)::int"), {deck}) == 1;
        const bool mayEdit = answer(who, QStringLiteral("select private.can_edit_deck(?)::int"), {deck}) == 1;
        QSqlQuery shares(m_su);
        shares.prepare(QStringLiteral("select count(*) from deck_shares where deck_id = ? and (user_id = ? or ?)"));
        shares.addBindValue(deck);
        shares.addBindValue(uid);
        shares.addBindValue(mayEdit);
        QVERIFY(shares.exec() && shares.next());

        QCOMPARE(answer(who, QStringLiteral("select count(*) from decks where id = ?"), {deck}), mayRead ? 1 : 0);
        QCOMPARE(answer(who, QStringLiteral("select count(*) from deck_cards where deck_id = ?"), {deck}), mayRead ? 2 : 0);
        QCOMPARE(answer(who, QStringLiteral("select count(*) from deck_cards c join decks d on d.id = c.deck_id where c.deck_id = ?"), {deck}),
                 mayRead ? 2 : 0);
        if (!who.userId)
            return;  // no session: nothing to write (the table rights refuse it)
        QCOMPARE(answer(who, QStringLiteral("select count(*) from deck_shares where deck_id = ?"), {deck}), shares.value(0).toLongLong());
        QCOMPARE(answer(who, QStringLiteral("with w as (update deck_cards set question = 'changed' where deck_id = ? returning 1) "
                                            "select count(*) from w"), {deck}),
                 mayEdit ? 2 : 0);
        QCOMPARE(answer(who, QStringLiteral("with w as (delete from deck_cards where deck_id = ? returning 1) select count(*) from w"), {deck}),
                 mayEdit ? 2 : 0);
        QCOMPARE(answer(who, QStringLiteral("with w as (insert into deck_cards (deck_id, card_id) values (?, 'new') returning 1) "
                                            "select count(*) from w"), {deck}),
                 mayEdit ? 1 : kDeckPolicyRefused);
        // Moving Alice's public deck's cards into this deck needs the right to edit both.
        const bool mayEditPub = answer(who, QStringLiteral("select private.can_edit_deck('pub')::int"), {}) == 1;
        QCOMPARE(answer(who, QStringLiteral("with w as (update deck_cards set deck_id = ?, card_id = 'moved-' || card_id "
                                            "where deck_id = 'pub' returning 1) select count(*) from w"), {deck}),
                 !mayEditPub ? 0 : mayEdit ? 2 : kDeckPolicyRefused);
        QCOMPARE(answer(who, QStringLiteral("with w as (delete from deck_previews where deck_id = ? returning 1) select count(*) from w"), {deck}),
                 mayEdit ? 1 : 0);
        QCOMPARE(answer(who, QStringLiteral("with w as (insert into deck_ratings (deck_id, user_id, rating) values (?, ?, 4) returning 1) "
                                            "select count(*) from w"), {deck, uid}),
                 mayRead ? 1 : kDeckPolicyRefused);
        QCOMPARE(answer(who, QStringLiteral("with w as (insert into deck_reports (deck_id, reporter_id, reason) values (?, ?, 'spam') "
                                            "returning 1) select count(*) from w"), {deck, uid}),
                 mayRead ? 1 : kDeckPolicyRefused);
        QCOMPARE(answer(who, QStringLiteral("with w as (insert into user_goal_decks (user_id, deck_id) values (?, ?) returning 1) "
                                            "select count(*) from w"), {uid, deck}),
                 mayRead ? 1 : kDeckPolicyRefused);
    }

    // Every policy a read meets: the caller's id and role are read once per statement (a
    // sub-select), and no function the planner cannot inline runs once per row. No policy at all
    // looks up a deck's rights one row at a time.
    void noPolicyCallsAFunctionPerRow()
    {
        QSqlQuery q(m_su);
        QVERIFY(q.exec(QStringLiteral(
            "select n.nspname || '.' || p.proname from pg_proc p join pg_namespace n on n.oid = p.pronamespace "
            "join pg_language l on l.oid = p.prolang "
            "where n.nspname in ('public', 'private', 'auth', 'storage') "
            "and (p.prosecdef or p.proconfig is not null or l.lanname <> 'sql')")));
        QSet<QString> opaque;
        while (q.next())
            opaque.insert(q.value(0).toString());
        QVERIFY(opaque.contains(QStringLiteral("private.uid")));
        QVERIFY(opaque.contains(QStringLiteral("private.can_read_deck")));

        QVERIFY(q.exec(QStringLiteral("select schemaname || '.' || tablename || ' ' || policyname, cmd, qual, with_check "
                                      "from pg_policies where schemaname in ('public', 'storage')")));
        static const QRegularExpression call(QStringLiteral("([A-Za-z_][A-Za-z_0-9]*)\\.([A-Za-z_][A-Za-z_0-9]*)\\("));
        static const QRegularExpression deckRights(QStringLiteral("private\\.(can_read_deck|can_edit_deck|owns_deck|deck_shared_with_me)\\("));
        QStringList perRow;
        int policies = 0;
        while (q.next()) {
            ++policies;
            const QString policy = q.value(0).toString();
            const QString cmd = q.value(1).toString();
            const QString qual = q.value(2).toString();
            const QString check = q.value(3).toString();
            for (const QString &expression : {qual, check})
                if (expression.contains(deckRights))
                    perRow << policy + QStringLiteral(": ") + expression.mid(expression.indexOf(deckRights), 40);
            if (cmd != QLatin1String("SELECT") && cmd != QLatin1String("ALL"))
                continue;
            for (auto it = call.globalMatch(qual); it.hasNext();) {
                const QRegularExpressionMatch m = it.next();
                const QString name = m.captured(1) + u'.' + m.captured(2);
                if (opaque.contains(name) && qual.mid(m.capturedStart() - 7, 7) != QLatin1String("SELECT "))
                    perRow << policy + QStringLiteral(": ") + name;
            }
        }
        QVERIFY(policies > 40);
        QVERIFY2(perRow.isEmpty(), qPrintable(perRow.join(QStringLiteral("; "))));
    }

private:
    static constexpr qint64 kDeckPolicyRefused = -1;

    // The statement's one number as the caller, in a transaction rolled back afterwards;
    // kDeckPolicyRefused when the statement fails.
    qint64 answer(const DeckPolicyCaller &who, const QString &sql, const QVariantList &binds)
    {
        // The queries outlive the rollback: freeing a prepared statement inside an aborted
        // transaction fails.
        QSqlQuery q(m_gw);
        QSqlQuery stmt(m_gw);
        if (!m_gw.transaction())
            return kDeckPolicyRefused - 1;
        qint64 result = kDeckPolicyRefused;
        q.prepare(QStringLiteral("select set_config('role', ?, true), set_config('request.jwt.claims', ?, true)"));
        q.addBindValue(QString::fromLatin1(who.role));
        q.addBindValue(deckPolicyClaims(who));
        if (q.exec() && stmt.prepare(sql)) {
            for (const QVariant &v : binds)
                stmt.addBindValue(v);
            if (stmt.exec() && stmt.next())
                result = stmt.value(0).toLongLong();
        }
        m_gw.rollback();
        return result;
    }

    bool su(const QString &sql)
    {
        QSqlQuery q(m_su);
        if (q.exec(sql))
            return true;
        qWarning("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
        return false;
    }

    PgCluster m_cluster;
    QSqlDatabase m_su;
    QSqlDatabase m_gw;
};

TIVORN_TEST_GUILESS_MAIN(TestDeckPolicies)
#include "test_deck_policies.moc"
