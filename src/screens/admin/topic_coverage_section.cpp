/*
 * Runs the console panel that asks an AI advisor for language topics the catalogue lacks and
 * queues a deck job for a chosen one. runAdvisor loads the existing topics, requests suggestions,
 * drops the known and dismissed ones and rebuilds the cards, whose buttons lead to queueSuggestion
 * and dismissSuggestion. Keys, stored settings, advisor calls and job queuing are reached through
 * replaceable Console hooks. The limit text and dismissed titles live in AdminContext, and
 * saveSettings writes both to the stored overrides together. The coroutines hold a lifetime guard
 * and test it after suspending, before they touch members again.
 */
#include "screens/admin/topic_coverage_section.h"

#include "platform/rounding.h"
#include "services/studio_deck_type.h"
#include "screens/admin/admin_rules.h"
#include "screens/admin/admin_runs.h"
#include "screens/admin/admin_widgets.h"
#include "uikit/theme_applier.h"
#include "widgets/section_card.h"
#include "services/api_config.h"
#include "services/app_config_store.h"
#include "services/open_ai_cost_estimator.h"
#include "services/openai_advisors.h"
#include "uikit/tone_label.h"
#include "state/app_state.h"
#include "theme/app_theme.h"
#include "uikit/card.h"
#include "uikit/chip.h"
#include "uikit/flow_layout.h"
#include "utils/category_path.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <stdexcept>

namespace topic_coverage {

// Compares by normalised text, so a suggestion that differs from an existing or dismissed title
// only in ways normalizeText removes is dropped. The kept ones retain their original wording and
// the advisor's order.
QList<TopicAdvisorSuggestion> keepNewSuggestions(const QList<TopicAdvisorSuggestion>& suggestions,
                                                 const QStringList& existingTopics, const QStringList& dismissed) {
    QSet<QString> known;
    for (const QString& topic : existingTopics) known.insert(admin_rules::normalizeText(topic));
    for (const QString& title : dismissed) known.insert(admin_rules::normalizeText(title));
    QList<TopicAdvisorSuggestion> kept;
    for (const TopicAdvisorSuggestion& suggestion : suggestions) {
        const QString key = admin_rules::normalizeText(suggestion.topic);
        // A topic that normalises to nothing is dropped too, since it could be neither compared
        // nor tracked as queued.
        if (!key.isEmpty() && !known.contains(key)) kept.append(suggestion);
    }
    return kept;
}

// A base that is empty, or is just the "Languages" root, names no language, so the path is then
// built from the language setting: base "languages" with language " French " joins "Languages" and
// "French". Another base is returned normalised.
QString resolveCategoryBase(const QString& categoryBase, const QString& language) {
    const QString normalized = CategoryPath::normalize(categoryBase);
    if (!normalized.isEmpty() && normalized.trimmed().toLower() != QStringLiteral("languages")) return normalized;
    return CategoryPath::join({QStringLiteral("Languages"), language.trimmed()});
}

// Puts the topic under a path rooted at "Languages" and returns an empty string when the base has
// no segments, which queueSuggestion reports to the owner. A base with the single segment "French"
// and the topic "Food" gives the segments Languages, French, Food.
QString languageTopicCategory(const QString& base, const QString& topic) {
    if (base.isEmpty()) return {};
    QStringList segments = CategoryPath::parse(base);
    if (segments.isEmpty()) return {};
    // The root is compared without regard to case, so a base that starts with "languages" keeps
    // its own spelling and gets no second root.
    if (segments.first().toLower() != QStringLiteral("languages")) segments.prepend(QStringLiteral("Languages"));
    segments.append(topic);
    return CategoryPath::join(segments);
}

// Builds a bilingual deck request. The category is derived from the resolved language and the
// topic, not read from task.category, and a path that normalises to nothing is sent as no
// category.
DeckRequest buildTopicAdvisorRequest(const AdminTopicTask& task, const ResolvedTaskSettings& s) {
    DeckRequest r;
    const QString path = CategoryPath::normalize(studioResolveCategoryPath(StudioDeckType::bilingual, s.language, task.topic));
    r.category = path.isEmpty() ? std::nullopt : std::optional<QString>(path);
    r.topic = task.topic;
    r.focus = studioFocusForDeckType(StudioDeckType::bilingual, s.answerLanguage, s.language, task.topic);
    r.formatRules = studioFormatRulesForDeckType(StudioDeckType::bilingual, s.answerLanguage, s.language);
    r.imageStyle = kImageStyle;
    r.language = s.language;
    r.answerLanguage = s.answerLanguage;
    // A voice set in the task's settings wins; otherwise the voice is looked up from the deck's
    // language.
    r.voiceId = s.voiceId.isEmpty() ? ApiConfig::resolveElevenLabsVoiceId(s.language) : std::optional<QString>(s.voiceId);
    r.difficulty = s.difficulty;
    // Takes the total one generation produces rather than settings.cardCount, because the cost
    // estimate and the job are both built from this request.
    r.cardCount = s.totalCards;
    r.generateText = true;
    r.generateImages = s.generateImages;
    r.generateAudio = s.generateAudio;
    r.batchImageMode = s.batchMode;
    r.batchGridSize = s.batchGridSize;
    r.mirrorCards = true;
    r.autoSkillCategory = true;
    return r;
}

// The estimate is added after the backend request is built, so it must be the one computed for
// this same request.
Json buildTopicAdvisorJob(const DeckRequest& request, const ResolvedTaskSettings& settings,
                          const OpenAiCostEstimate& estimate) {
    Json job = runprogress::buildBackendRequestFromRequest(request, settings);
    runprogress::addEstimate(job, estimate);
    return job;
}

// No value means the run may go ahead; otherwise the text is the error to show. An unknown balance
// counts as 0, and an exact match is enough: 4 available for 4 batches passes, while 3 for 4
// yields "Available 3 for an estimated 4."
std::optional<QString> tokenShortfall(bool unlimitedTokens, std::optional<qint64> balance, qint64 tokenBatches) {
    if (unlimitedTokens) return std::nullopt;
    const qint64 available = balance.value_or(0);
    if (available >= tokenBatches) return std::nullopt;
    return QStringLiteral("Insufficient tokens. Available %1 for an estimated %2.").arg(available).arg(tokenBatches);
}

}  // namespace topic_coverage

