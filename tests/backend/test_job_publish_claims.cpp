// The queue's procedures for a job's publish and for giving a job up, called as the worker calls
// them (the service role, one transaction a call): a publish belongs to the claim that holds the
// job and counts only the cards it recorded; a job given up after too many claims gets its charge
// back. Every claim has a token of its own, which the next claim (by whichever worker) replaces:
// a write checked under a former token is refused, and a claim never waits for such a write: it
// passes the job over. Cleaning up after a claim removes only files no card row names. A job that
// began to publish is never failed while its mark stands; a banned account's queued work is
// refused; accounts are looked up by their key, whatever text names them.

#include "pg_cluster.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>
#include "test_main.h"

namespace {

const QString kPublishUserId = QStringLiteral("5ab1e000-0000-4000-8000-00000000000d");

}  // namespace

class TestJobPublishClaims : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void aPublishBelongsToTheClaimHoldingTheJob();
    void aJobGivenUpAfterItsClaimsIsRefunded();
    void aNewClaimRefusesTheFormerClaimsWrites();
    void aClaimNeverWaitsForAHeldClaimRow();
    void cleaningUpRemovesOnlyFilesNoRowNames();
    void aJobThatIsPublishingIsNeverFailed();
    void aBannedAccountsQueuedWorkIsRefused_data();
    void aBannedAccountsQueuedWorkIsRefused();
    void accountsAreLookedUpByTheirKey_data();
    void accountsAreLookedUpByTheirKey();

private:
    // The statement's single value as text, run as the superuser; none when it fails.
    std::optional<QString> su(const QString& sql, const QVariantList& binds = {});
    // The same, run as the worker runs its calls.
    std::optional<QString> worker(const QString& sql, const QVariantList& binds = {});
    QString job(const QString& id, const QString& column) {
        return su(QStringLiteral("select %1::text from public.generation_jobs where id = ?").arg(column), {id}).value_or(QStringLiteral("?"));
    }
    QString balance() {
        return su(QStringLiteral("select raw_user_meta_data ->> 'balance_tokens' from auth.users where id = ?::uuid"), {kPublishUserId})
            .value_or(QString());
    }

    PgCluster m_cluster;
    QSqlDatabase m_db;
};

