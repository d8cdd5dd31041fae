#pragma once
// The "Backend queue" card: the newest rows of the job queue under a status filter, one expandable
// tile per job with its type, status, progress message, owner, deck, times, error and the request
// and progress records as JSON. Read-only; it changes only when it is loaded again (at start, by
// its refresh button, its filter chips and preview switch, and silently after the topic advisor,
// the language and domain jobs or the grammar audit queued a job).

#include "platform/async.h"
#include "platform/json.h"
#include "platform/timestamp.h"
#include "screens/admin/admin_console_section.h"
#include "theme/app_theme.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class PostgrestQuery;
class QButtonGroup;
class QProgressBar;
class QToolButton;
class QVBoxLayout;
class ToggleSwitch;
class ToneLabel;
namespace admin_widgets {
class ErrorLine;
class ListBox;
}

namespace backend_queue {

enum class Filter { active, queued, running, failed, completed, all };

QList<Filter> filters();
QString filterLabel(Filter filter);
// The statuses a filter asks for; empty: no status filter.
QStringList filterStatuses(Filter filter);

inline constexpr int kRowLimit = 60;
inline constexpr const char* kColumns = "id,user_id,job_type,status,progress,error,request,deck_id,created_at,updated_at";

// Narrows a select on the job table to the filter's statuses, newest first, at most kRowLimit rows.
void applyQuery(PostgrestQuery& query, Filter filter);

// One listed job, read leniently: unreadable parts count as absent.
struct JobRow {
    std::optional<QString> userId;
    std::optional<QString> jobType;
    QString status = QStringLiteral("queued");
    std::optional<QString> topic;
    std::optional<QString> deckId;
    std::optional<Json> request;
    std::optional<Json> progress;
    std::optional<QString> error;
    std::optional<Timestamp> createdAt;
    std::optional<Timestamp> updatedAt;

    static JobRow fromJson(const Json& row);
    // A record, or a non-blank text that decodes to a record; none otherwise.
    static std::optional<Json> parseMap(const Json& value);
    static std::optional<Timestamp> parseDate(const Json& value);

    QString jobTypeLabel() const;
    QString statusLabel() const;
    QString title() const;
    QString subtitle() const;
    std::optional<QString> progressMessage() const;
    QString userIdLabel() const;
    QString deckIdLabel() const;
};

// The rows in order; "deck_preview" jobs (compared exactly) dropped unless shown.
QList<JobRow> readRows(const Json& rows, bool showPreviewJobs);

QString shortId(const std::optional<QString>& id);
QString titleCase(const QString& text);
// Local time as "yyyy-MM-dd HH:mm"; "-" for none.
QString formatTimestamp(const std::optional<Timestamp>& time);
// Two-space indented JSON; empty for none or an empty record.
QString prettyJson(const std::optional<Json>& record);

// The palette slot and opacity of a status pill.
struct StatusTone {
    QColor AppPalette::*slot;
    double opacity;
};
StatusTone statusTone(const QString& status);

}  // namespace backend_queue

class BackendQueueSection final : public AdminConsoleSection {
    Q_OBJECT

public:
    static constexpr int kWideHeight = 320;
    static constexpr int kCompactHeight = 260;

    explicit BackendQueueSection(AdminContext& context, QWidget* parent = nullptr);
    ~BackendQueueSection() override;

    void start() override;

    // Loads the newest jobs under the filter; a silent load shows no message without a backend
    // and keeps an earlier error line.
    QCoro::Task<> loadJobs(bool silent = false);

    void setFilter(backend_queue::Filter filter);
    backend_queue::Filter filter() const { return m_filter; }
    void setShowPreviewJobs(bool show);
    bool showPreviewJobs() const { return m_showPreviewJobs; }
    bool isLoading() const { return m_loading; }
    std::optional<QString> error() const { return m_error; }
    const QList<backend_queue::JobRow>& jobs() const { return m_jobs; }
    // Shows these rows as a finished load would.
    void setJobs(QList<backend_queue::JobRow> jobs);
    QString placeholderText() const;
    // The tile widgets in list order (their bodies are built on first expand).
    QList<QWidget*> tiles() const;

private:
    void refresh();
    void rebuildList();
    QWidget* buildTile(const backend_queue::JobRow& job);
    QWidget* buildTileBody(const backend_queue::JobRow& job, QWidget* parent);

    LifetimeToken m_lifetime;
    QList<backend_queue::JobRow> m_jobs;
    bool m_loading = false;
    std::optional<QString> m_error;
    backend_queue::Filter m_filter = backend_queue::Filter::active;
    bool m_showPreviewJobs = false;

    QButtonGroup* m_chips;
    ToggleSwitch* m_previewSwitch;
    QToolButton* m_refreshButton;
    QProgressBar* m_progress;
    admin_widgets::ErrorLine* m_errorLine;
    admin_widgets::ListBox* m_box;
    QWidget* m_list;
    QVBoxLayout* m_listLayout;
};
