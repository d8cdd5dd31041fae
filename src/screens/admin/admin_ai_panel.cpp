#include "screens/admin/admin_ai_panel.h"

#include "screens/admin/admin_ai_executor.h"
#include "screens/admin/admin_widgets.h"
#include "theme/app_theme.h"
#include "uikit/card.h"
#include "uikit/flow_layout.h"
#include "uikit/theme_applier.h"
#include "uikit/toggle_switch.h"
#include "uikit/tone_label.h"
#include "widgets/section_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// A read-only detail chip: one text on the surface with a hairline border.
QLabel* detailChip(const QString& text, QWidget* parent) {
    auto* chip = admin_widgets::plainText(new QLabel(text, parent));
    chip->setObjectName(QStringLiteral("adminAi.chip"));
    setThemedStyleSheet(chip, [=](const AppPalette& pal) {
        return QStringLiteral("QLabel { background: %1; border: 1px solid %2; border-radius: 12px; padding: 4px 10px; }")
            .arg(pal.surface.name(QColor::HexArgb), pal.line.name(QColor::HexArgb));
    });
    return chip;
}

}  // namespace

AdminAiPanel::AdminAiPanel(AdminAiState& state, AdminAiPlanner& planner, AdminAiExecutor& executor, Console console,
                           QWidget* parent)
    : QWidget(parent), m_state(state), m_planner(planner), m_executor(executor), m_console(std::move(console)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    // The console's labelled field, at its usual width, two to four lines high.
    admin_widgets::FieldOptions taskOptions;
    taskOptions.hint = QStringLiteral("Delete all Chemistry decks");
    taskOptions.minLines = 2;
    taskOptions.maxLines = 4;
    column->addWidget(admin_widgets::configTextField(QStringLiteral("Admin task"), taskOptions, this, nullptr, &m_task));
    m_task->setObjectName(QStringLiteral("adminAi.task"));

    m_backend = new ToggleSwitch(this);
    m_backend->setObjectName(QStringLiteral("adminAi.backendSwitch"));
    auto* backendFrame = new Card(this);
    backendFrame->setBorder(true);
    backendFrame->setRadius(16);
    auto* backendLayout = new QVBoxLayout(backendFrame);
    backendLayout->setContentsMargins(12, 8, 12, 8);
    auto* backendRow = new IconRow(IconRow::Kind::Setting, QStringLiteral("cloud"), QStringLiteral("Run on backend worker"),
                                   QStringLiteral("Queue jobs to run in the background."), m_backend, backendFrame);
    backendRow->setObjectName(QStringLiteral("adminAi.backendRow"));
    backendLayout->addWidget(backendRow);
    column->addWidget(backendFrame);
    connect(m_backend, &ToggleSwitch::toggled, this, [this](bool on) {
        if (m_console.setUseBackend && m_console.useBackend && m_console.useBackend() != on) m_console.setUseBackend(on);
    });

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(12);
    m_draft = new BusyButton(QStringLiteral("Draft command"), QStringLiteral("auto_awesome"), QStringLiteral("Working..."),
                             ButtonVariant::kFilled, this);
    m_draft->setObjectName(QStringLiteral("adminAi.draft"));
    m_draft->setBusyIcon(QStringLiteral("sync"));
    m_clear = themedButton(QStringLiteral("Clear"), ButtonVariant::kOutlined, QStringLiteral("adminAi.clear"), {}, this);
    buttons->addWidget(m_draft);
    buttons->addWidget(m_clear);
    buttons->addStretch(1);
    column->addLayout(buttons);
    connect(m_draft, &QPushButton::clicked, this, [this] { detach(m_planner.plan(m_task->toPlainText()), "admin planning"); });
    connect(m_clear, &QPushButton::clicked, this, [this] {
        m_task->clear();
        m_planner.clear();
    });

    m_planning = admin_widgets::thinProgressBar(this);
    column->addWidget(m_planning);

    m_error = admin_widgets::errorLine(this);
    m_error->setObjectName(QStringLiteral("adminAi.error"));
    column->addWidget(m_error);

    m_planCard = new Card(this);
    m_planCard->setObjectName(QStringLiteral("adminAi.planCard"));
    m_planCard->setBorder(true);
    m_planCard->setRadius(18);
    auto* card = new QVBoxLayout(m_planCard);
    card->setContentsMargins(16, 14, 16, 14);
    card->setSpacing(10);
    m_summary = admin_widgets::plainText(new ToneLabel(QString(), AppTheme::type().titleSmall.withWeight(600), &AppPalette::ink, 1.0, m_planCard));
    m_summary->setWordWrap(true);
    m_approval = admin_widgets::plainText(new ToneLabel(QStringLiteral("Approval required before execution."), AppTheme::type().bodySmall, &AppPalette::ink,
                               0.6, m_planCard));
    m_chips = new QWidget(m_planCard);
    m_chipLayout = new FlowLayout(m_chips, 8, 8);
    m_chipLayout->setContentsMargins(0, 0, 0, 0);
    m_mismatches = new QWidget(m_planCard);
    m_mismatchLayout = new QVBoxLayout(m_mismatches);
    m_mismatchLayout->setContentsMargins(0, 0, 0, 0);
    m_mismatchLayout->setSpacing(8);
    m_sample = admin_widgets::plainText(new ToneLabel(QString(), AppTheme::type().bodySmall, &AppPalette::ink, 0.6, m_planCard));
    m_sample->setWordWrap(true);
    m_runBar = new QProgressBar(m_planCard);
    m_runBar->setTextVisible(false);
    m_runBar->setFixedHeight(4);
    m_runBar->setRange(0, 1000);
    m_runLine = admin_widgets::plainText(new ToneLabel(QString(), AppTheme::type().bodySmall, &AppPalette::ink, 0.6, m_planCard));
    m_approve = themedButton(QStringLiteral("Approve && run"), ButtonVariant::kFilled, QStringLiteral("adminAi.approve"),
                             QStringLiteral("play_arrow"), m_planCard);
    connect(m_approve, &QPushButton::clicked, this, [this] { detach(m_executor.execute(), "admin plan"); });
    for (QWidget* w : std::initializer_list<QWidget*>{m_summary, m_approval, m_chips, m_mismatches, m_sample, m_runBar, m_runLine}) {
        card->addWidget(w);
    }
    card->addWidget(m_approve, 0, Qt::AlignLeft);
    column->addWidget(m_planCard);

    connect(&m_planner, &AdminAiPlanner::changed, this, &AdminAiPanel::refresh);
    connect(&m_executor, &AdminAiExecutor::changed, this, &AdminAiPanel::refresh);
    refresh();
}

