/*
 * Keeps the state and services that the console's sections share, and tells them through signals
 * when something changed. Sections write through the setters; the plain ones compare first and
 * emit only on a real difference, so a listener that writes the same value back starts no loop.
 * The preset selection and the shared configuration values also follow their stores, through
 * handlers connected in the constructor. Two unsaved flags guard the owner's typed cover style and
 * advisor limit against those refills until a save or a discard clears them.
 */
#include "screens/admin/admin_context.h"

#include "platform/http_client.h"
#include "screens/admin/admin_rules.h"
#include "screens/admin/app_config_section.h"
#include "screens/admin/deck_catalog.h"
#include "screens/admin/language_operations.h"
#include "services/api_config.h"
#include "services/app_config_store.h"
#include "services/analytics/analytics_query_service.h"
#include "services/deck_feedback_services.h"
#include "services/generation_job_service.h"
#include "services/grammar_support_service.h"
#include "services/openai_service.h"
#include "services/preset_catalog.h"
#include "services/supabase_admin_service.h"
#include "services/supabase_deck_service.h"
#include "services/supabase_worker_service.h"
#include "services/topic_policy_service.h"
#include "screens/admin/topic_policy_section.h"
#include "shell/home_shell.h"
#include "state/auth_controller.h"
#include "uikit/snackbar_host.h"
#include "utils/category_path.h"

#include <stdexcept>

AdminContext::AdminContext(AuthController* auth, AppState* appState, AnalyticsController* analytics, Options options,
                           QObject* parent)
    : QObject(parent), m_auth(auth), m_appState(appState), m_analytics(analytics), m_backend(options.backend),
      m_defaults(admin_rules::configuredGenerationDefaults()), m_useBackendGeneration(options.backend != nullptr) {
    // Without a backend all eight service pointers stay null, and that null is what
    // reportIfMissing() tests before a section's action goes on.
    if (m_backend) {
        m_deckService = std::make_unique<SupabaseDeckService>(m_backend);
        m_workerService = std::make_unique<SupabaseWorkerService>(m_backend);
        m_adminService = std::make_unique<SupabaseAdminService>(m_backend);
        m_reportService = std::make_unique<DeckReportService>(*m_backend);
        m_grammarService = std::make_unique<GrammarSupportService>(m_backend);
        m_topicPolicyService = std::make_unique<TopicPolicyService>(m_backend);
        m_analyticsService = std::make_unique<AnalyticsQueryService>(m_backend);
        m_jobService = std::make_unique<GenerationJobService>(m_backend);
    }
    // The catalogue is made with or without a backend. This has to follow the block above, since
    // the default catalogue backend is built over the deck service, which is null when none is
    // configured.
    auto catalogBackend = options.catalogBackend ? options.catalogBackend : DeckCatalogBackend::over(m_deckService.get());
    m_catalog = new DeckCatalog(std::move(catalogBackend), appState, this);
    connect(m_catalog, &DeckCatalog::changed, this, &AdminContext::changed);

    // The selection starts empty and is resolved each time the catalogue reports a list; until
    // then a run takes the catalogue's first preset and that preset's first style.
    auto& presets = PresetCatalog::instance();
    connect(&presets.presets(), &ObservableSignal::changed, this, &AdminContext::handlePresetUpdate);

    // The values shared by the configuration form, the cover block and the topic advisor follow
    // the stored settings from now on, not only once the form is made: a block shown before the
    // settings load would otherwise show (and save) the defaults.
    connect(&AppConfigStore::instance().overrides(), &ObservableSignal::changed, this, &AdminContext::handleStoredConfig);
    // The connection reports only later changes, so the values already stored are read once here.
    handleStoredConfig();
}

// Left to its QObject parent, the catalogue would be deleted only after the unique_ptr services
// had gone. Deleting a child by hand also takes it off the parent's list, so it is not deleted
// twice.
AdminContext::~AdminContext() {
    m_lifetime.end();
    // The catalogue's coroutines hold the services through its backend; it goes first.
    delete m_catalog;
}

// The flag is set before the comparison, so typing a text equal to the current one still marks it
// as unsaved. The typed signal goes out even then, and after sharedConfigChanged, when the new
// text is already in place.
void AdminContext::setCoverStylePrompt(const QString& text, bool typed) {
    if (typed) m_coverStyleUnsaved = true;
    if (text != m_coverStylePrompt) {
        m_coverStylePrompt = text;
        emit sharedConfigChanged();
    }
    if (typed) emit coverStylePromptTyped();
}

void AdminContext::setTopicAdvisorLimitText(const QString& text, bool typed) {
    if (typed) m_topicAdvisorLimitUnsaved = true;
    if (text == m_topicAdvisorLimitText) return;
    m_topicAdvisorLimitText = text;
    emit sharedConfigChanged();
}

// The comparison depends on order: the same titles in another sequence count as a change.
void AdminContext::setTopicAdvisorDismissed(const QStringList& titles) {
    if (titles == m_topicAdvisorDismissed) return;
    m_topicAdvisorDismissed = titles;
    emit sharedConfigChanged();
}

// Discarding clears both flags first, so both guards below let the stored values in. With a typed
// limit of "12" and a stored "8", a plain fill keeps "12" and a discarding one brings back "8".
// The dismissed titles have no flag and are replaced either way.
void AdminContext::fillSharedConfig(const app_config_form::Values& values, bool discard) {
    using app_config_form::Text;
    if (discard) m_coverStyleUnsaved = m_topicAdvisorLimitUnsaved = false;
    if (!m_coverStyleUnsaved) setCoverStylePrompt(values[Text::coverStylePrompt], false);
    if (!m_topicAdvisorLimitUnsaved) setTopicAdvisorLimitText(values[Text::topicLimit]);
    setTopicAdvisorDismissed(values.dismissed);
}

