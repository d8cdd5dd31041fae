#include "screens/admin/language_masters_section.h"

#include "screens/admin/admin_widgets.h"
#include "screens/admin/language_masters_rules.h"
#include "screens/admin/language_operations.h"
#include "services/api_config.h"
#include "services/backend_settings_store.h"
#include "services/generation_job_service.h"
#include "services/openai_admin_advisors.h"
#include "supabase/supabase_client.h"
#include "uikit/confirm.h"
#include "uikit/flow_layout.h"
#include "uikit/icons.h"
#include "uikit/snackbar_host.h"
#include "uikit/theme_applier.h"
#include "uikit/toggle_switch.h"
#include "uikit/tone_label.h"
#include "utils/category_path.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace rules = language_masters_rules;

namespace {

constexpr std::pair<qint64, qint64> kDomainBackfillRange{rules::kDomainBackfillMin, rules::kDomainBackfillMax};

}  // namespace

// ---- state and actions ------------------------------------------------------------------------

LanguageMasters::LanguageMasters(AdminContext& context) : QObject(&context), m_context(context) {
    setObjectName(QStringLiteral("admin.languageMasters"));
    // The settings form queues the automatic backfill through the context; this object is the
    // context's child, so the callback never outlives it.
    context.setLanguageBackfillQueuer([this](const QStringList& targets) {
        detach(queueMasterLanguageBackfill(true, targets), "master language backfill");
    });
}

LanguageMasters::~LanguageMasters() { m_lifetime.end(); }

LanguageMasters& LanguageMasters::of(AdminContext& context) {
    if (auto* found = context.findChild<LanguageMasters*>(QStringLiteral("admin.languageMasters"), Qt::FindDirectChildrenOnly))
        return *found;
    return *new LanguageMasters(context);
}

QString LanguageMasters::failureText(const std::exception& e) const { return failureMessage(QString::fromUtf8(e.what())); }

QCoro::Task<> LanguageMasters::queueJob(Run LanguageMasters::*run, std::function<Json()> request, QString jobType,
                                        bool reloadJobs) {
    const auto guard = m_lifetime.guard();
    this->*run = Run{true, std::nullopt, std::nullopt};
    notify();
    try {
        const Json body = request();
        auto enqueue = m_context.jobService()->enqueueJob(body, m_context.userId().value_or(QString()), std::nullopt, jobType);
        const QString jobId = co_await std::move(enqueue);
        if (!guard) co_return;
        (this->*run).jobId = jobId;
        if (reloadJobs) m_context.notifyJobQueued();
    } catch (const std::exception& e) {
        if (!guard) co_return;
        (this->*run).error = failureText(e);
    }
    (this->*run).busy = false;
    notify();
}

QCoro::Task<> LanguageMasters::queueMasterLanguageBackfill(bool silent, std::optional<QStringList> targets) {
    if (languageBackfill.busy) co_return;
    auto say = [&](const char* text) {
        if (!silent) m_context.showMessage(QString::fromUtf8(text));
    };
    if (!m_context.deckService()) co_return say("Connect Supabase to backfill languages.");
    if (!m_context.userId()) co_return say("Sign in to queue language jobs.");
    const auto guard = m_lifetime.guard();
    co_await BackendSettingsStore::instance().ensureLoaded();
    if (!guard || languageBackfill.busy) co_return;
    const BackendSettings settings = BackendSettingsStore::instance().settings().value();
    if (!settings.masterLanguageBackfillEnabled) co_return say("Enable master language backfill first.");
    const QStringList languages = targets.value_or(settings.masterLanguageTargets);
    if (languages.isEmpty()) co_return say("Add supported languages before running.");
    const QString limitText = languageBackfillLimit;
    const bool seed = seedMissingMasters;
    {
        auto step = queueJob(
        &LanguageMasters::languageBackfill,
        [=] {
            return rules::languageBackfillRequest(rules::readLimit(limitText, rules::kDefaultLimit),
                                                  settings.masterLanguageBackfillAudio, languages, seed);
        },
        QStringLiteral("master_language_backfill"), false);
        co_await std::move(step);
    }
}

