// The decisions of a study feed pass without a backend: the language pair a library suggests, the
// request a goal queues, the buffer arithmetic of ready decks, downloads and demotions, growth of
// catalogue decks, the balance, the worker start and the open-job guard.

#include "services/api_config.h"
#include "services/study_feed_plan.h"
#include "services/study_feed_service.h"
#include "test_checks.h"

#include <QTest>
#include "test_main.h"

using namespace studyfeed;

namespace {

// A fixed clock reading lets the tests compare timestamps exactly, since the plan functions take
// the current time as an argument.
const Timestamp kFeedPlanNow = Timestamp::fromMillis(1'760'000'000'000, true);
const QString kUser = QStringLiteral("user-1");
const QString kGoal = QStringLiteral("goal-1");

// The two ids are how findLocalDeck ties a library entry to a catalogue deck: sourceDeckId for a
// copy, remoteId for the user's own deck. Both default to absent, so tests that only look at
// languages can leave them out. The title doubles as the draft's topic.
DeckLibraryItem libraryDeck(const QString& title, const QString& language, const std::optional<QString>& answer,
                            std::optional<QString> sourceDeckId = std::nullopt,
                            std::optional<QString> remoteId = std::nullopt) {
    DeckDraft draft;
    draft.topic = title;
    draft.difficulty = QStringLiteral("Beginner");
    draft.language = language;
    draft.answerLanguage = answer;
    DeckLibraryItem item;
    item.title = title;
    item.sourceDeckId = sourceDeckId;
    item.remoteId = remoteId;
    item.draft = draft;
    return item;
}

// The default count of 10 is the number that the buffer and new-link tests later expect in
// lastCardCount.
DeckSummary result(const QString& id, qint64 cards = 10) {
    DeckSummary summary;
    summary.deckId = id;
    summary.topic = id;
    summary.cardCount = cards;
    return summary;
}

// Ids run from d1 upwards in list order. That order stands for the search order, so expectations
// such as d1, d2, d3 also prove that ranking is respected.
QList<DeckSummary> results(int count) {
    QList<DeckSummary> list;
    for (int i = 1; i <= count; ++i) list.append(result(QStringLiteral("d%1").arg(i)));
    return list;
}

// The link looks like a stored one: it has an id and timestamps three days before kFeedPlanNow. A
// test can thus tell a link that was carried over from one that was just created, which has an
// empty id and the current time.
StudyGoalDeck link(const QString& deckId, StudyGoalDeckStatus status, std::optional<qint64> lastCount = std::nullopt) {
    StudyGoalDeck l;
    l.id = QStringLiteral("link-") + deckId;
    l.userId = kUser;
    l.goalId = kGoal;
    l.deckId = deckId;
    l.status = status;
    l.lastCardCount = lastCount;
    l.createdAt = kFeedPlanNow.addDays(-3);
    l.updatedAt = kFeedPlanNow.addDays(-3);
    return l;
}

// Order is kept, so comparing the returned ids checks the sequence of the links as well as their
// membership.
QStringList deckIds(const QList<StudyGoalDeck>& links) {
    QStringList ids;
    for (const StudyGoalDeck& l : links) ids.append(l.deckId);
    return ids;
}

QStringList deckIds(const QList<DeckSummary>& summaries) {
    QStringList ids;
    for (const DeckSummary& s : summaries) ids.append(s.deckId);
    return ids;
}

FlashcardDraft feedPlanCard(const QString& id) {
    FlashcardDraft c;
    c.id = id;
    c.question = QStringLiteral("Q ") + id;
    c.answer = QStringLiteral("A ") + id;
    return c;
}

// An empty expected pair means a default-constructed StudyLanguagePair, which is what
// inferLanguagePair has to fall back to when no deck is usable.
struct FeedPlanPairCase {
    QList<DeckLibraryItem> library;
    StudyLanguagePair expected;
};

// The fields after built describe the finished request and are only compared when built is true.
// The images field is checked twice, once against the image flag and once against the presence of
// an image style.
struct RequestCase {
    QHash<QString, QString> config;
    StudyGoalType type;
    StudyLanguagePair pair;
    bool audioAllowed;
    bool built;
    QString language;
    std::optional<QString> answerLanguage;
    qint64 grid;
    bool images;
    bool batch;
    bool audio;
    bool mirror;
};

// One row drives both halves of the pass: feed and written come from readyPass, downloads from
// chooseDownloads. In the rows below, feed and downloads together never exceed buffer.
struct BufferCase {
    int buffer;
    int results;
    QStringList inLibrary;
    QHash<QString, StudyGoalDeckStatus> links;
    QStringList feed;
    QStringList written;  // ready links written by the ready pass
    QStringList downloads;
};

// An empty link stands for a catalogue deck that the goal has not linked yet.
struct GrowthCase {
    std::optional<StudyGoalDeck> link;
    qint64 catalogueCount;
    bool grown;
};

struct BalanceCase {
    bool unlimited;
    std::optional<qint64> balance;
    qint64 batches;
    bool covers;
};

struct WorkerCase {
    BackendSettings settings;
    bool start;
};

struct OpenJobCase {
    QList<GenerationJobUpdate> jobs;
    QString topic;
    bool open;
};

// Without a job type the job counts as ordinary deck generation. The fixed id is enough because no
// row holds more than one job.
GenerationJobUpdate job(const QString& topic, GenerationJobStatus status = GenerationJobStatus::Queued,
                        std::optional<QString> jobType = std::nullopt) {
    GenerationJobUpdate update;
    update.id = QStringLiteral("job");
    update.status = status;
    update.topic = topic;
    update.jobType = jobType;
    return update;
}

}  // namespace