namespace {

const QString kSettingsUpdated = QStringLiteral("Topic advisor settings updated.");

// The arguments are taken by value so that the coroutine frame owns them while the request is
// pending.
QCoro::Task<TopicAdvisorResult> liveSuggest(AdminContext* ctx, int count, QStringList dismissed, QStringList existing,
                                            std::optional<QString> guidance) {
    OpenAiAdvisors advisors(ctx->openAi());
    // Awaiting here, instead of returning the inner task, keeps the local advisors object alive
    // until the reply has arrived.
    co_return co_await advisors.suggestTopicCoverage(count, dismissed, existing, guidance);
}

QLabel* chip(QWidget* parent, const QString& name) {
    auto* label = admin_widgets::plainText(new QLabel(parent));
    label->setObjectName(name);
    // HexArgb keeps the line colour's alpha, which the default colour name would lose.
    setThemedStyleSheet(label, [=](const AppPalette& pal) {
        return QStringLiteral("QLabel { border: 1px solid %1; border-radius: 12px; padding: 4px 10px; }")
            .arg(pal.line.name(QColor::HexArgb));
    });
    return label;
}

}  // namespace

// An empty Console leaves every hook unset, so the other constructor fills in the live ones.
TopicCoverageSection::TopicCoverageSection(AdminContext& context, QWidget* parent)
    : TopicCoverageSection(context, Console{}, parent) {}

