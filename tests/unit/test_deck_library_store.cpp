// The library file and the onboarding file: lenient reading, unreadable files kept aside, the
// written form, and the cache that stands in for the file after the first access.

#include "platform/files.h"
#include "platform/json.h"
#include "services/deck_library_store.h"
#include "services/onboarding_store.h"
#include "wait_task.h"

#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include "test_main.h"

using testsupport::waitTask;

namespace {

// The result depends only on the two arguments, so two calls with the same title and count give
// equal decks, and a deck read back from disk can be compared with a freshly built one. Ids come
// from title and index: "Newest" with 2 cards gives Newest-0 and Newest-1.
StoredDeck libraryStoreDeck(const QString& title, int cards = 1) {
    DeckDraft draft{.topic = title,
                    .difficulty = QStringLiteral("Beginner"),
                    .language = QStringLiteral("English"),
                    .generatedAt = Timestamp::fromMicros(1'700'000'000'000'000, false)};
    // The image bytes begin with 0x89, which is not valid UTF-8 on its own, so a path that treated
    // them as text would damage them and fail the round-trip comparison.
    for (int i = 0; i < cards; ++i)
        draft.cards.append(FlashcardDraft{.id = QStringLiteral("%1-%2").arg(title).arg(i),
                                          .question = QStringLiteral("Q"),
                                          .answer = QStringLiteral("A"),
                                          .imagePrompt = QString(),
                                          .audioText = QString(),
                                          .imageBytes = QByteArray("\x89PNG-bytes", 10)});
    return StoredDeck{.title = title, .createdAt = draft.generatedAt, .draft = draft};
}

// Existing content is truncated, and the bytes are flushed when f goes out of scope, so a store
// created afterwards sees the whole file. A failed QVERIFY leaves only this helper; the calling
// test goes on.
void libraryStoreWriteFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A failed read becomes empty bytes instead of an error, so callers have to check the content or
// the decode result.
QByteArray libraryStoreReadFile(const QString& path) { return files::readAll(path).value_or(QByteArray()); }

// Returns bare file names; callers join them with the directory before reading. The pattern needs
// the ".unreadable-" part, so the library file itself is not counted.
QStringList asideFiles(const QString& dir) {
    return QDir(dir).entryList({QStringLiteral("*.unreadable-*")}, QDir::Files);
}

}  // namespace

// Stores are created inside the tests, so every store begins without a cache. What outlives a test
// is the read hook, which is global, and the directory, which init replaces.
class TestDeckLibraryStore final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    // Runs before each test and before each data row. emplace destroys the previous temporary
    // directory together with its files, so no row can see what an earlier one wrote or set aside.
    void init() {
        m_dir.emplace();
        QVERIFY(m_dir->isValid());
        m_path = m_dir->filePath(DeckLibraryStore::kFileName);
    }
    // Runs after a failed test too. A failed check returns early and can skip the reset inside the
    // test, and a leftover hook would refuse or block the reads of the next test.
    void cleanup() { files::testing::setReadHook({}); }

    // A bad entry costs only itself: the other decks load, and because the file as a whole is
    // still a library, no read problem is reported.
    void skipsEntriesThatDoNotRead() {
        Json decks = Json::array();
        decks.push_back(libraryStoreDeck(QStringLiteral("Kept")).toJson());
        Json untitled = libraryStoreDeck(QStringLiteral("Untitled")).toJson();
        untitled.erase("title");
        decks.push_back(untitled);
        // The file is assembled by hand because encode takes StoredDeck values, which always have
        // a title member and so cannot express the missing one.
        libraryStoreWriteFile(m_path, json::dump(Json{{"version", 1}, {"decks", decks}}));
        DeckLibraryStore store(m_path);
        const auto loaded = waitTask(store.load());
        QCOMPARE(loaded.size(), 1);
        QCOMPARE(loaded.first().title, QStringLiteral("Kept"));
        QVERIFY(store.readProblem().isEmpty());
    }

    // Blank content counts as an empty library and stays where it is. Content that is present but
    // has the wrong shape, or does not parse, is moved aside and reported.
    void fileThatIsNoLibraryLoadsEmpty_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("setAside");
        QTest::addRow("whitespace only") << QByteArray(" \n\t ") << false;
        QTest::addRow("empty") << QByteArray() << false;
        QTest::addRow("array at top level") << QByteArray("[1, 2]") << true;
        QTest::addRow("decks not a list") << QByteArray(R"({"version":1,"decks":{}})") << true;
        QTest::addRow("not JSON") << QByteArray(R"({"version":1,"decks":[{"title":)") << true;
    }
    void fileThatIsNoLibraryLoadsEmpty() {
        QFETCH(QByteArray, text);
        QFETCH(bool, setAside);
        libraryStoreWriteFile(m_path, text);
        DeckLibraryStore store(m_path);
        QList<StoredDeck> loaded;
        // waitTask passes on an exception thrown inside the task. Loading must turn bad content
        // into an empty list instead, so an exception here is a failure, shown with its own
        // message.
        try {
            loaded = waitTask(store.load());
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
        QVERIFY(loaded.isEmpty());
        const QStringList aside = asideFiles(m_dir->path());
        QCOMPARE(aside.size(), setAside ? 1 : 0);
        // The report and the copy go together: a problem text exists exactly when a file was set
        // aside.
        QCOMPARE(!store.readProblem().isEmpty(), setAside);
        if (setAside) {
            QCOMPARE(libraryStoreReadFile(m_dir->filePath(aside.first())), text);
            // The report contains the new file name, the only link between the message and the
            // moved bytes.
            QVERIFY(store.readProblem().contains(aside.first()));
        }
    }

    // The unreadable file is never overwritten: it is still on disk, unchanged, after a save.
    void unreadableFileSurvivesLaterSave() {
        const QByteArray broken("{\"version\": 1, \"decks\": [ broken");
        libraryStoreWriteFile(m_path, broken);
        DeckLibraryStore store(m_path);
        // The load has to come first: it moves the broken file away, which leaves m_path free for
        // the save that follows.
        QVERIFY(waitTask(store.load()).isEmpty());
        waitTask(store.save({libraryStoreDeck(QStringLiteral("New"))}));
        const QStringList aside = asideFiles(m_dir->path());
        QCOMPARE(aside.size(), 1);
        QCOMPARE(libraryStoreReadFile(m_dir->filePath(aside.first())), broken);
        // Decoding only the new file and finding one deck shows that the save wrote a complete
        // library and mixed in nothing from the broken text.
        const auto reread = DeckLibraryStore::decode(libraryStoreReadFile(m_path));
        QVERIFY(reread);
        QCOMPARE(reread->size(), 1);
    }

    // A file that cannot be opened is moved aside untouched; the next save writes a new file.
    void unopenableFileIsSetAsideAndNeverOverwritten() {
        // The content is a valid library, so only the refused read can be the reason for moving it
        // aside.
        const QByteArray original = DeckLibraryStore::encode({libraryStoreDeck(QStringLiteral("Old"))});
        libraryStoreWriteFile(m_path, original);
        const QString path = m_path;
        // Returning false makes the read fail. Only the library path is refused, and the path is
        // captured by value, so the hook does not depend on the test object.
        files::testing::setReadHook([path](const QString& read) { return read != path; });
        DeckLibraryStore store(m_path);
        QVERIFY(waitTask(store.load()).isEmpty());
        // The hook goes before the test reads any file itself, since the reading helper uses the
        // files module as well.
        files::testing::setReadHook({});
        const QStringList aside = asideFiles(m_dir->path());
        QCOMPARE(aside.size(), 1);
        QVERIFY(aside.first().startsWith(QStringLiteral("deck_library.json.unreadable-")));
        QVERIFY(store.readProblem().contains(aside.first()));
        QCOMPARE(libraryStoreReadFile(m_dir->filePath(aside.first())), original);

        waitTask(store.save({libraryStoreDeck(QStringLiteral("New"))}));
        QCOMPARE(libraryStoreReadFile(m_dir->filePath(aside.first())), original);
        const auto reread = DeckLibraryStore::decode(libraryStoreReadFile(m_path));
        QVERIFY(reread);
        // The old deck is not carried over. After a failed read the store starts from an empty
        // library, and the old content lives on only in the file set aside.
        QCOMPARE(reread->size(), 1);
        QCOMPARE(reread->first().title, QStringLiteral("New"));
    }

    // A change made while the first read is still under way is newer than the file: the read's
    // result never replaces it, in memory or on disk.
    void changeDuringFirstReadIsKept_data() {
        // The expected titles apply to the pending load, to a later load and to the file. An empty
        // list also means that no file may exist.
        QTest::addColumn<QString>("change");
        QTest::addColumn<QStringList>("expected");
        QTest::addRow("save") << QStringLiteral("save") << QStringList{"New"};
        QTest::addRow("save on the calling thread") << QStringLiteral("saveNow") << QStringList{"New"};
        QTest::addRow("clear") << QStringLiteral("clear") << QStringList{};
    }
    void changeDuringFirstReadIsKept() {
        QFETCH(QString, change);
        QFETCH(QStringList, expected);
        libraryStoreWriteFile(m_path, DeckLibraryStore::encode({libraryStoreDeck(QStringLiteral("Old"))}));
        // The read waits until the load has started waiting for it.
        auto gate = std::make_shared<QSemaphore>();
        // The semaphore starts at zero, so the reading side stops here until the release. The
        // shared pointer is captured by value and keeps the semaphore alive as long as any copy of
        // the hook. One release lets one read through; another read under this hook would block.
        files::testing::setReadHook([gate](const QString&) {
            gate->acquire();
            return true;
        });
        DeckLibraryStore store(m_path);
        // A QCoro task starts running when it is called, so the first read is already under way
        // when this returns, although nothing has waited for it yet.
        auto loading = store.load();
        gate->release();
        // Two of the changes return a task and saveNow does not, hence the optional. Tasks can
        // only be moved, so it is filled in place and moved out when waited for.
        std::optional<QCoro::Task<>> changing;
        if (change == u"save") changing.emplace(store.save({libraryStoreDeck(QStringLiteral("New"))}));
        else if (change == u"saveNow") store.saveNow({libraryStoreDeck(QStringLiteral("New"))});
        else changing.emplace(store.clear());
        const auto titles = [](const QList<StoredDeck>& decks) {
            QStringList out;
            for (const StoredDeck& deck : decks) out << deck.title;
            return out;
        };
        // The load that began before the change must itself deliver the change: "New" after a
        // save, nothing after a clear, and never "Old".
        QCOMPARE(titles(waitTask(std::move(loading))), expected);
        files::testing::setReadHook({});
        if (changing) waitTask(std::move(*changing));
        QCOMPARE(titles(waitTask(store.load())), expected);
        if (expected.isEmpty()) {
            QVERIFY(!QFile::exists(m_path));
        } else {
            const auto reread = DeckLibraryStore::decode(libraryStoreReadFile(m_path));
            QVERIFY(reread);
            QCOMPARE(titles(*reread), expected);
        }
    }

    void savedFileIsCompactVersionOneInLibraryOrder() {
        DeckLibraryStore store(m_path);
        waitTask(store.save({libraryStoreDeck(QStringLiteral("Newest"), 2), libraryStoreDeck(QStringLiteral("Older"))}));
        const QByteArray text = libraryStoreReadFile(m_path);
        QVERIFY(!text.contains('\n'));
        const Json parsed = json::parse(text);
        // "decks" sorts before "version", so finding "version" first shows that the JSON type
        // keeps insertion order instead of sorting its keys.
        QCOMPARE(parsed.begin().key(), std::string("version"));
        QCOMPARE(parsed["version"].get<int>(), 1);
        QCOMPARE(parsed["decks"].size(), size_t(2));
        QCOMPARE(QString::fromStdString(parsed["decks"][0]["title"].get<std::string>()), QStringLiteral("Newest"));
        QCOMPARE(QString::fromStdString(parsed["decks"][1]["title"].get<std::string>()), QStringLiteral("Older"));
        // Media survive the trip through the worker.
        const auto reread = DeckLibraryStore::decode(text);
        QVERIFY(reread);
        // Compares the whole deck, both cards and their image bytes included, not just the title.
        QCOMPARE(reread->first(), libraryStoreDeck(QStringLiteral("Newest"), 2));
    }

    void afterFirstAccessTheCacheIsTheTruth() {
        libraryStoreWriteFile(m_path, DeckLibraryStore::encode({libraryStoreDeck(QStringLiteral("On disk"))}));
        DeckLibraryStore store(m_path);
        QCOMPARE(waitTask(store.load()).size(), 1);
        // The file now holds no decks, yet the next load must still return one: a store does not
        // notice changes made to its file by others.
        libraryStoreWriteFile(m_path, DeckLibraryStore::encode({}));
        QCOMPARE(waitTask(store.load()).size(), 1);

        // Here a save is the first access. It fills the cache by itself, so the load still finds
        // both decks after the file is gone.
        DeckLibraryStore saved(m_dir->filePath(QStringLiteral("other.json")));
        waitTask(saved.save({libraryStoreDeck(QStringLiteral("A")), libraryStoreDeck(QStringLiteral("B"))}));
        QFile::remove(saved.filePath());
        QCOMPARE(waitTask(saved.load()).size(), 2);
    }

    void clearDeletesTheFileAndEmptiesTheCache() {
        DeckLibraryStore store(m_path);
        waitTask(store.save({libraryStoreDeck(QStringLiteral("A"))}));
        QVERIFY(QFile::exists(m_path));
        waitTask(store.clear());
        QVERIFY(!QFile::exists(m_path));
        // Clearing leaves a known empty library, not an unknown one. If it merely dropped the
        // cache, the next load would read this file and return its deck.
        libraryStoreWriteFile(m_path, DeckLibraryStore::encode({libraryStoreDeck(QStringLiteral("Reappeared"))}));
        QVERIFY(waitTask(store.load()).isEmpty());
    }

    // A clear issued while a write is still in the worker waits for it, so the deleted file does
    // not come back.
    void clearRightAfterSaveLeavesNoFile() {
        DeckLibraryStore store(m_path);
        QList<StoredDeck> big;
        // Twenty decks of 50 cards make 1000 cards, enough work that the write is likely still
        // running when the clear is issued.
        for (int i = 0; i < 20; ++i) big.append(libraryStoreDeck(QStringLiteral("Deck %1").arg(i), 50));
        auto pendingSave = store.save(big);
        waitTask(store.clear());
        // The save is waited for before the final check, so a write finishing late would show up
        // as an existing file.
        waitTask(std::move(pendingSave));
        QVERIFY(!QFile::exists(m_path));
    }

    void failedWriteIsReported() {
        // A regular file stands where the path below needs a directory, so the write fails
        // whatever permissions the user has.
        libraryStoreWriteFile(m_dir->filePath(QStringLiteral("plain")), "x");
        DeckLibraryStore store(m_dir->filePath(QStringLiteral("plain/deck_library.json")));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, waitTask(store.save({libraryStoreDeck(QStringLiteral("A"))})));
        // The cache still holds what was asked to be saved.
        QCOMPARE(waitTask(store.load()).size(), 1);
    }

