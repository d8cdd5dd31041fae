// The catalogue's surrounding services against the local backend: ratings and their aggregate,
// reports, sharing through the edge function, remote presets merged into the catalogue (with the
// fallback for an older table), and deck previews: the per-deck queueing throttle on a test
// clock, downloads into the disk cache, and images shared by the decks of one master.

#include "fakes.h"
#include "gateway_accounts.h"
#include "request_log.h"
#include "test_checks.h"
#include "wait_task.h"

#include "models/deck_summary.h"
#include "services/api_config.h"
#include "services/deck_feedback_services.h"
#include "services/deck_preview_service.h"
#include "services/local_image_cache.h"
#include "services/preset_catalog.h"
#include "supabase/supabase_auth.h"
#include "supabase/supabase_client.h"
#include "supabase/supabase_storage.h"

#include <QFile>
#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

using testsupport::failureOf;
using testsupport::RequestLog;
using testsupport::waitTask;

namespace {

constexpr qint64 kMinute = Timestamp::kMicrosPerMinute;

using CatalogueExtrasUser = testsupport::GatewayUser;

DeckSummary deck(const QString& id, std::optional<QString> masterId = std::nullopt) {
    DeckSummary d;
    d.deckId = id;
    d.masterId = std::move(masterId);
    return d;
}

QStringList titles(const QList<DeckPreset>& list) {
    QStringList out;
    for (const auto& p : list) out << p.title;
    return out;
}

}  // namespace

class TestCatalogueExtras final : public QObject {
    Q_OBJECT

private:
    GatewayFixture m_backend{QStringLiteral(TIVORN_BACKEND_BIN)};
    QTemporaryDir m_files;
    QSqlDatabase m_db;
    int m_users = 0;
    CatalogueExtrasUser m_owner;
    CatalogueExtrasUser m_alice;
    CatalogueExtrasUser m_bob;

    SupabaseClient* newClient() { return testsupport::newGatewayClient(m_backend, this); }

    CatalogueExtrasUser signUp(const QString& name) {
        return testsupport::signUpClient(
            m_backend, QStringLiteral("%1%2.%3@example.test").arg(name).arg(++m_users).arg(QCoreApplication::applicationPid()), this);
    }

