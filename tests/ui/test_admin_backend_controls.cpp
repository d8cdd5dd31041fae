// The "Backend controls" card: the worker settings Apply builds (the order its checks run in,
// ranges, empty fields, the recommended defaults, which added languages queue a backfill), the
// worker's status texts, machine label, buttons and debug line, and the card over a console
// without a backend (edits show Apply; a bad number is named and nothing is written).

#include "admin_console_fixture.h"
#include "auth_test_backend.h"
#include "screenshots.h"
#include "test_app_state.h"
#include "test_checks.h"
#include "wait_task.h"
#include "screens/admin/admin_context.h"
#include "screens/admin/admin_rules.h"
#include "screens/admin/admin_screen.h"
#include "screens/admin/admin_widgets.h"
#include "screens/admin/backend_settings_form.h"
#include "screens/admin/worker_controls_section.h"
#include "services/api_config.h"
#include "services/backend_settings_store.h"
#include "screens/admin/backend_queue_section.h"
#include "uikit/tone_label.h"
#include "theme/app_theme.h"
#include "uikit/motion.h"
#include "uikit/navigator.h"
#include "uikit/snackbar_host.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTest>
#include "test_main.h"

#include <limits>

using namespace backend_settings_form;
using namespace worker_controls;

namespace {

// One row of applyChecks. The typed texts overwrite their fields in a form filled from default
// settings, and a field that is not listed keeps its valid default text, so an error can come only
// from the listed ones.
struct ApplyCase {
    QList<std::pair<Number, QString>> typed;
    QString error;  // empty: the plan is built
};

// Leaves the machine fields (cpus, memoryMb, size, cpuKind) as a new WorkerStatus has them;
// machineLabel relies on specLabel finding nothing to show in such a status.
WorkerStatus status(WorkerPowerState state, std::optional<QString> region = std::nullopt) {
    WorkerStatus s;
    s.state = state;
    s.region = region;
    return s;
}

}  // namespace
// QTest stores column values by metatype, so addColumn and QFETCH need these two declarations.
// They specialize a Qt template and therefore stand outside the unnamed namespace.
Q_DECLARE_METATYPE(ApplyCase)
Q_DECLARE_METATYPE(std::optional<WorkerStatus>)

class TestAdminBackendControls : public QObject {
    Q_OBJECT

private slots:
    // QTest runs this once before the first test function, so each card below is built with
    // reduced motion already on.
    void initTestCase() { Motion::setReducedOverride(true); }

