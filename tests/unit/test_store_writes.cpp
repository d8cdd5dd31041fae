// How the local stores write their files: on a worker of their own, in call order, replacing the
// file whole. A write that fails part-way leaves the previous file exactly as it was, and the one
// that failed last is written again when the application quits.

#include "fakes.h"
#include "platform/file_writer.h"
#include "platform/files.h"
#include "platform/json.h"
#include "services/deck_library_store.h"
#include "services/generation_job_store.h"
#include "services/srs_store.h"
#include "wait_task.h"

#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include "test_main.h"

#include <atomic>
#include <functional>
#include <memory>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

using testsupport::waitTask;

namespace {

QByteArray storeWritesReadFile(const QString& path) { return files::readAll(path).value_or(QByteArray()); }

// One store over one file, driven the same way for every kind of store.
class StoreUnderTest {
public:
    virtual ~StoreUnderTest() = default;
    virtual void load() = 0;
    // Changes what the store holds (the n-th change) and saves it.
    virtual QCoro::Task<> saveChange(int n) = 0;
    // The store's exit flush; empty when it has none.
    virtual QString flush() { return {}; }
    // Whether the file holds the n-th change.
    virtual bool fileHolds(const QString& path, int n) const = 0;
    // Whether the store holds the n-th change in memory.
    virtual bool holds(int n) = 0;
    virtual QCoro::Task<> clear() = 0;
};

class ReviewStore final : public StoreUnderTest {
public:
    explicit ReviewStore(const QString& path) : m_store(path) {}
    void load() override { waitTask(m_store.load()); }
    QCoro::Task<> saveChange(int n) override {
        m_store.upsert(SrsCardState{.cardId = QStringLiteral("card-%1").arg(n),
                                    .stability = 2.5,
                                    .difficulty = 5,
                                    .reps = 1,
                                    .lapses = 0,
                                    .lastReview = Timestamp::fromMicros(1'700'000'000'000'000, false),
                                    .due = Timestamp::fromMicros(1'700'086'400'000'000, false)});
        return m_store.save();
    }
    QString flush() override { return m_store.flush(); }
    bool fileHolds(const QString& path, int n) const override {
        return json::at(json::at(json::parse(storeWritesReadFile(path)), "cards"), QStringLiteral("card-%1").arg(n).toStdString().c_str())
            .is_object();
    }
    bool holds(int n) override { return m_store.stateFor(QStringLiteral("card-%1").arg(n)).has_value(); }
    QCoro::Task<> clear() override { return m_store.clear(); }

private:
    SrsStore m_store;
};

class LibraryStore final : public StoreUnderTest {
public:
    explicit LibraryStore(const QString& path) : m_store(path) {}
    void load() override { waitTask(m_store.load()); }
    QCoro::Task<> saveChange(int n) override {
        StoredDeck deck{.title = QStringLiteral("Deck %1").arg(n), .createdAt = Timestamp::fromMicros(1'700'000'000'000'000, false)};
        deck.draft = DeckDraft{.topic = deck.title, .generatedAt = deck.createdAt};
        return m_store.save({deck});
    }
    QString flush() override { return m_store.flush(); }
    bool fileHolds(const QString& path, int n) const override {
        const auto decks = DeckLibraryStore::decode(storeWritesReadFile(path));
        return decks && !decks->isEmpty() && decks->first().title == QStringLiteral("Deck %1").arg(n);
    }
    bool holds(int n) override {
        const QList<StoredDeck> decks = waitTask(m_store.load());
        return !decks.isEmpty() && decks.first().title == QStringLiteral("Deck %1").arg(n);
    }
    QCoro::Task<> clear() override { return m_store.clear(); }

private:
    DeckLibraryStore m_store;
};

class JobStateStore final : public StoreUnderTest {
public:
    explicit JobStateStore(const QString& path) : m_store(path) {}
    void load() override { waitTask(m_store.load()); }
    QCoro::Task<> saveChange(int n) override { return m_store.save(std::nullopt, {QStringLiteral("job-%1").arg(n)}); }
    QString flush() override { return m_store.flush(); }
    bool fileHolds(const QString& path, int n) const override {
        const Json ids = json::at(json::parse(storeWritesReadFile(path)), "notified_job_ids");
        return ids.is_array() && ids.size() == 1 && ids[0] == QStringLiteral("job-%1").arg(n).toStdString();
    }
    bool holds(int n) override { return m_store.notifiedJobIds() == QStringList{QStringLiteral("job-%1").arg(n)}; }
    QCoro::Task<> clear() override { return m_store.clear(); }

private:
    GenerationJobStore m_store;
};

struct StoreCase {
    const char* why;
    QString fileName;
    std::function<std::unique_ptr<StoreUnderTest>(const QString& path)> make;
    bool flushesAtExit;
};

QList<StoreCase> storeCases() {
    return {
        {"review progress", SrsStore::kFileName, [](const QString& p) { return std::make_unique<ReviewStore>(p); }, true},
        {"deck library", DeckLibraryStore::kFileName, [](const QString& p) { return std::make_unique<LibraryStore>(p); },
         true},
        {"job state", GenerationJobStore::kFileName, [](const QString& p) { return std::make_unique<JobStateStore>(p); },
         true},
    };
}

QString storeWritesFailureOf(QCoro::Task<> task) {
    try {
        waitTask(std::move(task));
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

// Ends the injected fault however the test ends.
struct FaultAfter {
    explicit FaultAfter(qint64 bytes) { files::testing::failWritesAfter(bytes); }
    ~FaultAfter() { files::testing::failWritesAfter(-1); }
};

}  // namespace

Q_DECLARE_METATYPE(StoreCase)

class TestStoreWrites final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void init() { m_dir.emplace(); }
    void cleanup() { files::testing::failWritesAfter(-1); }

    void failedWriteLeavesThePreviousFile_data() {
        QTest::addColumn<StoreCase>("store");
        for (const StoreCase& c : storeCases()) QTest::addRow("%s", c.why) << c;
    }
    void failedWriteLeavesThePreviousFile() {
        QFETCH(StoreCase, store);
        const QString path = m_dir->filePath(store.fileName);
        {
            auto first = store.make(path);
            first->load();
            QCOMPARE(storeWritesFailureOf(first->saveChange(1)), QString());
        }
        const QByteArray before = storeWritesReadFile(path);
        QVERIFY(!before.isEmpty());

        auto s = store.make(path);
        s->load();
        {
            // The disk fills after a few bytes of the new text have gone out.
            FaultAfter fault(12);
            const QString failure = storeWritesFailureOf(s->saveChange(2));
            QVERIFY2(failure.contains(path), qPrintable(failure));
            QVERIFY2(failure.contains(QStringLiteral("No space left on device")), qPrintable(failure));
        }
        QCOMPARE(storeWritesReadFile(path), before);

        // The store stays usable: the next save goes through.
        QCOMPARE(storeWritesFailureOf(s->saveChange(3)), QString());
        QVERIFY(s->fileHolds(path, 3));
    }

    void lastFailedWriteIsMadeAgainAtExit_data() {
        QTest::addColumn<StoreCase>("store");
        for (const StoreCase& c : storeCases())
            if (c.flushesAtExit) QTest::addRow("%s", c.why) << c;
    }
    void lastFailedWriteIsMadeAgainAtExit() {
        QFETCH(StoreCase, store);
        const QString path = m_dir->filePath(store.fileName);
        auto s = store.make(path);
        s->load();
        QCOMPARE(storeWritesFailureOf(s->saveChange(1)), QString());
        {
            FaultAfter fault(0);
            QVERIFY(!storeWritesFailureOf(s->saveChange(2)).isEmpty());
        }
        QVERIFY(s->fileHolds(path, 1));
        QCOMPARE(s->flush(), QString());
        QVERIFY(s->fileHolds(path, 2));
        // Nothing failed since: a second flush writes nothing.
        QFile::remove(path);
        QCOMPARE(s->flush(), QString());
        QVERIFY(!QFile::exists(path));
    }

    // A clear whose delete fails says so and leaves the store holding what its file holds; one
    // that goes through empties both.
    void failedClearKeepsWhatTheFileHolds_data() {
        QTest::addColumn<StoreCase>("store");
        for (const StoreCase& c : storeCases()) QTest::addRow("%s", c.why) << c;
    }
    void failedClearKeepsWhatTheFileHolds() {
        QFETCH(StoreCase, store);
        const QString path = m_dir->filePath(store.fileName);
        auto s = store.make(path);
        s->load();
        QCOMPARE(storeWritesFailureOf(s->saveChange(1)), QString());
        // A non-empty folder in the file's place cannot be deleted.
        QVERIFY(QFile::remove(path));
        QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
        const QString failure = storeWritesFailureOf(s->clear());
        QVERIFY2(failure.contains(path), qPrintable(failure));
        QVERIFY(s->holds(1));

        QVERIFY(QDir(path).removeRecursively());
        QCOMPARE(storeWritesFailureOf(s->saveChange(2)), QString());
        QCOMPARE(storeWritesFailureOf(s->clear()), QString());
        QVERIFY(!QFile::exists(path));
        QVERIFY(!s->holds(2));
    }

#ifdef Q_OS_UNIX
    // A user's decks, reviews and job state are readable by the user alone: a new file is made
    // so, and a file that others could read is narrowed when it is written again.
    void filesAreReadableByTheirOwnerOnly_data() {
        QTest::addColumn<StoreCase>("store");
        QTest::addColumn<int>("modeBefore");  // none (-1): the file is new
        for (const StoreCase& c : storeCases()) {
            QTest::addRow("%s, new file", c.why) << c << -1;
            QTest::addRow("%s, readable by all", c.why) << c << 0644;
            QTest::addRow("%s, writable by all", c.why) << c << 0666;
        }
    }
    void filesAreReadableByTheirOwnerOnly() {
        QFETCH(StoreCase, store);
        QFETCH(int, modeBefore);
        const QString path = m_dir->filePath(store.fileName);
        const auto modeOf = [&path] {
            struct stat info {};
            return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
        };
        if (modeBefore >= 0) {
            auto first = store.make(path);
            first->load();
            QCOMPARE(storeWritesFailureOf(first->saveChange(1)), QString());
            QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(modeBefore)), 0);
            QCOMPARE(modeOf(), modeBefore);
        }
        auto s = store.make(path);
        s->load();
        QCOMPARE(storeWritesFailureOf(s->saveChange(2)), QString());
        QVERIFY(s->fileHolds(path, 2));
        QCOMPARE(modeOf(), 0600);
        // No temporary file of the write is left behind for others to read.
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden), QStringList{store.fileName});
    }
#endif

    // Writes that wait behind one another collapse into the newest; a delete queued between them
    // keeps its place.
    void queuedWritesKeepCallOrder() {
        const QString path = m_dir->filePath(QStringLiteral("state.json"));
        SerialFileWriter writer;
        QSemaphore gate;
        std::atomic<int> encodes{0};
        const auto text = [&encodes](QByteArray bytes) {
            return [&encodes, bytes] {
                ++encodes;
                return bytes;
            };
        };
        QFuture<void> blocker = writer.run([&gate] { gate.acquire(); });
        QFuture<QString> a = writer.write(path, text("a"));
        QFuture<QString> b = writer.write(path, text("b"));
        QFuture<bool> removed = writer.remove(path);
        QFuture<QString> c = writer.write(path, text("c"));
        QFuture<QString> d = writer.write(path, text("d"));
        gate.release();
        writer.waitForDone();
        QVERIFY(blocker.isFinished());
        for (QFuture<QString>* f : {&a, &b, &c, &d}) QCOMPARE(f->result(), QString());
        QVERIFY(removed.result());
        // "a" gave way to "b", "c" to "d": two encodings, and the delete came between them.
        QCOMPARE(encodes.load(), 2);
        QCOMPARE(storeWritesReadFile(path), QByteArray("d"));

        QFuture<QString> e = writer.write(path, text("e"));
        QFuture<bool> removedAgain = writer.remove(path);
        writer.waitForDone();
        QCOMPARE(e.result(), QString());
        QVERIFY(removedAgain.result());
        QVERIFY(!QFile::exists(path));
    }

private:
    std::optional<QTemporaryDir> m_dir;
};

TIVORN_TEST_GUILESS_MAIN(TestStoreWrites)
#include "test_store_writes.moc"
