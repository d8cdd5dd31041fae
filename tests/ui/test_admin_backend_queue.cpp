// The backend job list: the row reader and its labels, short ids, local timestamps, the query it
// sends per filter, the preview hiding, the card's tiles (chips, error line, JSON panels), its
// empty box without a backend, and the triggers that load it.

#include "admin_console_fixture.h"
#include "auth_test_backend.h"
#include "fake_job_source.h"
#include "test_app_state.h"
#include "test_checks.h"
#include "screens/admin/admin_context.h"
#include "screens/admin/admin_screen.h"
#include "screens/admin/admin_widgets.h"
#include "screens/admin/backend_queue_section.h"
#include "uikit/tone_label.h"
#include "supabase/postgrest_query.h"
#include "uikit/motion.h"
#include "uikit/navigator.h"
#include "uikit/snackbar_host.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QAbstractButton>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"
#include <QUrl>
#include <QToolButton>

using namespace backend_queue;


namespace {

// One row of labels: the job as the server would send it and the texts read from it. A message
// without a value means that progressMessage() must return none, which is not the same as an empty
// text.
struct LabelCase {
    Json row;
    QString title;
    QString subtitle;
    std::optional<QString> message;
};

}  // namespace
Q_DECLARE_METATYPE(LabelCase)

class TestAdminBackendQueue : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the first test function, so the tiles opened below are built with reduced
    // motion on.
    void initTestCase() { Motion::setReducedOverride(true); }

    void labels_data() {
        QTest::addColumn<LabelCase>("c");
        // Takes plain literals to keep the rows short and leaves the message out by default, since
        // most jobs here have none.
        const auto add = [](const char* why, const char* row, const char* title, const char* subtitle,
                            std::optional<QString> message = std::nullopt) {
            // addRow reads its first argument as a printf format. Passing the name through "%s"
            // keeps a percent sign in it from being taken as a placeholder.
            QTest::addRow("%s", why) << LabelCase{Json::parse(row), QString::fromUtf8(title), QString::fromUtf8(subtitle), message};
        };
        // A row without job_type is labelled "Generation". The topic, when there is one, replaces
        // that label in the title but not in the subtitle.
        add("no type, topic from request", R"({"status":"running","request":{"topic":"French food"}})", "French food",
            "Generation • Running");
        // Here the request is a string that itself holds JSON, so it has to be parsed a second
        // time before the topic can be found.
        add("request as JSON text", "{\"status\":\"queued\",\"request\":\"{\\\"topic\\\":\\\"Cells\\\"}\"}", "Cells", "Generation • Queued");
        // A request text that can't be parsed is ignored without an error, and the title falls
        // back to the type's label.
        add("request text not JSON", R"({"status":"queued","request":"topic: Cells"})", "Generation", "Generation • Queued");
        add("blank topic falls back", R"({"job_type":"grammar_audit","status":"failed","request":{"topic":"  "}})",
            "Grammar Audit", "Grammar Audit • Failed");
        // The small "c" shows a fixed label: title-casing the type would give "Latency Check".
        add("latency row", R"({"job_type":"latency_check","status":"completed","request":{"latency_check":true}})",
            "Latency check", "Latency check • Completed");
        add("fixed labels", R"({"job_type":"master_domain_apply","status":"completed"})", "Master domain cleanup",
            "Master domain cleanup • Completed");
        // Fixed labels are looked up by exact case. "Deck_Preview" misses, so its underscore
        // becomes a space and the words are title-cased.
        add("other case is not a fixed label", R"({"job_type":"Deck_Preview","status":"queued"})", "Deck Preview",
            "Deck Preview • Queued");
        // A row without a status reads as "Queued".
        add("underscored type title-cased", R"({"job_type":"master_language_backfill"})", "Master Language Backfill",
            "Master Language Backfill • Queued");
        // A status gets only its first letter raised, unlike a type, whose underscores turn into
        // spaces.
        add("status keeps underscores", R"({"status":"needs_review"})", "Generation", "Generation • Needs_review");
        add("progress message", R"({"status":"running","progress":{"message":"Images 3/12"}})", "Generation",
            "Generation • Running", QStringLiteral("Images 3/12"));
        // A progress object without a message yields no message; its other keys are not shown in
        // its place.
        add("progress without message", R"({"status":"running","progress":{"done":3}})", "Generation", "Generation • Running");
    }
    void labels() {
        QFETCH(LabelCase, c);
        const JobRow job = JobRow::fromJson(c.row);
        QCOMPARE(job.title(), c.title);
        QCOMPARE(job.subtitle(), c.subtitle);
        QCOMPARE(job.progressMessage(), c.message);
    }

    void shortIds_data() {
        QTest::addColumn<std::optional<QString>>("id");
        QTest::addColumn<QString>("shown");
        QTest::addRow("none") << std::optional<QString>() << QStringLiteral("-");
        // An id that is present but empty is treated like a missing one, so a chip never ends in
        // nothing.
        QTest::addRow("empty") << std::optional<QString>(QString()) << QStringLiteral("-");
        QTest::addRow("ten characters whole") << std::optional<QString>(QStringLiteral("abcdefghij")) << QStringLiteral("abcdefghij");
        // Ids over ten characters are cut to the first six, three dots and the last four:
        // "abcdefghijk" gives "abcdef" and "hijk".
        QTest::addRow("eleven cut") << std::optional<QString>(QStringLiteral("abcdefghijk")) << QStringLiteral("abcdef...hijk");
        QTest::addRow("uuid") << std::optional<QString>(QStringLiteral("5f0c1d2e-8a4b-4c1e-9d2f-3b6a7c8d9e01"))
                              << QStringLiteral("5f0c1d...9e01");
    }
    void shortIds() {
        QFETCH(std::optional<QString>, id);
        QFETCH(QString, shown);
        QCOMPARE(shortId(id), shown);
    }

    // Rows carry UTC instants; the tile shows them in the local zone.
    void timestamps_data() {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        // The fraction is accepted in the input, but the shown time stops at minutes: 04:07:09.123
        // becomes 04:07.
        QTest::addRow("utc") << QByteArray("UTC") << QStringLiteral("2026-03-05T04:07:09.123+00:00") << QStringLiteral("2026-03-05 04:07");
        // Early March is still standard time in New York, five hours behind UTC, so 04:07 on the
        // 5th becomes 23:07 on the 4th.
        QTest::addRow("new york, previous day") << QByteArray("America/New_York") << QStringLiteral("2026-03-05T04:07:09Z")
                                                << QStringLiteral("2026-03-04 23:07");
        // Text that is no timestamp ends in the same dash as a missing one.
        QTest::addRow("unreadable") << QByteArray("UTC") << QStringLiteral("yesterday") << QStringLiteral("-");
    }
    void timestamps() {
        QFETCH(QByteArray, zone);
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        // The zone is a setting of the whole process, so the old value is kept here to be put back
        // once the text has been made.
        const QByteArray before = qgetenv("TZ");
        qputenv("TZ", zone);
        // The C library reads TZ again on tzset(); changing the variable alone might leave the
        // earlier zone in use.
        tzset();
        Json row = Json::object();
        row["created_at"] = stored;
        const QString text = formatTimestamp(JobRow::fromJson(row).createdAt);
        // This stands before the QCOMPARE, which returns on failure and would otherwise leave the
        // row's zone in force for later tests.
        qputenv("TZ", before);
        tzset();
        QCOMPARE(text, shown);
        QCOMPARE(formatTimestamp(std::nullopt), QStringLiteral("-"));
    }

    // The filter travels as an int and is cast back in the test, so the enum needs no metatype
    // declaration.
    void query_data() {
        QTest::addColumn<int>("filter");
        QTest::addColumn<QString>("query");
        const QString cols = "select=id,user_id,job_type,status,progress,error,request,deck_id,created_at,updated_at";
        // "Active" is the one filter here that covers two statuses. The order and limit are the
        // same for each row: the newest 60 jobs.
        QTest::addRow("active") << int(Filter::active) << cols + "&status=in.(\"queued\",\"running\")&order=created_at.desc&limit=60";
        QTest::addRow("failed") << int(Filter::failed) << cols + "&status=in.(\"failed\")&order=created_at.desc&limit=60";
        // For all jobs the status condition is left out altogether rather than listing every
        // status.
        QTest::addRow("all has no status") << int(Filter::all) << cols + "&order=created_at.desc&limit=60";
    }
    void query() {
        QFETCH(int, filter);
        QFETCH(QString, query);
        // The query is only built and read, never sent, so it can do without a client.
        PostgrestQuery q(nullptr, QStringLiteral("generation_jobs"));
        applyQuery(q, Filter(filter));
        // The encoded form is decoded first, so that the expected texts can be written with plain
        // quotes and commas.
        QCOMPARE(QUrl::fromPercentEncoding(q.request().encodedQuery()), query);
    }

    void filterLabelsInOrder() {
        QStringList labels;
        for (auto f : filters()) labels << filterLabel(f);
        // The parentheses around the list are needed: the preprocessor would otherwise split the
        // macro's arguments at the commas inside the braces.
        QCOMPARE(labels, (QStringList{"Active", "Queued", "Running", "Failed", "Completed", "All"}));
    }

    void previewJobsHiddenExactly() {
        // Only the exact type "deck_preview" is hidden, whatever its status. That removes the
        // first and last rows and keeps "Deck_preview" and the row without a type, so two of four
        // remain.
        const Json rows = Json::parse(R"([{"job_type":"deck_preview"},{"job_type":"Deck_preview"},{"status":"running"},
            {"job_type":"deck_preview","status":"failed"}])");
        QCOMPARE(readRows(rows, false).size(), 2);
        QCOMPARE(readRows(rows, true).size(), 4);
        // Anything but an array reads as an empty list, not as an error.
        QVERIFY(readRows(Json::object(), true).isEmpty());
    }

    void prettyJsonKeepsOrder() {
        // "topic" stays ahead of "category" although the alphabet would swap them: the keys keep
        // the order in which they were sent.
        QCOMPARE(prettyJson(Json::parse(R"({"topic":"B","category":"A"})")), QStringLiteral("{\n  \"topic\": \"B\",\n  \"category\": \"A\"\n}"));
        // An empty object gives an empty text, the same as no value, so "{}" is never displayed.
        QCOMPARE(prettyJson(Json::object()), QString());
        QCOMPARE(prettyJson(std::nullopt), QString());
    }

    void statusTones() {
        // The capital C is deliberate test data: the tone is chosen without regard to case.
        QCOMPARE(statusTone(QStringLiteral("Completed")).slot, &AppPalette::teal);
        QCOMPARE(statusTone(QStringLiteral("failed")).slot, &AppPalette::coral);
        // Two statuses that take neither accent are told apart by opacity: a waiting job stands
        // out more than a canceled one.
        QCOMPARE(statusTone(QStringLiteral("queued")).opacity, 0.7);
        QCOMPARE(statusTone(QStringLiteral("canceled")).opacity, 0.5);
    }

    // Without a backend the card shows its empty line and a refresh tells why nothing loads.
    void cardWithoutBackend() {
        OwnerConsole console{900};
        auto* section = console.open<BackendQueueSection>(AdminTab::backend, QStringLiteral("backendQueue"), AdminSlot::backendQueue);
        QVERIFY(section);
        QCOMPARE(section->placeholderText(), QStringLiteral("No jobs found."));
        section->findChild<QToolButton*>(QStringLiteral("admin.queue.refresh"))->click();
        // Asking for a refresh by hand names the reason in a snackbar, while opening the card, as
        // the line above the click shows, leaves just the empty text.
        QTRY_COMPARE(SnackbarHost::of(console.screen)->shownMessages(), QStringList{QStringLiteral("Supabase is not configured.")});
        // A chip press loads silently: no second message.
        section->setFilter(Filter::failed);
        // Lets the event loop run for a moment, so that a second message would have had time to
        // appear before the count is taken.
        QTest::qWait(20);
        QCOMPARE(SnackbarHost::of(console.screen)->shownMessages().size(), 1);

        // Two jobs that differ on purpose: the first has an error, a user and a creation time, but
        // no deck, progress or update time, which decides what its tile may show.
        section->setJobs(readRows(Json::parse(R"([
            {"user_id":"5f0c1d2e-8a4b-4c1e-9d2f-3b6a7c8d9e01","status":"failed","error":"Worker crashed",
             "request":{"topic":"Cells","difficulty":"easy"},"created_at":"2026-03-05T04:07:09Z"},
            {"job_type":"latency_check","status":"completed","request":{"latency_check":true}}])"), false));
        QCOMPARE(section->placeholderText(), QString());
        const auto tiles = section->tiles();
        QCOMPARE(tiles.size(), 2);
        // Opening the tile comes first, because the details, error line and JSON panel are looked
        // up and measured in its opened state.
        tiles[0]->findChild<QToolButton*>(QStringLiteral("admin.queue.tileHeader"))->click();
        QStringList chips;
        const QList<QLabel*> chipLabels = tiles[0]->findChildren<QLabel*>(QStringLiteral("admin.queue.detail"));
        for (auto* chip : chipLabels) chips << chip->text();
        QCOMPARE(chips.size(), 4);  // no deck chip
        // The chips wrap 8 apart.
        QTRY_COMPARE(chipLabels[1]->x() - chipLabels[0]->geometry().right() - 1, 8);
        // Equal y means both chips stand in one row, so the gap measured above is horizontal. The
        // extra 1 there is due to QRect::right(), which gives the last pixel inside the chip
        // rather than the edge after it.
        QCOMPARE(chipLabels[1]->y(), chipLabels[0]->y());
        QCOMPARE(chips[1], QStringLiteral("User: 5f0c1d...9e01"));
        // A missing update time still gets its chip, with a dash, whereas a missing deck drops the
        // chip entirely.
        QCOMPARE(chips[3], QStringLiteral("Updated: -"));
        QCOMPARE(tiles[0]->findChild<ToneLabel*>(QStringLiteral("admin.queue.jobError"))->fullText(), QStringLiteral("Error: Worker crashed"));
        // One panel, for the request. The job has no progress, so that panel and its label are
        // both absent.
        QCOMPARE(tiles[0]->findChildren<QPlainTextEdit*>(QStringLiteral("admin.queue.json")).size(), 1);
        QVERIFY(!tiles[0]->findChild<ToneLabel*>(QStringLiteral("admin.queue.progressLabel")));
    }

    // A JSON panel shows its whole text: as tall as its lines, long ones included, with no
    // scroll bar of its own.
    void jsonPanelShowsEveryLine_data() {
        QTest::addColumn<int>("keys");
        QTest::addRow("short") << 2;
        QTest::addRow("longer than fourteen lines") << 40;
    }
    void jsonPanelShowsEveryLine() {
        QFETCH(int, keys);
        OwnerConsole console{900};
        auto* section = console.open<BackendQueueSection>(AdminTab::backend, QStringLiteral("backendQueue"), AdminSlot::backendQueue);
        QVERIFY(section);
        Json request = Json::object();
        // Numbers are padded to two digits, "key_00" to "key_39", so the names are equally long
        // and each key takes one line in the panel.
        for (int i = 0; i < keys; ++i) request[QStringLiteral("key_%1").arg(i, 2, 10, QLatin1Char('0')).toStdString()] = i;
        Json row = Json::object();
        row["status"] = "queued";
        row["request"] = request;
        section->setJobs(readRows(Json::array({row}), false));
        const auto tiles = section->tiles();
        QCOMPARE(tiles.size(), 1);
        tiles[0]->findChild<QToolButton*>(QStringLiteral("admin.queue.tileHeader"))->click();
        auto* panel = tiles[0]->findChild<QPlainTextEdit*>(QStringLiteral("admin.queue.json"));
        QVERIFY(panel);
        const int lines = int(panel->toPlainText().count(QLatin1Char('\n'))) + 1;
        // Each key has a line of its own and the two braces add one each: 2 keys make 4 lines, 40
        // keys make 42.
        QCOMPARE(lines, keys + 2);
        // The height must hold all lines at the panel's own font, because with the scroll bar
        // switched off any line beyond it could not be reached by one.
        QVERIFY(panel->height() >= QFontMetrics(panel->font()).lineSpacing() * lines);
        QCOMPARE(panel->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    }

    // A tile's title and progress message are shown whole, on as many lines as they take, and
    // its header is as tall as they are.
    void titleAndMessageWrap() {
        // The narrow window makes both texts too long for one line; in a wide one they might fit
        // and the test would show nothing.
        OwnerConsole console{QSize(420, 900)};
        auto* section = console.open<BackendQueueSection>(AdminTab::backend, QStringLiteral("backendQueue"), AdminSlot::backendQueue);
        QVERIFY(section);
        const QString topic = QStringLiteral("Irregular preterite verbs of the southern regional dialects with examples");
        const QString message = QStringLiteral("Rendering the grid images of batch three of five, then voicing every card");
        Json row = Json::object();
        row["status"] = "running";
        row["request"] = Json{{"topic", topic.toStdString()}};
        row["progress"] = Json{{"message", message.toStdString()}};
        section->setJobs(readRows(Json::array({row}), false));
        const auto tiles = section->tiles();
        QCOMPARE(tiles.size(), 1);
        auto* header = tiles[0]->findChild<QToolButton*>(QStringLiteral("admin.queue.tileHeader"));
        QVERIFY(header);
        // The title and the message follow the same rules. The object name is passed to QVERIFY2,
        // so a failure tells which of the two it was.
        for (const char* name : {"admin.queue.title", "admin.queue.message"}) {
            auto* label = tiles[0]->findChild<ToneLabel*>(QLatin1String(name));
            QVERIFY2(label, name);
            // Waits for the layout, since heightForWidth below means something only once the label
            // has its real width.
            QTRY_VERIFY2(label->width() > 0, name);
            QCOMPARE(label->text(), QLatin1String(name) == QLatin1String("admin.queue.title") ? topic : message);
            const int oneLine = QFontMetrics(label->font()).height();
            // More than one and a half line heights can't be a single line with some padding. For
            // a line of 16 pixels the label must be taller than 24.
            QVERIFY2(label->height() > oneLine * 3 / 2, name);
            QVERIFY2(label->height() >= label->heightForWidth(label->width()), name);
            // Translates the label's bottom edge into the header's coordinates: it must lie within
            // the header, or the last line would be cut off.
            QVERIFY2(label->mapTo(header, QPoint(0, label->height())).y() <= header->height(), name);
        }
    }

    // The list loads at start, from its own controls and after a section queued a job; a job
    // the application tracks (queued from another screen, or ended) loads nothing, and a load
    // asked for while one runs is dropped, not run afterwards.
    void loadsOnItsOwnTriggersOnly() {
        QTemporaryDir dir;
        FakeClock clock;
        FakeTimers timers{&clock};
        auto source = std::make_unique<FakeJobSource>();
        // The source moves into appState below, so a plain pointer is kept to deliver updates
        // through. It is valid as long as appState lives.
        FakeJobSource* jobs = source.get();
        auto appState = makeTestAppState(dir, clock, timers, std::move(source));
        AuthTestBackend auth;
        auth.signInAs(OwnerConsole::kUserId, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        AdminContext::Options options;
        options.backend = &auth.client();
        AdminContext context(&auth.auth(), appState.get(), nullptr, options);
        const QString path = QStringLiteral("/rest/v1/generation_jobs");
        const auto rows = [](const char* status) {
            Json row = Json::object();
            row["status"] = status;
            row["request"] = Json{{"topic", "Birds"}};
            return AuthTestBackend::jsonReply(Json::array({row}));
        };
        // Counts the requests that reached the jobs path, so a load that was dropped and never
        // sent does not show up.
        const auto requests = [&] { return int(auth.server().requestsTo(path).size()); };
        auth.server().serve(path, AuthTestBackend::reply(200, "[]"));
        BackendQueueSection section(context);
        section.start();
        QTRY_COMPARE(requests(), 1);
        QTRY_VERIFY(!section.isLoading());
        QCOMPARE(section.placeholderText(), QStringLiteral("No jobs found."));

        appState->trackRemoteJob(QStringLiteral("job-1"), QStringLiteral("Birds"));
        jobs->deliver(jobUpdate(QStringLiteral("job-1"), GenerationJobStatus::Completed, QStringLiteral("deck-9")));
        // Something that must not happen can't be polled for, so the test gives a wrong load 200
        // ms to arrive and then checks that the count is unchanged.
        QTest::qWait(200);
        QCOMPARE(requests(), 1);

        // A refresh held open on the wire: a section's queued job, a chip and the switch each ask
        // for a load meanwhile, and none of them runs.
        auth.server().serve(path, rows("queued"));
        // The server takes the request but keeps back its answer, which holds the section in its
        // loading state until release().
        auth.server().hold(path);
        section.findChild<QToolButton*>(QStringLiteral("admin.queue.refresh"))->click();
        QTRY_COMPARE(requests(), 2);
        QVERIFY(section.isLoading());
        // Three different triggers fire while the load is open. Their requests are dropped, but
        // the new filter and the preview switch stay set for the next load.
        context.notifyJobQueued();
        section.setFilter(Filter::failed);
        section.setShowPreviewJobs(true);
        auth.server().release(path);
        QTRY_VERIFY(!section.isLoading());
        QCOMPARE(section.jobs().size(), 1);
        QTest::qWait(200);
        // Still two: the load that has just ended did not start any of the dropped ones
        // afterwards.
        QCOMPARE(requests(), 2);
        QVERIFY(!section.isLoading());

        // After the load, a section's queued job loads again, under the filter chosen meanwhile.
        auth.server().serve(path, rows("failed"));
        // Nothing is loading now, so the same notification that was dropped before leads to a
        // request.
        context.notifyJobQueued();
        QTRY_COMPARE(requests(), 3);
        // The filter was chosen during the held load and sent nothing then; this request is the
        // first to carry it.
        QVERIFY(QUrl::fromPercentEncoding(auth.server().requestsTo(path).last().target.toUtf8())
                    .contains(QStringLiteral("status=in.(\"failed\")")));
        // value(0) gives a default row when the list is empty, so polling stays valid even if
        // there is no job for a moment.
        QTRY_COMPARE(section.jobs().value(0).status, QStringLiteral("failed"));

        // Pressing the chip already selected loads nothing; another chip loads at once.
        auto* failedChip = section.findChild<QAbstractButton*>(QStringLiteral("admin.queue.filter.Failed"));
        // The chip has to follow the filter set from code. The press below tests an already
        // selected chip only if this holds.
        QVERIFY(failedChip && failedChip->isChecked());
        failedChip->click();
        QTest::qWait(200);
        QCOMPARE(requests(), 3);
        // A second press must not uncheck the chip either, or no filter would appear selected.
        QVERIFY(failedChip->isChecked());
        section.findChild<QAbstractButton*>(QStringLiteral("admin.queue.filter.All"))->click();
        QTRY_COMPARE(requests(), 4);
    }
};

TIVORN_TEST_MAIN(TestAdminBackendQueue)
#include "test_admin_backend_queue.moc"
