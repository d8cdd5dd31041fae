#pragma once
// The "Backend controls" card: the backend settings box, then whether job updates arrive live or
// by polling, the remote worker's state and machine with refresh, start and stop, a debug line
// (backend host, session, user) and the insert latency test of the job queue.

#include "models/worker_status.h"
#include "platform/async.h"
#include "screens/admin/admin_console_section.h"
#include "theme/app_theme.h"

#include <chrono>
#include <optional>

namespace admin_widgets {
class ErrorLine;
}
class BackendSettingsForm;
class QLabel;
class QPushButton;
class QToolButton;
class ToneLabel;

namespace worker_controls {

// "Worker: Running (IAD)", "Worker control disabled", ...
QString statusText(const std::optional<WorkerStatus>& status, bool controlDisabled);
struct Tone {
    QColor AppPalette::*slot;
    double opacity;
};
Tone statusTone(const std::optional<WorkerStatus>& status, bool controlDisabled);
// "CPU: 2 vCPU • RAM: 2048 MB • Size: shared-cpu-2x • shared"; none without any part.
std::optional<QString> specLabel(const std::optional<WorkerStatus>& status);

struct ButtonStates {
    bool refresh;
    bool start;
    bool stop;
};
ButtonStates buttonStates(const std::optional<WorkerStatus>& status, bool controlDisabled, bool busy, bool statusLoading);

// The host of the configured backend address; "not set" when blank; the trimmed text when it is
// not an address at all.
QString debugHost(const std::optional<QString>& supabaseUrl);
QString debugLine(const QString& host, bool session, const std::optional<QString>& userId);
// "Last insert: 12 ms" (whole milliseconds, the fraction dropped).
QString latencyText(std::chrono::microseconds latency);

}  // namespace worker_controls

class WorkerControlsSection final : public AdminConsoleSection {
    Q_OBJECT

public:
    explicit WorkerControlsSection(AdminContext& context, QWidget* parent = nullptr);
    ~WorkerControlsSection() override;

    void start() override;

    QCoro::Task<> refreshWorkerStatus(bool silent = false);
    QCoro::Task<> startWorker();
    QCoro::Task<> stopWorker();
    QCoro::Task<> testInsertLatency();

    BackendSettingsForm* settingsForm() const { return m_form; }
    const std::optional<WorkerStatus>& workerStatus() const { return m_status; }
    std::optional<QString> workerError() const { return m_workerError; }
    std::optional<QString> latencyError() const { return m_latencyError; }
    std::optional<std::chrono::microseconds> lastInsertLatency() const { return m_lastLatency; }
    bool isWorkerBusy() const { return m_busy; }
    bool isStatusLoading() const { return m_statusLoading; }

private:
    QCoro::Task<> changeWorker(bool start);
    bool controlDisabled() const;
    void refresh();

    LifetimeToken m_lifetime;
    std::optional<WorkerStatus> m_status;
    bool m_statusLoading = false;
    bool m_busy = false;
    std::optional<QString> m_workerError;
    bool m_latencyTesting = false;
    std::optional<std::chrono::microseconds> m_lastLatency;
    std::optional<QString> m_latencyError;
    QString m_debugHost;

    BackendSettingsForm* m_form;
    admin_widgets::ErrorLine* m_storeError;
    QLabel* m_updatesPill;
    QLabel* m_statusPill;
    QLabel* m_specChip;
    QToolButton* m_refresh;
    QPushButton* m_start;
    QPushButton* m_stop;
    ToneLabel* m_debug;
    admin_widgets::ErrorLine* m_workerErrorLine;
    QPushButton* m_latencyButton;
    ToneLabel* m_latencyLabel;
    admin_widgets::ErrorLine* m_latencyErrorLine;
};
