#pragma once
// What the sections of the administration console share: the application objects (sign-in, app
// state, analytics), the backend services (created only when the backend is configured), the
// console's own HTTP client and OpenAI client, the catalogue view, the generation defaults and the
// run switches, the topic plan text, the width class and the one way to show a message.
//
// The owner gate here is a convenience for the screen: every write a section makes is refused by
// the backend for anyone but an owner. Sections keep their own fields, busy flags and errors; what
// more than one section reads lives here. Add members; do not rename or remove them.

#include "platform/async.h"
#include "screens/admin/admin_rules.h"
#include "screens/admin/topic_entry_format.h"

#include <QObject>
#include <QStringList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class AnalyticsController;
class AnalyticsQueryService;
class AppConfigSection;
class AppState;
class AuthController;
class DeckCatalog;
class DeckCatalogBackend;
class DeckReportService;
class GenerationJobService;
class GrammarSupportService;
class HttpClient;
class OpenAiService;
class SupabaseAdminService;
class SupabaseClient;
class SupabaseDeckService;
class SupabaseWorkerService;
class TopicPolicyService;
class TopicPolicySection;
namespace app_config_form {
struct Values;
}

class AdminContext final : public QObject {
    Q_OBJECT

public:
    struct Options {
        // None: the backend is not configured and no backend service exists.
        SupabaseClient* backend = nullptr;
        // Tests answer the catalogue requests; by default they go to the deck service.
        std::shared_ptr<DeckCatalogBackend> catalogBackend;
    };

    AdminContext(AuthController* auth, AppState* appState, AnalyticsController* analytics, Options options,
                 QObject* parent = nullptr);
    ~AdminContext() override;

    AuthController* auth() const { return m_auth; }
    AppState* appState() const { return m_appState; }
    // None where no analytics is wired in.
    AnalyticsController* analytics() const { return m_analytics; }

    // An owner who is not viewing the application as a free user.
    bool isOwnerView() const;
    static bool isOwnerView(const AuthController& auth);
    // The signed-in user's id, none when nobody is signed in.
    std::optional<QString> userId() const;

    bool hasBackend() const { return m_backend != nullptr; }
    SupabaseClient* backendClient() const { return m_backend; }
    // Each is none without a configured backend.
    SupabaseDeckService* deckService() const { return m_deckService.get(); }
    SupabaseWorkerService* workerService() const { return m_workerService.get(); }
    SupabaseAdminService* adminService() const { return m_adminService.get(); }
    DeckReportService* reportService() const { return m_reportService.get(); }
    GrammarSupportService* grammarService() const { return m_grammarService.get(); }
    TopicPolicyService* topicPolicyService() const { return m_topicPolicyService.get(); }
    AnalyticsQueryService* analyticsService() const { return m_analyticsService.get(); }
    GenerationJobService* jobService() const { return m_jobService.get(); }

    // The console's own HTTP client and the OpenAI client on it, made on first use.
    HttpClient& httpClient();
    OpenAiService& openAi();

    DeckCatalog& catalog() const { return *m_catalog; }
    // The distinct topics of the language decks and their masters, sorted ignoring case. Fails
    // with "Supabase is not configured." without a backend, and as the backend fails.
    QCoro::Task<QStringList> fetchLanguageMasterTopics();

    // Defaults for new run tasks and deck expansions, read from the configuration at start.
    admin_rules::GenerationDefaults& generationDefaults() { return m_defaults; }
    // Whether runs go to the backend queue (true when the backend is configured) or are generated
    // on this machine.
    bool useBackendGeneration() const { return m_useBackendGeneration; }
    void setUseBackendGeneration(bool on);
    // Kept valid against the preset catalogue.
    const admin_rules::PresetSelection& presetSelection() const { return m_presetSelection; }
    void setPresetSelection(admin_rules::PresetSelection selection);

    // The plan of topics to generate, one entry line each. No field shows it: the planner and the
    // category suggestions append to it; a run with an empty queue reads it.
    QString topicPlanText() const { return m_topicPlanText; }
    void setTopicPlanText(const QString& text);
    // The category base whose normalised form is the fallback category of plan entries.
    QString categoryBase() const { return m_categoryBase; }
    void setCategoryBase(const QString& text);

    // The category base normalised: the fallback category of plan entries.
    QString fallbackCategory() const;
    // The plan text's entries, under the given fallback category or fallbackCategory().
    QList<TopicPlanEntry> parseTopicEntries(const std::optional<QString>& categoryFallback = std::nullopt) const;
    // Appends the entries the plan lacks; whether any was appended.
    bool appendTopicEntries(const QList<TopicPlanEntry>& entries);
    int countNewTopicEntries(const QList<TopicPlanEntry>& entries) const;

    // Whether a catalogue run is generating now (rows' edit and delete buttons are disabled).
    bool catalogRunActive() const { return m_catalogRunActive; }
    void setCatalogRunActive(bool active);

    // Whether the console has at least admin_layout::kWideWidth to work with.
    bool isWide() const { return m_wide; }
    void setWide(bool wide);

