// The review queue and session: deck keys, signatures, the soft shuffle and pair spacing, the active
// deck and its analytics bracket over a real AppState, and every label the review screen shows.

#include "fake_timers.h"
#include "fakes.h"
#include "services/deck_library_store.h"
#include "services/generation_job_store.h"
#include "services/review_labels.h"
#include "services/review_session.h"
#include "services/srs_service.h"
#include "services/srs_store.h"
#include "state/app_state.h"
#include "wait_task.h"

#include <QTemporaryDir>
#include <QtTest>
#include "test_main.h"

using testsupport::waitTask;

namespace {

// An empty question or answer is filled in from the id, so "a" becomes "a?" and "a!". Cards with
// different ids thus have different texts and do not count as twins in the pair spacing.
FlashcardDraft reviewSessionCard(const QString& id, const QString& q = {}, const QString& a = {}) {
    return FlashcardDraft{.id = id, .question = q.isEmpty() ? id + QStringLiteral("?") : q,
                          .answer = a.isEmpty() ? id + QStringLiteral("!") : a};
}

// Reduces cards to their ids, so an order can be compared with a short list and a failure prints
// something readable.
QStringList reviewSessionIds(const QList<FlashcardDraft>& cards) {
    QStringList out;
    for (const auto& c : cards) out << c.id;
    return out;
}

// Lets the tests compare the order held by a session's view in the same way as a plain list.
QStringList reviewSessionIds(const CardOrder& order) { return reviewSessionIds(order.toList()); }

// Each name becomes the card's id, and its question and answer are derived from it.
QList<FlashcardDraft> cards(const QStringList& names) {
    QList<FlashcardDraft> out;
    for (const auto& n : names) out << reviewSessionCard(n);
    return out;
}

// The time depends on the topic alone: the hash uses a fixed seed and adds whole milliseconds,
// less than 1000 seconds of them. Two decks of one topic thus share a time, which the test of
// equal deck keys relies on.
DeckDraft reviewSessionDeck(const QString& topic, int count, std::optional<QString> remoteId = std::nullopt, bool mirrored = false) {
    DeckDraft d{.topic = topic,
                .difficulty = QStringLiteral("Beginner"),
                .language = QStringLiteral("Spanish"),
                .generatedAt = Timestamp::fromMicros(1'690'000'000'000'000 + qint64(qHash(topic, 0) % 1'000'000) * 1000, false),
                .remoteId = std::move(remoteId)};
    // Unmirrored decks carry no generation settings at all, so the code under test also meets a
    // deck where they are missing.
    if (mirrored) d.generationSettings = DeckGenerationSettings{.cardCount = count, .mirrorCards = true};
    // The ids are built as topic, dash, index, for example "Done-0". Tests that schedule a card by
    // its id depend on this form.
    for (int i = 0; i < count; ++i) d.cards << reviewSessionCard(QStringLiteral("%1-%2").arg(topic).arg(i));
    return d;
}

// Wraps both lists in one type so that a single data column can carry a case: the cards going in
// and the ids expected out.
struct ReviewSessionPairCase {
    QList<FlashcardDraft> in;
    QStringList out;
};

// Pair spacing as a plain rescan: for each element equal to its predecessor, a search forward from
// the next one for the first element of another key. The order the review gives must stay this.
void reviewSessionSpacingByRescan(std::vector<qsizetype>& order, std::vector<const QString*>& keys) {
    // For "aaab", position 1 equals its predecessor and swaps with position 3, giving "abaa".
    // Position 2 now differs from position 1, and position 3 repeats but has nothing after it, so
    // it stays.
    for (size_t i = 1; i < order.size(); ++i) {
        // Looks at the keys as earlier swaps have left them, so a run that a swap has just created
        // is treated as well.
        if (*keys[i - 1] != *keys[i]) continue;
        for (size_t j = i + 1; j < order.size(); ++j) {
            if (*keys[j] != *keys[i - 1]) {
                std::swap(order[i], order[j]);
                // Both vectors change together, because keys[i] has to go on describing the
                // element at order[i].
                std::swap(keys[i], keys[j]);
                // Just the nearest different element is taken. If the search finds none, the rest
                // of the sequence is a single key and the repeat is left where it is.
                break;
            }
        }
    }
}

// The order of 0..n-1 spaced by one key per letter of `letters`, by the review's own spacing or by
// the rescan.
std::vector<qsizetype> reviewSessionSpaced(const QString& letters, bool byRescan) {
    // Filled completely before its elements are pointed to: a push_back after that could move the
    // strings and leave the pointers in keys dangling.
    std::vector<QString> keyOf;
    for (const QChar c : letters) keyOf.push_back(QString(c));
    std::vector<qsizetype> order(keyOf.size());
    std::vector<const QString*> keys(keyOf.size());
    for (size_t i = 0; i < order.size(); ++i) {
        // The starting order is the identity, so each number in the result names the letter
        // position that the element came from.
        order[i] = qsizetype(i);
        keys[i] = &keyOf[i];
    }
    // Either routine rearranges both vectors in place, so the check and the return below serve the
    // two alike.
    if (byRescan) reviewSessionSpacingByRescan(order, keys);
    else review_queue::avoidConsecutiveKeys(order, keys);
    // Compares addresses, not texts, so two equal letters that got mixed up are noticed too. The
    // rescan swaps in step and cannot yield -1, so a mismatch in the review's own spacing shows up
    // as a different order.
    for (size_t i = 0; i < order.size(); ++i)
        if (keys[i] != &keyOf[size_t(order[i])]) return {-1};  // the keys no longer follow their elements
    return order;
}

// The fields stand in the order of the event sink's parameters, since both sinks fill the struct
// by position.
struct Event {
    QString name;
    Json properties;
    std::optional<QString> deckId;
    std::optional<qint64> durationMs;
    std::optional<bool> success;
};

// The order of the members matters. The timers need the clock when they are built, and destruction
// runs backwards, so the state goes before the timers and clock it points to and before the
// directory that holds its files.
struct Fixture {
    QTemporaryDir dir;
    FakeClock clock;
    FakeTimers timers{&clock};
    // Not owned: the service inside the state owns the store, so the pointer is good for as long
    // as the state lives.
    SrsStore* srs = nullptr;
    std::unique_ptr<AppState> state;
    QList<Event> events;
    // Captures this fixture, which therefore has to stay where it was created; a copy's sink would
    // still append to the original's events.
    ReviewSession::EventSink sink = [this](const QString& name, const Json& props, const std::optional<QString>& deckId,
                                           std::optional<qint64> duration, std::optional<bool> success) {
        events.append({name, props, deckId, duration, success});
    };

    // Puts together a real application state with its stores in a temporary directory and a
    // hand-driven clock and timers.
    Fixture() {
        AppState::Parts parts;
        parts.library = std::make_unique<DeckLibraryStore>(dir.filePath(QStringLiteral("deck_library.json")));
        auto store = std::make_unique<SrsStore>(dir.filePath(QStringLiteral("srs_state.json")));
        // Taken before the store is moved into the service, as the unique_ptr is empty afterwards.
        srs = store.get();
        parts.srs = std::make_unique<SrsService>(std::move(store), clock);
        parts.jobStore = std::make_unique<GenerationJobStore>(dir.filePath(QStringLiteral("jobs.json")));
        parts.clock = &clock;
        parts.timers = &timers;
        state = std::make_unique<AppState>(std::move(parts));
        // Loading has to be finished before a test adds decks, so that it cannot interfere with
        // them.
        waitTask(state->loadLocalData());
    }

    // Schedules a card far ahead, so it is not due.
    void schedule(const QString& id) {
        // Writes the schedule straight into the store rather than rating the card through the
        // state. The due date lies nine days after the fake clock's time, and the tests that use
        // this do not advance the clock.
        srs->upsert(SrsCardState{.cardId = id, .stability = 9, .difficulty = 5, .reps = 1,
                                 .lastReview = clock.now(), .due = clock.now().addDays(9)});
    }
    // The event names in the order they were sent, for checking that starts and ends come in the
    // right sequence.
    QStringList names() const {
        QStringList out;
        for (const auto& e : events) out << e.name;
        return out;
    }
};

}  // namespace

// The macro specialises a Qt template and so has to stand at global scope, after the anonymous
// namespace has closed. The data-driven tests pass these types through addColumn and QFETCH.
Q_DECLARE_METATYPE(ReviewSessionPairCase)
Q_DECLARE_METATYPE(std::optional<BilingualReviewMode>)

class TestReviewSession final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // ---- queue order ---------------------------------------------------------------------------

