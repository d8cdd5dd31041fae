#include "screens/admin/run_progress_queue.h"
#include "utils/failure_text.h"

#include "models/generation_job.h"
#include "platform/rounding.h"
#include "screens/admin/admin_run_services.h"
#include "services/api_config.h"
#include "services/generation_job_source.h"
#include "services/open_ai_cost_estimator.h"
#include "state/app_state.h"
#include "screens/admin/admin_rules.h"
#include "screens/admin/language_operations.h"
#include "utils/category_path.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace {

std::optional<QString> trimmedOrNone(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    const QString t = text->trimmed();
    if (t.isEmpty()) return std::nullopt;
    return t;
}

Json textOrNull(const std::optional<QString>& text) { return text ? Json(*text) : Json(nullptr); }

QString failureText(const std::exception& error) { return failure_text::withoutMarker(QString::fromUtf8(error.what())); }

}  // namespace

AdminTopicTask AdminTopicTask::fromEntry(const TopicPlanEntry& entry, const QString& category, AdminTaskStatus status) {
    AdminTopicTask task;
    task.topic = entry.topic;
    task.category = category;
    task.presetId = entry.presetId;
    task.styleId = entry.styleId;
    task.cardCount = entry.cardCount;
    task.batchGridSize = entry.batchGridSize;
    task.batchCount = entry.batchCount;
    task.batchMode = entry.batchMode;
    task.generateImages = entry.generateImages;
    task.generateAudio = entry.generateAudio;
    task.difficulty = entry.difficulty;
    task.status = status;
    return task;
}