QCoro::Task<> LanguageMasters::queueMasterLanguageRegenerate() {
    if (languageRegenerate.busy) co_return;
    if (!m_context.deckService()) co_return m_context.showMessage(QStringLiteral("Connect Supabase to regenerate languages."));
    if (!m_context.userId()) co_return m_context.showMessage(QStringLiteral("Sign in to queue language jobs."));
    const auto guard = m_lifetime.guard();
    co_await BackendSettingsStore::instance().ensureLoaded();
    if (!guard || languageRegenerate.busy) co_return;
    const BackendSettings settings = BackendSettingsStore::instance().settings().value();
    if (!settings.masterLanguageBackfillEnabled)
        co_return m_context.showMessage(QStringLiteral("Enable master language backfill first."));
    const QStringList languages = language_operations::parseLanguageTargets(regenerateLanguages);
    if (languages.isEmpty()) co_return m_context.showMessage(QStringLiteral("Add a valid language first."));
    const QString limitText = languageBackfillLimit;
    const bool grammar = regenerateIncludeGrammar, override = regenerateAutoOverride;
    {
        auto step = queueJob(
        &LanguageMasters::languageRegenerate,
        [=] {
            return rules::languageRegenerateRequest(rules::readLimit(limitText, rules::kDefaultLimit),
                                                    settings.masterLanguageBackfillAudio, languages, grammar, override);
        },
        QStringLiteral("master_language_regenerate"), true);
        co_await std::move(step);
    }
}

QCoro::Task<QList<MasterDomainStat>> LanguageMasters::loadMasterDomainStats(qint64 limit) {
    PostgrestQuery query = m_context.backendClient()->from(ApiConfig::supabaseDeckMastersTable());
    query.select(QStringLiteral("domain, topic")).order(QStringLiteral("created_at"), false).limit(limit);
    auto read = query.execute();
    const Json rows = co_await std::move(read);
    co_return rules::buildDomainStats(rows);
}

QCoro::Task<> LanguageMasters::runMasterDomainNormalization() {
    if (domainAnalyze.busy) co_return;
    if (!m_context.hasBackend()) co_return m_context.showMessage(QStringLiteral("Connect Supabase to normalize domains."));
    if (ApiConfig::openAiKey().value_or(QString()).trimmed().isEmpty())
        co_return m_context.showMessage(QStringLiteral("Add an OpenAI API key to use domain cleanup."));
    const auto guard = m_lifetime.guard();
    domainAnalyze = Run{true, std::nullopt, std::nullopt};
    domainNormalization.reset();
    domainApply.error.reset();
    domainApply.jobId.reset();
    domainStats.clear();
    notify();
    try {
        const qint64 limit = rules::readLimit(domainStatsLimit, rules::kDefaultStatsLimit);
        auto stats = co_await loadMasterDomainStats(limit);
        if (!guard) co_return;
        if (stats.isEmpty()) throw std::runtime_error("No master domains found.");
        OpenAiAdminAdvisors advisors(m_context.openAi());
        auto normalization = co_await advisors.normalizeMasterDomains(stats);
        if (!guard) co_return;
        domainStats = std::move(stats);
        domainNormalization = std::move(normalization);
    } catch (const std::exception& e) {
        if (!guard) co_return;
        domainAnalyze.error = failureText(e);
    }
    domainAnalyze.busy = false;
    notify();
}

QCoro::Task<> LanguageMasters::queueMasterDomainApply() {
    if (domainApply.busy) co_return;
    if (!m_context.hasBackend()) co_return m_context.showMessage(QStringLiteral("Connect Supabase to apply domain changes."));
    if (!domainNormalization) co_return m_context.showMessage(QStringLiteral("Run a domain cleanup first."));
    const auto mapping = rules::resolveDomainMapping(domainStats, *domainNormalization);
    if (mapping.isEmpty()) co_return m_context.showMessage(QStringLiteral("No domain changes to apply."));
    if (!m_context.userId()) co_return m_context.showMessage(QStringLiteral("Sign in to queue domain jobs."));
    const auto guard = m_lifetime.guard();
    {
        auto step = queueJob(&LanguageMasters::domainApply, [mapping] { return rules::domainApplyRequest(mapping); },
                      QStringLiteral("master_domain_apply"), true);
        co_await std::move(step);
    }
    if (!guard || !domainApply.jobId || !syncAfterApply || categorySync.busy) co_return;
    co_await queueMasterCategorySync();
}

