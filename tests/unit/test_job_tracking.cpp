// Backend job tracking in application state, the job-state file, and the job records' readers.

#include "fake_job_source.h"
#include "fake_timers.h"
#include "fakes.h"
#include "platform/files.h"
#include "state/app_state.h"
#include "wait_task.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include "test_main.h"

using namespace std::chrono_literals;
using testsupport::waitTask;

namespace {

const QString kCompleted = QStringLiteral("completed");

// Flattens the captured notices into status texts in the order they were emitted, so one list
// comparison checks both how many were sent and in which order.
QStringList noticeStatuses(const QSignalSpy& spy) {
    QStringList list;
    for (const auto& args : spy) list << toString(args.first().value<RemoteJobNotice>().status);
    return list;
}

// Keeps the listed order, so comparisons against it also pin the position of each task.
QStringList taskIds(const QList<GenerationTaskSnapshot>& tasks) {
    QStringList ids;
    for (const auto& t : tasks) ids << t.id;
    return ids;
}

// Everything except the completed count is fixed, so two calls with the same number compare equal.
// The other values differ from what a job tracked without progress shows ("Queued", total 1),
// which lets a test tell kept progress from reset progress.
GenerationProgress progressAt(qint64 completed) {
    return GenerationProgress{.stage = GenerationStage::Images,
                              .completed = completed,
                              .total = 10,
                              .message = QStringLiteral("Rendering images"),
                              .stepIndex = 2,
                              .stepTotal = 4};
}

}  // namespace

// Each test drives a real AppState whose surroundings are fakes: jobs change only when the test
// calls deliver() or fail() on the source, and a finished job leaves the list only when the test
// advances the timers. The stores are real and write into a temporary directory, so what a sync
// saves can be read back or handed to a second state.
class TestJobTracking final : public QObject {
    Q_OBJECT

private slots:
    // Test mode points QStandardPaths at separate test locations, so nothing resolved through it
    // lands in the user's real data folders.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    // The order matters: the timers take a pointer to the clock, and makeState() uses the
    // directory, the clock and the timers. Each emplace destroys the previous test's object, which
    // is why cleanup() must already have dropped the state that points to them.
    void init() {
        // Replacing the QTemporaryDir removes the old directory with its files, so each test
        // starts without a job-state file.
        m_dir.emplace();
        m_clock.emplace();
        m_timers.emplace(&*m_clock);
        m_state = makeState();
    }
    // The state goes first because it holds raw pointers to the clock and timers that the next
    // init() replaces. settle() then lets the watches it had open wind down before another test
    // begins.
    void cleanup() {
        m_state.reset();
        FakeJobSource::settle();
    }

    // ---- records -------------------------------------------------------------------------------

    void statusReader_data() {
        // The column is optional so that a missing status and an empty one are separate rows; both
        // have to read as queued.
        QTest::addColumn<std::optional<QString>>("text");
        QTest::addColumn<QString>("status");
        QTest::addRow("running with blanks") << std::optional<QString>(" Running ") << "running";
        QTest::addRow("completed") << std::optional<QString>("COMPLETED") << "completed";
        QTest::addRow("failed") << std::optional<QString>("failed") << "failed";
        QTest::addRow("canceled") << std::optional<QString>("canceled") << "canceled";
        // Only the one-l spelling is recognised. Like other unknown text, this one falls back to
        // queued, so the job counts as not yet ended.
        QTest::addRow("cancelled, two l") << std::optional<QString>("cancelled") << "queued";
        QTest::addRow("empty") << std::optional<QString>("") << "queued";
        QTest::addRow("missing") << std::optional<QString>() << "queued";
    }
    void statusReader() {
        QFETCH(std::optional<QString>, text);
        QFETCH(QString, status);
        QCOMPARE(toString(parseGenerationJobStatus(text)), status);
    }

