// Realtime channel frames (protocol 1.0.0), join replies, change delivery and the table
// stream's merge by primary key.

#include "supabase/realtime_protocol.h"
#include "supabase/supabase_realtime.h"

#include <QTest>
#include "test_main.h"

using namespace realtime;

// The slots use value types, free functions and static members on data built in place, so no
// socket or server is involved and they can run in any order.
class TestSupabaseRealtime final : public QObject {
    Q_OBJECT

private slots:
    void messageRoundTrip() {
        Message m;
        m.topic = QStringLiteral("realtime:public:generation_jobs:0");
        m.event = QStringLiteral("phx_join");
        // The payload holds a non-ASCII letter and a quote: encode must write ü as plain UTF-8 and
        // escape only the quote.
        m.payload = Json{{"a", "ü\"x"}};
        m.ref = QStringLiteral("3");
        m.joinRef = QStringLiteral("3");
        const QByteArray frame = m.encode();
        // An exact byte compare also fixes the key order, the absence of spaces, and refs sent as
        // strings, not numbers.
        QCOMPARE(frame, QByteArray("{\"topic\":\"realtime:public:generation_jobs:0\",\"event\":\"phx_join\",\"payload\":{\"a\":\"ü\\\"x\"},\"ref\":\"3\",\"join_ref\":\"3\"}"));
        const auto back = Message::decode(frame);
        QVERIFY(back);
        QCOMPARE(back->topic, m.topic);
        QCOMPARE(back->event, m.event);
        QCOMPARE(json::dumpText(back->payload), json::dumpText(m.payload));
        QCOMPARE(back->ref, m.ref);
        QCOMPARE(back->joinRef, m.joinRef);
    }

    void decodeServerFrames() {
        const auto change = Message::decode(R"({"topic":"realtime:x","event":"postgres_changes","payload":{},"ref":null})");
        QVERIFY(change);
        // A null ref and an absent join_ref both read as no value, so a server push can be told
        // from a reply, which carries the ref it answers.
        QVERIFY(!change->ref);
        QVERIFY(!change->joinRef);
        // The ref arrives as the number 7 here and must come back as the text "7", so callers
        // compare refs in one form.
        const auto beat = Message::decode(R"({"topic":"phoenix","event":"phx_reply","payload":{"status":"ok","response":{}},"ref":7})");
        QVERIFY(beat);
        QCOMPARE(beat->ref.value_or(QString()), QStringLiteral("7"));
        // Phoenix also has an array form of frames, [join_ref, ref, topic, event, payload]; decode
        // takes only the object form. An object with nothing but a topic gives no message either,
        // rather than a half-filled one.
        QVERIFY(!Message::decode("[null,null,\"t\",\"e\",{}]"));
        QVERIFY(!Message::decode("not json"));
        QVERIFY(!Message::decode(R"({"topic":"t"})"));
    }

    void joinPayloadCarriesBindingsAndToken() {
        PostgresBinding b;
        b.table = QStringLiteral("generation_jobs");
        b.filter = eqFilter(QStringLiteral("id"), QStringLiteral("j1"));
        const Json payload = joinPayload({b}, QStringLiteral("tok"));
        QCOMPARE(json::text(json::at(payload, "access_token")).value_or(QString()), QStringLiteral("tok"));
        // The binding left event and schema unset, so "*" and "public" are what it sends by
        // default, and eqFilter turned id and j1 into id=eq.j1.
        const Json expected = Json::array({Json{{"event", "*"}, {"schema", "public"}, {"table", "generation_jobs"}, {"filter", "id=eq.j1"}}});
        QCOMPARE(json::dumpText(json::at(json::at(payload, "config"), "postgres_changes")), json::dumpText(expected));
        // With an empty token the key is left out, not sent as an empty string.
        QVERIFY(!joinPayload({b}, QString()).contains("access_token"));
    }

    void joinReplyMustConfirmEveryBinding() {
        PostgresBinding b;
        b.table = QStringLiteral("generation_jobs");
        b.filter = QStringLiteral("id=eq.j1");
        QList<PostgresBinding> bindings{b};
        const Json ok = Json{{"postgres_changes", Json::array({Json{{"id", 41}, {"event", "*"}, {"schema", "public"}, {"table", "generation_jobs"}, {"filter", "id=eq.j1"}}})}};
        QVERIFY(applyJoinReply(ok, bindings));
        // applyJoinReply writes the server's id into the caller's list; matches later compares it
        // with the ids of a change.
        QCOMPARE(bindings.front().id.value_or(0), 41);

        QList<PostgresBinding> other{b};
        Json wrongFilter = ok;
        // Confirming another filter means the server would watch row j2, not j1, so the join
        // counts as failed.
        wrongFilter["postgres_changes"][0]["filter"] = "id=eq.j2";
        QVERIFY(!applyJoinReply(wrongFilter, other));
        QVERIFY(!applyJoinReply(Json::object(), other));
        Json noId = ok;
        noId["postgres_changes"][0].erase("id");
        QVERIFY(!applyJoinReply(noId, other));
    }