QCoro::Task<> LanguageMasters::queueMasterCategorySync() {
    if (categorySync.busy) co_return;
    if (!m_context.hasBackend()) co_return m_context.showMessage(QStringLiteral("Connect Supabase to sync categories."));
    if (!m_context.userId()) co_return m_context.showMessage(QStringLiteral("Sign in to queue sync jobs."));
    const QString limitText = categorySyncLimit;
    {
        auto step = queueJob(
        &LanguageMasters::categorySync,
        [limitText] { return rules::categorySyncRequest(rules::readLimit(limitText, rules::kDefaultLimit)); },
        QStringLiteral("master_category_sync"), false);
        co_await std::move(step);
    }
}

QCoro::Task<> LanguageMasters::queueDomainBackfill() {
    if (domainBackfill.busy) co_return;
    if (!m_context.hasBackend()) co_return m_context.showMessage(QStringLiteral("Connect Supabase to backfill domains."));
    if (!m_context.userId()) co_return m_context.showMessage(QStringLiteral("Sign in to queue domain jobs."));
    const QString limitText = domainBackfillLimit;
    const bool missingOnly = domainBackfillMissingOnly;
    {
        auto step = queueJob(
        &LanguageMasters::domainBackfill,
        [=] {
            return rules::domainBackfillRequest(rules::readLimit(limitText, rules::kDefaultLimit, kDomainBackfillRange),
                                                missingOnly);
        },
        QStringLiteral("domain_backfill"), true);
        co_await std::move(step);
    }
}

QCoro::Task<> LanguageMasters::resetDomainCache() {
    if (domainReset.busy) co_return;
    if (!m_context.hasBackend()) co_return m_context.showNotConfigured();
    if (!m_context.userId()) co_return m_context.showMessage(QStringLiteral("Sign in to reset domains."));
    if (domainResetLanguage.trimmed().isEmpty() || domainResetSkill.trimmed().isEmpty())
        co_return m_context.showMessage(QStringLiteral("Domain language and skill are required."));
    const QString language = CategoryPath::normalize(domainResetLanguage);
    const QString skill = CategoryPath::normalize(domainResetSkill);
    const auto guard = m_lifetime.guard();
    auto yesTask = confirm(m_context.host(), QStringLiteral("Reset domain cache"),
                                      rules::resetQuestion(language, skill), QStringLiteral("Reset"));
    const bool yes = co_await std::move(yesTask);
    if (!guard || !yes || domainReset.busy) co_return;
    domainReset = Run{true, std::nullopt, std::nullopt};
    domainResetDeletedCount.reset();
    notify();
    try {
        const PostgrestQuery query = rules::domainResetDelete(m_context.backendClient(), language, skill);
        auto removal = query.execute();
        const Json deleted = co_await std::move(removal);
        if (!guard) co_return;
        const qint64 deletedCount = deleted.is_array() ? qint64(deleted.size()) : 0;
        const qint64 limit = rules::readLimit(domainBackfillLimit, rules::kDefaultLimit, kDomainBackfillRange);
        auto enqueue = m_context.jobService()->enqueueJob(rules::domainResetRequest(limit, language, skill),
                                                          m_context.userId().value_or(QString()), std::nullopt,
                                                          QStringLiteral("domain_backfill"));
        const QString jobId = co_await std::move(enqueue);
        if (!guard) co_return;
        // The count is shown with the rebuild it belongs to; a rebuild that failed to queue shows
        // its error instead.
        domainResetDeletedCount = deletedCount;
        domainReset.jobId = jobId;
        m_context.notifyJobQueued();
    } catch (const std::exception& e) {
        if (!guard) co_return;
        domainReset.error = failureText(e);
    }
    domainReset.busy = false;
    notify();
}

