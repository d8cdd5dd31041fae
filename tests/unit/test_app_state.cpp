// Application state: the debounced library save, derived labels, review sets and the library
// operations, over fake time and temporary files.

#include "fake_timers.h"
#include "fakes.h"
#include "platform/files.h"
#include "platform/signal_wait.h"
#include "services/deck_library_store.h"
#include "services/generation_job_store.h"
#include "state/app_state.h"
#include "wait_task.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include "test_main.h"

#include <functional>
#include <stdexcept>

using namespace std::chrono_literals;
using testsupport::waitTask;

// A signal that a held coroutine waits for. open() emits and stores nothing, so an opening made
// before the coroutine has begun to wait is lost.
class Gate final : public QObject {
    Q_OBJECT
public:
    void open() { emit opened(); }
signals:
    void opened();
};

namespace {

// Records each save instead of writing; can hold a save open or make it fail.
class RecordingLibraryStore final : public DeckLibraryStore {
public:
    // The path goes to the base class, whose loading is not overridden. A library file placed in
    // the folder is therefore really read, even though saves are only recorded.
    RecordingLibraryStore(QString path, FakeTimers& timers) : DeckLibraryStore(std::move(path)), m_timers(timers) {}

    // The attempt is recorded before it can be held or fail, so `writes` counts saves that were
    // begun, not saves that succeeded.
    QCoro::Task<> save(QList<StoredDeck> decks) override {
        writes.append(decks);
        writeTimes.append(m_timers.nowMs());
        // Raised for the whole length of a save. A value above 1 would mean that two saves
        // overlap.
        ++running;
        if (holdWrites) {
            const bool opened = co_await async::signalled(&gate, &Gate::opened);
            // If the wait ends without the signal, the coroutine returns without touching a member
            // again, and `running` stays raised.
            if (!opened) co_return;
        }
        --running;
        if (failNext) {
            // Reset before the throw, so one setting fails exactly one save and the next goes
            // through.
            failNext = false;
            throw std::runtime_error("Could not save the deck library: disk full");
        }
    }

    // The library file's delete, held open while `holdClear`.
    QCoro::Task<> clear() override {
        // Set before the wait, which lets a test see that the delete has begun while it is still
        // held.
        clearing = true;
        if (holdClear) {
            const bool opened = co_await async::signalled(&clearGate, &Gate::opened);
            if (!opened) co_return;
        }
        clearing = false;
        // The real delete comes after the wait, so the file is still in place for as long as the
        // gate is closed.
        co_await DeckLibraryStore::clear();
    }

    QList<QList<StoredDeck>> writes;
    // Times on the fake clock, one for each entry of `writes`. They are exact, so tests can
    // compare them with equality.
    QList<qint64> writeTimes;
    int running = 0;
    // Looked at once, when a save begins. Setting it back to false does not release a save that is
    // already waiting; that takes gate.open().
    bool holdWrites = false;
    bool failNext = false;
    Gate gate;
    bool holdClear = false;
    bool clearing = false;
    Gate clearGate;

private:
    FakeTimers& m_timers;
};

// Builds a deck whose card ids come from the topic and the position, such as "Edit#3". Two drafts
// with the same topic and count share their ids, so tests that need separate cards use separate
// topics.
DeckDraft draft(const QString& topic, int cards, bool mirrored = false, std::optional<QString> remoteId = std::nullopt,
                DeckVisibility visibility = DeckVisibility::Private) {
    // The creation time is a fixed instant plus less than one second taken from the topic's hash.
    // It reads no clock.
    DeckDraft d{.topic = topic,
                .difficulty = QStringLiteral("Intermediate"),
                .language = QStringLiteral("Spanish"),
                .visibility = visibility,
                .generatedAt = Timestamp::fromMicros(1'690'000'000'000'000 + qHash(topic) % 1'000'000, false),
                .remoteId = remoteId};
    // cardCount is the total number of cards and not of pairs. The tests treat positions 0 and 1,
    // 2 and 3, and so on as the two directions of one pair.
    if (mirrored) d.generationSettings = DeckGenerationSettings{.cardCount = cards, .mirrorCards = true};
    for (int i = 0; i < cards; ++i)
        d.cards.append(FlashcardDraft{.id = QStringLiteral("%1#%2").arg(topic).arg(i),
                                      .question = QStringLiteral("q%1").arg(i),
                                      .answer = QStringLiteral("a%1").arg(i)});
    return d;
}

// The state of a card rated once, with the last review two days before `due`. A `due` ahead of the
// fake clock gives a scheduled card, one behind it an overdue card.
SrsCardState reviewed(const QString& id, Timestamp due) {
    return SrsCardState{.cardId = id, .stability = 2, .difficulty = 5, .reps = 1, .lastReview = due.addDays(-2), .due = due};
}

// Keeps the order of the cards, so comparing the result also checks the order and not only which
// cards are there.
QStringList cardIdsOf(const QList<FlashcardDraft>& cards) {
    QStringList ids;
    for (const auto& c : cards) ids << c.id;
    return ids;
}

// A change made to a deck while another holds an older copy of it, and the holder's own change to
// that copy.
struct AppStateConcurrentCase {
    // Runs against the live state, with the item that the holder will go on using afterwards.
    std::function<void(AppState&, const DeckLibraryItem&)> meanwhile;
    // Gets the holder's older draft by value and returns the edited one, so the older copy stays
    // as it was for the comparison in updateDeck.
    std::function<DeckDraft(DeckDraft)> change;
    QStringList cards;  // the card ids after both, in order
    std::optional<QString> remoteId;
    QStringList tags;
    // This field and the visibility default to a deck that was not uploaded, so only the row with
    // an upload has to fill them in.
    std::optional<QString> ownerId = std::nullopt;
    DeckVisibility visibility = DeckVisibility::Private;
};

FlashcardDraft appStateNewCard(const QString& id) {
    return FlashcardDraft{.id = id, .question = QStringLiteral("new ") + id, .answer = QStringLiteral("answer ") + id};
}

DeckDraft appStateWithCards(DeckDraft d, const QStringList& ids) {
    for (const QString& id : ids) d.cards.append(appStateNewCard(id));
    return d;
}

// Builds a draft without the named card and leaves the order of the rest alone. An id that is not
// in the deck changes nothing.
DeckDraft appStateWithout(DeckDraft d, const QString& id) {
    d.cards.removeIf([&](const FlashcardDraft& c) { return c.id == id; });
    return d;
}

// One call of addRemoteDecks.
struct AppStateRemoteCall {
    QList<DeckDraft> drafts;
    bool asCopy = false;
    // Names the source for the whole call. With it two drafts of different catalogue decks count
    // as copies of the same one.
    std::optional<QString> sourceOverride = std::nullopt;
};

// A catalogue deck as the backend gives it.
DeckDraft appStateRemote(const QString& topic, std::optional<QString> remoteId,
                         DeckVisibility visibility = DeckVisibility::Public,
                         std::optional<QString> sourceDeckId = std::nullopt) {
    // One card is enough here, since the tests that use this helper compare titles, ids and counts
    // of decks.
    DeckDraft d = draft(topic, 1, false, std::move(remoteId), visibility);
    d.sourceDeckId = std::move(sourceDeckId);
    d.ownerId = QStringLiteral("owner");
    return d;
}

}  // namespace

// Lets the columns of the test tables carry these two structs. The macro specialises a Qt
// template, which has to happen at global scope, so it stands after the anonymous namespace.
Q_DECLARE_METATYPE(AppStateConcurrentCase)
Q_DECLARE_METATYPE(AppStateRemoteCall)

class TestAppState final : public QObject {
    Q_OBJECT

private slots:
    // Sends Qt's standard locations to test folders, so code that looks one up does not touch the
    // user's own data.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    // Gives each test, and each row of a data-driven one, a new folder and a new clock. The timers
    // keep a pointer to the clock, so they are made after it.
    void init() {
        m_dir.emplace();
        m_clock.emplace();
        m_timers.emplace(&*m_clock);
    }
    void cleanup() {
        // Lifts a simulated write failure first. It is a global switch, and destroying the state
        // may write a pending save, which should not run into a failure that a broken-off test
        // left behind.
        files::testing::failWritesAfter(-1);
        // The state goes before init replaces the folder, the clock and the timers it was built
        // on.
        m_state.reset();
        // The recorder belonged to the state that was just destroyed, so the pointer must not be
        // kept.
        m_recorder = nullptr;
    }

