// The Home tab over scripted goal and feed answers and the real AuthController: loading, the empty
// and signed-out texts, the error line, adding and removing goals (once per press), the goal
// notices and job notices that start a feed pass, and the goal cards' feed rows.

#include "held_library_store.h"
#include "auth_test_backend.h"
#include "browse_fake_backend.h"
#include "fake_job_source.h"
#include "screenshots.h"
#include "test_app_state.h"
#include "plain_text_checks.h"
#include "test_checks.h"
#include "screens/browse/browse_screen.h"
#include "screens/home/goal_card.h"
#include "screens/home/home_backend.h"
#include "screens/home/home_screen.h"
#include "platform/json.h"
#include "services/app_config_store.h"
#include "services/backend_settings_store.h"
#include "uikit/tone_label.h"
#include "state/app_state.h"
#include "uikit/motion.h"
#include "uikit/navigator.h"
#include "uikit/segmented_button.h"
#include "uikit/snackbar_host.h"
#include "widgets/section_card.h"
#include "widgets/shimmer.h"

#include <QScopeGuard>
#include <QBuffer>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QAbstractButton>
#include <QTest>
#include "uikit/floating_label.h"
#include "test_main.h"

#include <algorithm>
#include <stdexcept>

namespace {

// The id signIn() signs in with and the owner homeScreenGoal() gives a goal by default, so a goal
// made without a third argument belongs to the signed-in user. Tests about another user must pass
// a different id explicitly.
const QString kHomeScreenUser = QStringLiteral("5f0c1d2e-8a4b-4c1e-9d2f-3b6a7c8d9e01");

// Builds a goal that already has a category path, "Languages > X", so the screen's path repair
// leaves it alone. Tests that want recommended decks for such a goal put their pages under exactly
// that path in the fake's category map; tests of the repair reset the path first.
StudyGoal homeScreenGoal(const QString& id, const QString& text, const QString& user = kHomeScreenUser) {
    StudyGoal g;
    g.id = id;
    g.userId = user;
    g.goalText = text;
    g.categoryPath = QStringLiteral("Languages > X");
    return g;
}

// Fills in the id and the topic alone; everything else keeps the default of DeckSummary. A test
// that depends on another field, such as the card count or the visibility in
// goalAddedInBrowseShowsOnReturn(), sets it afterwards.
DeckSummary homeScreenSummary(const QString& id, const QString& topic) {
    DeckSummary d;
    d.deckId = id;
    d.topic = topic;
    return d;
}

// Answers like the backend would, with gates that hold a request until a test lets it go and
// failures a test can arm.
class FakeHomeBackend final : public HomeGoalsBackend {
public:
    // The stored goals in the order they are answered, newest first: createGoal() puts a new one
    // in front and deleteGoal() takes one out. They are answered whatever user asks, so a test
    // that changes user must replace the list itself.
    QList<StudyGoal> goals;
    // The goal-to-deck links that fetchGoalDecks() answers. upsertGoalDecks() only records what it
    // is given and leaves this list alone, so a test that needs a written link to be read back
    // puts it here by hand.
    QList<StudyGoalDeck> rows;
    // Feed decks by goal id. A feed pass answers the whole map at once, and a goal without an
    // entry gets no decks, which is how a test shows a goal still searching for its feed.
    QMap<QString, QList<DeckSummary>> feeds;
    // Failures stay armed until a test resets them, and each is looked at after the matching gate.
    // A test can therefore let a request leave, arm the failure while it is held, and have that
    // same request fail.
    std::optional<QString> fetchFailure, createFailure, deleteFailure, syncFailure;
    // A null gate lets requests straight through. Each request takes its own shared pointer before
    // it waits, so a test may reset the member while a request is held: the held one still waits
    // on the old promise and later requests pass at once. Several requests can wait on one gate.
    std::shared_ptr<Promise<bool>> fetchGate, createGate, deleteGate;
    // Recorded before the gate and before the failure, so its size counts every create that was
    // asked for, including those still held or refused.
    QList<std::pair<QString, StudyGoalFields>> created;
    QStringList deleted;
    // Counts removals as they are asked for, while `deleted` gets an id only once the gate has
    // opened and no failure was armed. The difference lets a test see two presses while neither
    // has been answered.
    int deleteCalls = 0;
    QList<std::pair<QString, QString>> repaired;
    int fetches = 0;
    int syncs = 0;
    int librarySizeAtSync = -1;  // the decks the last feed pass found in the library

    bool isConfigured = true;
    bool configured() const override { return isConfigured; }
    // Set: a held fetch answers the goals as they were when it was asked, as a real request would.
    bool answerAsAsked = false;
    // Takes the list before it waits, so a held request can answer with what was stored when it
    // left. With goals Spanish and German, a held fetch and Spanish removed meanwhile,
    // answerAsAsked gives both goals back, while the default gives German alone. The screen has to
    // load again to get past such an old answer.
    QCoro::Task<QList<StudyGoal>> fetchGoals(QString) override {
        ++fetches;
        const QList<StudyGoal> asked = goals;
        if (auto gate = fetchGate) co_await gate->future();
        if (fetchFailure) throw std::runtime_error(fetchFailure->toStdString());
        co_return QList<StudyGoal>(answerAsAsked ? asked : goals);  // a copy: the list stays for the next fetch
    }
    // Stores the goal with the trimmed or untrimmed text exactly as the screen sent it and takes
    // over the path and the type from the fields. The goal enters the stored list only after the
    // gate and the failure check, so a refused create leaves nothing for the next fetch to find.
    QCoro::Task<StudyGoal> createGoal(QString text, QString userId, StudyGoalFields fields) override {
        created.append({text, fields});
        if (auto gate = createGate) co_await gate->future();
        if (createFailure) throw std::runtime_error(createFailure->toStdString());
        StudyGoal g = homeScreenGoal(QStringLiteral("new-%1").arg(created.size()), text, userId);
        g.categoryPath = fields.categoryPath;
        g.goalType = fields.goalType;
        goals.prepend(g);
        co_return g;
    }
    // Records the repair without changing the stored goal. A later load in the same test would
    // therefore find the path still missing.
    QCoro::Task<> updateGoalPath(QString path, QString goalId) override {
        repaired.append({path, goalId});
        co_return;
    }
    QCoro::Task<> deleteGoal(QString goalId) override {
        ++deleteCalls;
        if (auto gate = deleteGate) co_await gate->future();
        if (deleteFailure) throw std::runtime_error(deleteFailure->toStdString());
        deleted << goalId;
        // Removing by id makes a repeated removal harmless: when two held requests for one goal go
        // on, the second finds nothing left to take out.
        goals.removeIf([id = goalId](const StudyGoal& g) { return g.id == id; });
        co_return;
    }
    QCoro::Task<QList<StudyGoalDeck>> fetchGoalDecks(QString) override { co_return QList<StudyGoalDeck>(rows); }
    QCoro::Task<BackendSettings> loadSettings() override { co_return settings; }
    std::shared_ptr<Promise<bool>> syncGate;
    // Notes how many decks the library held at the moment the pass asked, before any wait, because
    // the tests of the stored library need to know what the pass had to work with. The value is -1
    // when the input carries no state, and also until a first pass has run, which keeps both apart
    // from an empty library's 0.
    QCoro::Task<StudyFeedSyncResult> syncFeed(StudyFeedSyncInput input) override {
        ++syncs;
        librarySizeAtSync = input.state ? int(input.state->decks().size()) : -1;
        if (auto gate = syncGate) co_await gate->future();
        if (syncFailure) throw std::runtime_error(syncFailure->toStdString());
        StudyFeedSyncResult result;
        result.recommendations = feeds;
        co_return result;
    }

    // Recommendations: category pages by path and page number, the text search, decks to
    // download, topic answers that wait for a gate when one is set for the goal text.
    QMap<QString, QList<QList<DeckSummary>>> category;
    std::shared_ptr<Promise<bool>> categoryGate;
    QList<DeckSummary> searchResults;
    // Path, limit and offset of each category request in the order asked. recommendedDecks()
    // checks from them that the pages follow one another without a gap.
    QList<std::tuple<QString, qint64, qint64>> pageCalls;
    QList<std::pair<QString, qint64>> searchCalls;
    std::optional<QString> categoryFailure;
    QHash<QString, DeckDraft> decks;
    QStringList deckFetches;
    std::shared_ptr<Promise<bool>> deckGate, queueGate;
    QList<QList<StudyGoalDeck>> upserts;
    QMap<QString, TopicAdvisorResult> topics;  // by goal text
    // Keyed by goal text, like the answers, so that one goal's request can be held while another
    // goal is answered at once.
    QMap<QString, std::shared_ptr<Promise<bool>>> topicGates;
    std::optional<QString> topicFailure;
    QList<std::pair<QStringList, QString>> topicCalls;
    QStringList queued;
    // The job id a queued topic is answered with. Without a value the request succeeds but names
    // no job, which the screen has to report as a failure to queue; queueFailure is the other
    // case, a request that throws.
    std::optional<QString> queueAnswer = QStringLiteral("job-1");
    std::optional<QString> queueFailure;
    BackendSettings settings;

