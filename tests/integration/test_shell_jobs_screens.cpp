// Backend jobs as a user sees them: the application started as the executable starts it (its
// configuration file naming the local backend, the one application state with its job service,
// the root window, the gate and the signed-in shell), an owner who queues a cloud deck from the
// Studio tab and more cards for a synced deck from the Library tab, and a stand-in worker that
// claims, advances and finishes each job. The shell's floating progress card lists the job as soon
// as it is queued and follows the worker's progress to its end.

#include "gateway_accounts.h"
#include "wait_task.h"

#include "app/startup.h"
#include "app/tivorn_app.h"
#include "screens/library/library_screen.h"
#include "screens/studio/studio_panel.h"
#include "screens/studio/studio_screen.h"
#include "services/api_config.h"
#include "services/supabase_worker_service.h"
#include "shell/home_shell.h"
#include "shell/lazy_indexed_stack.h"
#include "state/app_state.h"
#include "state/auth_controller.h"
#include "supabase/session_storage.h"
#include "uikit/motion.h"
#include "widgets/generation_progress_card.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

#include <qcoro/qcorotask.h>

#include <memory>

namespace {

constexpr int kSettleMs = 20000;

}  // namespace

class TestShellJobsScreens final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<GatewayFixture> m_gateway;
    QSqlDatabase m_worker;
    QTemporaryDir m_dir;
    int m_accounts = 0;

    // One statement on the worker's connection (the service role); the first column of the first row.
    QVariant worker(const QString& sql, const QVariantList& binds = {}) {
        QSqlQuery q(m_worker);
        q.prepare(sql);
        for (const QVariant& v : binds) q.addBindValue(v);
        if (!q.exec()) qFatal("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
        return q.next() ? q.value(0) : QVariant();
    }

    // The application as start-up makes it, over the configuration file naming the local backend,
    // with a new owner signed in through its gate; its window shown.
    std::unique_ptr<StartedApp> startSignedInOwner(QString* userId, int width = 1280) {
        const QString email = QStringLiteral("shell-jobs%1.%2@example.test").arg(++m_accounts).arg(QCoreApplication::applicationPid());
        if (!testsupport::signUpAccount(*m_gateway, email, QStringLiteral("owner"))) return nullptr;
        const QString path = m_dir.filePath(QStringLiteral(".env"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return nullptr;
        file.write(QStringLiteral("SUPABASE_URL=%1\nSUPABASE_ANON_KEY=%2\n").arg(m_gateway->url().toString(), m_gateway->anonKey()).toUtf8());
        file.close();
        std::unique_ptr<StartedApp> app = QCoro::waitFor(startup::start(path, testsupport::memorySessionOptions()));
        app->window->resize(width, 900);
        app->window->show();
        if (!testsupport::signInAccount(*app->auth, email)) return nullptr;
        *userId = app->auth->user()->id;
        return app;
    }

    static HomeShell* shellOf(const StartedApp& app) { return app.window->findChild<HomeShell*>(); }

    // The signed-in shell once it shows the owner's tabs (the role comes with the user's profile).
    static HomeShell* ownerShellOf(const StartedApp& app) {
        HomeShell* shell = shellOf(app);
        if (!shell) return nullptr;
        shell->flushRefresh();
        return shell->destinations().contains(HomeDestination::studio) ? shell : nullptr;
    }

    // The card's headline once the shell has taken the state's latest change; empty while the card is hidden.
    static QString cardHeadline(HomeShell* shell) {
        shell->flushRefresh();
        return shell->progressCard()->isVisible() ? shell->progressCard()->headline() : QString();
    }

    // Whether the card is what the window shows at its centre (nothing of the tab lies over it).
    static bool cardOnTop(HomeShell* shell) {
        GenerationSliver* card = shell->progressCard();
        QWidget* at = shell->window()->childAt(card->mapTo(shell->window(), card->rect().center()));
        return at && (at == card || card->isAncestorOf(at));
    }

    // The newest job of the user, as its row stands.
    QString newestJob(const QString& userId) {
        return worker(QStringLiteral("select id from public.generation_jobs where user_id = ? order by created_at desc limit 1"), {userId})
            .toString();
    }

    // The worker's part: claims the queued job, reports a step with card numbers, then finishes it.
    // Each stage must reach the card.
    void workJobAndFollowTheCard(HomeShell* shell, const QString& id, const QString& label) {
        QCOMPARE(worker(QStringLiteral("select id from public.claim_generation_job('test-worker', array[''])")).toString(), id);
        QVERIFY(worker(QStringLiteral("select public.update_generation_job_progress(?, ?::jsonb)"),
                       {id, QStringLiteral("{\"stage\":\"images\",\"completed\":2,\"total\":5,\"step_index\":2,\"step_total\":4,"
                                           "\"card_index\":2,\"card_total\":5}")})
                    .toBool());
        QTRY_COMPARE_WITH_TIMEOUT(cardHeadline(shell), QStringLiteral("Rendering images • Backend • ") + label, kSettleMs);
        QCOMPARE(shell->progressCard()->detailText(), QStringLiteral("Step 2 of 4 • Card 2 of 5"));
        QVERIFY(cardOnTop(shell));
        QVERIFY(shell->progressCard()->isRemote());
        QVERIFY(shell->progressCard()->cancelButton()->isVisible());
        QCOMPARE(shell->stack()->geometry().top(), 74);

        // Finished: listed a little longer, then the card goes with the job.
        QVERIFY(worker(QStringLiteral("select public.finish_generation_job(?, 'completed', null, null)"), {id}).toBool());
        QTRY_VERIFY_WITH_TIMEOUT(cardHeadline(shell).isEmpty(), kSettleMs);
        QCOMPARE(shell->stack()->geometry().top(), 0);
    }

private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        // The library and job files of an earlier run of this program are not this run's.
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)).removeRecursively();
        Motion::setReducedOverride(true);
        QVERIFY(m_dir.isValid());
        m_gateway = std::make_unique<GatewayFixture>(QStringLiteral(TIVORN_BACKEND_BIN));
        QVERIFY2(m_gateway->start(), qPrintable(m_gateway->error()));
        m_worker = m_gateway->cluster().connect();
        QVERIFY(m_worker.isOpen());
        QSqlQuery q(m_worker);
        QVERIFY2(q.exec(QStringLiteral("set role service_role")), qPrintable(q.lastError().text()));
        // The client does not start a worker: the test is the worker.
        worker(QStringLiteral("insert into public.app_settings (id, auto_manage_worker) values (1, false) "
                              "on conflict (id) do update set auto_manage_worker = false"));
    }

    void cleanupTestCase() {
        ApiConfig::setValues({});
        m_worker = QSqlDatabase();
        if (m_gateway) m_gateway->stop();
    }

    // Studio: the owner's deck goes to the backend; the card shows it queued, then the worker's steps.
    void studioCloudDeckShowsOnTheProgressCard_data() {
        QTest::addColumn<int>("width");
        QTest::addRow("wide, beside the rail") << 1280;
        QTest::addRow("compact, over the bottom bar") << 800;
    }
    void studioCloudDeckShowsOnTheProgressCard() {
        QFETCH(int, width);
        QString userId;
        std::unique_ptr<StartedApp> app = startSignedInOwner(&userId, width);
        QVERIFY(app);
        QTRY_VERIFY_WITH_TIMEOUT(ownerShellOf(*app), kSettleMs);
        HomeShell* shell = ownerShellOf(*app);
        shell->navigateTo(HomeDestination::studio);
        shell->flushRefresh();
        QTRY_VERIFY(shell->findChild<StudioScreen*>());
        StudioScreen* studio = shell->findChild<StudioScreen*>();
        QVERIFY(!shell->progressCard()->isVisible());

        studio->panel()->topicField()->setText(QStringLiteral("Kitchen verbs"));
        studio->panel()->generateButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!studio->isBusy(), kSettleMs);
        QCOMPARE(studio->error().value_or(QString()), QString());
        const QString id = newestJob(userId);
        QVERIFY(!id.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(cardHeadline(shell), QStringLiteral("Queued • Backend • Kitchen verbs"), kSettleMs);
        QCOMPARE(shell->selectedTaskId().value_or(QString()), id);
        workJobAndFollowTheCard(shell, id, QStringLiteral("Kitchen verbs"));
    }

    // Library: more cards for a deck the catalogue holds are made on the backend; the card shows
    // the expansion queued, then the worker's steps.
    void libraryExpansionShowsOnTheProgressCard() {
        QString userId;
        std::unique_ptr<StartedApp> app = startSignedInOwner(&userId);
        QVERIFY(app);
        QTRY_VERIFY_WITH_TIMEOUT(ownerShellOf(*app), kSettleMs);
        HomeShell* shell = ownerShellOf(*app);
        QTRY_VERIFY_WITH_TIMEOUT(app->appState->isLoaded(), kSettleMs);
        const QString deckId = QStringLiteral("shell-deck-%1-%2").arg(m_accounts).arg(QCoreApplication::applicationPid());
        worker(QStringLiteral("insert into public.decks (id, topic, owner_id, visibility) values (?, 'Farm animals', ?, 'public')"),
               {deckId, userId});
        DeckDraft deck;
        deck.topic = QStringLiteral("Farm animals");
        deck.difficulty = QStringLiteral("Beginner");
        deck.category = QStringLiteral("Languages > Spanish > Vocabulary");
        deck.language = QStringLiteral("Spanish");
        deck.answerLanguage = QStringLiteral("English");
        deck.generationSettings = DeckGenerationSettings{.cardCount = 4};
        deck.ownerId = userId;
        deck.visibility = DeckVisibility::Public;
        deck.remoteId = deckId;
        deck.generatedAt = Timestamp::fromMicros(1'690'000'000'000'000, false);
        FlashcardDraft card;
        card.id = deckId + QStringLiteral("-1");
        card.question = QStringLiteral("la vaca");
        card.answer = QStringLiteral("the cow");
        deck.cards = {card};
        QCOMPARE(app->appState->addRemoteDecks({deck}), 1);

        shell->navigateTo(HomeDestination::library);
        shell->flushRefresh();
        QTRY_VERIFY(shell->findChild<LibraryScreen*>());
        LibraryScreen* library = shell->findChild<LibraryScreen*>();
        QVERIFY(!shell->progressCard()->isVisible());
        const DeckLibraryItem item = app->appState->decks().first();
        QCOMPARE(item.remoteId.value_or(QString()), deckId);
        detach(library->quickExpandDeck(item), "expansion from the test");
        QTRY_VERIFY_WITH_TIMEOUT(library->isExpanding(), kSettleMs);
        QTRY_VERIFY_WITH_TIMEOUT(!library->isExpanding(), kSettleMs);
        const QString id = newestJob(userId);
        QVERIFY(!id.isEmpty());
        QCOMPARE(worker(QStringLiteral("select deck_id from public.generation_jobs where id = ?"), {id}).toString(), deckId);
        QTRY_COMPARE_WITH_TIMEOUT(cardHeadline(shell), QStringLiteral("Queued • Backend • Farm animals (expand)"), kSettleMs);
        workJobAndFollowTheCard(shell, id, QStringLiteral("Farm animals (expand)"));
    }
};

TIVORN_TEST_MAIN(TestShellJobsScreens)
#include "test_shell_jobs_screens.moc"