namespace runprogress {

ResolvedTaskSettings resolveTaskSettings(const AdminTopicTask& task, const AdminGenerationDefaults& defaults,
                                         const QList<DeckPreset>& presets, bool audioGenerationDisabled) {
    ResolvedTaskSettings s;
    const QString typedLanguage = defaults.language.trimmed();
    const QString typedAnswer = defaults.answerLanguage.trimmed();
    s.language = typedLanguage.isEmpty() ? QStringLiteral("English") : typedLanguage;
    s.answerLanguage = typedAnswer.isEmpty() ? QStringLiteral("English") : typedAnswer;
    s.focus = defaults.focus.trimmed();
    s.imageStyle = defaults.imageStyle.trimmed();
    s.voiceId = defaults.voiceId.trimmed();

    s.preset = DeckPresets::byIdIn(presets, defaults.selectedPresetId);
    if (!s.preset && !presets.isEmpty()) s.preset = presets.first();
    const auto taskPresetId = trimmedOrNone(task.presetId);
    if (taskPresetId) {
        if (auto chosen = DeckPresets::byIdIn(presets, taskPresetId)) s.preset = chosen;
    }

    std::optional<QString> styleId = trimmedOrNone(task.styleId);
    if (!styleId) styleId = taskPresetId ? (s.preset ? s.preset->defaultStyleId : std::nullopt) : defaults.selectedStyleId;
    if (s.preset) {
        s.style = s.preset->styleById(styleId);
        if (!s.style && !s.preset->styles.isEmpty()) s.style = s.preset->styles.first();
    }

    const DeckPresetFormSpec form = DeckPresetForms::forPreset(s.preset);
    s.languagePair = form.hasField(DeckPresetFieldType::topLanguage) && form.hasField(DeckPresetFieldType::bottomLanguage);

    if (const auto fromCategory = language_operations::languageFromCategory(task.category)) {
        if (typedLanguage.isEmpty() ||
            (language_operations::isDefaultLanguage(typedLanguage) && fromCategory->trimmed().toLower() != QStringLiteral("english"))) {
            s.language = *fromCategory;
        }
        if (s.languagePair && language_operations::isDefaultLanguage(typedAnswer)) s.answerLanguage = QStringLiteral("English");
    }

    bool images = defaults.generateImages;
    bool audio = defaults.generateAudio;
    bool batchMode = defaults.batchImageMode;
    qint64 grid = defaults.batchGridSize;
    qint64 batches = std::llround(defaults.batchCount);
    qint64 cards = std::llround(defaults.cardCount);
    if (s.preset) {
        const DeckPresetSettings& p = s.preset->settings;
        if (p.generateImages) images = *p.generateImages;
        if (p.generateAudio) audio = *p.generateAudio;
        if (p.batchImageMode) batchMode = *p.batchImageMode;
        if (p.batchGridSize) grid = *p.batchGridSize;
        if (p.batchCount) batches = *p.batchCount;
        if (p.cardCount) cards = *p.cardCount;
    }
    if (task.generateImages) images = *task.generateImages;
    if (task.batchGridSize) grid = *task.batchGridSize;
    if (task.batchCount) batches = *task.batchCount;
    if (task.cardCount) cards = *task.cardCount;

    const auto difficulty = trimmedOrNone(task.difficulty);
    s.difficulty = difficulty ? *difficulty : QStringLiteral("Beginner");
    s.generateImages = images;
    s.generateAudio = audioGenerationDisabled ? false : task.generateAudio.value_or(audio);
    s.batchMode = images ? task.batchMode.value_or(batchMode) : false;
    s.batchGridSize = std::clamp<qint64>(grid, 2, 10);
    s.batchCount = std::clamp<qint64>(batches, 1, 10);
    s.cardCount = std::clamp<qint64>(cards, 1, 25);
    s.totalCards = s.batchMode ? s.batchGridSize * s.batchGridSize * s.batchCount : s.cardCount;
    return s;
}

bool shouldAutoSkillCategory(const std::optional<DeckPreset>& preset, bool languagePair) {
    return languagePair || DeckPresetForms::forPreset(preset).hasField(DeckPresetFieldType::language);
}

DeckRequest buildRequestForTask(const AdminTopicTask& task, const ResolvedTaskSettings& s) {
    DeckRequest r;
    r.topic = task.topic;
    const QString& lang = s.language;
    const QString& answer = s.answerLanguage;
    std::optional<QString> focus = s.preset ? s.preset->resolveFocus(lang, answer, task.topic) : std::nullopt;
    if (!focus && !s.focus.isEmpty()) focus = s.focus;
    r.focus = focus;
    r.formatRules = s.preset ? s.preset->resolveFormatRules(lang, answer, task.topic) : std::nullopt;
    std::optional<QString> style = s.preset ? s.preset->resolveImageStyle(lang, answer, task.topic, s.style) : std::nullopt;
    if (!style && !s.imageStyle.isEmpty()) style = s.imageStyle;
    r.imageStyle = style;
    r.language = lang;
    r.answerLanguage = s.languagePair ? std::optional<QString>(answer) : std::nullopt;
    r.voiceId = s.voiceId.isEmpty() ? ApiConfig::resolveElevenLabsVoiceId(lang) : std::optional<QString>(s.voiceId);
    r.difficulty = s.difficulty;
    r.cardCount = s.totalCards;
    r.generateText = true;
    r.generateImages = s.generateImages;
    r.generateAudio = s.generateAudio;
    r.batchImageMode = s.batchMode;
    r.batchGridSize = s.batchGridSize;
    r.mirrorCards = s.languagePair;
    r.autoSkillCategory = shouldAutoSkillCategory(s.preset, s.languagePair);
    return r;
}

Json buildBackendRequestFromRequest(const DeckRequest& r, const ResolvedTaskSettings& s) {
    Json body = Json::object();
    body["topic"] = r.topic;
    body["difficulty"] = r.difficulty;
    body["language"] = r.language;
    body["answer_language"] = textOrNull(r.answerLanguage);
    body["focus"] = textOrNull(r.focus);
    body["format_rules"] = textOrNull(r.formatRules);
    body["image_style"] = textOrNull(r.imageStyle);
    body["voice_id"] = textOrNull(r.voiceId);
    // The worker multiplies out the grid itself, so batch mode sends the per-generation count.
    body["card_count"] = s.batchMode ? s.cardCount : r.cardCount;
    body["generate_images"] = r.generateImages;
    body["generate_audio"] = r.generateAudio;
    body["batch_image_mode"] = s.batchMode;
    body["batch_grid_size"] = s.batchGridSize;
    body["batch_count"] = s.batchCount;
    body["mirror_cards"] = r.mirrorCards;
    body["auto_skill_category"] = r.autoSkillCategory;
    body["visibility"] = "public";
    const QString category = CategoryPath::normalize(r.category.value_or(QString()));
    body["category"] = category.isEmpty() ? Json(nullptr) : Json(category);
    return body;
}

Json buildBackendRequestForTask(const AdminTopicTask& task, const ResolvedTaskSettings& settings) {
    DeckRequest request = buildRequestForTask(task, settings);
    request.category = task.category;
    return buildBackendRequestFromRequest(request, settings);
}

void addEstimate(Json& request, const OpenAiCostEstimate& estimate) {
    request["token_batches"] = estimate.tokenBatches;
    request["estimated_cost_usd"] = rounding::round4(estimate.textCostUsd + estimate.imageCostUsd);
}

}  // namespace runprogress

