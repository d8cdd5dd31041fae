/*
 * Shows a worker's status with start, stop and refresh controls, the backend settings form, and a
 * test that times an insert. The worker_controls functions turn state into text, tones and enabled
 * flags without touching widgets. The coroutines change the section's fields and call refresh(),
 * which redraws the widgets from those fields, the settings store, the realtime flag and the auth
 * session; signals from those sources call it too. Status, start and stop calls wait for the
 * stored settings first, and a lifetime guard is tested after each await before the section is
 * used again.
 */
#include "screens/admin/worker_controls_section.h"

#include "screens/admin/admin_rules.h"
#include "screens/admin/admin_widgets.h"
#include "screens/admin/backend_settings_form.h"
#include "services/api_config.h"
#include "services/backend_settings_store.h"
#include "services/generation_job_service.h"
#include "services/supabase_worker_service.h"
#include "state/auth_controller.h"
#include "supabase/supabase_auth.h"
#include "supabase/supabase_client.h"
#include "uikit/flow_layout.h"
#include "uikit/icons.h"
#include "uikit/snackbar_host.h"
#include "uikit/theme_applier.h"
#include "uikit/tone_label.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace worker_controls {

// A disabled control hides even a known status. Otherwise the region is added in capitals to
// whichever state is shown: running in "iad" reads "Worker: Running (IAD)". The switch has no
// default, so a new state without a case here would start from an empty text.
QString statusText(const std::optional<WorkerStatus>& status, bool controlDisabled) {
    if (controlDisabled) return QStringLiteral("Worker control disabled");
    if (!status) return QStringLiteral("Worker: Unknown");
    QString text;
    switch (status->state) {
    case WorkerPowerState::running: text = QStringLiteral("Worker: Running"); break;
    case WorkerPowerState::stopped: text = QStringLiteral("Worker: Stopped"); break;
    case WorkerPowerState::absent: text = QStringLiteral("Worker: Not deployed"); break;
    case WorkerPowerState::unknown: text = QStringLiteral("Worker: Unknown"); break;
    }
    if (status->region) text += QStringLiteral(" (") + status->region->toUpper() + QLatin1Char(')');
    return text;
}

// No status yet and a fetched status whose state is unknown both read "Worker: Unknown", but the
// first is faint ink and the second coral, the tone that absent gets as well.
Tone statusTone(const std::optional<WorkerStatus>& status, bool controlDisabled) {
    if (controlDisabled || !status || status->state == WorkerPowerState::stopped) return {&AppPalette::ink, 0.6};
    if (status->state == WorkerPowerState::running) return {&AppPalette::teal, 1.0};
    return {&AppPalette::coral, 1.0};
}

// Leaves out parts that are missing, blank or not above 0, and gives nullopt when none remain,
// which makes refresh() hide the chip. With 2 CPUs, 512 MB, a blank size and the kind "shared-cpu"
// the result is "CPU: 2 vCPU • RAM: 512 MB • shared cpu".
std::optional<QString> specLabel(const std::optional<WorkerStatus>& status) {
    if (!status) return std::nullopt;
    QStringList parts;
    if (status->cpus && *status->cpus > 0) parts << QStringLiteral("CPU: %1 vCPU").arg(*status->cpus);
    if (status->memoryMb && *status->memoryMb > 0) parts << QStringLiteral("RAM: %1 MB").arg(*status->memoryMb);
    if (status->size && !status->size->trimmed().isEmpty()) parts << QStringLiteral("Size: ") + *status->size;
    if (status->cpuKind && !status->cpuKind->trimmed().isEmpty()) parts << QString(*status->cpuKind).replace(QLatin1Char('-'), QLatin1Char(' '));
    if (parts.isEmpty()) return std::nullopt;
    return parts.join(QStringLiteral(" • "));
}

// Start and stop are never both enabled: stop needs a known running state, and start is offered
// for anything else, including no status at all. A start or stop in progress (busy) blocks those
// two but not refresh; a status load blocks all three.
ButtonStates buttonStates(const std::optional<WorkerStatus>& status, bool controlDisabled, bool busy, bool statusLoading) {
    const bool running = status && status->state == WorkerPowerState::running;
    return ButtonStates{
        .refresh = !statusLoading && !controlDisabled,
        .start = !busy && !statusLoading && !running && !controlDisabled,
        .stop = !busy && !statusLoading && running && !controlDisabled,
    };
}

// Shows the host alone for a valid URL, the trimmed text as entered when strict parsing rejects
// it, and "not set" for a missing or blank one.
QString debugHost(const std::optional<QString>& supabaseUrl) {
    const QString trimmed = supabaseUrl.value_or(QString()).trimmed();
    if (trimmed.isEmpty()) return QStringLiteral("not set");
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid()) return trimmed;
    return url.host();
}

