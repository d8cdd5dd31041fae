// Study goals and the study feed against the local backend: goals and their deck links kept to
// their owner, one link per deck, and feed passes over catalogue decks written straight into the
// database: the buffer filled from the library first and by downloads after, ready links set
// back when they drop out of the feed, grown decks topped up, and goals without matches queueing
// one backend deck at a time as far as the balance allows. Jobs are finished by the test itself.

#include "fake_timers.h"
#include "fakes.h"
#include "gateway_accounts.h"
#include "test_checks.h"
#include "wait_task.h"

#include "services/api_config.h"
#include "services/deck_library_store.h"
#include "services/generation_job_service.h"
#include "services/generation_job_store.h"
#include "services/backend_settings_store.h"
#include "services/open_ai_cost_estimator.h"
#include "services/srs_service.h"
#include "services/srs_store.h"
#include "services/study_feed_service.h"
#include "services/study_goal_service.h"
#include "services/supabase_worker_service.h"
#include "state/app_state.h"
#include "supabase/supabase_auth.h"
#include "supabase/supabase_client.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

using testsupport::failureOf;
using testsupport::waitTask;

namespace {

using StudyFeedUser = testsupport::GatewayUser;

struct QueueCase {
    bool backendAllowed;
    bool onBackend;
    bool unlimited;
    // The balance in goal decks' worth of tokens; none: unknown.
    std::optional<int> affordableDecks;
    bool textDefault;
    int goalsWithoutMatches;
    int queued;
    // Tokens taken off that balance.
    qint64 shortBy = 0;
};

QStringList idsOf(const QList<DeckSummary>& summaries) {
    QStringList ids;
    for (const DeckSummary& s : summaries) ids.append(s.deckId);
    return ids;
}

}  // namespace

Q_DECLARE_METATYPE(QueueCase)

class TestStudyFeed final : public QObject {
    Q_OBJECT

private:
    GatewayFixture m_backend{QStringLiteral(TIVORN_BACKEND_BIN)};
    QSqlDatabase m_db;
    QTemporaryDir m_files;
    FakeClock m_clock;
    FakeTimers m_timers{&m_clock};
    QHash<QString, QString> m_config;
    int m_users = 0;

    // A signed-in client for a fresh account; `role` goes into its application metadata, which the
    // session's next refresh carries. The owners let every account here generate on the backend.
    StudyFeedUser signUp(const QString& role = {}) {
        const QString email = QStringLiteral("feed%1.%2@example.test").arg(++m_users).arg(QCoreApplication::applicationPid());
        const StudyFeedUser user = testsupport::signUpClient(m_backend, email, this);
        if (!role.isEmpty() && !m_backend.setAppRole(email, role)) qFatal("%s", qPrintable(m_backend.error()));
        sql(QStringLiteral("update auth.users set raw_app_meta_data = raw_app_meta_data || '{\"allow_backend_generation\": true}' "
                           "where id = ?::uuid"),
            {user.id});
        return user;
    }

    QVariant sql(const QString& statement, const QVariantList& binds = {}) {
        QSqlQuery q(m_db);
        q.prepare(statement);
        for (const QVariant& v : binds) q.addBindValue(v);
        if (!q.exec()) qFatal("%s: %s", qPrintable(statement), qPrintable(q.lastError().text()));
        return q.next() ? q.value(0) : QVariant();
    }

    // A public catalogue deck with `cards` text-only cards, `minutesAgo` old (the search lists the
    // newest first).
    void addCatalogueDeck(const QString& id, const QString& category, int cards, int minutesAgo,
                          const QString& owner = QStringLiteral("someone else")) {
        sql(QStringLiteral("insert into public.decks (id, topic, difficulty, category, language, answer_language, "
                           "card_count, visibility, owner_id, user_id, generation_settings, created_at) "
                           "values (?, ?, 'Beginner', ?, 'Spanish', 'English', ?, 'public', ?, ?, "
                           "jsonb_build_object('card_count', ?::int, 'batch_grid_size', 3, 'generate_images', false), "
                           "now() - make_interval(mins => ?))"),
            {id, QStringLiteral("Topic ") + id, category, cards, owner, owner, cards, minutesAgo});
        addCatalogueCards(id, 0, cards);
    }
    void addCatalogueCards(const QString& deckId, int from, int to) {
        sql(QStringLiteral("insert into public.deck_cards (deck_id, card_id, card_index, question, answer) "
                           "select ?, format('%s-card-%s', ?::text, n), n, format('Q%s', n), format('A%s', n) "
                           "from generate_series(?::int, ?::int - 1) n"),
            {deckId, deckId, from, to});
        sql(QStringLiteral("update public.decks set card_count = (select count(*) from public.deck_cards where deck_id = ?) "
                           "where id = ?"),
            {deckId, deckId});
    }

