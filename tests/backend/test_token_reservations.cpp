// Tokens a user reserves for a run on their own machine: each call runs the way the gateway runs a
// request (the authenticator login, the caller's role and token claims set for one transaction).
// A reservation stays spent whatever became of the run; only the service role gives one back,
// once, and never more than it took. A charge takes finite amounts only.

#include "pg_cluster.h"
#include "platform/json.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>
#include "test_main.h"

namespace {

const QString kAna = QStringLiteral("a0a00000-0000-4000-8000-000000000001");
const QString kBen = QStringLiteral("b0b00000-0000-4000-8000-000000000002");
const QString kOwner = QStringLiteral("0a9a0000-0000-4000-8000-000000000003");
const QString kSub = QStringLiteral("5ab50000-0000-4000-8000-000000000004");

struct Caller {
    QString role;  // anon, authenticated or service_role
    QString claims;
};

Caller user(const QString& id, const char* appRole = "free") {
    return {QStringLiteral("authenticated"),
            QStringLiteral(R"({"sub":"%1","role":"authenticated","aud":"authenticated","app_metadata":{"role":"%2"}})")
                .arg(id, QLatin1String(appRole))};
}
const Caller kAnon{QStringLiteral("anon"), QStringLiteral(R"({"role":"anon"})")};
const Caller kService{QStringLiteral("service_role"), QStringLiteral(R"({"role":"service_role"})")};

struct Outcome {
    bool ok = false;
    Json answer;
    QString error;
};

}  // namespace

Q_DECLARE_METATYPE(Caller)

class TestTokenReservations final : public QObject {
    Q_OBJECT

    PgCluster m_cluster;
    QSqlDatabase m_su;
    QSqlDatabase m_gw;

    // Runs `sql` (one jsonb value) as `who`, in a transaction of its own that is kept.
    Outcome call(const Caller& who, const QString& sql, const QVariantList& binds = {}) {
        Outcome out;
        if (!m_gw.transaction()) {
            out.error = m_gw.lastError().text();
            return out;
        }
        {
            QSqlQuery q(m_gw);
            q.exec(QStringLiteral("set local role ") + who.role);
            q.prepare(QStringLiteral("select set_config('request.jwt.claims', ?, true)"));
            q.addBindValue(who.claims);
            q.exec();
            QSqlQuery stmt(m_gw);
            stmt.prepare(sql);
            for (const QVariant& v : binds) stmt.addBindValue(v);
            if (!stmt.exec()) {
                out.error = stmt.lastError().text();
            } else {
                out.ok = true;
                if (stmt.next()) out.answer = stmt.value(0).isNull() ? Json(nullptr) : json::parse(stmt.value(0).toString());
            }
        }
        if (out.ok) m_gw.commit();
        else m_gw.rollback();
        return out;
    }

    Outcome reserve(const Caller& who, qint64 tokens, double cost) {
        return call(who, QStringLiteral("select spend_generation_tokens(?::bigint, ?::numeric)::text"), {tokens, cost});
    }
    Outcome refund(const Caller& who, const QString& id) {
        return call(who, QStringLiteral("select refund_generation_reservation(?)::text"), {id});
    }

    // Gives the user this metadata (and role), as a fresh start of each case.
    void setUser(const QString& id, const Json& metadata, const QString& appRole = QStringLiteral("free")) {
        QSqlQuery q(m_su);
        q.prepare(QStringLiteral("insert into auth.users (id, email, raw_user_meta_data, raw_app_meta_data) "
                                 "values (?::uuid, ?, ?::jsonb, jsonb_build_object('role', ?::text)) "
                                 "on conflict (id) do update set raw_user_meta_data = excluded.raw_user_meta_data, "
                                 "raw_app_meta_data = excluded.raw_app_meta_data"));
        q.addBindValue(id);
        q.addBindValue(id.left(8) + QStringLiteral("@example.test"));
        q.addBindValue(QString::fromUtf8(json::dump(metadata)));
        q.addBindValue(appRole);
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    }
    Json metadata(const QString& id) {
        QSqlQuery q(m_su);
        q.prepare(QStringLiteral("select raw_user_meta_data::text from auth.users where id = ?::uuid"));
        q.addBindValue(id);
        return q.exec() && q.next() ? json::parse(q.value(0).toString()) : Json(nullptr);
    }
    static std::optional<qint64> balanceOf(const Json& meta) { return json::integer(json::at(meta, "balance_tokens")); }
    static std::optional<double> spendOf(const Json& meta) { return json::number(json::at(meta, "total_spend_usd")); }

private slots:
    void initTestCase() {
        QVERIFY2(m_cluster.start(), qPrintable(m_cluster.error()));
        m_su = m_cluster.connect(PgCluster::Login::Superuser);
        m_gw = m_cluster.connect(PgCluster::Login::Authenticator);
        QVERIFY(m_su.isOpen());
        QVERIFY2(m_gw.isOpen(), qPrintable(m_gw.lastError().text()));
    }