// A typed advisor limit keeps its flag, because this save covered the cover style only.
void AdminContext::markConfigFormSaved() {
    m_coverStyleUnsaved = false;
    emit configFormSaved();
}

// The flag falls only if the saved text is still the current one. If "12" was saved but the owner
// has since typed "15", the limit stays unsaved and the next fill leaves it alone.
void AdminContext::markTopicAdvisorLimitSaved(const QString& text) {
    if (text == m_topicAdvisorLimitText) m_topicAdvisorLimitUnsaved = false;
}

void AdminContext::markSharedConfigSaved() { m_coverStyleUnsaved = m_topicAdvisorLimitUnsaved = false; }

void AdminContext::setConfigForm(AppConfigSection* form) { m_configForm = form; }

// A form with unsaved edits blocks the whole refill, dismissed titles included. With no form, or
// one already destroyed, the fill runs and the two flags alone protect what was typed.
void AdminContext::handleStoredConfig() {
    if (m_configForm && m_configForm->isDirty()) return;
    fillSharedConfig(app_config_form::fill(AppConfigStore::instance().overrides().value()), false);
}

bool AdminContext::isOwnerView(const AuthController& auth) { return HomeShell::isOwnerView(auth); }

bool AdminContext::isOwnerView() const { return m_auth && isOwnerView(*m_auth); }

std::optional<QString> AdminContext::userId() const {
    if (!m_auth || !m_auth->user()) return std::nullopt;
    return m_auth->user()->id;
}

HttpClient& AdminContext::httpClient() {
    if (!m_http) m_http = std::make_unique<HttpClient>();
    return *m_http;
}

// The service is built on httpClient(), which creates the HTTP client if needed. m_http is
// declared before m_openAi, so on destruction the service goes before the client it uses.
OpenAiService& AdminContext::openAi() {
    if (!m_openAi) m_openAi = std::make_unique<OpenAiService>(httpClient());
    return *m_openAi;
}

// As this is a coroutine, the exception is kept in the task and reaches the caller at co_await,
// not at the call.
QCoro::Task<QStringList> AdminContext::fetchLanguageMasterTopics() {
    if (!m_backend) throw std::runtime_error(admin_rules::kNotConfigured.toStdString());
    co_return co_await language_operations::fetchLanguageMasterTopics(m_backend, ApiConfig::supabaseDecksTable());
}

void AdminContext::setUseBackendGeneration(bool on) {
    if (m_useBackendGeneration == on) return;
    m_useBackendGeneration = on;
    emit changed();
}

void AdminContext::setPresetSelection(admin_rules::PresetSelection selection) {
    if (m_presetSelection == selection) return;
    m_presetSelection = std::move(selection);
    emit changed();
}

void AdminContext::setTopicPlanText(const QString& text) {
    if (m_topicPlanText == text) return;
    m_topicPlanText = text;
    emit changed();
}

void AdminContext::setCategoryBase(const QString& text) {
    if (m_categoryBase == text) return;
    m_categoryBase = text;
    emit changed();
}

QString AdminContext::fallbackCategory() const { return CategoryPath::normalize(m_categoryBase); }

// Only an absent fallback is replaced by the normalised category base; one that is given but empty
// is passed on as it is.
QList<TopicPlanEntry> AdminContext::parseTopicEntries(const std::optional<QString>& categoryFallback) const {
    return topic_entry_format::parseTopicEntries(m_topicPlanText, categoryFallback.value_or(fallbackCategory()));
}

// The text is replaced through setTopicPlanText(), so listeners hear of the new entries; when
// nothing is added, the plan stays untouched and silent.
bool AdminContext::appendTopicEntries(const QList<TopicPlanEntry>& entries) {
    const auto result = topic_entry_format::appendTopicEntries(m_topicPlanText, entries, fallbackCategory());
    if (result.added == 0) return false;
    setTopicPlanText(result.text);
    return true;
}

// Uses the same plan text and fallback category as appendTopicEntries(), so a count shown
// beforehand refers to the same comparison.
int AdminContext::countNewTopicEntries(const QList<TopicPlanEntry>& entries) const {
    return topic_entry_format::countNewTopicEntries(m_topicPlanText, entries, fallbackCategory());
}

void AdminContext::setCatalogRunActive(bool active) {
    if (m_catalogRunActive == active) return;
    m_catalogRunActive = active;
    emit changed();
}

void AdminContext::setWide(bool wide) {
    if (m_wide == wide) return;
    m_wide = wide;
    emit wideChanged(wide);
}

// The message is dropped when no snackbar host is found for the page.
void AdminContext::showMessage(const QString& text) {
    if (auto* host = SnackbarHost::of(m_host)) host->showMessage(text);
}

void AdminContext::showNotConfigured() { showMessage(admin_rules::kNotConfigured); }

// setPresetSelection() is silent when the selection survives the new list, so the second signal is
// what announces the list itself. Listeners hear changed() twice when the selection moves as well.
void AdminContext::handlePresetUpdate() {
    setPresetSelection(admin_rules::resolvePresetSelection(PresetCatalog::instance().current(), m_presetSelection));
    emit changed();
}

void AdminContext::setTopicPolicy(TopicPolicySection* section) { m_topicPolicy = section; }

TopicPolicySection* AdminContext::topicPolicy() const { return m_topicPolicy; }