    void changesAreDeliveredOnlyToTheirBinding() {
        const Json payload = json::parse(QByteArray(
            R"({"ids":[41],"data":{"schema":"public","table":"generation_jobs","commit_timestamp":"2025-01-01T00:00:00Z","type":"UPDATE","record":{"id":"j1","status":"running"},"old_record":{"id":"j1"},"errors":null}})"));
        const auto change = PostgresChange::fromPayload(payload);
        QVERIFY(change);
        QCOMPARE(change->eventType, QStringLiteral("UPDATE"));
        QCOMPARE(json::text(json::at(change->newRecord, "status")).value_or(QString()), QStringLiteral("running"));

        PostgresBinding b;
        b.table = QStringLiteral("generation_jobs");
        b.id = 41;
        QVERIFY(matches(*change, {b}));
        // The payload lists ids [41], so the same table isn't enough: a binding known as 42 gets
        // nothing.
        b.id = 42;
        QVERIFY(!matches(*change, {b}));
        b.id = 41;
        // The id fits, but the event must fit too. INSERT refuses an UPDATE; the lower-case update
        // below is accepted because letter case is ignored.
        b.event = QStringLiteral("INSERT");
        QVERIFY(!matches(*change, {b}));
        b.event = QStringLiteral("update");
        QVERIFY(matches(*change, {b}));
        QVERIFY(!PostgresChange::fromPayload(Json{{"ids", Json::array({41})}}));
    }

    void mergeByPrimaryKey() {
        // Traced through: the update sets a to 10 in place, the insert appends c, the delete of
        // "2" removes the row with the number 2, and the last two calls change nothing, leaving a
        // and c.
        Json rows = Json::array({Json{{"id", "a"}, {"v", 1}}, Json{{"id", 2}, {"v", 2}}});
        RealtimeTableStream::mergeChange(rows, Json{{"eventType", "UPDATE"}, {"new", Json{{"id", "a"}, {"v", 10}}}, {"old", Json{{"id", "a"}}}}, "id");
        RealtimeTableStream::mergeChange(rows, Json{{"eventType", "INSERT"}, {"new", Json{{"id", "c"}, {"v", 3}}}, {"old", Json::object()}}, "id");
        // A numeric key and its text form name the same row.
        RealtimeTableStream::mergeChange(rows, Json{{"eventType", "DELETE"}, {"new", Json::object()}, {"old", Json{{"id", "2"}}}}, "id");
        RealtimeTableStream::mergeChange(rows, Json{{"eventType", "DELETE"}, {"new", Json::object()}, {"old", Json{{"id", "zz"}}}}, "id");
        // This update names no id in either its new or its old part, so it can't be tied to a row
        // and is dropped, not appended.
        RealtimeTableStream::mergeChange(rows, Json{{"eventType", "UPDATE"}, {"new", Json{{"v", 9}}}, {"old", Json::object()}}, "id");
        const Json expected = Json::array({Json{{"id", "a"}, {"v", 10}}, Json{{"id", "c"}, {"v", 3}}});
        QCOMPARE(json::dumpText(rows), json::dumpText(expected));
    }

    // A notice older than the row held (a job's "Rendering images" step arriving after the
    // select already read it completed) leaves the row as it is; a newer or same-time one, or
    // one without a time on either side, replaces it.
    void staleChangesKeepTheNewerRow_data() {
        QTest::addColumn<QString>("held");
        QTest::addColumn<QString>("incoming");
        QTest::addColumn<bool>("replaced");
        // The times differ by 100 microseconds within one millisecond. Compared in milliseconds
        // they would look equal, and an equal time replaces the row.
        QTest::addRow("older notice") << "2026-12-16T10:00:05.000200+00:00" << "2026-12-16T10:00:05.000100+00:00" << false;
        // 11:00:04+01:00 is 10:00:04 UTC, one second older than the held row, though its text
        // sorts later.
        QTest::addRow("older notice, other offset") << "2026-12-16T10:00:05+00:00" << "2026-12-16T11:00:04+01:00" << false;
        QTest::addRow("newer notice") << "2026-12-16T10:00:05+00:00" << "2026-12-16T10:00:06+00:00" << true;
        QTest::addRow("same time") << "2026-12-16T10:00:05+00:00" << "2026-12-16T10:00:05+00:00" << true;
        QTest::addRow("held row without time") << "" << "2026-12-16T10:00:05+00:00" << true;
        QTest::addRow("notice without time") << "2026-12-16T10:00:05+00:00" << "" << true;
    }
    void staleChangesKeepTheNewerRow() {
        QFETCH(QString, held);
        QFETCH(QString, incoming);
        QFETCH(bool, replaced);
        const auto row = [](const char* status, const QString& at) {
            Json r = Json{{"id", "job-1"}, {"status", status}};
            if (!at.isEmpty()) r["updated_at"] = at;
            return r;
        };
        Json rows = Json::array({row("completed", held)});
        RealtimeTableStream::mergeChange(rows, Json{{"eventType", "UPDATE"}, {"new", row("running", incoming)}, {"old", Json{{"id", "job-1"}}}}, "id");
        QCOMPARE(rows.size(), std::size_t(1));
        QCOMPARE(json::text(json::at(rows[0], "status")).value_or(QString()), replaced ? QStringLiteral("running") : QStringLiteral("completed"));
    }
};

TIVORN_TEST_APPLESS_MAIN(TestSupabaseRealtime)
#include "test_supabase_realtime.moc"
