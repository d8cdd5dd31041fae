// Which realtime sockets give way when a budget they share would be passed: those whose unsent
// bytes have waited longest, so a socket that reads at once is closed for its own bytes only,
// however large its momentary charge. And what a socket's send buffer is charged, against what it
// was measured to take.

#include "realtime_budget.h"
#include "realtime_hub.h"

#include <QTest>
#include "test_main.h"

#include <vector>

namespace {

using realtime_budget::Holder;

struct GiveWayCase {
    std::vector<Holder> holders;
    qint64 incoming = 0;
    qint64 budget = 0;
    std::vector<size_t> closed;  // in order
};

constexpr qint64 kKiB = 1024;

struct RowUserCase {
    const char* name;
    const char* payload;
    const char* user;
};

const RowUserCase kRowUserCases[] = {
    {"a new row", "{\"type\": \"INSERT\", \"table\": \"jobs\", \"record\": {\"id\": 1, \"user_id\": \"u-1\"}, \"old_record\": null}", "u-1"},
    {"a removed row: its old record", "{\"type\": \"DELETE\", \"record\": null, \"old_record\": {\"id\": 1, \"user_id\": \"u-2\"}}", "u-2"},
    {"a row moved to another user: the new one", "{\"old_record\": {\"user_id\": \"u-old\"}, \"record\": {\"user_id\": \"u-new\"}}", "u-new"},
    {"a cell that names another user comes first",
     "{\"record\": {\"request\": {\"user_id\": \"u-other\", \"x\": [1, \"}\"]}, \"note\": \"\\\"user_id\\\": \\\"u-3\\\"\", \"user_id\": \"u-4\"}}", "u-4"},
    {"only a cell names a user", "{\"record\": {\"request\": {\"user_id\": \"u-other\"}}}", ""},
    {"a row without a user", "{\"record\": {\"id\": 7, \"user_id\": null}}", ""},
    {"a key-only record of a large row", "{\"record\": {\"id\": 7}, \"truncated\": true}", ""},
    {"not a whole notification", "{\"record\": {\"id\": 7, \"user_id\": \"u-5\"", ""},
};

}  // namespace

Q_DECLARE_METATYPE(GiveWayCase)

class TestRealtimePolicy final : public QObject {
    Q_OBJECT

private slots:
    void theLongestWaitingGiveWayFirst_data() {
        QTest::addColumn<GiveWayCase>("c");
        QTest::addRow("everything fits: nobody is closed") << GiveWayCase{{{100 * kKiB, 1}, {200 * kKiB, 2}}, 100 * kKiB, 1024 * kKiB, {}};
        // Ten sockets holding a little since long, a reader holding its first large row now.
        std::vector<Holder> flood;
        for (qint64 t = 1; t <= 10; ++t) flood.push_back({8 * kKiB, t * 1000});
        flood.push_back({600 * kKiB, 50000});
        QTest::addRow("those holding a little for long give way before a reader's large row")
            << GiveWayCase{flood, 300 * kKiB, 900 * kKiB, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}};
        QTest::addRow("only as many as make room, oldest first")
            << GiveWayCase{{{50 * kKiB, 3000}, {50 * kKiB, 1000}, {50 * kKiB, 2000}, {500 * kKiB, 9000}}, 400 * kKiB, 1000 * kKiB, {1}};
        QTest::addRow("a reader is closed for its own bytes once the others are gone")
            << GiveWayCase{{{900 * kKiB, 9000}, {10 * kKiB, 1000}}, 200 * kKiB, 1024 * kKiB, {1, 0}};
        QTest::addRow("equally old: the larger charge first")
            << GiveWayCase{{{10 * kKiB, 5000}, {50 * kKiB, 5000}}, 0, 30 * kKiB, {1}};
        QTest::addRow("a socket that keeps up comes last")
            << GiveWayCase{{{40 * kKiB, realtime_budget::kKeepsUp}, {30 * kKiB, 7000}}, 10 * kKiB, 50 * kKiB, {1}};
        QTest::addRow("a socket charged nothing is never named") << GiveWayCase{{{0, 1}, {100 * kKiB, 2}}, 10, 50 * kKiB, {1}};
    }

    void theLongestWaitingGiveWayFirst() {
        QFETCH(GiveWayCase, c);
        QCOMPARE(realtime_budget::toClose(c.holders, c.incoming, c.budget), c.closed);
    }

    // Whose turn a change waits for: the user of its row, read from the notification as the
    // database writes it, and never from a value nested in one of the row's cells.
    void aChangeWaitsForItsRowsUser_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QByteArray>("user");
        for (const RowUserCase& c : kRowUserCases) QTest::addRow("%s", c.name) << QByteArray(c.payload) << QByteArray(c.user);
    }

    void aChangeWaitsForItsRowsUser() {
        QFETCH(QByteArray, payload);
        QFETCH(QByteArray, user);
        QCOMPARE(realtime::rowUser(payload), user);
    }

    // What a socket's send buffer took, measured (the heap's growth per socket of twenty that read
    // nothing, after what the kernel took): the charge is at least that, and a socket holding a few
    // bytes is charged a few KiB, not a block of its largest frame's size.
    void aSendBufferIsChargedWhatItTakes_data() {
        QTest::addColumn<qint64>("buffered");
        QTest::addColumn<qint64>("measured");
        QTest::addRow("nothing") << qint64(0) << qint64(0);
        QTest::addRow("a heartbeat's reply") << qint64(10) << qint64(180);
        QTest::addRow("one frame of 64 kB") << qint64(67204) << qint64(69313);
        QTest::addRow("two frames of 300 kB") << qint64(690023) << qint64(733348);
    }

    void aSendBufferIsChargedWhatItTakes() {
        QFETCH(qint64, buffered);
        QFETCH(qint64, measured);
        const qint64 charged = realtime_budget::socketBufferCost(buffered);
        QVERIFY2(charged >= measured, qPrintable(QString::number(charged)));
        QVERIFY2(charged <= measured + measured / 4 + 8 * kKiB, qPrintable(QString::number(charged)));
    }
};

TIVORN_TEST_GUILESS_MAIN(TestRealtimePolicy)
#include "test_realtime_policy.moc"