    void applyChecks_data() {
        QTest::addColumn<ApplyCase>("c");
        // The text field is typed first, yet the message names the images field: planApply checks
        // images before text and stops at the first number it can't read.
        QTest::addRow("first in check order, not card order")
            << ApplyCase{{{Number::inflightText, "x"}, {Number::inflightImages, "1.5"}}, "Inflight images must be a whole number."};
        QTest::addRow("idle field's check label") << ApplyCase{{{Number::idleShutdown, "five"}}, "Idle shutdown minutes must be a whole number."};
        QTest::addRow("fraction in parallel jobs") << ApplyCase{{{Number::parallelJobs, "2.5"}}, "Parallel jobs must be a whole number."};
        // "-2" reads as a whole number and raises nothing. "1e3" is refused although it equals
        // 1000, so exponent notation does not count as a whole number.
        QTest::addRow("a negative number passes, a later fraction stops")
            << ApplyCase{{{Number::maxInstances, "-2"}, {Number::cooldown, "1e3"}}, "Cooldown seconds must be a whole number."};
        // 9223372036854775808 is 2^63, one more than a qint64 holds. It gets the same message as
        // text that is no number, and is neither wrapped nor clamped.
        QTest::addRow("one past the 64-bit range")
            << ApplyCase{{{Number::cooldown, "9223372036854775808"}}, "Cooldown seconds must be a whole number."};
        QTest::addRow("one below the 64-bit range")
            << ApplyCase{{{Number::idleShutdown, "-9223372036854775809"}}, "Idle shutdown minutes must be a whole number."};
        // Blanks around a number are dropped: " 0 " is written as 0 and " 8" as 8.
        QTest::addRow("zero and blanks pass") << ApplyCase{{{Number::minInstances, " 0 "}, {Number::inflightTotal, " 8"}}, ""};
    }
    void applyChecks() {
        QFETCH(ApplyCase, c);
        // Starting from default settings gives each field a readable text, so the row's own
        // entries decide the outcome.
        Values values = fromSettings(BackendSettings{});
        for (const auto& [number, text] : c.typed) values.numbers[int(number)] = text;
        // The two values compared here belong to the one row with an empty error (" 8" and " 0 ").
        // Another passing row with different numbers would need expectations of its own.
        if (c.error.isEmpty()) {
            const auto plan = planApply(BackendSettings{}, values);
            QCOMPARE(plan.settings.workerMaxInflightRequestsTotal, 8);
            QCOMPARE(plan.settings.workerMinInstances, 0);
            return;
        }
        // planApply reports a bad number by throwing AdminFormatError. If it returns instead,
        // QFAIL records the failure and leaves the test.
        try {
            planApply(BackendSettings{}, values);
            QFAIL("the plan was built");
        } catch (const AdminFormatError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), c.error);
        }
    }

    // Every 64-bit whole number is written as typed, on both sides of the 32-bit bound and at
    // the ends of the 64-bit range.
    void sixtyFourBitNumbersAreWrittenAsTyped_data() {
        // "typed" goes into the form as text and "written" is the number the plan must hold. The
        // rows sit on both sides of each limit, so a conversion through a 32-bit int or a double
        // would show.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<qint64>("written");
        QTest::addRow("largest 32-bit") << "2147483647" << qint64(2147483647);
        // One past 2^31 - 1, with blanks on both sides; the form must later show it without them,
        // since the last check compares with QString::number.
        QTest::addRow("one past it") << " 2147483648 " << qint64(2147483648);
        QTest::addRow("below the 32-bit range") << "-3000000000" << qint64(-3000000000);
        QTest::addRow("largest 64-bit") << "9223372036854775807" << std::numeric_limits<qint64>::max();
        // The limit comes from numeric_limits because C++ has no negative literals: the minus
        // would apply to 9223372036854775808, which does not fit a signed 64-bit type.
        QTest::addRow("smallest 64-bit") << "-9223372036854775808" << std::numeric_limits<qint64>::min();
    }
    void sixtyFourBitNumbersAreWrittenAsTyped() {
        QFETCH(QString, typed);
        QFETCH(qint64, written);
        Values values = fromSettings(BackendSettings{});
        // The same text goes into two fields, so both settings are shown to carry the full 64-bit
        // range.
        values.numbers[int(Number::cooldown)] = typed;
        values.numbers[int(Number::inflightTotal)] = typed;
        const auto plan = planApply(BackendSettings{}, values);
        QCOMPARE(plan.settings.workerCooldownSeconds, written);
        QCOMPARE(plan.settings.workerMaxInflightRequestsTotal, written);
        // The form shows a stored number in full.
        QCOMPARE(fromSettings(plan.settings).numbers[int(Number::cooldown)], QString::number(written));
    }

    // No range is tested: zero and negative numbers are written as typed.
    void negativeNumbersAreWrittenAsTyped() {
        // Three fields get a negative number, a negative number with blanks and a zero. Each must
        // reach the plan unchanged, neither raised to a minimum nor refused.
        Values values = fromSettings(BackendSettings{});
        values.numbers[int(Number::minInstances)] = QStringLiteral("-1");
        values.numbers[int(Number::inflightImages)] = QStringLiteral(" -3 ");
        values.numbers[int(Number::cooldown)] = QStringLiteral("0");
        const auto plan = planApply(BackendSettings{}, values);
        QCOMPARE(plan.settings.workerMinInstances, -1);
        QCOMPARE(plan.settings.workerMaxInflightImages, -3);
        // Zero counts as a typed value. Only blank text falls back to the stored number, as
        // emptyFieldsKeepStoredValues shows.
        QCOMPARE(plan.settings.workerCooldownSeconds, 0);
    }

    // A field left blank is no error: planApply takes that setting from the base it is given,
    // while the other fields are still written from the form.
    void emptyFieldsKeepStoredValues() {
        BackendSettings base;
        base.workerCooldownSeconds = 90;
        base.workerMaxInstances = 3;
        base.autoManageWorker = true;
        Values values = fromSettings(base);
        // Two spaces count as empty. The stored 90 must come back, not 0 and not the default
        // cooldown.
        values.numbers[int(Number::cooldown)] = QStringLiteral("  ");
        // A filled field beside the blank one: 4 replaces the stored 3, so a blank field affects
        // only its own setting.
        values.numbers[int(Number::maxInstances)] = QStringLiteral("4");
        const auto plan = planApply(base, values);
        QCOMPARE(plan.settings.workerCooldownSeconds, 90);
        QCOMPARE(plan.settings.workerMaxInstances, 4);
        // The switch was not touched in the form, so it must survive the trip from settings to
        // form values and back.
        QVERIFY(plan.settings.autoManageWorker);
    }

    // The recommended values are those a missing settings row has; the language form stays.
    void recommendedDefaults() {
        // Three worker settings and two language settings are moved away from a plain
        // BackendSettings; only the worker ones may be put back.
        BackendSettings tuned;
        tuned.workerMaxParallelJobs = 6;
        tuned.workerCooldownSeconds = 5;
        tuned.workerStartOnQueue = false;
        tuned.masterLanguageTargets = {"French"};
        tuned.masterLanguageBackfillEnabled = true;
        // The defaults are applied to the form values alone. They become settings through
        // planApply, the same path as numbers typed by hand.
        const Values values = withRecommendedDefaults(fromSettings(tuned));
        const auto plan = planApply(tuned, values);
        // Expected is a copy of tuned with three fields put back, so the comparison also holds the
        // French target and the backfill switch to their tuned values.
        BackendSettings expected = tuned;
        const BackendSettings defaults;
        expected.workerMaxParallelJobs = defaults.workerMaxParallelJobs;
        expected.workerCooldownSeconds = defaults.workerCooldownSeconds;
        // Written as a literal, not read from defaults, so the test also pins the recommended
        // value of this switch to true.
        expected.workerStartOnQueue = true;
        QVERIFY(plan.settings == expected);
        // tuned never sets the inflight total, so this pins the recommended number itself, as the
        // text the form shows.
        QCOMPARE(values.numbers[int(Number::inflightTotal)], QStringLiteral("4"));
        QCOMPARE(values.languages, QStringLiteral("French"));
    }

    // Each row is typed over a stored list that holds just "French". "targets" are the languages
    // the plan queues a backfill for, and "stored" is the list it saves; the two differ in most
    // rows.
    void backfillTargets_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("automatic");
        QTest::addColumn<QStringList>("targets");
        QTest::addColumn<QStringList>("stored");
        QTest::addRow("one new language") << "French, German" << true << true << QStringList{"German"} << QStringList{"French", "German"};
        // Languages are compared without regard to case, so "FRENCH" is not new and queues
        // nothing, yet the saved list takes the spelling just typed.
        QTest::addRow("case change only") << "FRENCH" << true << true << QStringList{} << QStringList{"FRENCH"};
        // Commas and line breaks both separate entries. "german" and "German" are one language,
        // and the first spelling is used in the saved list as well as in the backfill targets.
        QTest::addRow("duplicate keeps first spelling") << "French, german\nGerman" << true << true << QStringList{"german"}
                                                        << QStringList{"French", "german"};
        // Both switches must be on for a backfill. This row and the next turn one off each: no
        // targets result, but German is still saved.
        QTest::addRow("automatic off") << "French, German" << true << false << QStringList{} << QStringList{"French", "German"};
        QTest::addRow("backfill disabled") << "French, German" << false << true << QStringList{} << QStringList{"French", "German"};
    }
    void backfillTargets() {
        QFETCH(QString, typed);
        QFETCH(bool, enabled);
        QFETCH(bool, automatic);
        QFETCH(QStringList, targets);
        QFETCH(QStringList, stored);
        BackendSettings base;
        // The list before the edit; a typed language counts as added only if it is missing here.
        base.masterLanguageTargets = {"French"};
        Values values = fromSettings(base);
        values.languages = typed;
        values.backfillEnabled = enabled;
        values.backfillAuto = automatic;
        const auto plan = planApply(base, values);
        QCOMPARE(plan.backfillTargets, targets);
        QCOMPARE(plan.settings.masterLanguageTargets, stored);
    }

    // "buttons" holds one character per button in a fixed order, with '-' for a disabled one:
    // "R-T" means that refresh and stop can be pressed and start can't.
    void statusTexts_data() {
        QTest::addColumn<std::optional<WorkerStatus>>("worker");
        QTest::addColumn<bool>("disabled");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("tone");
        QTest::addColumn<QString>("buttons");  // refresh, start, stop
        // No status yet and a reported unknown state share the word "Unknown" but not the tone:
        // this one is muted, the reported one further down is coral.
        QTest::addRow("no status") << std::optional<WorkerStatus>() << false << "Worker: Unknown" << "muted" << "RS-";
        // The region code is shown in capitals, "iad" as "(IAD)". Running is the one state here
        // that offers stop in place of start.
        QTest::addRow("running with region") << std::optional(status(WorkerPowerState::running, "iad")) << false
                                             << "Worker: Running (IAD)" << "teal" << "R-T";
        QTest::addRow("stopped") << std::optional(status(WorkerPowerState::stopped)) << false << "Worker: Stopped" << "muted" << "RS-";
        // A worker that is not deployed can still be started, so start stays enabled as it does
        // for a stopped one.
        QTest::addRow("absent") << std::optional(status(WorkerPowerState::absent)) << false << "Worker: Not deployed" << "coral"
                                << "RS-";
        QTest::addRow("unknown") << std::optional(status(WorkerPowerState::unknown, "ams")) << false << "Worker: Unknown (AMS)"
                                 << "coral" << "RS-";
        // Disabled control outranks the state: the worker is running, but the text hides that and
        // no button can be pressed.
        QTest::addRow("control disabled") << std::optional(status(WorkerPowerState::running)) << true << "Worker control disabled"
                                          << "muted" << "---";
    }
    void statusTexts() {
        QFETCH(std::optional<WorkerStatus>, worker);
        QFETCH(bool, disabled);
        QFETCH(QString, text);
        QFETCH(QString, tone);
        QFETCH(QString, buttons);
        QCOMPARE(statusText(worker, disabled), text);
        const auto t = statusTone(worker, disabled);
        // Turns the palette slot into a name for the comparison. Any slot other than teal and
        // coral reads as "muted", so the muted rows prove only that the tone is neither of those
        // two.
        const QString toneName = t.slot == &AppPalette::teal ? "teal" : t.slot == &AppPalette::coral ? "coral" : "muted";
        QCOMPARE(toneName, tone);
        const auto b = buttonStates(worker, disabled, false, false);
        // The leading QString() makes each + append a character; without it the three chars would
        // be added up as integers.
        QCOMPARE(QString() + (b.refresh ? 'R' : '-') + (b.start ? 'S' : '-') + (b.stop ? 'T' : '-'), buttons);
        // Nothing can be pressed again while a request runs.
        const auto busy = buttonStates(worker, disabled, true, false);
        QVERIFY(!busy.start && !busy.stop);
        // The last two flags act apart: the third argument blocks start and stop, the fourth
        // blocks refresh.
        QVERIFY(!buttonStates(worker, disabled, false, true).refresh);
    }

    // specLabel joins the parts it has with bullets and leaves out the rest; with no part at all
    // it returns no label, so nothing is shown instead of an empty line.
    void machineLabel() {
        WorkerStatus s = status(WorkerPowerState::running);
        QCOMPARE(specLabel(s), std::optional<QString>());
        QCOMPARE(specLabel(std::nullopt), std::optional<QString>());
        s.cpus = 2;
        // Zero memory and a blank size count as not reported, so neither "RAM: 0 MB" nor an empty
        // "Size:" may appear.
        s.memoryMb = 0;
        s.size = QStringLiteral(" ");
        s.cpuKind = QStringLiteral("shared-cpu");
        QCOMPARE(specLabel(s), std::optional<QString>(QStringLiteral("CPU: 2 vCPU • shared cpu")));
        s.memoryMb = 2048;
        // The size keeps its hyphen while the CPU kind has it turned into a space:
        // "performance-1x" stays, "shared-cpu" becomes "shared cpu".
        s.size = QStringLiteral("performance-1x");
        QCOMPARE(specLabel(s), std::optional<QString>(QStringLiteral("CPU: 2 vCPU • RAM: 2048 MB • Size: performance-1x • shared cpu")));
    }

    void debugLineAndLatency() {
        // A missing address and a blank one give the same text.
        QCOMPARE(debugHost(std::nullopt), QStringLiteral("not set"));
        QCOMPARE(debugHost(QStringLiteral("   ")), QStringLiteral("not set"));
        // Outer blanks, scheme, port and closing slash all go, which leaves the bare host.
        QCOMPARE(debugHost(QStringLiteral(" http://127.0.0.1:54321/ ")), QStringLiteral("127.0.0.1"));
        // Without a scheme no host is found. The result is then empty, which keeps an unreadable
        // address apart from one that is "not set".
        QCOMPARE(debugHost(QStringLiteral("backend.example.org")), QString());
        QCOMPARE(debugLine(QStringLiteral("not set"), false, std::nullopt),
                 QStringLiteral("Supabase: not set • Session: no • User: unknown"));
        // Microseconds are cut to whole milliseconds, not rounded: 999 gives 0, and 12999 gives 12
        // rather than 13.
        QCOMPARE(latencyText(std::chrono::microseconds(999)), QStringLiteral("Last insert: 0 ms"));
        QCOMPARE(latencyText(std::chrono::microseconds(12'999)), QStringLiteral("Last insert: 12 ms"));
    }

    // Without a backend (the sign-in still holds a session): a filled form is clean, the first edit shows Apply, a bad number is named
    // and nothing is written, and the worker buttons say why they do nothing.
    // Failures reach the console: a failed worker status, start or stop shows its reason under the
    // worker row and keeps the last status known; a failed job-list load keeps the jobs listed and
    // shows its error.
    void failuresAreShownOnTheConsole() {
        // The folder, clock and timers are declared before appState, which is built on them;
        // locals are destroyed in reverse order, so they outlive it.
        QTemporaryDir dir;
        FakeClock clock;
        FakeTimers timers{&clock};
        auto appState = makeTestAppState(dir, clock, timers);
        AuthTestBackend auth;
        FakeProviderServer& server = auth.server();
        // The configuration is shared by the whole process. The last line of this test empties it
        // again, because cardWithoutBackend expects "Supabase is not configured."
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), server.baseUrl()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), QStringLiteral("test-anon-key")}});
        // One record serves both the sign-in and the later token reply, so a refreshed session
        // still belongs to the same owner.
        const Json record = AuthTestBackend::userRecord(OwnerConsole::kUserId, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        auth.signInWith(record);
        // Each worker call refreshes the session first.
        server.serve(QStringLiteral("/auth/v1/token"), AuthTestBackend::session(record));
        // Reset comes first: setClient must reach the new store, not one that an earlier test has
        // filled.
        BackendSettingsStore::resetInstance();
        BackendSettingsStore::instance().setClient(&auth.client());
        server.serve(QStringLiteral("/rest/v1/app_settings"), AuthTestBackend::jsonReply(Json::array()));
        AdminContext::Options options;
        options.backend = &auth.client();
        AdminContext context(&auth.auth(), appState.get(), nullptr, options);

        const QString worker = QStringLiteral("/functions/v1/fly-worker");
        WorkerControlsSection controls(context);
        // Gives the text a user would see, or an empty string when the line is missing or hidden.
        // The section is never shown as a window, so isVisible() would be false throughout;
        // isVisibleTo asks whether the line would show if the section did.
        const auto shownError = [&] {
            auto* line = controls.findChild<admin_widgets::ErrorLine*>(QStringLiteral("admin.worker.error"));
            return line && line->isVisibleTo(&controls) ? line->fullText() : QString();
        };
        // The reply is in place before start(), which asks for the worker's status itself. Each
        // later call likewise gets its reply queued just ahead of it.
        server.enqueue(worker, AuthTestBackend::reply(502, R"({"error":"Machine API down."})"));
        controls.start();
        QTRY_VERIFY(controls.workerError().has_value());
        // The reason comes from the "error" field of the body; the 502 does not appear in the
        // text.
        QCOMPARE(*controls.workerError(), QStringLiteral("Machine API down."));
        QCOMPARE(shownError(), QStringLiteral("Machine API down."));
        // No status has ever arrived, so there is none to keep. The refresh below supplies the one
        // that later failures must leave alone.
        QVERIFY(!controls.workerStatus());

        // A refresh that succeeds does two things: it stores the new state and removes the old
        // error, both from the section and from the screen.
        server.enqueue(worker, AuthTestBackend::jsonReply(Json{{"status", "running"}}));
        testsupport::waitTask(controls.refreshWorkerStatus());
        QVERIFY(!controls.workerError());
        QCOMPARE(shownError(), QString());
        QVERIFY(controls.workerStatus()->state == WorkerPowerState::running);

        server.enqueue(worker, AuthTestBackend::reply(403, R"({"error":"Only owners can start the worker."})"));
        testsupport::waitTask(controls.startWorker());
        QCOMPARE(shownError(), QStringLiteral("Only owners can start the worker."));
        QVERIFY(controls.workerStatus()->state == WorkerPowerState::running);
        // The busy flag has to drop after a failure too, or start and stop would stay disabled for
        // good (see buttonStates).
        QVERIFY(!controls.isWorkerBusy());

        // This reply succeeds at HTTP level but carries an "error" field, and that alone makes the
        // stop count as failed.
        server.enqueue(worker, AuthTestBackend::jsonReply(Json{{"status", "running"}, {"error", "Stop refused."}}));
        testsupport::waitTask(controls.stopWorker());
        QCOMPARE(shownError(), QStringLiteral("Stop refused."));
        QVERIFY(controls.workerStatus()->state == WorkerPowerState::running);

        const QString jobs = QStringLiteral("/rest/v1/generation_jobs");
        server.serve(jobs, AuthTestBackend::jsonReply(Json::array({Json{{"id", "job-1"}, {"status", "queued"}, {"request", Json{{"topic", "Birds"}}}}})));
        BackendQueueSection queue(context);
        queue.start();
        // Both conditions are needed: "not loading" by itself may also be true before the first
        // load has begun.
        QTRY_VERIFY(!queue.isLoading() && queue.jobs().size() == 1);
        // From here on the same path answers with a failure, so the next load must leave the one
        // job of the first load in the list.
        server.serve(jobs, AuthTestBackend::reply(500, R"({"message":"statement timeout"})"));
        testsupport::waitTask(queue.loadJobs(false));
        QVERIFY(queue.error() && queue.error()->contains(QStringLiteral("statement timeout")));
        QCOMPARE(queue.jobs().size(), 1);
        auto* queueError = queue.findChild<admin_widgets::ErrorLine*>(QStringLiteral("admin.queue.error"));
        QVERIFY(queueError->isVisibleTo(&queue));
        QCOMPARE(queueError->fullText(), *queue.error());

        // Drops the store that points at this test's client before that client is destroyed at the
        // end of the function.
        BackendSettingsStore::resetInstance();
        ApiConfig::setValues({});
    }

    void cardWithoutBackend() {
        // A fresh store has no client and no loaded settings, so the form starts from the
        // defaults, such as the cooldown of 60 checked below.
        BackendSettingsStore::resetInstance();
        OwnerConsole console;
        auto* section = console.open<WorkerControlsSection>(AdminTab::backend, QStringLiteral("backendControls"), AdminSlot::backendControls);
        QVERIFY(section);
        auto* form = section->settingsForm();
        auto* apply = form->findChild<QPushButton*>(QStringLiteral("admin.backend.apply"));
        QVERIFY(!form->isDirty());
        QVERIFY(!apply->isVisible());
        QCOMPARE(form->numberField(Number::cooldown)->text(), QStringLiteral("60"));
        QCOMPARE(section->findChild<QLabel*>(QStringLiteral("admin.worker.status"))->text(), QStringLiteral("Worker: Unknown"));
        QVERIFY(!section->findChild<QLabel*>(QStringLiteral("admin.worker.spec"))->isVisible());
        // section(" • ", 1) skips the first part, the Supabase host, and compares the rest. The
        // session part says "yes" because the sign-in does not depend on the backend.
        QCOMPARE(section->findChild<ToneLabel*>(QStringLiteral("admin.worker.debug"))->fullText().section(QStringLiteral(" • "), 1),
                 QStringLiteral("Session: yes • User: ") + OwnerConsole::kUserId);

        // The images field is checked before the text field, but "-3" is a valid whole number, so
        // the message must name the text field.
        form->numberField(Number::inflightText)->setText(QStringLiteral("x"));
        form->numberField(Number::inflightImages)->setText(QStringLiteral("-3"));
        QVERIFY(form->isDirty());
        QVERIFY(apply->isVisible());
        apply->click();
        QTRY_COMPARE(SnackbarHost::of(console.screen)->shownMessages(), QStringList{QStringLiteral("Inflight text must be a whole number.")});
        // A refused Apply keeps the edits: the form stays dirty and the typed texts can be
        // corrected.
        QVERIFY(form->isDirty());

        section->findChild<QPushButton*>(QStringLiteral("admin.worker.start"))->click();
        QTRY_COMPARE(SnackbarHost::of(console.screen)->shownMessages().last(), QStringLiteral("Supabase is not configured."));
        section->findChild<QPushButton*>(QStringLiteral("admin.worker.latency"))->click();
        // The latency button reports through its own latencyError, apart from the worker error and
        // the snackbar read above.
        QTRY_VERIFY(section->latencyError().has_value());
        QCOMPARE(*section->latencyError(), QStringLiteral("Supabase is not configured."));
    }

    // Saves both cards of the Backend tab, compact and wide, light and dark, when
    // TIVORN_SCREENSHOT_DIR names a folder.
    void screenshots() {
        // With no folder named the test ends here and passes, so ordinary runs write no pictures.
        const QString dir = testsupport::screenshotFolder();
        if (dir.isEmpty()) return;
        BackendSettingsStore::resetInstance();
        // Rows of different fullness: the first has progress, deck and both times, the last two
        // have hardly more than type, status and request. None is a deck preview, so readRows
        // keeps all four.
        const Json rows = Json::parse(R"([
            {"user_id":"5f0c1d2e-8a4b-4c1e-9d2f-3b6a7c8d9e01","status":"running","deck_id":"d-7d1c0a9b3e2f",
             "request":{"topic":"French food","difficulty":"easy","card_count":12},
             "progress":{"message":"Images 3/12","stage":"images"},"created_at":"2026-03-05T04:07:09Z","updated_at":"2026-03-05T04:09:41Z"},
            {"user_id":"5f0c1d2e-8a4b-4c1e-9d2f-3b6a7c8d9e01","job_type":"grammar_audit","status":"failed","error":"Worker lost its lease",
             "request":{"language":"Spanish"},"created_at":"2026-03-05T03:55:00Z"},
            {"user_id":"5f0c1d2e","job_type":"master_language_backfill","status":"queued","request":{"targets":["German"]}},
            {"user_id":"5f0c1d2e","job_type":"latency_check","status":"completed","request":{"latency_check":true}}])");
        // Each variant builds its own app state, sign-in and screen, so nothing opened or selected
        // in one picture carries over to the next.
        testsupport::forEachScreenshotVariant(dir, [&](const testsupport::ScreenshotVariant& shot) {
            QTemporaryDir home;
            FakeClock clock;
            FakeTimers timers{&clock};
            auto appState = makeTestAppState(home, clock, timers);
            AuthTestBackend auth;
            auth.signInAs(QStringLiteral("5f0c1d2e-8a4b-4c1e-9d2f-3b6a7c8d9e01"), QStringLiteral("owner@example.com"),
                          QStringLiteral("owner"));
            Navigator navigator;
            navigator.resize(shot.size(QSize(420, 900), QSize(1280, 900)));
            auto* screen = new AdminScreen(&auth.auth(), appState.get(), nullptr, {});
            navigator.setRoot(screen);
            navigator.show();
            screen->selectTab(AdminTab::backend);
            for (const char* name : {"backendControls", "backendQueue"}) screen->card(QString::fromLatin1(name))->setExpanded(true);
            auto* queue = qobject_cast<BackendQueueSection*>(screen->section(AdminSlot::backendQueue));
            queue->setFilter(backend_queue::Filter::all);
            // The rows go straight into the card, since no backend is given to the screen that
            // could answer a load.
            queue->setJobs(backend_queue::readRows(rows, false));
            // Opens the first tile, so the picture also shows a job's details and JSON panels.
            queue->tiles().first()->findChild<QToolButton*>(QStringLiteral("admin.queue.tileHeader"))->click();
            // The expanded cards are laid out on a later pass; grabbing them earlier shows their headers only.
            const auto laidOut = [&](const char* name) {
                auto* card = screen->card(QString::fromLatin1(name));
                return card->body()->height() > 0 && card->height() >= card->sizeHint().height();
            };
            // A failed check returns from the lambda alone: this variant is given up, and the
            // function that calls the lambda regains control.
            QTRY_VERIFY(laidOut("backendControls") && laidOut("backendQueue"));
            QTest::qWait(60);
            QVERIFY(shot.save(*screen->card(QStringLiteral("backendControls")), QStringLiteral("admin_backend_controls")));
            QVERIFY(shot.save(*screen->card(QStringLiteral("backendQueue")), QStringLiteral("admin_backend_queue")));
        });
    }
};

// The class with Q_OBJECT lives in a .cpp file, so the moc output is included below it, where the
// class is already defined.
TIVORN_TEST_MAIN(TestAdminBackendControls)
#include "test_admin_backend_controls.moc"
