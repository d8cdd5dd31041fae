#include "screens/admin/backend_queue_section.h"

#include "screens/admin/admin_widgets.h"
#include "supabase/postgrest_query.h"
#include "supabase/supabase_client.h"
#include "uikit/chip.h"
#include "uikit/flow_layout.h"
#include "uikit/icons.h"
#include "uikit/snackbar_host.h"
#include "uikit/theme_applier.h"
#include "uikit/toggle_switch.h"
#include "uikit/tone_label.h"

#include <QButtonGroup>
#include <QDateTime>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

namespace backend_queue {

QList<Filter> filters() {
    return {Filter::active, Filter::queued, Filter::running, Filter::failed, Filter::completed, Filter::all};
}

QString filterLabel(Filter filter) {
    switch (filter) {
    case Filter::active: return QStringLiteral("Active");
    case Filter::queued: return QStringLiteral("Queued");
    case Filter::running: return QStringLiteral("Running");
    case Filter::failed: return QStringLiteral("Failed");
    case Filter::completed: return QStringLiteral("Completed");
    case Filter::all: return QStringLiteral("All");
    }
    return {};
}

QStringList filterStatuses(Filter filter) {
    switch (filter) {
    case Filter::active: return {QStringLiteral("queued"), QStringLiteral("running")};
    case Filter::queued: return {QStringLiteral("queued")};
    case Filter::running: return {QStringLiteral("running")};
    case Filter::failed: return {QStringLiteral("failed")};
    case Filter::completed: return {QStringLiteral("completed")};
    case Filter::all: return {};
    }
    return {};
}

void applyQuery(PostgrestQuery& query, Filter filter) {
    query.select(QString::fromLatin1(kColumns));
    const QStringList statuses = filterStatuses(filter);
    if (!statuses.isEmpty()) query.in(QStringLiteral("status"), statuses);
    query.order(QStringLiteral("created_at")).limit(kRowLimit);
}

std::optional<Json> JobRow::parseMap(const Json& value) {
    if (value.is_object()) return value;
    if (!value.is_string()) return std::nullopt;
    const QString text = QString::fromStdString(value.get<std::string>());
    if (text.trimmed().isEmpty()) return std::nullopt;
    Json decoded = json::parse(text);
    if (decoded.is_discarded() || !decoded.is_object()) return std::nullopt;
    return decoded;
}

std::optional<Timestamp> JobRow::parseDate(const Json& value) {
    const auto text = json::text(value);
    if (!text) return std::nullopt;
    return Timestamp::parse(*text);
}

JobRow JobRow::fromJson(const Json& row) {
    JobRow job;
    job.userId = json::text(json::at(row, "user_id"));
    job.jobType = json::text(json::at(row, "job_type"));
    job.status = json::text(json::at(row, "status")).value_or(QStringLiteral("queued"));
    job.deckId = json::text(json::at(row, "deck_id"));
    job.request = parseMap(json::at(row, "request"));
    job.progress = parseMap(json::at(row, "progress"));
    job.error = json::text(json::at(row, "error"));
    job.createdAt = parseDate(json::at(row, "created_at"));
    job.updatedAt = parseDate(json::at(row, "updated_at"));
    if (job.request) job.topic = json::text(json::at(*job.request, "topic"));
    return job;
}

QString JobRow::jobTypeLabel() const {
    const QString type = jobType.value_or(QString()).trimmed();
    if (type.isEmpty()) return QStringLiteral("Generation");
    if (type == QLatin1String("deck_preview")) return QStringLiteral("Deck preview");
    if (type == QLatin1String("latency_check")) return QStringLiteral("Latency check");
    if (type == QLatin1String("master_category_sync")) return QStringLiteral("Master category sync");
    if (type == QLatin1String("master_domain_apply")) return QStringLiteral("Master domain cleanup");
    return titleCase(QString(type).replace(QLatin1Char('_'), QLatin1Char(' ')));
}

QString JobRow::statusLabel() const { return titleCase(status); }

QString JobRow::title() const {
    if (topic && !topic->trimmed().isEmpty()) return *topic;
    return jobTypeLabel();
}

QString JobRow::subtitle() const { return jobTypeLabel() + QStringLiteral(" • ") + statusLabel(); }

std::optional<QString> JobRow::progressMessage() const {
    if (!progress) return std::nullopt;
    return json::text(json::at(*progress, "message"));
}

QString JobRow::userIdLabel() const { return shortId(userId); }
QString JobRow::deckIdLabel() const { return shortId(deckId); }

QList<JobRow> readRows(const Json& rows, bool showPreviewJobs) {
    QList<JobRow> out;
    if (!rows.is_array()) return out;
    for (const Json& row : rows) {
        JobRow job = JobRow::fromJson(row);
        if (!showPreviewJobs && job.jobType == QStringLiteral("deck_preview")) continue;
        out.append(std::move(job));
    }
    return out;
}

QString shortId(const std::optional<QString>& id) {
    if (!id || id->isEmpty()) return QStringLiteral("-");
    if (id->size() <= 10) return *id;
    return id->left(6) + QStringLiteral("...") + id->right(4);
}

QString titleCase(const QString& text) {
    if (text.isEmpty()) return text;
    QStringList pieces = text.split(QLatin1Char(' '));
    for (QString& piece : pieces) {
        if (!piece.isEmpty()) piece[0] = piece[0].toUpper();
    }
    return pieces.join(QLatin1Char(' '));
}

QString formatTimestamp(const std::optional<Timestamp>& time) {
    if (!time) return QStringLiteral("-");
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(time->millis(), Qt::UTC).toLocalTime();
    const auto pad = [](int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    return QString::number(local.date().year()) + QLatin1Char('-') + pad(local.date().month()) + QLatin1Char('-') +
           pad(local.date().day()) + QLatin1Char(' ') + pad(local.time().hour()) + QLatin1Char(':') +
           pad(local.time().minute());
}

QString prettyJson(const std::optional<Json>& record) {
    if (!record || (record->is_object() && record->empty())) return {};
    return QString::fromUtf8(json::dumpPretty(*record));
}

StatusTone statusTone(const QString& status) {
    const QString s = status.toLower();
    if (s == QLatin1String("completed")) return {&AppPalette::teal, 1.0};
    if (s == QLatin1String("failed")) return {&AppPalette::coral, 1.0};
    if (s == QLatin1String("running")) return {&AppPalette::ink, 1.0};
    if (s == QLatin1String("queued")) return {&AppPalette::ink, 0.7};
    return {&AppPalette::ink, 0.5};
}

}  // namespace backend_queue

namespace {

QString rgba(const QColor& c) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

QLabel* statusPill(const QString& status, QWidget* parent) {
    const auto tone = backend_queue::statusTone(status);
    auto* pill = admin_widgets::plainText(new QLabel(backend_queue::titleCase(status), parent));
    pill->setObjectName(QStringLiteral("admin.queue.status"));
    setThemedStyleSheet(pill, [tone](const AppPalette& pal) {
        const QColor color = AppPalette::withOpacity(pal.*(tone.slot), tone.opacity);
        return QStringLiteral("QLabel { color: %1; background: %2; border-radius: 10px; padding: 3px 10px; font-weight: 600; }")
            .arg(rgba(color), rgba(AppPalette::withOpacity(pal.*(tone.slot), 0.12)));
    });
    return pill;
}

QLabel* detailChip(const QString& text, QWidget* parent) {
    auto* chip = admin_widgets::plainText(new QLabel(text, parent));
    chip->setObjectName(QStringLiteral("admin.queue.detail"));
    chip->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setThemedStyleSheet(chip, [=](const AppPalette& pal) {
        return QStringLiteral("QLabel { color: %1; background: %2; border: 1px solid %3; border-radius: 10px; padding: 3px 8px; }")
            .arg(rgba(pal.ink), rgba(pal.surface), rgba(pal.line));
    });
    return chip;
}

QWidget* jsonPanel(const QString& text, QWidget* parent) {
    auto* panel = new QPlainTextEdit(text, parent);
    panel->setObjectName(QStringLiteral("admin.queue.json"));
    panel->setReadOnly(true);
    panel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    panel->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setThemedStyleSheet(panel, [=](const AppPalette& pal) {
        return QStringLiteral("QPlainTextEdit { color: %1; background: %2; border: 1px solid %3; border-radius: 10px; padding: 6px; }")
            .arg(rgba(pal.ink), rgba(pal.canvas), rgba(pal.line));
    });
    // The whole text shows: the panel is as tall as its lines (the page scrolls, not the panel).
    panel->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    const qsizetype lines = text.count(QLatin1Char('\n')) + 1;
    const qint64 height = qint64(QFontMetrics(panel->font()).lineSpacing()) * lines + 24;
    panel->setFixedHeight(int(std::min<qint64>(height, QWIDGETSIZE_MAX)));
    return panel;
}

}  // namespace

BackendQueueSection::BackendQueueSection(AdminContext& context, QWidget* parent) : AdminConsoleSection(context, parent) {
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(10);

    FlowLayout* chipsLayout = nullptr;
    auto* chipsRow = admin_widgets::controlsRow(this, &chipsLayout);
    chipsLayout->setSpacing(8);
    m_chips = new QButtonGroup(this);
    m_chips->setExclusive(true);
    for (const auto filter : backend_queue::filters()) {
        auto* chip = new Chip(backend_queue::filterLabel(filter), Chip::Kind::Choice, chipsRow);
        chip->setCheckable(true);
        chip->setSelectedLook(&AppPalette::canvas, &AppPalette::line);
        chip->setChecked(filter == m_filter);
        chip->setObjectName(QStringLiteral("admin.queue.filter.") + backend_queue::filterLabel(filter));
        chipsLayout->addWidget(chip);
        m_chips->addButton(chip, static_cast<int>(filter));
    }
    connect(m_chips, &QButtonGroup::idClicked, this, [this](int id) { setFilter(static_cast<backend_queue::Filter>(id)); });
    v->addWidget(chipsRow);

    auto* switchRow = new QWidget(this);
    auto* h = new QHBoxLayout(switchRow);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    m_previewSwitch = new ToggleSwitch(switchRow);
    m_previewSwitch->setObjectName(QStringLiteral("admin.queue.previews"));
    connect(m_previewSwitch, &QAbstractButton::toggled, this, [this](bool on) { setShowPreviewJobs(on); });
    h->addWidget(m_previewSwitch);
    h->addWidget(admin_widgets::plainText(new ToneLabel(QStringLiteral("Show preview jobs"), AppTheme::type().bodyMedium, &AppPalette::ink, 1.0, switchRow)));
    h->addStretch(1);
    m_refreshButton = new QToolButton(switchRow);
    m_refreshButton->setObjectName(QStringLiteral("admin.queue.refresh"));
    m_refreshButton->setAutoRaise(true);
    m_refreshButton->setToolTip(QStringLiteral("Refresh jobs"));
    m_refreshButton->setIconSize(QSize(20, 20));
    connect(m_refreshButton, &QToolButton::clicked, this, [this] { detach(loadJobs(false), "job list load"); });
    h->addWidget(m_refreshButton);
    v->addWidget(switchRow);

    m_progress = admin_widgets::thinProgressBar(this);
    v->addWidget(m_progress);
    m_errorLine = admin_widgets::errorLine(this);
    m_errorLine->setObjectName(QStringLiteral("admin.queue.error"));
    v->addWidget(m_errorLine);

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setAttribute(Qt::WA_TranslucentBackground);
    scroll->viewport()->setAutoFillBackground(false);
    m_list = new QWidget;
    m_list->setAttribute(Qt::WA_TranslucentBackground);
    m_list->setObjectName(QStringLiteral("admin.queue.list"));
    m_list->setStyleSheet(QStringLiteral("QWidget#admin\\.queue\\.list { background: transparent; }"));
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setContentsMargins(0, 0, 4, 0);
    m_listLayout->setSpacing(8);
    m_listLayout->addStretch(1);
    scroll->setWidget(m_list);
    m_box = new admin_widgets::ListBox(kCompactHeight, scroll, this);
    m_box->setObjectName(QStringLiteral("admin.queue.box"));
    v->addWidget(m_box);

    // Sections that queue a job of their own reload the list silently; nothing else does.
    connect(&context, &AdminContext::jobQueued, this, [this] { detach(loadJobs(true), "job list load"); });
    connect(&context, &AdminContext::wideChanged, this, [this](bool wide) { m_box->setFixedHeight(wide ? kWideHeight : kCompactHeight); });
    m_box->setFixedHeight(context.isWide() ? kWideHeight : kCompactHeight);
    refresh();
    rebuildList();
}

BackendQueueSection::~BackendQueueSection() { m_lifetime.end(); }

void BackendQueueSection::start() {
    if (context().hasBackend()) detach(loadJobs(false), "job list load");
}

QCoro::Task<> BackendQueueSection::loadJobs(bool silent) {
    // A load asked for while one runs is dropped, not queued; "Refresh jobs" is the answer to a
    // list that went stale meanwhile.
    if (m_loading) co_return;
    auto* client = context().backendClient();
    if (!client) {
        if (!silent) context().showNotConfigured();
        co_return;
    }
    m_loading = true;
    if (!silent) m_error.reset();
    refresh();
    const auto guard = m_lifetime.guard();
    try {
        PostgrestQuery query = client->from(QStringLiteral("generation_jobs"));
        backend_queue::applyQuery(query, m_filter);
        const Json rows = co_await query.execute();
        if (!guard) co_return;
        m_jobs = backend_queue::readRows(rows, m_showPreviewJobs);
        rebuildList();
    } catch (const std::exception& e) {
        if (!guard) co_return;
        m_error = failureMessage(QString::fromUtf8(e.what()));
    }
    m_loading = false;
    refresh();
}

void BackendQueueSection::setFilter(backend_queue::Filter filter) {
    // Pressing the chip already selected changes nothing and loads nothing.
    if (filter == m_filter) return;
    m_filter = filter;
    if (auto* chip = m_chips->button(static_cast<int>(filter))) chip->setChecked(true);
    detach(loadJobs(true), "job list load");
}

void BackendQueueSection::setShowPreviewJobs(bool show) {
    if (m_showPreviewJobs == show) return;
    m_showPreviewJobs = show;
    m_previewSwitch->setChecked(show);
    detach(loadJobs(true), "job list load");
}

void BackendQueueSection::setJobs(QList<backend_queue::JobRow> jobs) {
    m_jobs = std::move(jobs);
    rebuildList();
    refresh();
}

QString BackendQueueSection::placeholderText() const { return m_box->placeholder(); }

QList<QWidget*> BackendQueueSection::tiles() const {
    QList<QWidget*> out;
    for (int i = 0; i < m_listLayout->count(); ++i) {
        if (auto* w = m_listLayout->itemAt(i)->widget()) out << w;
    }
    return out;
}

void BackendQueueSection::refresh() {
    m_progress->setVisible(m_loading);
    m_refreshButton->setEnabled(!m_loading);
    setThemedIcon(m_refreshButton, [name = m_loading ? QStringLiteral("sync") : QStringLiteral("refresh")](const AppPalette& pal) {
        return Icons::icon(name, pal.ink, 20);
    });
    admin_widgets::setErrorText(m_errorLine, m_error);
    if (m_jobs.isEmpty()) {
        m_box->setPlaceholder(m_loading ? QStringLiteral("Loading jobs...") : QStringLiteral("No jobs found."));
    } else {
        m_box->setPlaceholder(std::nullopt);
    }
}

void BackendQueueSection::rebuildList() {
    while (m_listLayout->count() > 1) {
        auto* item = m_listLayout->takeAt(0);
        if (auto* w = item->widget()) w->deleteLater();
        delete item;
    }
    int index = 0;
    for (const auto& job : m_jobs) m_listLayout->insertWidget(index++, buildTile(job));
}

QWidget* BackendQueueSection::buildTile(const backend_queue::JobRow& job) {
    auto* tile = new QFrame(m_list);
    tile->setObjectName(QStringLiteral("admin.queue.tile"));
    setThemedStyleSheet(tile, [=](const AppPalette& pal) {
        return QStringLiteral("QFrame#admin\\.queue\\.tile { border: 1px solid %1; border-radius: 14px; background: %2; }")
            .arg(rgba(pal.line), rgba(pal.surface));
    });
    auto* v = new QVBoxLayout(tile);
    v->setContentsMargins(12, 10, 12, 10);
    v->setSpacing(8);

    auto* header = new QToolButton(tile);
    header->setObjectName(QStringLiteral("admin.queue.tileHeader"));
    header->setAutoRaise(true);
    header->setCheckable(true);
    header->setCursor(Qt::PointingHandCursor);
    header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    header->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    auto* hh = new QHBoxLayout(header);
    hh->setContentsMargins(0, 0, 0, 0);
    hh->setSpacing(8);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = admin_widgets::plainText(new ToneLabel(job.title(), AppTheme::type().bodyLarge.withWeight(700), &AppPalette::ink, 1.0, header));
    title->setObjectName(QStringLiteral("admin.queue.title"));
    title->setWordWrap(true);
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(title);
    auto* subtitle = admin_widgets::plainText(new ToneLabel(job.subtitle(), AppTheme::type().bodySmall, &AppPalette::ink, 0.6, header));
    subtitle->setObjectName(QStringLiteral("admin.queue.subtitle"));
    subtitle->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(subtitle);
    if (const auto message = job.progressMessage(); message && !message->isEmpty()) {
        auto* line = admin_widgets::plainText(new ToneLabel(*message, AppTheme::type().bodySmall.withWeight(600), &AppPalette::ink, 1.0, header));
        line->setObjectName(QStringLiteral("admin.queue.message"));
        line->setWordWrap(true);
        line->setAttribute(Qt::WA_TransparentForMouseEvents);
        texts->addWidget(line);
    }
    hh->addLayout(texts, 1);
    auto* pill = statusPill(job.status, header);
    pill->setAttribute(Qt::WA_TransparentForMouseEvents);
    hh->addWidget(pill, 0, Qt::AlignTop);
    header->setMinimumHeight(hh->sizeHint().height());
    v->addWidget(header);

    const auto row = job;
    connect(header, &QToolButton::toggled, tile, [this, tile, v, row](bool open) {
        auto* body = tile->findChild<QWidget*>(QStringLiteral("admin.queue.body"), Qt::FindDirectChildrenOnly);
        if (!body && open) {
            body = buildTileBody(row, tile);
            v->addWidget(body);
        }
        if (body) body->setVisible(open);
    });
    return tile;
}

QWidget* BackendQueueSection::buildTileBody(const backend_queue::JobRow& job, QWidget* parent) {
    auto* body = new QWidget(parent);
    body->setObjectName(QStringLiteral("admin.queue.body"));
    auto* v = new QVBoxLayout(body);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(8);
    FlowLayout* chips = nullptr;
    auto* row = admin_widgets::controlsRow(body, &chips);
    chips->setSpacing(8);
    chips->addWidget(detailChip(QStringLiteral("Type: ") + job.jobTypeLabel(), row));
    chips->addWidget(detailChip(QStringLiteral("User: ") + job.userIdLabel(), row));
    if (job.deckId) chips->addWidget(detailChip(QStringLiteral("Deck: ") + job.deckIdLabel(), row));
    chips->addWidget(detailChip(QStringLiteral("Created: ") + backend_queue::formatTimestamp(job.createdAt), row));
    chips->addWidget(detailChip(QStringLiteral("Updated: ") + backend_queue::formatTimestamp(job.updatedAt), row));
    v->addWidget(row);
    if (job.error && !job.error->isEmpty()) {
        auto* error = admin_widgets::plainText(new ToneLabel(QStringLiteral("Error: ") + *job.error, AppTheme::type().bodySmall, &AppPalette::coral, 1.0, body));
        error->setObjectName(QStringLiteral("admin.queue.jobError"));
        error->setWordWrap(true);
        v->addWidget(error);
    }
    const auto addPanel = [&](const QString& label, const std::optional<Json>& record, const char* name) {
        const QString text = backend_queue::prettyJson(record);
        if (text.isEmpty()) return;
        auto* heading = admin_widgets::plainText(new ToneLabel(label, AppTheme::type().labelMedium.withWeight(700), &AppPalette::ink, 0.8, body));
        heading->setObjectName(QString::fromLatin1(name));
        v->addWidget(heading);
        v->addWidget(jsonPanel(text, body));
    };
    addPanel(QStringLiteral("Request"), job.request, "admin.queue.requestLabel");
    addPanel(QStringLiteral("Progress"), job.progress, "admin.queue.progressLabel");
    return body;
}