    void reserveThenRefundRestoresTheStartOnce() {
        setUser(kAna, Json{{"balance_tokens", 50}, {"total_spend_usd", 1.5}});
        const Outcome taken = reserve(user(kAna), 7, 0.0123);
        QVERIFY2(taken.ok, qPrintable(taken.error));
        // The answer keeps its keys and names the reservation.
        for (const char* key : {"charged", "available", "balance_tokens", "total_spend_usd", "tokens_deducted", "reservation_id"})
            QVERIFY2(json::has(taken.answer, key), key);
        QCOMPARE(json::dumpText(json::at(taken.answer, "tokens_deducted")), json::dumpText(Json(7)));
        const QString id = json::nonBlankText(json::at(taken.answer, "reservation_id")).value_or(QString());
        QVERIFY(!id.isEmpty());
        QCOMPARE(balanceOf(metadata(kAna)), std::optional<qint64>(43));

        const Outcome first = refund(kService, id);
        QVERIFY2(first.ok, qPrintable(first.error));
        QCOMPARE(json::dumpText(json::at(first.answer, "refunded")), json::dumpText(Json(true)));
        QCOMPARE(json::dumpText(json::at(first.answer, "tokens_refunded")), json::dumpText(Json(7)));
        QCOMPARE(json::integer(json::at(first.answer, "balance_tokens")), std::optional<qint64>(50));
        QCOMPARE(balanceOf(metadata(kAna)), std::optional<qint64>(50));
        QCOMPARE(spendOf(metadata(kAna)), std::optional(1.5));

        const Outcome second = refund(kService, id);
        QVERIFY2(second.ok, qPrintable(second.error));
        QCOMPARE(json::dumpText(json::at(second.answer, "refunded")), json::dumpText(Json(false)));
        QCOMPARE(json::dumpText(json::at(second.answer, "tokens_refunded")), json::dumpText(Json(0)));
        QCOMPARE(balanceOf(metadata(kAna)), std::optional<qint64>(50));
        QCOMPARE(spendOf(metadata(kAna)), std::optional(1.5));
    }

    // A failed local run and a finished one look the same to the server: no signed-in caller gets
    // a reservation back, not even the one who made it.
    void onlyTheServiceGivesBack_data() {
        QTest::addColumn<Caller>("who");
        QTest::addColumn<bool>("allowed");  // else the call is refused and nothing is given back
        QTest::addRow("%s", "the user who reserved") << user(kAna) << false;
        QTest::addRow("%s", "another user") << user(kBen) << false;
        QTest::addRow("%s", "an owner who did not reserve") << user(kOwner, "owner") << false;
        QTest::addRow("%s", "the service role") << kService << true;
        QTest::addRow("%s", "a visitor without a session") << kAnon << false;
    }
    void onlyTheServiceGivesBack() {
        QFETCH(Caller, who);
        QFETCH(bool, allowed);
        setUser(kAna, Json{{"balance_tokens", 20}, {"total_spend_usd", 0}});
        setUser(kBen, Json{{"balance_tokens", 5}, {"total_spend_usd", 0}});
        const Outcome taken = reserve(user(kAna), 4, 0.5);
        QVERIFY2(taken.ok, qPrintable(taken.error));
        const QString id = json::nonBlankText(json::at(taken.answer, "reservation_id")).value_or(QString());

        const Outcome given = refund(who, id);
        QCOMPARE(given.ok, allowed);
        if (given.ok) QCOMPARE(json::dumpText(json::at(given.answer, "tokens_refunded")), json::dumpText(Json(4)));
        else QVERIFY2(given.error.contains(QStringLiteral("permission denied")), qPrintable(given.error));
        QCOMPARE(balanceOf(metadata(kAna)), std::optional<qint64>(allowed ? 20 : 16));
        QCOMPARE(spendOf(metadata(kAna)), std::optional(allowed ? 0.0 : 0.5));
        QCOMPARE(balanceOf(metadata(kBen)), std::optional<qint64>(5));
    }

