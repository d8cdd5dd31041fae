/*
 * Turns the studio's form, switches, user and backend settings into plain answers, texts and JSON.
 * The functions keep no state between calls; what they don't get as arguments, such as switch
 * defaults and the voice id, they ask of ApiConfig. A press of generate passes through
 * validationError, effectiveSwitches, buildRequest and usesBackend in that order. The finished
 * request then feeds backendPayload for a queued job, or startingProgress and the analytics
 * properties for a local run.
 */
#include "screens/studio/studio_rules.h"

#include "platform/json.h"
#include "services/api_config.h"
#include "services/generation_job_service.h"
#include "services/open_ai_cost_estimator.h"

#include <algorithm>

namespace studio {

namespace {

QString deckTypeLabel(StudioDeckType type) { return studioDeckTypeSpec(type).label; }

// A request without a category gives an explicit JSON null, so the "category" key is present in
// the analytics events either way.
Json categoryValue(const DeckRequest& request) {
    return request.category ? Json(*request.category) : Json(nullptr);
}

}  // namespace

// The override replaces the user's own role completely: an owner looking as Free gets false here
// and so loses the panel's choices too.
bool isOwnerView(const std::optional<UserRole>& roleOverride, const std::optional<AuthUser>& user) {
    const UserRole role = roleOverride ? *roleOverride : user ? user->role : UserRole::Free;
    return role == UserRole::Owner;
}

Switches effectiveSwitches(const SwitchChoice& choice, const BackendSettings& settings) {
    const bool text = choice.ownerView ? choice.text : ApiConfig::generatorTextDefault();
    const bool images = choice.ownerView ? choice.images : ApiConfig::generatorImageDefault();
    // The backend's veto is applied after the choice or default is picked, so an owner with audio
    // on still gets false while audioGenerationDisabled is set.
    const bool audio = (choice.ownerView ? choice.audio : ApiConfig::generatorAudioDefault()) && !settings.audioGenerationDisabled;
    return switchesFor(text, images, audio);
}

Switches switchesFor(bool text, bool images, bool audio) {
    Switches s;
    s.text = text;
    s.images = images;
    s.audio = audio;
    s.gridMode = images && ApiConfig::generatorBatchModeDefault();
    // Grid size is kept within 2 to 10 whatever is configured: 1 becomes 2, 14 becomes 10, and 5
    // stays. It is set even when gridMode is off.
    s.gridSize = std::clamp<qint64>(ApiConfig::generatorBatchGridDefault(), 2, 10);
    return s;
}

Form Form::trimmed() const {
    return Form{deckType, topic.trimmed(), learningLanguage.trimmed(), nativeLanguage.trimmed()};
}

// Checks run in field order and stop at the first gap, so one message shows at a time. A topic of
// spaces counts as empty, and the native language is required for bilingual decks only.
std::optional<QString> validationError(const Form& raw) {
    const Form form = raw.trimmed();
    const bool bilingual = form.deckType == StudioDeckType::bilingual;
    if (form.topic.isEmpty()) return QStringLiteral("Add a topic to generate a deck.");
    if (form.learningLanguage.isEmpty()) {
        return bilingual ? QStringLiteral("Add a learning language for this deck.") : QStringLiteral("Add a language for this deck.");
    }
    if (bilingual && form.nativeLanguage.isEmpty()) return QStringLiteral("Add a native language for this deck.");
    return std::nullopt;
}

// Trims the form itself, so typed and already trimmed texts give the same request. Optional fields
// stay unset when they don't apply: the category when no path is found, the image style without
// images, the answer language outside bilingual decks.
DeckRequest buildRequest(const Form& raw, const Switches& switches, bool withCategory) {
    const Form form = raw.trimmed();
    const bool bilingual = form.deckType == StudioDeckType::bilingual;
    DeckRequest request;
    if (withCategory) {
        const QString path = studioResolveCategoryPath(form.deckType, form.learningLanguage, form.topic, QString());
        if (!path.isEmpty()) request.category = path;
    }
    request.topic = form.topic;
    request.focus = studioFocusForDeckType(form.deckType, form.nativeLanguage, form.learningLanguage, form.topic, QString());
    request.formatRules = studioFormatRulesForDeckType(form.deckType, form.nativeLanguage, form.learningLanguage);
    if (switches.images) request.imageStyle = kImageStyle;
    request.language = form.learningLanguage;
    if (bilingual) request.answerLanguage = form.nativeLanguage;
    request.voiceId = ApiConfig::resolveElevenLabsVoiceId(form.learningLanguage);
    request.difficulty = kDifficulty;
    request.cardCount = kCardCount;
    request.generateText = switches.text;
    request.generateImages = switches.images;
    request.generateAudio = switches.audio;
    request.batchImageMode = switches.gridMode;
    request.batchGridSize = switches.gridSize;
    request.mirrorCards = bilingual;
    request.autoSkillCategory = true;
    return request;
}

GenerationProgress startingProgress(const DeckRequest& request) {
    GenerationProgress progress;
    progress.stage = GenerationStage::Text;
    progress.completed = 0;
    progress.total = 1;
    progress.message = QStringLiteral("Drafting cards");
    progress.stepIndex = 1;
    // Text only gives 2 steps, images or audio alone 3, and both together 4.
    progress.stepTotal = 2 + (request.generateImages ? 1 : 0) + (request.generateAudio ? 1 : 0);
    return progress;
}

std::optional<QString> learningLanguageAfterTypeChange(StudioDeckType type, const QString& learningLanguage,
                                                       const QString& nativeLanguage) {
    const QString learning = learningLanguage.trimmed();
    const QString native = nativeLanguage.trimmed();
    if (type == StudioDeckType::termDefinition) {
        if (!native.isEmpty()) return native;
        return std::nullopt;
    }
    // The comparison ignores case, so "english" against a native "English" also counts as the same
    // language and becomes "French".
    if (learning.isEmpty() || learning.compare(native, Qt::CaseInsensitive) == 0) return QStringLiteral("French");
    return std::nullopt;
}

// The order of the tests is the rule: disabling wins over forcing, and forcing wins over role and
// preference. An owner needs no preference. Anyone else must prefer the backend and also be
// allowed, by their own flag or by the general setting: prefers true, own flag false, general
// setting true gives true.
bool usesBackend(const BackendChoice& choice) {
    if (!choice.backendConfigured || !choice.user) return false;
    const BackendSettings& s = choice.settings;
    if (s.backendGenerationDisabled) return false;
    if (s.forceBackendGeneration) return true;
    if (isOwnerView(choice.roleOverride, choice.user)) return true;
    if (!choice.user->prefersBackendGeneration) return false;
    if (choice.user->allowBackendGeneration) return true;
    return s.allowUserBackendGeneration;
}

Json backendPayload(const DeckRequest& request, const OpenAiCostEstimate& estimate) {
    return jobrequest::deckGeneration(request, estimate);
}

QString missingProvidersText(const QStringList& missing) {
    return QStringLiteral("Missing ") + missing.join(QStringLiteral(", ")) + QStringLiteral(".");
}

QString insufficientTokensText(qint64 balance, qint64 batches) {
    return QStringLiteral("Insufficient tokens. Available %1 for an estimated %2.").arg(balance).arg(batches);
}

QString availableText(bool unlimited, const std::optional<qint64>& balance) {
    // Unlimited is tested first, so a balance that is also present is not shown.
    if (unlimited) return QStringLiteral("\u221E");
    if (!balance) return QStringLiteral("\u2014");
    return QString::number(*balance);
}

QString tokenChipText(const QString& estimate, const QString& available) {
    return QStringLiteral("Est ") + estimate + QStringLiteral(" \u00B7 Avail ") + available;
}

Json startedProperties(const DeckRequest& request, StudioDeckType type) {
    Json p = Json::object();
    p["topic"] = request.topic;
    p["card_count"] = request.cardCount;
    p["deck_type"] = deckTypeLabel(type);
    p["style_id"] = kStyleId;
    p["category"] = categoryValue(request);
    p["generate_images"] = request.generateImages;
    p["generate_audio"] = request.generateAudio;
    p["batch_mode"] = request.batchImageMode;
    return p;
}

// The count is passed in because the finished deck can differ from the fixed number asked for,
// which startedProperties reports.
Json completedProperties(const DeckRequest& request, StudioDeckType type, qint64 displayCardCount) {
    Json p = Json::object();
    p["topic"] = request.topic;
    p["card_count"] = displayCardCount;
    p["deck_type"] = deckTypeLabel(type);
    p["style_id"] = kStyleId;
    p["category"] = categoryValue(request);
    return p;
}

Json failedProperties(const DeckRequest& request, StudioDeckType type, const QString& error) {
    Json p = Json::object();
    p["topic"] = request.topic;
    p["error"] = error;
    p["deck_type"] = deckTypeLabel(type);
    p["style_id"] = kStyleId;
    p["category"] = categoryValue(request);
    return p;
}

}  // namespace studio
