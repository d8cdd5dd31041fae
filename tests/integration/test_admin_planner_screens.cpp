// The admin planner end to end against the local backend and the fake provider: an owner's typed
// task becomes a plan through the model, the approved plan puts the topic into run progress, the
// run generates the deck on this machine and files it in the public catalogue, where Browse
// finds it; then the planner deletes it again after the confirmation.

#include "fake_provider_server.h"
#include "gateway_accounts.h"
#include "test_app_state.h"
#include "wait_task.h"

#include "screens/admin/admin_ai_executor.h"
#include "screens/admin/admin_ai_planner.h"
#include "screens/admin/admin_run_services.h"
#include "screens/admin/catalog_generation_run.h"
#include "screens/admin/deck_catalog.h"
#include "screens/admin/run_progress_queue.h"
#include "platform/http_client.h"
#include "services/api_config.h"
#include "services/generation_job_service.h"
#include "services/openai_service.h"
#include "services/supabase_deck_service.h"
#include "state/app_state.h"
#include "supabase/supabase_auth.h"
#include "supabase/supabase_client.h"
#include "uikit/confirm.h"

#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

using testsupport::waitTask;

namespace {

// The live services with the signed-in owner answered directly (no application state around).
class OwnerServices final : public LiveAdminRunServices {
public:
    OwnerServices(Parts parts, QString userId) : LiveAdminRunServices(parts), m_userId(std::move(userId)) {}
    std::optional<QString> userId() const override { return m_userId; }
    bool isOwner() const override { return true; }
    bool hasUnlimitedTokens() const override { return true; }
    std::optional<qint64> effectiveTokenBalance() const override { return std::nullopt; }
    QCoro::Task<std::optional<QString>> reserveGenerationTokens(OpenAiCostEstimate) override {
        std::optional<QString> none;
        co_return none;
    }
    bool audioGenerationDisabled() const override { return false; }

private:
    QString m_userId;
};

}  // namespace