    QVariant scalar(const QString& sql, const QVariantList& binds = {}) {
        QSqlQuery q(m_db);
        q.prepare(sql);
        for (const QVariant& v : binds) q.addBindValue(v);
        if (!q.exec()) qFatal("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
        return q.next() ? q.value(0) : QVariant();
    }
    void run(const QString& sql, const QVariantList& binds = {}) {
        if (!m_backend.exec(sql, binds)) qFatal("%s", qPrintable(m_backend.error()));
    }
    // Statements that cannot be prepared (DDL).
    void ddl(const QString& sql) {
        QSqlQuery q(m_db);
        if (!q.exec(sql)) qFatal("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
    }
    int previewJobs(const QString& deckId) {
        return scalar(QStringLiteral("select count(*) from public.generation_jobs where deck_id = ? and job_type = 'deck_preview'"),
                      {deckId})
            .toInt();
    }
    // A preview service of `client` over the test's image cache and clock.
    static void wirePreviews(DeckPreviewService& previews, SupabaseClient* client, LocalImageCache& cache, FakeClock& clock) {
        previews.setClient(client);
        previews.setImageCache(&cache);
        previews.setClock(&clock);
    }

    void addDeck(const QString& id, const QString& topic, const QString& visibility = QStringLiteral("public")) {
        run(QStringLiteral("insert into public.decks (id, topic, visibility, owner_id) values (?, ?, ?, ?)"),
            {id, topic, visibility, m_owner.id});
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_files.isValid());
        // An older presets table without the active switch, for the fallback read.
        const QString legacy = m_files.filePath(QStringLiteral("legacy_presets.sql"));
        QFile sql(legacy);
        QVERIFY(sql.open(QIODevice::WriteOnly));
        sql.write("create table public.legacy_presets (id text primary key, title text, description text, definition jsonb);\n"
                  "alter table public.legacy_presets enable row level security;\n"
                  "create policy legacy_presets_read on public.legacy_presets for select to anon, authenticated using (true);\n"
                  "grant select on public.legacy_presets to anon, authenticated;\n"
                  "insert into public.legacy_presets values ('old-1', 'Old One', null, '{\"focus_template\": \"Old\"}');\n");
        sql.close();
        QVERIFY2(m_backend.start({legacy}), qPrintable(m_backend.error()));
        m_db = m_backend.cluster().connect();
        QVERIFY(m_db.isOpen());
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), m_backend.url().toString()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), m_backend.anonKey()}});

        m_owner = signUp(QStringLiteral("owner"));
        QVERIFY(m_backend.setAppRole(m_owner.email, QStringLiteral("owner")));
        waitTask(m_owner.client->auth().refreshSession());
        m_alice = signUp(QStringLiteral("alice"));
        m_bob = signUp(QStringLiteral("bob"));
        addDeck(QStringLiteral("deck-a"), QStringLiteral("Spanish greetings"));
        addDeck(QStringLiteral("deck-b"), QStringLiteral("French food"));
    }

    void cleanupTestCase() {
        PresetCatalog::resetInstance();
        ApiConfig::setValues({});
        m_db = QSqlDatabase();
        m_backend.stop();
    }

    // Ratings ------------------------------------------------------------------------------

    void ratingsAggregateOnTheDeck() {
        DeckRatingService alice(*m_alice.client);
        DeckRatingService bob(*m_bob.client);
        DeckRatingSummary s = waitTask(alice.setRating(QStringLiteral("deck-a"), 4));
        QCOMPARE(s.count, 1);
        QCOMPARE(s.average, 4.0);
        QCOMPARE(s.userRating, std::optional<int>(4));
        s = waitTask(bob.setRating(QStringLiteral("deck-a"), 2));
        QCOMPARE(s.count, 2);
        QCOMPARE(s.average, 3.0);
        QCOMPARE(s.userRating, std::optional<int>(2));
        // Rating again replaces the user's one row.
        waitTask(alice.setRating(QStringLiteral("deck-a"), 5));
        s = waitTask(alice.setRating(QStringLiteral("deck-a"), 5));
        QCOMPARE(s.count, 2);
        QCOMPARE(s.average, 3.5);
        QCOMPARE(scalar(QStringLiteral("select count(*) from public.deck_ratings where deck_id = 'deck-a' and user_id = ?"),
                        {m_alice.id}).toInt(), 1);
        // Another user's summary carries that user's own rating only.
        QCOMPARE(waitTask(bob.fetchSummary(QStringLiteral("deck-a"))).userRating, std::optional<int>(2));
    }

    void ratingRefusals() {
        DeckRatingService alice(*m_alice.client);
        const int before = scalar(QStringLiteral("select count(*) from public.deck_ratings")).toInt();
        QCOMPARE(failureOf(alice.setRating(QStringLiteral("deck-b"), 0)), QStringLiteral("Rating must be between 1 and 5."));
        QCOMPARE(failureOf(alice.setRating(QStringLiteral("deck-b"), 6)), QStringLiteral("Rating must be between 1 and 5."));
        auto* anonymous = newClient();
        DeckRatingService nobody(*anonymous);
        QCOMPARE(failureOf(nobody.setRating(QStringLiteral("deck-b"), 3)), QStringLiteral("Sign in to rate decks."));
        QCOMPARE(scalar(QStringLiteral("select count(*) from public.deck_ratings")).toInt(), before);

        // Read while signed out: the figures without a user rating; a deck without ratings reads 0.
        const DeckRatingSummary unrated = waitTask(nobody.fetchSummary(QStringLiteral("deck-b")));
        QCOMPARE(unrated.average, 0.0);
        QCOMPARE(unrated.count, 0);
        QVERIFY(!unrated.userRating);
        QVERIFY(failureOf(alice.fetchSummary(QStringLiteral("no-such-deck"))) != QStringLiteral("<no failure>"));
    }

    // Reports ------------------------------------------------------------------------------

    void reportsAreFiledAndListedNewestFirst() {
        DeckReportService alice(*m_alice.client);
        waitTask(alice.submitReport(QStringLiteral("deck-a"), std::nullopt, QStringLiteral("Wrong translation")));
        waitTask(alice.submitReport(QStringLiteral("deck-b"), QStringLiteral("Card 3 is blurry"), QStringLiteral("Bad image")));
        QVERIFY(scalar(QStringLiteral("select details is null from public.deck_reports where reason = 'Wrong translation'")).toBool());
        QCOMPARE(scalar(QStringLiteral("select reporter_id from public.deck_reports where reason = 'Bad image'")).toString(), m_alice.id);

        auto* anonymous = newClient();
        DeckReportService nobody(*anonymous);
        QCOMPARE(failureOf(nobody.submitReport(QStringLiteral("deck-a"), std::nullopt, QStringLiteral("x"))),
                 QStringLiteral("Sign in to report decks."));

        DeckReportService owner(*m_owner.client);
        const QList<DeckReportEntry> reports = waitTask(owner.fetchReports());
        QCOMPARE(reports.size(), 2);
        QCOMPARE(reports[0].reason, QStringLiteral("Bad image"));
        QCOMPARE(reports[0].topic, std::optional<QString>(QStringLiteral("French food")));
        QCOMPARE(reports[1].deckId, QStringLiteral("deck-a"));
        QVERIFY(reports[0].createdAt && reports[1].createdAt && *reports[1].createdAt <= *reports[0].createdAt);
        // Only owners read the reports.
        QCOMPARE(waitTask(alice.fetchReports()).size(), 0);

        // At most 20, newest first.
        for (int i = 0; i < 22; ++i)
            run(QStringLiteral("insert into public.deck_reports (deck_id, reporter_id, reason, created_at) values "
                               "('deck-a', ?, ?, now() + make_interval(secs => ?))"),
                {m_bob.id, QStringLiteral("bulk %1").arg(i), i + 1});
        const QList<DeckReportEntry> page = waitTask(owner.fetchReports());
        QCOMPARE(page.size(), DeckReportService::kListLimit);
        QCOMPARE(page.first().reason, QStringLiteral("bulk 21"));
    }

    // Sharing ------------------------------------------------------------------------------

    void sharingThroughTheFunction() {
        DeckShareService owner(*m_owner.client);
        QCOMPARE(failureOf(owner.shareDeck(QStringLiteral("deck-a"), QStringLiteral("   "))),
                 QStringLiteral("Provide an email to share with."));
        waitTask(owner.shareDeck(QStringLiteral("deck-a"), QStringLiteral("  %1 ").arg(m_bob.email)));
        QCOMPARE(scalar(QStringLiteral("select count(*) from public.deck_shares where deck_id = 'deck-a' and user_id = ?"),
                        {m_bob.id}).toInt(), 1);
        // The function's refusal arrives as its own words.
        DeckShareService alice(*m_alice.client);
        QCOMPARE(failureOf(alice.shareDeck(QStringLiteral("deck-a"), m_bob.email)), QStringLiteral("You cannot share this deck."));
        QCOMPARE(failureOf(owner.shareDeck(QStringLiteral("deck-a"), QStringLiteral("nobody@example.test"))),
                 QStringLiteral("No account uses that email."));
    }

    // Presets ------------------------------------------------------------------------------

    void remotePresetsMergeIntoTheCatalogue() {
        run(QStringLiteral("insert into public.deck_presets (id, title, description, definition, is_active) values "
                           "('b', 'beta', null, '{}', true), ('z', 'Zeta', 'Last', null, true), "
                           "('nouns-bilingual', 'Nouns Two', null, to_jsonb('{\"focus_template\": \"Two\"}'::text), true), "
                           "('off', 'Inactive', null, '{}', false)"));
        PresetCatalog::resetInstance();
        auto& catalog = PresetCatalog::instance();
        catalog.setClient(m_alice.client);
        QSignalSpy told(&catalog.presets(), &ObservableSignal::changed);
        waitTask(catalog.ensureLoaded());
        QVERIFY(catalog.isLoaded());
        QCOMPARE(told.count(), 1);
        QCOMPARE(titles(catalog.current()), QStringList({"Nouns Two", "Zeta", "beta"}));
        // The row with the built-in id replaced the built-in preset; its definition text was read.
        QCOMPARE(catalog.byId(QStringLiteral("nouns-bilingual"))->focusTemplate, std::optional<QString>(QStringLiteral("Two")));
        QCOMPARE(catalog.byId(QStringLiteral("z"))->description, QStringLiteral("Last"));
        QVERIFY(!catalog.byId(QStringLiteral("off")));
        // Loaded once; only refresh() loads again.
        waitTask(catalog.ensureLoaded());
        QCOMPARE(told.count(), 1);

        // A broken definition fails the whole load: the catalogue falls back to the built-in list.
        run(QStringLiteral("insert into public.deck_presets (id, title, definition) values ('bad', 'Bad', to_jsonb('{oops'::text))"));
        waitTask(catalog.refresh());
        QCOMPARE(told.count(), 2);
        QCOMPARE(titles(catalog.current()), QStringList({"Nouns (Bilingual)"}));
        run(QStringLiteral("delete from public.deck_presets"));
        PresetCatalog::resetInstance();
    }

    void olderPresetTablesAreReadWhole() {
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), m_backend.url().toString()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), m_backend.anonKey()},
                              {QStringLiteral("SUPABASE_PRESETS_TABLE"), QStringLiteral("legacy_presets")}});
        SupabasePresetService service(m_alice.client);
        const QList<DeckPreset> presets = waitTask(service.fetchPresets());
        QCOMPARE(presets.size(), 1);
        QCOMPARE(presets[0].title, QStringLiteral("Old One"));
        QCOMPARE(presets[0].focusTemplate, std::optional<QString>(QStringLiteral("Old")));

        // A missing table is tried twice; the second failure is raised.
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), m_backend.url().toString()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), m_backend.anonKey()},
                              {QStringLiteral("SUPABASE_PRESETS_TABLE"), QStringLiteral("no_such_presets")}});
        QVERIFY(failureOf(service.fetchPresets()).contains(QStringLiteral("no_such_presets")));
        ApiConfig::setValues({});
        QCOMPARE(failureOf(service.fetchPresets()), QStringLiteral("Supabase is not configured."));
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), m_backend.url().toString()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), m_backend.anonKey()}});
    }

    // Previews -----------------------------------------------------------------------------

    void previewJobsAreThrottledPerDeck() {
        addDeck(QStringLiteral("deck-p"), QStringLiteral("Planets"));
        QTemporaryDir cacheDir;
        LocalImageCache cache(cacheDir.path());
        FakeClock clock;
        DeckPreviewService previews;
        wirePreviews(previews, m_alice.client, cache, clock);
        const DeckSummary planets = deck(QStringLiteral("deck-p"));

        QVERIFY(!waitTask(previews.ensurePreviewMeta(planets)));
        QVERIFY(!waitTask(previews.loadPreviewBytes(planets)));
        QCOMPARE(previewJobs(QStringLiteral("deck-p")), 0);

        QVERIFY(!waitTask(previews.loadPreviewBytes(planets, true)));
        QCOMPARE(previewJobs(QStringLiteral("deck-p")), 1);
        QCOMPARE(scalar(QStringLiteral("select request->>'deck_id' from public.generation_jobs where deck_id = 'deck-p'")).toString(),
                 QStringLiteral("deck-p"));
        clock.advance(4 * kMinute);
        QVERIFY(!waitTask(previews.loadPreviewBytes(planets, true)));
        QCOMPARE(previewJobs(QStringLiteral("deck-p")), 1);
        // The server holds one open preview job per deck: the earlier one has ended by now.
        run(QStringLiteral("update public.generation_jobs set status = 'failed' where deck_id = 'deck-p'"));
        clock.advance(kMinute);  // five minutes after the first
        QVERIFY(!waitTask(previews.loadPreviewBytes(planets, true)));
        QCOMPARE(previewJobs(QStringLiteral("deck-p")), 2);
        // Invalidating forgets the queue time.
        run(QStringLiteral("update public.generation_jobs set status = 'failed' where deck_id = 'deck-p'"));
        previews.invalidate(QStringLiteral("deck-p"));
        QVERIFY(!waitTask(previews.loadPreviewBytes(planets, true)));
        QCOMPARE(previewJobs(QStringLiteral("deck-p")), 3);

        // Nobody signed in: nothing queued and no time recorded.
        DeckPreviewService anonymous;
        wirePreviews(anonymous, newClient(), cache, clock);
        QVERIFY(!waitTask(anonymous.loadPreviewBytes(deck(QStringLiteral("deck-b")), true)));
        QCOMPARE(previewJobs(QStringLiteral("deck-b")), 0);
    }

    // A deck found without a preview is not asked for again, however often it is loaded, until it
    // is invalidated (its preview job completed) or its mark is forgotten (a new visit, once the
    // answer is five minutes old); a load that may generate reads the row once more before it
    // queues the job (the preview may have been made since), and not again while the job is new.
    void aDeckWithoutPreviewIsAskedForOnce() {
        addDeck(QStringLiteral("deck-once"), QStringLiteral("Once"));
        QTemporaryDir cacheDir;
        LocalImageCache cache(cacheDir.path());
        FakeClock clock;
        DeckPreviewService previews;
        wirePreviews(previews, m_alice.client, cache, clock);
        RequestLog log(*m_alice.client);
        const DeckSummary once = deck(QStringLiteral("deck-once"));
        const auto rows = [&] { return log.count(QStringLiteral("GET /rest/v1/deck_previews")); };
        for (int i = 0; i < 3; ++i) QVERIFY(!waitTask(previews.loadPreviewBytes(once)));
        QCOMPARE(rows(), 1);
        QVERIFY(!waitTask(previews.loadPreviewBytes(once, true)));
        QCOMPARE(rows(), 2);
        QCOMPARE(previewJobs(QStringLiteral("deck-once")), 1);
        QVERIFY(!waitTask(previews.loadPreviewBytes(once, true)));
        QCOMPARE(rows(), 2);
        QCOMPARE(previewJobs(QStringLiteral("deck-once")), 1);
        // A visit a moment later keeps the mark: its tiles cost no request.
        QVERIFY(!previews.forgetMissing(QStringLiteral("deck-once")));
        QVERIFY(!waitTask(previews.loadPreviewBytes(once)));
        QCOMPARE(rows(), 2);
        clock.advance(DeckPreviewService::kQueueIntervalMicros - 1);
        QVERIFY(!previews.forgetMissing(QStringLiteral("deck-once")));
        clock.advance(1);
        QVERIFY(previews.forgetMissing(QStringLiteral("deck-once")));
        QVERIFY(!previews.isKnownMissing(QStringLiteral("deck-once")));
        QVERIFY(!waitTask(previews.loadPreviewBytes(once)));
        QCOMPARE(rows(), 3);
        previews.invalidate(QStringLiteral("deck-once"));
        QVERIFY(!waitTask(previews.loadPreviewBytes(once)));
        QVERIFY(!waitTask(previews.loadPreviewBytes(once)));
        QCOMPARE(rows(), 4);
        // The console's check asks afresh whatever the mark says.
        QVERIFY(!waitTask(previews.ensurePreviewMeta(once)));
        QCOMPARE(rows(), 5);
        // Her open previews count against her bound in the tests after this one.
        run(QStringLiteral("update public.generation_jobs set status = 'failed' where deck_id = 'deck-once'"));
    }

    void failedQueueingIsRetriedAtOnce() {
        addDeck(QStringLiteral("deck-q"), QStringLiteral("Queue"));
        ddl(QStringLiteral("alter table public.generation_jobs add constraint it_block_q check (deck_id is distinct from 'deck-q')"));
        QTemporaryDir cacheDir;
        LocalImageCache cache(cacheDir.path());
        FakeClock clock;
        DeckPreviewService previews;
        wirePreviews(previews, m_alice.client, cache, clock);
        QVERIFY(!waitTask(previews.loadPreviewBytes(deck(QStringLiteral("deck-q")), true)));
        QCOMPARE(previewJobs(QStringLiteral("deck-q")), 0);
        ddl(QStringLiteral("alter table public.generation_jobs drop constraint it_block_q"));
        QVERIFY(!waitTask(previews.loadPreviewBytes(deck(QStringLiteral("deck-q")), true)));
        QCOMPARE(previewJobs(QStringLiteral("deck-q")), 1);
    }

    // A preview another user queued makes the server refuse this user's job as queued already: the
    // client counts it as queued (no second request within the throttle), and once that job has
    // ended a load after the throttle queues again.
    void previewRefusedWhileAnotherIsQueuedCountsAsQueued() {
        addDeck(QStringLiteral("deck-r"), QStringLiteral("Rivers"));
        QTemporaryDir cacheDir;
        LocalImageCache cache(cacheDir.path());
        FakeClock clock;
        DeckPreviewService bobs;
        wirePreviews(bobs, m_bob.client, cache, clock);
        DeckPreviewService previews;
        wirePreviews(previews, m_alice.client, cache, clock);
        const DeckSummary rivers = deck(QStringLiteral("deck-r"));

        QVERIFY(!waitTask(bobs.loadPreviewBytes(rivers, true)));
        QCOMPARE(previewJobs(QStringLiteral("deck-r")), 1);
        RequestLog log(*m_alice.client);
        QVERIFY(!waitTask(previews.loadPreviewBytes(rivers, true)));  // refused: already queued
        QCOMPARE(previewJobs(QStringLiteral("deck-r")), 1);
        QCOMPARE(log.count(QStringLiteral("POST /rest/v1/generation_jobs")), 1);
        run(QStringLiteral("update public.generation_jobs set status = 'failed' where deck_id = 'deck-r'"));
        clock.advance(4 * kMinute);
        QVERIFY(!waitTask(previews.loadPreviewBytes(rivers, true)));
        QCOMPARE(log.count(QStringLiteral("POST /rest/v1/generation_jobs")), 1);
        clock.advance(kMinute);
        QVERIFY(!waitTask(previews.loadPreviewBytes(rivers, true)));
        QCOMPARE(previewJobs(QStringLiteral("deck-r")), 2);
    }

    // A deck the server makes no previews for (her own private deck, without backend generation):
    // the refusal records nothing, so the load after the server would take it queues at once.
    void previewRefusedForThePrivateDeckIsAskedAgainAtOnce() {
        run(QStringLiteral("insert into public.decks (id, topic, visibility, owner_id) values ('deck-own', 'Own words', 'private', ?)"),
            {m_alice.id});
        QTemporaryDir cacheDir;
        LocalImageCache cache(cacheDir.path());
        FakeClock clock;
        DeckPreviewService previews;
        wirePreviews(previews, m_alice.client, cache, clock);
        const DeckSummary own = deck(QStringLiteral("deck-own"));

        QVERIFY(!waitTask(previews.loadPreviewBytes(own, true)));  // refused: not in the catalogue
        QCOMPARE(previewJobs(QStringLiteral("deck-own")), 0);
        run(QStringLiteral("update auth.users set raw_app_meta_data = raw_app_meta_data || '{\"allow_backend_generation\": true}' "
                           "where id = ?::uuid"),
            {m_alice.id});
        QVERIFY(!waitTask(previews.loadPreviewBytes(own, true)));
        QCOMPARE(previewJobs(QStringLiteral("deck-own")), 1);
        run(QStringLiteral("update auth.users set raw_app_meta_data = raw_app_meta_data - 'allow_backend_generation' where id = ?::uuid"),
            {m_alice.id});
    }

    void previewImagesDownloadOnceAndMastersShare() {
        addDeck(QStringLiteral("deck-m1"), QStringLiteral("Master one"));
        addDeck(QStringLiteral("deck-m2"), QStringLiteral("Master two"));
        addDeck(QStringLiteral("deck-e"), QStringLiteral("Empty path"));
        const QByteArray first("\x89PNG first", 10);
        const QByteArray second("\x89PNG second", 11);
        auto images = m_owner.client->storage(ApiConfig::supabaseImagesBucket());
        waitTask(images.upload(QStringLiteral("previews/deck-m1.png"), first, QStringLiteral("image/png")));
        waitTask(images.upload(QStringLiteral("previews/deck-m2.png"), second, QStringLiteral("image/png")));
        run(QStringLiteral("insert into public.deck_previews (deck_id, image_path) values "
                           "('deck-m1', 'previews/deck-m1.png'), ('deck-m2', 'previews/deck-m2.png'), ('deck-e', '')"));

        QTemporaryDir cacheDir;
        LocalImageCache cache(cacheDir.path());
        FakeClock clock;
        DeckPreviewService previews;
        wirePreviews(previews, m_alice.client, cache, clock);

        QVERIFY(waitTask(previews.ensurePreviewMeta(deck(QStringLiteral("deck-m1")))));
        QCOMPARE(waitTask(previews.loadPreviewBytes(deck(QStringLiteral("deck-m1"), QStringLiteral(" master-1 ")))),
                 std::optional<QByteArray>(first));
        // The second deck of the master is answered from the master's image, despite its own row.
        QCOMPARE(waitTask(previews.loadPreviewBytes(deck(QStringLiteral("deck-m2"), QStringLiteral("master-1")))),
                 std::optional<QByteArray>(first));
        // A blank master id is no master.
        QCOMPARE(waitTask(previews.loadPreviewBytes(deck(QStringLiteral("deck-m2"), QStringLiteral("  ")))),
                 std::optional<QByteArray>(first));  // held for the deck id already
        // A row with an empty path gives nothing and queues nothing.
        QVERIFY(!waitTask(previews.loadPreviewBytes(deck(QStringLiteral("deck-e")), true)));
        QCOMPARE(previewJobs(QStringLiteral("deck-e")), 0);

        // Written under all of its keys, so a later run reads it from disk.
        QTRY_VERIFY(QFile::exists(cache.filePathFor(QStringLiteral("deck-m1"), LocalImageCache::kDeckPreviews)));
        QTRY_VERIFY(QFile::exists(cache.filePathFor(QStringLiteral("previews/deck-m1.png"), LocalImageCache::kDeckPreviewImages)));
        QTRY_VERIFY(QFile::exists(cache.filePathFor(QStringLiteral("master-1"), LocalImageCache::kDeckPreviewMasters)));
        run(QStringLiteral("delete from public.deck_previews where deck_id = 'deck-m1'"));
        DeckPreviewService later;
        later.setClient(m_alice.client);
        later.setImageCache(&cache);
        QCOMPARE(waitTask(later.loadPreviewBytes(deck(QStringLiteral("deck-m1")))), std::optional<QByteArray>(first));

        // After invalidation the deck's own row and image are fetched afresh.
        previews.invalidate(QStringLiteral("deck-m2"));
        QTRY_VERIFY(!QFile::exists(cache.filePathFor(QStringLiteral("deck-m2"), LocalImageCache::kDeckPreviews)));
        QCOMPARE(waitTask(previews.loadPreviewBytes(deck(QStringLiteral("deck-m2")))), std::optional<QByteArray>(second));
    }
};

TIVORN_TEST_GUILESS_MAIN(TestCatalogueExtras)
#include "test_catalogue_extras.moc"