QString debugLine(const QString& host, bool session, const std::optional<QString>& userId) {
    return QStringLiteral("Supabase: ") + host + QStringLiteral(" • Session: ") + (session ? QStringLiteral("yes") : QStringLiteral("no")) +
           QStringLiteral(" • User: ") + userId.value_or(QStringLiteral("unknown"));
}

// Whole milliseconds, cut off rather than rounded: 12,999 µs gives 12 and 999 µs gives 0.
QString latencyText(std::chrono::microseconds latency) {
    return QStringLiteral("Last insert: %1 ms").arg(latency.count() / 1000);
}

}  // namespace worker_controls

using namespace worker_controls;

namespace {

// Writes alpha as a fraction with three decimals, so full opacity is 1.000. This arg overload
// ignores the locale, which keeps the decimal sign a dot; a comma would read as one more
// separator.
QString rgba(const QColor& c) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

// A rounded pill tinted in its text colour.
void stylePill(QLabel* pill, QColor AppPalette::*tone, double opacity) {
    setThemedStyleSheet(pill, [tone, opacity](const AppPalette& pal) {
        const QColor color = AppPalette::withOpacity(pal.*tone, opacity);
        return QStringLiteral("QLabel { color: %1; background: %2; border-radius: 12px; padding: 4px 12px; font-weight: 600; }")
            .arg(rgba(color), rgba(AppPalette::withOpacity(color, 0.12)));
    });
}

}  // namespace

// Builds the widgets from top to bottom, then connects the signals, and calls refresh() last
// because it writes to nearly every widget made here. A new widget that refresh() uses must be
// created before that call.
WorkerControlsSection::WorkerControlsSection(AdminContext& context, QWidget* parent) : AdminConsoleSection(context, parent) {
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(10);

    m_form = new BackendSettingsForm(context, this);
    v->addWidget(m_form);
    m_storeError = new admin_widgets::ErrorLine(AppTheme::type().bodySmall.withWeight(700), &AppPalette::coral, 1.0, this);
    m_storeError->setObjectName(QStringLiteral("admin.worker.storeError"));
    m_storeError->setVisible(false);
    v->addWidget(m_storeError);

    m_updatesPill = admin_widgets::plainText(new QLabel(this));
    m_updatesPill->setObjectName(QStringLiteral("admin.worker.updates"));
    v->addWidget(m_updatesPill, 0, Qt::AlignLeft);

    FlowLayout* flow = nullptr;
    auto* row = admin_widgets::controlsRow(this, &flow);
    m_statusPill = admin_widgets::plainText(new QLabel(row));
    m_statusPill->setObjectName(QStringLiteral("admin.worker.status"));
    flow->addWidget(m_statusPill);
    m_specChip = admin_widgets::plainText(new QLabel(row));
    m_specChip->setObjectName(QStringLiteral("admin.worker.spec"));
    flow->addWidget(m_specChip);
    m_refresh = new QToolButton(row);
    m_refresh->setObjectName(QStringLiteral("admin.worker.refresh"));
    m_refresh->setAutoRaise(true);
    m_refresh->setToolTip(QStringLiteral("Refresh worker status"));
    m_refresh->setIconSize(QSize(20, 20));
    connect(m_refresh, &QToolButton::clicked, this, [this] { detach(refreshWorkerStatus(false), "worker status"); });
    flow->addWidget(m_refresh);
    m_start = new QPushButton(QStringLiteral("Start"), row);
    m_start->setObjectName(QStringLiteral("admin.worker.start"));
    m_start->setProperty("variant", "outlined");
    connect(m_start, &QPushButton::clicked, this, [this] { detach(startWorker(), "worker start"); });
    flow->addWidget(m_start);
    m_stop = new QPushButton(QStringLiteral("Stop"), row);
    m_stop->setObjectName(QStringLiteral("admin.worker.stop"));
    m_stop->setProperty("variant", "outlined");
    connect(m_stop, &QPushButton::clicked, this, [this] { detach(stopWorker(), "worker stop"); });
    flow->addWidget(m_stop);
    v->addWidget(row);

    m_debug = admin_widgets::plainText(new ToneLabel(QString(), AppTheme::type().bodySmall, &AppPalette::ink, 0.6, this));
    m_debug->setObjectName(QStringLiteral("admin.worker.debug"));
    m_debug->setWordWrap(true);
    v->addWidget(m_debug);
    m_workerErrorLine = new admin_widgets::ErrorLine(AppTheme::type().bodySmall.withWeight(700), &AppPalette::coral, 1.0, this);
    m_workerErrorLine->setObjectName(QStringLiteral("admin.worker.error"));
    m_workerErrorLine->setVisible(false);
    v->addWidget(m_workerErrorLine);

    auto* latencyRow = new QHBoxLayout;
    latencyRow->setSpacing(12);
    m_latencyButton = new QPushButton(this);
    m_latencyButton->setObjectName(QStringLiteral("admin.worker.latency"));
    m_latencyButton->setProperty("variant", "outlined");
    connect(m_latencyButton, &QPushButton::clicked, this, [this] { detach(testInsertLatency(), "insert latency test"); });
    latencyRow->addWidget(m_latencyButton);
    m_latencyLabel = admin_widgets::plainText(new ToneLabel(QString(), AppTheme::type().bodyMedium, &AppPalette::ink, 1.0, this));
    m_latencyLabel->setObjectName(QStringLiteral("admin.worker.latencyResult"));
    latencyRow->addWidget(m_latencyLabel);
    latencyRow->addStretch(1);
    v->addLayout(latencyRow);
    m_latencyErrorLine = new admin_widgets::ErrorLine(AppTheme::type().bodySmall.withWeight(700), &AppPalette::coral, 1.0, this);
    m_latencyErrorLine->setObjectName(QStringLiteral("admin.worker.latencyError"));
    m_latencyErrorLine->setVisible(false);
    v->addWidget(m_latencyErrorLine);

    // These three sources change what refresh() shows without any call on this section: the
    // settings, the realtime flag and the session. The auth controller may be missing, and then
    // nothing is connected for it.
    connect(m_form, &BackendSettingsForm::storeStateChanged, this, &WorkerControlsSection::refresh);
    connect(&JobRealtimeActivity::instance(), &JobRealtimeActivity::changed, this, &WorkerControlsSection::refresh);
    if (auto* auth = context.auth()) connect(auth, &AuthController::changed, this, &WorkerControlsSection::refresh);
    m_debugHost = debugHost(ApiConfig::supabaseUrl());
    refresh();
}