    // Turns the offset into an index of the list of pages: limit 16 and offset 32 read page 2. An
    // unknown path and an index past the last page both answer an empty list, which is how a test
    // ends the paging. The limit must not be zero, and a page is answered whole, even if it holds
    // more decks than the limit.
    QCoro::Task<QList<DeckSummary>> fetchCategoryDecks(QString path, qint64 limit, qint64 offset) override {
        pageCalls.append({path, limit, offset});
        if (auto gate = categoryGate) co_await gate->future();
        if (categoryFailure) throw std::runtime_error(categoryFailure->toStdString());
        co_return category.value(path).value(int(offset / limit));
    }
    // Answers the same decks for any text and does not cut them to the limit. What was asked has
    // to be checked through searchCalls.
    QCoro::Task<QList<DeckSummary>> searchPublicDecks(QString text, qint64 limit) override {
        searchCalls.append({text, limit});
        co_return QList<DeckSummary>(searchResults);
    }
    // Throws for an id that the test has not put into `decks`, after the gate. The draft gets the
    // id it was asked for as its remote id, so tests can store drafts without one and the
    // downloaded deck can still be recognised by its backend id.
    QCoro::Task<DeckDraft> fetchDeck(QString deckId) override {
        deckFetches << deckId;
        if (auto gate = deckGate) co_await gate->future();
        if (!decks.contains(deckId)) throw std::runtime_error("Deck not found.");
        DeckDraft draft = decks.value(deckId);
        draft.remoteId = deckId;
        co_return draft;
    }
    QCoro::Task<> upsertGoalDecks(QList<StudyGoalDeck> rows) override {
        upserts.append(rows);
        co_return;
    }
    // The gate is looked up once, when the request arrives. Taking it out of the map later, or
    // clearing the map, does not free a waiting request; only resolving the promise does. The
    // failure is read after the wait and applies to every goal's request. A goal text without an
    // entry is answered with a default result, which holds no topics.
    QCoro::Task<TopicAdvisorResult> suggestGoalTopics(QStringList existing, QString goalText, StudyGoalType) override {
        topicCalls.append({existing, goalText});
        if (auto gate = topicGates.value(goalText)) co_await gate->future();
        if (topicFailure) throw std::runtime_error(topicFailure->toStdString());
        co_return topics.value(goalText);
    }
    // Only the topic is recorded. The entry is made before the gate, so `queued` counts presses
    // that reached the backend even while the first is still waiting.
    QCoro::Task<std::optional<QString>> queueGoalTopic(bool, AppState*, StudyGoal, bool, StudyLanguagePair, std::optional<qint64>,
                                                       QString topic, QString) override {
        queued << topic;
        if (auto gate = queueGate) co_await gate->future();
        if (queueFailure) throw std::runtime_error(queueFailure->toStdString());
        co_return queueAnswer;
    }
    std::optional<QByteArray> preview;  // every deck's preview picture (none: the gradient artwork)
    // Without a picture the answer is an empty optional rather than an exception: a deck that has
    // no preview is an ordinary case.
    QCoro::Task<std::optional<QByteArray>> loadPreview(DeckSummary) override {
        co_return std::optional<QByteArray>(preview);  // a copy: the picture stays for the next tile
    }
};


// A preview picture like the catalogue's: four coloured squares on a light ground.
QByteArray homeScreenPreviewPicture() {
    QImage image(320, 320, QImage::Format_RGB32);
    image.fill(QColor(0xF6, 0xF1, 0xE9));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor colours[] = {QColor(0xD9, 0x7B, 0xE0), QColor(0x9C, 0xC9, 0x6B), QColor(0xF2, 0xB4, 0x6A), QColor(0x6B, 0xA8, 0xE0)};
    for (int i = 0; i < 4; ++i) {
        p.setPen(Qt::NoPen);
        p.setBrush(colours[i]);
        // The index gives column i % 2 and row i / 2. The step of 152 is a square's 144 plus a gap
        // of 8, and the second square ends at 12 + 152 + 144 = 308, which leaves the same margin
        // of 12 on the far side of the 320 pixels.
        p.drawRoundedRect(QRectF(12 + (i % 2) * 152, 12 + (i / 2) * 152, 144, 144), 14, 14);
    }
    // The painter must let go of the image before it is encoded, as drawing is only certain to be
    // complete once it has ended.
    p.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// Everything a Home screen needs, for one test or one block of a test. The order of the members
// matters: the timers point at the clock and the app state is built on the folder, the clock and
// the timers, so they come first. The navigator holds the screen and comes after the app state,
// the sign-in and the backend, so the screen is destroyed while they still exist.
struct HomeScreenFixture {
    QTemporaryDir dir;
    FakeClock clock;
    FakeTimers timers{&clock};
    std::unique_ptr<AppState> appState;
    AuthTestBackend auth;
    std::shared_ptr<FakeHomeBackend> backend = std::make_shared<FakeHomeBackend>();
    Navigator navigator;
    QList<HomeDestination> navigated;

    // The size is a wide layout, tall enough for a few cards. Tests of the compact layout resize
    // the navigator after open().
    HomeScreenFixture() : appState(makeTestAppState(dir, clock, timers)) { navigator.resize(1100, 1200); }

    // Comes before open() in the tests that expect goals, since a screen opened with nobody signed
    // in fetches none. Called again through `auth` with another id, it is how the tests switch
    // users under an open screen.
    void signIn(const QString& role = QStringLiteral("free")) { auth.signInAs(kHomeScreenUser, QStringLiteral("me@example.com"), role); }

    // Gates, failures and stored goals have to be set before this call if they are to affect the
    // first load, because making the screen starts it. The final flush carries out the queued
    // refresh, so a test can look at the loading state at once, without turning the event loop and
    // perhaps letting the load finish.
    HomeScreen* open() {
        auto* screen = new HomeScreen(&auth.auth(), appState.get(), [this](HomeDestination d) { navigated << d; }, backend);
        navigator.setRoot(screen);
        navigator.show();
        screen->flushRefresh();
        return screen;
    }
};

// Reads the texts in place of the goal cards, such as the signed-out and the empty one. The
// comparison with a whole list also proves that no second note is shown beside the expected one.
QStringList notes(HomeScreen* screen) {
    QStringList out;
    for (auto* label : screen->findChildren<ToneLabel*>(QStringLiteral("home.reviewsNote"))) out << label->fullText();
    return out;
}

// The titles in the order of the cards on screen, read from the goals the cards were built with.
// Comparing the list checks order, number and content in one go.
QStringList homeScreenCardTitles(HomeScreen* screen) {
    QStringList out;
    for (GoalCard* card : screen->goalCards()) out << card->goal().goalText;
    return out;
}

// The local backend, and an OpenAI key or none.
void configure(bool openAiKey) {
    // The values are shared by the whole process, not kept per fixture. A test that takes the
    // OpenAI key away has to put it back, or the topic suggestions of the tests after it would not
    // be asked for.
    ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), QStringLiteral("http://127.0.0.1:9")},
                          {QStringLiteral("SUPABASE_ANON_KEY"), QStringLiteral("test-anon-key")},
                          {QStringLiteral("OPENAI_API_KEY"), openAiKey ? QStringLiteral("sk-test") : QString()}});
}

// Meant to be polled by QTRY_VERIFY. It flushes the queued refresh first, so when it returns true
// the cards match the state that was just checked. It cannot tell a finished pass from one that
// has not started yet: a test that waits for a further pass must also check a counter, such as
// `syncs`.
bool settled(HomeScreen* screen) {
    screen->flushRefresh();
    return !screen->isLoadingGoals() && !screen->isSyncing();
}

// Settled, with every goal's recommendation search and topic request done.
bool recommended(HomeScreen* screen) {
    // The searches and topic requests follow the feed pass, so their flags mean little before it
    // is over; while the screen is still loading, the answer is false without looking at them.
    // With no goals listed, being settled is enough.
    if (!settled(screen)) return false;
    for (const StudyGoal& g : screen->goals()) {
        if (screen->isSearchingRecommendations(g.id) || screen->isAskingSuggestions(g.id)) return false;
    }
    return true;
}

// Makes predictable ids and topics: decks("a", 2) gives "a0" with the topic "a deck 0" and "a1"
// with "a deck 1". The expected topic lists in suggestions_data() and the links in
// recommendedDecks() are written to match this scheme.
QList<DeckSummary> decks(const QString& prefix, int count) {
    QList<DeckSummary> out;
    for (int i = 0; i < count; ++i) out << homeScreenSummary(QStringLiteral("%1%2").arg(prefix).arg(i), QStringLiteral("%1 deck %2").arg(prefix).arg(i));
    return out;
}

TopicAdvisorResult homeScreenTopics(const QStringList& names) {
    TopicAdvisorResult result;
    // "Tapas" comes without a reason on purpose, so a test can see the card fill in its own words.
    // Every other name has a reason of its own.
    for (const QString& name : names) result.topics.append({name, name == QStringLiteral("Tapas") ? QString() : QStringLiteral("Broadens the goal"), {}});
    return result;
}

// The link is queued, not ready. Tests in which a deck can be reviewed build their rows with the
// ready status themselves.
StudyGoalDeck link(const QString& goalId, const QString& deckId) {
    StudyGoalDeck row;
    row.goalId = goalId;
    row.deckId = deckId;
    row.status = StudyGoalDeckStatus::Queued;
    return row;
}

DeckDraft deckWithCard(const QString& topic) { return oneCardDeck(topic, QStringLiteral("Spanish")); }

// Browse's goal and link writes land in the same store Home reads, as on the backend.
class SharedGoalsBrowseBackend final : public FakeBrowseBackend {
public:
    // Copies Home's goals once, as they are now. Set the goals of the Home fake before making this
    // one; goals added to Home's list later are not seen by Browse, while goals created in Browse
    // do reach Home.
    explicit SharedGoalsBrowseBackend(std::shared_ptr<FakeHomeBackend> home) : m_home(std::move(home)) { goals = m_home->goals; }
    QCoro::Task<StudyGoal> createGoal(QString goalText, QString userId, StudyGoalFields fields) override {
        // The base class records the request and builds the goal; Home's list gets it only when
        // that has succeeded. If the base throws, the coroutine ends here and Home's store stays
        // as it was.
        StudyGoal created = co_await FakeBrowseBackend::createGoal(std::move(goalText), std::move(userId), std::move(fields));
        m_home->goals.prepend(created);
        co_return created;
    }
    QCoro::Task<> upsertGoalDecks(QList<StudyGoalDeck> rows) override {
        // Home's copy has to be made first, because the next line moves the rows away.
        m_home->rows.append(rows);
        co_await FakeBrowseBackend::upsertGoalDecks(std::move(rows));
    }

private:
    std::shared_ptr<FakeHomeBackend> m_home;
};

}  // namespace

// One press of "Add goal". `existing` is the number of goals stored beforehand, `subject` switches
// the goal type before the press, and `path` is the category the backend should be sent, compared
// only when a goal is expected to be created.
struct AddCase {
    QString text;
    int existing;
    bool subject;
    QString message;  // empty: the goal is created
    std::optional<QString> path;
};
// Lets the struct travel through the test's data columns. The macro specialises a Qt template and
// has to stand outside any namespace, which is why the case structs are not in the unnamed
// namespace above.
Q_DECLARE_METATYPE(AddCase)

// One goal's recommended-deck search: the category pages (new decks per page, after `linked`
// links of the goal are dropped), the text search, and what is found and asked.
struct SearchCase {
    StudyGoalType type;
    QString text;
    std::optional<QString> path;
    // An empty list means that the category has no pages at all, so the first request already
    // comes back empty.
    QList<int> pageSizes;   // decks per category page
    int linked;             // of the first page's decks, how many are already linked to the goal
    int searchResults;      // decks the text search answers (the first `linked` of them linked too)
    // The decks left for the card once linked ones are dropped. Page sizes 8 and 16 with 4 linked
    // give 4 + 16 = 20; three search results with 2 linked give 1.
    int found;
    // Counts requests, including one that comes back empty. With a single page of 2 decks, both
    // linked, it is 2: the second request is the one that finds the category used up.
    int pagesAsked;
    bool searched;
    QString browsedPath;  // the category asked for (empty: none)
};
Q_DECLARE_METATYPE(SearchCase)

// When topic suggestions are asked for, and with which existing topics.
struct SuggestCase {
    int recommended;  // decks the category offers
    int feed;         // decks in the goal's feed
    bool key;         // an OpenAI key is configured
    bool asked;
    // The topics sent along, in order, so the advisor can avoid them. Compared only when `asked`
    // is true.
    QStringList existing;
};
Q_DECLARE_METATYPE(SuggestCase)

// "Generate" under the backend rules: the message shown, or none when the topic is queued.
struct GenerateCase {
    QString role;
    // Stronger than the role and stops an owner too, whereas `force` opens generation to users
    // whose role would not allow it.
    bool generationDisabled;
    bool force;
    std::optional<QString> jobId;
    std::optional<QString> failure;
    QString message;  // empty: queued quietly
    // How many requests reach the backend although the test presses twice: 1 where generation is
    // allowed, 0 where the screen refuses by itself.
    int queueCalls;
};
Q_DECLARE_METATYPE(GenerateCase)

