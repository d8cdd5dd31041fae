/*
 * Wires the Admin AI card together from a planner, an executor and a panel that share the one
 * AdminAiState held by the section. The planner puts its plan in that state, the executor works on
 * it, and the panel is given both along with the state. The three reach the console through
 * callbacks that ask the AdminContext at the moment of the call, so a preset or backend switch
 * changed after construction is seen without rewiring. The panel takes the other two by reference
 * and is therefore made last.
 */
#include "screens/admin/admin_ai_section.h"

#include "screens/admin/admin_ai_executor.h"
#include "screens/admin/admin_ai_panel.h"
#include "screens/admin/admin_runs.h"
#include "screens/admin/deck_catalog.h"
#include "services/api_config.h"
#include "services/preset_catalog.h"

#include <QVBoxLayout>

AdminAiSection::AdminAiSection(AdminContext& context, QWidget* parent) : AdminConsoleSection(context, parent) {
    AdminContext* ctx = &context;
    AdminRuns& runs = AdminRuns::of(context);

    AdminAiPlanner::Console plannerConsole;
    plannerConsole.catalogDecks = [ctx] { return ctx->catalog().decks(); };
    plannerConsole.catalogLoading = [ctx] { return ctx->catalog().isLoading(); };
    plannerConsole.loadCatalog = [ctx] { return ctx->catalog().load(); };
    plannerConsole.presets = [] { return PresetCatalog::instance().current(); };
    plannerConsole.selectedPresetId = [ctx] { return ctx->presetSelection().presetId; };
    // An absent key and an empty one both count as no key.
    plannerConsole.hasOpenAiKey = [] { return !ApiConfig::openAiKey().value_or(QString()).isEmpty(); };
    m_planner = new AdminAiPlanner(m_state, runs.services(), plannerConsole, this);

    AdminAiExecutor::Console executorConsole;
    executorConsole.countNewTopicEntries = [ctx](const QList<TopicPlanEntry>& entries) { return ctx->countNewTopicEntries(entries); };
    executorConsole.appendTopicEntries = [ctx](const QList<TopicPlanEntry>& entries) { return ctx->appendTopicEntries(entries); };
    executorConsole.useBackend = [ctx] { return ctx->useBackendGeneration(); };
    // The host is looked up for each dialog because it may be set after construction or already be
    // gone; the section's own window then stands in.
    executorConsole.dialogParent = [this, ctx]() -> QWidget* { return ctx->host() ? ctx->host() : window(); };
    m_executor = new AdminAiExecutor(m_state, context.catalog(), runs.queue(), runs.catalogRun(), executorConsole, this);

    AdminAiPanel::Console panelConsole;
    panelConsole.useBackend = [ctx] { return ctx->useBackendGeneration(); };
    panelConsole.setUseBackend = [ctx](bool on) { ctx->setUseBackendGeneration(on); };
    panelConsole.backendConfigured = [ctx] { return ctx->hasBackend(); };
    m_panel = new AdminAiPanel(m_state, *m_planner, *m_executor, panelConsole, this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_panel);

    connect(m_planner, &AdminAiPlanner::message, this, [ctx](const QString& text) { ctx->showMessage(text); });
    connect(m_executor, &AdminAiExecutor::message, this, [ctx](const QString& text) { ctx->showMessage(text); });
    // With the panel as receiver, Qt drops this connection when the panel is destroyed.
    connect(ctx, &AdminContext::changed, m_panel, &AdminAiPanel::refresh);
}

AdminAiSection::~AdminAiSection() = default;
