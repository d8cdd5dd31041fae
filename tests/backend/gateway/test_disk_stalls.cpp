// A slow or hung disk under the gateway's storage. Through the disk seams (a flush or a read that
// waits until the test lets it go), on a gateway in this process: while an upload's flush or a
// download's read waits, health, a sign-in and a data read of other clients are answered (before the
// disk is let go), a client that leaves meanwhile is let go, and the transfer then completes byte
// for byte. With the disk operations at their bound (max_disk_operations), a new storage request
// answers 503 in the storage API's form while the rest of the API is served; once the disk answers,
// every operation has given its place back and storage serves again. Nothing here is timed: work
// held behind the disk would answer only once the stall ends, which the test does after its checks.

#include "disk_write.h"
#include "gateway_fixture.h"
#include "gateway_http.h"
#include "local_gateway.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTest>
#include <QUuid>
#include "test_main.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace {

constexpr const char* kDiskBucket = "disk-objects";
// A stall the test forgot to end ends by itself after this long.
constexpr int kStallMs = 60000;

// The seams: the next `s_stalls` flushes or reads wait until endStalls() first; `s_inStall`
// counts those waiting now.
std::atomic<int> s_stalls{0};
std::atomic<int> s_inStall{0};
std::mutex s_stallMutex;
std::condition_variable s_stallEnded;
bool s_stallsEnded = false;  // under s_stallMutex

// The next `count` disk operations stall.
void armStalls(int count) {
    {
        std::lock_guard lock(s_stallMutex);
        s_stallsEnded = false;
    }
    s_stalls = count;
}

void endStalls() {
    s_stalls = 0;
    {
        std::lock_guard lock(s_stallMutex);
        s_stallsEnded = true;
    }
    s_stallEnded.notify_all();
}

void stallIfAsked() {
    int left = s_stalls.load();
    while (left > 0 && !s_stalls.compare_exchange_weak(left, left - 1)) {
    }
    if (left <= 0) return;
    ++s_inStall;
    {
        std::unique_lock lock(s_stallMutex);
        s_stallEnded.wait_for(lock, std::chrono::milliseconds(kStallMs), [] { return s_stallsEnded; });
    }
    --s_inStall;
}

int slowFlush(int fd) {
    stallIfAsked();
    return ::fdatasync(fd);
}

ssize_t slowRead(int fd, void* data, size_t size, off_t offset) {
    stallIfAsked();
    return ::pread(fd, data, size, offset);
}

QByteArray diskBytes(int size, char seed) {
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) data[i] = char((i * 131 + seed) & 0xff);
    return data;
}

}  // namespace

class TestDiskStalls : public QObject {
    Q_OBJECT

    GatewayFixture m_gateway;
    QString m_email;

    QList<QByteArray> serviceHeaders() const {
        return {"Authorization: Bearer " + m_gateway.serviceRoleKey().toUtf8()};
    }
    QByteArray objectPath(const QString& name) const { return QByteArray("/storage/v1/object/") + kDiskBucket + '/' + name.toUtf8(); }

    // An upload's request, whole, as a client sends it.
    QByteArray uploadRequest(const QString& name, const QByteArray& bytes) const {
        return "POST " + objectPath(name) + " HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + m_gateway.anonKey().toUtf8() +
               "\r\nAuthorization: Bearer " + m_gateway.serviceRoleKey().toUtf8() +
               "\r\nx-upsert: true\r\nContent-Type: application/octet-stream\r\nContent-Length: " + QByteArray::number(bytes.size()) +
               "\r\n\r\n" + bytes;
    }
    QByteArray downloadRequest(const QString& name) const {
        return "GET " + objectPath(name) + " HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + m_gateway.anonKey().toUtf8() +
               "\r\nAuthorization: Bearer " + m_gateway.serviceRoleKey().toUtf8() + "\r\n\r\n";
    }
    RawReply send(quint16 port, const QByteArray& request) {
        QTcpSocket socket;
        if (!openRaw(socket, port)) return {};
        socket.write(request);
        return readRawReply(socket);
    }
    bool upload(quint16 port, const QString& name, const QByteArray& bytes) { return send(port, uploadRequest(name, bytes)).status == 200; }
    RawReply download(quint16 port, const QString& name) { return send(port, downloadRequest(name)); }

