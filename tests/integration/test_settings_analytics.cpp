// The settings stores and the analytics pipeline against the local gateway: the settings row
// loaded, saved and put in force, each store writing only its own columns; owner-only writes;
// analytics events inserted in batches; the four analytics procedures read back by an owner.

#include "fake_timers.h"
#include "fakes.h"
#include "gateway_accounts.h"
#include "wait_task.h"

#include "models/deck_request.h"
#include "services/analytics/analytics_query_service.h"
#include "services/analytics/analytics_service.h"
#include "services/analytics/supabase_analytics_sink.h"
#include "services/api_config.h"
#include "services/app_config_store.h"
#include "services/backend_settings_store.h"
#include "services/open_ai_cost_estimator.h"
#include "supabase/session_storage.h"
#include "supabase/supabase_auth.h"
#include "supabase/supabase_client.h"
#include "supabase/supabase_error.h"

#include <QSignalSpy>
#include <QSqlQuery>
#include <QTest>
#include "test_main.h"

#include <limits>

namespace {

// Runs the task to its end and gives back the text of the std::exception it threw, or an empty
// string when it finished normally. The callers therefore either compare the exact text or check
// that it is not empty; an exception of another type passes through and is not turned into text.
template <typename T>
QString settingsAnalyticsFailureOf(QCoro::Task<T> task) {
    try {
        // A QCoro task can be moved but not copied, so it is handed on with std::move; waitTask
        // throws again here whatever the task ended with.
        testsupport::waitTask(std::move(task));
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

}  // namespace

// The slots run in the order they are declared and share one gateway and one settings row, and
// that order matters. The first slot needs a row without overrides, the next one stores the model
// gpt-test that several later slots check before they begin, and ownerReadsTheFourProcedures
// counts exactly the events that eventsAreInsertedInBatches left in the table. A new slot that
// saves settings or sends analytics must leave that state as it found it, or the numbers further
// down have to change with it.
class TestSettingsAnalytics final : public QObject {
    Q_OBJECT

    GatewayFixture m_gateway{QStringLiteral(TIVORN_BACKEND_BIN)};
    // Signed in with the owner role, which saving settings and reading analytics both need;
    // freshStores gives this client to both stores.
    SupabaseClient* m_owner = nullptr;
    // Signed in without the owner role: it may insert analytics events, but its settings saves and
    // analytics queries are refused.
    SupabaseClient* m_learner = nullptr;
    // Points at a loopback port where no gateway listens, so its requests fail in transport
    // instead of being refused by the backend.
    SupabaseClient* m_unreachable = nullptr;
    // The learner's user id, set on the tracked events and used to pick their rows out of
    // analytics_events.
    QString m_learnerId;

    // Builds a client whose session lives only in memory and whose token is not renewed in the
    // background, so nothing is shared with another client or left on disk. The anonymous key is
    // read from ApiConfig, so ApiConfig::setValues has to come first; without a key the client
    // gets an empty string.
    SupabaseClient* newClient(const QString& url) {
        SupabaseClientOptions options;
        options.sessionStorage = std::make_shared<MemorySessionStorage>();
        options.autoRefreshToken = false;
        return new SupabaseClient(QUrl(url), ApiConfig::supabaseAnonKey().value_or(QString()), options, this);
    }

    SupabaseClient* signedUp(const QString& email) { return testsupport::signUpClient(m_gateway, email, this).client; }

    // One session for every check: each connect() opens one more that lives as long as the
    // cluster, and a check polled by QTRY would use up the server's connection slots.
    QSqlDatabase m_db;
    // First column of the first row, read straight from the database and so past the stores and
    // the gateway. An error or an empty result gives an invalid QVariant, which converts to 0,
    // false or an empty string. A statement that writes works too when it ends in RETURNING, since
    // next() then finds a row.
    QVariant scalar(const QString& sql) {
        if (!m_db.isOpen()) m_db = m_gateway.cluster().connect();
        QSqlQuery q(m_db);
        if (!q.exec(sql) || !q.next()) return {};
        return q.value(0);
    }

    // Starts a slot with stores that have loaded nothing yet, both signed in as the owner. Only
    // the objects in memory are new: the app_settings row keeps what earlier slots wrote. Take
    // references to the stores after this call, because it replaces the instances.
    void freshStores() {
        AppConfigStore::resetInstance();
        BackendSettingsStore::resetInstance();
        AppConfigStore::instance().setClient(m_owner);
        BackendSettingsStore::instance().setClient(m_owner);
    }

private slots:
    void initTestCase() {
        QVERIFY2(m_gateway.start(), qPrintable(m_gateway.error()));
        // The address and key exist only once the gateway has started, and the clients made below
        // need both, so this stands between the two steps.
        ApiConfig::setValues({{"SUPABASE_URL", m_gateway.url().toString()}, {"SUPABASE_ANON_KEY", m_gateway.anonKey()}});
        m_owner = signedUp(QStringLiteral("owner@example.test"));
        QVERIFY2(m_gateway.setAppRole(QStringLiteral("owner@example.test"), QStringLiteral("owner")), qPrintable(m_gateway.error()));
        testsupport::waitTask(m_owner->auth().refreshSession());  // the new token carries the role
        m_learner = signedUp(QStringLiteral("learner@example.test"));
        m_learnerId = m_learner->auth().currentSession()->userId();
        m_unreachable = newClient(QStringLiteral("http://127.0.0.1:1"));
    }

    // The stores are singletons that outlive this object and hold pointers to its clients, so they
    // are dropped while the clients still exist.
    void cleanupTestCase() {
        AppConfigStore::resetInstance();
        BackendSettingsStore::resetInstance();
    }

    void withoutRowBothStoresSettleOnDefaults() {
        freshStores();
        AppConfigStore& overrides = AppConfigStore::instance();
        BackendSettingsStore& settings = BackendSettingsStore::instance();
        // The spy has to exist before the load starts, or the first change of the flag would be
        // missed.
        QSignalSpy loading(&overrides.isLoading(), &ObservableSignal::changed);
        testsupport::waitTask(overrides.ensureLoaded());
        testsupport::waitTask(settings.ensureLoaded());
        QCOMPARE(loading.count(), 2);  // on, then off
        QVERIFY(overrides.isLoaded());
        QVERIFY(overrides.overrides()->isEmpty());
        // Having no overrides to load is a normal state, not an error: the store is loaded, empty
        // and without a message.
        QCOMPARE(overrides.error().value(), std::nullopt);
        // The optional holds an empty record rather than nothing: a finished load publishes its
        // result to ApiConfig even when it overrides no value.
        QCOMPARE(ApiConfig::overrides(), std::optional<AppConfigOverrides>(AppConfigOverrides{}));
        QVERIFY(settings.isLoaded());
        QCOMPARE(settings.settings().value(), BackendSettings{});
        QCOMPARE(settings.error().value(), std::nullopt);
    }

    // The record mixes padded text, blank text, loosely spaced JSON, false and zero, so that one
    // save shows how each is treated: text is trimmed, blank text becomes unset, JSON is
    // compacted, and false and zero stay as real values.
    void overridesAreSavedAndPutInForce() {
        freshStores();
        AppConfigStore& store = AppConfigStore::instance();
        AppConfigOverrides record;
        record.openAiTextModel = QStringLiteral("  gpt-test  ");
        // Nothing but spaces, so it is stored as unset and the default base URL is in force again.
        record.openAiBaseUrl = QStringLiteral("   ");
        record.openAiTextPricingJson = QStringLiteral(R"( {"gpt-test": {"input": 1.5, "output": 2}} )");
        record.generatorAudioDefault = false;
        // Zero is a chosen value here, not a missing one, and has to come back as 0 below.
        record.homeGoalLimit = 0;
        record.topicAdvisorDismissed = QStringList{"Knitting", "Chess"};
        record.openAiImage1024Cost = 0.04;
        QSignalSpy changed(&store.overrides(), &ObservableSignal::changed);

        // update answers with the record as it was stored, after trimming, and not with the one
        // passed in; the checks below compare the published value with this answer.
        const AppConfigOverrides stored = testsupport::waitTask(store.update(record));
        QCOMPARE(stored.openAiTextModel, QStringLiteral("gpt-test"));
        QCOMPARE(stored.openAiBaseUrl, std::nullopt);
        QCOMPARE(stored.openAiTextPricingJson, QStringLiteral(R"({"gpt-test":{"input":1.5,"output":2}})"));
        QCOMPARE(stored.topicAdvisorDismissed, QStringList({"Knitting", "Chess"}));
        QCOMPARE(store.overrides().value(), stored);
        // One save publishes once, so listeners do not see a state in between.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(store.error().value(), std::nullopt);

        // In force at once: the override wins, blanks fall back, values that derive follow.
        QCOMPARE(ApiConfig::openAiTextModel(), QStringLiteral("gpt-test"));
        // The record sets no vision model; it takes its value from the overridden text model.
        QCOMPARE(ApiConfig::openAiVisionModel(), QStringLiteral("gpt-test"));
        QCOMPARE(ApiConfig::openAiBaseUrl(), ApiConfig::kDefaultOpenAiBaseUrl);
        QCOMPARE(ApiConfig::homeGoalLimit(), 0);
        QCOMPARE(ApiConfig::generatorAudioDefault(), false);
        QCOMPARE(ApiConfig::topicAdvisorDismissed(), QStringList({"Knitting", "Chess"}));
        QCOMPARE(ApiConfig::openAiImage1024Cost(), 0.04);

        // The column holds JSON, not text; another process reads the same record back.
        QCOMPARE(scalar("SELECT jsonb_typeof(openai_text_pricing_json) FROM app_settings WHERE id = 1").toString(), QStringLiteral("object"));
        // The age is worked out by the database from its own clock, so the clock of the test
        // process plays no part.
        QCOMPARE(scalar("SELECT updated_at > now() - interval '1 minute' FROM app_settings WHERE id = 1").toBool(), true);
        AppConfigStore::resetInstance();
        AppConfigStore::instance().setClient(m_owner);
        testsupport::waitTask(AppConfigStore::instance().ensureLoaded());
        QCOMPARE(AppConfigStore::instance().overrides().value(), stored);
        QCOMPARE(ApiConfig::openAiTextModel(), QStringLiteral("gpt-test"));
    }

    // Prices the store publishes are in force at once for every estimate that follows: the
    // estimator reads its pricing tables again rather than keeping the ones it parsed.
    void publishedPricesReachTheEstimate() {
        freshStores();
        AppConfigStore& store = AppConfigStore::instance();
        testsupport::waitTask(store.ensureLoaded());
        const AppConfigOverrides before = store.overrides().value();
        // Makes sure the row from overridesAreSavedAndPutInForce is there; the prices below are
        // keyed by this model name.
        QCOMPARE(before.openAiTextModel, QStringLiteral("gpt-test"));
        DeckRequest request;
        request.topic = QStringLiteral("Tides");
        request.cardCount = 10;
        request.generateText = true;
        // Makes a new estimator for each call, so an old price could only come from pricing kept
        // outside the object.
        const auto estimate = [&] { return OpenAiCostEstimator().estimateDeck(request); };
        const OpenAiCostEstimate first = estimate();
        // The request names no model, so the prices come from the entry of the model in force: 1.5
        // for input and 2 for output.
        QCOMPARE(first.textPricing, std::optional(OpenAiTextPricing{1.5, 2}));

        AppConfigOverrides dearer = before;
        dearer.openAiTextPricingJson = QStringLiteral(R"({"gpt-test": {"input": 3, "output": 4}})");
        testsupport::waitTask(store.update(dearer));
        const OpenAiCostEstimate second = estimate();
        QCOMPARE(second.textPricing, std::optional(OpenAiTextPricing{3, 4}));
        // Prices are given per million tokens, so 3 means 3e-6 for one token. For example, 1000
        // prompt tokens and 500 output tokens would come to 0.003 + 0.002 = 0.005. QCOMPARE allows
        // doubles a tiny relative difference, so rounding does not matter.
        QCOMPARE(second.textCostUsd, double(second.promptTokens) * 3e-6 + double(second.outputTokens) * 4e-6);

        // A reload that brings other prices counts the same as a save.
        QCOMPARE(scalar(QStringLiteral("UPDATE app_settings SET openai_text_pricing_json = '{\"gpt-test\": {\"input\": 5, \"output\": 6}}' "
                                       "WHERE id = 1 RETURNING id")).toInt(),
                 1);
        // The store is already loaded, so the reload is forced with true; until then it does not
        // know about the direct write.
        testsupport::waitTask(store.refresh(true));
        QCOMPARE(estimate().textPricing, std::optional(OpenAiTextPricing{5, 6}));

        // Puts the first prices back, which also leaves the row as this slot found it.
        testsupport::waitTask(store.update(before));
        QCOMPARE(estimate().textPricing, std::optional(OpenAiTextPricing{1.5, 2}));
    }

    void failedSavesKeepTheOverridesInForce() {
        freshStores();
        AppConfigStore& store = AppConfigStore::instance();
        testsupport::waitTask(store.ensureLoaded());
        const AppConfigOverrides before = store.overrides().value();
        QCOMPARE(before.openAiTextModel, QStringLiteral("gpt-test"));

        AppConfigOverrides broken = before;
        // A valid change next to a broken one: the whole record is refused, so the new model must
        // not come into force either.
        broken.openAiTextModel = QStringLiteral("other");
        broken.openAiImagePricingJson = QStringLiteral("{not json");
        QCOMPARE(settingsAnalyticsFailureOf(store.update(broken)), QStringLiteral("Invalid JSON"));
        QCOMPARE(store.error().value(), QStringLiteral("Invalid JSON"));
        QCOMPARE(store.overrides().value(), before);
        // The flag is cleared after a failure as well. Left on, it would make the store look as if
        // it were still loading, a state in which a save writes nothing.
        QVERIFY(!store.isLoading().value());

        // Only owners write the row; a learner's save is refused by the backend.
        store.setClient(m_learner);
        // The text changed here belongs to the column read at the end of the slot. The backend's
        // wording is not fixed by the test; it must only be non-empty and be the same text that
        // the store shows as its error.
        const QString refusal = settingsAnalyticsFailureOf(store.update(before.copyWith(QStringLiteral("flat colours"))));
        QVERIFY(!refusal.isEmpty());
        QCOMPARE(store.error().value(), refusal);
        QCOMPARE(ApiConfig::openAiTextModel(), QStringLiteral("gpt-test"));
        // Asks for IS NULL and expects true, so a query that failed, and would read as false,
        // cannot pass for an unwritten column.
        QCOMPARE(scalar("SELECT category_cover_style_prompt IS NULL FROM app_settings WHERE id = 1").toBool(), true);
    }

    void saveDuringALoadWritesNothing() {
        freshStores();
        AppConfigStore& store = AppConfigStore::instance();
        // A QCoro task starts running when it is called and goes on to its first suspension, so
        // the load is under way although nothing has waited for it yet. The task is kept in a
        // variable to be awaited at the end.
        QCoro::Task<> load = store.refresh(true);
        QVERIFY(store.isLoading().value());
        AppConfigOverrides changed;
        changed.openAiTextModel = QStringLiteral("never-saved");
        // The save does not queue behind the load: it answers with what the store holds, still
        // empty in a fresh store, and raises no error.
        const AppConfigOverrides answered = testsupport::waitTask(store.update(changed));
        QVERIFY(answered.isEmpty());  // the value held when the save was asked for
        // A caller of ensureLoaded during the load waits for it and reads the row's values.
        testsupport::waitTask(store.ensureLoaded());
        QCOMPARE(ApiConfig::openAiTextModel(), QStringLiteral("gpt-test"));
        // Awaits the load itself, so that it is surely over before the next slot resets the store.
        testsupport::waitTask(std::move(load));
        QCOMPARE(store.overrides()->openAiTextModel, QStringLiteral("gpt-test"));
        QCOMPARE(scalar("SELECT openai_text_model FROM app_settings WHERE id = 1").toString(), QStringLiteral("gpt-test"));
    }

    void failedForcedRefreshFallsBackToTheFile() {
        freshStores();
        AppConfigStore& store = AppConfigStore::instance();
        testsupport::waitTask(store.ensureLoaded());
        QCOMPARE(ApiConfig::openAiTextModel(), QStringLiteral("gpt-test"));
        store.setClient(m_unreachable);
        // A failed load does not throw: waitTask returns normally and the reason is found in
        // error(). Unlike a failed save, which keeps the overrides in force, it empties them.
        testsupport::waitTask(store.refresh(true));
        QVERIFY(store.error().value().has_value());
        QVERIFY(store.overrides()->isEmpty());
        // The value ApiConfig gives when no override is set.
        QCOMPARE(ApiConfig::openAiTextModel(), QStringLiteral("gpt-4o-mini"));
        // A failed load counts as loaded: ensureLoaded does not try again.
        store.setClient(m_owner);
        // The client now works, so a second try would bring gpt-test back; the overrides staying
        // empty shows that none was made.
        testsupport::waitTask(store.ensureLoaded());
        QVERIFY(store.overrides()->isEmpty());
    }

    void backendSettingsSaveOnlyTheirColumns() {
        freshStores();
        BackendSettingsStore& store = BackendSettingsStore::instance();
        // Fields not named in the braces keep the value they have in a default BackendSettings.
        const BackendSettings wanted = BackendSettings{}.copyWith({.masterLanguageTargets = QStringList{"fr", "de"},
                                                                   .autoManageWorker = true,
                                                                   .workerStartOnQueue = false,
                                                                   .workerCooldownSeconds = 90,
                                                                   .workerMaxInflightRequestsTotal = 8});
        QSignalSpy changed(&store.settings(), &ObservableSignal::changed);
        const BackendSettings stored = testsupport::waitTask(store.update(wanted));
        QCOMPARE(stored, wanted);
        QCOMPARE(store.settings().value(), wanted);
        QCOMPARE(changed.count(), 1);
        QVERIFY(store.isLoaded());
        // The override columns kept their values, and the overrides' save keeps these.
        QCOMPARE(scalar("SELECT openai_text_model FROM app_settings WHERE id = 1").toString(), QStringLiteral("gpt-test"));
        // The load has to come before the save: this store is fresh and holds an empty record, and
        // saving that would clear the override columns instead of writing them back unchanged.
        testsupport::waitTask(AppConfigStore::instance().refresh(true));
        testsupport::waitTask(AppConfigStore::instance().update(AppConfigStore::instance().overrides().value()));
        QCOMPARE(scalar("SELECT worker_cooldown_seconds FROM app_settings WHERE id = 1").toInt(), 90);

        // Another process reads them back; a column edited by hand reads through the lenient readers.
        QVERIFY(m_gateway.exec("UPDATE app_settings SET master_language_targets = '\"it,\\nes,\"'::jsonb, worker_start_on_queue = NULL WHERE id = 1"));
        BackendSettingsStore::resetInstance();
        BackendSettingsStore::instance().setClient(m_owner);
        testsupport::waitTask(BackendSettingsStore::instance().ensureLoaded());
        const BackendSettings read = BackendSettingsStore::instance().settings().value();
        // The column holds one JSON string, "it", comma, line break, "es", comma, where a list is
        // normally stored. It is split into its parts, the line break around "es" is dropped, and
        // so is the empty part after the last comma.
        QCOMPARE(read.masterLanguageTargets, QStringList({"it", "es"}));
        // False was saved above and then replaced by NULL by hand; a missing value reads as on.
        QVERIFY(read.workerStartOnQueue);
        QCOMPARE(read.workerCooldownSeconds, 90);
        QVERIFY(read.autoManageWorker);
    }

    // The worker numbers are 64-bit whole numbers in the row as in the application: each side of
    // the 32-bit bound and the 64-bit ends are stored and read back as written.
    void backendSettingsKeepSixtyFourBitNumbers_data() {
        QTest::addColumn<qint64>("value");
        QTest::addRow("the largest 32-bit number") << qint64(2147483647);
        QTest::addRow("one past it") << qint64(2147483648);
        // This number, 9223372036854775807, has no exact form as a double; passing through one
        // anywhere on the way would turn it into 9223372036854775808 and fail the comparison.
        QTest::addRow("the largest 64-bit number") << std::numeric_limits<qint64>::max();
        // The negative end shows as well that the stores and the columns do not clamp the numbers.
        QTest::addRow("the smallest 64-bit number") << std::numeric_limits<qint64>::min();
    }
    void backendSettingsKeepSixtyFourBitNumbers() {
        QFETCH(qint64, value);
        freshStores();
        BackendSettingsStore& store = BackendSettingsStore::instance();
        // All nine numbers at once, so that each column is seen holding the value.
        const BackendSettings wanted = BackendSettings{}.copyWith({.workerMinInstances = value,
                                                                   .workerMaxInstances = value,
                                                                   .workerIdleShutdownMinutes = value,
                                                                   .workerCooldownSeconds = value,
                                                                   .workerMaxParallelJobs = value,
                                                                   .workerMaxInflightImages = value,
                                                                   .workerMaxInflightAudio = value,
                                                                   .workerMaxInflightText = value,
                                                                   .workerMaxInflightRequestsTotal = value});
        QCOMPARE(testsupport::waitTask(store.update(wanted)), wanted);
        // Reads each column directly, so two columns swapped alike on writing and reading, or one
        // left out, would not go unnoticed behind the store. The column's name is the failure
        // message, as the loop would otherwise not tell which one was wrong.
        for (const char* column : {"worker_min_instances", "worker_max_instances", "worker_idle_shutdown_minutes",
                                   "worker_cooldown_seconds", "worker_max_parallel_jobs", "worker_max_inflight_images",
                                   "worker_max_inflight_audio", "worker_max_inflight_text", "worker_max_inflight_requests_total"})
            QVERIFY2(scalar(QStringLiteral("SELECT %1 FROM app_settings WHERE id = 1").arg(QLatin1String(column))).toLongLong() == value, column);
        // A new store has nothing in memory, so the value compared below has made the way back
        // through the gateway.
        BackendSettingsStore::resetInstance();
        BackendSettingsStore::instance().setClient(m_owner);
        testsupport::waitTask(BackendSettingsStore::instance().ensureLoaded());
        QCOMPARE(BackendSettingsStore::instance().settings().value(), wanted);
    }

    void backendSettingsFailures() {
        freshStores();
        BackendSettingsStore& store = BackendSettingsStore::instance();
        store.setClient(m_unreachable);
        testsupport::waitTask(store.ensureLoaded());
        QVERIFY(store.error().value().has_value());
        // The row still holds the 64-bit numbers of the slot before, so defaults here mean that
        // nothing was read from it.
        QCOMPARE(store.settings().value(), BackendSettings{});
        QVERIFY(store.isLoaded());

        store.setClient(m_learner);
        const BackendSettings before = store.settings().value();
        // Unlike the failed load above, a refused save throws, and the same text is kept in
        // error().
        const QString refusal = settingsAnalyticsFailureOf(store.update(before.copyWith({.forceBackendGeneration = true})));
        QVERIFY(!refusal.isEmpty());
        QCOMPARE(store.error().value(), refusal);
        QCOMPARE(store.settings().value(), before);
        QCOMPARE(scalar("SELECT force_backend_generation FROM app_settings WHERE id = 1").toBool(), false);
    }

    void eventsAreInsertedInBatches() {
        // The test never moves these timers forward, so what gets sent is sent because the batch
        // is full or because flush or endSession asks for it.
        FakeTimers timers;
        auto sink = std::make_shared<SupabaseAnalyticsSink>(m_learner, ApiConfig::supabaseAnalyticsTable());
        AnalyticsService service({sink}, AnalyticsService::Seams{&timers, nullptr, nullptr});
        // Queues one event of its own, which counts towards the batch: 1 here, 22 from the loop
        // and 1 download make the 24 that are sent.
        service.setUserContext(false, QStringLiteral("free"), m_learnerId);
        // The durations run from 1500 to 3600 ms in steps of 100. The histogram in
        // ownerReadsTheFourProcedures depends on them: with buckets of 1000 ms, 5 fall in the
        // second, 10 in the third and 7 in the fourth.
        for (int i = 0; i < 22; ++i) {
            service.trackEvent(QStringLiteral("review_session_ended"), Json{{"cards", i}}, QStringLiteral("Review"),
                               std::nullopt, 1500 + i * 100, true);
        }
        service.trackEvent(QStringLiteral("deck_download_completed"), Json::object(), QStringLiteral("Browse"), QStringLiteral("deck-1"));
        const QString countSql = QStringLiteral("SELECT count(*) FROM analytics_events WHERE user_id = '%1'").arg(m_learnerId);
        // trackEvent does not wait for the insert, so the count is polled until the rows arrive.
        QTRY_COMPARE(scalar(countSql).toInt(), 24);  // the 24th event sent the batch
        // A single creation time across all 24 rows shows that they went in together and not one
        // by one.
        QCOMPARE(scalar(QStringLiteral("SELECT count(DISTINCT created_at) FROM analytics_events WHERE user_id = '%1'").arg(m_learnerId)).toInt(), 1);
        // Joining with || gives NULL when any part is NULL, so this one comparison also shows that
        // all three columns are filled.
        QCOMPARE(scalar(QStringLiteral("SELECT platform || '/' || source || '/' || session_id FROM analytics_events "
                                       "WHERE event_name = 'deck_download_completed'")).toString(),
                 QStringLiteral("windows/app/") + *service.sessionId());

        service.trackEvent(QStringLiteral("deck_generation_started"));
        service.endSession();  // sends at once, without waiting for the timer
        // Two more than before: the generation start and one event that endSession adds itself.
        QTRY_COMPARE(scalar(countSql).toInt(), 26);

        // A batch the backend refuses for good is dropped; the queue goes on.
        auto badSink = std::make_shared<SupabaseAnalyticsSink>(m_learner, QStringLiteral("no_such_table"));
        AnalyticsService refused({badSink}, AnalyticsService::Seams{&timers, nullptr, nullptr});
        refused.setUserContext(false, QStringLiteral("free"), m_learnerId);
        // Has to be announced before the flush; QtTest also fails the slot if the message never
        // comes. The one event is the one queued by setUserContext.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Analytics batch of 1 events refused, dropped"));
        testsupport::waitTask(refused.flush());
        QVERIFY(refused.queuedEvents().isEmpty());

        // An unreachable backend keeps the batch for the next flush.
        auto downSink = std::make_shared<SupabaseAnalyticsSink>(m_unreachable, ApiConfig::supabaseAnalyticsTable());
        AnalyticsService down({downSink}, AnalyticsService::Seams{&timers, nullptr, nullptr});
        down.setUserContext(false, QStringLiteral("free"), m_learnerId);
        // The flush ends normally here too. The difference from the refused batch is that a
        // transport failure may pass, so the event stays in the queue.
        testsupport::waitTask(down.flush());
        QCOMPARE(down.queuedEvents().size(), 1);
    }

    void ownerReadsTheFourProcedures() {
        AnalyticsQueryService owner(m_owner);
        // The window reaches a day to either side of now, so the events just inserted lie well
        // inside it.
        const Timestamp now = Timestamp::nowLocal();
        const Timestamp start = now.addDays(-1);
        const Timestamp end = now.addDays(1);

        const AnalyticsSummary summary = testsupport::waitTask(owner.fetchSummary(start, end));
        // The 26 are 22 reviews, 1 download, 1 generation start and the 2 that setUserContext and
        // endSession added. The events of the refused and the unreachable service never reached
        // the table, which is also why there is only one session.
        QCOMPARE(summary.totalEvents, 26);
        QCOMPARE(summary.uniqueUsers, 1);
        QCOMPARE(summary.sessions, 1);
        QCOMPARE(summary.reviewSessions, 22);
        QCOMPARE(summary.downloads, 1);
        QCOMPARE(summary.generationStarts, 1);

        const QList<AnalyticsCount> top = testsupport::waitTask(owner.fetchTopEvents(start, end));
        // The three names tracked by hand, and at least one more from the start and end of the
        // session.
        QVERIFY(top.size() >= 4);
        QCOMPARE(top.first().eventName, QStringLiteral("review_session_ended"));
        QCOMPARE(top.first().total, 22);

        for (const QString& key : {QStringLiteral("hour"), QStringLiteral("day"), QStringLiteral("week")}) {
            const auto series = testsupport::waitTask(owner.fetchTimeseries(start, end, key));
            QVERIFY(!series.isEmpty());
            qint64 reviews = 0;
            // Summed over all rows, because the run may cross the edge of an hour, a day or a week
            // and the reviews may then be spread over two buckets.
            for (const auto& row : series) reviews += row.reviewSessions;
            QCOMPARE(reviews, 22);
            QVERIFY(series.first().bucket.isUtc());
            QVERIFY(series.first().bucket <= now);
        }

        const auto histogram = testsupport::waitTask(owner.fetchDurationHistogram(start, end, QStringLiteral("review_session_ended"), 1000));
        // The number of buckets is fixed, so the empty ones are returned too; the last argument
        // above is the width of a bucket in milliseconds.
        QCOMPARE(histogram.size(), AnalyticsQueryService::kHistogramBuckets);
        QCOMPARE(histogram.at(1).startMs, 1000);
        QCOMPARE(histogram.at(1).endMs, 2000);
        qint64 total = 0;
        for (const auto& bucket : histogram) total += bucket.total;
        // No review is lost or counted twice between the buckets.
        QCOMPARE(total, 22);
        QCOMPARE(histogram.at(1).total, 5);  // 1500 … 1900 ms

        // An empty window answers zeros; a learner may not read analytics at all.
        const AnalyticsSummary empty = testsupport::waitTask(owner.fetchSummary(now.addDays(-10), now.addDays(-9)));
        QCOMPARE(empty, AnalyticsSummary{});
        AnalyticsQueryService learner(m_learner);
        // The learner is refused with an error instead of getting zeros, so a missing right cannot
        // be mistaken for an empty window.
        QCOMPARE(settingsAnalyticsFailureOf(learner.fetchSummary(start, end)), QStringLiteral("Only owners can read analytics."));
    }
};

TIVORN_TEST_GUILESS_MAIN(TestSettingsAnalytics)
#include "test_settings_analytics.moc"