// The macro has to stand at global scope, outside the unnamed namespace, and before the column and
// fetch calls that use these types as test data.
Q_DECLARE_METATYPE(FeedPlanPairCase)
Q_DECLARE_METATYPE(RequestCase)
Q_DECLARE_METATYPE(BufferCase)
Q_DECLARE_METATYPE(GrowthCase)
Q_DECLARE_METATYPE(BalanceCase)
Q_DECLARE_METATYPE(WorkerCase)
Q_DECLARE_METATYPE(OpenJobCase)

class TestStudyFeedPlan final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this after each data row, including a failed one. goalRequest changes the
    // shared ApiConfig, so without the reset a row's overrides could reach the rows and tests that
    // follow.
    void cleanup() { ApiConfig::setValues({}); }

    void languagePair_data() {
        QTest::addColumn<FeedPlanPairCase>("c");
        const QString en = QStringLiteral("English");
        // addRow treats its first argument as a printf format. Passing the description through %s
        // keeps a percent sign in a row name from being read as a placeholder.
        QTest::addRow("%s", "empty library gives French and English") << FeedPlanPairCase{{}, {}};
        // A missing answer language and one made of blanks are treated alike. Neither deck gets a
        // vote, so the result is the same default as for an empty library.
        QTest::addRow("%s", "decks without an answer language are passed over")
            << FeedPlanPairCase{{libraryDeck("a", "Spanish", std::nullopt), libraryDeck("b", "Italian", QStringLiteral("  "))}, {}};
        // German to English occurs twice and Spanish to English once, so German wins although
        // Spanish comes first in the library.
        QTest::addRow("%s", "the most frequent pair wins")
            << FeedPlanPairCase{{libraryDeck("a", "Spanish", en), libraryDeck("b", "German", en), libraryDeck("c", "German", en)},
                                {QStringLiteral("German"), en}};
        // Both pairs occur once. The result must depend on library order and not on the iteration
        // order of a hash, or the suggestion could change between runs.
        QTest::addRow("%s", "a tie goes to the pair seen first")
            << FeedPlanPairCase{{libraryDeck("a", "Spanish", en), libraryDeck("b", "German", en)}, {QStringLiteral("Spanish"), en}};
        // The first and third decks fold into one pair with a count of 2, which beats the single
        // Spanish deck. The spelling returned is the trimmed one from the third deck, "German" and
        // not "german".
        QTest::addRow("%s", "case and blanks do not split a pair; the later spelling is kept")
            << FeedPlanPairCase{{libraryDeck("a", "german", QStringLiteral("english")), libraryDeck("b", "Spanish", en),
                                 libraryDeck("c", " German ", QStringLiteral("English "))},
                                {QStringLiteral("German"), en}};
    }
    void languagePair() {
        QFETCH(FeedPlanPairCase, c);
        const StudyLanguagePair pair = StudyFeedService::inferLanguagePair(c.library);
        QCOMPARE(pair.language, c.expected.language);
        QCOMPARE(pair.answerLanguage, c.expected.answerLanguage);
    }

    void goalRequest_data() {
        QTest::addColumn<RequestCase>("c");
        const StudyLanguagePair spanish{QStringLiteral("Spanish"), QStringLiteral("English")};
        const std::optional<QString> english = QStringLiteral("English");
        QTest::addRow("%s", "language goal with the defaults")
            << RequestCase{{}, StudyGoalType::Language, spanish, true, true, "Spanish", english, 5, true, false, true, true};
        QTest::addRow("%s", "audio only when it may be generated")
            << RequestCase{{}, StudyGoalType::Language, spanish, false, true, "Spanish", english, 5, true, false, false, true};
        // A subject deck is written in the language the user already reads, so the pair's answer
        // language, English, becomes the deck language. The request then carries no answer
        // language and no mirrored cards, while audio stays on.
        QTest::addRow("%s", "subject goal: term to definition in the answer language, no answer language")
            << RequestCase{{}, StudyGoalType::Subject, spanish, true, true, "English", std::nullopt, 5, true, false, true, false};
        // With an empty answer language there is nothing to promote, so the deck language falls
        // back to Spanish, the first half of the pair.
        QTest::addRow("%s", "subject goal without an answer language uses the pair's language")
            << RequestCase{{}, StudyGoalType::Subject, {QStringLiteral("Spanish"), QString()}, true, true, "Spanish",
                           std::nullopt, 5, true, false, true, false};
        // This row and the next pin both ends of the allowed grid range: a configured 1 is raised
        // to 2 and a configured 12 is lowered to 10. With no setting the grid is 5, as in the rows
        // above.
        QTest::addRow("%s", "a grid default of 1 gives 2")
            << RequestCase{{{"GENERATOR_BATCH_GRID_DEFAULT", "1"}}, StudyGoalType::Language, spanish, true, true,
                           "Spanish", english, 2, true, false, true, true};
        QTest::addRow("%s", "a grid default of 12 gives 10")
            << RequestCase{{{"GENERATOR_BATCH_GRID_DEFAULT", "12"}}, StudyGoalType::Language, spanish, true, true,
                           "Spanish", english, 10, true, false, true, true};
        QTest::addRow("%s", "batch mode follows its default while images are on")
            << RequestCase{{{"GENERATOR_BATCH_MODE_DEFAULT", "true"}}, StudyGoalType::Language, spanish, true, true,
                           "Spanish", english, 5, true, true, true, true};
        // Batch mode is configured on here, yet the request must have it off, because batching
        // applies to images and there are none. The grid size keeps its default of 5 regardless.
        QTest::addRow("%s", "no images: no batch mode and no image style")
            << RequestCase{{{"GENERATOR_BATCH_MODE_DEFAULT", "true"}, {"GENERATOR_IMAGE_DEFAULT", "false"}},
                           StudyGoalType::Language, spanish, true, true, "Spanish", english, 5, false, false, true, true};
        // Only built matters in this row. The remaining values are fillers, since the test returns
        // before it looks at them.
        QTest::addRow("%s", "text generation off by default: no request")
            << RequestCase{{{"GENERATOR_TEXT_DEFAULT", "false"}}, StudyGoalType::Language, spanish, true, false, {},
                           std::nullopt, 0, false, false, false, false};
    }
    void goalRequest() {
        QFETCH(RequestCase, c);
        // The configuration has to be in place before the call below: buildGoalRequest gets no
        // settings argument and takes its generator defaults from ApiConfig.
        ApiConfig::setValues(c.config);
        StudyGoal goal;
        goal.goalText = QStringLiteral("Kitchen");
        goal.goalType = c.type;
        // The goal's own fields play no part in the request.
        goal.language = QStringLiteral("Japanese");
        goal.categoryPath = QStringLiteral("Elsewhere");
        const std::optional<DeckRequest> request = buildGoalRequest(c.audioAllowed, goal, c.pair, QStringLiteral("Kitchen"));
        QCOMPARE(request.has_value(), c.built);
        // The row that expects no request ends here, because dereferencing an empty optional
        // further down would be undefined behaviour.
        if (!request) return;
        QCOMPARE(request->topic, QStringLiteral("Kitchen"));
        QCOMPARE(request->language, c.language);
        QCOMPARE(request->answerLanguage, c.answerLanguage);
        QCOMPARE(request->batchGridSize, c.grid);
        QCOMPARE(request->generateImages, c.images);
        QCOMPARE(request->imageStyle.has_value(), c.images);
        QCOMPARE(request->batchImageMode, c.batch);
        QCOMPARE(request->generateAudio, c.audio);
        QCOMPARE(request->mirrorCards, c.mirror);
        QCOMPARE(request->difficulty, QStringLiteral("Beginner"));
        QCOMPARE(request->cardCount, qint64(12));
        QVERIFY(request->generateText);
        QVERIFY(request->autoSkillCategory);
        // The path depends on the goal type. A Spanish language goal gives "Languages > Spanish >
        // Kitchen", a subject goal gives "Study > Kitchen" with no language level. The goal's own
        // "Elsewhere" must not show up in either.
        const QString expectedPath = c.type == StudyGoalType::Subject ? QStringLiteral("Study > Kitchen")
                                                                       : QStringLiteral("Languages > %1 > Kitchen").arg(c.language);
        QCOMPARE(request->category, std::optional<QString>(expectedPath));
        // Only the presence of the topic is checked, so the wording of the focus text can change
        // without breaking the test.
        QVERIFY(request->focus && request->focus->contains(QStringLiteral("Kitchen")));
        QVERIFY(request->formatRules && !request->formatRules->isEmpty());
    }

    void bufferArithmetic_data() {
        QTest::addColumn<BufferCase>("c");
        // Of d1 to d12, the library holds d4 and d9, which take two of the five places. The three
        // places left go to the first results that are not in the library: d1, d2 and d3.
        QTest::addRow("%s", "buffer 5, 12 results, 2 in the library: 2 ready, 3 downloads")
            << BufferCase{5, 12, {"d4", "d9"}, {}, {"d4", "d9"}, {"d4", "d9"}, {"d1", "d2", "d3"}};
        // Both decks stay in the feed, but only d9 changes status from queued to ready, so only
        // its link is written. This keeps repeated passes from rewriting links that are already
        // right.
        QTest::addRow("%s", "an already ready link is not written again")
            << BufferCase{5, 12, {"d4", "d9"}, {{"d4", StudyGoalDeckStatus::Ready}, {"d9", StudyGoalDeckStatus::Queued}},
                          {"d4", "d9"}, {"d9"}, {"d1", "d2", "d3"}};
        // Three library decks compete for two places. d2 and d3 come first in the search order, d5
        // is left out of the feed, and 2 - 2 = 0 places remain for downloads.
        QTest::addRow("%s", "more library decks than the buffer: the first ones fill it, nothing downloads")
            << BufferCase{2, 6, {"d2", "d3", "d5"}, {}, {"d2", "d3"}, {"d2", "d3"}, {}};
        // After d2 there is room for four downloads, but only d1 and d3 are left, so the buffer
        // stays partly empty. d2 is skipped because it is already local.
        QTest::addRow("%s", "fewer results than the buffer: all of them")
            << BufferCase{5, 3, {"d2"}, {}, {"d2"}, {"d2"}, {"d1", "d3"}};
        QTest::addRow("%s", "nothing in the library: downloads fill the buffer in search order")
            << BufferCase{3, 9, {}, {}, {}, {}, {"d1", "d2", "d3"}};
    }
    void bufferArithmetic() {
        QFETCH(BufferCase, c);
        QList<DeckLibraryItem> library;
        // The id is passed as sourceDeckId too, which makes each library entry a local copy of the
        // search result with that id.
        for (const QString& id : c.inLibrary) library.append(libraryDeck(id, "Spanish", QStringLiteral("English"), id));
        DeckIndex index;
        for (auto it = c.links.cbegin(); it != c.links.cend(); ++it) index.insert(it.key(), link(it.key(), it.value()));
        const QList<DeckSummary> found = results(c.results);
        const ReadyPass ready = readyPass(found, library, index, c.buffer, kUser, kGoal, kFeedPlanNow);
        QCOMPARE(ready.feed, c.feed);
        QCOMPARE(deckIds(ready.readyLinks), c.written);
        for (const StudyGoalDeck& l : ready.readyLinks) {
            QCOMPARE(toString(l.status), toString(StudyGoalDeckStatus::Ready));
            // The indexed links are built without a count, so the 10 has to come from the search
            // result and not from the old link.
            QCOMPARE(l.lastCardCount, std::optional<qint64>(10));
            QCOMPARE(l.lastSyncedAt, std::optional<Timestamp>(kFeedPlanNow));
            // An indexed link keeps its id and creation time, so the write updates it in place.
            const bool known = index.contains(l.deckId);
            QCOMPARE(l.id, known ? QStringLiteral("link-") + l.deckId : QString());
            QCOMPARE(l.createdAt, known ? kFeedPlanNow.addDays(-3) : kFeedPlanNow);
        }
        // The second half needs the first half's outcome: the size of the ready feed is what
        // reduces the number of downloads. The library is passed as well, so that decks already
        // held locally are left out of the choice.
        QCOMPARE(deckIds(chooseDownloads(found, library, ready.feed.size(), c.buffer)), c.downloads);
    }

    // From d1, d2, d3, d4 and a second d3, the existing link removes d2 and the repeat is dropped.
    // d1, d3 and d4 remain in search order.
    void newLinksSkipTheGoalsOwn() {
        const QList<StudyGoalDeck> existing{link("d2", StudyGoalDeckStatus::Ready)};
        QList<DeckSummary> found = results(4);
        found.append(result("d3"));  // listed twice: one link
        const QList<StudyGoalDeck> fresh = newLinks(found, existing, kUser, kGoal, kFeedPlanNow);
        QCOMPARE(deckIds(fresh), (QStringList{"d1", "d3", "d4"}));
        for (const StudyGoalDeck& l : fresh) {
            // An empty id means the link has not been stored yet. It starts out queued and without
            // a sync time, but already records the catalogue's card count.
            QVERIFY(l.id.isEmpty());
            QCOMPARE(toString(l.status), toString(StudyGoalDeckStatus::Queued));
            QCOMPARE(l.lastCardCount, std::optional<qint64>(10));
            QVERIFY(!l.lastSyncedAt);
        }
    }

    // Of the four links only d2 is both ready and outside the feed. d1 is in the feed, and the
    // queued d3 and failed d4 must keep their status, since a demotion applies to ready links
    // alone.
    void demotionsSetReadyLinksOutsideTheFeedBack() {
        StudyGoalDeck kept = link("d1", StudyGoalDeckStatus::Ready, 7);
        StudyGoalDeck dropped = link("d2", StudyGoalDeckStatus::Ready, 9);
        dropped.lastSyncedAt = kFeedPlanNow.addDays(-1);
        const QList<StudyGoalDeck> goalLinks{kept, dropped, link("d3", StudyGoalDeckStatus::Queued),
                                             link("d4", StudyGoalDeckStatus::Failed)};
        const QList<StudyGoalDeck> demoted = demotions(goalLinks, {"d1"});
        QCOMPARE(demoted.size(), 1);
        // The expected value is the input link with nothing but its status changed: a demotion
        // keeps the card count of 9 and the earlier sync time.
        StudyGoalDeck expected = dropped;
        expected.status = StudyGoalDeckStatus::Queued;
        QCOMPARE(demoted.first(), expected);
    }

    void growth_data() {
        QTest::addColumn<GrowthCase>("c");
        QTest::addRow("%s", "link recorded 10, catalogue has 14")
            << GrowthCase{link("d1", StudyGoalDeckStatus::Ready, 10), 14, true};
        // Without a recorded count there is no baseline, so the catalogue's 14 is compared with
        // itself and nothing has grown. Otherwise every link lacking a count would look outdated.
        QTest::addRow("%s", "link without a count takes the catalogue's own")
            << GrowthCase{link("d1", StudyGoalDeckStatus::Ready), 14, false};
        QTest::addRow("%s", "no link takes the catalogue's own") << GrowthCase{std::nullopt, 14, false};
        QTest::addRow("%s", "same count") << GrowthCase{link("d1", StudyGoalDeckStatus::Ready, 14), 14, false};
        // Growth means strictly more cards than recorded. A drop from 14 to 9 is not growth, and
        // so triggers no merge of new cards.
        QTest::addRow("%s", "catalogue shrank") << GrowthCase{link("d1", StudyGoalDeckStatus::Ready, 14), 9, false};
    }
    void growth() {
        QFETCH(GrowthCase, c);
        QCOMPARE(hasGrown(c.link, result("d1", c.catalogueCount)), c.grown);
    }

    // The local draft has c0 to c9 and the catalogue c0 to c13. Cards are matched by id, so c10 to
    // c13 are appended, giving 14, while c3 keeps the user's edited answer even though the
    // catalogue changed its own.
    void mergingNewCardsAppendsOnlyUnknownOnes() {
        DeckDraft local;
        local.topic = QStringLiteral("Local");
        local.focus = QStringLiteral("kept");
        local.remoteId = QStringLiteral("r1");
        for (int i = 0; i < 10; ++i) local.cards.append(feedPlanCard(QStringLiteral("c%1").arg(i)));
        local.cards[3].answer = QStringLiteral("edited locally");
        local.generationSettings = DeckGenerationSettings{10, true, false, true, 3, false};
        DeckDraft remote;
        remote.topic = QStringLiteral("Remote");
        for (int i = 0; i < 14; ++i) remote.cards.append(feedPlanCard(QStringLiteral("c%1").arg(i)));
        remote.cards[3].answer = QStringLiteral("changed remotely");
        remote.generationSettings = DeckGenerationSettings{14, false, true, false, 5, true};

        const std::optional<DeckDraft> merged = mergeNewCards(local, remote);
        QVERIFY(merged);
        QCOMPARE(merged->cards.size(), 14);
        QCOMPARE(merged->cards[3].answer, QStringLiteral("edited locally"));
        QCOMPARE(merged->cards[13].id, QStringLiteral("c13"));
        QCOMPARE(merged->topic, QStringLiteral("Local"));
        QCOMPARE(merged->focus, std::optional<QString>(QStringLiteral("kept")));
        QCOMPARE(merged->remoteId, std::optional<QString>(QStringLiteral("r1")));
        // Only the first setting, the card count, moves from 10 to 14. The other five stay local,
        // although the catalogue's draft has a different value for each of them.
        QCOMPARE(merged->generationSettings, std::optional<DeckGenerationSettings>(DeckGenerationSettings{14, true, false, true, 3, false}));

        // Without local settings the catalogue's are taken; with neither there are none.
        local.generationSettings.reset();
        QCOMPARE(mergeNewCards(local, remote)->generationSettings,
                 std::optional<DeckGenerationSettings>(DeckGenerationSettings{14, false, true, false, 5, true}));
        remote.generationSettings.reset();
        QVERIFY(!mergeNewCards(local, remote)->generationSettings);
        // Nothing new: nothing to write.
        remote.cards = local.cards;
        // An empty result tells the caller to skip the write. It is decided by the cards alone, as
        // the two drafts still differ in topic.
        QVERIFY(!mergeNewCards(local, remote));
    }

    // Titles tell the entries apart. "r1" is found through the remote id, "s1" through the source
    // id, and of the two copies sharing "s1" the first in library order is returned.
    void findLocalDeckTakesSourceOrRemoteId() {
        const QList<DeckLibraryItem> library{libraryDeck("own", "Spanish", std::nullopt, std::nullopt, QStringLiteral("r1")),
                                             libraryDeck("copy", "Spanish", std::nullopt, QStringLiteral("s1")),
                                             libraryDeck("second copy", "Spanish", std::nullopt, QStringLiteral("s1"))};
        QCOMPARE(findLocalDeck(library, "r1")->title, QStringLiteral("own"));
        QCOMPARE(findLocalDeck(library, "s1")->title, QStringLiteral("copy"));
        QVERIFY(!findLocalDeck(library, "other"));
    }

    void balance_data() {
        QTest::addColumn<BalanceCase>("c");
        // The comparison is inclusive: a balance of 3 covers 3 batches, and 2 does not. An unknown
        // balance is read as 0, which still covers a request for 0 batches.
        QTest::addRow("%s", "enough") << BalanceCase{false, 3, 3, true};
        QTest::addRow("%s", "one short") << BalanceCase{false, 2, 3, false};
        QTest::addRow("%s", "unknown counts as 0") << BalanceCase{false, std::nullopt, 1, false};
        QTest::addRow("%s", "unknown and free") << BalanceCase{false, std::nullopt, 0, true};
        QTest::addRow("%s", "unlimited ignores the balance") << BalanceCase{true, 0, 50, true};
    }
    void balance() {
        QFETCH(BalanceCase, c);
        QCOMPARE(balanceCovers(c.unlimited, c.balance, c.batches), c.covers);
    }

    void workerStart_data() {
        QTest::addColumn<WorkerCase>("c");
        // This baseline meets every condition for an automatic start. Each later row copies it
        // afresh and changes one field, so each condition is shown to block the start on its own.
        BackendSettings on;
        on.autoManageWorker = true;
        on.workerStartOnQueue = true;
        on.workerMinInstances = 0;
        QTest::addRow("%s", "managed, start on queue, no standing instance") << WorkerCase{on, true};
        BackendSettings s = on;
        s.autoManageWorker = false;
        QTest::addRow("%s", "not managed") << WorkerCase{s, false};
        s = on;
        s.workerStartOnQueue = false;
        QTest::addRow("%s", "no start on queue") << WorkerCase{s, false};
        s = on;
        s.workerMinInstances = 1;
        // A minimum of one instance means a worker is already there to take the queue, so an extra
        // start is not needed.
        QTest::addRow("%s", "a standing instance runs anyway") << WorkerCase{s, false};
        s = on;
        s.backendWorkerControlDisabled = true;
        QTest::addRow("%s", "worker control disabled") << WorkerCase{s, false};
        s = on;
        s.backendGenerationDisabled = true;
        QTest::addRow("%s", "backend generation disabled") << WorkerCase{s, false};
    }
    void workerStart() {
        QFETCH(WorkerCase, c);
        QCOMPARE(shouldAutoStartWorker(c.settings), c.start);
    }

    void openJobs_data() {
        QTest::addColumn<OpenJobCase>("c");
        QTest::addRow("%s", "no jobs") << OpenJobCase{{}, "Klingon opera", false};
        // Topics are compared after trimming and without regard to case; otherwise the same deck
        // could be queued twice because of a stray blank or capital.
        QTest::addRow("%s", "same topic, other case and blanks")
            << OpenJobCase{{job(" klingon OPERA ")}, "Klingon opera", true};
        QTest::addRow("%s", "running counts") << OpenJobCase{{job("Klingon opera", GenerationJobStatus::Running)}, "Klingon opera", true};
        QTest::addRow("%s", "a finished job does not count")
            << OpenJobCase{{job("Klingon opera", GenerationJobStatus::Failed)}, "Klingon opera", false};
        QTest::addRow("%s", "another topic") << OpenJobCase{{job("Klingon grammar")}, "Klingon opera", false};
        // Topic and status both match here. The job type alone keeps it from counting, so a
        // preview job does not hold back the generation of the deck.
        QTest::addRow("%s", "a maintenance job with the same topic")
            << OpenJobCase{{job("Klingon opera", GenerationJobStatus::Queued, QStringLiteral("deck_preview"))}, "Klingon opera", false};
    }
    void openJobs() {
        QFETCH(OpenJobCase, c);
        QCOMPARE(hasOpenJobForTopic(c.jobs, c.topic), c.open);
    }
};

// The moc output is included after this line because the Q_OBJECT class is defined in a source
// file and not in a header. Without it the class's meta-object code would be missing at link time.
TIVORN_TEST_GUILESS_MAIN(TestStudyFeedPlan)
#include "test_study_feed_plan.moc"