    // Health, a sign-in and a data read of other clients, while the disk stalls: what did not
    // answer 200 while the stall held (work queued behind the disk answers only once it ends).
    QStringList othersNotServedPromptly(quint16 port) {
        struct Call {
            const char* what;
            QByteArray method, path, body;
        };
        const Call calls[] = {
            {"health", "GET", "/auth/v1/health", {}},
            {"sign-in", "POST", "/auth/v1/token?grant_type=password",
             json::dump(Json{{"email", m_email.toStdString()}, {"password", "disk password"}})},
            {"data read", "GET", "/rest/v1/disk_notes?select=id,body", {}},
        };
        QStringList late;
        for (const Call& call : calls) {
            QElapsedTimer timer;
            timer.start();
            const RawReply reply = rawRequest(port, m_gateway.anonKey(), call.method, call.path, {}, call.body);
            const qint64 ms = timer.elapsed();
            const bool stalled = s_inStall.load() > 0;
            if (reply.status != 200 || !stalled)
                late << QStringLiteral("%1: %2 after %3 ms%4").arg(QLatin1String(call.what)).arg(reply.status).arg(ms).arg(stalled ? "" : ", once the stall had ended");
        }
        return late;
    }

    // A gateway in this process on the fixture's database, with `overrides`.
    std::unique_ptr<testsupport::LocalGateway> localGateway(const QHash<QString, QString>& overrides) {
        QHash<QString, QString> values = m_gateway.configValues();
        for (auto it = overrides.cbegin(); it != overrides.cend(); ++it) values.insert(it.key(), it.value());
        auto local = std::make_unique<testsupport::LocalGateway>();
        QString error;
        if (!local->start(values, &error)) {
            qWarning("local gateway: %s", qPrintable(error));
            return nullptr;
        }
        return local;
    }