std::optional<QString> TestJobPublishClaims::su(const QString& sql, const QVariantList& binds) {
    QSqlQuery q(m_db);
    bool ok = false;
    if (binds.isEmpty()) {
        ok = q.exec(sql);  // statements such as begin cannot be prepared
    } else {
        q.prepare(sql);
        for (const QVariant& b : binds) q.addBindValue(b);
        ok = q.exec();
    }
    if (!ok) {
        qWarning("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
        return std::nullopt;
    }
    return q.next() ? q.value(0).toString() : QString();
}

std::optional<QString> TestJobPublishClaims::worker(const QString& sql, const QVariantList& binds) {
    if (!su(QStringLiteral("begin")) || !su(QStringLiteral("set local role service_role")) ||
        !su(QStringLiteral("select set_config('request.jwt.claims', '{\"role\":\"service_role\"}', true)")))
        return std::nullopt;
    const auto answer = su(sql, binds);
    su(answer ? QStringLiteral("commit") : QStringLiteral("rollback"));
    return answer;
}

void TestJobPublishClaims::initTestCase() {
    QVERIFY2(m_cluster.start(), qPrintable(m_cluster.error()));
    m_db = m_cluster.connect(PgCluster::Login::Superuser);
    QVERIFY(m_db.isOpen());
    QVERIFY(su(QStringLiteral("insert into auth.users (id, email, raw_user_meta_data) values (?::uuid, 'publisher@example.test', "
                              "'{\"balance_tokens\": 50, \"total_spend_usd\": 0}')"),
               {kPublishUserId}));
    QVERIFY(su(QStringLiteral("insert into public.decks (id, topic, owner_id) values ('publish-record', 'Harbour', ?)"), {kPublishUserId}));
    QVERIFY(su(QStringLiteral("insert into public.deck_cards (deck_id, card_id, card_index) "
                              "select 'publish-record', 'c' || i, i from generate_series(0, 2) i")));
}

void TestJobPublishClaims::cleanupTestCase() {
    m_db = QSqlDatabase();
    m_cluster.stop();
}

// A worker whose job was taken over can neither set nor lift the job's publishing mark, nor renew
// the job's lease, and the record counts the job's own cards as they arrive, not the three the
// deck held before.
void TestJobPublishClaims::aPublishBelongsToTheClaimHoldingTheJob() {
    QVERIFY(su(QStringLiteral("insert into public.generation_jobs (id, user_id, job_type, status, claimed_by, claimed_at, lease_expires_at, claim_count) "
                              "values ('publish-job', ?, 'publish_probe', 'running', 'holder', now(), now() + interval '5 min', 2)"),
               {kPublishUserId}));
    const QString begin = QStringLiteral("select public.begin_generation_job_publish('publish-job', ?, 'publish-record', false, '{n1,n2}')");
    const QString end = QStringLiteral("select public.end_generation_job_publish('publish-job', ?)");
    const QString present = QStringLiteral("select cards_present from public.generation_job_publish('publish-job')");

    QCOMPARE(worker(begin, {QStringLiteral("former")}), std::optional(QStringLiteral("false")));
    QCOMPARE(job(QStringLiteral("publish-job"), QStringLiteral("publishing_at")), QString());
    QCOMPARE(worker(present), std::optional(QString()));
    QCOMPARE(worker(begin, {QStringLiteral("holder")}), std::optional(QStringLiteral("true")));
    QCOMPARE(worker(end, {QStringLiteral("former")}), std::optional(QStringLiteral("false")));
    QVERIFY(!job(QStringLiteral("publish-job"), QStringLiteral("publishing_at")).isEmpty());

    QCOMPARE(worker(present), std::optional(QStringLiteral("0")));
    QVERIFY(su(QStringLiteral("insert into public.deck_cards (deck_id, card_id, card_index) values ('publish-record', 'n1', 3)")));
    QCOMPARE(worker(present), std::optional(QStringLiteral("1")));
    QVERIFY(su(QStringLiteral("insert into public.deck_cards (deck_id, card_id, card_index) values ('publish-record', 'n2', 4)")));
    QCOMPARE(worker(present), std::optional(QStringLiteral("2")));

    QCOMPARE(worker(end, {QStringLiteral("holder")}), std::optional(QStringLiteral("true")));
    QCOMPARE(job(QStringLiteral("publish-job"), QStringLiteral("publishing_at")), QString());

    // Its lease is the holder's to renew: another worker's renewal changes nothing.
    const QString renew = QStringLiteral("select public.renew_generation_job_lease('publish-job', ?, 3600)");
    const QString lease = job(QStringLiteral("publish-job"), QStringLiteral("lease_expires_at"));
    QCOMPARE(worker(renew, {QStringLiteral("former")}), std::optional(QStringLiteral("false")));
    QCOMPARE(job(QStringLiteral("publish-job"), QStringLiteral("lease_expires_at")), lease);
    QCOMPARE(worker(renew, {QStringLiteral("holder")}), std::optional(QStringLiteral("true")));
    QVERIFY(job(QStringLiteral("publish-job"), QStringLiteral("lease_expires_at")) != lease);
}

// A charged job whose lease ran out as often as a job may be claimed is failed by the next claim,
// which gives its charge back.
void TestJobPublishClaims::aJobGivenUpAfterItsClaimsIsRefunded() {
    QVERIFY(su(QStringLiteral("insert into public.generation_jobs (id, user_id, job_type, status, claimed_by, claimed_at, lease_expires_at, claim_count) "
                              "values ('given-up-job', ?, 'give_up_probe', 'running', 'dying', now() - interval '10 min', "
                              "now() - interval '5 min', 3)"),
               {kPublishUserId}));
    const auto charged = worker(QStringLiteral("select public.charge_generation_job('given-up-job', 4, 0.04) ->> 'charged'"));
    QCOMPARE(charged, std::optional(QStringLiteral("true")));
    QCOMPARE(balance(), QStringLiteral("46"));
    QCOMPARE(worker(QStringLiteral("select count(*) from public.claim_generation_job('next', array['give_up_probe'], 300, 3)")),
             std::optional(QStringLiteral("0")));
    QCOMPARE(job(QStringLiteral("given-up-job"), QStringLiteral("status")), QStringLiteral("failed"));
    QCOMPARE(job(QStringLiteral("given-up-job"), QStringLiteral("error")), QStringLiteral("The job was interrupted on its worker too many times."));
    QCOMPARE(balance(), QStringLiteral("50"));
}

// The token of each claim differs from every earlier one, also when the same worker claims the
// job again; only the current one passes the check (and the gateway's, which refuses with 409).
// A job whose lease ran out while it published is claimed again, whatever its claim count.
void TestJobPublishClaims::aNewClaimRefusesTheFormerClaimsWrites() {
    QVERIFY(su(QStringLiteral("insert into public.generation_jobs (id, user_id, job_type) values ('fence-job', ?, 'fence_probe')"),
               {kPublishUserId}));
    const QString claim = QStringLiteral("select public.generation_job_claim_token(id) from public.claim_generation_job(?, array['fence_probe'], 300, 1)");
    const QString holds = QStringLiteral("select private.job_claim_holds(?)");
    const QString lapse = QStringLiteral("update public.generation_jobs set lease_expires_at = now() - interval '1 s' where id = 'fence-job'");
    QStringList tokens;
    for (const char* name : {"first", "second", "second"}) {
        const QString claimer = QString::fromLatin1(name);
        const auto token = worker(claim, {claimer});
        QVERIFY(token && !token->isEmpty());
        QVERIFY2(!tokens.contains(*token), qPrintable(*token));
        tokens << *token;
        QCOMPARE(worker(holds, {*token}), std::optional(QStringLiteral("true")));
        for (qsizetype i = 0; i + 1 < tokens.size(); ++i) QCOMPARE(worker(holds, {tokens[i]}), std::optional(QStringLiteral("false")));
        if (tokens.size() > 1) QVERIFY(!worker(QStringLiteral("select private.hold_job_claim(?)"), {tokens.first()}));
        // The publish records the claim it began under; its lease then runs out.
        QCOMPARE(worker(QStringLiteral("select public.begin_generation_job_publish('fence-job', ?, 'publish-record', false, '{f1}')"),
                        {claimer}),
                 std::optional(QStringLiteral("true")));
        QCOMPARE(worker(QStringLiteral("select claim_token from public.generation_job_publish('fence-job')")), std::optional(*token));
        // Nobody takes a publishing job over while its lease holds.
        QCOMPARE(worker(QStringLiteral("select count(*) from public.claim_generation_job('other', array['fence_probe'], 300, 1)")),
                 std::optional(QStringLiteral("0")));
        QVERIFY(su(lapse));
    }
    QCOMPARE(job(QStringLiteral("fence-job"), QStringLiteral("claim_count")), QStringLiteral("3"));
    QCOMPARE(job(QStringLiteral("fence-job"), QStringLiteral("status")), QStringLiteral("running"));

    // A write in flight under the current claim (its check made, its transaction open: a stalled
    // request of the gateway) holds the claim: a new claim neither replaces the token under it nor
    // waits for it, but passes the job over and takes the next one (another learner's job). The
    // lock time-out only turns a claim that waits into a failure here.
    QVERIFY(su(QStringLiteral("insert into public.generation_jobs (id, user_id, job_type) values ('fence-next', ?, 'fence_probe')"),
               {kPublishUserId}));
    {
        QSqlDatabase other = m_cluster.connect(PgCluster::Login::Superuser);
        QSqlQuery writing(other);
        QVERIFY(writing.exec(QStringLiteral("begin")));
        QVERIFY(writing.exec(QStringLiteral("select private.job_claim_holds('%1')").arg(tokens.last())) && writing.next());
        QCOMPARE(writing.value(0).toString(), QStringLiteral("true"));
        QVERIFY(su(QStringLiteral("set lock_timeout = '5s'")));
        QCOMPARE(worker(QStringLiteral("select id from public.claim_generation_job('third', array['fence_probe'], 300, 1)")),
                 std::optional(QStringLiteral("fence-next")));
        QCOMPARE(worker(claim, {QStringLiteral("third")}), std::optional(QString()));
        QVERIFY(su(QStringLiteral("reset lock_timeout")));
        QCOMPARE(job(QStringLiteral("fence-job"), QStringLiteral("claim_count")), QStringLiteral("3"));
        QCOMPARE(worker(holds, {tokens.last()}), std::optional(QStringLiteral("true")));
        QVERIFY(writing.exec(QStringLiteral("commit")));
        writing.finish();
    }
    const auto taken = worker(claim, {QStringLiteral("third")});
    QVERIFY(taken && !tokens.contains(*taken));
    tokens << *taken;
    // A job that has ended refuses every token.
    QVERIFY(su(QStringLiteral("update public.generation_jobs set status = 'completed' where id = 'fence-job'")));
    QCOMPARE(worker(holds, {tokens.last()}), std::optional(QStringLiteral("false")));
    QCOMPARE(worker(QStringLiteral("select private.job_claim_holds(?, false)"), {tokens.last()}), std::optional(QStringLiteral("true")));
    QCOMPARE(worker(QStringLiteral("select private.job_claim_holds(?, false)"), {tokens.first()}), std::optional(QStringLiteral("false")));
    QCOMPARE(worker(holds, {QStringLiteral("not a token")}), std::optional(QStringLiteral("false")));
}

// A claim passes over a job whose claim row another session holds without waiting for it at all,
// whatever the session's lock time-out: with none (0, wait for ever) the answer still comes at
// once. (The statement time-out only turns a claim that waits into a failure here.)
void TestJobPublishClaims::aClaimNeverWaitsForAHeldClaimRow() {
    QVERIFY(su(QStringLiteral("insert into public.generation_jobs (id, user_id, job_type) values ('nowait-job', ?, 'nowait_probe')"),
               {kPublishUserId}));
    const auto token = worker(QStringLiteral("select public.generation_job_claim_token(id) from "
                                             "public.claim_generation_job('first', array['nowait_probe'], 300, 3)"));
    QVERIFY(token && !token->isEmpty());
    QVERIFY(su(QStringLiteral("update public.generation_jobs set lease_expires_at = now() - interval '1 s' where id = 'nowait-job'")));
    QVERIFY(su(QStringLiteral("insert into public.generation_jobs (id, user_id, job_type) values ('nowait-next', ?, 'nowait_probe')"),
               {kPublishUserId}));
    QSqlDatabase other = m_cluster.connect(PgCluster::Login::Superuser);
    QSqlQuery writing(other);
    QVERIFY(writing.exec(QStringLiteral("begin")));
    QVERIFY(writing.exec(QStringLiteral("select private.job_claim_holds('%1')").arg(*token)) && writing.next());
    QCOMPARE(writing.value(0).toString(), QStringLiteral("true"));
    QVERIFY(su(QStringLiteral("set lock_timeout = 0")));
    QVERIFY(su(QStringLiteral("set statement_timeout = '3s'")));
    const auto claimed = worker(QStringLiteral("select id from public.claim_generation_job('second', array['nowait_probe'], 300, 3)"));
    QVERIFY(su(QStringLiteral("reset statement_timeout")));
    QVERIFY(su(QStringLiteral("reset lock_timeout")));
    QCOMPARE(claimed, std::optional(QStringLiteral("nowait-next")));
    QCOMPARE(job(QStringLiteral("nowait-job"), QStringLiteral("claimed_by")), QStringLiteral("first"));
    QVERIFY(writing.exec(QStringLiteral("commit")));
    writing.finish();
}

// Of the names a clean-up is given, only those in the deck's folder that no card row of the deck
// names (as picture or as speech) go.
void TestJobPublishClaims::cleaningUpRemovesOnlyFilesNoRowNames() {
    QVERIFY(su(QStringLiteral("insert into public.deck_cards (deck_id, card_id, card_index, image_path, audio_path) values "
                              "('publish-record', 'named', 10, 'decks/publish-record/card_named-t.png', 'decks/publish-record/card_named-t.mp3')")));
    const QStringList names{QStringLiteral("decks/publish-record/card_named-t.png"), QStringLiteral("decks/publish-record/card_named-t.mp3"),
                            QStringLiteral("decks/publish-record/card_gone-t.png"), QStringLiteral("decks/other-deck/card_gone-t.png")};
    for (const QString& name : names)
        QVERIFY(su(QStringLiteral("insert into storage.objects (bucket_id, name) values (?, ?)"),
                   {name.endsWith(QLatin1String(".mp3")) ? QStringLiteral("varnoquill-audio") : QStringLiteral("varnoquill-images"), name}));
    const auto removed = worker(QStringLiteral("select string_agg(n, ' ') from public.remove_unnamed_card_files('publish-record', ?::text[]) n"),
                                {QStringLiteral("{%1}").arg(names.join(QLatin1Char(',')))});
    QCOMPARE(removed, std::optional(QStringLiteral("decks/publish-record/card_gone-t.png")));
    QCOMPARE(su(QStringLiteral("select string_agg(name, ' ' order by name) from storage.objects where name like 'decks/%'")),
             std::optional(QStringLiteral("decks/other-deck/card_gone-t.png decks/publish-record/card_named-t.mp3 decks/publish-record/card_named-t.png")));
}

// A failure refused while the mark stands leaves the job running, for the next claim to finish
// or remove its publish; it may still complete.
void TestJobPublishClaims::aJobThatIsPublishingIsNeverFailed() {
    QVERIFY(su(QStringLiteral("insert into public.generation_jobs (id, user_id, job_type, status, claimed_by, claimed_at, lease_expires_at, publishing_at) "
                              "values ('marked-job', ?, 'marked_probe', 'running', 'holder', now(), now() + interval '5 min', now())"),
               {kPublishUserId}));
    const QString finish = QStringLiteral("select public.finish_generation_job('marked-job', ?, null, null, 'holder')");
    QCOMPARE(worker(finish, {QStringLiteral("failed")}), std::optional(QStringLiteral("false")));
    QCOMPARE(job(QStringLiteral("marked-job"), QStringLiteral("status")), QStringLiteral("running"));
    QCOMPARE(worker(finish, {QStringLiteral("completed")}), std::optional(QStringLiteral("true")));
    QCOMPARE(job(QStringLiteral("marked-job"), QStringLiteral("status")), QStringLiteral("completed"));
}

// Each kind of work an account may queue, its own or an owner's: refused while a ban holds, as the
// worker asks before it runs a job, and as before once the ban has run out.
void TestJobPublishClaims::aBannedAccountsQueuedWorkIsRefused_data() {
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("role");
    QTest::addRow("a learner's deck") << QStringLiteral("ba22ed00-0000-4000-8000-000000000001") << QString()
                                      << QStringLiteral(R"({"topic": "Harbour", "card_count": 3})") << QStringLiteral("free");
    QTest::addRow("a learner's preview") << QStringLiteral("ba22ed00-0000-4000-8000-000000000002") << QStringLiteral("deck_preview")
                                         << QStringLiteral(R"({"deck_id": "publish-record"})") << QStringLiteral("free");
    QTest::addRow("an owner's grammar audit") << QStringLiteral("ba22ed00-0000-4000-8000-000000000003") << QStringLiteral("grammar_audit")
                                              << QStringLiteral("{}") << QStringLiteral("owner");
}
void TestJobPublishClaims::aBannedAccountsQueuedWorkIsRefused() {
    QFETCH(QString, user);
    QFETCH(QString, kind);
    QFETCH(QString, request);
    QFETCH(QString, role);
    QVERIFY(su(QStringLiteral("insert into auth.users (id, email, raw_app_meta_data) values (?::uuid, ?, jsonb_build_object('role', ?::text, "
                              "'allow_backend_generation', true))"),
               {user, user + QStringLiteral("@example.test"), role}));
    const QString id = QStringLiteral("banned-") + user;
    QVERIFY(su(QStringLiteral("insert into public.generation_jobs (id, user_id, job_type, request) values (?, ?, nullif(?, ''), ?::jsonb)"),
               {id, user, kind, request}));
    const QString refusal = QStringLiteral("select coalesce(public.generation_job_refusal(?), 'none')");
    const QString ban = QStringLiteral("update auth.users set banned_until = now() + ?::interval where id = ?::uuid");
    const std::optional<QString> banned = QStringLiteral("This account is banned.");
    const auto allowed = worker(refusal, {id});
    QVERIFY(allowed && allowed != banned);
    QVERIFY(su(ban, {QStringLiteral("1 day"), user}));
    QCOMPARE(worker(refusal, {id}), banned);
    QVERIFY(su(ban, {QStringLiteral("-1 day"), user}));
    QCOMPARE(worker(refusal, {id}), allowed);
}

// The procedures that charge, give back and check rights find the account through its key (no
// scan of the accounts), and a text that names no account in the form ids are printed in (upper
// case, braces, no hyphens, not an id at all) finds none, without an error, as before.
void TestJobPublishClaims::accountsAreLookedUpByTheirKey_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("found");
    QTest::addRow("the id") << kPublishUserId << true;
    QTest::addRow("upper case") << kPublishUserId.toUpper() << false;
    QTest::addRow("in braces") << QStringLiteral("{%1}").arg(kPublishUserId) << false;
    QTest::addRow("without hyphens") << QString(kPublishUserId).remove(QLatin1Char('-')) << false;
    QTest::addRow("not an id") << QStringLiteral("x'; select 1") << false;
    QTest::addRow("empty") << QStringLiteral("") << false;
    QTest::addRow("nobody's id") << QStringLiteral("00000000-0000-4000-8000-000000000000") << false;
}
void TestJobPublishClaims::accountsAreLookedUpByTheirKey() {
    QFETCH(QString, target);
    QFETCH(bool, found);
    const QString before = balance();
    QVERIFY(su(QStringLiteral("begin")));
    QVERIFY(su(QStringLiteral("select set_config('request.jwt.claims', '{\"role\":\"service_role\"}', true), "
                              "set_config('enable_seqscan', 'off', true)")));
    const QString scans = QStringLiteral("select pg_stat_get_xact_numscans('auth.users'::regclass)");
    const auto scansBefore = su(scans);
    QStringList answers;
    for (const char* call : {"coalesce(private.stored_role(?), '-')", "private.user_is_banned(?)::text",
                             "private.backend_generation_allowed(?)::text",
                             "coalesce(public.spend_generation_tokens(1, 0, ?) ->> 'charged', '-')",
                             "coalesce(private.give_back_tokens(?, 1, 0) ->> 'balance_tokens', '-')"})
        answers << su(QStringLiteral("select ") + QLatin1String(call), {target}).value_or(QStringLiteral("error"));
    const auto scansAfter = su(scans);
    QVERIFY(su(QStringLiteral("commit")));
    const QString allowed = su(QStringLiteral("select private.backend_generation_allowed('00000000-0000-4000-8000-000000000000')::text"))
                                .value_or(QStringLiteral("?"));
    const QStringList expected = found ? QStringList{QStringLiteral("free"), QStringLiteral("false"), allowed, QStringLiteral("true"), before}
                                       : QStringList{QStringLiteral("-"), QStringLiteral("false"), allowed, QStringLiteral("-"), QStringLiteral("-")};
    QCOMPARE(answers, expected);
    QCOMPARE(balance(), before);
    QVERIFY(scansBefore);
    QCOMPARE(scansAfter, scansBefore);
}

TIVORN_TEST_GUILESS_MAIN(TestJobPublishClaims)
#include "test_job_publish_claims.moc"
