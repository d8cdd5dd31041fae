// Waiting for a signal in a coroutine (platform/signal_wait.h): the answer for an emission, for a
// sender that goes and for a time limit, and exactly one resumption however many emissions arrive
// before the coroutine runs on or after the wait is over.

#include "platform/async.h"
#include "platform/signal_wait.h"

#include <QTest>
#include "test_main.h"

#include <chrono>
#include <memory>
#include <optional>

namespace {

// What the waiting coroutine has seen; shared with it, so that a coroutine left waiting by a failed
// check writes nothing that is gone.
struct SignalWaitRecord {
    std::optional<bool> answer;
    int resumed = 0;
    bool passedNextWait = false;
    Promise<bool> next;  // the coroutine waits on this after the signal
};

QCoro::Task<> waitForRename(QObject* sender, std::chrono::milliseconds timeout, std::shared_ptr<SignalWaitRecord> record) {
    record->answer = co_await async::signalled(sender, &QObject::objectNameChanged, timeout);
    ++record->resumed;
    // Suspended elsewhere now: a second resumption by the signal would run past this wait.
    Future<bool> next = record->next.future();
    co_await next;
    record->passedNextWait = true;
}

}  // namespace

class TestSignalWait final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void resumesOnce_data() {
        QTest::addColumn<int>("emissions");      // renames before the event loop runs
        QTest::addColumn<bool>("senderGoes");    // the sender is deleted after them
        QTest::addColumn<int>("timeoutMs");      // negative: none
        QTest::addColumn<bool>("answer");
        QTest::addRow("%s", "one emission") << 1 << false << -1 << true;
        QTest::addRow("%s", "three emissions in one pass") << 3 << false << -1 << true;
        QTest::addRow("%s", "an emission, then the sender goes") << 1 << true << -1 << false;
        QTest::addRow("%s", "the sender goes") << 0 << true << -1 << false;
        QTest::addRow("%s", "the time runs out") << 0 << false << 0 << false;
        QTest::addRow("%s", "emissions within the time") << 2 << false << 60000 << true;
    }
    void resumesOnce() {
        QFETCH(int, emissions);
        QFETCH(bool, senderGoes);
        QFETCH(int, timeoutMs);
        QFETCH(bool, answer);
        auto sender = std::make_unique<QObject>();
        auto record = std::make_shared<SignalWaitRecord>();
        detach(waitForRename(sender.get(), std::chrono::milliseconds(timeoutMs), record));
        QVERIFY(!record->answer);
        for (int i = 0; i < emissions; ++i) sender->setObjectName(QStringLiteral("name %1").arg(i));
        if (senderGoes) sender.reset();
        QTRY_VERIFY(record->answer.has_value());
        QCOMPARE(*record->answer, answer);
        // Emissions after the wait is over, and whatever they queued, resume nothing.
        if (sender) sender->setObjectName(QStringLiteral("late"));
        QTest::qWait(20);
        QCOMPARE(record->resumed, 1);
        QVERIFY(!record->passedNextWait);
        record->next.resolve(true);
        QTRY_VERIFY(record->passedNextWait);
        QCOMPARE(record->resumed, 1);
    }

    // A sender already gone answers at once.
    void noSender() {
        auto record = std::make_shared<SignalWaitRecord>();
        detach(waitForRename(nullptr, std::chrono::milliseconds(-1), record));
        QCOMPARE(record->answer, std::optional<bool>(false));
        record->next.resolve(true);
        QTRY_VERIFY(record->passedNextWait);
    }
};

TIVORN_TEST_GUILESS_MAIN(TestSignalWait)
#include "test_signal_wait.moc"