// ---- widgets ----------------------------------------------------------------------------------

LanguageMastersSection::LanguageMastersSection(AdminSlot slot, AdminContext& context, QWidget* parent)
    : AdminConsoleSection(context, parent), m_slot(slot), m_state(LanguageMasters::of(context)) {
    setObjectName(QStringLiteral("admin.masters.") + admin_layout::slotName(slot));
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(8);
    m_layout->addWidget(admin_widgets::controlsRow(this, &m_row));
    m_row->setSpacing(12);
    using LM = LanguageMasters;
    switch (slot) {
    case AdminSlot::masterLanguageBackfill:
        limitField(QStringLiteral("Limit"), &LM::languageBackfillLimit);
        switchField(QStringLiteral("Seed missing masters"), &LM::seedMissingMasters, QStringLiteral("seed"));
        actionButton(QStringLiteral("Run language backfill"), QStringLiteral("translate"), QStringLiteral("Queuing..."),
                     nullptr, QStringLiteral("run"));
        addRunLines(&LM::languageBackfill);
        break;
    case AdminSlot::regenerateLanguageVariants:
        limitField(QStringLiteral("Target languages"), &LM::regenerateLanguages, 220, QStringLiteral("languages"));
        switchField(QStringLiteral("Include grammar"), &LM::regenerateIncludeGrammar, QStringLiteral("grammar"));
        m_autoOverride = switchField(QStringLiteral("Auto-block unsupported"), &LM::regenerateAutoOverride,
                                     QStringLiteral("autoOverride"));
        actionButton(QStringLiteral("Regenerate variants"), QStringLiteral("autorenew"), QStringLiteral("Queuing..."),
                     &LM::queueMasterLanguageRegenerate, QStringLiteral("run"));
        addRunLines(&LM::languageRegenerate);
        break;
    case AdminSlot::masterDomainCleanup:
        limitField(QStringLiteral("Limit"), &LM::domainStatsLimit);
        actionButton(QStringLiteral("Analyze domains"), QStringLiteral("auto_awesome"), QStringLiteral("Analyzing..."),
                     &LM::runMasterDomainNormalization, QStringLiteral("analyze"));
        m_buttons.last().second = &LM::domainAnalyze;
        m_apply = actionButton(QStringLiteral("Apply mapping"), QStringLiteral("check_circle_outline"), QStringLiteral("Applying..."),
                               &LM::queueMasterDomainApply, QStringLiteral("apply"));
        m_buttons.last().second = &LM::domainApply;
        switchField(QStringLiteral("Sync after apply"), &LM::syncAfterApply, QStringLiteral("syncAfterApply"));
        addRunLines(&LM::domainAnalyze);
        addRunLines(&LM::domainApply);
        break;
    case AdminSlot::syncMasterCategories:
        limitField(QStringLiteral("Limit"), &LM::categorySyncLimit);
        actionButton(QStringLiteral("Run category sync"), QStringLiteral("auto_fix_high"), QStringLiteral("Queuing..."),
                     &LM::queueMasterCategorySync, QStringLiteral("run"));
        addRunLines(&LM::categorySync);
        break;
    case AdminSlot::categoryDomains:
        limitField(QStringLiteral("Limit"), &LM::domainBackfillLimit);
        switchField(QStringLiteral("Only missing domains"), &LM::domainBackfillMissingOnly, QStringLiteral("missingOnly"));
        actionButton(QStringLiteral("Backfill domains"), QStringLiteral("auto_fix_high_outlined"), QStringLiteral("Queuing..."),
                     &LM::queueDomainBackfill, QStringLiteral("run"));
        addRunLines(&LM::domainBackfill);
        break;
    case AdminSlot::resetDomainCache: {
        limitField(QStringLiteral("Domain language"), &LM::domainResetLanguage, 180, QStringLiteral("language"));
        limitField(QStringLiteral("Skill"), &LM::domainResetSkill, 180, QStringLiteral("skill"));
        actionButton(QStringLiteral("Reset cache"), QStringLiteral("refresh"), QStringLiteral("Resetting..."),
                     &LM::resetDomainCache, QStringLiteral("run"));
        m_deletedChip = admin_widgets::queuedChip(QString(), this);
        m_deletedChip->setObjectName(QStringLiteral("admin.masters.deleted"));
        m_row->addWidget(m_deletedChip);
        addRunLines(&LM::domainReset);
        break;
    }
    default:
        break;
    }
    connect(&m_state, &LanguageMasters::changed, this, &LanguageMastersSection::refresh);
    refresh();
}