// Hooks the caller supplied are kept and only the unset ones get live defaults, so a caller can
// replace a single dependency. The defaults must be in place before fillFromOverrides and refresh,
// which call them.
TopicCoverageSection::TopicCoverageSection(AdminContext& context, Console console, QWidget* parent)
    : AdminConsoleSection(context, parent), m_console(std::move(console)) {
    AdminContext* ctx = &context;
    // A missing key and an empty key both count as no key.
    if (!m_console.hasKey) m_console.hasKey = [] { return !ApiConfig::openAiKey().value_or(QString()).isEmpty(); };
    if (!m_console.hasBackend) m_console.hasBackend = [ctx] { return ctx->deckService() != nullptr; };
    if (!m_console.existingTopics) m_console.existingTopics = [ctx] { return ctx->fetchLanguageMasterTopics(); };
    if (!m_console.suggest) {
        m_console.suggest = [ctx](int count, QStringList dismissed, QStringList existing, std::optional<QString> guidance) {
            return liveSuggest(ctx, count, std::move(dismissed), std::move(existing), std::move(guidance));
        };
    }
    if (!m_console.overrides) m_console.overrides = [] { return AppConfigStore::instance().overrides().value(); };
    if (!m_console.saveOverrides) {
        m_console.saveOverrides = [](AppConfigOverrides overrides) { return AppConfigStore::instance().update(overrides); };
    }
    if (!m_console.reloading) m_console.reloading = [] { return AppConfigStore::instance().isLoading().value(); };
    if (!m_console.queueJob) {
        m_console.queueJob = [this](QString category, QString topic) { return queueLiveJob(std::move(category), std::move(topic)); };
    }
    build();
    // Needs the widgets from build, and runs before textChanged is connected below, so the first
    // fill from the stored settings does not pass through the handler that reports typing.
    fillFromOverrides();
    // The limit and the dismissed titles are the console's one copy, which the configuration form
    // also saves and refills from the stored settings while it holds no unsaved edits.
    // What the owner types is held until saved: no fill from the stored settings replaces it.
    connect(m_limit, &QLineEdit::textChanged, this,
            [this](const QString& text) { this->context().setTopicAdvisorLimitText(text, !m_fillingLimit); });
    // Takes over a limit changed elsewhere in the console. Equal text is left alone, because
    // setText would move the cursor to the end while the owner is typing.
    connect(&context, &AdminContext::sharedConfigChanged, this, [this] {
        const QString limit = this->context().topicAdvisorLimitText();
        if (m_limit->text() != limit) {
            // textChanged fires inside setText, so the flag is still set when the handler above
            // reads it and the change is not reported as typed by the owner.
            m_fillingLimit = true;
            m_limit->setText(limit);
            m_fillingLimit = false;
        }
        refresh();
    });
    refresh();
}

// Ends the lifetime so that a coroutine resuming later finds its guard false and leaves without
// using this object.
TopicCoverageSection::~TopicCoverageSection() { m_lifetime.end(); }