    void saveNowWritesOnTheCallingThread() {
        DeckLibraryStore store(m_path);
        auto pendingSave = store.save({libraryStoreDeck(QStringLiteral("First"))});
        store.saveNow({libraryStoreDeck(QStringLiteral("Last")), libraryStoreDeck(QStringLiteral("First"))});
        // The older save holds one deck and the newer call two. Waiting for the older one before
        // reading shows that it cannot land last; if it did, the count would be 1.
        waitTask(std::move(pendingSave));
        const auto reread = DeckLibraryStore::decode(libraryStoreReadFile(m_path));
        QVERIFY(reread);
        QCOMPARE(reread->size(), 2);
    }

    // An unset text means that no file is created, which is a different case from a blank file.
    // Only the JSON literal true counts as seen; "true" as text, the number 1 and unreadable
    // content all give false.
    void onboardingAnswer_data() {
        QTest::addColumn<std::optional<QByteArray>>("text");
        QTest::addColumn<bool>("seen");
        QTest::addRow("missing file") << std::optional<QByteArray>() << false;
        QTest::addRow("blank") << std::optional<QByteArray>("  ") << false;
        QTest::addRow("literal true") << std::optional<QByteArray>(R"({"demo_seen": true})") << true;
        QTest::addRow("literal false") << std::optional<QByteArray>(R"({"demo_seen": false})") << false;
        QTest::addRow("no member") << std::optional<QByteArray>(R"({"seen": true})") << false;
        QTest::addRow("null") << std::optional<QByteArray>(R"({"demo_seen": null})") << false;
        QTest::addRow("text true") << std::optional<QByteArray>(R"({"demo_seen": "true"})") << false;
        QTest::addRow("number 1") << std::optional<QByteArray>(R"({"demo_seen": 1})") << false;
        QTest::addRow("invalid JSON") << std::optional<QByteArray>("{demo_seen: true") << false;
        QTest::addRow("array") << std::optional<QByteArray>("[true]") << false;
    }
    void onboardingAnswer() {
        QFETCH(std::optional<QByteArray>, text);
        QFETCH(bool, seen);
        const QString path = m_dir->filePath(OnboardingStore::kFileName);
        if (text) libraryStoreWriteFile(path, *text);
        OnboardingStore store(path);
        QCOMPARE(waitTask(store.hasSeenDemo()), seen);
        // The first answer is kept for the object's life.
        libraryStoreWriteFile(path, seen ? R"({"demo_seen": false})" : R"({"demo_seen": true})");
        // The file now says the opposite of the first answer in each row, so a second read would
        // flip the result. With a missing file, the answer stays false even though true has since
        // been written.
        QCOMPARE(waitTask(store.hasSeenDemo()), seen);
    }

private:
    // Held in an optional so that init can build a new directory for each test; destroying the old
    // one deletes it from disk.
    std::optional<QTemporaryDir> m_dir;
    QString m_path;
};

TIVORN_TEST_GUILESS_MAIN(TestDeckLibraryStore)
#include "test_deck_library_store.moc"