LanguageMastersSection::~LanguageMastersSection() = default;

QLineEdit* LanguageMastersSection::limitField(const QString& label, QString LanguageMasters::*text, int width,
                                              const QString& objectName) {
    QLineEdit* field = nullptr;
    admin_widgets::FieldOptions options;
    options.width = width;
    m_row->addWidget(admin_widgets::configTextField(label, options, this, &field));
    field->setObjectName(QStringLiteral("admin.masters.") + (objectName.isEmpty() ? QStringLiteral("limit") : objectName));
    if (width == 120) field->setInputMethodHints(Qt::ImhDigitsOnly);
    field->setText(m_state.*text);
    connect(field, &QLineEdit::textChanged, this, [this, text](const QString& value) { m_state.*text = value; });
    return field;
}

ToggleSwitch* LanguageMastersSection::switchField(const QString& label, bool LanguageMasters::*value,
                                                  const QString& objectName) {
    auto* box = new QWidget(this);
    auto* h = new QHBoxLayout(box);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    auto* toggle = new ToggleSwitch(box);
    toggle->setObjectName(QStringLiteral("admin.masters.") + objectName);
    toggle->setChecked(m_state.*value);
    h->addWidget(toggle);
    h->addWidget(admin_widgets::plainText(new ToneLabel(label, AppTheme::type().bodyMedium, &AppPalette::ink, 0.9, box)));
    m_row->addWidget(box);
    connect(toggle, &ToggleSwitch::toggled, this, [this, value](bool on) {
        if (m_state.*value == on) return;
        m_state.*value = on;
        m_state.notify();
    });
    return toggle;
}

BusyButton* LanguageMastersSection::actionButton(const QString& label, const QString& icon, const QString& busyLabel,
                                                 QCoro::Task<> (LanguageMasters::*action)(), const QString& objectName) {
    auto* button = new BusyButton(label, icon, busyLabel, ButtonVariant::kOutlined, this);
    button->setObjectName(QStringLiteral("admin.masters.") + objectName);
    m_row->addWidget(button);
    connect(button, &QPushButton::clicked, this, [this, action] {
        if (action) detach((m_state.*action)(), "language master action");
        else detach(m_state.queueMasterLanguageBackfill(), "master language backfill");
    });
    m_buttons.append({button, nullptr});
    return button;
}

void LanguageMastersSection::addRunLines(LanguageMasters::Run LanguageMasters::*run) {
    if (!m_buttons.isEmpty() && !m_buttons.last().second) m_buttons.last().second = run;
    auto* chip = admin_widgets::queuedChip(QString(), this);
    m_row->addWidget(chip);
    m_chips.append({chip, run});
    auto* error = admin_widgets::errorLine(this);
    error->setObjectName(QStringLiteral("admin.masters.error"));
    m_layout->addWidget(error);
    m_errors.append({error, run});
}