RunProgressQueue::RunProgressQueue(AdminRunServices& services, AppState* appState, Console console, QObject* parent)
    : QObject(parent), m_services(services), m_appState(appState), m_console(std::move(console)) {}

RunProgressQueue::~RunProgressQueue() {
    m_lifetime.end();
    for (GenerationJobWatch* watch : std::as_const(m_watches)) delete watch;
    m_watches.clear();
}

void RunProgressQueue::setRunActive(bool active) {
    if (m_runActive == active) return;
    m_runActive = active;
    emit changed();
}

void RunProgressQueue::setStatus(qsizetype index, AdminTaskStatus status) {
    if (index < 0 || index >= m_tasks.size()) return;
    m_tasks[index].status = status;
    emit changed();
}

ResolvedTaskSettings RunProgressQueue::resolve(const AdminTopicTask& task) const {
    return runprogress::resolveTaskSettings(task, m_console.defaults(), m_console.presets(),
                                            m_services.audioGenerationDisabled());
}

int RunProgressQueue::addTopicEntries(const QList<TopicPlanEntry>& entries) {
    if (m_runActive) return 0;
    if (entries.isEmpty()) {
        emit message(QStringLiteral("No suggestions to add."));
        return 0;
    }
    QSet<QString> keys;
    for (const AdminTopicTask& task : std::as_const(m_tasks)) keys.insert(admin_rules::buildLookupKey(task.category, task.topic));
    const QSet<QString> lookup = m_console.catalogLookup();
    const QString base = CategoryPath::normalize(m_console.defaults().categoryBase);
    QList<AdminTopicTask> added;
    for (const TopicPlanEntry& entry : entries) {
        const QString category = entry.category.isEmpty() ? base : entry.category;
        const QString key = admin_rules::buildLookupKey(category, entry.topic);
        if (keys.contains(key)) continue;
        keys.insert(key);
        added.append(AdminTopicTask::fromEntry(entry, category,
                                               lookup.contains(key) ? AdminTaskStatus::skipped : AdminTaskStatus::pending));
    }
    if (added.isEmpty()) {
        emit message(QStringLiteral("All suggested topics are already queued."));
        return 0;
    }
    m_tasks.append(added);
    emit changed();
    return int(added.size());
}

bool RunProgressQueue::ensureTasks() {
    if (!m_tasks.isEmpty()) return true;
    const QSet<QString> lookup = m_console.catalogLookup();
    QList<AdminTopicTask> tasks;
    for (const TopicPlanEntry& entry : m_console.topicPlan()) {
        const bool known = lookup.contains(admin_rules::buildLookupKey(entry.category, entry.topic));
        tasks.append(AdminTopicTask::fromEntry(entry, entry.category,
                                               known ? AdminTaskStatus::skipped : AdminTaskStatus::pending));
    }
    if (tasks.isEmpty()) {
        emit message(QStringLiteral("Add at least one topic to generate."));
        return false;
    }
    m_tasks = tasks;
    emit changed();
    return true;
}