    std::unique_ptr<AppState> appState(const StudyFeedUser& user, const QString& name) {
        AppState::Parts parts;
        parts.library = std::make_unique<DeckLibraryStore>(m_files.filePath(name + QStringLiteral("_library.json")));
        parts.srs = std::make_unique<SrsService>(std::make_unique<SrsStore>(m_files.filePath(name + QStringLiteral("_srs.json"))), m_clock);
        parts.jobStore = std::make_unique<GenerationJobStore>(m_files.filePath(name + QStringLiteral("_jobs.json")));
        parts.backend = user.client;
        parts.clock = &m_clock;
        parts.timers = &m_timers;
        auto state = std::make_unique<AppState>(std::move(parts));
        waitTask(state->loadLocalData());
        return state;
    }

    StudyGoal createGoal(const StudyFeedUser& user, const QString& text, StudyGoalType type = StudyGoalType::Language) {
        StudyGoalService goals(user.client);
        StudyGoalService::GoalFields fields;
        fields.goalType = type;
        return waitTask(goals.createGoal(text, user.id, fields));
    }

    // Each link's status by deck id.
    QHash<QString, QString> linkStatuses(const StudyFeedUser& user) {
        QHash<QString, QString> statuses;
        for (const StudyGoalDeck& link : waitTask(StudyGoalService(user.client).fetchGoalDecks(user.id)))
            statuses.insert(link.deckId, toString(link.status));
        return statuses;
    }
    static int countStatus(const QHash<QString, QString>& statuses, const QString& status) {
        int n = 0;
        for (const QString& s : statuses) n += s == status ? 1 : 0;
        return n;
    }

    static StudyFeedSyncInput input(const StudyFeedUser& user, QList<StudyGoal> goals, int buffer, AppState& state) {
        StudyFeedSyncInput in;
        in.userId = user.id;
        in.goals = std::move(goals);
        in.feedBuffer = buffer;
        in.state = &state;
        return in;
    }

    // The token batches of the deck an empty library's language goal queues for `topic`.
    static qint64 goalDeckBatches(const QString& topic) {
        StudyGoal goal;
        const auto request = studyfeed::buildGoalRequest(false, goal, StudyLanguagePair{}, topic);
        return request ? OpenAiCostEstimator().estimateDeck(*request).tokenBatches : 0;
    }

    qint64 openJobs(const StudyFeedUser& user) {
        return sql(QStringLiteral("select count(*) from public.generation_jobs where user_id = ? and status in ('queued', 'running')"),
                   {user.id})
            .toLongLong();
    }