    void deckKey() {
        // A remote id identifies the deck by itself. Without one the key is built from the
        // creation time and the title.
        DeckLibraryItem item;
        item.title = QStringLiteral("Verbs");
        // The 456 microseconds must not show up in the key: the time is cut to milliseconds, which
        // leaves ".123" before the separator.
        item.createdAt = Timestamp::fromMicros(1'700'000'000'123'456, false);
        QCOMPARE(review_queue::deckKey(item), Timestamp::fromMillis(1'700'000'000'123, false).toIso() + "|Verbs");
        QVERIFY(review_queue::deckKey(item).contains(QStringLiteral(".123|")));
        // Present but empty, a different case from the unset id above.
        item.remoteId = QString();
        QVERIFY2(review_queue::deckKey(item).endsWith("|Verbs"), "an empty remote id does not count");
        item.remoteId = QStringLiteral("d-9");
        QCOMPARE(review_queue::deckKey(item), QStringLiteral("d-9"));
    }

    // The signature ends in the number of cards and the name of the bilingual mode. What precedes
    // them has to depend on the card order, so that a reordered queue is recognised as another
    // one.
    void signature() {
        DeckLibraryItem item;
        const auto abc = cards({"a", "b", "c"});
        const QString s = review_queue::cardsSignature(abc, item);
        QVERIFY(s.endsWith(QStringLiteral("-3-none")));
        // A freshly built list with the same content gives the same signature, so it depends on
        // the values and not on which list object is passed.
        QCOMPARE(review_queue::cardsSignature(cards({"a", "b", "c"}), item), s);
        QVERIFY(review_queue::cardsSignature(cards({"b", "a", "c"}), item) != s);
        QVERIFY(review_queue::cardsSignature(cards({"a", "b"}), item) != s);
        // The mode is part of the signature, so changing it alone makes a difference even though
        // the cards are the same.
        item.bilingualMode = BilingualReviewMode::LearningToNative;
        QVERIFY(review_queue::cardsSignature(abc, item).endsWith(QStringLiteral("-3-learningToNative")));
        // Thousands of cards wrap the 64-bit fold without trouble.
        QList<FlashcardDraft> many;
        for (int i = 0; i < 5000; ++i) many << reviewSessionCard(QString::number(i));
        QCOMPARE(review_queue::cardsSignature(many, item), review_queue::cardsSignature(many, item));
    }

    // Tries 300 seeds and checks a property of the result rather than fixed orders, so it does not
    // depend on what the generator happens to draw.
    void softShuffleDrawsAmongThreeMostUrgent() {
        const auto due = cards({"c0", "c1", "c2", "c3", "c4", "c5", "c6"});
        QSet<QString> firsts;
        for (quint32 seed = 0; seed < 300; ++seed) {
            SeededRandom random(seed);
            const QStringList order = reviewSessionIds(review_queue::softShuffle(due, random));
            QCOMPARE(order.size(), due.size());
            // Together with the size check above, this shows that no card is lost and none is
            // doubled.
            QCOMPARE(QSet<QString>(order.begin(), order.end()).size(), due.size());
            firsts << order.first();
            // At each step only the three most urgent remaining cards can come next.
            QStringList remaining = reviewSessionIds(due);
            // Replays the shuffle: each card has to be among the first three of those still left,
            // and is then removed so that the next one slides into the window.
            for (const QString& id : order) {
                QVERIFY2(remaining.indexOf(id) < 3, qPrintable(order.join(',')));
                remaining.removeOne(id);
            }
        }
        // Each of the three leading cards came first for some seed, and no other card did. A
        // shuffle that merely kept the given order would fail here.
        QCOMPARE(firsts, (QSet<QString>{"c0", "c1", "c2"}));
    }

    void softShuffleFollowsTheDraws() {
        // bounded(n) is the draw modulo n: picks 2 of [c0 c1 c2], 0 of [c0 c1 c3], 1 of [c1 c3 c4], ...
        ScriptedRandom random({2, 0, 1, 0, 0});
        // After the three picks named above, the window shrinks: 0 of [c1 c4] takes c1, and c4 is
        // what remains.
        QCOMPARE(reviewSessionIds(review_queue::softShuffle(cards({"c0", "c1", "c2", "c3", "c4"}), random)),
                 (QStringList{"c2", "c0", "c3", "c1", "c4"}));
        ScriptedRandom unused;
        QCOMPARE(reviewSessionIds(review_queue::softShuffle(cards({"only"}), unused)), QStringList{"only"});
        // A single card leaves nothing to choose, so the random source must not be touched.
        QCOMPARE(unused.draws(), 0);
    }

    // Twins are two cards with question and answer exchanged. The rows check when they count as
    // the same pair and where spacing moves them.
    void pairSpacing_data() {
        QTest::addColumn<ReviewSessionPairCase>("c");
        const auto x = reviewSessionCard("x", "Perro", "dog");
        // The reverse of the card above, with blanks and capitals added: " DOG " still has to
        // match "dog".
        const auto twin = reviewSessionCard("x'", " DOG ", "perro");
        const auto y = reviewSessionCard("y", "gato", "cat");
        const auto y2 = reviewSessionCard("y'", "cat", "gato");
        // The twin at position 1 repeats the pair before it, and the first different card after it
        // is y at position 2, so those two change places.
        QTest::addRow("a twin right after its card swaps with the third card") << ReviewSessionPairCase{{x, twin, y}, {"x", "y", "x'"}};
        // Case counts on neither side: these twins differ in their answers' case.
        const auto lower = reviewSessionCard("p", "perro", "dog");
        const auto upper = reviewSessionCard("p'", "dog", "Perro");
        QTest::addRow("twins apart in the answer's case") << ReviewSessionPairCase{{lower, upper, y}, {"p", "y", "p'"}};
        // There is no third card to put between them, so the order stays and no card is dropped.
        QTest::addRow("a card and its twin alone stay adjacent") << ReviewSessionPairCase{{x, twin}, {"x", "x'"}};
        QTest::addRow("no equal neighbours: unchanged") << ReviewSessionPairCase{{x, y, twin, y2}, {"x", "y", "x'", "y'"}};
        // A single swap is enough: x' and y change places, giving x, y, x', y', and every later
        // neighbour already differs.
        QTest::addRow("two pairs interleave") << ReviewSessionPairCase{{x, twin, y, y2}, {"x", "y", "x'", "y'"}};
        QTest::addRow("empty") << ReviewSessionPairCase{{}, {}};
    }
    void pairSpacing() {
        QFETCH(ReviewSessionPairCase, c);
        QCOMPARE(reviewSessionIds(review_queue::avoidConsecutivePairs(c.in)), c.out);
    }

    // Spacing gives exactly the order of the rescan, on shapes that move cards far.
    void pairSpacingMatchesRescan_data() {
        // Each letter stands for a pair key. Long runs are the interesting case, because the
        // search for another key has to reach far ahead and earlier swaps alter what it finds.
        QTest::addColumn<QString>("letters");
        QTest::addRow("one key only") << QStringLiteral("aaaaaaaa");
        // Position 1 takes the lone b from the end. The rest is a single key, so the origins read
        // 0, 7, 2, 3, 4, 5, 6, 1.
        QTest::addRow("one other key at the end") << QStringLiteral("aaaaaaab");
        // Repeated swaps carry this one all the way to "abababab".
        QTest::addRow("run then run") << QStringLiteral("aaaabbbb");
        QTest::addRow("three runs") << QStringLiteral("aaabbbccc");
        QTest::addRow("runs that meet after swaps") << QStringLiteral("aabbaabbaabb");
        QTest::addRow("a long run broken late") << QStringLiteral("abbbbbbbbbbbabababbbbbbac");
        QTest::addRow("two keys alternating in pairs") << QStringLiteral("aabbaabbaabbaabbcc");
        QTest::addRow("equal ends") << QStringLiteral("abcaabcca");
        QTest::addRow("single") << QStringLiteral("a");
        QTest::addRow("empty") << QString();
    }
    void pairSpacingMatchesRescan() {
        QFETCH(QString, letters);
        // Compares the original positions and not just the letters, so choosing another card of
        // the same key counts as a difference.
        QCOMPARE(reviewSessionSpaced(letters, false), reviewSessionSpaced(letters, true));
    }

    // Every sequence over three keys up to nine long, and longer random ones over two to four keys.
    void pairSpacingMatchesRescanEverywhere() {
        // Short sequences are tried exhaustively and long ones by random sampling, so small edge
        // cases and far-reaching swaps are both covered.
        const QString alphabet = QStringLiteral("abc");
        int compared = 0;
        for (int length = 0; length <= 9; ++length) {
            int combinations = 1;
            // Three to the power of the length; for length 0 it stays 1, which is the empty
            // sequence.
            for (int i = 0; i < length; ++i) combinations *= 3;
            for (int n = 0; n < combinations; ++n) {
                QString letters;
                // Reads n as a base-3 number, lowest digit first. With length 3, n = 5 gives the
                // digits 2, 1, 0 and so "cba".
                for (int i = 0, rest = n; i < length; ++i, rest /= 3) letters += alphabet[rest % 3];
                if (reviewSessionSpaced(letters, false) != reviewSessionSpaced(letters, true))
                    QFAIL(qPrintable(QStringLiteral("different order for ") + letters));
                ++compared;
            }
        }
        // A fixed seed, so a sequence that fails turns up again on the next run.
        SeededRandom random(11);
        for (int round = 0; round < 2000; ++round) {
            // Two, three or four keys. With two, roughly seven letters in eight are an a: three
            // quarters from the outer draw, plus half of the remaining quarter.
            const quint32 keys = 2 + random.bounded(3);
            // Lengths from 10 to 199, beyond what the exhaustive part reaches.
            const int length = 10 + int(random.bounded(190));
            QString letters;
            // Mostly one key, so long runs form.
            for (int i = 0; i < length; ++i)
                letters += QChar(u'a' + (random.bounded(4) == 0 ? char16_t(random.bounded(keys)) : char16_t(0)));
            if (reviewSessionSpaced(letters, false) != reviewSessionSpaced(letters, true))
                QFAIL(qPrintable(QStringLiteral("different order for ") + letters));
            ++compared;
        }
        // The powers of three from 3^0 to 3^9 add up to (3^10 - 1) / 2 = 29524. Checking the count
        // guards against a loop that silently covers less than it should.
        QCOMPARE(compared, 29524 + 2000);
    }

    // Pairs are spaced when both directions are reviewed. An explicit mode decides this by itself,
    // and the mirror setting counts when no mode is set.
    void orderingByMode_data() {
        QTest::addColumn<std::optional<BilingualReviewMode>>("mode");
        QTest::addColumn<bool>("mirrored");
        QTest::addColumn<bool>("spaced");
        QTest::addRow("mirrored, both") << std::optional(BilingualReviewMode::Both) << true << true;
        QTest::addRow("mirrored, no mode") << std::optional<BilingualReviewMode>() << true << true;
        QTest::addRow("both, not mirrored") << std::optional(BilingualReviewMode::Both) << false << true;
        // A single direction turns spacing off even for a mirrored deck.
        QTest::addRow("learning to native") << std::optional(BilingualReviewMode::LearningToNative) << true << false;
        QTest::addRow("native to learning") << std::optional(BilingualReviewMode::NativeToLearning) << true << false;
        QTest::addRow("plain deck") << std::optional<BilingualReviewMode>() << false << false;
    }
    void orderingByMode() {
        QFETCH(std::optional<BilingualReviewMode>, mode);
        QFETCH(bool, mirrored);
        QFETCH(bool, spaced);
        DeckLibraryItem item;
        item.bilingualMode = mode;
        // The deck itself is empty: ordering takes the due cards as a separate argument and needs
        // the draft for its mirror setting.
        item.draft = reviewSessionDeck(QStringLiteral("d"), 0, std::nullopt, mirrored);
        const QList<FlashcardDraft> due{reviewSessionCard("x", "perro", "dog"), reviewSessionCard("x'", "dog", "perro"), reviewSessionCard("y", "gato", "cat")};
        // Each draw of 0 takes the first card of the window, so the shuffle changes nothing and
        // any move in the result comes from the spacing.
        ScriptedRandom random({0, 0, 0});  // the soft shuffle keeps x, x', y
        const QStringList expected = spaced ? QStringList{"x", "y", "x'"} : QStringList{"x", "x'", "y"};
        QCOMPARE(reviewSessionIds(review_queue::applyOrdering(due, item, random)), expected);
    }

    // ---- session over the application state ----------------------------------------------------

    void opensOnTheGivenDeckAndKeepsItsOrder() {
        // Two decks with due cards are present, so opening on the right one depends on the item
        // handed to the session.
        Fixture f;
        const DeckLibraryItem other = f.state->addGeneratedDeck(reviewSessionDeck(QStringLiteral("Other"), 3));
        const DeckLibraryItem verbs = f.state->addGeneratedDeck(reviewSessionDeck(QStringLiteral("Verbs"), 7, QStringLiteral("r-1")));
        Q_UNUSED(other);
        ReviewSession session(verbs, f.clock);
        // Building is what starts the session: it picks the deck, fixes the order and reports the
        // start to the sink.
        const auto view = session.build(*f.state, f.sink);
        QVERIFY(view.active);
        QCOMPARE(view.active->title, QStringLiteral("Verbs"));
        QCOMPARE(view.order.size(), 7);
        QCOMPARE(review_labels::statusLine(true, view.position, view.order.size()), QStringLiteral("Card 1 of 7"));
        QCOMPARE(f.names(), QStringList{"review_session_started"});
        QCOMPARE(f.events[0].properties["card_count"].get<qint64>(), 7);
        QCOMPARE(QString::fromStdString(f.events[0].properties["topic"].get<std::string>()), QStringLiteral("Verbs"));
        // The deck was given a remote id, and that is the id the event carries.
        QCOMPARE(f.events[0].deckId, std::optional<QString>(QStringLiteral("r-1")));
        // A rebuild that changes nothing keeps the order and sends nothing; so does time passing.
        f.clock.advance(5'000'000);
        // A second build must not shuffle again, or the card on the screen would change under the
        // user.
        const auto again = session.build(*f.state, f.sink);
        QCOMPARE(reviewSessionIds(again.order), reviewSessionIds(view.order));
        QCOMPARE(f.events.size(), 1);
    }

    // Walks through a whole deck: rate, tell the session, build again. The rating has to be stored
    // before the rebuild, as the queue is drawn from what is still due.
    void ratingMovesOnAndEndsTheDeck() {
        Fixture f;
        const DeckLibraryItem later = f.state->addGeneratedDeck(reviewSessionDeck(QStringLiteral("Later"), 2));
        const DeckLibraryItem now = f.state->addGeneratedDeck(reviewSessionDeck(QStringLiteral("Now"), 2));
        Q_UNUSED(later);
        ReviewSession session(now, f.clock);
        // Set so that the check after the first rating can show that storing a rating hides the
        // answer again.
        session.setAnswerShown(true);
        auto view = session.build(*f.state, f.sink);
        QCOMPARE(view.order.size(), 2);
        // The clock counts microseconds, so this is 90 seconds and appears as 90'000 milliseconds
        // in the end event.
        f.clock.advance(90'000'000);
        waitTask(f.state->recordReview(*view.active, *view.shownCard(), ReviewRating::Easy));
        session.ratingStored();
        QVERIFY(!session.answerShown());
        view = session.build(*f.state, f.sink);
        // The rated card has left the queue: the position stays at the first card while the total
        // falls from 2 to 1.
        QCOMPARE(review_labels::statusLine(true, view.position, view.order.size()), QStringLiteral("Card 1 of 1"));
        // Still one event, since a queue that shrinks through ratings belongs to the same session.
        QCOMPARE(f.events.size(), 1);
        waitTask(f.state->recordReview(*view.active, *view.shownCard(), ReviewRating::Good));
        session.ratingStored();
        view = session.build(*f.state, f.sink);
        // The same build ends the finished deck's session and opens one on the next deck.
        QCOMPARE(view.active->title, QStringLiteral("Later"));
        QCOMPARE(f.names(), (QStringList{"review_session_started", "review_session_ended", "review_session_started"}));
        // The end event reports the number of cards the session started with, not the none that
        // are left.
        QCOMPARE(f.events[1].properties["card_count"].get<qint64>(), 2);
        QCOMPARE(f.events[1].durationMs, std::optional<qint64>(90'000));
        QCOMPARE(f.events[1].success, std::optional<bool>(true));
        QCOMPARE(f.events[2].properties["card_count"].get<qint64>(), 2);
        // The session has adopted the deck it moved to, so later builds start from that one.
        QCOMPARE(session.keptDeckKey(), std::optional(review_queue::deckKey(later)));
    }

    // The session is opened on a deck whose single card is not due, and has to pass over it to one
    // that has due cards.
    void movesToTheFirstDeckWithDueCards() {
        Fixture f;
        const DeckLibraryItem due = f.state->addGeneratedDeck(reviewSessionDeck(QStringLiteral("Due"), 2));
        const DeckLibraryItem done = f.state->addGeneratedDeck(reviewSessionDeck(QStringLiteral("Done"), 1));
        f.schedule(QStringLiteral("Done-0"));
        Q_UNUSED(due);
        ReviewSession session(done, f.clock);
        const auto view = session.build(*f.state, f.sink);
        QCOMPARE(view.active->title, QStringLiteral("Due"));
        // Takes away the remaining due cards while a session is running; the next build has to end
        // that session and start no other.
        f.schedule(QStringLiteral("Due-0"));
        f.schedule(QStringLiteral("Due-1"));
        const auto none = session.build(*f.state, f.sink);
        QVERIFY(!none.active);
        QVERIFY(none.order.isEmpty());
        QVERIFY(!session.sessionRunning());
        QCOMPARE(f.names(), (QStringList{"review_session_started", "review_session_ended"}));
        // Having nothing due is not the same as having no cards: the library still counts as
        // filled.
        QVERIFY(review_labels::libraryHasCards(f.state->decks()));
    }

    void noDueDeckOpensNoSession() {
        Fixture f;
        const DeckLibraryItem done = f.state->addGeneratedDeck(reviewSessionDeck(QStringLiteral("Done"), 1));
        f.schedule(QStringLiteral("Done-0"));
        ReviewSession session(done, f.clock);
        QVERIFY(!session.build(*f.state, f.sink).active);
        QVERIFY(f.events.isEmpty());
        // Ending a session that was never started must send nothing, so the call needs no check
        // beforehand.
        session.trackSessionEnd(f.sink);
        QVERIFY(f.events.isEmpty());
    }

    void sessionWithoutAnalyticsStillTracks() {
        Fixture f;
        const DeckLibraryItem d = f.state->addGeneratedDeck(reviewSessionDeck(QStringLiteral("D"), 2));
        ReviewSession session(d, f.clock);
        // An empty sink turns reporting off, but the session has to run just as it does with one.
        session.build(*f.state, {});
        QVERIFY(session.sessionRunning());
        // The seed exists while a session runs and is dropped with it, as the check after the end
        // shows.
        QVERIFY(session.seed().has_value());
        session.trackSessionEnd({});
        QVERIFY(!session.sessionRunning());
        QVERIFY(!session.seed().has_value());
    }

    // The id sent with the events is the remote id, then the source id, then none.
    void analyticsDeckId_data() {
        QTest::addColumn<std::optional<QString>>("remoteId");
        QTest::addColumn<std::optional<QString>>("sourceId");
        QTest::addColumn<std::optional<QString>>("expected");
        QTest::addRow("remote id wins over the source id") << std::optional<QString>("r") << std::optional<QString>("s") << std::optional<QString>("r");
        QTest::addRow("source id without a remote id") << std::optional<QString>() << std::optional<QString>("s") << std::optional<QString>("s");
        QTest::addRow("neither sends none") << std::optional<QString>() << std::optional<QString>() << std::optional<QString>();
    }
    void analyticsDeckId() {
        QFETCH(std::optional<QString>, remoteId);
        QFETCH(std::optional<QString>, sourceId);
        QFETCH(std::optional<QString>, expected);
        FakeClock clock;
        DeckLibraryItem item;
        item.title = QStringLiteral("T");
        item.remoteId = remoteId;
        item.sourceDeckId = sourceId;
        QList<Event> events;
        ReviewSession session(item, clock);
        // Captures the local list by reference, so the sink may be used only while this test
        // function runs.
        const ReviewSession::EventSink sink = [&](const QString& n, const Json& p, const std::optional<QString>& id,
                                                  std::optional<qint64> d, std::optional<bool> s) { events.append({n, p, id, d, s}); };
        session.trackSessionStart(item, 3, sink);
        session.trackSessionStart(item, 3, sink);  // already running: nothing
        session.trackSessionEnd(sink);
        // One start and one end: the repeated start in between left no event.
        QCOMPARE(events.size(), 2);
        QCOMPARE(events[0].deckId, expected);
        QCOMPARE(events[1].deckId, expected);
        // The end call is given no count, so the session has to remember the one from the start.
        QCOMPARE(events[1].properties["card_count"].get<qint64>(), 3);
    }

    // Two decks can share a key when they have no remote id and agree in title and time. The
    // session then takes the first match in the library.
    void sameKeyTakesTheFirstItemInLibraryOrder() {
        Fixture f;
        DeckDraft a = reviewSessionDeck(QStringLiteral("Same"), 1);
        // Copying keeps the topic and the time, which gives both decks the same key; the different
        // card id below tells them apart.
        DeckDraft b = a;
        b.cards = {reviewSessionCard(QStringLiteral("second-0"))};
        f.state->addGeneratedDeck(a);
        const DeckLibraryItem newest = f.state->addGeneratedDeck(b);
        // Opened with the last item, the older deck, yet the queue comes from the newer one, which
        // stands earlier in the library.
        ReviewSession session(f.state->decks().last(), f.clock);
        const auto view = session.build(*f.state, f.sink);
        QCOMPARE(reviewSessionIds(view.order), QStringList{"second-0"});
        QCOMPARE(review_queue::deckKey(*view.active), review_queue::deckKey(newest));
    }

    // ---- labels --------------------------------------------------------------------------------

    void languageShortCode_data() {
        // Names in the table get their own code, others their first two letters with a capital.
        // Blanks at the ends and letter case are ignored.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("code");
        QTest::addRow("table") << "Spanish" << "Es";
        QTest::addRow("table, blanks and case") << "  Mandarin CHINESE " << "Zh";
        // The full name has to be looked up before any shortening: the first two letters would
        // give "Br".
        QTest::addRow("two-word table key") << "brazilian portuguese" << "Pt";
        QTest::addRow("outside the table") << "Klingon" << "Kl";
        QTest::addRow("first word") << "old norse" << "Ol";
        // A name shorter than two letters must not be read past its end.
        QTest::addRow("one letter") << "x" << "X";
        QTest::addRow("empty") << "   " << "";
    }
    void languageShortCode() {
        QFETCH(QString, name);
        QFETCH(QString, code);
        QCOMPARE(review_labels::languageShortCode(name), code);
    }

    void languagePairLabel_data() {
        // The label shows the direction of the card on screen. In a mirrored deck that depends on
        // the card's position in the deck, as odd positions hold the reversed cards.
        QTest::addColumn<QString>("language");
        QTest::addColumn<std::optional<QString>>("answer");
        QTest::addColumn<bool>("mirrored");
        QTest::addColumn<int>("cardIndex");
        QTest::addColumn<std::optional<QString>>("label");
        using S = std::optional<QString>;
        // Uses an odd position on purpose: in a deck that is not mirrored the position must not
        // turn the direction round.
        QTest::addRow("two languages") << "Spanish" << S("English") << false << 1 << S("Es -> En");
        QTest::addRow("mirrored, even position") << "Spanish" << S("English") << true << 0 << S("Es -> En");
        QTest::addRow("mirrored, odd position") << "Spanish" << S("English") << true << 1 << S("En -> Es");
        // When both sides are the same language an arrow would say nothing, so a single code is
        // shown.
        QTest::addRow("same language ignoring case") << "Spanish" << S("spanish") << false << 0 << S("Es");
        QTest::addRow("no answer language") << "Spanish" << S() << false << 0 << S("Es");
        QTest::addRow("empty deck language") << " " << S("English") << false << 0 << S();
    }
    void languagePairLabel() {
        QFETCH(QString, language);
        QFETCH(std::optional<QString>, answer);
        QFETCH(bool, mirrored);
        QFETCH(int, cardIndex);
        QFETCH(std::optional<QString>, label);
        // Four cards, so that the rows' indices 0 and 1 exist in the deck.
        DeckDraft d = reviewSessionDeck(QStringLiteral("L"), 4, std::nullopt, mirrored);
        d.language = language;
        d.answerLanguage = answer;
        DeckLibraryItem item;
        item.draft = d;
        QCOMPARE(review_labels::languagePairLabel(item, d.cards[cardIndex]), label);
        // With no active deck there is no label, even though a card is given.
        QCOMPARE(review_labels::languagePairLabel(std::nullopt, d.cards[cardIndex]), std::optional<QString>());
    }

    void ratingLabelColours_data() {
        // Label colours are listed in the order of the rating segments. Only the last of them
        // differs between the two palettes.
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QStringList>("labels");
        QTest::addRow("light") << false << QStringList{"white", "black", "black", "white"};
        QTest::addRow("dark") << true << QStringList{"white", "black", "black", "black"};
    }
    void ratingLabelColours() {
        QFETCH(bool, dark);
        QFETCH(QStringList, labels);
        const AppPalette palette = dark ? AppPalette::dark() : AppPalette::light();
        QStringList got;
        // Each segment stores a pointer to a palette member rather than a colour, so one list of
        // segments serves both palettes.
        for (const auto& segment : review_labels::ratingSegments())
            got << (review_labels::ratingLabelColor(palette.*segment.color) == QColor(Qt::black) ? "black" : "white");
        QCOMPARE(got, labels);
        QCOMPARE(review_labels::ratingSegments().size(), 4);
        QCOMPARE(review_labels::ratingSegments()[0].label, QStringLiteral("Again"));
        // Pins the order of the scale, with "Again" at one end and Easy at the other; the colour
        // lists above depend on it.
        QVERIFY(review_labels::ratingSegments()[3].rating == ReviewRating::Easy);
    }

    // Fixed texts and small formatting rules of the review screen, checked without a session or an
    // application state.
    void screenTexts() {
        DeckLibraryItem item;
        item.title = QStringLiteral("Verbs");
        item.draft = reviewSessionDeck(QStringLiteral("Verbs"), 1);
        QCOMPARE(review_labels::deckLine(item), QStringLiteral("Verbs"));
        // Mixes two separators and uneven blanks; both forms have to come out as " > ". With a
        // category set, the line shows that path instead of the title.
        item.draft->category = QStringLiteral("Languages->Spanish >  Verbs");
        QCOMPARE(review_labels::deckLine(item), QStringLiteral("Languages > Spanish > Verbs"));
        QCOMPARE(review_labels::statusLine(false, 0, 0), QStringLiteral("No active deck yet."));
        QCOMPARE(review_labels::emptyTitle(true), QStringLiteral("You are all caught up"));
        QCOMPARE(review_labels::emptyBody(false), QStringLiteral("Generate a deck in the Studio or open a deck in your Library."));
        QCOMPARE(review_labels::hint(false), QStringLiteral("Tap card for Answer"));
        QCOMPARE(review_labels::hint(true), QStringLiteral("Tap card to hide."));
        QVERIFY(!review_labels::libraryHasCards({}));
        // The slash and the blank each become an underscore, so a card id cannot add a directory
        // to the file name.
        QCOMPARE(review_labels::audioFileName(QStringLiteral("a/b c"), 42), QStringLiteral("vq_review_audio_a_b_c_42.mp3"));
        // Letters, digits, underscores and hyphens pass through unchanged.
        QCOMPARE(review_labels::audioFileName(QStringLiteral("ok_-9"), 1), QStringLiteral("vq_review_audio_ok_-9_1.mp3"));
    }
};

// Runs the tests without a GUI application. The label tests read palette colours but open no
// window.
TIVORN_TEST_GUILESS_MAIN(TestReviewSession)
#include "test_review_session.moc"