    // Opens a connection and sends `request` without waiting for the reply.
    static std::unique_ptr<QTcpSocket> begin(quint16 port, const QByteArray& request) {
        auto socket = std::make_unique<QTcpSocket>();
        if (!openRaw(*socket, port)) return nullptr;
        socket->write(request);
        socket->flush();
        return socket;
    }

private slots:
    void initTestCase() {
        QVERIFY2(m_gateway.start(), qPrintable(m_gateway.error()));
        QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO storage.buckets (id, name, public) VALUES ('%1', '%1', false)").arg(kDiskBucket)));
        QVERIFY(m_gateway.exec(QStringLiteral("CREATE TABLE public.disk_notes (id int PRIMARY KEY, body text)")));
        QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.disk_notes VALUES (1, 'a note')")));
        QVERIFY(m_gateway.exec(QStringLiteral("GRANT SELECT ON public.disk_notes TO anon, authenticated")));
        m_email = QStringLiteral("disk-%1@example.test").arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
        QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO auth.users (email, encrypted_password, email_confirmed_at, raw_app_meta_data) "
                                              "VALUES (?, auth.hash_password('disk password'), now(), '{\"provider\": \"email\"}')"),
                               {m_email}));
        diskwrite::setFlushCall(slowFlush);
        diskwrite::setReadCall(slowRead);
    }

    void cleanupTestCase() {
        diskwrite::setFlushCall(nullptr);
        diskwrite::setReadCall(nullptr);
        m_gateway.stop();
    }

    void cleanup() {
        endStalls();
        QTRY_COMPARE_WITH_TIMEOUT(s_inStall.load(), 0, 20000);
    }

    // Two transfers whose disk work stalls; the second client leaves during the stall. Meanwhile
    // other clients are served before the disk is let go; afterwards the first transfer is whole and the gateway
    // serves on.
    void othersAreServedWhileTheDiskStalls_data() {
        QTest::addColumn<bool>("upload");
        QTest::newRow("a flush stalled during an upload") << true;
        QTest::newRow("a read stalled during a download") << false;
    }
    void othersAreServedWhileTheDiskStalls() {
        QFETCH(bool, upload);
        auto local = localGateway({});
        QVERIFY(local);
        const quint16 port = local->port();
        const QString name = QStringLiteral("stall/%1.bin").arg(upload ? "uploaded" : "downloaded");
        const QByteArray bytes = diskBytes(3 * 1024 * 1024 + 17, upload ? 'u' : 'd');
        if (!upload) QVERIFY(this->upload(port, name, bytes));

        armStalls(2);
        auto first = begin(port, upload ? uploadRequest(name, bytes) : downloadRequest(name));
        auto leaving = begin(port, upload ? uploadRequest(name + ".left", bytes) : downloadRequest(name));
        QVERIFY(first && leaving);
        QTRY_VERIFY_WITH_TIMEOUT(s_inStall.load() > 0, 20000);

        const QStringList late = othersNotServedPromptly(port);
        QVERIFY2(late.isEmpty(), qPrintable(late.join(QStringLiteral("; "))));
        QVERIFY2(s_inStall.load() > 0, "the stall ended before the other clients were served");
        // Both wait on the disk together; one client leaves meanwhile.
        QTRY_COMPARE_WITH_TIMEOUT(s_inStall.load(), 2, 5000);
        leaving->abort();
        endStalls();

        const RawReply reply = readRawReply(*first);
        QCOMPARE(reply.status, 200);
        if (upload) {
            const RawReply stored = download(port, name);
            QCOMPARE(stored.status, 200);
            QVERIFY(stored.body == bytes);
        } else {
            QCOMPARE(reply.body.size(), bytes.size());
            QVERIFY(reply.body == bytes);
        }
        // What the client that left started holds no place, and storage serves on.
        QTRY_COMPARE_WITH_TIMEOUT(local->diskOperations(), 0, 20000);
        QCOMPARE(download(port, name).body, bytes);
    }

    // One disk thread, room for two operations: a download stalled on its read holds one, a
    // request queued behind it the other (its client then leaves). A further download and an
    // upload are refused 503 in the storage API's form while the read still stalls, and health, a sign-in and a
    // data read are served. Once the read returns the download is whole, every place is given
    // back, and storage serves more requests than the bound, one after another.
    void theDiskBoundRefusesStorageAlone() {
        auto local = localGateway({{QStringLiteral("disk_threads"), QStringLiteral("1")},
                                   {QStringLiteral("max_disk_operations"), QStringLiteral("2")}});
        QVERIFY(local);
        const quint16 port = local->port();
        const QByteArray bytes = diskBytes(1024 * 1024 + 3, 'b');
        const QByteArray small = diskBytes(1000, 's');
        QVERIFY(upload(port, QStringLiteral("bound/large.bin"), bytes));
        QVERIFY(upload(port, QStringLiteral("bound/small.bin"), small));
        QTRY_COMPARE_WITH_TIMEOUT(local->diskOperations(), 0, 5000);

        armStalls(1);
        auto stalled = begin(port, downloadRequest(QStringLiteral("bound/large.bin")));
        QVERIFY(stalled);
        QTRY_COMPARE_WITH_TIMEOUT(s_inStall.load(), 1, 20000);
        auto queued = begin(port, downloadRequest(QStringLiteral("bound/small.bin")));
        QVERIFY(queued);
        QTRY_COMPARE_WITH_TIMEOUT(local->diskOperations(), 2, 5000);
        queued->abort();

        const RawReply refusedRead = download(port, QStringLiteral("bound/small.bin"));
        const RawReply refusedWrite = send(port, uploadRequest(QStringLiteral("bound/refused.bin"), small));
        QVERIFY2(s_inStall.load() > 0, "the refusals came once the stall had ended");
        for (const RawReply& refused : {refusedRead, refusedWrite}) {
            QCOMPARE(refused.status, 503);
            const Json body = json::parse(refused.body);
            QCOMPARE(json::text(json::at(body, "statusCode")).value_or(QString()), QStringLiteral("503"));
            QCOMPARE(json::text(json::at(body, "error")).value_or(QString()), QStringLiteral("SlowDown"));
            QVERIFY(json::text(json::at(body, "message")).value_or(QString()).contains(QStringLiteral("disk")));
        }
        const QStringList late = othersNotServedPromptly(port);
        QVERIFY2(late.isEmpty(), qPrintable(late.join(QStringLiteral("; "))));
        QVERIFY2(s_inStall.load() > 0, "the stall ended before the other clients were served");
        endStalls();

        const RawReply whole = readRawReply(*stalled);
        QCOMPARE(whole.status, 200);
        QVERIFY(whole.body == bytes);
        QTRY_COMPARE_WITH_TIMEOUT(local->diskOperations(), 0, 20000);
        QVERIFY(download(port, QStringLiteral("bound/refused.bin")).status != 200);  // the refused upload stored nothing
        for (int i = 0; i < 5; ++i) {
            const QString name = QStringLiteral("bound/after-%1.bin").arg(i);
            QVERIFY(upload(port, name, small));
            QCOMPARE(download(port, name).body, small);
        }
        QTRY_COMPARE_WITH_TIMEOUT(local->diskOperations(), 0, 5000);
    }

    // An upload under way when the bound fills: its header planned, then two downloads stalled on
    // their reads take both places, then its body arrives. Its pieces go on to the disk past the
    // bound (only new requests are refused there), and it is stored whole.
    void aTransferUnderWayGoesOnAtTheBound() {
        auto local = localGateway({{QStringLiteral("disk_threads"), QStringLiteral("3")},
                                   {QStringLiteral("max_disk_operations"), QStringLiteral("2")}});
        QVERIFY(local);
        const quint16 port = local->port();
        const QByteArray held = diskBytes(1024 * 1024 + 5, 'h');
        QVERIFY(upload(port, QStringLiteral("under-way/held.bin"), held));
        QTRY_COMPARE_WITH_TIMEOUT(local->diskOperations(), 0, 5000);

        const QByteArray bytes = diskBytes(512 * 1024 + 9, 'w');
        const QByteArray request = uploadRequest(QStringLiteral("under-way/written.bin"), bytes);
        const qsizetype headEnd = request.indexOf("\r\n\r\n");
        auto writer = begin(port, request.first(headEnd) + "\r\nExpect: 100-continue\r\n\r\n");
        QVERIFY(writer);
        QByteArray interim;
        QTRY_VERIFY_WITH_TIMEOUT((interim += writer->readAll()).contains("\r\n\r\n"), 10000);
        QVERIFY2(interim.startsWith("HTTP/1.1 100"), interim.constData());  // planned: its body goes to a file

        armStalls(2);
        auto first = begin(port, downloadRequest(QStringLiteral("under-way/held.bin")));
        auto second = begin(port, downloadRequest(QStringLiteral("under-way/held.bin")));
        QVERIFY(first && second);
        QTRY_COMPARE_WITH_TIMEOUT(s_inStall.load(), 2, 10000);
        QCOMPARE(local->diskOperations(), 2);
        writer->write(request.sliced(headEnd + 4));
        writer->flush();
        endStalls();

        const RawReply written = readRawReply(*writer);
        QCOMPARE(written.status, 200);
        for (auto* reader : {first.get(), second.get()}) QCOMPARE(readRawReply(*reader).body, held);
        QCOMPARE(download(port, QStringLiteral("under-way/written.bin")).body, bytes);
        QTRY_COMPARE_WITH_TIMEOUT(local->diskOperations(), 0, 20000);
    }
};

TIVORN_TEST_GUILESS_MAIN(TestDiskStalls)
#include "test_disk_stalls.moc"