    // The settings row manages the worker (started when a job is queued) with a 60 s cooldown,
    // read by `user`; the cooldown runs on the test's clock and timers.
    void manageTheWorkerWithACooldown(const StudyFeedUser& user) {
        sql(QStringLiteral("insert into public.app_settings (id, auto_manage_worker, worker_start_on_queue, "
                           "worker_min_instances, worker_cooldown_seconds) values (1, true, true, 0, 60) "
                           "on conflict (id) do update set auto_manage_worker = true, worker_start_on_queue = true, "
                           "worker_min_instances = 0, worker_cooldown_seconds = 60"));
        BackendSettingsStore::resetInstance();
        BackendSettingsStore::instance().setClient(user.client);
        SupabaseWorkerService::setCooldownClock(&m_clock);
        SupabaseWorkerService::setCooldownTimers(&m_timers);
        SupabaseWorkerService::resetCooldown();
    }
    void endManagingTheWorker() {
        SupabaseWorkerService::setCooldownClock(nullptr);
        SupabaseWorkerService::setCooldownTimers(nullptr);
        SupabaseWorkerService::resetCooldown();
        BackendSettingsStore::resetInstance();
        sql(QStringLiteral("update public.app_settings set auto_manage_worker = false where id = 1"));
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_files.isValid());
        // The stand-in worker the worker function starts: a process that stays up until stopped.
        QVERIFY2(m_backend.start({}, {QStringLiteral("worker_command=/bin/sleep 600")}), qPrintable(m_backend.error()));
        m_db = m_backend.cluster().connect();
        QVERIFY(m_db.isOpen());
        m_config = {{QStringLiteral("SUPABASE_URL"), m_backend.url().toString()},
                    {QStringLiteral("SUPABASE_ANON_KEY"), m_backend.anonKey()}};
    }
    void init() { ApiConfig::setValues(m_config); }
    void cleanupTestCase() {
        ApiConfig::setValues({});
        m_db = QSqlDatabase();
        m_backend.stop();
    }

    void goalsBelongToTheirOwner() {
        const StudyFeedUser user = signUp();
        StudyGoalService goals(user.client);
        const StudyGoal first = createGoal(user, QStringLiteral("  Spanish for travel "));
        StudyGoalService::GoalFields fields;
        fields.goalType = StudyGoalType::Subject;
        fields.categoryPath = QStringLiteral("Study > Chemistry");
        fields.topic = QStringLiteral("Acids");
        const StudyGoal second = waitTask(goals.createGoal(QStringLiteral("Chemistry"), user.id, fields));
        QVERIFY(!first.id.isEmpty());
        QCOMPARE(first.goalText, QStringLiteral("  Spanish for travel "));
        QCOMPARE(toString(first.goalType), toString(StudyGoalType::Language));
        QVERIFY(first.isActive);
        QVERIFY(!first.categoryPath && !first.language && !first.skill && !first.topic);
        QCOMPARE(toString(second.goalType), toString(StudyGoalType::Subject));
        QCOMPARE(second.categoryPath, std::optional<QString>(QStringLiteral("Study > Chemistry")));

        sql(QStringLiteral("update public.user_goals set created_at = now() - interval '1 hour' where id = ?"), {first.id});
        QList<StudyGoal> listed = waitTask(goals.fetchGoals(user.id));
        QCOMPARE(listed.size(), 2);
        QCOMPARE(listed[0], second);
        QCOMPARE(listed[1], first);

        const StudyGoal moved = waitTask(goals.updateGoal(QStringLiteral("Languages > Spanish > Travel"), first.id,
                                                          QStringLiteral("Spanish")));
        QCOMPARE(moved.categoryPath, std::optional<QString>(QStringLiteral("Languages > Spanish > Travel")));
        QCOMPARE(moved.language, std::optional<QString>(QStringLiteral("Spanish")));
        QVERIFY(!moved.topic);
        QCOMPARE(moved.goalText, first.goalText);

        // Another user sees none of it and changes none of it.
        const StudyFeedUser other = signUp();
        StudyGoalService stranger(other.client);
        QVERIFY(waitTask(stranger.fetchGoals(user.id)).isEmpty());
        QVERIFY(failureOf(stranger.updateGoal(QStringLiteral("Hijacked"), first.id)) != QStringLiteral("<no failure>"));
        // The access rules hide the goal from a stranger, whose delete removes nothing.
        failureOf(stranger.deleteGoal(first.id));
        QCOMPARE(waitTask(goals.fetchGoals(user.id)).size(), 2);
        // Nor can a user file goals or links under someone else, or link a deck to another's goal.
        QVERIFY(failureOf(stranger.createGoal(QStringLiteral("Mine now"), user.id)) != QStringLiteral("<no failure>"));
        addCatalogueDeck(QStringLiteral("owned-goal-deck"), QStringLiteral("Elsewhere"), 1, 1);
        StudyGoalDeck foreign;
        foreign.userId = other.id;
        foreign.goalId = first.id;
        foreign.deckId = QStringLiteral("owned-goal-deck");
        QVERIFY(failureOf(stranger.upsertGoalDecks({foreign})) != QStringLiteral("<no failure>"));

        // An update of a goal that no longer exists fails rather than answering nothing.
        StudyGoalDeck link = foreign;
        link.userId = user.id;
        waitTask(goals.upsertGoalDecks({link}));
        QCOMPARE(waitTask(goals.fetchGoalDecks(user.id)).size(), 1);
        waitTask(goals.deleteGoal(first.id));
        // A goal already gone is no failure: the list drops it.
        QCOMPARE(failureOf(goals.deleteGoal(first.id)), QStringLiteral("<no failure>"));
        QVERIFY(failureOf(goals.updateGoal(QStringLiteral("Gone"), first.id)) != QStringLiteral("<no failure>"));
        // Its links went with it.
        QVERIFY(waitTask(goals.fetchGoalDecks(user.id)).isEmpty());
        QCOMPARE(waitTask(goals.fetchGoals(user.id)), QList<StudyGoal>{second});
    }

    void aDeckHasOneLinkPerUser() {
        const StudyFeedUser user = signUp();
        const StudyGoal a = createGoal(user, QStringLiteral("Goal A"));
        const StudyGoal b = createGoal(user, QStringLiteral("Goal B"));
        addCatalogueDeck(QStringLiteral("shared-link-deck"), QStringLiteral("Elsewhere"), 3, 1);
        StudyGoalService goals(user.client);
        StudyGoalDeck link;
        link.userId = user.id;
        link.deckId = QStringLiteral("shared-link-deck");
        link.goalId = a.id;
        link.lastCardCount = 3;
        waitTask(goals.upsertGoalDecks({link}));
        const StudyGoalDeck stored = waitTask(goals.fetchGoalDecks(user.id)).value(0);
        link.goalId = b.id;
        link.status = StudyGoalDeckStatus::Ready;
        waitTask(goals.upsertGoalDecks({link}));
        const QList<StudyGoalDeck> links = waitTask(goals.fetchGoalDecks(user.id));
        QCOMPARE(links.size(), 1);
        QCOMPARE(links[0].goalId, b.id);
        QCOMPARE(toString(links[0].status), toString(StudyGoalDeckStatus::Ready));
        QCOMPARE(links[0].lastCardCount, std::optional<qint64>(3));
        // The row is updated in place: same id, same creation time.
        QCOMPARE(links[0].id, stored.id);
        QCOMPARE(links[0].createdAt, stored.createdAt);

        // An empty list sends nothing: not even a missing backend is noticed.
        waitTask(StudyGoalService(nullptr).upsertGoalDecks({}));
        QCOMPARE(failureOf(StudyGoalService(nullptr).fetchGoals(user.id)), QStringLiteral("Supabase is not configured."));
    }

    void noActiveGoalMakesNoRequest() {
        const StudyFeedUser user = signUp();
        auto state = appState(user, QStringLiteral("inactive"));
        StudyGoal inactive;
        inactive.id = QStringLiteral("g");
        inactive.goalText = QStringLiteral("Spanish");
        inactive.isActive = false;
        QSignalSpy requests(&user.client->network(), &QNetworkAccessManager::finished);
        StudyFeedService feed(user.client);
        QCOMPARE(waitTask(feed.syncFeed(input(user, {}, 5, *state))), StudyFeedSyncResult{});
        QCOMPARE(waitTask(feed.syncFeed(input(user, {inactive}, 5, *state))), StudyFeedSyncResult{});
        QCOMPARE(requests.count(), 0);
    }

    void feedFillsTheBufferAndSetsDroppedDecksBack() {
        const StudyFeedUser user = signUp();
        auto state = appState(user, QStringLiteral("buffer"));
        const QString category = QStringLiteral("Languages > Spanish > Zebrafood");
        QStringList ids;
        for (int i = 1; i <= 12; ++i) {
            ids.append(QStringLiteral("zebra-%1").arg(i, 2, 10, QLatin1Char('0')));
            // One of them is the user's own deck.
            addCatalogueDeck(ids.last(), category, 2, i, i == 4 ? user.id : QStringLiteral("someone else"));
        }
        const StudyGoal goal = createGoal(user, QStringLiteral("Spanish zebrafood"));
        StudyFeedService feed(user.client);

        // A first pass with a buffer of 2 downloads the two newest.
        StudyFeedSyncResult pass = waitTask(feed.syncFeed(input(user, {goal}, 2, *state)));
        QCOMPARE(pass.downloaded, 2);
        QCOMPARE(idsOf(pass.recommendations.value(goal.id)), ids.mid(0, 6));  // three times the buffer
        QCOMPARE(state->decks().size(), 2);
        QHash<QString, QString> statuses = linkStatuses(user);
        QCOMPARE(statuses.size(), 6);
        QCOMPARE(countStatus(statuses, "ready"), 2);
        QCOMPARE(statuses.value(ids[0]), QStringLiteral("ready"));

        // Buffer 5 over twelve results of which two are in the library: two ready without a
        // download, three downloaded, the rest linked as queued.
        pass = waitTask(feed.syncFeed(input(user, {goal}, 5, *state)));
        QCOMPARE(pass.downloaded, 3);
        QCOMPARE(pass.recommendations.value(goal.id).size(), 12);
        QCOMPARE(state->decks().size(), 5);
        statuses = linkStatuses(user);
        QCOMPARE(statuses.size(), 12);
        QCOMPARE(countStatus(statuses, "ready"), 5);
        for (int i = 0; i < 5; ++i) QCOMPARE(statuses.value(ids[i]), QStringLiteral("ready"));
        QCOMPARE(countStatus(statuses, "queued"), 7);

        // The user's own deck arrives as theirs, the others as copies.
        for (const DeckLibraryItem& item : state->decks()) {
            QVERIFY(item.draft && item.draft->cards.size() == 2);
            if (item.remoteId == ids[3]) {
                QVERIFY(!item.sourceDeckId);
                QCOMPARE(item.ownerId, std::optional<QString>(user.id));
            } else {
                QVERIFY(item.sourceDeckId && ids.contains(*item.sourceDeckId));
                QVERIFY(!item.ownerId);
            }
        }

        // A smaller buffer: the first three fill it, the other two ready links go back to queued;
        // nothing is downloaded and the library keeps its decks.
        pass = waitTask(feed.syncFeed(input(user, {goal}, 3, *state)));
        QCOMPARE(pass.downloaded, 0);
        statuses = linkStatuses(user);
        QCOMPARE(countStatus(statuses, "ready"), 3);
        QCOMPARE(statuses.value(ids[3]), QStringLiteral("queued"));
        QCOMPARE(statuses.value(ids[4]), QStringLiteral("queued"));
        QCOMPARE(state->decks().size(), 5);

        // A pass that finds everything in place writes nothing new.
        pass = waitTask(feed.syncFeed(input(user, {goal}, 3, *state)));
        QCOMPARE(pass.downloaded + pass.updated + pass.queued, 0);
        QCOMPARE(linkStatuses(user), statuses);
    }

    void grownDecksReceiveTheirNewCards() {
        const StudyFeedUser user = signUp();
        auto state = appState(user, QStringLiteral("growth"));
        const QString category = QStringLiteral("Languages > Spanish > Quokkaverbs");
        addCatalogueDeck(QStringLiteral("quokka-1"), category, 10, 1);
        addCatalogueDeck(QStringLiteral("quokka-2"), category, 3, 2);
        const StudyGoal goal = createGoal(user, QStringLiteral("Spanish quokkaverbs"));
        StudyFeedService feed(user.client);
        QCOMPARE(waitTask(feed.syncFeed(input(user, {goal}, 5, *state))).downloaded, 2);

        // The first deck grows to 14 cards; the user answered one of its cards locally meanwhile.
        addCatalogueCards(QStringLiteral("quokka-1"), 10, 14);
        // A link that recorded no count does not count as grown.
        sql(QStringLiteral("update public.user_goal_decks set last_card_count = null where deck_id = 'quokka-2'"));
        addCatalogueCards(QStringLiteral("quokka-2"), 3, 5);

        const StudyFeedSyncResult pass = waitTask(feed.syncFeed(input(user, {goal}, 5, *state)));
        QCOMPARE(pass.updated, 1);
        QCOMPARE(pass.downloaded, 0);
        for (const DeckLibraryItem& item : state->decks()) {
            if (item.sourceDeckId == QStringLiteral("quokka-1")) {
                QCOMPARE(item.draft->cards.size(), 14);
                QCOMPARE(item.draft->cards[13].id, QStringLiteral("quokka-1-card-13"));
                QCOMPARE(item.draft->generationSettings->cardCount, qint64(14));
            } else {
                QCOMPARE(item.draft->cards.size(), 3);
            }
        }
        QCOMPARE(sql(QStringLiteral("select last_card_count from public.user_goal_decks where deck_id = 'quokka-1'")).toInt(), 14);
        QCOMPARE(sql(QStringLiteral("select status from public.user_goal_decks where deck_id = 'quokka-1'")).toString(),
                 QStringLiteral("ready"));
        // Nothing more to pull on the next pass.
        QCOMPARE(waitTask(feed.syncFeed(input(user, {goal}, 5, *state))).updated, 0);
    }

    void aDeckMatchingTwoGoalsEndsWithTheLaterOne() {
        const StudyFeedUser user = signUp();
        auto state = appState(user, QStringLiteral("two goals"));
        addCatalogueDeck(QStringLiteral("okapi-1"), QStringLiteral("Languages > Spanish > Okapi Words"), 2, 1);
        const StudyGoal first = createGoal(user, QStringLiteral("Okapi words"));
        const StudyGoal second = createGoal(user, QStringLiteral("Spanish okapi"));
        StudyFeedService feed(user.client);
        const StudyFeedSyncResult pass = waitTask(feed.syncFeed(input(user, {first, second}, 1, *state)));
        QCOMPARE(pass.downloaded, 1);
        QCOMPARE(pass.recommendations.size(), 2);
        const QList<StudyGoalDeck> links = waitTask(StudyGoalService(user.client).fetchGoalDecks(user.id));
        QCOMPARE(links.size(), 1);
        QCOMPARE(links[0].goalId, second.id);
    }

    // The open job on a goal's topic is asked of the server for that topic, so it is found behind
    // more than a list's worth (30) of newer open jobs; only a queued or running deck job whose
    // topic is the goal's, ignoring case, counts, and "%", "_" and "*" in a topic match only
    // themselves.
    void anOpenJobOnTheGoalsTopicIsFoundBehindMany_data() {
        QTest::addColumn<QString>("goal");
        QTest::addColumn<QString>("jobTopic");
        QTest::addColumn<QString>("jobType");  // empty: none
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("queued");
        QTest::addRow("same topic, queued") << "Rigelian poetry" << "Rigelian poetry" << "" << "queued" << 0;
        QTest::addRow("other case, running") << "Rigelian poetry" << "RIGELIAN Poetry" << "" << "running" << 0;
        QTest::addRow("finished") << "Rigelian poetry" << "Rigelian poetry" << "" << "completed" << 1;
        QTest::addRow("maintenance job") << "Rigelian poetry" << "Rigelian poetry" << "deck_preview" << "queued" << 1;
        QTest::addRow("star") << "Zq*rk" << "Zqark" << "" << "queued" << 1;
        QTest::addRow("star, same") << "Zq*rk" << "zQ*RK" << "" << "queued" << 0;
        QTest::addRow("percent") << "731%" << "7310" << "" << "queued" << 1;
        QTest::addRow("underscore") << "qz_vy" << "qzxvy" << "" << "queued" << 1;
    }
    void anOpenJobOnTheGoalsTopicIsFoundBehindMany() {
        QFETCH(QString, goal);
        QFETCH(QString, jobTopic);
        QFETCH(QString, jobType);
        QFETCH(QString, status);
        QFETCH(int, queued);
        const StudyFeedUser user = signUp();
        auto state = appState(user, QStringLiteral("open on topic"));
        const QString insert = QStringLiteral(
            "insert into public.generation_jobs (user_id, request, job_type, status, updated_at) "
            "values (?, jsonb_build_object('topic', ?::text), nullif(?, ''), ?, now() - ?::int * interval '1 minute')");
        sql(insert, {user.id, jobTopic, jobType, status, 100});
        for (int i = 0; i < 35; ++i) sql(insert, {user.id, QStringLiteral("Other topic %1").arg(i), QString(), QStringLiteral("queued"), i});
        const qint64 before = openJobs(user);
        StudyFeedSyncInput in = input(user, {createGoal(user, goal)}, 5, *state);
        in.backendGenerationAllowed = true;
        in.generatesOnBackend = true;
        in.unlimitedTokens = true;
        QCOMPARE(waitTask(StudyFeedService(user.client).syncFeed(in)).queued, queued);
        QCOMPARE(openJobs(user), before + queued);
    }

    void goalsWithoutMatchesQueueOneDeckAtATime() {
        const StudyFeedUser user = signUp();
        auto state = appState(user, QStringLiteral("queue once"));
        const StudyGoal goal = createGoal(user, QStringLiteral("  Klingon opera "));
        StudyFeedService feed(user.client);
        StudyFeedSyncInput in = input(user, {goal}, 5, *state);
        in.backendGenerationAllowed = true;
        in.generatesOnBackend = true;
        in.tokenBalance = goalDeckBatches(QStringLiteral("Klingon opera")) * 5;

        QCOMPARE(waitTask(feed.syncFeed(in)).queued, 1);
        const QString jobId =
            sql(QStringLiteral("select id from public.generation_jobs where user_id = ? and status = 'queued'"), {user.id}).toString();
        QCOMPARE(sql(QStringLiteral("select request->>'topic' from public.generation_jobs where id = ?"), {jobId}).toString(),
                 QStringLiteral("Klingon opera"));
        QCOMPARE(state->activeGenerationTasks().size(), 1);

        // While the job is queued or running, later passes queue nothing more.
        QCOMPARE(waitTask(feed.syncFeed(in)).queued, 0);
        sql(QStringLiteral("update public.generation_jobs set status = 'running' where id = ?"), {jobId});
        QCOMPARE(waitTask(feed.syncFeed(in)).queued, 0);
        QCOMPARE(openJobs(user), 1);

        // A failed job lets the next pass try again.
        sql(QStringLiteral("update public.generation_jobs set status = 'failed', error = 'boom' where id = ?"), {jobId});
        QCOMPARE(waitTask(feed.syncFeed(in)).queued, 1);
        const QString retry = sql(QStringLiteral("select id from public.generation_jobs where user_id = ? and status = 'queued'"),
                                  {user.id})
                                  .toString();
        QVERIFY(retry != jobId);

        // The retry finishes with a deck in the catalogue: the next pass downloads it instead.
        addCatalogueDeck(QStringLiteral("klingon-deck"), QStringLiteral("Languages > French > Klingon Opera"), 4, 1);
        sql(QStringLiteral("update public.generation_jobs set status = 'completed', result_deck_id = 'klingon-deck' where id = ?"),
            {retry});
        const StudyFeedSyncResult pass = waitTask(feed.syncFeed(in));
        QCOMPARE(pass.queued, 0);
        QCOMPARE(pass.downloaded, 1);
        QCOMPARE(openJobs(user), 0);
    }

    void queueingFollowsSettingsAndBalance_data() {
        QTest::addColumn<QueueCase>("c");
        QTest::addRow("%s", "enough for one deck") << QueueCase{true, true, false, 1, true, 1, 1};
        // The pass deducts nothing: each goal is checked against the same balance.
        QTest::addRow("%s", "enough for one deck, two goals") << QueueCase{true, true, false, 1, true, 2, 2};
        QTest::addRow("%s", "one token short, two goals") << QueueCase{true, true, false, 1, true, 2, 0, 1};
        QTest::addRow("%s", "enough for both goals") << QueueCase{true, true, false, 2, true, 2, 2};
        QTest::addRow("%s", "balance too small") << QueueCase{true, true, false, 0, true, 1, 0};
        QTest::addRow("%s", "unknown balance counts as 0") << QueueCase{true, true, false, std::nullopt, true, 1, 0};
        QTest::addRow("%s", "unlimited tokens") << QueueCase{true, true, true, std::nullopt, true, 2, 2};
        QTest::addRow("%s", "backend generation disabled") << QueueCase{false, true, true, 5, true, 1, 0};
        QTest::addRow("%s", "the user generates locally") << QueueCase{true, false, true, 5, true, 1, 0};
        QTest::addRow("%s", "text generation off by default") << QueueCase{true, true, true, 5, false, 1, 0};
    }
    void queueingFollowsSettingsAndBalance() {
        QFETCH(QueueCase, c);
        if (!c.textDefault) {
            QHash<QString, QString> values = m_config;
            values.insert(QStringLiteral("GENERATOR_TEXT_DEFAULT"), QStringLiteral("false"));
            ApiConfig::setValues(values);
        }
        const StudyFeedUser user = signUp();
        auto state = appState(user, QStringLiteral("balance%1").arg(m_users));
        QList<StudyGoal> goals;
        const QStringList topics{QStringLiteral("Vulcan poetry"), QStringLiteral("Romulan cooking")};
        for (int i = 0; i < c.goalsWithoutMatches; ++i) goals.append(createGoal(user, topics[i]));
        StudyFeedSyncInput in = input(user, goals, 5, *state);
        in.backendGenerationAllowed = c.backendAllowed;
        in.generatesOnBackend = c.onBackend;
        in.unlimitedTokens = c.unlimited;
        const qint64 price = goalDeckBatches(topics[0]);
        QCOMPARE(goalDeckBatches(topics[1]), price);
        QVERIFY(price > 0 || !c.textDefault);
        if (c.affordableDecks) in.tokenBalance = price * *c.affordableDecks - c.shortBy;
        StudyFeedService feed(user.client);
        QCOMPARE(waitTask(feed.syncFeed(in)).queued, c.queued);
        QCOMPARE(openJobs(user), qint64(c.queued));
    }

    void queueingStartsTheWorkerWhenTheSettingsAskForIt() {
        const StudyFeedUser user = signUp();
        auto state = appState(user, QStringLiteral("worker"));
        sql(QStringLiteral("insert into public.app_settings (id, auto_manage_worker, worker_start_on_queue, "
                           "worker_min_instances, worker_cooldown_seconds) values (1, true, true, 0, 0) "
                           "on conflict (id) do update set auto_manage_worker = true, worker_start_on_queue = true, "
                           "worker_min_instances = 0, worker_cooldown_seconds = 0"));
        BackendSettingsStore::resetInstance();
        BackendSettingsStore::instance().setClient(user.client);
        SupabaseWorkerService::resetCooldown();
        SupabaseWorkerService worker(user.client);
        QVERIFY(waitTask(worker.fetchStatus()).state != WorkerPowerState::running);

        StudyFeedSyncInput in = input(user, {createGoal(user, QStringLiteral("Andorian knots"))}, 5, *state);
        in.backendGenerationAllowed = true;
        in.generatesOnBackend = true;
        in.unlimitedTokens = true;
        QCOMPARE(waitTask(StudyFeedService(user.client).syncFeed(in)).queued, 1);
        QVERIFY(waitTask(worker.fetchStatus()).state == WorkerPowerState::running);

        // Stopping is the owners' right.
        const StudyFeedUser owner = signUp(QStringLiteral("owner"));
        QVERIFY(waitTask(SupabaseWorkerService(owner.client).stopWorker()).state == WorkerPowerState::stopped);
        BackendSettingsStore::resetInstance();
        SupabaseWorkerService::resetCooldown();
        sql(QStringLiteral("update public.app_settings set auto_manage_worker = false where id = 1"));
    }

    // A deck queued within the cooldown of the last worker action (a stop a moment ago) sends no
    // start then; its card shows it queued, and the worker is started once the cooldown has run out.
    void aJobQueuedInTheCooldownStartsTheWorkerWhenItEnds() {
        const StudyFeedUser user = signUp();
        const StudyFeedUser owner = signUp(QStringLiteral("owner"));
        auto state = appState(user, QStringLiteral("cooldown"));
        manageTheWorkerWithACooldown(user);
        SupabaseWorkerService worker(user.client);
        QVERIFY(waitTask(SupabaseWorkerService(owner.client).stopWorker()).state == WorkerPowerState::stopped);
        SupabaseWorkerService::recordAction();  // the stop, as the shell's idle stop stamps it
        m_timers.advance(std::chrono::seconds(20));

        StudyFeedSyncInput in = input(user, {createGoal(user, QStringLiteral("Betazoid chess"))}, 5, *state);
        in.backendGenerationAllowed = true;
        in.generatesOnBackend = true;
        in.unlimitedTokens = true;
        QCOMPARE(waitTask(StudyFeedService(user.client).syncFeed(in)).queued, 1);
        QVERIFY(waitTask(worker.fetchStatus()).state == WorkerPowerState::stopped);
        const QList<GenerationTaskSnapshot> cards = state->activeGenerationTasks();
        QCOMPARE(cards.size(), 1);
        QCOMPARE(cards[0].progress.message, QStringLiteral("Queued"));

        m_timers.advance(std::chrono::seconds(40));
        QTRY_VERIFY_WITH_TIMEOUT(waitTask(worker.fetchStatus()).state == WorkerPowerState::running, 10000);

        QVERIFY(waitTask(SupabaseWorkerService(owner.client).stopWorker()).state == WorkerPowerState::stopped);
        endManagingTheWorker();
    }

    // After a start that went through, the worker is running: a deck queued within the cooldown
    // sends no start, neither then nor when the cooldown has run out.
    void aJobQueuedInTheCooldownOfAStartSendsNone() {
        const StudyFeedUser user = signUp();
        const StudyFeedUser owner = signUp(QStringLiteral("owner"));
        auto state = appState(user, QStringLiteral("after start"));
        manageTheWorkerWithACooldown(user);
        SupabaseWorkerService worker(user.client);

        StudyFeedSyncInput in = input(user, {createGoal(user, QStringLiteral("Ferengi trade"))}, 5, *state);
        in.backendGenerationAllowed = true;
        in.generatesOnBackend = true;
        in.unlimitedTokens = true;
        QCOMPARE(waitTask(StudyFeedService(user.client).syncFeed(in)).queued, 1);
        QVERIFY(waitTask(worker.fetchStatus()).state == WorkerPowerState::running);
        // Stopped by hand, which the cooldown does not count: only a start now would show.
        QVERIFY(waitTask(SupabaseWorkerService(owner.client).stopWorker()).state == WorkerPowerState::stopped);

        m_timers.advance(std::chrono::seconds(30));
        in.goals = {createGoal(user, QStringLiteral("Tholian webs"))};
        QCOMPARE(waitTask(StudyFeedService(user.client).syncFeed(in)).queued, 1);
        m_timers.advance(std::chrono::seconds(60));
        QTest::qWait(1500);  // room for a start, had one been put off
        QVERIFY(waitTask(worker.fetchStatus()).state == WorkerPowerState::stopped);

        endManagingTheWorker();
    }

    void queueingASuggestedTopic() {
        const StudyFeedUser user = signUp();
        auto state = appState(user, QStringLiteral("topic"));
        const StudyGoal goal = createGoal(user, QStringLiteral("Chemistry"), StudyGoalType::Subject);
        StudyFeedService feed(user.client);
        const StudyLanguagePair pair{QStringLiteral("Spanish"), QStringLiteral("English")};
        const qint64 price = goalDeckBatches(QStringLiteral("Acids"));
        QVERIFY(price > 0);

        QCOMPARE(failureOf(feed.queueGoalTopic(false, state.get(), goal, false, pair, price - 1, QStringLiteral("Acids"), user.id)),
                 QStringLiteral("Not enough tokens to generate this deck."));
        QCOMPARE(openJobs(user), 0);

        const std::optional<QString> jobId =
            waitTask(feed.queueGoalTopic(false, state.get(), goal, false, pair, price, QStringLiteral("Acids"), user.id));
        QVERIFY(jobId);
        QCOMPARE(sql(QStringLiteral("select request->>'language' from public.generation_jobs where id = ?"), {*jobId}).toString(),
                 QStringLiteral("English"));
        QVERIFY(sql(QStringLiteral("select (request -> 'answer_language') is null from public.generation_jobs where id = ?"),
                    {*jobId})
                    .toBool());
        QCOMPARE(state->activeGenerationTasks().size(), 1);

        QHash<QString, QString> values = m_config;
        values.insert(QStringLiteral("GENERATOR_TEXT_DEFAULT"), QStringLiteral("false"));
        ApiConfig::setValues(values);
        QVERIFY(!waitTask(feed.queueGoalTopic(false, state.get(), goal, true, pair, std::nullopt, QStringLiteral("Bases"), user.id)));
        QCOMPARE(openJobs(user), 1);
    }
};

TIVORN_TEST_GUILESS_MAIN(TestStudyFeed)
#include "test_study_feed.moc"