    // NaN and the infinities are numerics too: a charge refuses them before it touches anything,
    // so the spend can never be made unreadable (and then started afresh).
    void chargesAreFiniteAmounts_data() {
        QTest::addColumn<QString>("cost");
        QTest::addRow("%s", "NaN") << QStringLiteral("NaN");
        QTest::addRow("%s", "Infinity") << QStringLiteral("Infinity");
        QTest::addRow("%s", "-Infinity") << QStringLiteral("-Infinity");
        QTest::addRow("%s", "negative") << QStringLiteral("-0.5");
    }
    void chargesAreFiniteAmounts() {
        QFETCH(QString, cost);
        setUser(kAna, Json{{"balance_tokens", 20}, {"total_spend_usd", 2.5}});
        for (const Caller& who : {user(kAna), kService}) {
            const Outcome charged = call(who, QStringLiteral("select spend_generation_tokens(1, ?::numeric, ?)::text"),
                                         {cost, who.role == QLatin1String("service_role") ? QVariant(kAna) : QVariant(QMetaType::fromType<QString>())});
            QVERIFY(!charged.ok);
            QVERIFY2(charged.error.contains(QStringLiteral("cost_usd must be")), qPrintable(charged.error));
        }
        QCOMPARE(balanceOf(metadata(kAna)), std::optional<qint64>(20));
        QCOMPARE(spendOf(metadata(kAna)), std::optional(2.5));
    }

    void unknownOrRefusedChargesGiveNothing() {
        setUser(kAna, Json{{"balance_tokens", 2}, {"total_spend_usd", 0}});
        for (const QString& id : {QStringLiteral("no-such-reservation"), QString(), QStringLiteral("' or true --")}) {
            const Outcome given = refund(kService, id);
            QVERIFY2(given.ok, qPrintable(given.error));
            QCOMPARE(json::dumpText(json::at(given.answer, "tokens_refunded")), json::dumpText(Json(0)));
        }
        // A charge the balance cannot hold takes nothing and reserves nothing.
        const Outcome refused = reserve(user(kAna), 3, 0.1);
        QCOMPARE(json::dumpText(json::at(refused.answer, "charged")), json::dumpText(Json(false)));
        QVERIFY(json::at(refused.answer, "reservation_id").is_null());
        QCOMPARE(balanceOf(metadata(kAna)), std::optional<qint64>(2));
    }

    // A charge is taken when the balance covers it, to the last token: a spend of nothing is
    // charged at any balance from 0 up, and a spend of the whole balance leaves 0.
    void aBalanceCoversAChargeOfUpToItself_data() {
        QTest::addColumn<qint64>("balance");
        QTest::addColumn<qint64>("tokens");
        QTest::addColumn<bool>("charged");
        QTest::addRow("nothing at 0") << qint64(0) << qint64(0) << true;
        QTest::addRow("nothing at 5") << qint64(5) << qint64(0) << true;
        QTest::addRow("the whole balance") << qint64(5) << qint64(5) << true;
        QTest::addRow("one more than the balance") << qint64(5) << qint64(6) << false;
        QTest::addRow("one at 0") << qint64(0) << qint64(1) << false;
    }
    void aBalanceCoversAChargeOfUpToItself() {
        QFETCH(qint64, balance);
        QFETCH(qint64, tokens);
        QFETCH(bool, charged);
        for (const Caller& who : {user(kAna), kService}) {
            setUser(kAna, Json{{"balance_tokens", balance}, {"total_spend_usd", 0}});
            const bool service = who.role == QLatin1String("service_role");
            const Outcome spent = call(who, QStringLiteral("select spend_generation_tokens(?::bigint, 0, ?)::text"),
                                       {tokens, service ? QVariant(kAna) : QVariant(QMetaType::fromType<QString>())});
            QVERIFY2(spent.ok, qPrintable(spent.error));
            QCOMPARE(json::dumpText(json::at(spent.answer, "charged")), json::dumpText(Json(charged)));
            QCOMPARE(balanceOf(metadata(kAna)), std::optional<qint64>(charged ? balance - tokens : balance));
            QCOMPARE(json::integer(json::at(spent.answer, "balance_tokens")), std::optional<qint64>(charged ? balance - tokens : balance));
            // A user's charge carries its reservation; a refused one, and a spend of nothing,
            // reserve nothing.
            QCOMPARE(json::at(spent.answer, "reservation_id").is_string(), charged && !service && tokens > 0);
        }
    }