    // Checks how lenient the row reader is with badly typed values, and which values stand in for
    // missing ones.
    void rowReader() {
        // The values are mistyped on purpose: the text "7" reads as 7, 7.9 is cut to 7 and not
        // rounded to 8, the unusable card_index is left unset, the topic loses its blanks, and the
        // numeric deck id becomes the text "42".
        const Json row = Json::parse(R"({"id": "j1", "status": "running",
            "progress": {"completed": "7", "total": 7.9, "card_index": "x"},
            "request": {"topic": "  Verbs  "}, "job_type": "deck_preview", "result_deck_id": 42})");
        const GenerationJobUpdate update = GenerationJobUpdate::fromRow(row, QStringLiteral("fallback"));
        QCOMPARE(update.id, QStringLiteral("j1"));
        QCOMPARE(toString(update.status), QStringLiteral("running"));
        QVERIFY(update.progress);
        QCOMPARE(update.progress->completed, 7);
        QCOMPARE(update.progress->total, 7);
        // The row has no message and no step fields, so the reader supplies this text and step 1
        // of 1.
        QCOMPARE(update.progress->message, QStringLiteral("Drafting cards"));
        QCOMPARE(update.progress->stepIndex, 1);
        QCOMPARE(update.progress->stepTotal, 1);
        QVERIFY(!update.progress->cardIndex);
        QCOMPARE(update.topic, QStringLiteral("Verbs"));
        QCOMPARE(update.jobType, QStringLiteral("deck_preview"));
        QCOMPARE(update.resultDeckId, QStringLiteral("42"));