WorkerControlsSection::~WorkerControlsSection() { m_lifetime.end(); }

void WorkerControlsSection::start() {
    if (context().workerService()) detach(refreshWorkerStatus(false), "worker status");
}

bool WorkerControlsSection::controlDisabled() const {
    return BackendSettingsStore::instance().settings().value().backendWorkerControlDisabled;
}

// Fetches the worker's status. A failure keeps the last known status and only adds the error text.
// silent leaves an earlier error in place and skips the redraw that would show the load in
// progress.
QCoro::Task<> WorkerControlsSection::refreshWorkerStatus(bool silent) {
    if (m_statusLoading) co_return;
    auto* service = context().workerService();
    if (!service) co_return;
    const auto guard = m_lifetime.guard();
    co_await BackendSettingsStore::instance().ensureLoaded();
    // The guard comes first in the test, because controlDisabled() is a call on this section and
    // must not be made once it is gone.
    if (!guard || controlDisabled()) co_return;
    m_statusLoading = true;
    if (!silent) {
        m_workerError.reset();
        refresh();
    }
    try {
        const WorkerStatus status = co_await service->fetchStatus();
        if (!guard) co_return;
        m_status = status;
    } catch (const std::exception& e) {
        if (!guard) co_return;
        m_workerError = failureMessage(QString::fromUtf8(e.what()));
    }
    // Reached after success and failure alike; if it were skipped, refresh, start and stop would
    // stay disabled. The early returns in the try and catch leave the flag set only because the
    // section no longer exists.
    m_statusLoading = false;
    refresh();
}

QCoro::Task<> WorkerControlsSection::startWorker() { return changeWorker(true); }
QCoro::Task<> WorkerControlsSection::stopWorker() { return changeWorker(false); }

// Unlike a status load, which gives up quietly, a start or stop comes from the user, so a missing
// service or a disabled control is answered with a message.
QCoro::Task<> WorkerControlsSection::changeWorker(bool start) {
    if (m_busy) co_return;
    auto* service = context().workerService();
    if (!service) {
        context().showNotConfigured();
        co_return;
    }
    const auto guard = m_lifetime.guard();
    co_await BackendSettingsStore::instance().ensureLoaded();
    if (!guard) co_return;
    if (controlDisabled()) {
        context().showMessage(QStringLiteral("Worker control is disabled."));
        co_return;
    }
    m_busy = true;
    m_workerError.reset();
    refresh();
    try {
        // Two awaits rather than one over a conditional: GCC 12 ends the chosen task's life too early
        // when the awaited operand is a conditional expression.
        WorkerStatus status;
        if (start) {
            status = co_await service->startWorker();
        } else {
            status = co_await service->stopWorker();
        }
        if (!guard) co_return;
        // The status returned by the call is taken over without a further fetch, and decides which
        // of the two buttons comes on after the redraw: for a running worker only Stop.
        m_status = status;
    } catch (const std::exception& e) {
        if (!guard) co_return;
        m_workerError = failureMessage(QString::fromUtf8(e.what()));
    }
    m_busy = false;
    refresh();
}