void LanguageMastersSection::refresh() {
    for (const auto& [button, run] : m_buttons) {
        if (run) button->setBusy((m_state.*run).busy);
    }
    for (const auto& [chip, run] : m_chips) {
        const auto& id = (m_state.*run).jobId;
        static_cast<QLabel*>(chip)->setText(QStringLiteral("Queued ") + id.value_or(QString()));
        chip->setVisible(id.has_value());
    }
    for (const auto& [line, run] : m_errors) admin_widgets::setErrorText(line, (m_state.*run).error);
    if (m_autoOverride) m_autoOverride->setEnabled(m_state.regenerateIncludeGrammar);
    if (m_apply) m_apply->setAvailable(m_state.domainNormalization.has_value() && !m_state.domainApply.busy);
    if (m_deletedChip) {
        static_cast<QLabel*>(m_deletedChip)
            ->setText(QStringLiteral("Deleted ") + QString::number(m_state.domainResetDeletedCount.value_or(0)));
        m_deletedChip->setVisible(m_state.domainResetDeletedCount.has_value());
    }
    if (m_slot == AdminSlot::masterDomainCleanup) {
        delete m_panel;
        m_panel = normalizationPanel();
        if (m_panel) m_layout->addWidget(m_panel);
    }
}

QWidget* LanguageMastersSection::normalizationPanel() const {
    if (!m_state.domainNormalization) return nullptr;
    const auto& n = *m_state.domainNormalization;
    auto* panel = new QFrame;
    panel->setObjectName(QStringLiteral("admin.masters.normalization"));
    setThemedStyleSheet(panel, [=](const AppPalette& pal) {
        return QStringLiteral("QFrame#admin\\.masters\\.normalization { border: 1px solid %1; border-radius: 12px; background: %2; }")
            .arg(pal.line.name(QColor::HexArgb), pal.canvas.name(QColor::HexArgb));
    });
    auto* v = new QVBoxLayout(panel);
    v->setContentsMargins(12, 12, 12, 12);
    v->setSpacing(8);
    auto* summary = admin_widgets::plainText(new ToneLabel(n.summary, AppTheme::type().bodyMedium.withWeight(700), &AppPalette::ink, 1.0, panel));
    summary->setWordWrap(true);
    v->addWidget(summary);
    if (!n.canonicalDomains.isEmpty()) {
        FlowLayout* flow = nullptr;
        auto* chips = admin_widgets::controlsRow(panel, &flow);
        flow->setSpacing(8);
        for (const auto& domain : n.canonicalDomains) {
            auto* chip = admin_widgets::queuedChip(QString(), chips);
            static_cast<QLabel*>(chip)->setText(domain);
            chip->setObjectName(QStringLiteral("admin.masters.canonical"));
            flow->addWidget(chip);
        }
        v->addWidget(chips);
    }
    for (const auto& mapping : n.mappings) {
        auto* row = new QWidget(panel);
        row->setObjectName(QStringLiteral("admin.masters.mapping"));
        auto* rv = new QVBoxLayout(row);
        rv->setContentsMargins(0, 0, 0, 0);
        rv->setSpacing(2);
        auto* line = new QWidget(row);
        auto* h = new QHBoxLayout(line);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(6);
        h->addWidget(admin_widgets::plainText(new ToneLabel(mapping.from, AppTheme::type().bodyMedium.withWeight(700), &AppPalette::ink, 1.0, line)));
        auto* arrow = admin_widgets::plainText(new QLabel(line));
        Icons::setName(arrow, QStringLiteral("arrow_forward"));
        followTheme(arrow, "themeRule.pixmap", [arrow](const AppPalette& pal) {
            arrow->setPixmap(Icons::icon(QStringLiteral("arrow_forward"), pal.ink, 16).pixmap(16, 16));
        });
        h->addWidget(arrow);
        h->addWidget(admin_widgets::plainText(new ToneLabel(mapping.to, AppTheme::type().bodyMedium.withWeight(700), &AppPalette::ink, 1.0, line)));
        h->addStretch(1);
        rv->addWidget(line);
        if (mapping.reason && !mapping.reason->trimmed().isEmpty()) {
            auto* reason = admin_widgets::plainText(new ToneLabel(*mapping.reason, AppTheme::type().bodySmall, &AppPalette::ink, 0.6, row));
            reason->setWordWrap(true);
            rv->addWidget(reason);
        }
        v->addWidget(row);
    }
    return panel;
}
