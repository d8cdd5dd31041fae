/*
 * Builds the run machinery for one console context and wires it together. The services are filled
 * from the context, the queue works on the services, and the catalogue run works on the queue;
 * messages and the running state flow back to the context through signals. That chain fixes the
 * order of construction and, reversed, of destruction.
 */
#include "screens/admin/admin_runs.h"

#include "screens/admin/admin_context.h"
#include "screens/admin/deck_catalog.h"
#include "services/preset_catalog.h"

AdminRuns& AdminRuns::of(AdminContext& context) {
    // Only direct children are searched, which is where the constructor puts the object by taking
    // the context as its parent. The context therefore owns it, and callers must not delete it.
    if (auto* existing = context.findChild<AdminRuns*>(QString(), Qt::FindDirectChildrenOnly)) return *existing;
    return *new AdminRuns(context);
}

// Returns a snapshot: later changes in the console do not alter a value already handed out.
AdminGenerationDefaults AdminRuns::defaultsOf(AdminContext& context) {
    const admin_rules::GenerationDefaults& d = context.generationDefaults();
    AdminGenerationDefaults defaults;
    defaults.generateImages = d.generateImages;
    defaults.generateAudio = d.generateAudio;
    defaults.batchImageMode = d.batchImageMode;
    defaults.batchGridSize = d.batchGridSize;
    defaults.batchCount = d.batchCount;
    defaults.cardCount = d.cardCount;
    defaults.selectedPresetId = context.presetSelection().presetId;
    defaults.selectedStyleId = context.presetSelection().styleId;
    defaults.categoryBase = context.categoryBase();
    return defaults;
}

AdminRuns::AdminRuns(AdminContext& context) : QObject(&context) {
    LiveAdminRunServices::Parts parts;
    parts.decks = context.deckService();
    parts.jobs = context.jobService();
    parts.openAi = &context.openAi();
    parts.auth = context.auth();
    parts.analytics = context.analytics();
    parts.client = context.backendClient();
    m_services = std::make_unique<LiveAdminRunServices>(parts);

    AdminContext* ctx = &context;
    RunProgressQueue::Console console;
    // These callbacks read the context when called, not now, so a change of preset, catalogue or
    // topic plan after this point still counts.
    console.defaults = [ctx] { return defaultsOf(*ctx); };
    console.presets = [] { return PresetCatalog::instance().current(); };
    console.catalogLookup = [ctx] { return ctx->catalog().lookup(); };
    console.topicPlan = [ctx] { return ctx->parseTopicEntries(); };
    m_queue = new RunProgressQueue(*m_services, context.appState(), console, this);
    m_catalogRun = new CatalogGenerationRun(*m_queue, [ctx] { return ctx->useBackendGeneration(); }, this);

    // Keeps the context's run flag in step with the queue, whichever section started the work.
    connect(m_queue, &RunProgressQueue::changed, this, [this, ctx] { ctx->setCatalogRunActive(m_queue->runActive()); });
    connect(m_queue, &RunProgressQueue::message, this, [ctx](const QString& text) { ctx->showMessage(text); });
    connect(m_catalogRun, &CatalogGenerationRun::message, this, [ctx](const QString& text) { ctx->showMessage(text); });
}

AdminRuns::~AdminRuns() {
    // The queue and the run use the services; they go first.
    delete m_catalogRun;
    // Left to QObject, the children would be deleted only after the members, when m_services is
    // already gone. Deleting them here also removes them from the child list, so they are not
    // deleted twice.
    delete m_queue;
}
