// Who may run which generation job, and what it costs, decided by the server: a client's insert
// through the gateway is refused with the reason when the caller may not run the job; the same
// row written around that check (by the service role) is failed by the worker with the same
// reason; a refusal charges and changes nothing. The worker charges its own estimate of the
// request, whatever price the row carries.

#include "worker_process.h"
#include "fake_provider_server.h"
#include "gateway_accounts.h"
#include "gateway_http.h"
#include "owned_process.h"
#include "storage_names.h"
#include "wait_task.h"

#include "platform/rounding.h"
#include "services/api_config.h"
#include "services/generation_job_service.h"
#include "services/open_ai_cost_estimator.h"
#include "supabase/supabase_auth.h"
#include "supabase/supabase_client.h"
#include "supabase/supabase_storage.h"

#include <QBuffer>
#include <QDateTime>
#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QImage>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

using testsupport::waitTask;

namespace {

using JobRightsUser = testsupport::GatewayUser;

// Each value names an account that `user()` looks up. `Demoted` is the telling one: her token
// still says owner while the stored role is free, so a decision taken from the token's claims
// instead of the stored role would let her through.
enum class Caller { Learner, Granted, Owner, Demoted };
// Decides the owner and visibility `makeDeck` gives the deck a case works on: none at all, the
// caller's private deck, a private deck of `m_other`, or a public one of `m_owner`.
enum class Target { None, Own, Others, Catalogue };

// Builds the chat reply the fake provider serves. The texts are numbered so that the cards differ:
// a count of 2 gives q1, a1, "picture 1" and q2, a2, "picture 2".
Json jobRightsCardsReply(int count) {
    Json cards = Json::array();
    for (int i = 1; i <= count; ++i)
        cards.push_back(Json{{"question", QStringLiteral("q%1").arg(i)}, {"answer", QStringLiteral("a%1").arg(i)},
                             {"image_prompt", QStringLiteral("picture %1").arg(i)}});
    return Json{{"cards", cards}};
}

// `$deck` in a request's texts stands for the row's target deck.
Json withDeck(const Json& value, const QString& deck) {
    // Only a string that is exactly `$deck` is replaced, not one that merely contains it. With the
    // deck "rights-deck-3", {"deck_id": "$deck", "force": true} becomes {"deck_id":
    // "rights-deck-3", "force": true}.
    if (value.is_string() && value.get<QString>() == QLatin1String("$deck")) return Json(deck);
    // Arrays end the recursion here along with numbers and booleans, so a placeholder inside an
    // array would stay as written. The requests below use it just as an object's value.
    if (!value.is_object()) return value;
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[key] = withDeck(item, deck);
    return out;
}

}  // namespace

// Lets the enums be columns of the data tables. The macro specialises a Qt template, so it has to
// stand at global scope, after the unnamed namespace is closed.
Q_DECLARE_METATYPE(Caller)
Q_DECLARE_METATYPE(Target)

class TestJobRights final : public QObject {
    Q_OBJECT

private:
    FakeProviderServer m_providers;
    // Holds the worker's configuration file, which contains keys and a password; the directory
    // goes when the test object does.
    QTemporaryDir m_files;
    GatewayFixture m_backend{QStringLiteral(TIVORN_BACKEND_BIN)};
    QProcess m_worker;
    // Used for preparing rows and for checking results directly in the database. It stays apart
    // from `m_service`, whose role is changed for the whole session.
    QSqlDatabase m_db;
    // Speaks as the service role once `initTestCase` has set its role and claims;
    // `insertAsService` depends on both.
    QSqlDatabase m_service;
    // The accounts are signed up once and shared by the cases, so balances and decks carry over
    // from one case to the next. A case whose result depends on a balance sets it first or signs
    // up an account of its own.
    JobRightsUser m_learner;
    JobRightsUser m_granted;
    JobRightsUser m_owner;
    JobRightsUser m_demoted;
    JobRightsUser m_other;
    int m_users = 0;
    // Numbers the decks of `makeDeck` and of the drawing and claimed-role cases, so that ids do
    // not collide although earlier decks are left in the database.
    int m_decks = 0;