AdminAiPanel::~AdminAiPanel() { m_lifetime.end(); }

QStringList AdminAiPanel::chipTexts() const {
    QStringList texts;
    for (int i = 0; i < m_chipLayout->count(); ++i) {
        if (auto* chip = qobject_cast<QLabel*>(m_chipLayout->itemAt(i)->widget())) texts.append(chip->text());
    }
    return texts;
}

void AdminAiPanel::refresh() {
    const bool busy = m_state.loading || m_state.executing;
    const bool backendConfigured = m_console.backendConfigured && m_console.backendConfigured();
    {
        const QSignalBlocker block(m_backend);
        m_backend->setChecked(m_console.useBackend && m_console.useBackend());
    }
    m_backend->setEnabled(!m_state.executing && backendConfigured);
    m_draft->setBusy(m_state.loading);
    m_draft->setAvailable(!m_state.executing);
    m_clear->setEnabled(!busy);
    m_planning->setVisible(m_state.loading);
    admin_widgets::setErrorText(m_error, m_state.error);
    m_planCard->setVisible(m_state.plan.has_value());
    if (m_state.plan) rebuildPlanCard();
}

void AdminAiPanel::rebuildPlanCard() {
    const AdminAiPlan& plan = *m_state.plan;
    m_summary->setText(plan.command.summary);
    m_approval->setVisible(plan.command.requiresApproval);

    const QStringList chips = adminplanner::detailChips(plan, m_state);
    if (chips != chipTexts()) {
        while (QLayoutItem* item = m_chipLayout->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (const QString& text : chips) m_chipLayout->addWidget(detailChip(text, m_chips));
    }

    while (QLayoutItem* item = m_mismatchLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const bool showMismatches = m_state.regenerationReady && !m_state.mismatches.isEmpty();
    m_mismatches->setVisible(showMismatches);
    const QString sample = adminplanner::sampleTargets(plan);
    if (showMismatches) {
        m_mismatchLayout->addWidget(admin_widgets::plainText(new ToneLabel(QStringLiteral("Mismatches"), AppTheme::type().titleSmall.withWeight(600),
                                                  &AppPalette::ink, 1.0, m_mismatches)));
        for (const AdminAiAuditMismatch& mismatch : m_state.mismatches.mid(0, 5)) m_mismatchLayout->addWidget(mismatchRow(mismatch));
        if (m_state.mismatches.size() > 5) {
            m_mismatchLayout->addWidget(admin_widgets::plainText(new ToneLabel(QStringLiteral("+%1 more mismatches").arg(m_state.mismatches.size() - 5),
                                                      AppTheme::type().bodySmall, &AppPalette::ink, 0.6, m_mismatches)));
        }
        m_sample->hide();
    } else {
        m_sample->setText(QStringLiteral("Sample targets: ") + sample);
        m_sample->setVisible(!sample.isEmpty());
    }

    const qint64 count = adminplanner::planCount(plan, m_state);
    m_runBar->setVisible(m_state.executing);
    m_runLine->setVisible(m_state.executing);
    m_runBar->setValue(count > 0 ? int(std::min<qint64>(1000, m_state.progress * 1000 / count)) : 0);
    m_runLine->setText(adminplanner::progressLine(plan, m_state));
    m_approve->setVisible(!m_state.executing);
    m_approve->setText(m_state.regenerationReady ? QStringLiteral("Approve regeneration") : QStringLiteral("Approve && run"));
}

QWidget* AdminAiPanel::mismatchRow(const AdminAiAuditMismatch& mismatch) {
    auto* row = new Card(m_mismatches);
    row->setBorder(true);
    row->setRadius(14);
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(4);
    auto* title = admin_widgets::plainText(new ToneLabel(adminplanner::mismatchTitle(mismatch), AppTheme::type().bodyMedium.withWeight(600), &AppPalette::ink, 1.0, row));
    title->setWordWrap(true);
    layout->addWidget(title);
    layout->addWidget(admin_widgets::plainText(new ToneLabel(adminplanner::mismatchPlace(mismatch), AppTheme::type().bodySmall, &AppPalette::ink, 0.6, row)));
    if (!mismatch.reason.trimmed().isEmpty()) {
        auto* reason = admin_widgets::plainText(new ToneLabel(mismatch.reason.trimmed(), AppTheme::type().bodySmall, &AppPalette::ink, 0.85, row));
        reason->setWordWrap(true);
        layout->addWidget(reason);
    }
    if (mismatch.confidence > 0) {
        layout->addWidget(admin_widgets::plainText(new ToneLabel(QStringLiteral("Confidence: ") + QString::number(mismatch.confidence, 'f', 2),
                                        AppTheme::type().bodySmall, &AppPalette::ink, 0.6, row)));
    }
    return row;
}