class TestAdminPlannerScreens final : public QObject {
    Q_OBJECT

private:
    FakeProviderServer m_providers;
    GatewayFixture m_backend{QStringLiteral(TIVORN_BACKEND_BIN)};
    SupabaseClient* m_client = nullptr;
    QString m_userId;

private slots:
    void initTestCase() {
        QVERIFY(m_providers.start());
        QVERIFY2(m_backend.start(), qPrintable(m_backend.error()));
        const QString email = QStringLiteral("planner.%1@example.test").arg(QCoreApplication::applicationPid());
        m_client = testsupport::signUpClient(m_backend, email, this, Json{{"role", "free"}}).client;
        QVERIFY(m_backend.setAppRole(email, QStringLiteral("owner")));
        m_userId = waitTask(m_client->auth().signInWithPassword(email, testsupport::kAccountPassword)).userId();
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), m_backend.url().toString()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), m_backend.anonKey()},
                              {QStringLiteral("OPENAI_API_KEY"), QStringLiteral("sk-planner-test")},
                              {QStringLiteral("OPENAI_BASE_URL"), m_providers.baseUrl()}});
    }

    void cleanupTestCase() { m_backend.stop(); }

    void planRunAndDelete() {
        QTemporaryDir dir;
        FakeClock clock;
        FakeTimers timers{&clock};
        auto appState = makeTestAppState(dir, clock, timers);
        waitTask(appState->loadLocalData());
        SupabaseDeckService deckService(m_client);
        GenerationJobService jobService(m_client);
        HttpClient http;
        OpenAiService openAi(http);
        OwnerServices services({&deckService, &jobService, &openAi, nullptr, nullptr, nullptr}, m_userId);
        DeckCatalog catalog(DeckCatalogBackend::over(&deckService), appState.get());
        AdminAiState state;
        QStringList messages;

        RunProgressQueue queue(services, appState.get(),
                               RunProgressQueue::Console{[] { return AdminGenerationDefaults{}; },
                                                         [] { return QList<DeckPreset>(); },
                                                         [&catalog] { return catalog.lookup(); },
                                                         [] { return QList<TopicPlanEntry>(); }});
        CatalogGenerationRun run(queue, [] { return false; });
        AdminAiPlanner planner(state, services,
                               AdminAiPlanner::Console{[&catalog] { return catalog.decks(); },
                                                       [&catalog] { return catalog.isLoading(); },
                                                       [&catalog] { return catalog.load(); },
                                                       [] { return QList<DeckPreset>(); },
                                                       [] { return std::optional<QString>(); }, [] { return true; }});
        AdminAiExecutor executor(state, catalog, queue, run,
                                 AdminAiExecutor::Console{[](const QList<TopicPlanEntry>&) { return 0; },
                                                          [](const QList<TopicPlanEntry>&) { return false; },
                                                          [] { return false; }, [] { return nullptr; }});
        for (QObject* source : std::initializer_list<QObject*>{&queue, &run, &planner, &executor}) {
            connect(source, SIGNAL(message(QString)), this, SLOT(recordMessage(QString)));
        }

        m_providers.enqueueChatJson(Json{{"summary", "Add Food to run progress"},
                                         {"command",
                                          {{"action", "add_topic_plan"},
                                           {"target", "run_progress"},
                                           {"entries", Json::array({Json{{"topic", "Food"},
                                                                         {"category", "languages > spanish"},
                                                                         {"card_count", 2},
                                                                         {"generate_images", false},
                                                                         {"generate_audio", false}}})}}}});
        waitTask(planner.plan(QStringLiteral("Add a Spanish food deck")));
        QVERIFY2(state.plan, qPrintable(state.error.value_or(QStringLiteral("no plan"))));
        QCOMPARE(state.plan->topicEntries.size(), 1);
        QCOMPARE(state.plan->topicEntries[0].category, QStringLiteral("Languages > Spanish"));

        Json cards = Json::array();
        for (int i = 1; i <= 2; ++i) {
            cards.push_back(Json{{"question", QStringLiteral("comida %1").arg(i)}, {"answer", QStringLiteral("food %1").arg(i)},
                                 {"image_prompt", "plate"}, {"audio_text", "comida"}});
        }
        m_providers.enqueueChatJson(Json{{"cards", cards}});
        waitTask(executor.execute());
        QTRY_VERIFY_WITH_TIMEOUT(!queue.runActive() && !queue.tasks().isEmpty() &&
                                     queue.tasks()[0].status != AdminTaskStatus::pending &&
                                     queue.tasks()[0].status != AdminTaskStatus::running &&
                                     queue.tasks()[0].status != AdminTaskStatus::uploading,
                                 30000);
        QCOMPARE(queue.tasks()[0].status, AdminTaskStatus::complete);
        QVERIFY2(!state.error, qPrintable(*state.error));
        QCOMPARE(m_messages.first(), QStringLiteral("Queued 1 topic(s) in run progress."));

        // The public catalogue (what Browse lists) holds the deck under the planned category.
        const QList<DeckSummary> listed = waitTask(deckService.fetchDeckSummaries(DeckRemoteFilter::Public));
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed[0].topic, QStringLiteral("Food"));
        QCOMPARE(listed[0].category, std::optional<QString>(QStringLiteral("Languages > Spanish")));
        QCOMPARE(appState->decks().size(), 1);
        QCOMPARE(appState->decks()[0].remoteId, std::optional<QString>(listed[0].deckId));

        // Deleting it runs at the first approval: the model asked for no second one.
        waitTask(catalog.load());
        m_providers.enqueueChatJson(Json{{"requires_approval", false},
                                         {"command", {{"action", "delete_category"}, {"category", "Languages > Spanish"}}}});
        waitTask(planner.plan(QStringLiteral("Delete the Spanish decks")));
        QVERIFY(state.plan);
        ConfirmSeam::reset();
        waitTask(executor.execute());
        QCOMPARE(ConfirmSeam::requests().size(), 0);
        QVERIFY2(!state.error, qPrintable(state.error.value_or(QString())));
        QVERIFY(waitTask(deckService.fetchDeckSummaries(DeckRemoteFilter::Public)).isEmpty());
        QVERIFY(appState->decks().isEmpty());
        QCOMPARE(m_messages.last(), QStringLiteral("Admin command completed."));
    }

public slots:
    void recordMessage(const QString& text) { m_messages.append(text); }

private:
    QStringList m_messages;
};

TIVORN_TEST_MAIN(TestAdminPlannerScreens)
#include "test_admin_planner_screens.moc"