        // Progress that is not an object gives no progress at all, not a zeroed one. A topic of
        // blanks counts as missing, and the caller's fallback id is used because the row has none.
        const Json bare = Json::parse(R"({"progress": "half", "request": {"topic": "   "}})");
        const GenerationJobUpdate other = GenerationJobUpdate::fromRow(bare, QStringLiteral("fallback"));
        QCOMPARE(other.id, QStringLiteral("fallback"));
        QVERIFY(!other.progress);
        QVERIFY(!other.topic);
        // An empty object, unlike the text "half" above, does yield a progress, filled with
        // defaults.
        const GenerationProgress empty = generationProgressFromJson(Json::object());
        QCOMPARE(empty.completed, 0);
        QCOMPARE(empty.message, QStringLiteral("Drafting cards"));
        // A message that is present but empty stays empty; the default text does not replace it.
        QCOMPARE(generationProgressFromJson(Json::parse(R"({"stage": " Audio ", "message": ""})")).message, QString());
    }

    // ---- tracking ------------------------------------------------------------------------------

    void trackingTwiceListsOneEntry() {
        QSignalSpy changed(m_state.get(), &AppState::changed);
        m_state->trackRemoteJob(QStringLiteral("j1"), QStringLiteral("Verbs"), progressAt(3));
        // A repeated call treats its two missing arguments differently: the null topic keeps
        // "Verbs", while the missing progress resets the entry from 3 of 10 to "Queued" with a
        // total of 1.
        m_state->trackRemoteJob(QStringLiteral("j1"), QString());
        // Tracking a known id again must reuse the running watch. A second watch would deliver
        // every update twice.
        QCOMPARE(m_source->watchCalls, QStringList{"j1"});
        auto tasks = m_state->activeGenerationTasks();
        QCOMPARE(tasks.size(), 1);
        QCOMPARE(tasks.first().topic, QStringLiteral("Backend • Verbs"));
        QCOMPARE(tasks.first().progress.message, QStringLiteral("Queued"));
        QCOMPARE(tasks.first().progress.total, 1);
        m_state->trackRemoteJob(QStringLiteral("j1"), QStringLiteral("Nouns"), progressAt(4));
        tasks = m_state->activeGenerationTasks();
        QCOMPARE(tasks.first().topic, QStringLiteral("Backend • Nouns"));
        QCOMPARE(tasks.first().progress, progressAt(4));
        // One signal for each of the three calls, including the repeated ones.
        QCOMPARE(changed.size(), 3);
    }

    void completedJobIsAnnouncedOnceAndDropped() {
        QSignalSpy notices(m_state.get(), &AppState::remoteJobNotice);
        QSignalSpy changed(m_state.get(), &AppState::changed);
        m_state->trackRemoteJob(QStringLiteral("j1"), QStringLiteral("Verbs"));
        GenerationJobUpdate running = jobUpdate(QStringLiteral("j1"), GenerationJobStatus::Running);
        running.progress = progressAt(5);
        m_source->deliver(running);
        // No progress is set on this update, so the entry must go on showing the 5 of 10 from the
        // running one.
        GenerationJobUpdate done = jobUpdate(QStringLiteral("j1"), GenerationJobStatus::Completed, QStringLiteral("deck-9"));
        m_source->deliver(done);
        QCOMPARE(noticeStatuses(notices), QStringList{kCompleted});
        QCOMPARE(notices.first().first().value<RemoteJobNotice>().resultDeckId, QStringLiteral("deck-9"));
        QCOMPARE(m_state->activeGenerationTasks().first().progress, progressAt(5));
        const qsizetype changesBefore = changed.size();
        // A finished job stays listed for six seconds of timer time. At 5999 ms it is still there,
        // and one more millisecond removes it with exactly one changed signal.
        m_timers->advance(5999ms);
        QCOMPARE(m_state->activeGenerationTasks().size(), 1);
        m_timers->advance(1ms);
        QVERIFY(m_state->activeGenerationTasks().isEmpty());
        QCOMPARE(changed.size(), changesBefore + 1);
        // The watch does not have to be gone the moment the job leaves the list, so pending work
        // is run before asking.
        FakeJobSource::settle();
        QVERIFY(!m_source->isWatching(QStringLiteral("j1")));
        // A late update for the removed job changes nothing.
        m_state->trackRemoteJob(QStringLiteral("other"), QStringLiteral("x"));
        // Counted after "other" is tracked, so that call's own signal is not mistaken for a
        // reaction to the late update. With another job listed, the update has to be rejected by
        // its id and not merely because the list is empty.
        const qsizetype changesAfter = changed.size();
        m_source->deliver(jobUpdate(QStringLiteral("j1"), GenerationJobStatus::Failed));
        QCOMPARE(changed.size(), changesAfter);
        QCOMPARE(notices.size(), 1);
    }

    void cancelAnsweredWithNothing() {
        QSignalSpy notices(m_state.get(), &AppState::remoteJobNotice);
        m_state->trackRemoteJob(QStringLiteral("j1"), QStringLiteral("Verbs"), progressAt(2));
        // The fake is given no update to answer with, so the state itself has to mark the job
        // canceled, announce it, and keep the topic and progress it already had.
        waitTask(m_state->cancelRemoteJob(QStringLiteral("j1")));
        QCOMPARE(m_source->cancelCalls, QStringList{"j1"});
        const auto tasks = m_state->activeGenerationTasks();
        QCOMPARE(tasks.first().topic, QStringLiteral("Backend • Verbs"));
        QCOMPARE(tasks.first().progress, progressAt(2));
        QCOMPARE(noticeStatuses(notices), QStringList{"canceled"});
        // A canceled job lingers for the same six seconds as a completed one.
        m_timers->advance(6s);
        QVERIFY(m_state->activeGenerationTasks().isEmpty());
        // Cancelling an untracked job asks nobody.
        waitTask(m_state->cancelRemoteJob(QStringLiteral("j1")));
        QCOMPARE(m_source->cancelCalls.size(), 1);
    }

    // A job's end is told once: a second cancel, or a later view of the end while the finished
    // job is still listed, stays silent.
    void endAnnouncedOnceWhileItLingers() {
        QSignalSpy notices(m_state.get(), &AppState::remoteJobNotice);
        m_state->trackRemoteJob(QStringLiteral("j1"), QStringLiteral("Verbs"));
        waitTask(m_state->cancelRemoteJob(QStringLiteral("j1")));
        waitTask(m_state->cancelRemoteJob(QStringLiteral("j1")));
        QCOMPARE(noticeStatuses(notices), QStringList{"canceled"});
        m_state->trackRemoteJob(QStringLiteral("j2"), QStringLiteral("Nouns"));
        m_source->deliver(jobUpdate(QStringLiteral("j2"), GenerationJobStatus::Completed, QStringLiteral("deck-2")));
        // The job has already completed but is still listed, so this cancel must not add a
        // "canceled" notice after the "completed" one.
        waitTask(m_state->cancelRemoteJob(QStringLiteral("j2")));
        QCOMPARE(noticeStatuses(notices), (QStringList{"canceled", kCompleted}));
        // No timer time has passed, so both ended jobs are still listed; the single six-second
        // advance below removes both.
        QCOMPARE(m_state->activeGenerationTasks().size(), 2);
        m_timers->advance(6s);
        QVERIFY(m_state->activeGenerationTasks().isEmpty());
        QCOMPARE(notices.size(), 2);
    }

    // An error from the source comes out of the awaited task as an exception, and the job stays
    // tracked, since a refused cancel says nothing about the job having ended.
    void cancelFailureReachesCaller() {
        m_state->trackRemoteJob(QStringLiteral("j1"), QStringLiteral("Verbs"));
        m_source->cancelError = QStringLiteral("permission denied");
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, waitTask(m_state->cancelRemoteJob(QStringLiteral("j1"))));
        QCOMPARE(m_state->activeGenerationTasks().size(), 1);
    }

    // Losing the watch is treated as the job failing: it is announced once as "failed" and leaves
    // the list after the usual six seconds.
    void streamErrorMarksJobFailed() {
        QSignalSpy notices(m_state.get(), &AppState::remoteJobNotice);
        m_state->trackRemoteJob(QStringLiteral("j1"), QStringLiteral("Verbs"), progressAt(3));
        m_source->fail(QStringLiteral("j1"), QStringLiteral("socket closed"));
        QCOMPARE(noticeStatuses(notices), QStringList{"failed"});
        const GenerationTaskSnapshot task = m_state->activeGenerationTasks().first();
        // Only the message changes: the step and the bar stay where the job stopped.
        GenerationProgress stopped = progressAt(3);
        stopped.message = QStringLiteral("Failed");
        QCOMPARE(task.progress, stopped);
        m_timers->advance(6s);
        QVERIFY(m_state->activeGenerationTasks().isEmpty());
    }

    void deckPreviewUpdateStopsTrackingQuietly() {
        QSignalSpy notices(m_state.get(), &AppState::remoteJobNotice);
        m_state->trackRemoteJob(QStringLiteral("p1"), QStringLiteral("Preview"));
        // Created after the tracking call so that call's own signal is not counted. The zero below
        // therefore covers only the delivered update.
        QSignalSpy changed(m_state.get(), &AppState::changed);
        m_source->deliver(jobUpdate(QStringLiteral("p1"), GenerationJobStatus::Running, std::nullopt, QStringLiteral("deck_preview")));
        // The notice still goes out although the job is only running, while changed stays silent
        // even though the entry disappears from the list.
        QCOMPARE(notices.size(), 1);
        QCOMPARE(changed.size(), 0);
        QVERIFY(m_state->activeGenerationTasks().isEmpty());
        FakeJobSource::settle();
        QVERIFY(!m_source->isWatching(QStringLiteral("p1")));
    }

    // Each of these tells its listeners, also when what it publishes stays as it was.
    void everyCallNotifies_data() {
        QTest::addColumn<QString>("call");
        QTest::addRow("start the same generation again") << QStringLiteral("start");
        QTest::addRow("update to the same progress") << QStringLiteral("update");
        QTest::addRow("complete with none running") << QStringLiteral("complete");
        QTest::addRow("track a tracked job again") << QStringLiteral("track");
        QTest::addRow("an update that changes nothing") << QStringLiteral("deliver");
        QTest::addRow("clear with no jobs") << QStringLiteral("clear");
    }
    void everyCallNotifies() {
        QFETCH(QString, call);
        // Every row starts with one local generation and one remote job, so the calls that repeat
        // a value have something identical to repeat.
        m_state->startGeneration(progressAt(1), QStringLiteral("Local"));
        m_state->trackRemoteJob(QStringLiteral("j1"), QStringLiteral("Verbs"), progressAt(2));
        // These two rows run their call once before the spy exists. The measured second call then
        // finds nothing left to complete or clear and must still notify.
        if (call == u"complete") m_state->completeGeneration();
        if (call == u"clear") m_state->clearRemoteJobs();
        const QList<GenerationTaskSnapshot> before = m_state->activeGenerationTasks();
        QSignalSpy changed(m_state.get(), &AppState::changed);
        if (call == u"start") m_state->startGeneration(progressAt(1), QStringLiteral("Local"));
        else if (call == u"update") m_state->updateGeneration(progressAt(1));
        else if (call == u"complete") m_state->completeGeneration();
        else if (call == u"track") m_state->trackRemoteJob(QStringLiteral("j1"), QString(), progressAt(2));
        else if (call == u"clear") m_state->clearRemoteJobs();
        else {
            // Carries the same progress the job was tracked with, so the published list stays
            // equal to the one taken before.
            GenerationJobUpdate same = jobUpdate(QStringLiteral("j1"), GenerationJobStatus::Running);
            same.progress = progressAt(2);
            m_source->deliver(same);
        }
        QCOMPARE(changed.size(), 1);
        QCOMPARE(m_state->activeGenerationTasks(), before);
    }

    // The local generation comes first although it is started last. Remote jobs keep the order in
    // which they were first tracked: "b" stays ahead of "a", which rules out sorting by id, and
    // tracking "b" again does not move it.
    void localGenerationListedFirst() {
        m_state->trackRemoteJob(QStringLiteral("b"), QStringLiteral("B"));
        m_state->trackRemoteJob(QStringLiteral("a"), QStringLiteral("A"));
        m_state->startGeneration(progressAt(1), QStringLiteral("Local topic"));
        m_state->trackRemoteJob(QStringLiteral("b"), QStringLiteral("B again"));
        const auto tasks = m_state->activeGenerationTasks();
        QCOMPARE(taskIds(tasks), QStringList({"local", "b", "a"}));
        QCOMPARE(tasks.first().topic, QStringLiteral("Local topic"));
        QVERIFY(!tasks.first().isRemote && tasks.last().isRemote);
        m_state->completeGeneration();
        QCOMPARE(taskIds(m_state->activeGenerationTasks()), QStringList({"b", "a"}));
    }

    void withoutBackendNothingIsTracked() {
        // Replaces the state built by init(). makeState(false) leaves m_source null, so this test
        // must not touch it.
        m_state = makeState(false);
        m_state->trackRemoteJob(QStringLiteral("j1"), QStringLiteral("Verbs"));
        // Without a source, sync and cancel must finish without throwing, and the sync must not
        // write a job-state file either.
        waitTask(m_state->syncRemoteJobs(QStringLiteral("user")));
        waitTask(m_state->cancelRemoteJob(QStringLiteral("j1")));
        QVERIFY(m_state->activeGenerationTasks().isEmpty());
        QVERIFY(!QFile::exists(m_dir->filePath(GenerationJobStore::kFileName)));
    }

    // ---- sync ----------------------------------------------------------------------------------

    void firstSyncAnnouncesEveryFinishedJob() {
        QSignalSpy notices(m_state.get(), &AppState::remoteJobNotice);
        // With no earlier sync stored, all thirty jobs have to be announced in one go, not just a
        // recent part of them.
        for (int i = 0; i < 30; ++i)
            m_source->finishedJobs << jobUpdate(QStringLiteral("done-%1").arg(i), GenerationJobStatus::Completed);
        GenerationJobUpdate active = jobUpdate(QStringLiteral("run-1"), GenerationJobStatus::Running);
        active.progress = progressAt(6);
        // The active preview job must stay out of the list; only "run-1" is tracked.
        m_source->activeJobs << active
                             << jobUpdate(QStringLiteral("prev"), GenerationJobStatus::Queued, std::nullopt,
                                          QStringLiteral("deck_preview"));
        waitTask(m_state->syncRemoteJobs(QStringLiteral("user")));
        QCOMPARE(notices.size(), 30);
        // A sync makes two fetches, and the second carries the lower time bound, which is unset
        // here because no sync time has been saved yet.
        QCOMPARE(m_source->fetchCalls.size(), 2);
        QVERIFY(!m_source->fetchCalls[1].updatedAfter);
        const auto tasks = m_state->activeGenerationTasks();
        QCOMPARE(taskIds(tasks), QStringList{"run-1"});
        // The update brings no topic, so "Backend job" is shown in its place.
        QCOMPARE(tasks.first().topic, QStringLiteral("Backend • Backend job"));
        QCOMPARE(tasks.first().progress, progressAt(6));

        // After a restart the same jobs are not announced again, and only newer ones are asked for.
        const Timestamp syncedAt = m_clock->nowUtc();
        m_state.reset();
        m_clock->advance(3600 * Timestamp::kMicrosPerSecond);
        // The new state reads the same directory but gets a new fake source, so fetchCalls starts
        // empty and index 1 is again the second fetch of one sync.
        m_state = makeState();
        QSignalSpy again(m_state.get(), &AppState::remoteJobNotice);
        // "done-3" was announced by the first state and its id was saved, so only "new" may be
        // announced now.
        m_source->finishedJobs = {jobUpdate(QStringLiteral("done-3"), GenerationJobStatus::Completed),
                                  jobUpdate(QStringLiteral("new"), GenerationJobStatus::Failed)};
        waitTask(m_state->syncRemoteJobs(QStringLiteral("user")));
        QCOMPARE(noticeStatuses(again), QStringList{"failed"});
        QVERIFY(m_source->fetchCalls[1].updatedAfter);
        QCOMPARE(*m_source->fetchCalls[1].updatedAfter, syncedAt);
        QVERIFY(m_source->fetchCalls[1].updatedAfter->isUtc());
    }

    void rememberedIdsAreCappedAtFifty() {
        QStringList remembered;
        for (int i = 0; i < 48; ++i) remembered << QStringLiteral("old-%1").arg(i);
        {
            // The file is written after init() has already built the state. That "old-47" is not
            // announced below shows the state reads the file when it syncs, not when it is
            // constructed.
            GenerationJobStore store(m_dir->filePath(GenerationJobStore::kFileName));
            waitTask(store.save(m_clock->nowUtc(), remembered));
        }
        QSignalSpy notices(m_state.get(), &AppState::remoteJobNotice);
        m_source->finishedJobs << jobUpdate(QStringLiteral("old-47"), GenerationJobStatus::Completed);
        for (int i = 0; i < 5; ++i)
            m_source->finishedJobs << jobUpdate(QStringLiteral("new-%1").arg(i), GenerationJobStatus::Completed);
        waitTask(m_state->syncRemoteJobs(QStringLiteral("user")));
        QCOMPARE(notices.size(), 5);
        const Json file = json::parse(files::readAll(m_dir->filePath(GenerationJobStore::kFileName)).value());
        QCOMPARE(file["version"].get<int>(), 1);
        // 48 remembered ids plus 5 new ones make 53, so the three oldest, "old-0" to "old-2", are
        // dropped: the list runs from "old-3" to "new-4". "old-47" was already known and is not
        // added twice.
        QCOMPARE(file["notified_job_ids"].size(), size_t(50));
        QCOMPARE(file["notified_job_ids"][0].get<std::string>(), std::string("old-3"));
        QCOMPARE(file["notified_job_ids"][49].get<std::string>(), std::string("new-4"));
        QVERIFY(QString::fromStdString(file["last_sync_at"].get<std::string>()).endsWith(QLatin1Char('Z')));
    }

    void failedSyncClearsItsFlag() {
        m_source->fetchError = QStringLiteral("offline");
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, waitTask(m_state->syncRemoteJobs(QStringLiteral("user"))));
        m_source->fetchError.reset();
        m_source->finishedJobs << jobUpdate(QStringLiteral("d"), GenerationJobStatus::Completed);
        QSignalSpy notices(m_state.get(), &AppState::remoteJobNotice);
        // A sync returns at once while another for the same user is marked as running. If the
        // failed one left its mark behind, this call would do nothing and no notice would arrive.
        waitTask(m_state->syncRemoteJobs(QStringLiteral("user")));
        QCOMPARE(notices.size(), 1);
    }

    // A sign-out during a sync abandons it: the signed-out user's jobs do not come back.
    void signOutDuringSyncAbandonsIt() {
        // Keeps the fetch pending, so the sync stays suspended until release() and the test can
        // act in the middle of it.
        m_source->holdFetches = true;
        m_source->activeJobs << jobUpdate(QStringLiteral("theirs"), GenerationJobStatus::Running);
        m_source->finishedJobs << jobUpdate(QStringLiteral("done"), GenerationJobStatus::Completed);
        QSignalSpy notices(m_state.get(), &AppState::remoteJobNotice);
        // The task is kept, not awaited, since waiting here would block on the held fetch. The
        // sync must already have made its first fetch by now, or the next one would not be turned
        // away.
        auto sync = m_state->syncRemoteJobs(QStringLiteral("user"));
        // A second sync for the same user while one runs returns at once.
        waitTask(m_state->syncRemoteJobs(QStringLiteral("user")));
        QCOMPARE(m_source->fetchCalls.size(), 1);
        m_state->clearRemoteJobs();
        // The hold is lifted before the release, so a further fetch made by the resumed sync would
        // not get stuck.
        m_source->holdFetches = false;
        m_source->release();
        // An abandoned sync ends normally and not with an exception; only its results are thrown
        // away.
        waitTask(std::move(sync));
        QVERIFY(m_state->activeGenerationTasks().isEmpty());
        QCOMPARE(notices.size(), 0);
    }

    // An empty user id acts like a sign-out: tracked jobs are cleared and the source is not asked
    // for anything.
    void emptyUserIdClears() {
        m_state->trackRemoteJob(QStringLiteral("j1"), QStringLiteral("Verbs"));
        waitTask(m_state->syncRemoteJobs(QString()));
        QVERIFY(m_state->activeGenerationTasks().isEmpty());
        QVERIFY(m_source->fetchCalls.isEmpty());
    }

    void jobStoreReadsLeniently_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("hasTime");
        QTest::addColumn<QStringList>("ids");
        QTest::addRow("not JSON") << QByteArray("{oops") << false << QStringList();
        QTest::addRow("top level list") << QByteArray(R"(["a"])") << false << QStringList();
        QTest::addRow("blank") << QByteArray("  ") << false << QStringList();
        // An unreadable time does not cost the ids: the number 7 becomes "7", and the second "a"
        // is dropped as a duplicate.
        QTest::addRow("bad time, ids")
            << QByteArray(R"({"last_sync_at": "yesterday", "notified_job_ids": ["a", 7, "a"]})") << false
            << QStringList({"a", "7"});
        // The fields are read independently the other way round as well: ids that are not a list
        // give none, while the valid time is kept.
        QTest::addRow("good") << QByteArray(R"({"version": 1, "last_sync_at": "2026-01-02T03:04:05.000Z", "notified_job_ids": "x"})")
                              << true << QStringList();
    }
    void jobStoreReadsLeniently() {
        QFETCH(QByteArray, text);
        QFETCH(bool, hasTime);
        QFETCH(QStringList, ids);
        const QString path = m_dir->filePath(GenerationJobStore::kFileName);
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text);
        // Closing flushes the text to disk; the store opens the file by its path and could
        // otherwise read it incomplete.
        f.close();
        GenerationJobStore store(path);
        waitTask(store.load());
        QCOMPARE(store.lastSyncAt().has_value(), hasTime);
        QCOMPARE(store.notifiedJobIds(), ids);
        // Nothing the user made is in it: a file that does not decode is neither told nor kept.
        QVERIFY(store.readProblem().isEmpty());
        // The pattern needs a further suffix after the file name, so it finds copies set aside
        // next to the file but not the file itself.
        QVERIFY(QDir(m_dir->path()).entryList({GenerationJobStore::kFileName + QStringLiteral(".*")}).isEmpty());
        // After an undecodable read, saving is still allowed and replaces the content, unlike
        // after a file that could not be opened.
        waitTask(store.save(std::nullopt, {QStringLiteral("new")}));
        QCOMPARE(json::at(json::parse(files::readAll(path).value()), "notified_job_ids"), Json::array({"new"}));
    }

    void undecodableJobStateIsIgnoredOnSync() {
        const QString path = m_dir->filePath(GenerationJobStore::kFileName);
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("{oops");
        f.close();
        m_source->finishedJobs = {GenerationJobUpdate{.id = QStringLiteral("done-1"), .status = GenerationJobStatus::Completed}};
        QSignalSpy notices(m_state.get(), &AppState::remoteJobNotice);
        waitTask(m_state->syncRemoteJobs(QStringLiteral("user-1")));
        QVERIFY(m_state->takeStorageProblems().isEmpty());
        // The store started empty: every finished job is announced, and the file is written afresh.
        QCOMPARE(notices.size(), 1);
        // Flushed first so that any write still pending is on disk before the file is read back.
        m_state->flush();
        const Json file = json::parse(files::readAll(path).value_or(QByteArray()));
        QCOMPARE(json::at(file, "notified_job_ids"), Json::array({"done-1"}));
        QVERIFY(json::at(file, "last_sync_at").is_string());
    }

    // A job-state file that cannot be opened may hold the ids of jobs already announced: it is
    // kept as it is, and no sync or exit overwrites it.
    void unopenableJobStateIsKept() {
        const QString path = m_dir->filePath(GenerationJobStore::kFileName);
        {
            GenerationJobStore store(path);
            waitTask(store.save(m_clock->nowUtc(), {QStringLiteral("old-1"), QStringLiteral("old-2")}));
        }
        // Taken before the hook is set, because reading this path fails from then on.
        const QByteArray original = files::readAll(path).value();
        // The hook refuses reads of exactly this path and allows all others, which imitates a file
        // that exists but cannot be opened.
        files::testing::setReadHook([path](const QString& read) { return read != path; });
        m_source->finishedJobs = {jobUpdate(QStringLiteral("done-1"), GenerationJobStatus::Completed)};
        QSignalSpy notices(m_state.get(), &AppState::remoteJobNotice);
        // The sync reports the unreadable file to its caller, yet the finished job is still
        // announced, as the count below shows.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, waitTask(m_state->syncRemoteJobs(QStringLiteral("user"))));
        // Removed so the final comparison can read the file. From here on the file is readable
        // again, so the state has to remember by itself not to write to it.
        files::testing::setReadHook({});
        QCOMPARE(notices.size(), 1);
        const QStringList problems = m_state->takeStorageProblems();
        QVERIFY(!problems.isEmpty());
        QVERIFY2(problems.first().contains(QStringLiteral("could not be opened")), qPrintable(problems.join('\n')));
        // A job ending while the file is kept is not written either, nor is anything at exit.
        m_state->trackRemoteJob(QStringLiteral("j2"), QStringLiteral("Verbs"));
        m_source->deliver(jobUpdate(QStringLiteral("j2"), GenerationJobStatus::Completed));
        m_state->flush();
        m_state.reset();
        QCOMPARE(files::readAll(path).value(), original);
    }