    // The screen the console draws on: messages and dialogs attach to it.
    void setHost(QWidget* host) { m_host = host; }
    QWidget* host() const { return m_host; }
    // One transient message on the console's page.
    void showMessage(const QString& text);
    // `service` as it is; when it is missing (no backend), first tells the user so, unless
    // `silent`. A section's backend action starts with it and ends at once on none.
    template <typename Service>
    Service* reportIfMissing(Service* service, bool silent = false) {
        if (!service && !silent) showNotConfigured();
        return service;
    }
    void showNotConfigured();

    // The "Topic policy" block, whose rules and prompt text the policy dry run reads; none when
    // this build has no such block.
    void setTopicPolicy(TopicPolicySection* section);
    TopicPolicySection* topicPolicy() const;

    // Asks every section to refresh from the shared state.
    void notifyChanged() { emit changed(); }
    // A section queued a backend job: the job list reloads silently.
    void notifyJobQueued() { emit jobQueued(); }

    // The master language backfill job for these languages, started without waiting and silent on
    // its preconditions; the section that owns that job sets it. Unset: nothing is queued.
    void setLanguageBackfillQueuer(std::function<void(const QStringList&)> queuer) { m_languageBackfill = std::move(queuer); }
    void queueLanguageBackfill(const QStringList& targets) const {
        if (m_languageBackfill) m_languageBackfill(targets);
    }

    // The configuration values that the configuration form carries for the cover block (the
    // cover style prompt) and the topic advisor (its limit, as typed, and the dismissed titles).
    // There is one copy: it follows the stored settings from the console's start on, whichever
    // tabs were opened (unless the form holds unsaved edits), the two blocks show and edit it, and
    // a save of any of the three writes what the others last saved or typed.
    // `typed`: the owner's edit, held until it is saved or discarded: no fill from the stored
    // settings replaces it, whether or not the configuration form has been made yet. A typed cover
    // style also makes the form count as changed (at once, or when it is made); a typed limit does not.
    QString coverStylePrompt() const { return m_coverStylePrompt; }
    void setCoverStylePrompt(const QString& text, bool typed);
    bool coverStylePromptUnsaved() const { return m_coverStyleUnsaved; }
    QString topicAdvisorLimitText() const { return m_topicAdvisorLimitText; }
    void setTopicAdvisorLimitText(const QString& text, bool typed = false);
    bool topicAdvisorLimitUnsaved() const { return m_topicAdvisorLimitUnsaved; }
    QStringList topicAdvisorDismissed() const { return m_topicAdvisorDismissed; }
    void setTopicAdvisorDismissed(const QStringList& titles);
    // Fills the three values from the stored settings; a typed value not yet saved stays unless
    // `discard` (the form's "Discard changes"), which drops it.
    void fillSharedConfig(const app_config_form::Values& values, bool discard);
    // The cover block saved the style on its own: the configuration form holds no unsaved edits.
    void markConfigFormSaved();
    // The advisor saved this limit text.
    void markTopicAdvisorLimitSaved(const QString& text);
    // The form saved every value.
    void markSharedConfigSaved();
    // The configuration form, once its tab has been shown: while it holds unsaved edits, a new
    // stored value leaves the shared values alone.
    void setConfigForm(AppConfigSection* form);

signals:
    void changed();
    void jobQueued();
    void wideChanged(bool wide);
    // One of the shared configuration values above changed (filled or typed).
    void sharedConfigChanged();
    void coverStylePromptTyped();
    void configFormSaved();

private:
    void handlePresetUpdate();
    // Fills the shared configuration values from the stored settings.
    void handleStoredConfig();

    LifetimeToken m_lifetime;
    AuthController* m_auth;
    AppState* m_appState;
    AnalyticsController* m_analytics;
    SupabaseClient* m_backend;
    std::unique_ptr<SupabaseDeckService> m_deckService;
    std::unique_ptr<SupabaseWorkerService> m_workerService;
    std::unique_ptr<SupabaseAdminService> m_adminService;
    std::unique_ptr<DeckReportService> m_reportService;
    std::unique_ptr<GrammarSupportService> m_grammarService;
    std::unique_ptr<TopicPolicyService> m_topicPolicyService;
    std::unique_ptr<AnalyticsQueryService> m_analyticsService;
    std::unique_ptr<GenerationJobService> m_jobService;
    std::unique_ptr<HttpClient> m_http;
    std::unique_ptr<OpenAiService> m_openAi;
    DeckCatalog* m_catalog;

    admin_rules::GenerationDefaults m_defaults;
    bool m_useBackendGeneration;
    admin_rules::PresetSelection m_presetSelection;
    QString m_topicPlanText;
    QString m_categoryBase;
    bool m_catalogRunActive = false;
    bool m_wide = false;
    QPointer<QWidget> m_host;
    std::function<void(const QStringList&)> m_languageBackfill;
    QPointer<TopicPolicySection> m_topicPolicy;
    QString m_coverStylePrompt;
    QString m_topicAdvisorLimitText;
    QStringList m_topicAdvisorDismissed;
    bool m_coverStyleUnsaved = false;
    bool m_topicAdvisorLimitUnsaved = false;
    QPointer<AppConfigSection> m_configForm;
};