    // ---- save loop -----------------------------------------------------------------------------

    void burstOfChangesGivesOneWrite() {
        makeRecordingState();
        // Five changes 100 ms apart, the last at 400 ms. Each restarts the wait of 400 ms; if the
        // first one's wait went on running, a write would already have happened by the end of the
        // loop.
        for (int i = 0; i < 5; ++i) {
            if (i > 0) m_timers->advance(100ms);
            m_state->addGeneratedDeck(draft(QStringLiteral("Deck %1").arg(i), 2));
        }
        const qint64 lastChange = m_timers->nowMs();
        // Stopping at 399 ms and then adding one more checks both sides of the delay, so a write
        // that comes early or late is noticed.
        m_timers->advance(399ms);
        QCOMPARE(m_recorder->writes.size(), 0);
        m_timers->advance(1ms);
        QCOMPARE(m_recorder->writes.size(), 1);
        QCOMPARE(m_recorder->writeTimes.first(), lastChange + 400);
        QCOMPARE(m_recorder->writes.first().size(), 5);
        // New decks go to the front, so the last one added comes first.
        QCOMPARE(m_recorder->writes.first().first().title, QStringLiteral("Deck 4"));
        // A long quiet time afterwards shows that the save does not repeat itself.
        m_timers->advance(10s);
        QCOMPARE(m_recorder->writes.size(), 1);
    }

    // One and two changes are both tried, because several changes during a write must be gathered
    // into a single further write.
    void changesDuringWriteGiveExactlyOneMore_data() {
        QTest::addColumn<int>("changesDuringWrite");
        QTest::addRow("one change") << 1;
        QTest::addRow("two changes") << 2;
    }
    void changesDuringWriteGiveExactlyOneMore() {
        QFETCH(int, changesDuringWrite);
        makeRecordingState();
        m_recorder->holdWrites = true;
        m_state->addGeneratedDeck(draft(QStringLiteral("First"), 1));
        // The delay passes and the first save begins, then stays open at the gate.
        m_timers->advance(400ms);
        QCOMPARE(m_recorder->running, 1);
        for (int i = 0; i < changesDuringWrite; ++i) {
            m_state->addGeneratedDeck(draft(QStringLiteral("During %1").arg(i), 1));
            m_timers->advance(400ms);  // the timer fires while the write runs: nothing overlaps
        }
        QCOMPARE(m_recorder->writes.size(), 1);
        QCOMPARE(m_recorder->running, 1);
        // Turned off before the gate opens, so the save that follows does not wait as well.
        m_recorder->holdWrites = false;
        // Fake time moves only through advance, so this still is the moment of the write's end,
        // however long the event loop runs below.
        const qint64 writeEnd = m_timers->nowMs();
        m_recorder->gate.open();
        // The held coroutine may need the event loop to go on, hence the waiting form of the
        // check.
        QTRY_COMPARE(m_recorder->running, 0);
        // The wait is counted again from the end of the write and not from the changes made during
        // it, so the second write falls at writeEnd + 400.
        m_timers->advance(399ms);
        QCOMPARE(m_recorder->writes.size(), 1);
        m_timers->advance(1ms);
        QCOMPARE(m_recorder->writes.size(), 2);
        QCOMPARE(m_recorder->writeTimes.last(), writeEnd + 400);
        // The second write carries the first deck and those added during the first write, which
        // makes 2 or 3 decks.
        QCOMPARE(m_recorder->writes.last().size(), 1 + changesDuringWrite);
        m_timers->advance(10s);
        QCOMPARE(m_recorder->writes.size(), 2);
    }

    // A failed save must leave a notice, and must not stop the next change from being saved.
    void failedWriteKeepsLoopUsable() {
        makeRecordingState();
        QSignalSpy changed(m_state.get(), &AppState::changed);
        m_recorder->failNext = true;
        m_state->addGeneratedDeck(draft(QStringLiteral("A"), 1));
        m_timers->advance(400ms);
        QCOMPARE(m_recorder->writes.size(), 1);
        QVERIFY(m_state->storageNotice().contains(QStringLiteral("disk full")));
        QCOMPARE(changed.size(), 2);  // the change, then the notice
        m_state->addGeneratedDeck(draft(QStringLiteral("B"), 1));
        m_timers->advance(400ms);
        QCOMPARE(m_recorder->writes.size(), 2);
        // Deck A was not lost with the failed write. It is still in memory and goes out together
        // with B.
        QCOMPARE(m_recorder->writes.last().size(), 2);
        // A save that succeeds takes the notice back.
        QVERIFY(m_state->storageNotice().isEmpty());
    }

    // No write may replace a library file that has not been read yet.
    void noWriteBeforeTheLibraryIsLoaded() {
        // Builds the state without loading, unlike the other callers of this helper that go on to
        // save.
        makeRecordingState(false);
        m_state->addGeneratedDeck(draft(QStringLiteral("Early"), 1));
        // Well past the 400 ms delay, so a missing write cannot be put down to a timer that has
        // not fired yet.
        m_timers->advance(1s);
        QCOMPARE(m_recorder->writes.size(), 0);
        // Loading must keep the deck that was added earlier and also remember that a save is owed,
        // since nothing changes after this line.
        waitTask(m_state->loadLocalData());
        m_timers->advance(400ms);
        QCOMPARE(m_recorder->writes.size(), 1);
        QCOMPARE(m_recorder->writes.first().first().title, QStringLiteral("Early"));
    }

    // The fake timers are not advanced here, so the save is still waiting for its delay when the
    // state is destroyed.
    void pendingSaveIsWrittenAtExit() {
        const QString path = m_dir->filePath(DeckLibraryStore::kFileName);
        makeFileState();
        waitTask(m_state->loadLocalData());
        m_state->addGeneratedDeck(draft(QStringLiteral("Unsaved"), 3));
        QVERIFY(!QFile::exists(path));
        // The destructor has to finish the write before it returns, because the file is read on
        // the very next line.
        m_state.reset();
        // A missing file becomes empty bytes, and the check that follows fails in place before the
        // result is dereferenced.
        const auto decks = DeckLibraryStore::decode(files::readAll(path).value_or(QByteArray()));
        QVERIFY(decks);
        QCOMPARE(decks->size(), 1);
        QCOMPARE(decks->first().title, QStringLiteral("Unsaved"));
    }