private:
    // Builds a state on the fixture's directory, clock and timers. Calling it again in the same
    // test acts as a restart, since the new stores open the files the old ones left.
    std::unique_ptr<AppState> makeState(bool withBackend = true) {
        AppState::Parts parts;
        parts.library = std::make_unique<DeckLibraryStore>(m_dir->filePath(DeckLibraryStore::kFileName));
        parts.srs = std::make_unique<SrsService>(std::make_unique<SrsStore>(m_dir->filePath(SrsStore::kFileName)), *m_clock);
        parts.jobStore = std::make_unique<GenerationJobStore>(m_dir->filePath(GenerationJobStore::kFileName));
        // Cleared first so that, without a backend, no pointer to an earlier state's source
        // remains.
        m_source = nullptr;
        if (withBackend) {
            auto source = std::make_unique<FakeJobSource>();
            // The raw pointer has to be taken before the move below, which empties the unique_ptr.
            m_source = source.get();
            parts.jobs = std::move(source);
        }
        // Only addresses are handed over, so the clock and timers must outlive the state.
        parts.clock = &*m_clock;
        parts.timers = &*m_timers;
        return std::make_unique<AppState>(std::move(parts));
    }

    // Optionals let init() rebuild these for each test. Members are destroyed in reverse order, so
    // the state goes before the timers, the timers before the clock, and the directory last.
    std::optional<QTemporaryDir> m_dir;
    std::optional<FakeClock> m_clock;
    std::optional<FakeTimers> m_timers;
    std::unique_ptr<AppState> m_state;
    // Not owned: the source belongs to the state it was moved into, so this must not be used
    // between m_state.reset() and the next makeState().
    FakeJobSource* m_source = nullptr;
};

TIVORN_TEST_GUILESS_MAIN(TestJobTracking)
#include "test_job_tracking.moc"