    void unlimitedUsersGetTheCostBack() {
        setUser(kSub, Json{{"total_spend_usd", 0.25}}, QStringLiteral("subscriber"));
        const Outcome taken = reserve(user(kSub, "subscriber"), 500, 0.75);
        QCOMPARE(json::dumpText(json::at(taken.answer, "tokens_deducted")), json::dumpText(Json(0)));
        const QString id = json::nonBlankText(json::at(taken.answer, "reservation_id")).value_or(QString());
        QCOMPARE(spendOf(metadata(kSub)), std::optional(1.0));
        QVERIFY(json::at(refund(kService, id).answer, "refunded") == Json(true));
        QCOMPARE(spendOf(metadata(kSub)), std::optional(0.25));
        QVERIFY(!json::has(metadata(kSub), "balance_tokens"));
    }

    // The service role charges backend jobs, which are given back with their job.
    void serviceChargesCarryNoReservation() {
        setUser(kAna, Json{{"balance_tokens", 10}, {"total_spend_usd", 0}});
        const Outcome taken = call(kService, QStringLiteral("select spend_generation_tokens(3, 0, ?)::text"), {kAna});
        QVERIFY2(taken.ok, qPrintable(taken.error));
        QCOMPARE(json::dumpText(json::at(taken.answer, "charged")), json::dumpText(Json(true)));
        QVERIFY(json::at(taken.answer, "reservation_id").is_null());
        QCOMPARE(balanceOf(metadata(kAna)), std::optional<qint64>(7));
    }

    // A backend job's charge goes back once, however many give it back: the cancel, the worker
    // that saw it end, a later claim after its lease ran out. The charge is made as the worker
    // makes it: the service role's spend for the job's user, kept with the job.
    void aJobChargeGoesBackOnce() {
        setUser(kAna, Json{{"balance_tokens", 50}, {"total_spend_usd", 0.5}});
        QSqlQuery job(m_su);
        QVERIFY2(job.exec(QStringLiteral("insert into public.generation_jobs (user_id, job_type) values ('%1', 'refund_probe') "
                                         "returning id").arg(kAna)) && job.next(),
                 qPrintable(job.lastError().text()));
        const QString id = job.value(0).toString();
        const Outcome spent = call(kService, QStringLiteral("select spend_generation_tokens(4, 0.02, ?)::text"), {kAna});
        QVERIFY2(spent.ok, qPrintable(spent.error));
        QSqlQuery kept(m_su);
        kept.prepare(QStringLiteral("insert into private.generation_job_charges (job_id, user_id, tokens, cost_usd) values (?, ?, 4, 0.02)"));
        kept.addBindValue(id);
        kept.addBindValue(kAna);
        QVERIFY2(kept.exec(), qPrintable(kept.lastError().text()));
        QCOMPARE(balanceOf(metadata(kAna)), std::optional<qint64>(46));

        const QString giveBack = QStringLiteral("select to_jsonb(refund_generation_job(?))::text");
        const Outcome first = call(kService, giveBack, {id});
        QVERIFY2(first.ok, qPrintable(first.error));
        QCOMPARE(json::integer(first.answer), std::optional<qint64>(4));
        for (int again = 0; again < 2; ++again) {
            const Outcome repeated = call(kService, giveBack, {id});
            QVERIFY2(repeated.ok, qPrintable(repeated.error));
            QCOMPARE(json::integer(repeated.answer), std::optional<qint64>(0));
        }
        QCOMPARE(balanceOf(metadata(kAna)), std::optional<qint64>(50));
        QCOMPARE(spendOf(metadata(kAna)), std::optional(0.5));
        // Only the service gives a job's charge back.
        QVERIFY(!call(user(kAna), giveBack, {id}).ok);
    }

    void cleanupTestCase() {
        m_su = QSqlDatabase();
        m_gw = QSqlDatabase();
        m_cluster.stop();
    }
};

TIVORN_TEST_GUILESS_MAIN(TestTokenReservations)
#include "test_token_reservations.moc"