    // Binds the values in order to the `?` marks of the statement. The query is returned even when
    // it failed, and `exec` and `scalar` read the failure from its state.
    QSqlQuery query(const QString& sql, const QVariantList& values = {}) {
        QSqlQuery q(m_db);
        q.prepare(sql);
        for (const QVariant& v : values) q.addBindValue(v);
        // A failed statement is logged, not fatal, because one case expects the database to refuse
        // an insert made through this helper.
        if (!q.exec()) qWarning("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
        return q;
    }
    // Gives the first column of the first row. With no row, or after a failed statement, the
    // variant is invalid and converts to an empty string or to 0, which callers such as
    // `jobColumn` rely on for a missing row.
    QVariant scalar(const QString& sql, const QVariantList& values = {}) {
        QSqlQuery q = query(sql, values);
        return q.next() ? q.value(0) : QVariant();
    }
    // True means that the statement ran, not that it touched a row: an UPDATE matching nothing
    // also leaves the query active.
    bool exec(const QString& sql, const QVariantList& values = {}) { return query(sql, values).isActive(); }

    // The account starts with 50 tokens and no spend. Role and grant are written to the stored row
    // after the sign-up, so a token issued before that does not carry them; this is why
    // `m_demoted` refreshes her session later.
    JobRightsUser signUp(const Json& appMetadata) {
        // The counter separates the accounts of one run, and the process id separates the runs.
        const QString email = QStringLiteral("rights%1.%2@example.test").arg(++m_users).arg(QCoreApplication::applicationPid());
        const JobRightsUser user = testsupport::signUpClient(m_backend, email, this, Json{{"balance_tokens", 50}, {"total_spend_usd", 0}});
        // `||` on jsonb merges at the top level: the keys given here are set or replaced, and
        // whatever else the sign-up stored in the metadata remains.
        if (!exec(QStringLiteral("UPDATE auth.users SET raw_app_meta_data = raw_app_meta_data || ?::jsonb WHERE id = ?::uuid"),
                  {QString::fromUtf8(json::dump(appMetadata)), user.id}))
            qFatal("cannot set the app metadata");
        return user;
    }

    // The switch has no default, so a compiler that checks enum switches can point here when a
    // `Caller` is added. The return after it serves only a value outside the enum.
    const JobRightsUser& user(Caller caller) const {
        switch (caller) {
        case Caller::Learner: return m_learner;
        case Caller::Granted: return m_granted;
        case Caller::Owner: return m_owner;
        case Caller::Demoted: return m_demoted;
        }
        return m_learner;
    }

    // A deck of one card with a stored preview, owned as the target says.
    QString makeDeck(Target target, const JobRightsUser& caller) {
        // Cases without a deck get an empty id, and their requests carry no `$deck`, so the empty
        // id reaches neither the request nor the row.
        if (target == Target::None) return {};
        const QString id = QStringLiteral("rights-deck-%1").arg(++m_decks);
        // The target is relative to the caller just for `Own`. `Others` belongs to `m_other` even
        // when an owner asks, which is what makes an owner's work on somebody else's deck
        // testable.
        const QString owner = target == Target::Own ? caller.id : target == Target::Others ? m_other.id : m_owner.id;
        const QString visibility = target == Target::Catalogue ? QStringLiteral("public") : QStringLiteral("private");
        // Plain SQL on `m_db` lets a deck be given to anybody. The `card_count` of 1 agrees with
        // the single card inserted next, and the expansion cases count from it: a target total of
        // 26 means 25 new cards. The preview row lets an unforced preview job end without a
        // drawing.
        if (!exec(QStringLiteral("INSERT INTO public.decks (id, topic, language, owner_id, visibility, card_count) VALUES (?, 'Rivers', 'English', ?, ?, 1)"),
                  {id, owner, visibility}) ||
            !exec(QStringLiteral("INSERT INTO public.deck_cards (deck_id, card_id, card_index, question, answer) VALUES (?, 'c1', 0, 'Nile?', 'Egypt')"), {id}) ||
            !exec(QStringLiteral("INSERT INTO public.deck_previews (deck_id, image_path) VALUES (?, ?)"), {id, QStringLiteral("previews/%1.png").arg(id)}))
            qFatal("cannot make a deck");
        return id;
    }

    // Everything a job could charge or change: balances and spends, decks, cards, previews,
    // masters, grammar results and stored files.
    QString fingerprint() {
        // The rows are joined into one text and hashed, so two calls can be compared as strings.
        // Each list is sorted because an aggregate has no fixed order otherwise, and `updated_at`
        // reveals a rewrite with equal values. `generation_jobs` is left out on purpose: a refused
        // job may leave its failed row, but nothing else.
        return scalar(QStringLiteral(
                          "SELECT md5(concat_ws('#', "
                          "(SELECT string_agg(concat_ws('|', id, raw_user_meta_data::text, raw_app_meta_data::text), ',' ORDER BY id) FROM auth.users), "
                          "(SELECT string_agg(concat_ws('|', id, topic, card_count, category, owner_id, visibility, master_id, updated_at), ',' ORDER BY id) FROM public.decks), "
                          "(SELECT string_agg(concat_ws('|', deck_id, card_id, question, answer, image_path), ',' ORDER BY deck_id, card_id) FROM public.deck_cards), "
                          "(SELECT string_agg(concat_ws('|', deck_id, image_path, updated_at), ',' ORDER BY deck_id) FROM public.deck_previews), "
                          "(SELECT string_agg(concat_ws('|', id, domain, category, updated_at), ',' ORDER BY id) FROM public.deck_masters), "
                          "(SELECT count(*) FROM public.grammar_audit_results), (SELECT count(*) FROM public.grammar_audit_issues), "
                          "(SELECT count(*) FROM storage.objects)))"))
            .toString();
    }

    // A column name cannot be bound as a value, so it is spliced into the statement; callers pass
    // literals, and the id is bound. An unknown id gives an empty string.
    QString jobColumn(const QString& id, const QString& column) {
        return scalar(QStringLiteral("SELECT %1::text FROM public.generation_jobs WHERE id = ?").arg(column), {id}).toString();
    }

    // Nothing queued or running: whatever an earlier case started (previews of published decks
    // included) has ended.
    bool queueIdle() {
        // Counts the jobs of all users. Cases wait for zero before they start, since a job still
        // running would add to the provider's request count and change the fingerprint under the
        // case's feet.
        return scalar(QStringLiteral("SELECT count(*) FROM public.generation_jobs WHERE status IN ('queued', 'running')")).toInt() == 0;
    }

    // The row written by the service role, around the insert check.
    QString insertAsService(const QString& userId, const Json& request, const QString& deckId, const QString& kind) {
        // Runs on `m_service`, so the database sees the service role and its claims, not those of
        // the user whose id is written into the row. `RETURNING` hands back the id with which the
        // case follows the worker.
        QSqlQuery q(m_service);
        q.prepare(QStringLiteral("INSERT INTO public.generation_jobs (user_id, request, deck_id, job_type) VALUES (?, ?::jsonb, ?, ?) RETURNING id"));
        q.addBindValue(userId);
        q.addBindValue(QString::fromUtf8(json::dump(request)));
        // An empty string is bound as a typed NULL, so the row looks like one whose client left
        // the field out. "Expansion named in the request only", for example, gets a NULL `deck_id`
        // and has its deck in the request alone.
        q.addBindValue(deckId.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(deckId));
        q.addBindValue(kind.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(kind));
        if (!q.exec() || !q.next()) qFatal("service insert failed: %s", qPrintable(q.lastError().text()));
        return q.value(0).toString();
    }

    // Runs the real worker as a process of its own, set up by a file that points it at the fake
    // provider and the test's database. A QVERIFY that fails in here returns from this helper
    // only, so the call stands last in `initTestCase`.
    void startWorker() {
        const QStringList lines{QStringLiteral("OPENAI_API_KEY=sk-rights-test"),
                                QStringLiteral("OPENAI_BASE_URL=") + m_providers.baseUrl(),
                                QStringLiteral("WORKER_POLL_MS=300"),
                                QStringLiteral("WORKER_ID=rights-worker"),
                                QStringLiteral("SUPABASE_URL=") + m_backend.url().toString(),
                                QStringLiteral("SUPABASE_SERVICE_ROLE_KEY=") + m_backend.serviceRoleKey(),
                                QStringLiteral("DB_HOST=") + m_backend.config(QStringLiteral("db_host")),
                                QStringLiteral("DB_PORT=") + m_backend.config(QStringLiteral("db_port")),
                                QStringLiteral("DB_NAME=") + m_backend.config(QStringLiteral("db_name")),
                                QStringLiteral("DB_USER=") + m_backend.config(QStringLiteral("db_user")),
                                QStringLiteral("DB_PASSWORD=") + m_backend.cluster().authenticatorPassword()};
        const QString path = m_files.filePath(QStringLiteral("worker.env"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Written and closed before the process starts, so that the worker finds the complete file
        // and not a part still in the buffer.
        file.write(lines.join('\n').toUtf8() + '\n');
        file.close();
        // The worker's output goes straight to the test's own, where it helps to explain a failed
        // job, and no pipe has to be emptied while the cases wait.
        m_worker.setProcessChannelMode(QProcess::ForwardedChannels);
        testsupport::endWithTestProgram(m_worker);
        m_worker.start(QStringLiteral(TIVORN_WORKER_BIN), {QStringLiteral("--config"), path});
        QVERIFY(m_worker.waitForStarted());
    }

    // The text of the failure the task ends with; empty when it succeeds.
    template <typename T>
    static QString failureOf(QCoro::Task<T> task) {
        // Turns an expected refusal into text that a case can compare. The task is moved because a
        // QCoro task cannot be copied, and its result is dropped since callers care just for
        // success or failure.
        try {
            waitTask(std::move(task));
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
        return {};
    }

    // An empty status, from a missing row or a failed read, counts as not ended. A wait on a wrong
    // id therefore times out instead of passing.
    bool jobEnded(const QString& id) {
        const QString status = jobColumn(id, QStringLiteral("status"));
        return !status.isEmpty() && status != QLatin1String("queued") && status != QLatin1String("running");
    }

    // A deck `user` writes through her own client, with one card (its picture `picture` when given).
    QString writeDeck(const JobRightsUser& user, const QString& id, const QString& visibility, const QByteArray& picture = {}) {
        // Everything goes through the user's own client, so the server's checks on her writes
        // apply, unlike in `makeDeck`. The first failure's text is returned and the remaining
        // steps are skipped; an empty string means that all of it was written.
        const QString written = failureOf(user.client->from(ApiConfig::supabaseDecksTable())
                                              .insert(Json{{"id", id}, {"topic", "Lighthouses"}, {"language", "English"},
                                                           {"owner_id", user.id}, {"visibility", visibility}})
                                              .execute());
        if (!written.isEmpty()) return written;
        Json card{{"deck_id", id}, {"card_id", "c1"}, {"card_index", 0}, {"question", "Pharos?"}, {"answer", "Alexandria"}};
        if (!picture.isEmpty()) {
            // The upload comes before the card's insert, so a card never names a picture that
            // failed to arrive. For the deck "drawing-deck-4" the path is
            // "decks/drawing-deck-4/c1.png"; without a picture the card carries no `image_path` at
            // all.
            const QString path = QStringLiteral("decks/%1/c1.png").arg(id);
            const QString uploaded =
                failureOf(user.client->storage(ApiConfig::supabaseImagesBucket()).upload(path, picture, QStringLiteral("image/png")));
            if (!uploaded.isEmpty()) return uploaded;
            card["image_path"] = path;
        }
        return failureOf(user.client->from(ApiConfig::supabaseDeckCardsTable()).insert(card).execute());
    }

    // An access token signed with the gateway's own secret, carrying whatever `claims` say.
    QByteArray mintedToken(const Json& claims) const {
        // A JWT is header, claims and signature, each in URL-safe base64 without padding and
        // joined by dots. The signature covers the encoded text of the first two parts, not the
        // raw JSON, so the same `signingInput` has to be signed and sent.
        const auto encode = [](const QByteArray& bytes) { return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals); };
        const QByteArray signingInput = encode(R"({"alg":"HS256","typ":"JWT"})") + '.' + encode(json::dump(claims));
        return signingInput + '.' +
               encode(QMessageAuthenticationCode::hash(signingInput, m_backend.jwtSecret().toUtf8(), QCryptographicHash::Sha256));
    }

    // Reads a picture back through the learner's client. A failed download gives empty bytes,
    // which equal none of the pictures the cases expect, so the comparison fails there and shows
    // it.
    QByteArray stored(const QString& path) {
        try {
            return waitTask(m_learner.client->storage(ApiConfig::supabaseImagesBucket()).download(path));
        } catch (const std::exception&) {
            return {};
        }
    }

    void serveProviders(int cards = 1, const QByteArray& picture = testsupport::solidPng(Qt::darkCyan)) {
        // Resetting first makes the request counts checked later those of this case alone. That
        // holds only when no earlier job is still working, hence the wait for `queueIdle` before
        // each call.
        m_providers.reset();
        // The number of cards served should match what the job asks for: a request for 25 cards is
        // answered with 25.
        m_providers.serve(QStringLiteral("/chat/completions"), FakeProviderServer::chatCompletionJson(jobRightsCardsReply(cards)));
        m_providers.serve(QStringLiteral("/images/generations"), FakeProviderServer::imageB64(picture));
    }

    // A preview job of `deck` queued by `user`, once it has ended.
    QString endedPreviewJob(const JobRightsUser& user, const QString& deck) {
        // The deck is named both in the request and in the row. The caller is given the id of a
        // job that has ended, which includes failed ones, so it still has to check the status.
        const QString id = waitTask(GenerationJobService(user.client).enqueueJob(Json{{"deck_id", deck}}, user.id, deck, QStringLiteral("deck_preview")));
        // A job that does not end in 30 seconds is only warned about. Its id is returned all the
        // same, and the caller's comparison then fails showing the status the job is stuck in.
        if (!QTest::qWaitFor([&] { return jobEnded(id); }, 30000)) qWarning("preview job %s did not end", qPrintable(id));
        return id;
    }

private slots:
    void initTestCase() {
        qRegisterMetaType<Caller>();
        qRegisterMetaType<Target>();
        QVERIFY(m_files.isValid());
        // The provider and the backend come up before the worker, because their addresses are
        // written into its configuration file.
        QVERIFY(m_providers.start());
        QVERIFY2(m_backend.start(), qPrintable(m_backend.error()));
        m_db = m_backend.cluster().connect();
        // A second connection, since `SET ROLE` lasts for the whole session and would otherwise
        // take from `m_db` the rights it needs to prepare and check rows.
        m_service = m_backend.cluster().connect();
        QSqlQuery role(m_service);
        QVERIFY(role.exec(QStringLiteral("SET ROLE service_role")));
        // The last argument `false` keeps the claims for the session. With `true` they would be
        // gone at the end of this one statement's transaction, before the first service insert.
        QVERIFY(role.exec(QStringLiteral("SELECT set_config('request.jwt.claims', '{\"role\":\"service_role\"}', false)")));
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), m_backend.url().toString()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), m_backend.anonKey()}});

        // `m_learner` and `m_granted` have the same role and differ in the grant alone, so where
        // one is refused and the other accepted, the grant made the difference.
        m_learner = signUp(Json{{"role", "free"}});
        m_granted = signUp(Json{{"role", "free"}, {"allow_backend_generation", true}});
        m_owner = signUp(Json{{"role", "owner"}});
        m_other = signUp(Json{{"role", "free"}});
        // An owner whose role was taken away after the token was issued: the token still says owner.
        m_demoted = signUp(Json{{"role", "owner"}});
        // The refresh has to come between the two writes of the role. It fetches a token that says
        // owner; after the downgrade it would fetch one that says free, and `Demoted` would test
        // nothing that `Learner` does not.
        QVERIFY(waitTask(m_demoted.client->auth().refreshSession()).isValid());
        QVERIFY(exec(QStringLiteral("UPDATE auth.users SET raw_app_meta_data = raw_app_meta_data || '{\"role\":\"free\"}' WHERE id = ?::uuid"),
                     {m_demoted.id}));
        // Gives the maintenance jobs a master to work on. Its domain, 'Cooking', is the key of the
        // mapping {"Cooking": "Kitchen"} that their requests carry.
        QVERIFY(exec(QStringLiteral("INSERT INTO public.deck_masters (id, topic, language, domain, category) "
                                    "VALUES ('rights-master', 'Food', 'Spanish', 'Cooking', 'Languages > Spanish > Vocabulary > Food')")));
        // Last, when accounts, roles and the master are in place, so that the worker polls a
        // finished set-up.
        startWorker();
    }

    void cleanupTestCase() {
        // The worker is asked to end and killed only after ten seconds. The second wait collects a
        // killed process, so that it is gone before the database it is connected to is stopped;
        // after a normal exit it returns at once.
        if (m_worker.state() != QProcess::NotRunning) {
            m_worker.terminate();
            if (!m_worker.waitForFinished(10000)) m_worker.kill();
            m_worker.waitForFinished(5000);
        }
        // Assigning empty handles drops the test's own connections while the server is still there
        // to close them.
        m_db = QSqlDatabase();
        m_service = QSqlDatabase();
        m_backend.stop();
    }

    // Each row is a request, the way it names its deck, who sends it and the exact refusal. An
    // empty `kind` leaves the row's job type NULL, which is how deck generations and expansions
    // are queued.
    void theServerDecidesWhoRunsWhichJob_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<Json>("request");
        QTest::addColumn<bool>("rowDeck");  // the row's deck_id names the target deck too
        QTest::addColumn<Caller>("caller");
        QTest::addColumn<Target>("target");
        QTest::addColumn<QString>("refusal");  // empty: accepted and worked

        const Json generation{{"topic", "Rivers"}, {"card_count", 1}, {"token_batches", 0}};
        const Json expansion{{"deck_id", "$deck"}, {"add_cards", 1}, {"token_batches", 0}};
        const Json preview{{"deck_id", "$deck"}};
        const Json forced{{"deck_id", "$deck"}, {"force", true}};
        const QString noBackend = QStringLiteral("Backend generation is not enabled for this account.");
        const QString notTheirs = QStringLiteral("Only the deck's owner can add cards to it.");
        // The `%1` is filled in for each row below with the job kind, and in `tooMany` with the
        // limit, 25 or 40.
        const QString ownersOnly = QStringLiteral("Only owners can run %1 jobs.");
        const QString ownersPreview = QStringLiteral("Only owners can replace a deck's preview.");
        const QString tooMany = QStringLiteral("This job asks for too many cards (at most %1 at a time).");

        QTest::addRow("deck generation, learner without the grant") << "" << generation << false << Caller::Learner << Target::None << noBackend;
        QTest::addRow("deck generation, learner with the grant") << "" << generation << false << Caller::Granted << Target::None << "";
        QTest::addRow("deck generation, owner") << "" << generation << false << Caller::Owner << Target::None << "";
        QTest::addRow("deck generation, demoted owner") << "" << generation << false << Caller::Demoted << Target::None << noBackend;
        QTest::addRow("expansion of an own deck") << "" << expansion << true << Caller::Granted << Target::Own << "";
        QTest::addRow("expansion of an own deck, learner without the grant") << "" << expansion << true << Caller::Learner << Target::Own << noBackend;
        QTest::addRow("expansion of another learner's private deck") << "" << expansion << true << Caller::Granted << Target::Others << notTheirs;
        QTest::addRow("expansion named in the request only") << "" << expansion << false << Caller::Granted << Target::Others << notTheirs;
        // That a deck is public lets others see it, not add to it: the caller has the grant and is
        // still refused, because the deck belongs to `m_owner`.
        QTest::addRow("expansion of an owner's catalogue deck") << "" << expansion << false << Caller::Granted << Target::Catalogue << notTheirs;
        QTest::addRow("expansion of a learner's deck by an owner") << "" << expansion << true << Caller::Owner << Target::Others << "";
        // The request names "rights-elsewhere" while the row names the caller's own deck. Were the
        // row's deck alone checked, she could pass with her own and have the job work on the
        // other.
        QTest::addRow("expansion naming two decks")
            << "" << Json{{"deck_id", "rights-elsewhere"}, {"add_cards", 1}} << true << Caller::Granted << Target::Own
            << QStringLiteral("The job names two different decks.");
        QTest::addRow("preview of a catalogue deck") << "deck_preview" << preview << true << Caller::Learner << Target::Catalogue << "";
        QTest::addRow("preview of another learner's private deck")
            << "deck_preview" << preview << true << Caller::Learner << Target::Others << QStringLiteral("Deck not found.");
        // A forced preview is the catalogue's owner action: a new picture whether or not one exists.
        QTest::addRow("forced preview of an own deck") << "deck_preview" << forced << true << Caller::Learner << Target::Own << ownersPreview;
        QTest::addRow("forced preview of a catalogue deck") << "deck_preview" << forced << true << Caller::Learner << Target::Catalogue << ownersPreview;
        // Force is recognised in text, with a leading blank and a capital letter. The deck is also
        // another learner's private one, and the expected reason shows that force is refused
        // before the deck is looked for.
        QTest::addRow("forced preview, force given as text")
            << "deck_preview" << Json{{"deck_id", "$deck"}, {"force", " Yes"}} << false << Caller::Granted << Target::Others << ownersPreview;
        QTest::addRow("forced preview, demoted owner") << "deck_preview" << forced << true << Caller::Demoted << Target::Own << ownersPreview;
        QTest::addRow("forced preview of another user's deck, owner") << "deck_preview" << forced << true << Caller::Owner << Target::Others << "";
        // One request holds parameters for several maintenance kinds, so the same payload serves
        // the refused and the accepted loop.
        const Json maintenance{{"limit", 5}, {"domain_mapping", Json{{"Cooking", "Kitchen"}}}, {"language_targets", Json::array({"French"})}};
        // The caller here is `Granted`, not the plain learner: the grant covers generation and
        // opens none of the maintenance kinds.
        for (const char* kind : {"domain_backfill", "grammar_audit", "master_category_sync", "master_domain_apply",
                                 "master_language_backfill", "master_language_regenerate"})
            QTest::addRow("%s, learner", kind) << kind << maintenance << false << Caller::Granted << Target::None << ownersOnly.arg(QLatin1String(kind));
        // `grammar_audit` and `master_domain_apply` are missing from this loop because they have
        // rows of their own further down, with requests cut to their needs.
        for (const char* kind : {"domain_backfill", "master_category_sync", "master_language_backfill", "master_language_regenerate"})
            QTest::addRow("%s, owner", kind) << kind << maintenance << false << Caller::Owner << Target::None << "";
        // No more cards than the application asks for at once: 25, the batch grid's limit.
        QTest::addRow("deck generation of 25 cards, the most at once")
            << "" << Json{{"topic", "Rivers"}, {"card_count", 25}, {"token_batches", 1}} << false << Caller::Granted << Target::None << "";
        QTest::addRow("deck generation of 26 cards")
            << "" << Json{{"topic", "Rivers"}, {"card_count", 26}, {"token_batches", 1}} << false << Caller::Granted << Target::None << tooMany.arg(25);
        // `card_count` repeats `add_cards` because the test reads it to decide how many cards the
        // provider serves; without it the reply would hold a single card.
        QTest::addRow("expansion by 25 cards") << "" << Json{{"deck_id", "$deck"}, {"add_cards", 25}, {"card_count", 25}} << true << Caller::Granted
                                               << Target::Own << "";
        QTest::addRow("deck generation of 300 text cards")
            << "" << Json{{"topic", "Rivers"}, {"card_count", 300}, {"token_batches", 1}} << false << Caller::Granted << Target::None << tooMany.arg(25);
        // The count is given as text with blanks around it. It still has to be read as 40 and
        // refused, or writing a number as a string would get round the limit.
        QTest::addRow("deck generation of 40 spoken cards")
            << "" << Json{{"topic", "Rivers"}, {"card_count", " 40 "}, {"generate_audio", true}} << false << Caller::Granted << Target::None
            << tooMany.arg(25);
        QTest::addRow("expansion by 26 cards") << "" << Json{{"deck_id", "$deck"}, {"add_cards", 26}, {"card_count", 26}} << true << Caller::Granted
                                               << Target::Own << tooMany.arg(25);
        // Eleven grids of 2x2 make 44 cards. The refusal names 40, which is ten such grids, so
        // pictures drawn in grids have a higher limit than the 25 that applies otherwise.
        QTest::addRow("expansion by eleven 2x2 grids")
            << "" << Json{{"deck_id", "$deck"}, {"add_cards", 44}, {"generate_images", true}, {"batch_image_mode", true}, {"batch_grid_size", 2}}
            << true << Caller::Granted << Target::Own << tooMany.arg(40);
        QTest::addRow("master_domain_apply, demoted owner")
            << "master_domain_apply" << Json{{"domain_mapping", Json{{"Cooking", "Kitchen"}}}} << false << Caller::Demoted << Target::None
            << ownersOnly.arg(QLatin1String("master_domain_apply"));
        QTest::addRow("grammar_audit, owner") << "grammar_audit" << Json{{"limit", 5}} << false << Caller::Owner << Target::None << "";
        QTest::addRow("master_domain_apply, owner")
            << "master_domain_apply" << Json{{"domain_mapping", Json{{"Cooking", "Kitchen"}}}} << false << Caller::Owner << Target::None << "";
        QTest::addRow("latency probe, learner") << "latency_check" << Json::object() << false << Caller::Learner << Target::None << "";
        QTest::addRow("unknown kind, learner")
            << "race_probe" << Json::object() << false << Caller::Granted << Target::None << QStringLiteral("This kind of job is not available.");
    }
    void theServerDecidesWhoRunsWhichJob() {
        QFETCH(QString, kind);
        QFETCH(Json, request);
        QFETCH(bool, rowDeck);
        QFETCH(Caller, caller);
        QFETCH(Target, target);
        QFETCH(QString, refusal);
        // The worker and the provider are shared, so this has to come before the provider is reset
        // and the fingerprint taken.
        QTRY_VERIFY_WITH_TIMEOUT(queueIdle(), 30000);
        // A request without a readable `card_count`, such as a preview, gets a reply of one card,
        // and a count below 1 is raised to 1.
        serveProviders(int(std::max(json::integer(json::at(request, "card_count")).value_or(1), qint64(1))));
        const JobRightsUser& who = user(caller);
        const QString deck = makeDeck(target, who);
        const Json row = withDeck(request, deck);
        // Left empty when the row's `deck_id` is to stay unset; the deck is then named by the
        // request alone, if at all.
        const std::optional<QString> rowDeckId = rowDeck ? std::optional(deck) : std::nullopt;
        const std::optional<QString> type = kind.isEmpty() ? std::nullopt : std::optional(kind);
        GenerationJobService jobs(who.client);

        // The probe has its own call and gives no job id to follow. The case passes when the call
        // ends without throwing.
        if (kind == QLatin1String("latency_check")) {
            waitTask(jobs.measureInsertLatency(who.id));
            return;
        }
        // Taken after the deck was made and before the job is sent, so that any later difference
        // comes from the job.
        const QString before = fingerprint();
        const QString countJobs = QStringLiteral("SELECT count(*) FROM public.generation_jobs WHERE user_id = ?");
        const int jobsBefore = scalar(countJobs, {who.id}).toInt();
        QString id;
        QString failure;
        // A refused insert arrives as an exception. Its text is kept instead of ending the case,
        // because both outcomes are judged below against the row's `refusal`.
        try {
            id = waitTask(jobs.enqueueJob(row, who.id, rowDeckId, type));
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }

        // Being let in is not enough: the worker must finish the job too, so a check in the worker
        // stricter than the one on the insert would show here.
        if (refusal.isEmpty()) {
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
            QTRY_COMPARE_WITH_TIMEOUT(jobColumn(id, QStringLiteral("status")), QStringLiteral("completed"), 30000);
            return;
        }
        // The client may put words of its own around the server's reason, so this looks for the
        // reason inside the text. A job that was wrongly accepted leaves the text empty and fails
        // here too.
        QVERIFY2(failure.contains(refusal), qPrintable(failure));
        QCOMPARE(scalar(countJobs, {who.id}).toInt(), jobsBefore);
        QCOMPARE(fingerprint(), before);

        // The same row written around the insert check: the worker refuses it for the same reason.
        if (kind == QLatin1String("race_probe")) return;  // no worker claims jobs of unknown kinds
        // An unset deck or kind is passed on as an empty string, which `insertAsService` turns
        // back into NULL, so the worker sees the row the client tried to send.
        const QString written = insertAsService(who.id, row, rowDeckId.value_or(QString()), kind);
        QTRY_COMPARE_WITH_TIMEOUT(jobColumn(written, QStringLiteral("status")), QStringLiteral("failed"), 30000);
        // Compared in full, unlike the client's text: the worker stores exactly the reason the
        // insert check gives.
        QCOMPARE(jobColumn(written, QStringLiteral("error")), refusal);
        // No request at all since this case's reset, so the worker refuses before it spends
        // anything at the provider.
        QCOMPARE(m_providers.requestCount(), 0);
        QCOMPARE(fingerprint(), before);
    }

    // An expansion to a target total is counted by the worker, which knows the deck: the most it
    // adds at once is 25, and one more fails the job, charging and changing nothing.
    void theWorkerBoundsAnExpansionToATotal_data() {
        // The worker has to subtract the deck's one card: a total of 26 asks for 25 more, and 27
        // asks for 26.
        QTest::addColumn<int>("targetTotal");  // the deck holds one card
        QTest::addColumn<bool>("accepted");
        QTest::addRow("25 more") << 26 << true;
        QTest::addRow("26 more") << 27 << false;
    }
    void theWorkerBoundsAnExpansionToATotal() {
        QFETCH(int, targetTotal);
        QFETCH(bool, accepted);
        QTRY_VERIFY_WITH_TIMEOUT(queueIdle(), 30000);
        serveProviders(targetTotal - 1);
        // Earlier cases have charged this shared account. Without a fresh 50 tokens the accepted
        // expansion could fail for want of balance instead of showing the limit.
        QVERIFY(exec(QStringLiteral("UPDATE auth.users SET raw_user_meta_data = raw_user_meta_data || '{\"balance_tokens\": 50}' WHERE id = ?::uuid"),
                     {m_granted.id}));
        const QString deck = makeDeck(Target::Own, m_granted);
        const QString before = fingerprint();
        GenerationJobService jobs(m_granted.client);
        // Both rows must be accepted by the insert, even the one that goes on to fail; an
        // exception here would fail the case.
        const QString id = waitTask(jobs.enqueueJob(Json{{"deck_id", deck}, {"target_total", targetTotal}}, m_granted.id, deck));
        // Waits until the job has left both open states, not for one particular end, so that a
        // wrong outcome is reported at once by the comparisons below and not after a timeout.
        QTRY_VERIFY_WITH_TIMEOUT(jobColumn(id, QStringLiteral("status")) != QLatin1String("queued") &&
                                     jobColumn(id, QStringLiteral("status")) != QLatin1String("running"),
                                 30000);
        if (accepted) {
            QCOMPARE(jobColumn(id, QStringLiteral("status")), QStringLiteral("completed"));
            QCOMPARE(scalar(QStringLiteral("SELECT count(*) FROM public.deck_cards WHERE deck_id = ?"), {deck}).toInt(), targetTotal);
        } else {
            QCOMPARE(jobColumn(id, QStringLiteral("status")), QStringLiteral("failed"));
            QCOMPARE(jobColumn(id, QStringLiteral("error")), QStringLiteral("This job asks for too many cards (at most 25 at a time)."));
            QCOMPARE(m_providers.requestCount(), 0);
            QCOMPARE(fingerprint(), before);
        }
    }

    // A deck has one preview job open at a time, whoever asks (an owner too, whose console and
    // Browse queue previews of any deck); once it ends a new one may be queued.
    void aDeckHasOnePreviewJobOpenAtATime_data() {
        QTest::addColumn<Caller>("caller");
        QTest::addRow("learner") << Caller::Learner;
        QTest::addRow("owner") << Caller::Owner;
    }
    void aDeckHasOnePreviewJobOpenAtATime() {
        QFETCH(Caller, caller);
        const JobRightsUser& asker = user(caller);
        QTRY_VERIFY_WITH_TIMEOUT(queueIdle(), 30000);
        serveProviders();
        // The deck already has a preview row, so the job accepted at the end has nothing to draw.
        // The job inserted next is held by 'elsewhere' with a lease of an hour, which keeps it
        // open, out of this worker's hands, until the case closes it.
        const QString deck = makeDeck(Target::Catalogue, asker);
        // Another worker holds a preview job of the deck.
        QVERIFY(exec(QStringLiteral("INSERT INTO public.generation_jobs (user_id, deck_id, job_type, status, request, claimed_by, claimed_at, "
                                    "lease_expires_at) VALUES (?, ?, 'deck_preview', 'running', jsonb_build_object('deck_id', ?::text), "
                                    "'elsewhere', now(), now() + interval '1 hour')"),
                     {m_other.id, deck, deck}));
        GenerationJobService jobs(asker.client);
        const auto queuePreview = [&]() -> QString {
            try {
                waitTask(jobs.enqueueJob(Json{{"deck_id", deck}}, asker.id, deck, QStringLiteral("deck_preview")));
            } catch (const std::exception& e) {
                return QString::fromUtf8(e.what());
            }
            return {};
        };
        // Asked three times, to show that a refused attempt leaves nothing behind that would let
        // the next one in.
        for (int i = 0; i < 3; ++i) QVERIFY2(queuePreview().contains(QStringLiteral("A preview of this deck is already queued.")), "queued");
        // Nor does the service's own side get a second one, with the deck named by the request alone.
        QVERIFY(!exec(QStringLiteral("INSERT INTO public.generation_jobs (user_id, job_type, status, request) "
                                     "VALUES (?, 'deck_preview', 'queued', jsonb_build_object('deck_id', ?::text))"),
                      {m_other.id, deck}));
        // Counts by the row's `deck_id`: what is left is the job held elsewhere, and none of the
        // refused attempts.
        QCOMPARE(scalar(QStringLiteral("SELECT count(*) FROM public.generation_jobs WHERE deck_id = ? AND job_type = 'deck_preview'"), {deck}).toInt(), 1);

        // Ends the held job by hand, picked out by its claimant. Nobody else would do so before
        // the lease runs out.
        QVERIFY(exec(QStringLiteral("UPDATE public.generation_jobs SET status = 'completed' WHERE deck_id = ? AND claimed_by = 'elsewhere'"), {deck}));
        QCOMPARE(queuePreview(), QString());
        QTRY_VERIFY_WITH_TIMEOUT(queueIdle(), 30000);
        // The accepted job found the preview made with the deck, so no picture was asked of the
        // provider.
        QCOMPARE(m_providers.requestsTo(QStringLiteral("/images/generations")).size(), 0);
    }

    // A learner's deck whose id differs from a catalogue deck's only by a character a sanitiser
    // drops: her preview job stores her deck's own picture, and the catalogue's stays as it was.
    void aPreviewJobWritesOnlyItsOwnDecksNames() {
        QTRY_VERIFY_WITH_TIMEOUT(queueIdle(), 30000);
        // Two colours make the origin visible: the provider draws green, and the learner's own
        // card picture is magenta. If her job wrote over the catalogue's file, the bytes read back
        // would be magenta.
        const QByteArray catalogue = testsupport::solidPng(Qt::darkGreen);
        const QByteArray hers = testsupport::solidPng(Qt::magenta);
        serveProviders(1, catalogue);
        const QString target = QStringLiteral("demo-de-verbs");
        QCOMPARE(writeDeck(m_owner, target, QStringLiteral("public")), QString());
        // The owner's deck has no card picture, so its preview is drawn, and this is the one image
        // request counted at the end.
        QCOMPARE(jobColumn(endedPreviewJob(m_owner, target), QStringLiteral("status")), QStringLiteral("completed"));
        const QString previews = QStringLiteral("SELECT image_path FROM public.deck_previews WHERE deck_id = ?");
        const QString cataloguePath = scalar(previews, {target}).toString();
        QCOMPARE(stored(cataloguePath), catalogue);

        // Gives "demo-de-verbs~". A file name built by dropping the tilde would be the catalogue
        // deck's own.
        const QString mine = target + QLatin1Char('~');
        QCOMPARE(writeDeck(m_learner, mine, QStringLiteral("public"), hers), QString());
        QCOMPARE(jobColumn(endedPreviewJob(m_learner, mine), QStringLiteral("status")), QStringLiteral("completed"));
        // Read again after her job ended, at the path noted before it. Comparing the two paths
        // alone would not show whether the file had been replaced.
        QCOMPARE(stored(cataloguePath), catalogue);
        const QString herPath = scalar(previews, {mine}).toString();
        QVERIFY(herPath != cataloguePath);
        QCOMPARE(stored(herPath), hers);
        // The single request is the owner's drawing; the learner's preview was copied from her
        // card.
        QCOMPARE(m_providers.requestsTo(QStringLiteral("/images/generations")).size(), 1);
    }

    // A picture is drawn at the service's cost only on stored rights: the role of the job's user or
    // of the deck's publisher, or backend generation granted to either. The visibility a learner
    // writes (only private or public are hers to write) counts for nothing; a deck whose first card
    // has a picture gets that one, drawn by nobody.
    void aPictureIsDrawnOnlyOnStoredRights_data() {
        // The asker queues the preview and the publisher owns the deck. They are separate columns
        // because the rights of either can pay for a drawing: a plain learner gets one for an
        // owner's deck, but not for her own.
        QTest::addColumn<Caller>("asker");
        QTest::addColumn<Caller>("publisher");
        QTest::addColumn<QString>("visibility");  // what the publisher gives her deck after writing it private
        QTest::addColumn<bool>("cardPicture");
        QTest::addColumn<QString>("outcome");  // "drawn", "copied", or the refusal
        const QString noDrawing = QStringLiteral("The deck has no card picture to show, and pictures are drawn only for decks of the catalogue.");
        const QString notHers = QStringLiteral("A deck's visibility is private or public.");
        QTest::addRow("a learner's deck she made public") << Caller::Learner << Caller::Learner << "public" << false << noDrawing;
        QTest::addRow("a learner's deck she made curated") << Caller::Learner << Caller::Learner << "curated" << false << notHers;
        // A capital letter and a trailing blank make another word: the value is refused, not
        // tidied into "public".
        QTest::addRow("a learner's deck she gave another word") << Caller::Learner << Caller::Learner << "Public " << false << notHers;
        QTest::addRow("a demoted owner's deck made curated") << Caller::Learner << Caller::Demoted << "curated" << false << notHers;
        QTest::addRow("a demoted owner's public deck") << Caller::Learner << Caller::Demoted << "public" << false << noDrawing;
        QTest::addRow("a learner's public deck with a card picture") << Caller::Learner << Caller::Learner << "public" << true << "copied";
        QTest::addRow("an owner's public deck") << Caller::Learner << Caller::Owner << "public" << false << "drawn";
        QTest::addRow("an owner's curated deck") << Caller::Learner << Caller::Owner << "curated" << false << "drawn";
        QTest::addRow("a granted learner's own private deck") << Caller::Granted << Caller::Granted << "private" << false << "drawn";
        QTest::addRow("a granted learner's public deck") << Caller::Learner << Caller::Granted << "public" << false << "drawn";
    }
    void aPictureIsDrawnOnlyOnStoredRights() {
        QFETCH(Caller, asker);
        QFETCH(Caller, publisher);
        QFETCH(QString, visibility);
        QFETCH(bool, cardPicture);
        QFETCH(QString, outcome);
        QTRY_VERIFY_WITH_TIMEOUT(queueIdle(), 30000);
        // The drawn picture and the card's have different colours, so the stored preview's bytes
        // tell which of the two was used.
        const QByteArray drawn = testsupport::solidPng(Qt::darkYellow);
        const QByteArray card = testsupport::solidPng(Qt::darkBlue);
        serveProviders(1, drawn);
        const QString balance = QStringLiteral("SELECT raw_user_meta_data ->> 'balance_tokens' FROM auth.users WHERE id = ?::uuid");
        // With an empty balance a drawing cannot be paid from the learner's tokens, and the 0 read
        // at the end shows that nothing was taken from her.
        QVERIFY(exec(QStringLiteral("UPDATE auth.users SET raw_user_meta_data = raw_user_meta_data || '{\"balance_tokens\": 0}' WHERE id = ?::uuid"),
                     {m_learner.id}));
        const QString deck = QStringLiteral("drawing-deck-%1").arg(++m_decks);
        // The deck is written private first, which anyone may do, and given its visibility by a
        // separate update. A refusal then concerns that change alone, and the deck is still there
        // to be checked.
        QCOMPARE(writeDeck(user(publisher), deck, QStringLiteral("private"), cardPicture ? card : QByteArray()), QString());
        const QString marked = failureOf(user(publisher).client->from(ApiConfig::supabaseDecksTable())
                                             .update(Json{{"visibility", visibility}})
                                             .eq(QStringLiteral("id"), deck)
                                             .execute());
        const QString visibilityNow = QStringLiteral("SELECT visibility FROM public.decks WHERE id = ?");
        // These rows end with the refused write. The visibility must still read 'private', and no
        // preview is asked for.
        if (outcome.startsWith(QStringLiteral("A deck's visibility"))) {
            QVERIFY2(marked.contains(outcome), qPrintable(marked));
            QCOMPARE(scalar(visibilityNow, {deck}).toString(), QStringLiteral("private"));
            return;
        }
        QVERIFY2(marked.isEmpty(), qPrintable(marked));
        QCOMPARE(scalar(visibilityNow, {deck}).toString(), visibility);

        const QString job = endedPreviewJob(user(asker), deck);
        const QString path = scalar(QStringLiteral("SELECT image_path FROM public.deck_previews WHERE deck_id = ?"), {deck}).toString();
        const int pictures = int(m_providers.requestsTo(QStringLiteral("/images/generations")).size());
        if (outcome == QLatin1String("drawn") || outcome == QLatin1String("copied")) {
            QCOMPARE(jobColumn(job, QStringLiteral("status")), QStringLiteral("completed"));
            // "drawn" means one image request and the yellow picture; "copied" means none and the
            // card's blue one.
            QCOMPARE(pictures, outcome == QLatin1String("drawn") ? 1 : 0);
            QCOMPARE(stored(path), outcome == QLatin1String("drawn") ? drawn : card);
        } else {
            QCOMPARE(jobColumn(job, QStringLiteral("status")), QStringLiteral("failed"));
            QCOMPARE(jobColumn(job, QStringLiteral("error")), outcome);
            QCOMPARE(pictures, 0);
            // An empty path means that no preview row was written. The next check looks for a file
            // under the name the preview would have had, so that a refused job leaves no stored
            // picture either.
            QVERIFY(path.isEmpty());
            QCOMPARE(scalar(QStringLiteral("SELECT count(*) FROM storage.objects WHERE name = ?"), {storagenames::previewPath(deck)}).toInt(), 0);
        }
        QCOMPARE(scalar(balance, {m_learner.id}).toString(), QStringLiteral("0"));
    }

    // An owner's visibility is the stored role's to write, whatever the caller's claims say. A
    // learner with a token she minted herself, claiming the owner role, is refused through the
    // gateway; a database session whose claims say owner (as one would whose claims were not
    // replaced by the stored ones) is refused by the table itself. Her deck stays as it was, and a
    // preview of it (once she made it public) asked with that token draws nothing at the
    // service's cost.
    void aClaimedOwnerRoleWritesNoOwnersVisibility_data() {
        // The two ways in test two barriers: the gateway's answer to a token she signed, and the
        // table's own check when a session already carries the false claims.
        QTest::addColumn<bool>("throughGateway");
        QTest::addColumn<QString>("claimedRole");
        QTest::addColumn<bool>("newDeck");  // the visibility comes with the deck's insert, else an update
        QTest::addRow("gateway, owner claim, update") << true << "owner" << false;
        QTest::addRow("gateway, admin claim, update") << true << "admin" << false;
        QTest::addRow("gateway, owner claim, insert") << true << "owner" << true;
        QTest::addRow("database, owner claim, update") << false << "owner" << false;
        QTest::addRow("database, admin claim, update") << false << "admin" << false;
        QTest::addRow("database, owner claim, insert") << false << "owner" << true;
    }
    void aClaimedOwnerRoleWritesNoOwnersVisibility() {
        QFETCH(bool, throughGateway);
        QFETCH(QString, claimedRole);
        QFETCH(bool, newDeck);
        QTRY_VERIFY_WITH_TIMEOUT(queueIdle(), 30000);
        serveProviders();
        QVERIFY(exec(QStringLiteral("UPDATE auth.users SET raw_user_meta_data = raw_user_meta_data || '{\"balance_tokens\": 0}' WHERE id = ?::uuid"),
                     {m_learner.id}));
        const QString deck = QStringLiteral("claimed-deck-%1").arg(++m_decks);
        if (!newDeck) QCOMPARE(writeDeck(m_learner, deck, QStringLiteral("private")), QString());
        // The top-level `role` is the database role of any signed-in user; the false claim sits in
        // `app_metadata`. The user id is real and the token is good for an hour, so the claimed
        // role is the one thing wrong with it.
        const Json claims{{"sub", m_learner.id}, {"role", "authenticated"}, {"aud", "authenticated"},
                          {"exp", QDateTime::currentSecsSinceEpoch() + 3600}, {"app_metadata", Json{{"role", claimedRole}}}};
        const Json row{{"id", deck}, {"topic", "Lighthouses"}, {"language", "English"}, {"owner_id", m_learner.id}, {"visibility", "curated"}};
        const QString notHers = QStringLiteral("A deck's visibility is private or public.");
        const QByteArray token = mintedToken(claims);
        QNetworkAccessManager nam;
        const QList<QPair<QByteArray, QByteArray>> headers{{"Authorization", "Bearer " + token},
                                                           {"Content-Type", "application/json"},
                                                           {"Prefer", "return=minimal"}};
        const QString rest = m_backend.url().toString() + QStringLiteral("/rest/v1/");
        if (throughGateway) {
            const GatewayReply written =
                newDeck ? sendGatewayRequest(nam, "POST", rest + QStringLiteral("decks"), json::dump(row), headers, m_backend.anonKey())
                        : sendGatewayRequest(nam, "PATCH", rest + QStringLiteral("decks?id=eq.") + deck,
                                             json::dump(Json{{"visibility", "curated"}}), headers, m_backend.anonKey());
            QCOMPARE(written.status, 403);
            QCOMPARE(written.text("message"), notHers);
        } else {
            // A connection of its own, so that neither the role nor the claims nor the failed
            // transaction touches `m_db`, which the checks below need.
            QSqlDatabase session = m_backend.cluster().connect();
            QSqlQuery q(session);
            // `SET LOCAL` and `set_config` with `true` last until the transaction ends. Without
            // BEGIN each statement would be its own transaction, and the write would run without
            // the role and the claims.
            QVERIFY(q.exec(QStringLiteral("BEGIN")));
            QVERIFY(q.exec(QStringLiteral("SET LOCAL ROLE authenticated")));
            QVERIFY(q.prepare(QStringLiteral("SELECT set_config('request.jwt.claims', ?, true)")));
            q.addBindValue(QString::fromUtf8(json::dump(claims)));
            QVERIFY(q.exec());
            if (newDeck) {
                // `json_populate_record` turns the JSON into a typed row of the table. Just the
                // five named columns are inserted, so the others take their defaults and not the
                // NULLs of the record.
                QVERIFY(q.prepare(QStringLiteral("INSERT INTO public.decks (id, topic, language, owner_id, visibility) "
                                                 "SELECT id, topic, language, owner_id, visibility FROM json_populate_record(null::public.decks, ?::json)")));
                q.addBindValue(QString::fromUtf8(json::dump(row)));
            } else {
                QVERIFY(q.prepare(QStringLiteral("UPDATE public.decks SET visibility = 'curated' WHERE id = ?")));
                q.addBindValue(deck);
            }
            QVERIFY2(!q.exec(), "the claimed role was trusted");
            QVERIFY2(q.lastError().text().contains(notHers), qPrintable(q.lastError().text()));
            // The refused statement has left the transaction aborted; it is closed here before the
            // session goes out of use.
            QSqlQuery(session).exec(QStringLiteral("ROLLBACK"));
        }
        // The refused insert must have left no deck. She then writes it properly, so that the
        // checks from here on are the same for the insert and the update rows.
        if (newDeck) {
            QCOMPARE(scalar(QStringLiteral("SELECT count(*) FROM public.decks WHERE id = ?"), {deck}).toInt(), 0);
            QCOMPARE(writeDeck(m_learner, deck, QStringLiteral("private")), QString());
        }
        QCOMPARE(scalar(QStringLiteral("SELECT visibility FROM public.decks WHERE id = ?"), {deck}).toString(), QStringLiteral("private"));

        // Public, as she may make it herself: previews are asked of public decks.
        QCOMPARE(failureOf(m_learner.client->from(ApiConfig::supabaseDecksTable()).update(Json{{"visibility", "public"}}).eq(QStringLiteral("id"), deck).execute()),
                 QString());
        // Sent with the same minted token, whose claims still say owner or admin. The insert is
        // accepted because she may ask for a preview of a public deck; whether one is drawn is
        // left to the worker.
        const GatewayReply queued = sendGatewayRequest(
            nam, "POST", rest + QStringLiteral("generation_jobs"),
            json::dump(Json{{"user_id", m_learner.id}, {"deck_id", deck}, {"job_type", "deck_preview"}, {"request", Json{{"deck_id", deck}}}}),
            headers, m_backend.anonKey());
        QVERIFY2(queued.status == 201, queued.body.constData());
        // The headers asked for a minimal reply, which carries no row, so the id is looked up. The
        // deck was made for this case and has no other preview job.
        const QString job = scalar(QStringLiteral("SELECT id FROM public.generation_jobs WHERE deck_id = ? AND job_type = 'deck_preview'"), {deck}).toString();
        QVERIFY(QTest::qWaitFor([&] { return jobEnded(job); }, 30000));
        QCOMPARE(jobColumn(job, QStringLiteral("status")), QStringLiteral("failed"));
        QCOMPARE(jobColumn(job, QStringLiteral("error")),
                 QStringLiteral("The deck has no card picture to show, and pictures are drawn only for decks of the catalogue."));
        QCOMPARE(m_providers.requestsTo(QStringLiteral("/images/generations")).size(), 0);
        QCOMPARE(scalar(QStringLiteral("SELECT raw_user_meta_data ->> 'balance_tokens' FROM auth.users WHERE id = ?::uuid"), {m_learner.id}).toString(),
                 QStringLiteral("0"));
    }

    // "Disable cloud backend" keeps learners' generations local; an owner's explicit run goes.
    void anOwnersRunGoesWhileTheBackendIsDisabled() {
        QTRY_VERIFY_WITH_TIMEOUT(queueIdle(), 30000);
        serveProviders();
        // Written as an upsert, because the settings row may or may not exist by now; other cases
        // write the same row.
        QVERIFY(exec(QStringLiteral("INSERT INTO public.app_settings (id, backend_generation_disabled) VALUES (1, true) "
                                    "ON CONFLICT (id) DO UPDATE SET backend_generation_disabled = true")));
        const Json generation{{"topic", "Rivers"}, {"card_count", 1}, {"token_batches", 0}};
        // The granted learner could run this very request in an earlier case, so the refusal here
        // comes from the setting.
        QString failure;
        try {
            waitTask(GenerationJobService(m_granted.client).enqueueJob(generation, m_granted.id));
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        QVERIFY2(failure.contains(QStringLiteral("Backend generation is not enabled for this account.")), qPrintable(failure));
        QString id;
        try {
            id = waitTask(GenerationJobService(m_owner.client).enqueueJob(generation, m_owner.id));
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        QVERIFY2(!id.isEmpty(), qPrintable(failure));
        QTRY_COMPARE_WITH_TIMEOUT(jobColumn(id, QStringLiteral("status")), QStringLiteral("completed"), 30000);
        // The settings row is shared with the cases that follow, so the switch is put back to
        // unset.
        QVERIFY(exec(QStringLiteral("UPDATE public.app_settings SET backend_generation_disabled = NULL WHERE id = 1")));
    }

    void theChargeIsTheServersEstimate_data() {
        QTest::addColumn<bool>("expansion");  // cards added to an own deck of one card
        QTest::addColumn<qint64>("cards");
        QTest::addColumn<bool>("grid");
        QTest::addColumn<qint64>("balance");
        QTest::addColumn<Json>("claimedPrice");  // the "token_batches" the row carries
        // The price in the row is meant to be ignored. Queued as free, 24 single pictures still
        // cost 24 tokens, leaving 76 of 100; queued at 500, eight pictures in 2x2 grids cost 2,
        // leaving 98.
        QTest::addRow("24 single pictures queued as free") << false << qint64(24) << false << qint64(100) << Json(0);
        QTest::addRow("a grid of pictures queued as dear") << false << qint64(8) << true << qint64(100) << Json(500);
        QTest::addRow("24 pictures on a balance of 10") << false << qint64(24) << false << qint64(10) << Json(0);
        QTest::addRow("an expansion by 24 pictures queued as free") << true << qint64(24) << false << qint64(100) << Json(0);
        QTest::addRow("an expansion by a grid of pictures queued as dear") << true << qint64(8) << true << qint64(100) << Json(500);
        QTest::addRow("an expansion by 24 pictures on a balance of 10") << true << qint64(24) << false << qint64(10) << Json(0);
    }
    void theChargeIsTheServersEstimate() {
        QFETCH(bool, expansion);
        QFETCH(qint64, cards);
        QFETCH(bool, grid);
        QFETCH(qint64, balance);
        QFETCH(Json, claimedPrice);
        QTRY_VERIFY_WITH_TIMEOUT(queueIdle(), 30000);
        // The settings row prices pictures; the worker reads it as every client does.
        QVERIFY(exec(QStringLiteral("INSERT INTO public.app_settings (id, openai_image_1024_cost) VALUES (1, 0.25) "
                                    "ON CONFLICT (id) DO UPDATE SET openai_image_1024_cost = 0.25")));
        m_providers.reset();
        m_providers.serve(QStringLiteral("/chat/completions"), FakeProviderServer::chatCompletionJson(jobRightsCardsReply(int(cards))));
        m_providers.serve(QStringLiteral("/images/generations"), FakeProviderServer::imageB64(testsupport::solidPng(Qt::darkCyan)));
        // A new account for each row: the spend starts from zero, so the amount read at the end is
        // this job's alone.
        const JobRightsUser buyer = signUp(Json{{"role", "free"}, {"allow_backend_generation", true}});
        QVERIFY(exec(QStringLiteral("UPDATE auth.users SET raw_user_meta_data = raw_user_meta_data || jsonb_build_object('balance_tokens', ?::bigint) "
                                    "WHERE id = ?::uuid"),
                     {balance, buyer.id}));

        // Describes the job for the local estimate. For an expansion the payload is replaced
        // below, but this request still gives the number of tokens expected for the added cards.
        DeckRequest request;
        request.topic = QStringLiteral("Mountains");
        request.difficulty = QStringLiteral("Beginner");
        request.language = QStringLiteral("English");
        request.cardCount = cards;
        request.generateText = true;
        request.generateImages = true;
        request.batchImageMode = grid;
        request.batchGridSize = 2;
        Json payload = jobrequest::deckGeneration(request, OpenAiCostEstimate{});
        std::optional<QString> deck;
        if (expansion) {
            deck = makeDeck(Target::Own, buyer);
            // Has the same number of cards and the same grid as `request`, with sound and mirrored
            // cards switched off, so that the estimate made from `request` fits the expansion too.
            payload = Json{{"deck_id", *deck}, {"add_cards", cards}, {"card_count", cards}, {"generate_images", true}, {"generate_audio", false},
                           {"batch_image_mode", grid}, {"batch_grid_size", 2}, {"mirror_cards", false}};
        }
        // Overwrites both price fields, whatever the payload builder put there; the cost in
        // dollars is claimed as 0 even in the rows queued as dear.
        payload["token_batches"] = claimedPrice;
        payload["estimated_cost_usd"] = 0;
        // Gives the estimator in this process the picture price that the worker reads from the
        // settings row. The caches are cleared on both sides of the estimate, so that neither an
        // older price gets into it nor this one stays behind for later cases.
        AppConfigOverrides overrides;
        overrides.openAiImage1024Cost = 0.25;
        ApiConfig::setOverrides(overrides);
        OpenAiCostEstimator::clearPricingCaches();
        const OpenAiCostEstimate estimate = OpenAiCostEstimator().estimateDeck(request);
        ApiConfig::setOverrides(std::nullopt);
        OpenAiCostEstimator::clearPricingCaches();
        // Checks the expected figure itself before the worker is measured against it: one token
        // for each single picture, or one for each 2x2 grid, so 8 cards make 2.
        QCOMPARE(estimate.tokenBatches, grid ? qint64(2) : cards);

        const QString id = waitTask(GenerationJobService(buyer.client).enqueueJob(payload, buyer.id, deck));
        QTRY_VERIFY_WITH_TIMEOUT(jobColumn(id, QStringLiteral("status")) != QLatin1String("queued") &&
                                     jobColumn(id, QStringLiteral("status")) != QLatin1String("running"),
                                 60000);
        const Json meta = json::parse(scalar(QStringLiteral("SELECT raw_user_meta_data::text FROM auth.users WHERE id = ?::uuid"), {buyer.id}).toString().toUtf8());
        // The case of 24 tokens against a balance of 10. The job fails before any provider
        // request, and both the balance and the spend stay as they were.
        if (estimate.tokenBatches > balance) {
            QCOMPARE(jobColumn(id, QStringLiteral("status")), QStringLiteral("failed"));
            QCOMPARE(jobColumn(id, QStringLiteral("error")),
                     QStringLiteral("Insufficient tokens. Available %1 tokens for an estimated %2 tokens.").arg(balance).arg(estimate.tokenBatches));
            QCOMPARE(json::integer(json::at(meta, "balance_tokens")), std::optional(balance));
            QCOMPARE(json::number(json::at(meta, "total_spend_usd")).value_or(0), 0.0);
            QCOMPARE(m_providers.requestCount(), 0);
        } else {
            QCOMPARE(jobColumn(id, QStringLiteral("status")), QStringLiteral("completed"));
            // The token count is checked exactly, for expansions as well: it follows from the
            // pictures and not from the length of the prompt.
            QCOMPARE(json::integer(json::at(meta, "balance_tokens")), std::optional(balance - estimate.tokenBatches));
            // A missing spend reads as -1, which neither of the two checks below accepts.
            const double spent = json::number(json::at(meta, "total_spend_usd")).value_or(-1);
            // An expansion's prompt lists the deck's cards too, so only its pictures' part is known here.
            if (expansion)
                QVERIFY2(spent >= rounding::round4(estimate.imageCostUsd) && spent > 0, qPrintable(QString::number(spent)));
            else
                QVERIFY2(qAbs(spent - rounding::round4(estimate.totalCostUsd())) < 1e-9, qPrintable(QString::number(spent)));
            // The card the deck was made with and the new ones: 25 after adding 24, or 9 after
            // adding 8.
            if (deck) QCOMPARE(scalar(QStringLiteral("SELECT count(*) FROM public.deck_cards WHERE deck_id = ?"), {*deck}).toLongLong(), 1 + cards);
            // The pictures' price is the settings row's.
            QVERIFY(estimate.imageCostUsd >= 0.25);
            // A grid is one picture request for several cards, so the number is compared with the
            // estimate's requests and not with the cards.
            QCOMPARE(m_providers.requestsTo(QStringLiteral("/images/generations")).size(), int(estimate.imageRequests));
        }
        // Clears the price again, so that other cases reading the shared settings row do not
        // inherit it.
        QVERIFY(exec(QStringLiteral("UPDATE public.app_settings SET openai_image_1024_cost = NULL WHERE id = 1")));
    }
};

TIVORN_TEST_GUILESS_MAIN(TestJobRights)
#include "test_job_rights.moc"