QCoro::Task<> RunProgressQueue::queueBackendGeneration() {
    if (!ensureTasks()) co_return;
    const auto alive = guard();
    setRunActive(true);
    for (qsizetype i = 0; i < m_tasks.size(); ++i) {
        const AdminTopicTask& current = m_tasks[i];
        switch (current.status) {
        case AdminTaskStatus::skipped:
        case AdminTaskStatus::complete:
        case AdminTaskStatus::running:
        case AdminTaskStatus::uploading:
            continue;
        case AdminTaskStatus::queued:
            if (current.backendJobId && !current.backendJobId->isEmpty()) continue;
            break;
        default:
            break;
        }
        setStatus(i, AdminTaskStatus::queued);
        const AdminTopicTask task = m_tasks[i];
        const ResolvedTaskSettings settings = resolve(task);
        const OpenAiCostEstimate estimate = m_services.estimateDeck(runprogress::buildRequestForTask(task, settings), {});
        if (!m_services.hasUnlimitedTokens()) {
            const qint64 available = m_services.effectiveTokenBalance().value_or(0);
            if (available < estimate.tokenBatches) {
                setStatus(i, AdminTaskStatus::failed);
                emit message(QStringLiteral("Insufficient tokens. Available %1 for an estimated %2.")
                                 .arg(available)
                                 .arg(estimate.tokenBatches));
                break;
            }
        }
        Json request = runprogress::buildBackendRequestForTask(task, settings);
        runprogress::addEstimate(request, estimate);
        std::optional<QString> failure;
        QString jobId;
        try {
            const auto user = m_services.userId();
            if (!user || user->isEmpty()) throw std::runtime_error("User session not available.");
            jobId = co_await m_services.enqueueJob(request, *user, std::nullopt);
        } catch (const std::exception& error) {
            failure = failureText(error);
        }
        if (!alive) co_return;
        if (failure) {
            setStatus(i, AdminTaskStatus::failed);
            emit message(*failure);
            break;
        }
        m_tasks[i].backendJobId = jobId;
        if (m_appState) m_appState->trackRemoteJob(jobId, task.topic);
        watchBackendJob(jobId, i);
    }
    setRunActive(false);
}

void RunProgressQueue::watchBackendJob(const QString& jobId, qsizetype index) {
    if (m_watches.contains(jobId)) return;
    std::unique_ptr<GenerationJobWatch> watch = m_services.watchJob(jobId);
    if (!watch) return;
    GenerationJobWatch* raw = watch.release();
    raw->setParent(this);
    m_watches.insert(jobId, raw);
    connect(raw, &GenerationJobWatch::updated, this,
            [this, index](const GenerationJobUpdate& update) { applyUpdate(update, index); });
    connect(raw, &GenerationJobWatch::failed, this, [this, jobId, index](const QString&) {
        if (index < 0 || index >= m_tasks.size()) return;
        setStatus(index, AdminTaskStatus::failed);
        stopWatching(jobId);
    });
}

void RunProgressQueue::applyUpdate(const GenerationJobUpdate& update, qsizetype index) {
    if (index < 0 || index >= m_tasks.size() || m_tasks[index].backendJobId != update.id) return;
    switch (update.status) {
    case GenerationJobStatus::Queued:
        setStatus(index, AdminTaskStatus::queued);
        break;
    case GenerationJobStatus::Running:
        setStatus(index, AdminTaskStatus::running);
        break;
    case GenerationJobStatus::Completed:
        setStatus(index, AdminTaskStatus::complete);
        stopWatching(update.id);
        break;
    case GenerationJobStatus::Failed:
        setStatus(index, AdminTaskStatus::failed);
        stopWatching(update.id);
        break;
    case GenerationJobStatus::Canceled:
        setStatus(index, AdminTaskStatus::paused);
        stopWatching(update.id);
        break;
    }
}

void RunProgressQueue::stopWatching(const QString& jobId) {
    if (GenerationJobWatch* watch = m_watches.take(jobId)) {
        watch->disconnect(this);
        watch->deleteLater();
    }
}