// Creates the widgets once; what they show is set later by refresh and rebuildCards. It must run
// first, since both of those use the pointers stored here.
void TopicCoverageSection::build() {
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(10);
    v->addWidget(admin_widgets::subsectionHeader(QStringLiteral("Topic coverage advisor"),
                                                 QStringLiteral("Suggests new language topics that expand coverage diversity."),
                                                 this));

    FlowLayout* flow = nullptr;
    QWidget* row = admin_widgets::controlsRow(this, &flow);
    admin_widgets::FieldOptions limitOptions;
    limitOptions.width = 140;
    // The field's pointer is handed back through the last argument, so m_limit is usable only
    // after this call.
    flow->addWidget(admin_widgets::configTextField(QStringLiteral("Suggestions"), limitOptions, row, &m_limit));
    m_limit->setObjectName(QStringLiteral("admin.topicAdvisor.limit"));
    m_save = new BusyButton(QStringLiteral("Save settings"), QStringLiteral("save"), QStringLiteral("Saving..."),
                            ButtonVariant::kOutlined, row);
    m_save->setObjectName(QStringLiteral("admin.topicAdvisor.save"));
    m_analyze = new BusyButton(QStringLiteral("Analyze topics"), QStringLiteral("auto_awesome"), QStringLiteral("Analyzing..."),
                               ButtonVariant::kFilled, row);
    m_analyze->setObjectName(QStringLiteral("admin.topicAdvisor.analyze"));
    m_topicsChip = chip(row, QStringLiteral("admin.topicAdvisor.topics"));
    m_dismissedChip = chip(row, QStringLiteral("admin.topicAdvisor.dismissed"));
    m_clear = themedButton(QStringLiteral("Clear dismissed"), ButtonVariant::kOutlined,
                           QStringLiteral("admin.topicAdvisor.clear"), QStringLiteral("clear_all"), row);
    for (QWidget* w : std::initializer_list<QWidget*>{m_save, m_analyze, m_topicsChip, m_dismissedChip, m_clear}) flow->addWidget(w);
    v->addWidget(row);
    connect(m_save, &QPushButton::clicked, this, [this] {
        // Its failures show nothing: the field keeps what the owner typed.
        detach(saveSettings(), "topic advisor settings");
    });
    connect(m_analyze, &QPushButton::clicked, this, [this] { detach(runAdvisor(), "topic advisor"); });
    connect(static_cast<QPushButton*>(m_clear), &QPushButton::clicked, this, [this] { detach(clearDismissed(), "topic advisor clear"); });

    admin_widgets::FieldOptions guidanceOptions;
    guidanceOptions.hint = QStringLiteral("Emphasize gaps or specific areas you want more coverage.");
    guidanceOptions.minLines = 2;
    guidanceOptions.maxLines = 3;
    v->addWidget(admin_widgets::configTextField(QStringLiteral("AI guidance (optional)"), guidanceOptions, this, nullptr,
                                                &m_guidance));
    m_guidance->setObjectName(QStringLiteral("admin.topicAdvisor.guidance"));

    m_noKey = admin_widgets::errorLine(this);
    m_noKey->setObjectName(QStringLiteral("admin.topicAdvisor.noKey"));
    v->addWidget(m_noKey);
    m_busy = admin_widgets::thinProgressBar(this);
    v->addWidget(m_busy);
    m_errorLine = admin_widgets::errorLine(this);
    m_errorLine->setObjectName(QStringLiteral("admin.topicAdvisor.error"));
    v->addWidget(m_errorLine);
    m_summary = admin_widgets::plainText(new ToneLabel(QString(), AppTheme::type().bodySmall.withWeight(600), &AppPalette::ink, 1.0, this));
    m_summary->setObjectName(QStringLiteral("admin.topicAdvisor.summary"));
    m_summary->setWordWrap(true);
    v->addWidget(m_summary);

    auto* list = new QWidget;
    m_cards = new QVBoxLayout(list);
    m_cards->setContentsMargins(0, 0, 0, 0);
    m_cards->setSpacing(8);
    // The stretch keeps the cards at the top and stays the last item of the layout; rebuildCards
    // counts on it being there.
    m_cards->addStretch(1);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("admin.topicAdvisor.list"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFixedHeight(kListHeight);
    // The scroll area takes ownership of the list, which was created without a parent.
    scroll->setWidget(list);
    scroll->viewport()->setAutoFillBackground(false);
    // Has to follow setWidget, which switches the list's background filling on.
    list->setAutoFillBackground(false);
    m_listBox = scroll;
    v->addWidget(scroll);
}

// Copies the stored limit and dismissed titles into the field and the shared context. With nothing
// stored, the limit is kDefaultLimit and the dismissed list is empty.
void TopicCoverageSection::fillFromOverrides() {
    const AppConfigOverrides overrides = m_console.overrides();
    m_limit->setText(QString::number(overrides.topicAdvisorLimit.value_or(topic_coverage::kDefaultLimit)));
    // Set explicitly, because the constructor calls this before the field's change handler is
    // connected.
    context().setTopicAdvisorLimitText(m_limit->text());
    context().setTopicAdvisorDismissed(overrides.topicAdvisorDismissed.value_or(QStringList{}));
    refresh();
}

// Looks up the same normalised key that queueSuggestion inserts, so both must go on using
// normalizeText.
bool TopicCoverageSection::isQueued(const QString& topic) const {
    return m_queuing.contains(admin_rules::normalizeText(topic));
}

// Brings buttons, chips and messages in line with the current state, without touching the cards. A
// change to m_result or m_queuing therefore needs rebuildCards, which ends by calling this.
void TopicCoverageSection::refresh() {
    const bool hasKey = m_console.hasKey();
    m_save->setBusy(m_saving);
    m_analyze->setBusy(m_loading);
    m_analyze->setAvailable(hasKey);
    m_topicsChip->setText(QStringLiteral("Topics: ") + QString::number(m_topicCount));
    // The count is that of the last run that loaded topics; the chip stays hidden at 0, as before
    // the first run.
    m_topicsChip->setVisible(m_topicCount > 0);
    const QStringList dismissed = context().topicAdvisorDismissed();
    m_dismissedChip->setText(QStringLiteral("Dismissed: ") + QString::number(dismissed.size()));
    m_dismissedChip->setVisible(!dismissed.isEmpty());
    m_clear->setVisible(!dismissed.isEmpty());
    // Clearing goes through saveSettings, which does nothing while another save is running.
    m_clear->setEnabled(!m_saving);
    admin_widgets::setErrorText(m_noKey, hasKey ? std::nullopt
                                                : std::optional<QString>(QStringLiteral(
                                                      "Add an OpenAI API key to generate topic suggestions.")));
    m_busy->setVisible(m_loading);
    admin_widgets::setErrorText(m_errorLine, m_error);
    const std::optional<QString> summary = m_result ? m_result->summary : std::nullopt;
    m_summary->setFullText(summary.value_or(QString()));
    m_summary->setVisible(summary.has_value());
    m_listBox->setVisible(m_result && !m_result->topics.isEmpty());
}

// Replaces all cards with ones built from m_result, and with none when there is no result, then
// refreshes the rest of the panel.
void TopicCoverageSection::rebuildCards() {
    // Stops at one item, which is the trailing stretch from build.
    while (m_cards->count() > 1) {
        QLayoutItem* item = m_cards->takeAt(0);
        // Deletion is deferred because a rebuild can start inside the click of a button on one of
        // these cards: queueSuggestion runs up to its first suspension within that click. Deleting
        // the layout item does not delete its widget.
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    if (m_result) {
        int at = 0;
        for (const TopicAdvisorSuggestion& suggestion : m_result->topics) {
            // Counting up from 0 keeps the advisor's order ahead of the stretch: two topics land
            // at 0 and 1, and the stretch moves to 2.
            m_cards->insertWidget(at++, suggestionCard(suggestion, m_cards->parentWidget()));
        }
    }
    refresh();
}

// Shows a "Queued" chip instead of the Run button once the topic's key is in m_queuing. The choice
// is made when the card is built, so a change of that state shows only after a rebuild.
QWidget* TopicCoverageSection::suggestionCard(const TopicAdvisorSuggestion& suggestion, QWidget* parent) {
    auto* card = new Card(parent);
    card->setObjectName(QStringLiteral("admin.topicAdvisor.card"));
    card->setProperty("topic", suggestion.topic);
    card->setBorder(true);
    card->setRadius(14);
    auto* v = new QVBoxLayout(card);
    v->setContentsMargins(12, 10, 12, 10);
    v->setSpacing(6);
    auto* header = new QHBoxLayout();
    header->setSpacing(8);
    auto* title = admin_widgets::plainText(new ToneLabel(suggestion.topic, AppTheme::type().bodyMedium.withWeight(700), &AppPalette::ink, 1.0, card));
    title->setWordWrap(true);
    header->addWidget(title, 1);
    if (isQueued(suggestion.topic)) {
        header->addWidget(chip(card, QStringLiteral("admin.topicAdvisor.queued")));
        card->findChild<QLabel*>(QStringLiteral("admin.topicAdvisor.queued"))->setText(QStringLiteral("Queued"));
    } else {
        auto* run = themedButton(QStringLiteral("Run"), ButtonVariant::kFilled, QStringLiteral("admin.topicAdvisor.run"),
                                 QStringLiteral("play_arrow"), card);
        // The suggestion is captured by value, since m_result may be replaced while the card still
        // exists. The coroutine then takes its own copy, which outlives the card when a rebuild
        // deletes it.
        connect(run, &QPushButton::clicked, this, [this, suggestion] { detach(queueSuggestion(suggestion), "topic advisor run"); });
        header->addWidget(run);
    }
    auto* dismiss = themedButton(QString(), ButtonVariant::kText, QStringLiteral("admin.topicAdvisor.dismiss"),
                                 QStringLiteral("clear"), card);
    dismiss->setToolTip(QStringLiteral("Dismiss"));
    connect(dismiss, &QPushButton::clicked, this,
            [this, suggestion] { detach(dismissSuggestion(suggestion), "topic advisor dismiss"); });
    header->addWidget(dismiss);
    v->addLayout(header);
    if (!suggestion.reason.trimmed().isEmpty()) {
        auto* reason = admin_widgets::plainText(new ToneLabel(suggestion.reason, AppTheme::type().bodySmall, &AppPalette::ink, 0.7, card));
        reason->setWordWrap(true);
        v->addWidget(reason);
    }
    // Blank neighbours are filtered out first, so that a list of only blanks adds no empty row.
    QStringList neighbours;
    for (const QString& n : suggestion.neighbors) {
        if (!n.trimmed().isEmpty()) neighbours << n;
    }
    if (!neighbours.isEmpty()) {
        auto* row = new QWidget(card);
        auto* flow = new FlowLayout(row, 6, 6);
        flow->setContentsMargins(0, 0, 0, 0);
        for (const QString& n : neighbours) flow->addWidget(new Chip(n, Chip::Kind::Action, row));
        v->addWidget(row);
    }
    return card;
}

// Missing requirements are reported as a message before any state changes, so an earlier result
// stays on screen. Later failures go to the error line instead.
QCoro::Task<> TopicCoverageSection::runAdvisor() {
    if (m_loading) co_return;
    if (!m_console.hasKey()) {
        context().showMessage(QStringLiteral("Add an OpenAI API key to suggest topics."));
        co_return;
    }
    if (!m_console.hasBackend()) {
        context().showMessage(QStringLiteral("Connect Supabase to load master topics."));
        co_return;
    }
    // The old result and error are cleared before the first wait, so the panel shows only progress
    // while the new run is under way.
    m_loading = true;
    m_error.reset();
    m_result.reset();
    rebuildCards();
    const auto guard = m_lifetime.guard();
    try {
        // Read inside the try so that a failure to read the field ends up on the error line. If it
        // yields no number, the stored limit is used, and without one kDefaultLimit.
        const std::optional<int> typed = admin_rules::readIntColumnField(m_limit->text(), QStringLiteral("Topic limit"));
        // The stored limit comes from a 32-bit column, so it is in int range.
        const int limit =
            typed ? *typed : rounding::saturatedInt(m_console.overrides().topicAdvisorLimit.value_or(topic_coverage::kDefaultLimit));
        const QStringList existing = co_await m_console.existingTopics();
        // The section may have been destroyed during the wait, so no member may be used before
        // this check.
        if (!guard) co_return;
        m_topicCount = int(existing.size());
        refresh();
        // Caught below like any other failure. The count was set just before, so the topics chip
        // is hidden again in this case.
        if (existing.isEmpty()) throw std::runtime_error("No language master topics found.");
        const QString guidanceText = m_guidance->toPlainText().trimmed();
        const std::optional<QString> guidance = guidanceText.isEmpty() ? std::nullopt : std::optional<QString>(guidanceText);
        // One copy serves both the advisor request and the filter on its reply, so the two cannot
        // disagree.
        const QStringList dismissed = context().topicAdvisorDismissed();
        const TopicAdvisorResult reply = co_await m_console.suggest(limit, dismissed, existing, guidance);
        if (!guard) co_return;
        TopicAdvisorResult kept;
        kept.summary = reply.summary;
        kept.topics = topic_coverage::keepNewSuggestions(reply.topics, existing, dismissed);
        // The result is still stored when nothing is left, so the advisor's summary appears
        // together with this line.
        if (kept.topics.isEmpty()) m_error = QStringLiteral("No new topics returned. Try adjusting the limit or guidance.");
        m_result = kept;
        rebuildCards();
        // Stores the limit that was actually used, without a message. The cards are already shown,
        // so a failed save adds an error line but does not take the suggestions away.
        co_await saveSettings(limit, std::nullopt, false);
    } catch (const std::exception& e) {
        if (!guard) co_return;
        m_error = admin_rules::errorLineText(e);
    }
    if (!guard) co_return;
    // Reached after success and after a caught failure alike, so the Analyze button does not stay
    // busy.
    m_loading = false;
    refresh();
}

// Resolves a category, marks the topic as queued and hands it to the queueJob hook. The key stays
// in m_queuing after success, so the card keeps its chip and the topic cannot be queued again from
// this section; a failure removes the key and brings the Run button back.
QCoro::Task<> TopicCoverageSection::queueSuggestion(TopicAdvisorSuggestion suggestion) {
    if (!m_console.hasBackend()) {
        context().showMessage(QStringLiteral("Connect Supabase to queue generation."));
        co_return;
    }
    const QString key = admin_rules::normalizeText(suggestion.topic);
    if (m_queuing.contains(key)) co_return;
    const QString base = topic_coverage::resolveCategoryBase(context().categoryBase(), AdminRuns::defaultsOf(context()).language);
    const QString category = topic_coverage::languageTopicCategory(base, suggestion.topic);
    if (category.isEmpty()) {
        context().showMessage(QStringLiteral("Add a valid language category first."));
        co_return;
    }
    // A path that is only the root names neither a language nor a topic.
    if (category.toLower() == QStringLiteral("languages")) {
        context().showMessage(QStringLiteral("Choose a specific language for generation."));
        co_return;
    }
    // Inserted before the wait, so a second call for the same topic returns at the check above
    // while the first is still pending.
    m_queuing.insert(key);
    rebuildCards();
    const auto guard = m_lifetime.guard();
    try {
        co_await m_console.queueJob(category, suggestion.topic);
        if (!guard) co_return;
        context().showMessage(QStringLiteral("Queued \"%1\".").arg(suggestion.topic));
    } catch (const std::exception& e) {
        if (!guard) co_return;
        context().showMessage(admin_rules::errorLineText(e));
        m_queuing.remove(key);
        rebuildCards();
    }
}

// Live version of the queueJob hook. Problems are thrown as exceptions whose text queueSuggestion
// shows. All checks, including the token check, come before enqueueJob, so a refused topic leaves
// no job behind.
QCoro::Task<QString> TopicCoverageSection::queueLiveJob(QString category, QString topic) {
    const QString trimmed = topic.trimmed();
    if (trimmed.isEmpty()) throw std::runtime_error("Topic is required.");
    AdminRuns& runs = AdminRuns::of(context());
    AdminRunServices& services = runs.services();
    const std::optional<QString> userId = services.userId();
    if (!userId || userId->isEmpty()) throw std::runtime_error("User session not available.");
    // The task sets no overrides of its own, so resolve works from the preset and the console's
    // defaults.
    AdminTopicTask task;
    task.topic = trimmed;
    task.category = category;
    task.status = AdminTaskStatus::pending;
    const ResolvedTaskSettings settings = runs.queue().resolve(task);
    const DeckRequest request = topic_coverage::buildTopicAdvisorRequest(task, settings);
    const OpenAiCostEstimate estimate = services.estimateDeck(request, {});
    if (auto shortfall = topic_coverage::tokenShortfall(services.hasUnlimitedTokens(), services.effectiveTokenBalance(),
                                                        estimate.tokenBatches)) {
        throw std::runtime_error(shortfall->toStdString());
    }
    const Json job = topic_coverage::buildTopicAdvisorJob(request, settings, estimate);
    const auto guard = m_lifetime.guard();
    const QString jobId = co_await services.enqueueJob(job, *userId, std::nullopt);
    // By now the job is enqueued whether or not the section still exists. If it is gone, only the
    // local tracking and the notification are skipped, and the id is still returned.
    if (guard) {
        if (AppState* appState = context().appState()) appState->trackRemoteJob(jobId, trimmed);
        context().notifyJobQueued();
    }
    co_return jobId;
}

// Writes the limit and the dismissed titles together. An absent limit is read from the field and
// an absent list is taken from the context, so dismissing or clearing also stores the typed limit.
// Failures are rethrown to the caller once the busy state has been reset.
QCoro::Task<> TopicCoverageSection::saveSettings(std::optional<int> limit, std::optional<QStringList> dismissed,
                                                 bool showMessage) {
    if (m_saving) co_return;
    m_saving = true;
    refresh();
    const auto guard = m_lifetime.guard();
    // Kept rather than rethrown at once, so that success and failure share the reset of m_saving
    // below.
    std::exception_ptr failure;
    try {
        std::optional<int> savedLimit = limit;
        // Copied before the wait, so that what is marked as saved is the text that was read here
        // and not something typed in the meantime.
        const QString typedLimit = m_limit->text();
        if (!savedLimit) savedLimit = admin_rules::readIntColumnField(typedLimit, QStringLiteral("Topic limit"));
        const QStringList savedDismissed = dismissed.value_or(context().topicAdvisorDismissed());
        // While the stored settings reload, the store writes nothing: that is no save.
        if (m_console.reloading()) throw std::runtime_error("The configuration is reloading; save the topic advisor settings again.");
        // Starts from the overrides stored now, so the settings this section does not own are
        // carried along.
        const AppConfigOverrides next = m_console.overrides().copyWith(std::nullopt, savedLimit, savedDismissed);
        co_await m_console.saveOverrides(next);
        if (!guard) co_return;
        // When the caller passed a limit, the field counts as saved only if it shows that number.
        // If a run saves 8 while the field now reads "12", the typed text stays held as unsaved; "
        // 8 " matches after trimming.
        if (!limit || QString::number(*savedLimit) == typedLimit.trimmed()) context().markTopicAdvisorLimitSaved(typedLimit);
        // The shared list changes only after the write succeeded, so a failed save leaves the
        // dismissed titles as they were.
        context().setTopicAdvisorDismissed(savedDismissed);
        if (showMessage) context().showMessage(kSettingsUpdated);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard) co_return;
    m_saving = false;
    refresh();
    if (failure) std::rethrow_exception(failure);
}

// Saves the list with this title appended, then removes its card. If the save throws, the card
// stays and no message is shown.
QCoro::Task<> TopicCoverageSection::dismissSuggestion(TopicAdvisorSuggestion suggestion) {
    const QString key = admin_rules::normalizeText(suggestion.topic);
    if (key.isEmpty()) co_return;
    const auto guard = m_lifetime.guard();
    QStringList next = context().topicAdvisorDismissed();
    next.append(suggestion.topic);
    bool saved = true;
    try {
        co_await saveSettings(std::nullopt, next);
    } catch (const std::exception&) {
        saved = false;
    }
    // The guard is tested before m_result, which must not be read once the section is gone. The
    // result can also have been reset by a new run that started during the save.
    if (!saved || !guard || !m_result) co_return;
    QList<TopicAdvisorSuggestion> kept;
    for (const TopicAdvisorSuggestion& s : m_result->topics) {
        // Matches by normalised key, so every suggestion with an equivalent title goes, not only
        // the one clicked.
        if (admin_rules::normalizeText(s.topic) != key) kept.append(s);
    }
    m_result->topics = kept;
    rebuildCards();
}

// A failed save is swallowed here; the dismissed chip and the Clear button then remain, because
// the shared list has not changed.
QCoro::Task<> TopicCoverageSection::clearDismissed() {
    const QStringList none;
    try {
        // Passes a present but empty list, which clears the titles; an absent one would make
        // saveSettings keep the current list.
        co_await saveSettings(std::nullopt, none);
    } catch (const std::exception&) {
    }
}