    // A library write that failed, with no change after it (a deck bought just before a quit), is
    // made once more when the application quits; a disk that still refuses is said at the quit and
    // the notice stays.
    void failedWriteIsMadeAgainAtExit() {
        const QString path = m_dir->filePath(DeckLibraryStore::kFileName);
        makeFileState();
        waitTask(m_state->loadLocalData());
        // From here on writes to files fail, until the switch is set back to -1.
        files::testing::failWritesAfter(0);
        m_state->addGeneratedDeck(draft(QStringLiteral("Paid for"), 3));
        m_timers->advance(400ms);
        // The file store writes outside the timer callback, so the notice arrives a little later
        // in real time and has to be waited for.
        QTRY_VERIFY(m_state->storageNotice().contains(QStringLiteral("Could not save the deck library")));
        QVERIFY(!QFile::exists(path));

        // Has to be announced before the message comes. It also fails the test if flush prints no
        // such warning, so the report at the quit is itself checked.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Could not save the deck library")));
        // The second attempt, with the disk still refusing. flush must neither throw nor forget
        // that the library is unsaved.
        m_state->flush();
        QVERIFY(!QFile::exists(path));
        QVERIFY(m_state->storageNotice().contains(QStringLiteral("Could not save the deck library")));

        files::testing::failWritesAfter(-1);
        // No change was made since the two failures. The destructor still knows that a write is
        // owed and makes it, now that files can be written again.
        m_state.reset();
        const auto decks = DeckLibraryStore::decode(files::readAll(path).value_or(QByteArray()));
        QVERIFY(decks);
        QCOMPARE(decks->size(), 1);
        QCOMPARE(decks->first().title, QStringLiteral("Paid for"));
    }

    void corruptLibrarySurvivesStartAndSave() {
        const QString path = m_dir->filePath(DeckLibraryStore::kFileName);
        // JSON that breaks off in the middle, as a half-written file would.
        const QByteArray broken = "{\"version\":1,\"decks\":[{\"title\": \"Lost?\"";
        {
            // The inner block closes the file at its end, so the bytes are on disk before loading
            // starts.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(broken);
        }
        makeFileState();
        // Loading ends normally with an empty library and a notice; the unreadable file does not
        // make it fail.
        waitTask(m_state->loadLocalData());
        QVERIFY(m_state->isLoaded());
        QVERIFY(m_state->decks().isEmpty());
        QVERIFY(m_state->storageNotice().contains(QStringLiteral("could not be read")));
        m_state->addGeneratedDeck(draft(QStringLiteral("Fresh"), 1));
        m_timers->advance(400ms);
        // The new save takes the original name, which is free because the broken file was moved
        // aside.
        QTRY_VERIFY(QFile::exists(path));
        // The end of the name is chosen while the file is set aside, so the test searches with a
        // pattern and expects exactly one match.
        const QStringList aside = QDir(m_dir->path()).entryList({QStringLiteral("deck_library.json.unreadable-*")});
        QCOMPARE(aside.size(), 1);
        // The kept file must match byte for byte, so that nothing the user might still recover is
        // changed.
        QCOMPARE(files::readAll(m_dir->filePath(aside.first())).value(), broken);
    }

    // Files set aside and failed writes reach the shell once each, naming the file and where the
    // old one was kept.
    void storageProblemsAreToldOnceEach() {
        const QString library = m_dir->filePath(DeckLibraryStore::kFileName);
        const QString reviews = m_dir->filePath(SrsStore::kFileName);
        for (const QString& path : {library, reviews}) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Valid JSON, but without the lists that the two stores need, and that also counts as
            // unreadable.
            f.write("{\"version\":1}");
        }
        makeRecordingState(false);
        // Connected before loading, because the first two problems are reported during the load.
        QSignalSpy added(m_state.get(), &AppState::storageProblemsAdded);
        waitTask(m_state->loadLocalData());
        // Taking the problems also empties the list, which the second call below confirms. The
        // library comes first and the reviews second.
        QStringList problems = m_state->takeStorageProblems();
        QCOMPARE(problems.size(), 2);
        const QStringList libraryAside = QDir(m_dir->path()).entryList({QStringLiteral("deck_library.json.unreadable-*")});
        const QStringList reviewsAside = QDir(m_dir->path()).entryList({QStringLiteral("srs_state.json.unreadable-*")});
        QCOMPARE(libraryAside.size(), 1);
        QCOMPARE(reviewsAside.size(), 1);
        QVERIFY2(problems[0].contains(library) && problems[0].contains(m_dir->filePath(libraryAside.first())),
                 qPrintable(problems[0]));
        QVERIFY2(problems[1].contains(reviews) && problems[1].contains(m_dir->filePath(reviewsAside.first())),
                 qPrintable(problems[1]));
        QVERIFY(m_state->takeStorageProblems().isEmpty());

        // The same failed write twice is told once; a failed review write is told too.
        for (int i = 0; i < 2; ++i) {
            // Set again in each round, because the recorder fails a single save. Both rounds give
            // the same message.
            m_recorder->failNext = true;
            m_state->addGeneratedDeck(draft(QStringLiteral("D%1").arg(i), 1));
            m_timers->advance(400ms);
        }
        QCOMPARE(m_recorder->writes.size(), 2);
        // The recorder does not write files on a save, so this failure reaches the review file and
        // not the library.
        files::testing::failWritesAfter(0);
        const DeckLibraryItem item = m_state->decks().first();
        bool threw = false;
        try {
            // recordReview passes the failed write on to its caller, and the problem must still
            // reach the list as well.
            waitTask(m_state->recordReview(item, item.draft->cards.first(), ReviewRating::Good));
        } catch (const std::exception&) {
            threw = true;
        }
        files::testing::failWritesAfter(-1);
        QVERIFY(threw);
        problems = m_state->takeStorageProblems();
        // Three writes failed but two problems are told: the library's repeated message once, and
        // the review file's once.
        QCOMPARE(problems.size(), 2);
        QVERIFY2(problems[0].contains(QStringLiteral("disk full")), qPrintable(problems[0]));
        QVERIFY2(problems[1].contains(reviews) && problems[1].contains(QStringLiteral("No space left")), qPrintable(problems[1]));
        // Two signals from loading and two from the failed writes. The repeated library failure
        // sends none.
        QCOMPARE(added.size(), 4);
        // The rating stays in memory and is written when the application quits.
        m_state->flush();
        // The review file was unreadable and then could not be written, so finding the card's id
        // in it proves that flush wrote the state kept in memory.
        QVERIFY(files::readAll(reviews).value_or(QByteArray()).contains(item.draft->cards.first().id.toUtf8()));
    }

    // A save asked while the local data is being deleted writes nothing back meanwhile (the write
    // would follow the delete and bring the library file back); once the delete is done, the
    // library written is the empty one.
    void saveAskedWhileClearingWritesNothingBack() {
        // Covers a change made between the start and the end of a delete, using the recorder's
        // clear gate to hold the delete open.
        makeRecordingState();
        m_state->addGeneratedDeck(draft(QStringLiteral("Before"), 2));
        m_timers->advance(1s);
        QCOMPARE(m_recorder->writes.size(), 1);
        m_recorder->holdClear = true;
        // The task is kept and not awaited, so the test can go on acting while the delete is held.
        auto clearing = m_state->clearLocalData();
        // Waits until the store's delete has really begun. A change made sooner would test a
        // different moment.
        QTRY_VERIFY(m_recorder->clearing);
        m_state->addGeneratedDeck(draft(QStringLiteral("During"), 2));
        // The delay for the new change runs out while the delete is still held, and no save may
        // begin then.
        m_timers->advance(1s);
        QCOMPARE(m_recorder->writes.size(), 1);
        m_recorder->clearGate.open();
        // A task can only be moved. Waiting for it here makes sure that memory and file are both
        // dealt with before the checks.
        waitTask(std::move(clearing));
        QVERIFY(m_state->decks().isEmpty());
        m_timers->advance(1s);
        // The save that was put off does run after the delete, and it sees the emptied library,
        // not the deck "During".
        QCOMPARE(m_recorder->writes.size(), 2);
        QVERIFY(m_recorder->writes.last().isEmpty());
    }