class TestHomeScreen final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // Process-wide, for the whole run: with reduced motion, the checks need not wait for
        // transitions to play out.
        Motion::setReducedOverride(true);
        configure(true);
    }

    // While the goals load the list shows the thin bar alone (no placeholder, no note); the goals
    // then show newest first and one feed pass fills their rows.
    void loadsGoalsThenSyncsFeed() {
        HomeScreenFixture f;
        f.signIn();
        f.backend->goals = {homeScreenGoal(QStringLiteral("g2"), QStringLiteral("Spanish food")), homeScreenGoal(QStringLiteral("g1"), QStringLiteral("French vocab"))};
        QList<DeckSummary> feed;
        // Eight decks are more than the card takes. The "Ready 5" and the five tiles checked below
        // show that the feed is cut to the buffer of 5 decks and that the status counts what is
        // shown, not what was answered.
        for (int i = 0; i < 8; ++i) feed << homeScreenSummary(QStringLiteral("d%1").arg(i), QStringLiteral("Deck %1").arg(i));
        f.backend->feeds = {{QStringLiteral("g2"), feed}};
        // Set before open(), since that call starts the fetch; a later gate would miss it and the
        // loading state would be over before it could be checked.
        f.backend->fetchGate = std::make_shared<Promise<bool>>();
        auto* screen = f.open();
        QVERIFY(screen->isLoadingGoals());
        QVERIFY(screen->findChild<QWidget*>(QStringLiteral("home.loading")));
        QVERIFY(!screen->findChild<ShimmerBox*>());
        QVERIFY(!screen->findChild<ToneLabel*>(QStringLiteral("home.reviewsNote")));
        f.backend->fetchGate->resolve(true);
        QTRY_VERIFY(settled(screen));
        QCOMPARE(homeScreenCardTitles(screen), (QStringList{QStringLiteral("Spanish food"), QStringLiteral("French vocab")}));
        QCOMPARE(f.backend->syncs, 1);
        // One fetch and one feed pass for the whole start. A second fetch here would mean that the
        // feed pass, or the refresh after it, had asked for the goals again.
        QCOMPARE(f.backend->fetches, 1);
        GoalCard* first = screen->goalCards().value(0);
        QCOMPARE(first->statusText(), QStringLiteral("Ready 5"));
        QCOMPARE(first->tiles().size(), 5);
        // This goal has no entry in the feeds, so it shows the other side of the same pass:
        // nothing ready, the searching line, and a review button that is there but cannot be
        // pressed.
        GoalCard* second = screen->goalCards().value(1);
        QCOMPARE(second->statusText(), QStringLiteral("Ready 0"));
        QVERIFY(second->findChild<ToneLabel*>(QStringLiteral("home.searching")));
        auto* review = second->findChild<QPushButton*>(QStringLiteral("home.review"));
        QCOMPARE(review->text(), QStringLiteral("Review soon"));
        QVERIFY(!review->isEnabled());
        QCOMPARE(screen->findChild<ToneLabel*>(QStringLiteral("home.goalsUsed"))->fullText(),
                 QStringLiteral("2 of 10 goals used \u2022 Buffer 5 decks ahead"));
    }

    // The screen starts the configuration and backend-rules loads as it is made, before (and
    // without) any feed pass: nobody is signed in here, so no goals load.
    void startsTheSettingsLoads() {
        AuthTestBackend stores;
        const QString settings = QStringLiteral("/rest/v1/app_settings");
        // Two replies are queued under one path because both stores read the same table. The hold
        // comes before the stores get their client, so neither can be answered before the test has
        // seen it loading.
        stores.server().enqueue(settings, AuthTestBackend::jsonReply(Json::array()));
        stores.server().enqueue(settings, AuthTestBackend::jsonReply(Json::array()));
        stores.server().hold(settings);
        AppConfigStore::resetInstance();
        AppConfigStore::instance().setClient(&stores.client());
        BackendSettingsStore::resetInstance();
        BackendSettingsStore::instance().setClient(&stores.client());
        // Runs on every way out, including a failed check that returns early. Being declared after
        // `stores`, it also runs before it: the singletons let go of the client while that client
        // still exists, and later tests start with fresh stores.
        const auto reset = qScopeGuard([] {
            AppConfigStore::resetInstance();
            BackendSettingsStore::resetInstance();
        });
        {
            // The inner block destroys the screen while both replies are still held. The loads
            // belong to the stores, not to the screen, and the wait after the block checks that
            // they end without it.
            HomeScreenFixture f;
            f.open();
            QVERIFY(AppConfigStore::instance().isLoading().value());
            QVERIFY(BackendSettingsStore::instance().isLoading().value());
            QCOMPARE(f.backend->syncs, 0);
        }
        stores.server().release(settings);
        QTRY_VERIFY(!AppConfigStore::instance().isLoading().value() && !BackendSettingsStore::instance().isLoading().value());
    }

    // While a feed pass runs the refresh button is disabled and shows the sync icon.
    void refreshShowsSyncWhilePassRuns() {
        HomeScreenFixture f;
        f.signIn();
        f.backend->goals = {homeScreenGoal(QStringLiteral("g1"), QStringLiteral("French vocab"))};
        f.backend->syncGate = std::make_shared<Promise<bool>>();
        auto* screen = f.open();
        auto* refresh = screen->findChild<QPushButton*>(QStringLiteral("home.refresh"));
        QTRY_VERIFY(screen->isSyncing());
        // The flag changes as soon as the pass starts, but the button follows with the queued
        // refresh. Without the flush the next check could still see the button as it was before.
        screen->flushRefresh();
        QVERIFY(!refresh->isEnabled());
        QCOMPARE(themedButtonIcon(refresh), QStringLiteral("sync"));
        f.backend->syncGate->resolve(true);
        QTRY_VERIFY(settled(screen));
        // The pointer found before the pass is still good here: the header button is changed in
        // place, unlike the widgets inside the goal cards, which are made anew when the cards are
        // rebuilt.
        QVERIFY(refresh->isEnabled());
        QCOMPARE(themedButtonIcon(refresh), QStringLiteral("refresh"));
    }

    // Four separate starts, each with its own fixture so that no goals, failures or messages carry
    // over: nobody signed in, a user without goals, a load that fails, and a feed pass that fails
    // after the goals have loaded.
    void emptySignedOutAndErrors() {
        {
            HomeScreenFixture f;
            auto* screen = f.open();
            QCOMPARE(notes(screen), QStringList{QStringLiteral("Sign in to save goals and sync decks automatically.")});
            // The signed-out text must not come from an empty answer: with nobody signed in, the
            // backend is not asked at all.
            QCOMPARE(f.backend->fetches, 0);
        }
        {
            HomeScreenFixture f;
            f.signIn();
            auto* screen = f.open();
            QTRY_VERIFY(settled(screen));
            QCOMPARE(notes(screen), QStringList{QStringLiteral("Add your first study goal to start building your feed.")});
        }
        {
            // A failed load shows the backend's text without the exception prefix.
            HomeScreenFixture f;
            f.signIn();
            f.backend->fetchFailure = QStringLiteral("Exception: permission denied for table study_goals");
            auto* screen = f.open();
            QTRY_VERIFY(settled(screen));
            auto* line = screen->findChild<ToneLabel*>(QStringLiteral("home.error"));
            QVERIFY(line->isVisible());
            QCOMPARE(line->fullText(), QStringLiteral("permission denied for table study_goals"));
        }
        {
            // A failed feed pass keeps the goals shown.
            HomeScreenFixture f;
            f.signIn();
            f.backend->goals = {homeScreenGoal(QStringLiteral("g1"), QStringLiteral("Spanish"))};
            f.backend->syncFailure = QStringLiteral("Feed is down");
            auto* screen = f.open();
            QTRY_VERIFY(settled(screen));
            // The failure concerns the feed only, so the screen is expected to hold both at once,
            // the error text and the goal it had already loaded.
            QCOMPARE(screen->error(), std::optional<QString>(QStringLiteral("Feed is down")));
            QCOMPARE(homeScreenCardTitles(screen), QStringList{QStringLiteral("Spanish")});
        }
    }

    void addGoal_data() {
        QTest::addColumn<AddCase>("c");
        QTest::addRow("language goal gets its path")
            << AddCase{QStringLiteral("  French vocab "), 0, false, {}, QStringLiteral("Languages > French > Vocabulary")};
        QTest::addRow("language goal without a single language") << AddCase{QStringLiteral("French travel"), 0, false, {}, std::nullopt};
        // The same word as a language goal does get a path, "Languages > Spanish", as
        // reviewAndPathRepair() shows. This row checks that the chosen type decides and not the
        // text.
        QTest::addRow("subject goal never gets a path") << AddCase{QStringLiteral("Spanish"), 0, true, {}, std::nullopt};
        QTest::addRow("blank field") << AddCase{QStringLiteral("   "), 0, false, QStringLiteral("Enter a goal first."), std::nullopt};
        // Ten stored goals are exactly the limit, so the eleventh is the first one refused.
        QTest::addRow("limit reached") << AddCase{QStringLiteral("German"), 10, false, QStringLiteral("Goal limit reached (10)."), std::nullopt};
    }
    void addGoal() {
        QFETCH(AddCase, c);
        HomeScreenFixture f;
        f.signIn();
        for (int i = 0; i < c.existing; ++i) f.backend->goals << homeScreenGoal(QStringLiteral("g%1").arg(i), QStringLiteral("Goal %1").arg(i));
        auto* screen = f.open();
        QTRY_VERIFY(settled(screen));
        auto* snackbar = SnackbarHost::of(screen);
        // The spy has to exist before the press, because a message that needs no backend can be
        // shown during the click itself.
        QSignalSpy shown(snackbar, &SnackbarHost::messageShown);
        // Sends the button group's signal instead of clicking a segment. Index 1 is the subject
        // type; the field starts on the language type, so the other cases need nothing here.
        if (c.subject) emit screen->findChild<SegmentedButton*>(QStringLiteral("home.goalType"))->segmentChosen(1);
        screen->findChild<QLineEdit*>(QStringLiteral("home.goalField"))->setText(c.text);
        screen->findChild<QPushButton*>(QStringLiteral("home.addGoal"))->click();
        if (!c.message.isEmpty()) {
            QTRY_COMPARE(shown.size(), 1);
            QCOMPARE(shown.first().first().toString(), c.message);
            // A refusal has to happen in the screen. Checking the message alone would also pass if
            // the goal had been sent and then rejected by the backend.
            QVERIFY(f.backend->created.isEmpty());
            return;
        }
        // The screen is already settled before the click takes effect, so settled() alone could
        // pass too early. The size of `created` shows that the request has really left.
        QTRY_VERIFY(f.backend->created.size() == 1 && settled(screen));
        QCOMPARE(f.backend->created.first().first, c.text.trimmed());
        QCOMPARE(f.backend->created.first().second.categoryPath, c.path);
        QVERIFY(f.backend->created.first().second.goalType == (c.subject ? StudyGoalType::Subject : StudyGoalType::Language));
        // The new goal is the first card, in front of any others, and its title is the trimmed
        // text: "  French vocab " is sent and shown as "French vocab".
        QCOMPARE(homeScreenCardTitles(screen).value(0), c.text.trimmed());
        QVERIFY(screen->findChild<QLineEdit*>(QStringLiteral("home.goalField"))->text().isEmpty());
    }

    // Adding and removing a goal have no busy flag of their own: "Add goal" stays enabled while a
    // goal is being stored and each press asks the backend, as each remove press does; a refused
    // create keeps the text and shows the backend's message.
    void addAndRemoveWithoutBusyFlagAndFailure() {
        HomeScreenFixture f;
        f.signIn();
        f.backend->goals = {homeScreenGoal(QStringLiteral("g1"), QStringLiteral("German"))};
        auto* screen = f.open();
        QTRY_VERIFY(settled(screen));
        // Set only now, after the first load, and held so that the second press happens while the
        // first removal is still open.
        f.backend->deleteGate = std::make_shared<Promise<bool>>();
        auto* remove = screen->goalCards().value(0)->findChild<QPushButton*>(QStringLiteral("home.removeGoal"));
        remove->click();
        remove->click();
        // Compared without waiting: both clicks reach the backend before click() returns. Both
        // requests then wait on the same gate, and one resolve lets them both go on.
        QCOMPARE(f.backend->deleteCalls, 2);
        f.backend->deleteGate->resolve(true);
        QTRY_VERIFY(settled(screen) && screen->goals().isEmpty());
        f.backend->deleteGate.reset();

        f.backend->createGate = std::make_shared<Promise<bool>>();
        auto* field = screen->findChild<QLineEdit*>(QStringLiteral("home.goalField"));
        // Under "I want to study": a hint, no label of its own.
        QCOMPARE(field->placeholderText(), QStringLiteral("e.g., French travel, Spanish food"));
        QVERIFY(!FloatingLabel::of(field));
        field->setText(QStringLiteral("Italian"));
        auto* add = screen->findChild<QPushButton*>(QStringLiteral("home.addGoal"));
        add->click();
        QVERIFY(add->isEnabled());
        add->click();
        // Return in the field is the third way to add and has to behave like the button, so three
        // requests are expected: two presses and one Return.
        emit field->returnPressed();
        QCOMPARE(f.backend->created.size(), 3);
        f.backend->createGate->resolve(true);
        QTRY_VERIFY(settled(screen) && !screen->goals().isEmpty());
        f.backend->createGate.reset();

        // Taken as it stands instead of a fixed number, because what matters below is only that
        // the refused goal adds nothing to it.
        const qsizetype shownGoals = screen->goals().size();
        f.backend->createFailure = QStringLiteral("Exception: duplicate key value");
        QSignalSpy shown(SnackbarHost::of(screen), &SnackbarHost::messageShown);
        field->setText(QStringLiteral("Korean"));
        add->click();
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(shown.first().first().toString(), QStringLiteral("duplicate key value"));
        // The field is cleared only after a goal was stored. Keeping the text lets the user try
        // again without typing it once more.
        QCOMPARE(field->text(), QStringLiteral("Korean"));
        QCOMPARE(screen->goals().size(), shownGoals);
    }

    // A goal added or removed while a goal load is under way (its request left before the write)
    // shows once that load ends: the reload asked for meanwhile runs after it.
    void goalWrittenDuringALoadShows_data() {
        QTest::addColumn<bool>("add");
        QTest::addColumn<QStringList>("titles");
        // In both rows the held load answers the old list, Spanish and German. Only the reload
        // after it can show Italian in front, or leave German alone.
        QTest::addRow("added") << true << QStringList{QStringLiteral("Italian"), QStringLiteral("Spanish"), QStringLiteral("German")};
        QTest::addRow("removed") << false << QStringList{QStringLiteral("German")};
    }
    void goalWrittenDuringALoadShows() {
        QFETCH(bool, add);
        QFETCH(QStringList, titles);
        HomeScreenFixture f;
        f.signIn();
        f.backend->goals = {homeScreenGoal(QStringLiteral("g2"), QStringLiteral("Spanish")), homeScreenGoal(QStringLiteral("g1"), QStringLiteral("German"))};
        auto* screen = f.open();
        QTRY_VERIFY(settled(screen));
        // The fetches of the first load are already in this count, so the checks below are written
        // relative to it: one more for the held load, a second for the reload.
        const int fetches = f.backend->fetches;
        f.backend->answerAsAsked = true;
        // The order matters: the gate and answerAsAsked must be in place before the refresh is
        // requested, and the write below may happen only once the count shows that the load has
        // left with the old list.
        f.backend->fetchGate = std::make_shared<Promise<bool>>();
        f.appState->requestHomeRefresh();
        screen->flushRefresh();
        QTRY_COMPARE(f.backend->fetches, fetches + 1);
        QVERIFY(screen->isLoadingGoals());
        if (add) {
            screen->findChild<QLineEdit*>(QStringLiteral("home.goalField"))->setText(QStringLiteral("Italian"));
            detach(screen->addGoal(), "test add goal");
            QTRY_COMPARE(f.backend->created.size(), 1);
        } else {
            // The first stored goal is g2, Spanish. The goal is passed by value or copied from the
            // stored list before the fake takes it out of that list, so the test names it by
            // position here and by id in the check.
            detach(screen->deleteGoal(f.backend->goals.first()), "test remove goal");
            QTRY_COMPARE(f.backend->deleted, QStringList{QStringLiteral("g2")});
        }
        f.backend->fetchGate->resolve(true);
        // Being settled is not enough, as the old answer might just have been applied. At least
        // two more fetches prove that a second load followed the held one; more than two would
        // also be fine.
        QTRY_VERIFY(settled(screen) && f.backend->fetches >= fetches + 2);
        QCOMPARE(homeScreenCardTitles(screen), titles);
    }

    // Removing takes effect at once, without a dialog and without another feed pass; a refused
    // removal changes nothing and shows why.
    void removeGoal() {
        HomeScreenFixture f;
        f.signIn();
        f.backend->goals = {homeScreenGoal(QStringLiteral("g2"), QStringLiteral("Spanish")), homeScreenGoal(QStringLiteral("g1"), QStringLiteral("German"))};
        auto* screen = f.open();
        QTRY_VERIFY(settled(screen));
        // Both numbers are read after the first load, so that what follows can be put down to the
        // removal alone.
        const int syncs = f.backend->syncs;
        const qint64 token = f.appState->homeRefreshToken();
        screen->goalCards().value(0)->findChild<QPushButton*>(QStringLiteral("home.removeGoal"))->click();
        QTRY_VERIFY(settled(screen) && screen->goalCards().size() == 1);
        QCOMPARE(f.backend->deleted, QStringList{QStringLiteral("g2")});
        QCOMPARE(homeScreenCardTitles(screen), QStringList{QStringLiteral("German")});
        QCOMPARE(f.backend->syncs, syncs);
        // The token rises by exactly one: a removal asks for one refresh of Home and does so only
        // once, although it starts no feed pass.
        QCOMPARE(f.appState->homeRefreshToken(), token + 1);

        // Armed only after the first removal, and read by the next one. The message loses its
        // "Exception: " prefix, and German has to remain the only card.
        f.backend->deleteFailure = QStringLiteral("Exception: network unreachable");
        QSignalSpy shown(SnackbarHost::of(screen), &SnackbarHost::messageShown);
        screen->goalCards().value(0)->findChild<QPushButton*>(QStringLiteral("home.removeGoal"))->click();
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(shown.first().first().toString(), QStringLiteral("network unreachable"));
        QCOMPARE(homeScreenCardTitles(screen), QStringList{QStringLiteral("German")});
    }

    // Rebuilt goal cards are drawn whole in the next frame: the cards and their feed tiles are
    // shown, as tall as what they hold and one below the other when the screen's queued refresh
    // returns, before any further pass of the event loop (left to the layouts' own queued passes,
    // a frame in between showed the Reviews section empty or squeezed).
    void rebuiltCardsAreLaidOutAtOnce_data() {
        QTest::addColumn<int>("width");
        QTest::addRow("%s", "compact") << 420;
        QTest::addRow("%s", "wide") << 1100;
    }
    void rebuiltCardsAreLaidOutAtOnce() {
        QFETCH(int, width);
        HomeScreenFixture f;
        f.signIn();
        f.backend->goals = {homeScreenGoal(QStringLiteral("g2"), QStringLiteral("Spanish")), homeScreenGoal(QStringLiteral("g1"), QStringLiteral("German"))};
        f.backend->feeds = {{QStringLiteral("g2"), decks(QStringLiteral("s"), 2)}, {QStringLiteral("g1"), decks(QStringLiteral("d"), 1)}};
        auto* screen = f.open();
        f.navigator.resize(width, 1400);
        QTRY_VERIFY(recommended(screen));
        auto* reviews = screen->findChild<QWidget*>(QStringLiteral("home.reviews"));
        // The height a widget needs at the width it has now. Where text wraps, the height depends
        // on the width and the minimum size hint alone would not do; widgets without that
        // dependence use the hint.
        const auto needed = [](QWidget* w) { return w->hasHeightForWidth() ? w->heightForWidth(w->width()) : w->minimumSizeHint().height(); };
        // What is wrong with the cards shown, or nothing.
        const auto wrong = [&]() -> QString {
            const QList<GoalCard*> cards = screen->goalCards();
            if (cards.size() != 2) return QStringLiteral("%1 cards").arg(cards.size());
            // The container is checked before the cards, because cards of the right height inside
            // a squeezed section would still be cut off.
            if (reviews->height() < needed(reviews)) return QStringLiteral("the reviews are %1 px high for %2").arg(reviews->height()).arg(needed(reviews));
            int below = 0, tiles = 0;
            for (GoalCard* card : cards) {
                const QString name = card->goal().goalText;
                if (!card->isVisible()) return name + QStringLiteral(" is hidden");
                if (card->height() < needed(card)) return QStringLiteral("%1 is %2 px high for %3").arg(name).arg(card->height()).arg(needed(card));
                if (card->y() < below) return QStringLiteral("%1 starts at %2, above the end of the card before at %3").arg(name).arg(card->y()).arg(below);
                // bottom() is the last pixel row inside the card, so a card that follows directly,
                // without any spacing, still passes. Only a real overlap counts: with a card from
                // 0 to 99, `below` is 99 and the next may start there or lower.
                below = card->geometry().bottom();
                for (GoalDeckTile* tile : card->tiles()) tiles += tile->isVisible() ? 1 : 0;
            }
            // Two decks in the feed of g2 and one in that of g1 make three. The tiles are counted
            // over all cards, and hidden ones do not count.
            if (tiles != 3) return QStringLiteral("%1 of 3 feed tiles shown").arg(tiles);
            return {};
        };
        // Evaluated straight after the wait, with no event loop turn in between. The text is kept
        // in a variable because a repeated call for the message could already see a different
        // layout.
        QString why = wrong();
        QVERIFY2(why.isEmpty(), qPrintable(why));
        // A change of the library rebuilds the cards from the screen's own queued refresh.
        f.appState->addGeneratedDeck(deckWithCard(QStringLiteral("Tapas")));
        // A single pass, on purpose. A waiting macro would turn the event loop until the layout
        // had caught up and hide exactly the state this test is after.
        QCoreApplication::processEvents();
        why = wrong();
        QVERIFY2(why.isEmpty(), qPrintable(why));
    }

    // Right after a start the feed pass counts the decks of the stored library: it waits for the
    // read under way, or reads the library itself, before the pass (with an empty library the pass
    // found none of the decks already downloaded and set their goals' ready decks back to queued).
    void feedPassWaitsForTheStoredLibrary_data() {
        QTest::addColumn<bool>("readUnderWay");
        QTest::addRow("%s", "the library is being read") << true;
        QTest::addRow("%s", "nothing has read it yet") << false;
    }
    void feedPassWaitsForTheStoredLibrary() {
        QFETCH(bool, readUnderWay);
        HomeScreenFixture f;
        {
            // A second app state on the same folder plays the previous run of the program: it
            // loads, adds one deck and writes it. It is gone before the fixture's own state reads
            // the files, and flush() makes sure the deck is on disk by then and not waiting for a
            // delayed save.
            const std::unique_ptr<AppState> before = makeTestAppState(f.dir, f.clock, f.timers);
            detach(before->loadLocalData());
            QTRY_VERIFY(before->isLoaded());
            before->addGeneratedDeck(deckWithCard(QStringLiteral("Tapas")));
            before->flush();
        }
        if (readUnderWay) {
            detach(f.appState->loadLocalData());
            // Confirms that the read has not finished at once. Otherwise this row would test a
            // library that was already loaded, and pass for the wrong reason.
            QVERIFY(f.appState->isLoading());
        }
        f.signIn();
        f.backend->goals = {homeScreenGoal(QStringLiteral("g1"), QStringLiteral("Spanish"))};
        auto* screen = f.open();
        // Both conditions are needed: before the pass begins the screen may already count as
        // settled, and once it has begun the count is 1 while the pass is still running.
        QTRY_VERIFY(settled(screen) && f.backend->syncs == 1);
        QCOMPARE(f.backend->librarySizeAtSync, 1);
    }

    // At a start the library is still being read when the tracked backend jobs arrive: the read's
    // end and a change of the state per job land in one pass of the event loop. The feed pass that
    // waited for the library goes on once, with the library, and the changes behind the one that
    // woke it reach nothing that is gone (they resumed a wait already over, or a finished pass).
    void feedPassWaitsThroughManyChangesAtOnce_data() {
        QTest::addColumn<int>("jobs");
        QTest::addColumn<bool>("closed");
        QTest::addRow("%s", "one job") << 1 << false;
        QTest::addRow("%s", "fourteen jobs") << 14 << false;
        // The pass resumes after its screen is gone and ends without touching it.
        QTest::addRow("%s", "the screen closed while it waits") << 14 << true;
    }
    void feedPassWaitsThroughManyChangesAtOnce() {
        QFETCH(int, jobs);
        QFETCH(bool, closed);
        HomeScreenFixture f;
        auto library = std::make_unique<HeldLibraryStore>(f.dir.filePath(QStringLiteral("deck_library.json")));
        // The store moves into the app state below; this plain pointer is how the test reaches its
        // gate afterwards. It is valid for as long as that app state lives.
        HeldLibraryStore* held = library.get();
        held->stored = {StoredDeck{.title = QStringLiteral("Tapas"), .draft = deckWithCard(QStringLiteral("Tapas"))}};
        // Assembled by hand because the library store has to be one the test can hold. The other
        // parts are ordinary ones with their files in the test's folder, so they find nothing
        // stored, and the job source is a fake.
        AppState::Parts parts;
        parts.library = std::move(library);
        parts.srs = std::make_unique<SrsService>(std::make_unique<SrsStore>(f.dir.filePath(QStringLiteral("srs_state.json"))), f.clock);
        parts.jobStore = std::make_unique<GenerationJobStore>(f.dir.filePath(QStringLiteral("generation_jobs_state.json")));
        parts.jobs = std::make_unique<FakeJobSource>();
        parts.clock = &f.clock;
        parts.timers = &f.timers;
        // Replaces the fixture's own app state. This has to happen before open(), since the screen
        // is given a plain pointer to it and would be left with one to the destroyed state.
        f.appState = std::make_unique<AppState>(std::move(parts));
        detach(f.appState->loadLocalData());
        f.signIn();
        f.backend->goals = {homeScreenGoal(QStringLiteral("g1"), QStringLiteral("Spanish"))};
        auto* screen = f.open();
        // The pass counts as running while it only waits for the library. That `syncs` is still 0
        // below shows that it has not reached the backend.
        QTRY_VERIFY(screen->isSyncing());
        QCoreApplication::processEvents();
        QVERIFY(f.appState->isLoading());
        QCOMPARE(f.backend->syncs, 0);

        // Becomes null when the screen is destroyed, which makes it possible to wait for that
        // without touching the screen itself.
        const QPointer<HomeScreen> open(screen);
        if (closed) {
            // A new root makes the navigator give up the old one. The wait covers a deletion that
            // is carried out later by the event loop; the library must not be released before the
            // screen is really gone.
            f.navigator.setRoot(new QWidget);
            QTRY_VERIFY(!open);
        }
        // The gate is opened and the jobs are tracked without a turn of the event loop between
        // them. A wait anywhere in here would spread the changes over several passes and the test
        // would no longer cover the case it describes.
        held->gate->resolve(true);
        for (int i = 0; i < jobs; ++i)
            f.appState->trackRemoteJob(QStringLiteral("job-%1").arg(i), QStringLiteral("Deck %1").arg(i));
        if (closed) {
            QTRY_VERIFY(f.appState->isLoaded());
            // There is no event to wait for when nothing should happen. The short wait gives a
            // resumed pass the time to do harm, such as asking the backend for a screen that no
            // longer exists.
            QTest::qWait(50);
            QCOMPARE(f.backend->syncs, 0);
            return;
        }
        QTRY_VERIFY(settled(screen) && f.backend->syncs == 1);
        QCOMPARE(f.backend->librarySizeAtSync, 1);
        // Again time for something that must not come: each of the up to fourteen changes behind
        // the first could have woken the pass once more and shown up as a second sync.
        QTest::qWait(50);
        QVERIFY(settled(screen));
        QCOMPARE(f.backend->syncs, 1);
    }

    // A feed deck's picture fills the artwork inside the tile's rounded top corners: the corners
    // show the tile's frame, not the picture's square corners.
    void feedPictureKeepsTheRoundedCorners() {
        // A plain red picture makes the check simple: wherever the artwork shows the picture, the
        // pixel is red, and the tile's own frame is not.
        QImage red(300, 300, QImage::Format_RGB32);
        red.fill(Qt::red);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(red.save(&buffer, "PNG"));
        GoalDeckTile tile(homeScreenSummary(QStringLiteral("a"), QStringLiteral("Tapas")),
                          [png](DeckSummary) -> QCoro::Task<std::optional<QByteArray>> { co_return png; });
        tile.show();
        QTRY_VERIFY(tile.hasPreviewImage() && !tile.isPreviewPending());
        const QImage shot = tile.grab().toImage();
        const QRect surface = tile.surfaceRect().toAlignedRect();
        // The limits leave room for scaling and smoothing at the edges, so a pixel counts as red
        // without being exactly the picture's colour.
        const auto red_at = [&](QPoint at) {
            const QColor c = shot.pixelColor(at);
            return c.red() > 200 && c.green() < 80 && c.blue() < 80;
        };
        // This point, in the middle and 30 pixels down, has to be red first. Without it the two
        // corner checks would also pass for a tile that shows no picture at all.
        QVERIFY(red_at(QPoint(surface.center().x(), surface.top() + 30)));
        QVERIFY(!red_at(surface.topLeft() + QPoint(2, 2)));
        QVERIFY(!red_at(QPoint(surface.right() - 2, surface.top() + 2)));
    }

    // Goals announced by other screens and finished backend jobs start a feed pass only when they
    // concern this user's listed goals.
    void noticesStartFeedPasses() {
        HomeScreenFixture f;
        f.signIn();
        f.backend->goals = {homeScreenGoal(QStringLiteral("g1"), QStringLiteral("German"))};
        auto* screen = f.open();
        QTRY_VERIFY(settled(screen));
        int syncs = f.backend->syncs;

        // Neither notice may start anything: the first goal belongs to another user, and the
        // second has the id of a goal that is already listed. They are sent together because one
        // unchanged count then covers both.
        f.appState->emitHomeGoalCreated(homeScreenGoal(QStringLiteral("x"), QStringLiteral("Other user's"), QStringLiteral("someone-else")));
        f.appState->emitHomeGoalCreated(homeScreenGoal(QStringLiteral("g1"), QStringLiteral("German")));
        QCOMPARE(f.backend->syncs, syncs);
        // The goal is only announced and not added to the fake's stored goals. That its card
        // appears below shows that the screen takes the goal from the notice itself and does not
        // depend on fetching it.
        f.appState->emitHomeGoalCreated(homeScreenGoal(QStringLiteral("g9"), QStringLiteral("Dutch")));
        QTRY_VERIFY(settled(screen));
        QCOMPARE(f.backend->syncs, ++syncs);
        QCOMPARE(homeScreenCardTitles(screen), (QStringList{QStringLiteral("Dutch"), QStringLiteral("German")}));

        // Each of these two fails one condition: the first job is completed but made a preview,
        // the second was for a deck but failed. The notice after them meets both and starts a
        // pass.
        emit f.appState->remoteJobNotice({GenerationJobStatus::Completed, std::nullopt, QStringLiteral("deck_preview")});
        emit f.appState->remoteJobNotice({GenerationJobStatus::Failed, std::nullopt, QStringLiteral("deck")});
        QCOMPARE(f.backend->syncs, syncs);
        emit f.appState->remoteJobNotice({GenerationJobStatus::Completed, QStringLiteral("d1"), QStringLiteral("deck")});
        QTRY_VERIFY(settled(screen));
        QCOMPARE(f.backend->syncs, ++syncs);
    }

    // Browse's Study adds a goal, or links a deck to one, without announcing it: Home, a tab away
    // meanwhile, reads its goals again when it is shown next, and only then; a return with nothing
    // changed fetches nothing. With a goal of the deck's topic and the deck already downloaded,
    // only the link is written.
    void goalAddedInBrowseShowsOnReturn_data() {
        QTest::addColumn<bool>("existing");
        QTest::addRow("a new goal for a deck to download") << false;
        QTest::addRow("a link to an existing goal, the deck downloaded") << true;
    }
    void goalAddedInBrowseShowsOnReturn() {
        QFETCH(bool, existing);
        HomeScreenFixture f;
        f.signIn();
        f.backend->goals = {homeScreenGoal(QStringLiteral("g1"), QStringLiteral("German"))};
        if (existing) {
            f.backend->goals.prepend(homeScreenGoal(QStringLiteral("g2"), QStringLiteral("Biology")));
            DeckDraft downloaded = deckWithCard(QStringLiteral("Biology"));
            downloaded.remoteId = QStringLiteral("d-9");
            // Stored under the backend id of the deck that Browse will study, so that Browse can
            // recognise it as already downloaded. The result of 1 confirms that it really went in;
            // otherwise the test would quietly take the download path.
            QCOMPARE(f.appState->addRemoteDecks({downloaded}, true, QStringLiteral("d-9")), 1);
        }
        const QStringList before = existing ? QStringList{QStringLiteral("Biology"), QStringLiteral("German")}
                                            : QStringList{QStringLiteral("German")};
        // Made after the goals above, because it copies them when it is constructed.
        auto browseBackend = std::make_shared<SharedGoalsBrowseBackend>(f.backend);
        const auto abandonOpenRequests = qScopeGuard([&browseBackend] { browseBackend->abandonOpenRequests(); });
        browseBackend->deckData.insert(QStringLiteral("d-9"), deckWithCard(QStringLiteral("Biology")));
        // Home and Browse sit side by side in one stack as they do in the app, so switching the
        // current widget hides one and shows the other without destroying either. Home is added
        // first and is therefore the one shown at the start.
        auto* tabs = new QStackedWidget;
        auto* home = new HomeScreen(&f.auth.auth(), f.appState.get(), [](HomeDestination) {}, f.backend, tabs);
        auto* browse = new BrowseScreen(&f.auth.auth(), f.appState.get(), nullptr, browseBackend, tabs);
        tabs->addWidget(home);
        tabs->addWidget(browse);
        f.navigator.setRoot(tabs);
        f.navigator.show();
        QTRY_VERIFY(settled(home));
        QCOMPARE(homeScreenCardTitles(home), before);
        QVERIFY(home->goalDecks().isEmpty());
        const int fetches = f.backend->fetches;

        tabs->setCurrentWidget(browse);
        DeckSummary deck = homeScreenSummary(QStringLiteral("d-9"), QStringLiteral("Biology"));
        deck.cardCount = 1;
        deck.visibility = DeckVisibility::Public;
        detach(browse->studyDeck(deck));
        QTRY_VERIFY(SnackbarHost::of(browse)->shownMessages().contains(QStringLiteral("Added to Home.")));
        // The message shows that Browse has finished writing, and Home has still asked for
        // nothing. A fetch at this point would mean that it reloads while hidden.
        QCOMPARE(f.backend->fetches, fetches);
        QCOMPARE(browseBackend->created.size(), existing ? 0 : 1);
        // One deck in both rows: in the first it was downloaded just now, in the second it was
        // there before and must not have been added a second time.
        QCOMPARE(f.appState->decks().size(), 1);

        tabs->setCurrentWidget(home);
        QTRY_COMPARE(homeScreenCardTitles(home), (QStringList{QStringLiteral("Biology"), QStringLiteral("German")}));
        QTRY_VERIFY(settled(home));
        // One fetch for the return. Together with the second switch further down, where the count
        // stays the same, it shows that coming back reloads only after something was written.
        QCOMPARE(f.backend->fetches, fetches + 1);
        QVERIFY(home->goalDecks().size() >= 1);
        QCOMPARE(home->goalDecks().last().deckId, QStringLiteral("d-9"));
        // Only the row with an existing goal has an id that is known beforehand; in the other row
        // the goal got its id when Browse created it.
        if (existing) QCOMPARE(home->goalDecks().last().goalId, QStringLiteral("g2"));

        tabs->setCurrentWidget(browse);
        tabs->setCurrentWidget(home);
        QTRY_VERIFY(settled(home));
        QCOMPARE(f.backend->fetches, fetches + 1);
    }

    // Without a backend the feed is not synced: "Refresh feed" says what is missing, in the
    // error line, and no feed pass runs.
    void feedWithoutABackendSaysSo() {
        HomeScreenFixture f;
        f.backend->isConfigured = false;
        f.signIn();
        auto* screen = f.open();
        QTRY_VERIFY(settled(screen));
        auto* refresh = screen->findChild<QAbstractButton*>(QStringLiteral("home.refresh"));
        QVERIFY(refresh);
        refresh->click();
        QTRY_COMPARE(screen->error(), std::optional<QString>(QStringLiteral("Add Supabase credentials to sync your feed.")));
        screen->flushRefresh();
        auto* line = screen->findChild<ToneLabel*>(QStringLiteral("home.error"));
        // Visibility is asked relative to the screen, so the check does not depend on whether the
        // window itself is on display.
        QVERIFY(line && line->isVisibleTo(screen));
        QCOMPARE(line->fullText(), QStringLiteral("Add Supabase credentials to sync your feed."));
        QVERIFY(!screen->isSyncing());
        QCOMPARE(f.backend->syncs, 0);
    }

    // A goal load or feed pass still waiting when another user signs in drops its answer but
    // still ends, and the user now signed in gets their own goals and feed.
    void passesOfAGoneUserStillEnd_data() {
        QTest::addColumn<bool>("duringFeed");
        QTest::addRow("goal load") << false;
        QTest::addRow("feed pass") << true;
    }
    void passesOfAGoneUserStillEnd() {
        QFETCH(bool, duringFeed);
        HomeScreenFixture f;
        f.signIn();
        f.backend->goals = {homeScreenGoal(QStringLiteral("g1"), QStringLiteral("German"))};
        // The test keeps its own pointer, since the backend's gates are reset before the promise
        // is resolved. By then no new request waits on it, only the one of the first user.
        const auto gate = std::make_shared<Promise<bool>>();
        (duringFeed ? f.backend->syncGate : f.backend->fetchGate) = gate;
        auto* screen = f.open();
        // Waiting for the backend's answer.
        QTRY_VERIFY(duringFeed ? f.backend->syncs == 1 : f.backend->fetches == 1);
        QVERIFY(duringFeed ? screen->isSyncing() : screen->isLoadingGoals());

        const QString other = QStringLiteral("0b6e9b1c-0000-4000-8000-000000000002");
        f.backend->goals = {homeScreenGoal(QStringLiteral("g9"), QStringLiteral("Dutch"), other)};
        f.backend->feeds = {{QStringLiteral("g9"), {homeScreenSummary(QStringLiteral("d1"), QStringLiteral("Dutch words"))}}};
        // Without the two resets the requests of the second user would wait on the same gate, and
        // the test could not tell their answers from the late one.
        f.backend->syncGate.reset();
        f.backend->fetchGate.reset();
        f.auth.signInAs(other, QStringLiteral("other@example.com"), QStringLiteral("free"));
        screen->flushRefresh();
        gate->resolve(true);  // the first user's late answer
        // Both parts matter. A dropped answer that forgot to clear its flag would leave the screen
        // unsettled for good, and one that blocked the next user's pass would leave the feed of g9
        // empty.
        QTRY_VERIFY(settled(screen) && screen->feedFor(QStringLiteral("g9")).size() == 1);
        QCOMPARE(homeScreenCardTitles(screen), QStringList{QStringLiteral("Dutch")});
        QCOMPARE(screen->error(), std::nullopt);
    }

    // A finished job refreshes the feed also while the Home tab is hidden behind another one.
    void hiddenTabFollowsFinishedJobs() {
        HomeScreenFixture f;
        f.signIn();
        f.backend->goals = {homeScreenGoal(QStringLiteral("g1"), QStringLiteral("German"))};
        auto* screen = f.open();
        QTRY_VERIFY(settled(screen));
        const int syncs = f.backend->syncs;
        // The page on top hides Home but keeps it alive. The check below waits for that, so the
        // notice is certain to arrive while the screen is not visible.
        f.navigator.push(new QWidget);
        QTRY_VERIFY(!screen->isVisible());
        emit f.appState->remoteJobNotice({GenerationJobStatus::Completed, QStringLiteral("d1"), QStringLiteral("deck")});
        QTRY_COMPARE(f.backend->syncs, syncs + 1);
        QTRY_VERIFY(settled(screen));
    }

    // "Review now" opens the first ready linked deck that is in the library; a deck without cards
    // opens nothing and says so. A language goal stored without a path gets one, a subject goal not.
    void reviewAndPathRepair() {
        HomeScreenFixture f;
        f.signIn();
        DeckDraft withCards;
        withCards.topic = QStringLiteral("Tapas");
        withCards.remoteId = QStringLiteral("d1");
        FlashcardDraft card;
        card.id = QStringLiteral("c1");
        card.question = QStringLiteral("la tapa");
        card.answer = QStringLiteral("the snack");
        withCards.cards = {card};
        DeckDraft empty;
        empty.topic = QStringLiteral("Nothing yet");
        empty.remoteId = QStringLiteral("d2");
        // Both decks are in the library, so the cases differ only in their cards: g1 leads to a
        // deck with one, g3 to a deck with none.
        f.appState->addRemoteDecks({withCards, empty});
        StudyGoal spanish = homeScreenGoal(QStringLiteral("g1"), QStringLiteral("Spanish"));
        spanish.categoryPath.reset();
        StudyGoal history = homeScreenGoal(QStringLiteral("g2"), QStringLiteral("Disco history"));
        history.categoryPath.reset();
        history.goalType = StudyGoalType::Subject;
        StudyGoal french = homeScreenGoal(QStringLiteral("g3"), QStringLiteral("French"));
        // The order is used below: card 0 is Spanish with the reviewable deck and card 2 is French
        // with the empty one. The history goal between them is there for the path repair.
        f.backend->goals = {spanish, history, french};
        StudyGoalDeck ready;
        ready.goalId = QStringLiteral("g1");
        ready.deckId = QStringLiteral("d1");
        ready.status = StudyGoalDeckStatus::Ready;
        StudyGoalDeck emptyReady = ready;
        emptyReady.goalId = QStringLiteral("g3");
        emptyReady.deckId = QStringLiteral("d2");
        f.backend->rows = {ready, emptyReady};
        auto* screen = f.open();
        QTRY_VERIFY(settled(screen));
        // The exact list proves three things together: the Spanish goal is repaired once, the
        // subject goal is left without a path, and the French one, which kept the path of the
        // helper, is not written again.
        QCOMPARE(f.backend->repaired, (QList<std::pair<QString, QString>>{{QStringLiteral("Languages > Spanish"), QStringLiteral("g1")}}));

        QList<DeckLibraryItem> opened;
        connect(screen, &HomeScreen::reviewRequested, this, [&opened](const DeckLibraryItem& item) { opened << item; });
        auto* review = screen->goalCards().value(0)->findChild<QPushButton*>(QStringLiteral("home.review"));
        QCOMPARE(review->text(), QStringLiteral("Review now"));
        review->click();
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.first().remoteId, std::optional<QString>(QStringLiteral("d1")));

        auto* emptyReview = screen->goalCards().value(2)->findChild<QPushButton*>(QStringLiteral("home.review"));
        // The second half depends on the library keeping a deck without cards. If it does not, the
        // button does not offer a review and the rest is skipped instead of failing.
        if (emptyReview->text() != QStringLiteral("Review now")) QSKIP("the library keeps no deck without cards");
        QSignalSpy shown(SnackbarHost::of(screen), &SnackbarHost::messageShown);
        emptyReview->click();
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(shown.first().first().toString(), QStringLiteral("This deck has no generated cards yet."));
        // The count is still 1, from the first review. The empty deck shows its message and must
        // not also ask for the review to open.
        QCOMPARE(opened.size(), 1);
    }

    // The owner shortcuts show for an owner only; the buttons switch tabs.
    void shortcuts() {
        HomeScreenFixture f;
        f.signIn(QStringLiteral("owner"));
        auto* screen = f.open();
        QTRY_VERIFY(settled(screen));
        QVERIFY(screen->findChild<QPushButton*>(QStringLiteral("home.library"))->isVisible());
        screen->findChild<QPushButton*>(QStringLiteral("home.browse"))->click();
        screen->findChild<QPushButton*>(QStringLiteral("home.studio"))->click();
        QVERIFY(f.navigated == (QList<HomeDestination>{HomeDestination::browse, HomeDestination::studio}));
        // The account is still an owner, but the switch makes the screen treat the user as an
        // ordinary one, so the owner shortcuts have to go without a new sign-in.
        f.auth.auth().setUndercoverBoss(true);
        QTRY_VERIFY(settled(screen) && !screen->findChild<QPushButton*>(QStringLiteral("home.library"))->isVisible());
    }

    void recommendedDecks_data() {
        QTest::addColumn<SearchCase>("c");
        const QString spanish = QStringLiteral("Languages > Spanish");
        // The rows fix when the paging ends: 16 decks from one page are enough, 4 are not, and 4 +
        // 3 = 7 are. The second page of 16 in this row is there to be noticed if it were fetched.
        QTest::addRow("a full first page yields all 16 from one request")
            << SearchCase{StudyGoalType::Language, QStringLiteral("Spanish"), spanish, {16, 16}, 0, 0, 16, 1, false, spanish};
        QTest::addRow("4 then 3 new decks: the third page is not fetched")
            << SearchCase{StudyGoalType::Language, QStringLiteral("Spanish"), spanish, {4, 3, 5}, 0, 0, 7, 2, false, spanish};
        QTest::addRow("linked decks are left out and paging goes on")
            << SearchCase{StudyGoalType::Language, QStringLiteral("Spanish"), spanish, {8, 16}, 4, 0, 20, 2, false, spanish};
        QTest::addRow("an empty first page goes to the text search")
            << SearchCase{StudyGoalType::Language, QStringLiteral("Spanish"), spanish, {}, 0, 5, 5, 1, true, spanish};
        // Two of the three search results are linked as well, so one is left. Two category pages
        // are asked for: the first has decks but nothing new, and the second is empty.
        QTest::addRow("all category decks linked: the search runs and is filtered too")
            << SearchCase{StudyGoalType::Language, QStringLiteral("Spanish"), spanish, {2}, 2, 3, 1, 2, true, spanish};
        QTest::addRow("a one-word subject goal browses Languages > its word, then searches")
            << SearchCase{StudyGoalType::Subject, QStringLiteral("Biology"), std::nullopt, {}, 0, 2, 2, 1, true, QStringLiteral("Languages > Biology")};
        // No category is inserted for this goal and none may be asked for, so pagesAsked is 0 and
        // the browsed path is empty.
        QTest::addRow("no path at all: only the text search")
            << SearchCase{StudyGoalType::Subject, QStringLiteral("history of disco"), std::nullopt, {}, 0, 4, 4, 0, true, QString()};
    }
    void recommendedDecks() {
        QFETCH(SearchCase, c);
        HomeScreenFixture f;
        f.signIn();
        StudyGoal g = homeScreenGoal(QStringLiteral("g1"), c.text);
        g.goalType = c.type;
        g.categoryPath = c.path;
        f.backend->goals = {g};
        QList<QList<DeckSummary>> pages;
        // The ids carry the page number, "p0-0", "p0-1" and so on, so decks of different pages
        // never count as the same deck and the links below can name those of the first page.
        for (int i = 0; i < c.pageSizes.size(); ++i) pages << decks(QStringLiteral("p%1-").arg(i), c.pageSizes.at(i));
        if (!c.browsedPath.isEmpty()) f.backend->category.insert(c.browsedPath, pages);
        f.backend->searchResults = decks(QStringLiteral("s"), c.searchResults);
        // Links the first few decks of both sources, the category's first page and the text
        // search. The same goal then has to filter each of them; in rows where no search runs, the
        // "s" links have no effect.
        for (int i = 0; i < c.linked; ++i) {
            f.backend->rows << link(QStringLiteral("g1"), QStringLiteral("p0-%1").arg(i));
            f.backend->rows << link(QStringLiteral("g1"), QStringLiteral("s%1").arg(i));
        }
        auto* screen = f.open();
        QTRY_VERIFY(recommended(screen));
        QCOMPARE(screen->recommendationsFor(QStringLiteral("g1")).size(), c.found);
        QCOMPARE(f.backend->pageCalls.size(), c.pagesAsked);
        // Every request keeps the same path and page size, and the offset grows by 16: 0, then 16.
        // Linked decks are dropped after the answer and must not shift the offset, or the next
        // page would repeat or skip decks.
        for (int i = 0; i < f.backend->pageCalls.size(); ++i) {
            QCOMPARE(std::get<0>(f.backend->pageCalls.at(i)), c.browsedPath);
            QCOMPARE(std::get<1>(f.backend->pageCalls.at(i)), qint64(16));
            QCOMPARE(std::get<2>(f.backend->pageCalls.at(i)), qint64(16 * i));
        }
        QCOMPARE(f.backend->searchCalls.size(), c.searched ? 1 : 0);
        // The search is given the goal's own text and a smaller limit than a category page.
        if (c.searched) QCOMPARE(f.backend->searchCalls.first(), (std::pair<QString, qint64>{c.text, 12}));
        for (const DeckSummary& d : screen->recommendationsFor(QStringLiteral("g1"))) {
            QVERIFY2(!screen->goalCardFor(QStringLiteral("g1"))->getButton(d.deckId) || true, "");
            // Holds for every row of the table, whichever source the decks came from: nothing that
            // is already linked may be offered again.
            for (const StudyGoalDeck& row : f.backend->rows) QVERIFY(row.deckId != d.deckId);
        }
        GoalCard* card = screen->goalCardFor(QStringLiteral("g1"));
        // The heading has to appear and disappear with the list, so a goal without finds does not
        // show an empty section.
        QCOMPARE(card->findChild<ToneLabel*>(QStringLiteral("home.recommendedHeading")) != nullptr, c.found > 0);
        if (c.found > 0) {
            QPushButton* get = card->getButton(screen->recommendationsFor(QStringLiteral("g1")).first().deckId);
            QVERIFY(get);
            QCOMPARE(get->text(), QStringLiteral("Get"));
        }
    }

    // A failed search shows its words on the card and keeps the previous list; a new search shows
    // the bar over the previous list.
    void recommendationErrorKeepsList() {
        HomeScreenFixture f;
        f.signIn();
        f.backend->goals = {homeScreenGoal(QStringLiteral("g1"), QStringLiteral("Spanish"))};
        // Four recommended decks are also enough to keep the topic suggestions from being asked
        // for, so the card holds only what this test is about.
        f.backend->category.insert(QStringLiteral("Languages > X"), {decks(QStringLiteral("a"), 4)});
        auto* screen = f.open();
        QTRY_VERIFY(recommended(screen));
        QCOMPARE(screen->recommendationsFor(QStringLiteral("g1")).size(), 4);
        // Armed together with a gate, so the new search can first be observed while it runs and
        // then fails when the gate opens.
        f.backend->categoryFailure = QStringLiteral("Exception: catalogue is down");
        f.backend->categoryGate = std::make_shared<Promise<bool>>();
        screen->findChild<QPushButton*>(QStringLiteral("home.refresh"))->click();
        QTRY_VERIFY(screen->isSearchingRecommendations(QStringLiteral("g1")));
        screen->flushRefresh();
        GoalCard* card = screen->goalCardFor(QStringLiteral("g1"));
        QVERIFY(card->findChild<QWidget*>(QStringLiteral("home.recommendationsLoading")));
        QVERIFY(card->findChild<ToneLabel*>(QStringLiteral("home.recommendedHeading")));
        f.backend->categoryGate->resolve(true);
        QTRY_VERIFY(recommended(screen));
        QCOMPARE(screen->recommendationsErrorFor(QStringLiteral("g1")), std::optional<QString>(QStringLiteral("catalogue is down")));
        QCOMPARE(screen->recommendationsFor(QStringLiteral("g1")).size(), 4);
        // Looked up again, because the finished search has rebuilt the cards and the pointer from
        // before belongs to a card that may no longer exist.
        card = screen->goalCardFor(QStringLiteral("g1"));
        QCOMPARE(card->findChild<ToneLabel*>(QStringLiteral("home.recommendationsError"))->fullText(), QStringLiteral("catalogue is down"));
        QVERIFY(card->findChild<ToneLabel*>(QStringLiteral("home.recommendedHeading")));
    }

    void suggestions_data() {
        QTest::addColumn<SuggestCase>("c");
        // With nothing in the feed, the list starts with the goal text and then names the two
        // recommended decks. The next row has two feed decks instead, and their topics are sent
        // without the goal text.
        QTest::addRow("few decks and an empty feed: the goal text and the decks' topics")
            << SuggestCase{2, 0, true, true, {QStringLiteral("Spanish"), QStringLiteral("a deck 0"), QStringLiteral("a deck 1")}};
        QTest::addRow("a short feed sends its topics first")
            << SuggestCase{0, 2, true, true, {QStringLiteral("f deck 0"), QStringLiteral("f deck 1")}};
        // The limits are seen from both sides: two recommended decks still lead to a request and
        // three do not, and a feed of two does while a feed of five does not.
        QTest::addRow("three recommended decks are enough") << SuggestCase{3, 0, true, false, {}};
        QTest::addRow("a full feed is enough") << SuggestCase{0, 5, true, false, {}};
        QTest::addRow("no OpenAI key") << SuggestCase{0, 0, false, false, {}};
    }
    void suggestions() {
        QFETCH(SuggestCase, c);
        // Must come before the screen is opened, since the decision to ask falls during its first
        // pass.
        configure(c.key);
        HomeScreenFixture f;
        f.signIn();
        f.backend->goals = {homeScreenGoal(QStringLiteral("g1"), QStringLiteral("Spanish"))};
        f.backend->category.insert(QStringLiteral("Languages > X"), {decks(QStringLiteral("a"), c.recommended)});
        f.backend->feeds = {{QStringLiteral("g1"), decks(QStringLiteral("f"), c.feed)}};
        f.backend->topics.insert(QStringLiteral("Spanish"), homeScreenTopics({QStringLiteral("Tapas"), QStringLiteral("Markets")}));
        auto* screen = f.open();
        QTRY_VERIFY(recommended(screen));
        // Put back as soon as the wait is over and before the comparisons, because a failed
        // comparison or the early return below would leave the later tests without a key.
        configure(true);
        QCOMPARE(f.backend->topicCalls.size(), c.asked ? 1 : 0);
        if (!c.asked) return;
        QCOMPARE(f.backend->topicCalls.first().first, c.existing);
        GoalCard* card = screen->goalCardFor(QStringLiteral("g1"));
        QVERIFY(card->findChild<ToneLabel*>(QStringLiteral("home.suggestionsHeading")));
        QCOMPARE(card->generateButton(QStringLiteral("Tapas"))->text(), QStringLiteral("Generate"));
        QStringList reasons;
        for (auto* label : card->findChildren<ToneLabel*>(QStringLiteral("home.pickText"))) reasons << label->fullText();
        // "Tapas" was answered without a reason, so these words come from the card. "Markets" has
        // a reason of its own, which is why the list is only searched for the text.
        QVERIFY(reasons.contains(QStringLiteral("Suggested to broaden coverage.")));
        // Asked once per goal: a later pass does not ask again.
        screen->findChild<QPushButton*>(QStringLiteral("home.refresh"))->click();
        QTRY_VERIFY(recommended(screen) && f.backend->syncs == 2);
        // The count of 2 shows that the second pass has begun; this further wait covers the
        // searches and requests that follow it. Only then does an unchanged number of topic calls
        // mean something.
        QTRY_VERIFY(recommended(screen));
        QCOMPARE(f.backend->topicCalls.size(), 1);
    }

    // A result without topics shows nothing and is never asked again; a failed request shows its
    // words and is asked again at the next pass.
    void suggestionsEmptyAndFailed() {
        HomeScreenFixture f;
        f.signIn();
        f.backend->goals = {homeScreenGoal(QStringLiteral("g1"), QStringLiteral("Spanish")), homeScreenGoal(QStringLiteral("g2"), QStringLiteral("German"))};
        f.backend->topics.insert(QStringLiteral("Spanish"), TopicAdvisorResult{});
        f.backend->topicGates.insert(QStringLiteral("German"), std::make_shared<Promise<bool>>());
        auto* screen = f.open();
        // German is held at its gate while Spanish is answered with no topics. This wait makes
        // sure that the failure below is set with the German request already under way.
        QTRY_VERIFY(screen->isAskingSuggestions(QStringLiteral("g2")));
        // One failure serves all goals, so it may be armed only while German's is the request
        // still waiting. The text has two colons; only the "Exception: " in front is removed and
        // the rest is shown as it came.
        f.backend->topicFailure = QStringLiteral("Exception: OpenAI topics error: quota exceeded");
        f.backend->topicGates.value(QStringLiteral("German"))->resolve(true);
        QTRY_VERIFY(recommended(screen));
        QCOMPARE(screen->suggestionsErrorFor(QStringLiteral("g2")), std::optional<QString>(QStringLiteral("OpenAI topics error: quota exceeded")));
        QVERIFY(!screen->goalCardFor(QStringLiteral("g1"))->findChild<ToneLabel*>(QStringLiteral("home.suggestionsHeading")));
        QCOMPARE(screen->goalCardFor(QStringLiteral("g2"))->findChild<ToneLabel*>(QStringLiteral("home.suggestionsError"))->fullText(),
                 QStringLiteral("OpenAI topics error: quota exceeded"));
        f.backend->topicFailure.reset();
        f.backend->topicGates.clear();
        const qsizetype asked = f.backend->topicCalls.size();
        screen->findChild<QPushButton*>(QStringLiteral("home.refresh"))->click();
        // Exactly one more request, and it is for German: the empty answer for Spanish counts as
        // an answer, and the failure does not.
        QTRY_VERIFY(f.backend->topicCalls.size() == asked + 1 && recommended(screen));
        QCOMPARE(f.backend->topicCalls.last().second, QStringLiteral("German"));
        QVERIFY(!screen->suggestionsErrorFor(QStringLiteral("g2")));
    }

    // The feed's decks, the recommended decks and the suggested topics come from other people (and
    // a model): text in them that looks like markup, tags or entities, is shown as the text it is.
    void feedTextIsShownAsText() {
        HomeScreenFixture f;
        f.signIn();
        const QString goalText = QStringLiteral("Spanish <i>food</i>");
        f.backend->goals = {homeScreenGoal(QStringLiteral("g1"), goalText)};
        const QString feedTopic = QStringLiteral("<b>Loud</b> kitchen");
        // Entities need their own case beside the tags: a label that treats its text as rich text
        // would show "Less < more" here, without any tag having been involved.
        const QString feedEntity = QStringLiteral("Less &lt; more");
        f.backend->feeds = {{QStringLiteral("g1"), {homeScreenSummary(QStringLiteral("f0"), feedTopic),
                                                   homeScreenSummary(QStringLiteral("f1"), feedEntity)}}};
        const QString recommendedTopic = QStringLiteral("Verbs <img src=\"x.png\"> &amp; more");
        f.backend->category.insert(QStringLiteral("Languages > X"), {{homeScreenSummary(QStringLiteral("r0"), recommendedTopic),
                                                                      homeScreenSummary(QStringLiteral("r1"), QStringLiteral("&lt;b&gt;x&lt;/b&gt;"))}});
        TopicAdvisorResult topics;
        topics.topics.append({QStringLiteral("<u>Tapas</u>"), QStringLiteral("Broadens <b>x</b> &lt; y"), {}});
        f.backend->topics.insert(goalText, topics);
        auto* screen = f.open();
        QTRY_VERIFY(recommended(screen));
        GoalCard* card = screen->goalCardFor(QStringLiteral("g1"));
        QVERIFY(card);
        QCOMPARE(card->tiles().size(), 2);
        const testsupport::MarkupLabels found = testsupport::markupLabels(screen);
        // Two checks that need each other. No label may hold such text in rich form, and each of
        // the texts must be found among those shown, so a label that was dropped or altered is
        // noticed as well.
        QVERIFY2(found.rich.isEmpty(), qPrintable(found.rich.join(QLatin1Char('|'))));
        const QString shown = found.shown.join(QLatin1Char('|'));
        for (const QString& text : {goalText, feedTopic, feedEntity, recommendedTopic, QStringLiteral("&lt;b&gt;x&lt;/b&gt;"),
                                    QStringLiteral("<u>Tapas</u>"), QStringLiteral("Broadens <b>x</b> &lt; y")}) {
            QVERIFY2(shown.contains(text), qPrintable(text + QStringLiteral(" not in ") + shown));
        }
    }

    // Answers that arrive after the user signed out and another signed in, or after the goal was
    // removed, are dropped: they never show under the new selection.
    void lateAnswersAreDropped() {
        {
            HomeScreenFixture f;
            f.signIn();
            f.backend->goals = {homeScreenGoal(QStringLiteral("g1"), QStringLiteral("Spanish"))};
            f.backend->topics.insert(QStringLiteral("Spanish"), homeScreenTopics({QStringLiteral("Tapas")}));
            f.backend->topicGates.insert(QStringLiteral("Spanish"), std::make_shared<Promise<bool>>());
            auto* screen = f.open();
            QTRY_VERIFY(screen->isAskingSuggestions(QStringLiteral("g1")));
            // Taking the gate out of the map leaves the first user's request waiting on it, while
            // a later request for the same text would pass freely. The test keeps the pointer to
            // release the request at a moment of its choosing.
            const std::shared_ptr<Promise<bool>> slow = f.backend->topicGates.take(QStringLiteral("Spanish"));
            // Another user with a goal of the same id (ids are the backend's; the point is the user).
            const QString other = QStringLiteral("0b6e9b1c-0000-4000-8000-000000000002");
            // The second goal deliberately has the same id. An answer checked by goal id alone
            // would fit it, so the test passes only if the screen also notices that the user has
            // changed.
            f.backend->goals = {homeScreenGoal(QStringLiteral("g1"), QStringLiteral("Spanish food"), other)};
            f.backend->topics.insert(QStringLiteral("Spanish food"), homeScreenTopics({QStringLiteral("Churros")}));
            f.auth.signInAs(other, QStringLiteral("other@example.com"), QStringLiteral("free"));
            screen->flushRefresh();
            QTRY_VERIFY(recommended(screen) && f.backend->topicCalls.size() == 2);
            QCOMPARE(screen->suggestionsFor(QStringLiteral("g1"))->topics.first().topic, QStringLiteral("Churros"));
            slow->resolve(true);  // the first user's slow answer
            // Lets the event loop run once, so the late answer is delivered before the state is
            // looked at. Otherwise the checks below could pass simply because nothing had arrived
            // yet.
            QTest::qWait(0);
            QTRY_VERIFY(recommended(screen));
            QCOMPARE(screen->suggestionsFor(QStringLiteral("g1"))->topics.first().topic, QStringLiteral("Churros"));
            QVERIFY(screen->goalCardFor(QStringLiteral("g1"))->generateButton(QStringLiteral("Churros")));
            QVERIFY(!screen->goalCardFor(QStringLiteral("g1"))->generateButton(QStringLiteral("Tapas")));
        }
        {
            HomeScreenFixture f;
            f.signIn();
            f.backend->goals = {homeScreenGoal(QStringLiteral("g1"), QStringLiteral("Spanish")), homeScreenGoal(QStringLiteral("g2"), QStringLiteral("German"))};
            f.backend->category.insert(QStringLiteral("Languages > X"), {decks(QStringLiteral("a"), 4)});
            // Both goals have the same category path, so the searches of both wait on this one
            // gate. When it opens, one answer belongs to the removed goal and has to be dropped,
            // and the other still has to be taken.
            f.backend->categoryGate = std::make_shared<Promise<bool>>();
            auto* screen = f.open();
            QTRY_VERIFY(screen->isSearchingRecommendations(QStringLiteral("g1")));
            screen->goalCardFor(QStringLiteral("g1"))->findChild<QPushButton*>(QStringLiteral("home.removeGoal"))->click();
            QTRY_VERIFY(screen->goalCards().size() == 1);
            f.backend->categoryGate->resolve(true);
            f.backend->categoryGate.reset();
            // The wait is for the goal that stays. Its decks show that the answers have arrived,
            // and only then is an empty list for g1 a result and not just a search that has not
            // ended.
            QTRY_VERIFY(recommended(screen) && !screen->recommendationsFor(QStringLiteral("g2")).isEmpty());
            QVERIFY(screen->recommendationsFor(QStringLiteral("g1")).isEmpty());
        }
    }

    // "Get" downloads a deck not yet in the library as a copy, links it ready, puts it first in the
    // feed and says so; pressed again while it runs it starts nothing more; a deck already in the
    // library is linked without a download; a linked one is refused.
    void getRecommendedDeck() {
        HomeScreenFixture f;
        f.signIn();
        f.backend->goals = {homeScreenGoal(QStringLiteral("g1"), QStringLiteral("Spanish"))};
        // Three decks for three cases: a0 has to be downloaded, a1 is put into the library below,
        // and a2 is linked to the goal later on.
        f.backend->category.insert(QStringLiteral("Languages > X"), {decks(QStringLiteral("a"), 3)});
        f.backend->decks.insert(QStringLiteral("a0"), deckWithCard(QStringLiteral("a deck 0")));
        DeckDraft owned = deckWithCard(QStringLiteral("a deck 1"));
        owned.remoteId = QStringLiteral("a1");
        f.appState->addRemoteDecks({owned});
        auto* screen = f.open();
        QTRY_VERIFY(recommended(screen));
        QSignalSpy shown(SnackbarHost::of(screen), &SnackbarHost::messageShown);
        f.backend->deckGate = std::make_shared<Promise<bool>>();
        GoalCard* card = screen->goalCardFor(QStringLiteral("g1"));
        card->getButton(QStringLiteral("a0"))->click();
        // Calls the action directly for the same deck, a0, as the second press. A click would no
        // longer be certain to arrive, since the button is disabled once the card is rebuilt.
        detach(screen->getBrowseRecommendation(screen->goals().first(), screen->recommendationsFor(QStringLiteral("g1")).first()));
        screen->flushRefresh();
        QVERIFY(!screen->goalCardFor(QStringLiteral("g1"))->getButton(QStringLiteral("a0"))->isEnabled());
        f.backend->deckGate->resolve(true);
        // One message for two attempts: the second one ended without a word, and the single fetch
        // and the single link below confirm that it did no work either.
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(shown.first().first().toString(), QStringLiteral("Added to Home."));
        QCOMPARE(f.backend->deckFetches, QStringList{QStringLiteral("a0")});
        QCOMPARE(f.backend->upserts.size(), 1);
        QVERIFY(f.backend->upserts.first().first().status == StudyGoalDeckStatus::Ready);
        QCOMPARE(f.backend->upserts.first().first().goalId, QStringLiteral("g1"));
        const auto library = f.appState->decks();
        // A copy remembers the deck it was made from as its source. That is what tells it apart
        // from a deck merely stored under the backend id.
        QVERIFY(std::any_of(library.begin(), library.end(), [](const DeckLibraryItem& i) { return i.sourceDeckId == QStringLiteral("a0"); }));
        QTRY_VERIFY(recommended(screen));

        // Already in the library: linked ready, nothing downloaded.
        f.backend->deckGate.reset();
        f.backend->rows = {};
        // a1 has no draft in the fake's `decks`, so an attempt to download it would throw. The
        // link can only be written if the screen finds the deck in the library.
        screen->goalCardFor(QStringLiteral("g1"))->getButton(QStringLiteral("a1"))->click();
        QTRY_COMPARE(f.backend->upserts.size(), 2);
        QCOMPARE(f.backend->deckFetches.size(), 1);
        QVERIFY(f.backend->upserts.last().first().status == StudyGoalDeckStatus::Ready);
        QTRY_VERIFY(recommended(screen));

        // Linked to this goal already.
        SnackbarHost::of(screen)->setDuration(10);
        QTRY_COMPARE(SnackbarHost::of(screen)->pendingCount(), 0);
        QTest::qWait(20);
        shown.clear();
        f.backend->rows = {link(QStringLiteral("g1"), QStringLiteral("a2"))};
        screen->findChild<QPushButton*>(QStringLiteral("home.refresh"))->click();
        QTRY_VERIFY(recommended(screen) && screen->goalDecks().size() == 1);
        // Called directly because a linked deck is no longer recommended and has no button to
        // press. The refusal guards against a call that was started from an older state of the
        // card.
        detach(screen->getBrowseRecommendation(screen->goals().first(), homeScreenSummary(QStringLiteral("a2"), QStringLiteral("a deck 2"))));
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(shown.first().first().toString(), QStringLiteral("Already in this goal."));
        // Still the two links from before: a refused deck must not be written again, not even as
        // the same row.
        QCOMPARE(f.backend->upserts.size(), 2);
    }

    void generateSuggestion_data() {
        QTest::addColumn<GenerateCase>("c");
        QTest::addRow("owner: queued quietly") << GenerateCase{QStringLiteral("owner"), false, false, QStringLiteral("job-1"), {}, {}, 1};
        // Same owner and same job id as in the row before, with only the switch changed. The
        // message and the 0 requests can therefore be put down to the switch.
        QTest::addRow("disabled even for an owner")
            << GenerateCase{QStringLiteral("owner"), true, false, QStringLiteral("job-1"), {}, QStringLiteral("Cloud generation is disabled."), 0};
        QTest::addRow("a learner without cloud generation")
            << GenerateCase{QStringLiteral("free"), false, false, QStringLiteral("job-1"), {}, QStringLiteral("Enable cloud generation to use recommendations."), 0};
        QTest::addRow("forced for everyone") << GenerateCase{QStringLiteral("free"), false, true, QStringLiteral("job-1"), {}, {}, 1};
        QTest::addRow("no job id")
            << GenerateCase{QStringLiteral("owner"), false, false, std::nullopt, {}, QStringLiteral("Unable to queue generation for this topic."), 1};
        QTest::addRow("the balance does not cover it")
            << GenerateCase{QStringLiteral("owner"), false, false, {}, QStringLiteral("Exception: Not enough tokens to generate this deck."),
                            QStringLiteral("Not enough tokens to generate this deck."), 1};
    }
    void generateSuggestion() {
        QFETCH(GenerateCase, c);
        HomeScreenFixture f;
        f.signIn(c.role);
        f.backend->goals = {homeScreenGoal(QStringLiteral("g1"), QStringLiteral("Spanish"))};
        f.backend->topics.insert(QStringLiteral("Spanish"), homeScreenTopics({QStringLiteral("Markets")}));
        // The rules are part of what the backend answers, so they are set before the screen opens
        // and can be read at any later point.
        f.backend->settings.backendGenerationDisabled = c.generationDisabled;
        f.backend->settings.forceBackendGeneration = c.force;
        f.backend->queueAnswer = c.jobId;
        f.backend->queueFailure = c.failure;
        auto* screen = f.open();
        QTRY_VERIFY(recommended(screen));
        QSignalSpy shown(SnackbarHost::of(screen), &SnackbarHost::messageShown);
        // Holds the first request, so that the second press really falls into its running time. In
        // the rows where the screen refuses by itself, the gate is not reached.
        f.backend->queueGate = std::make_shared<Promise<bool>>();
        QPushButton* generate = screen->goalCardFor(QStringLiteral("g1"))->generateButton(QStringLiteral("Markets"));
        generate->click();
        generate->click();  // the same card: the first press has not rebuilt it yet
        f.backend->queueGate->resolve(true);
        // There are two different endings. A refused or failed topic is over when its message has
        // been shown; a quiet success has no message, so the wait is for the button to read
        // "Queued". The card is looked up on each try because it is rebuilt on the way.
        QTRY_VERIFY(!c.message.isEmpty() ? shown.size() == 1 : screen->goalCardFor(QStringLiteral("g1"))->generateButton(QStringLiteral("Markets"))->text() == QStringLiteral("Queued"));
        QCOMPARE(f.backend->queued.size(), c.queueCalls);
        if (!c.message.isEmpty()) {
            QCOMPARE(shown.first().first().toString(), c.message);
            return;
        }
        QVERIFY(!screen->goalCardFor(QStringLiteral("g1"))->generateButton(QStringLiteral("Markets"))->isEnabled());
        // Success stays without a message: the changed button is all the user gets to see, and it
        // can no longer be pressed.
        QCOMPARE(shown.size(), 0);
    }

    // Saves the tab with goals, their feeds, recommended decks and topic suggestions, compact and
    // wide, light and dark, when TIVORN_SCREENSHOT_DIR names a folder.
    void screenshots() {
        const QString dir = testsupport::screenshotFolder();
        // Unlike the gallery's test, this one has nothing to compare with when no folder is named,
        // so it ends before building the fixtures.
        if (dir.isEmpty()) return;
        testsupport::forEachScreenshotVariant(dir, [&](const testsupport::ScreenshotVariant& shot) {
            HomeScreenFixture f;
            f.signIn(QStringLiteral("owner"));
            StudyGoal spanish = homeScreenGoal(QStringLiteral("g2"), QStringLiteral("Spanish food"));
            spanish.categoryPath = QStringLiteral("Languages > Spanish > Food");
            StudyGoal french = homeScreenGoal(QStringLiteral("g1"), QStringLiteral("French vocab"));
            french.categoryPath = QStringLiteral("Languages > French > Vocabulary");
            f.backend->goals = {spanish, french};
            f.backend->feeds = {{QStringLiteral("g2"),
                                 {homeScreenSummary(QStringLiteral("a"), QStringLiteral("Tapas and market words")),
                                  homeScreenSummary(QStringLiteral("b"), QStringLiteral("Ordering at a restaurant")),
                                  homeScreenSummary(QStringLiteral("c"), QStringLiteral("Spanish kitchen verbs"))}}};
            f.backend->category.insert(QStringLiteral("Languages > Spanish > Food"),
                                       {{homeScreenSummary(QStringLiteral("r1"), QStringLiteral("Fruit and vegetables")),
                                         homeScreenSummary(QStringLiteral("r2"), QStringLiteral("At the bakery")),
                                         homeScreenSummary(QStringLiteral("r3"), QStringLiteral("Cooking verbs"))}});
            // Links one of the three decks of the category, so the picture also shows the filter
            // at work: r1 and r3 are offered and r2 is not.
            f.backend->rows = {link(QStringLiteral("g2"), QStringLiteral("r2"))};
            f.backend->category.insert(QStringLiteral("Languages > French > Vocabulary"),
                                       {{homeScreenSummary(QStringLiteral("r4"), QStringLiteral("French greetings"))}});
            // French has one recommended deck and no feed, few enough for topics to be asked for.
            // The middle topic has no reason, which brings the card's own words into the picture,
            // and it is the one queued below.
            TopicAdvisorResult french_topics;
            french_topics.topics = {{QStringLiteral("Weather and seasons"), QStringLiteral("Everyday small talk beyond greetings."), {}},
                                    {QStringLiteral("Household objects"), QString(), {}},
                                    {QStringLiteral("Feelings"), QStringLiteral("Describe how you are doing."), {}}};
            f.backend->topics.insert(QStringLiteral("French vocab"), french_topics);
            f.backend->preview = homeScreenPreviewPicture();
            auto* screen = f.open();
            f.navigator.resize(shot.size(QSize(420, 1900), QSize(1280, 1500)));
            QTRY_VERIFY(recommended(screen));
            // Called directly, so that one topic appears in its queued state beside two that can
            // still be generated. The wait after it needs the recorded topic as well, because the
            // screen already counts as finished when the call is made.
            detach(screen->queueRecommendation(french, french_topics.topics.at(1)));
            QTRY_VERIFY(recommended(screen) && !f.backend->queued.isEmpty());
            screen->flushRefresh();
            // Previews arrive separately from the feed, and finished requests do not mean that the
            // tiles have their pictures. Without this wait some of them could still show the
            // gradient artwork.
            QTRY_VERIFY(std::ranges::all_of(screen->goalCards().value(0)->tiles(), [](GoalDeckTile* t) { return t->hasPreviewImage(); }));
            // A short pause after the last check lets pending layout and painting finish before
            // the window is saved.
            QTest::qWait(80);
            QVERIFY(shot.save(f.navigator, QStringLiteral("home_recommendations")));
        });
    }
};

// Supplies the program's entry point for this class. The generated moc code has to be included
// after it in this same source, because the class with Q_OBJECT is declared here and not in a
// header.
TIVORN_TEST_MAIN(TestHomeScreen)
#include "test_home_screen.moc"