QCoro::Task<> WorkerControlsSection::testInsertLatency() {
    if (m_latencyTesting) co_return;
    const auto userId = context().userId();
    if (!userId || userId->isEmpty()) {
        context().showMessage(QStringLiteral("Sign in to test insert latency."));
        co_return;
    }
    m_latencyTesting = true;
    m_lastLatency.reset();
    m_latencyError.reset();
    refresh();
    const auto guard = m_lifetime.guard();
    try {
        auto* jobs = context().jobService();
        // Thrown rather than returned, so that a missing service takes the same path as a failed
        // request: the catch fills the error line and the code after it ends the test.
        if (!jobs) throw std::runtime_error(admin_rules::kNotConfigured.toStdString());
        const auto latency = co_await jobs->measureInsertLatency(*userId);
        if (!guard) co_return;
        m_lastLatency = latency;
    } catch (const std::exception& e) {
        if (!guard) co_return;
        m_latencyError = failureMessage(QString::fromUtf8(e.what()));
    }
    m_latencyTesting = false;
    refresh();
}

// Redraws the widgets from the current state and changes none of the section's fields, so it can
// be called as often as needed once the constructor has built them. A change to a field shown here
// needs a call to it afterwards.
void WorkerControlsSection::refresh() {
    const auto& store = BackendSettingsStore::instance();
    admin_widgets::setErrorText(m_storeError, store.error().value());

    const bool realtime = GenerationJobService::realtimeActive();
    m_updatesPill->setText(realtime ? QStringLiteral("Backend updates: Realtime") : QStringLiteral("Backend updates: Polling"));
    stylePill(m_updatesPill, realtime ? &AppPalette::teal : &AppPalette::ink, realtime ? 1.0 : 0.6);

    const bool disabled = controlDisabled();
    m_statusPill->setText(statusText(m_status, disabled));
    const auto tone = statusTone(m_status, disabled);
    stylePill(m_statusPill, tone.slot, tone.opacity);
    // The spec comes from the last status even when control is disabled, so the chip can stay
    // visible beside "Worker control disabled".
    const auto spec = specLabel(m_status);
    m_specChip->setVisible(spec.has_value());
    m_specChip->setText(spec.value_or(QString()));
    setThemedStyleSheet(m_specChip, [=](const AppPalette& pal) {
        return QStringLiteral("QLabel { color: %1; background: %2; border-radius: 12px; padding: 4px 12px; }")
            .arg(rgba(AppPalette::withOpacity(pal.ink, 0.7)), rgba(pal.line));
    });

    const auto states = buttonStates(m_status, disabled, m_busy, m_statusLoading);
    m_refresh->setEnabled(states.refresh);
    setThemedIcon(m_refresh, [name = m_statusLoading ? QStringLiteral("sync") : QStringLiteral("refresh")](const AppPalette& pal) {
        return Icons::icon(name, pal.ink, 20);
    });
    m_start->setEnabled(states.start);
    // The enabled flag is captured by value because the icon is tinted by hand: at 0.35 opacity it
    // looks as disabled as the button is.
    setThemedIcon(m_start, [on = states.start](const AppPalette& pal) {
        return Icons::icon(QStringLiteral("play_arrow"), AppPalette::withOpacity(pal.ink, on ? 1.0 : 0.35), 18);
    });
    m_stop->setEnabled(states.stop);
    setThemedIcon(m_stop, [on = states.stop](const AppPalette& pal) {
        return Icons::icon(QStringLiteral("stop"), AppPalette::withOpacity(pal.ink, on ? 1.0 : 0.35), 18);
    });

    bool session = false;
    // The auth controller or its client may be missing, which counts as no session. Only whether
    // the access token is non-empty reaches the line, not the token itself.
    if (auto* auth = context().auth(); auth && auth->client()) {
        const auto current = auth->client()->auth().currentSession();
        session = current && !current->accessToken.isEmpty();
    }
    m_debug->setFullText(debugLine(m_debugHost, session, context().userId()));
    admin_widgets::setErrorText(m_workerErrorLine, m_workerError);

    m_latencyButton->setText(m_latencyTesting ? QStringLiteral("Testing insert...") : QStringLiteral("Test insert latency"));
    setThemedIcon(m_latencyButton, [name = m_latencyTesting ? QStringLiteral("sync") : QStringLiteral("timer")](const AppPalette& pal) {
        return Icons::icon(name, pal.ink, 18);
    });
    m_latencyButton->setEnabled(!m_latencyTesting);
    // The label is hidden while there is no result, including during a test, and its text is left
    // alone then, as latencyText needs a value.
    m_latencyLabel->setVisible(m_lastLatency.has_value());
    if (m_lastLatency) m_latencyLabel->setFullText(latencyText(*m_lastLatency));
    admin_widgets::setErrorText(m_latencyErrorLine, m_latencyError);
}