    void clearLocalDataDuringWriteLeavesNoLibrary() {
        const QString path = m_dir->filePath(DeckLibraryStore::kFileName);
        makeFileState();
        waitTask(m_state->loadLocalData());
        // Ten decks of 40 cards make 400 cards, which gives the write some size, so that it may
        // still be running when the delete is asked for.
        for (int i = 0; i < 10; ++i) m_state->addGeneratedDeck(draft(QStringLiteral("D%1").arg(i), 40));
        m_timers->advance(400ms);  // the write is now in the worker
        waitTask(m_state->clearLocalData());
        // A real wait, not fake time. A write that ended late in the worker would bring the file
        // back within it and be noticed below.
        QTest::qWait(50);
        QVERIFY(!QFile::exists(path));
        QVERIFY(m_state->decks().isEmpty());
        // Clearing leaves the state loaded and empty, not back in its state before loading.
        QVERIFY(m_state->isLoaded());
    }

    // A file that cannot be deleted is reported and leaves what it holds in memory, so what the
    // user sees is what comes back at the next start; every other file is deleted all the same,
    // and its part of memory emptied.
    void clearLocalDataWithAFileThatCannotGo_data() {
        // Each row blocks the delete of a different file. Whichever one it is, the other two still
        // have to go.
        QTest::addColumn<QString>("stuck");
        QTest::addRow("job state") << GenerationJobStore::kFileName;
        QTest::addRow("reviews") << SrsStore::kFileName;
        QTest::addRow("library") << DeckLibraryStore::kFileName;
    }
    void clearLocalDataWithAFileThatCannotGo() {
        QFETCH(QString, stuck);
        makeFileState();
        waitTask(m_state->loadLocalData());
        m_state->addGeneratedDeck(draft(QStringLiteral("Kept?"), 2));
        m_timers->advance(400ms);
        const DeckLibraryItem item = m_state->decks().first();
        waitTask(m_state->recordReview(item, item.draft->cards.first(), ReviewRating::Good));
        // Brings the library and the review state to disk, so the deletes below have real files to
        // work on.
        m_state->flush();
        const QStringList names{GenerationJobStore::kFileName, SrsStore::kFileName, DeckLibraryStore::kFileName};
        // A non-empty folder in the file's place: its delete fails.
        const QString stuckPath = m_dir->filePath(stuck);
        // The file is removed to make room for a folder of the same name. The folder has something
        // in it, so it cannot be removed as an empty one either.
        QFile::remove(stuckPath);
        QVERIFY(QDir().mkpath(stuckPath + QStringLiteral("/inside")));
        // Creates those files that no step above has written, so that their absence after the
        // clear proves a delete.
        for (const QString& name : names)
            if (name != stuck && !QFile::exists(m_dir->filePath(name))) QVERIFY(files::writeAtomic(m_dir->filePath(name), "{}").isEmpty());

        QString failure;
        try {
            // The failure is reported by an exception at the end, after the other files were dealt
            // with, and its text names the path that is stuck.
            waitTask(m_state->clearLocalData());
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        QVERIFY2(failure.contains(stuckPath), qPrintable(failure));
        for (const QString& name : names)
            if (name != stuck) QVERIFY2(!QFile::exists(m_dir->filePath(name)), qPrintable(name));
        const bool libraryStuck = stuck == DeckLibraryStore::kFileName;
        const bool reviewsStuck = stuck == SrsStore::kFileName;
        // Memory follows the disk: the deck stays only when its library file could not be deleted.
        QCOMPARE(m_state->decks().size(), libraryStuck ? 1 : 0);
        // The same rule for the review of the first card, which stays only when the review file is
        // the one that is stuck.
        QCOMPARE(m_srs->store().stateFor(item.draft->cards.first().id).has_value(), reviewsStuck);
        // No save brings a deleted library back.
        m_timers->advance(1000ms);
        m_state->flush();
        // A save made afterwards may write a library file again, but then it must hold no decks.
        // The file is decoded only if it exists.
        if (!libraryStuck) QVERIFY(!QFile::exists(m_dir->filePath(DeckLibraryStore::kFileName)) ||
                                   DeckLibraryStore::decode(files::readAll(m_dir->filePath(DeckLibraryStore::kFileName)).value_or(QByteArray()))->isEmpty());
        QVERIFY(m_state->isLoaded());
    }

    // ---- loading -------------------------------------------------------------------------------

    void loadingRebuildsItems() {
        const QString path = m_dir->filePath(DeckLibraryStore::kFileName);
        DeckDraft cloud = draft(QStringLiteral("Cloud deck"), 2, true, QStringLiteral("r-1"));
        DeckDraft tagged = draft(QStringLiteral("Tagged"), 4);
        // The three stored decks cover three ways of rebuilding an item: tags worked out from the
        // draft, tags taken from the file, and no draft at all.
        const QList<StoredDeck> stored{
            StoredDeck{.title = QStringLiteral("Cloud deck"), .createdAt = cloud.generatedAt, .draft = cloud},
            StoredDeck{.title = QStringLiteral("Tagged"),
                       .createdAt = tagged.generatedAt,
                       .tags = {QStringLiteral("Copy"), QStringLiteral("Hard")},
                       .visibility = DeckVisibility::Public,
                       .draft = tagged},
            StoredDeck{.title = QStringLiteral("No draft"), .createdAt = tagged.generatedAt.addDays(1)},
        };
        // Written directly and at once, so the file is complete before a state exists that could
        // read it.
        DeckLibraryStore(path).saveNow(stored);
        makeFileState();
        QSignalSpy changed(m_state.get(), &AppState::changed);
        QList<bool> loadingWhenTold;
        // The context object of the connection below. The connection ends with it, so the lambda
        // cannot run after the locals it refers to are gone.
        QObject listening;
        // Notes the loading flag at the moment of each signal. The number of signals alone would
        // not show whether the flag was set before the first one.
        QObject::connect(m_state.get(), &AppState::changed, &listening, [&] { loadingWhenTold << m_state->isLoading(); });
        waitTask(m_state->loadLocalData());
        // Told as the read starts (a screen shows the library as loading) and as it ends.
        QCOMPARE(changed.size(), 2);
        QCOMPARE(loadingWhenTold, (QList<bool>{true, false}));
        const auto decks = m_state->decks();
        QCOMPARE(decks.size(), 3);
        // No tags were stored, so they are built from the draft: "Cloud" because it has a remote
        // id, then its difficulty.
        QCOMPARE(decks[0].tags, QStringList({"Cloud", "Intermediate"}));
        QCOMPARE(decks[0].remoteId, QStringLiteral("r-1"));
        QCOMPARE(decks[0].cards, 1);  // a mirrored pair counts once
        // A mirrored deck gets a review mode even though none was stored, and it starts with both
        // directions.
        QCOMPARE(decks[0].bilingualMode.has_value(), true);
        QCOMPARE(toString(*decks[0].bilingualMode), toString(BilingualReviewMode::Both));
        // Both directions are reviewed in this mode, so two cards are due although the pair counts
        // as one card above.
        QCOMPARE(decks[0].dueLabel, QStringLiteral("2 due"));
        // Stored tags are kept as they are and not built again from the draft.
        QCOMPARE(decks[1].tags, QStringList({"Copy", "Hard"}));
        QCOMPARE(toString(decks[1].visibility), toString(DeckVisibility::Public));
        QVERIFY(!decks[1].bilingualMode);
        // Without a draft there is no difficulty to read, so the tags fall back to a fixed pair.
        QCOMPARE(decks[2].tags, QStringList({"AI", "Beginner"}));
        QCOMPARE(decks[2].dueLabel, QStringLiteral("No cards"));
        QCOMPARE(decks[2].status, QStringLiteral("Empty"));
        // Loading happens once and requests no save.
        waitTask(m_state->loadLocalData());
        QCOMPARE(changed.size(), 2);
        m_timers->advance(1s);
        QCOMPARE(m_timers->armed(), 0);
    }

    // ---- derived labels ------------------------------------------------------------------------

    void labels_data() {
        QTest::addColumn<QList<double>>("dueInHours");  // one per reviewed card; others are new
        QTest::addColumn<int>("cards");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("status");
        QTest::addColumn<double>("progress");
        QTest::addRow("empty deck") << QList<double>{} << 0 << "No cards" << "Empty" << 0.0;
        // A card without a review state counts as due now but not as progress, so three new cards
        // give "3 due" and 0.
        QTest::addRow("three new") << QList<double>{} << 3 << "3 due" << "Review" << 0.0;
        // No card is due yet, hence "Scheduled", but the nearest is less than a day away and the
        // label already says "Due now".
        QTest::addRow("five hours away") << QList<double>{5, 50} << 2 << "Due now" << "Scheduled" << 1.0;
        QTest::addRow("thirty hours away") << QList<double>{30} << 1 << "Tomorrow" << "Scheduled" << 1.0;
        // The nearest card decides: 80 hours are 3.33 days and are cut to 3. The card at 100 hours
        // plays no part.
        QTest::addRow("eighty hours away") << QList<double>{80, 100} << 2 << "In 3 days" << "Scheduled" << 1.0;
        // Four of ten cards have a state, which gives 0.4 progress. Six new cards and the overdue
        // one make 7 due.
        QTest::addRow("four of ten reviewed, one overdue")
            << QList<double>{-1, 24, 48, 72} << 10 << "7 due" << "Review" << 0.4;
    }
    void labels() {
        QFETCH(QList<double>, dueInHours);
        QFETCH(int, cards);
        QFETCH(QString, label);
        QFETCH(QString, status);
        QFETCH(double, progress);
        makeRecordingState();
        const DeckDraft d = draft(QStringLiteral("Labels"), cards);
        // The first cards of the deck get a state and the rest stay new. Hours become
        // microseconds, so 5 hours are 5 * 3600e6 = 18000000000.
        for (qsizetype i = 0; i < dueInHours.size(); ++i)
            m_srs->store().upsert(reviewed(d.cards[i].id, m_clock->now().addMicros(qint64(dueInHours[i] * 3600e6))));
        // The review states are stored before the deck is added, because the labels are worked out
        // when the item is made.
        const DeckLibraryItem item = m_state->addGeneratedDeck(d);
        QCOMPARE(item.dueLabel, label);
        QCOMPARE(item.status, status);
        QCOMPARE(item.progress, progress);
        // The item handed back must equal the one in the library, so that a caller can go on with
        // either.
        QCOMPARE(m_state->decks().first(), item);
    }

    void reviewSetOfMirroredDecks_data() {
        QTest::addColumn<bool>("mirrored");
        // The mode goes through the table as a number and is turned back into the enum when it is
        // used.
        QTest::addColumn<int>("mode");
        QTest::addColumn<QList<int>>("positions");
        // Even positions hold the cards of this direction and odd positions those of the other, so
        // six cards give three for each.
        QTest::addRow("learning to native") << true << int(BilingualReviewMode::LearningToNative) << QList<int>{0, 2, 4};
        QTest::addRow("native to learning") << true << int(BilingualReviewMode::NativeToLearning) << QList<int>{1, 3, 5};
        QTest::addRow("both") << true << int(BilingualReviewMode::Both) << QList<int>{0, 1, 2, 3, 4, 5};
        // Without mirrored cards the mode has no effect and the whole deck is reviewed.
        QTest::addRow("not mirrored") << false << int(BilingualReviewMode::LearningToNative) << QList<int>{0, 1, 2, 3, 4, 5};
    }
    void reviewSetOfMirroredDecks() {
        QFETCH(bool, mirrored);
        QFETCH(int, mode);
        QFETCH(QList<int>, positions);
        makeRecordingState();
        const DeckDraft d = draft(QStringLiteral("Mirror"), 6, mirrored);
        DeckLibraryItem item = m_state->addGeneratedDeck(d);
        m_state->updateBilingualMode(item, BilingualReviewMode(mode));
        // The item read earlier is a copy and still holds the old mode and labels, so it is read
        // again after the update.
        item = m_state->decks().first();
        QStringList expected;
        for (int p : positions) expected << d.cards[p].id;
        QCOMPARE(cardIdsOf(AppState::reviewSet(item)), expected);
        // None of the cards was ever reviewed, so all of the review set is due and the two lists
        // must agree, order included.
        QCOMPARE(cardIdsOf(m_state->dueCardsForDeck(item)), expected);
        QCOMPARE(m_state->summarizeDeck(item).total, positions.size());
        QCOMPARE(item.dueLabel, QStringLiteral("%1 due").arg(positions.size()));
    }

    // ---- operations ----------------------------------------------------------------------------

    void decksIsACopy() {
        makeRecordingState();
        m_state->addGeneratedDeck(draft(QStringLiteral("A"), 1));
        QList<DeckLibraryItem> copy = m_state->decks();
        // Empties the caller's list. The library inside the state must keep its deck.
        copy.clear();
        QCOMPARE(m_state->decks().size(), 1);
    }

    void addRemoteDecksSkipsOnesPresent() {
        makeRecordingState();
        const DeckDraft pub = draft(QStringLiteral("Public"), 2, false, QStringLiteral("r-pub"), DeckVisibility::Public);
        // The result is the number of decks really added, so the same call made again answers 0.
        QCOMPARE(m_state->addRemoteDecks({pub}), 1);
        QCOMPARE(m_state->addRemoteDecks({pub}), 0);
        QCOMPARE(m_state->decks().first().tags, QStringList({"Cloud", "Intermediate"}));

        DeckDraft priv = draft(QStringLiteral("Private"), 2, false, QStringLiteral("r-priv"));
        priv.ownerId = QStringLiteral("someone");
        DeckDraft pubOwned = pub;
        pubOwned.ownerId = QStringLiteral("someone");
        // The public deck is already present as a cloud deck, yet its copy is added: a deck and a
        // copy of it are told apart.
        QCOMPARE(m_state->addRemoteDecks({priv, pubOwned}, true), 2);
        QCOMPARE(m_state->addRemoteDecks({priv}, true), 0);
        const auto decks = m_state->decks();
        QCOMPARE(decks.size(), 3);
        // The last draft of the list ends up first.
        QCOMPARE(decks[0].title, QStringLiteral("Public"));
        // The copy of a public deck keeps the remote id and also notes it as its source.
        QCOMPARE(decks[0].remoteId, QStringLiteral("r-pub"));
        QCOMPARE(decks[0].sourceDeckId, QStringLiteral("r-pub"));
        // A copy has no owner, neither on the item nor in its draft. The two places are checked
        // separately because both hold the value.
        QVERIFY(!decks[0].ownerId && !decks[0].draft->ownerId);
        QCOMPARE(decks[0].tags.first(), QStringLiteral("Copy"));
        QCOMPARE(decks[1].title, QStringLiteral("Private"));
        // The copy of a private deck gives up the remote id, but it still remembers the source,
        // which is what stops a second copy.
        QVERIFY(!decks[1].remoteId);
        QVERIFY(!decks[1].draft->remoteId);
        QCOMPARE(decks[1].draft->sourceDeckId, QStringLiteral("r-priv"));
        QVERIFY(!decks[1].ownerId);
    }

    // Whether a deck is already in the library: a cloud deck by its id, a copy by the catalogue
    // deck it came from, also among the decks added earlier in the same call. What is added, in
    // which order, and one save and one change signal for a call that adds anything.
    void addRemoteDecksAddsEachDeckOnce_data() {
        // Calls made first to fill the library. They are not part of what is counted.
        QTest::addColumn<QList<AppStateRemoteCall>>("before");
        QTest::addColumn<AppStateRemoteCall>("call");
        QTest::addColumn<int>("added");
        QTest::addColumn<QStringList>("titles");  // the whole library after the call, in order
        const auto priv = DeckVisibility::Private;
        const QString r1 = QStringLiteral("r-1");
        const QString r2 = QStringLiteral("r-2");
        QTest::addRow("cloud deck listed twice in one call")
            << QList<AppStateRemoteCall>{} << AppStateRemoteCall{{appStateRemote("A", r1), appStateRemote("A again", r1)}} << 1
            << QStringList{"A"};
        QTest::addRow("copy listed twice in one call")
            << QList<AppStateRemoteCall>{} << AppStateRemoteCall{{appStateRemote("A", r1), appStateRemote("A again", r1, priv)}, true}
            << 1 << QStringList{"A"};
        // The caller's source name replaces the decks' own ids, so A and B are two copies of "d-9"
        // and only the first is added.
        QTest::addRow("copies of one catalogue deck named by the caller")
            << QList<AppStateRemoteCall>{}
            << AppStateRemoteCall{{appStateRemote("A", r1), appStateRemote("B", r2)}, true, QStringLiteral("d-9")} << 1
            << QStringList{"A"};
        QTest::addRow("copy of a deck the caller named before")
            << QList<AppStateRemoteCall>{{{appStateRemote("A", r1)}, true, QStringLiteral("d-9")}}
            << AppStateRemoteCall{{appStateRemote("B", r2)}, true, QStringLiteral("d-9")} << 0 << QStringList{"A"};
        // A missing id and an empty one both mean "no id" and match nothing. Each added deck goes
        // to the front, so A and then A, B, B end as B, B, A, A.
        QTest::addRow("cloud decks without an id are always added")
            << QList<AppStateRemoteCall>{{{appStateRemote("A", std::nullopt)}}}
            << AppStateRemoteCall{{appStateRemote("A", std::nullopt), appStateRemote("B", QString()), appStateRemote("B", QString())}} << 3
            << QStringList{"B", "B", "A", "A"};
        QTest::addRow("copies without a source are always added")
            << QList<AppStateRemoteCall>{{{appStateRemote("A", std::nullopt)}, true}}
            << AppStateRemoteCall{{appStateRemote("A", std::nullopt), appStateRemote("B", QString(), priv, r1)}, true} << 2
            << QStringList{"B", "A", "A"};
        QTest::addRow("a cloud deck does not hold its copy")
            << QList<AppStateRemoteCall>{{{appStateRemote("Cloud", r1)}}} << AppStateRemoteCall{{appStateRemote("Copy", r1, priv)}, true}
            << 1 << QStringList{"Copy", "Cloud"};
        // The copy of a public deck kept the id "r-1", so the cloud deck with that id counts as
        // present.
        QTest::addRow("a public copy holds the cloud deck")
            << QList<AppStateRemoteCall>{{{appStateRemote("Copy", r1)}, true}} << AppStateRemoteCall{{appStateRemote("Cloud", r1)}} << 0
            << QStringList{"Copy"};
        // The copy of a private deck dropped its id, so nothing in the library matches "r-1" and
        // the cloud deck is added.
        QTest::addRow("a private copy does not hold the cloud deck")
            << QList<AppStateRemoteCall>{{{appStateRemote("Copy", r1, priv)}, true}}
            << AppStateRemoteCall{{appStateRemote("Cloud", r1, priv)}} << 1 << QStringList{"Cloud", "Copy"};
        // The deck already present has the id "r-2" but names "r-1" as its source, and that is
        // enough to refuse another copy of "r-1".
        QTest::addRow("a cloud deck's own source holds a copy of it")
            << QList<AppStateRemoteCall>{{{appStateRemote("Fork", r2, priv, r1)}}}
            << AppStateRemoteCall{{appStateRemote("Copy", r1)}, true} << 0 << QStringList{"Fork"};
        // "Old again" matches the library and "New again" matches a deck added earlier in this
        // same call, so two of the four are added.
        QTest::addRow("new, present and repeated in one list")
            << QList<AppStateRemoteCall>{{{appStateRemote("Old", r1)}}}
            << AppStateRemoteCall{{appStateRemote("New", r2), appStateRemote("Old again", r1), appStateRemote("New again", r2),
                                   appStateRemote("Other", QStringLiteral("r-3"))}}
            << 2 << QStringList{"Other", "New", "Old"};
        QTest::addRow("nothing to add")
            << QList<AppStateRemoteCall>{{{appStateRemote("Old", r1)}}} << AppStateRemoteCall{} << 0 << QStringList{"Old"};
    }
    void addRemoteDecksAddsEachDeckOnce() {
        QFETCH(QList<AppStateRemoteCall>, before);
        QFETCH(AppStateRemoteCall, call);
        QFETCH(int, added);
        QFETCH(QStringList, titles);
        makeRecordingState();
        // Each setup call must add something. Otherwise the row would start from a different
        // library than its table says.
        for (const AppStateRemoteCall& c : before) QVERIFY(m_state->addRemoteDecks(c.drafts, c.asCopy, c.sourceOverride) > 0);
        // Lets the save of the setup calls run first, so that the counts below belong to the
        // tested call alone.
        m_timers->advance(AppState::kSaveDelay);
        const qsizetype writes = m_recorder->writes.size();
        QSignalSpy changed(m_state.get(), &AppState::changed);
        QCOMPARE(m_state->addRemoteDecks(call.drafts, call.asCopy, call.sourceOverride), added);
        // One signal for the whole call, however many decks it added, and none when it added
        // nothing.
        QCOMPARE(changed.size(), added > 0 ? 1 : 0);
        QStringList now;
        for (const DeckLibraryItem& item : m_state->decks()) now << item.title;
        QCOMPARE(now, titles);
        m_timers->advance(AppState::kSaveDelay);
        // The decks of one call also share a single save. A call that adds nothing must not ask
        // for one.
        QCOMPARE(m_recorder->writes.size(), writes + (added > 0 ? 1 : 0));
        if (added > 0) QCOMPARE(m_recorder->writes.last().size(), titles.size());
    }

    void updateDeckForgetsDroppedCards() {
        makeRecordingState();
        const DeckDraft d = draft(QStringLiteral("Edit"), 5);
        // Gives all five cards a review that is due in two days, so a state that is missing later
        // was removed by the update.
        for (const auto& c : d.cards) m_srs->store().upsert(reviewed(c.id, m_clock->now().addDays(2)));
        const DeckLibraryItem item = m_state->addGeneratedDeck(d);
        DeckDraft edited = d;
        // The higher position goes first. Removing position 1 first would shift the cards, and
        // position 3 would then be a different one.
        edited.cards.removeAt(3);
        edited.cards.removeAt(1);
        // Set on the draft only. The item has to take the id over, which is checked below.
        edited.remoteId = QStringLiteral("r-new");
        m_state->updateDeck(item, edited);
        QCOMPARE(m_srs->store().size(), 3);
        QVERIFY(!m_srs->store().stateFor(d.cards[1].id));
        QVERIFY(!m_srs->store().stateFor(d.cards[3].id));
        const DeckLibraryItem now = m_state->decks().first();
        QCOMPARE(now.cards, 3);
        QCOMPARE(now.remoteId, QStringLiteral("r-new"));
        // The three cards left all have a review, so progress is 3 of 3.
        QCOMPARE(now.progress, 1.0);
    }

    // Two changes of one deck overlap, the second made on a copy read before the first ended:
    // only what the second changed is applied, so neither loses the other's work.
    void updateDeckAppliesOnlyTheCallersChanges_data() {
        QTest::addColumn<AppStateConcurrentCase>("c");
        // The pattern that draft() uses for the card ids of a deck named "Shared".
        const QString base = QStringLiteral("Shared#%1");
        const QStringList three{base.arg(0), base.arg(1), base.arg(2)};
        // The holder's draft was read before the upload and has no remote id. That must not be
        // taken for a wish to remove the new one.
        QTest::addRow("an upload during a run keeps the catalogue identity") << AppStateConcurrentCase{
            [](AppState& state, const DeckLibraryItem& item) {
                state.markDeckUploaded(item, QStringLiteral("r-1"), QStringLiteral("owner-1"), std::nullopt, DeckVisibility::Public);
            },
            [](DeckDraft d) {
                // A change to something other than the cards, which has to arrive together with
                // the added cards.
                d.promptLog = DeckPromptLog{.textRequests = {OpenAiTextPromptLog{.userPrompt = QStringLiteral("more")}}};
                return appStateWithCards(std::move(d), {QStringLiteral("n1"), QStringLiteral("n2")});
            },
            three + QStringList{QStringLiteral("n1"), QStringLiteral("n2")},
            QStringLiteral("r-1"),
            {QStringLiteral("Cloud"), QStringLiteral("AI"), QStringLiteral("Intermediate")},
            QStringLiteral("owner-1"),
            DeckVisibility::Public};
        // The cards added meanwhile come first and the caller's own follow, since the caller's
        // additions are put after what is already there.
        QTest::addRow("cards added by both stay") << AppStateConcurrentCase{
            [](AppState& state, const DeckLibraryItem& item) {
                state.updateDeck(item, appStateWithCards(*item.draft, {QStringLiteral("a1"), QStringLiteral("a2")}));
            },
            [](DeckDraft d) { return appStateWithCards(std::move(d), {QStringLiteral("b1")}); },
            three + QStringList{QStringLiteral("a1"), QStringLiteral("a2"), QStringLiteral("b1")},
            std::nullopt,
            {QStringLiteral("AI"), QStringLiteral("Intermediate")}};
        // The caller's copy still holds the deleted card. It was there before the caller's change,
        // so it must not be read as an addition.
        QTest::addRow("a card deleted meanwhile stays deleted") << AppStateConcurrentCase{
            [base](AppState& state, const DeckLibraryItem& item) { state.updateDeck(item, appStateWithout(*item.draft, base.arg(1))); },
            [](DeckDraft d) { return appStateWithCards(std::move(d), {QStringLiteral("b1")}); },
            {base.arg(0), base.arg(2), QStringLiteral("b1")},
            std::nullopt,
            {QStringLiteral("AI"), QStringLiteral("Intermediate")}};
        // The delete is applied to the deck as it is now. The card "a1", which the caller has not
        // seen, must not vanish with it.
        QTest::addRow("the caller's delete reaches cards added meanwhile") << AppStateConcurrentCase{
            [](AppState& state, const DeckLibraryItem& item) {
                state.updateDeck(item, appStateWithCards(*item.draft, {QStringLiteral("a1")}));
            },
            [base](DeckDraft d) { return appStateWithout(std::move(d), base.arg(0)); },
            {base.arg(1), base.arg(2), QStringLiteral("a1")},
            std::nullopt,
            {QStringLiteral("AI"), QStringLiteral("Intermediate")}};
    }
    void updateDeckAppliesOnlyTheCallersChanges() {
        QFETCH(AppStateConcurrentCase, c);
        makeRecordingState();
        const DeckDraft d = draft(QStringLiteral("Shared"), 3);
        // Gives the three original cards a review, so the loop near the end can tell a kept state
        // from a removed one.
        for (const auto& card : d.cards) m_srs->store().upsert(reviewed(card.id, m_clock->now().addDays(2)));
        // The holder's copy. It keeps the draft as it was and serves below as the base against
        // which the change is compared.
        const DeckLibraryItem copy = m_state->addGeneratedDeck(d);
        c.meanwhile(*m_state, copy);
        const DeckDraft changed = c.change(*copy.draft);
        // Passes the old item on purpose. The difference between its draft and `changed` is the
        // caller's change; the deck in the library has already moved on.
        m_state->updateDeck(copy, changed);

        QCOMPARE(m_state->decks().size(), 1);
        const DeckLibraryItem now = m_state->decks().first();
        QCOMPARE(cardIdsOf(now.draft->cards), c.cards);
        QCOMPARE(now.cards, qint64(c.cards.size()));
        QCOMPARE(now.remoteId, c.remoteId);
        // The item and its draft each hold the remote id, and later the visibility. Both must
        // change together, or a later save would store two answers.
        QCOMPARE(now.draft->remoteId, c.remoteId);
        QCOMPARE(now.tags, c.tags);
        QCOMPARE(now.ownerId, c.ownerId);
        QCOMPARE(toString(now.visibility), toString(c.visibility));
        QCOMPARE(toString(now.draft->visibility), toString(c.visibility));
        QCOMPARE(now.draft->promptLog, changed.promptLog);
        // Review states go only with the cards that went.
        for (const auto& card : d.cards)
            QCOMPARE(m_srs->store().stateFor(card.id).has_value(), c.cards.contains(card.id));
        // What is written is what is shown.
        m_timers->advance(1s);
        // Checks the saved form as well, because the stored deck is built from the item and could
        // drop a field that the screen shows.
        QCOMPARE(m_recorder->writes.last().first().remoteId, c.remoteId);
        QCOMPARE(m_recorder->writes.last().first().tags, c.tags);
    }

    void markDeckUploadedTagsCloudOnce() {
        makeRecordingState();
        const DeckLibraryItem item = m_state->addGeneratedDeck(draft(QStringLiteral("Up"), 1));
        m_state->markDeckUploaded(item, QStringLiteral("r-9"), QStringLiteral("me"), std::nullopt, DeckVisibility::Public);
        // A second upload of the same deck, now without an owner. It must neither add "Cloud"
        // again nor erase the owner given the first time.
        m_state->markDeckUploaded(m_state->decks().first(), QStringLiteral("r-9"), std::nullopt, std::nullopt,
                                  DeckVisibility::Public);
        const DeckLibraryItem now = m_state->decks().first();
        // "Cloud" goes in front of the tags the deck already had.
        QCOMPARE(now.tags, QStringList({"Cloud", "AI", "Intermediate"}));
        QCOMPARE(now.remoteId, QStringLiteral("r-9"));
        QCOMPARE(now.draft->remoteId, QStringLiteral("r-9"));
        QCOMPARE(now.ownerId, QStringLiteral("me"));
        QCOMPARE(toString(now.visibility), toString(DeckVisibility::Public));
    }

    // A remote id alone does not make a deck a downloaded one: the deck made here has one too
    // after its upload, and it stays.
    void clearDownloadedKeepsDecksMadeHere() {
        makeRecordingState();
        const DeckDraft downloaded = draft(QStringLiteral("Downloaded"), 2, false, QStringLiteral("r-d"));
        m_srs->store().upsert(reviewed(downloaded.cards[0].id, m_clock->now()));
        m_state->addRemoteDecks({downloaded});
        const DeckLibraryItem made = m_state->addGeneratedDeck(draft(QStringLiteral("Made"), 1));
        m_state->markDeckUploaded(made, QStringLiteral("r-m"), std::nullopt, std::nullopt, DeckVisibility::Private);
        // The answer is the number of decks removed.
        QCOMPARE(waitTask(m_state->clearDownloadedDecks()), 1);
        QCOMPARE(m_state->decks().size(), 1);
        QCOMPARE(m_state->decks().first().title, QStringLiteral("Made"));
        // The only review state belonged to the downloaded deck, so an empty store shows that it
        // went along with the deck.
        QCOMPARE(m_srs->store().size(), 0);
        QSignalSpy changed(m_state.get(), &AppState::changed);
        // With nothing left to remove the call answers 0 and sends no change signal.
        QCOMPARE(waitTask(m_state->clearDownloadedDecks()), 0);
        QCOMPARE(changed.size(), 0);
    }

    void operationsOnRemovedItemDoNothing() {
        makeRecordingState();
        const DeckLibraryItem item = m_state->addGeneratedDeck(draft(QStringLiteral("Gone"), 6, true));
        m_state->removeDeck(item);
        // Lets the save for the add and the remove finish, so that a write counted later could
        // only come from the calls below.
        m_timers->advance(1s);
        const int writes = int(m_recorder->writes.size());
        QSignalSpy changed(m_state.get(), &AppState::changed);
        // From here on the item stands for a deck that is gone. Each operation has to look it up,
        // find nothing and return without a signal, a save or an exception.
        m_state->removeDeck(item);
        m_state->updateDeck(item, draft(QStringLiteral("Gone"), 1));
        m_state->markDeckUploaded(item, QStringLiteral("r"), std::nullopt, std::nullopt, DeckVisibility::Public);
        m_state->updateBilingualMode(item, BilingualReviewMode::NativeToLearning);
        waitTask(m_state->recordReview(item, item.draft->cards.first(), ReviewRating::Good));
        QCOMPARE(changed.size(), 0);
        m_timers->advance(1s);
        QCOMPARE(int(m_recorder->writes.size()), writes);
    }

    void recordReviewRefreshesItemWithoutSave() {
        makeRecordingState();
        const DeckLibraryItem item = m_state->addGeneratedDeck(draft(QStringLiteral("Rate"), 2));
        // Brings the save for the new deck out of the way before the review is recorded.
        m_timers->advance(1s);
        QCOMPARE(m_recorder->writes.size(), 1);
        waitTask(m_state->recordReview(item, item.draft->cards.first(), ReviewRating::Good));
        const DeckLibraryItem now = m_state->decks().first();
        // Two new cards were due and one was just rated, so one is still due and half the deck has
        // a review.
        QCOMPARE(now.dueLabel, QStringLiteral("1 due"));
        QCOMPARE(now.progress, 0.5);
        m_timers->advance(1s);
        // A review changes what the item shows but not the stored library. It goes to its own
        // file, which is checked next.
        QCOMPARE(m_recorder->writes.size(), 1);
        QVERIFY(QFile::exists(m_dir->filePath(SrsStore::kFileName)));
    }

    // The refresh counters only go up, one step for each request, so a listener can see a new
    // request by comparing numbers.
    void countersAndGoalNotices() {
        makeRecordingState();
        QSignalSpy changed(m_state.get(), &AppState::changed);
        QSignalSpy goals(m_state.get(), &AppState::homeGoalCreated);
        m_state->requestHomeRefresh();
        m_state->requestHomeRefresh();
        m_state->requestBrowseImageRefresh();
        QCOMPARE(m_state->homeRefreshToken(), 2);
        QCOMPARE(m_state->browseImageRefreshToken(), 1);
        QCOMPARE(changed.size(), 3);
        // Creating a goal has a signal of its own. It does not count as a change of the state, so
        // the number of change signals stays at 3.
        m_state->emitHomeGoalCreated(StudyGoal{.id = QStringLiteral("g1"), .goalText = QStringLiteral("Spanish")});
        QCOMPARE(goals.size(), 1);
        // QSignalSpy keeps the arguments as QVariant, so the goal has to be taken out by its type.
        QCOMPARE(goals.first().first().value<StudyGoal>().id, QStringLiteral("g1"));
        QCOMPARE(changed.size(), 3);
    }

private:
    // Builds a state whose saves are recorded. It loads by default, because a state that has not
    // loaded does not save.
    void makeRecordingState(bool load = true) {
        auto library = std::make_unique<RecordingLibraryStore>(m_dir->filePath(DeckLibraryStore::kFileName), *m_timers);
        // Taken before the move below. After it the state owns the store, and this pointer is
        // valid only as long as m_state is.
        m_recorder = library.get();
        AppState::Parts parts;
        parts.library = std::move(library);
        finishParts(parts);
        if (load) waitTask(m_state->loadLocalData());
    }
    // Builds a state that writes a real library file. Loading is left to the caller, so a test can
    // place files or connect to signals first.
    void makeFileState() {
        AppState::Parts parts;
        parts.library = std::make_unique<DeckLibraryStore>(m_dir->filePath(DeckLibraryStore::kFileName));
        finishParts(parts);
    }
    // The part that both builders share. The review and job stores write real files in the test
    // folder in either case.
    void finishParts(AppState::Parts& parts) {
        auto srs = std::make_unique<SrsService>(std::make_unique<SrsStore>(m_dir->filePath(SrsStore::kFileName)), *m_clock,
                                                &m_random);
        // A second view into something the state will own, used to read and set review states
        // directly.
        m_srs = srs.get();
        parts.srs = std::move(srs);
        parts.jobStore = std::make_unique<GenerationJobStore>(m_dir->filePath(GenerationJobStore::kFileName));
        // The clock and the timers are lent and not handed over, so both have to outlive the
        // state.
        parts.clock = &*m_clock;
        parts.timers = &*m_timers;
        m_state = std::make_unique<AppState>(std::move(parts));
    }

    // Members are destroyed in reverse order of declaration. The state stands below the folder,
    // clock, timers and random source, so it goes before the things it borrows.
    std::optional<QTemporaryDir> m_dir;
    std::optional<FakeClock> m_clock;
    std::optional<FakeTimers> m_timers;
    ScriptedRandom m_random;
    std::unique_ptr<AppState> m_state;
    RecordingLibraryStore* m_recorder = nullptr;
    SrsService* m_srs = nullptr;
};

TIVORN_TEST_GUILESS_MAIN(TestAppState)
#include "test_app_state.moc"
