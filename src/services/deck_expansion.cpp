/*
 * Settles the settings of a run and turns them into what the later steps consume. Settings come
 * from envExpansionConfig, from quickConfig, which lays an owner's saved values over those
 * defaults, or from DialogValues, which starts at initialDialogValues and is converted by result.
 * expansionRequest joins the chosen settings to the deck's own fields, and expansionPayload writes
 * that request and its estimate as JSON. The functions keep no state between calls, but defaults
 * and fallback voices are read from ApiConfig each time, so results can change with the
 * configuration.
 */
#include "services/deck_expansion.h"

#include "platform/rounding.h"
#include "services/api_config.h"
#include "utils/amount_text.h"

#include <algorithm>
#include <cmath>

namespace expansion {

namespace {

qint64 roundHalfAway(double v) { return qint64(std::llround(v)); }

// A blank saved voice counts as none and gives way to the voice configured for the deck's
// language. An empty result means neither exists, and baseRequest then leaves voiceId unset.
QString voiceFor(const DeckDraft& deck) {
    if (deck.voiceId && !deck.voiceId->trimmed().isEmpty()) return *deck.voiceId;
    return ApiConfig::resolveElevenLabsVoiceId(deck.language).value_or(QString());
}

bool mirrored(const DeckDraft& deck) { return deck.generationSettings && deck.generationSettings->mirrorCards; }

DeckRequest baseRequest(const DeckDraft& deck) {
    DeckRequest r;
    r.topic = deck.topic;
    r.focus = deck.focus;
    r.formatRules = deck.formatRules;
    r.difficulty = deck.difficulty;
    r.language = deck.language;
    r.answerLanguage = deck.answerLanguage;
    const QString voice = voiceFor(deck);
    if (!voice.isEmpty()) r.voiceId = voice;
    r.generateText = true;
    r.mirrorCards = mirrored(deck);
    r.autoSkillCategory = false;
    return r;
}

std::optional<QString> deckStyle(const DeckDraft& deck) {
    if (deck.imageStyle && !deck.imageStyle->trimmed().isEmpty()) return deck.imageStyle->trimmed();
    return std::nullopt;
}

}  // namespace

ExpansionConfig envExpansionConfig(const std::optional<QString>& imageStyle, std::optional<qint64> cardCountOverride) {
    ExpansionConfig c;
    c.generateImages = ApiConfig::generatorImageDefault();
    c.generateAudio = ApiConfig::generatorAudioDefault();
    c.gridSize = std::clamp<qint64>(ApiConfig::generatorBatchGridDefault(), 2, 10);
    const qint64 batches = std::clamp<qint64>(ApiConfig::generatorBatchCountDefault(), 1, 10);
    c.batchMode = ApiConfig::generatorBatchModeDefault() && c.generateImages;
    // In batch mode every grid cell is a card, so grid 5 with 2 batches gives 5 * 5 * 2 = 50
    // cards; the limit of 25 holds only outside batch mode.
    c.cardCount = c.batchMode ? c.gridSize * c.gridSize * batches : std::clamp<qint64>(ApiConfig::generatorCardCountDefault(), 1, 25);
    // The override replaces the computed count in either mode and skips the upper limits; only the
    // floor of 1 below still applies to it.
    if (cardCountOverride) c.cardCount = *cardCountOverride;
    c.cardCount = std::max<qint64>(1, c.cardCount);
    c.imageStyle = imageStyle;
    return c;
}

ExpansionConfig quickConfig(const DeckDraft& deck, bool owner) {
    // The defaults are the base even for an owner, because the image style is taken from the deck
    // here and the saved settings below leave it alone.
    ExpansionConfig c = envExpansionConfig(deck.imageStyle);
    if (owner && deck.generationSettings) {
        const DeckGenerationSettings& s = *deck.generationSettings;
        c.generateImages = s.generateImages;
        c.generateAudio = s.generateAudio;
        c.gridSize = s.batchGridSize;
        c.cardCount = s.cardCount;
        c.batchMode = s.generateImages && s.batchImageMode;
    }
    return c;
}

DeckRequest expansionRequest(const DeckDraft& deck, const ExpansionConfig& config, bool audioDisabled) {
    DeckRequest r = baseRequest(deck);
    r.imageStyle = config.imageStyle;
    r.cardCount = config.cardCount;
    r.generateImages = config.generateImages;
    r.generateAudio = config.generateAudio && !audioDisabled;
    // Batch mode needs images, so a config with batch mode on and images off yields an ordinary
    // request.
    r.batchImageMode = config.generateImages && config.batchMode;
    r.batchGridSize = config.gridSize;
    return r;
}

Json expansionPayload(const QString& deckId, const DeckRequest& request, const OpenAiCostEstimate& estimate) {
    Json p = Json::object();
    p["deck_id"] = deckId;
    p["add_cards"] = request.cardCount;
    p["card_count"] = request.cardCount;
    p["generate_images"] = request.generateImages;
    p["generate_audio"] = request.generateAudio;
    p["batch_image_mode"] = request.batchImageMode;
    p["batch_grid_size"] = request.batchGridSize;
    p["mirror_cards"] = request.mirrorCards;
    if (request.imageStyle) p["image_style"] = *request.imageStyle;
    p["token_batches"] = estimate.tokenBatches;
    p["estimated_cost_usd"] = rounding::round4(estimate.textCostUsd + estimate.imageCostUsd);
    return p;
}

// The checks run in order of precedence: the disabling switch beats the forcing one, and the
// forcing one beats role and personal permission. An owner is therefore still refused while
// backendGenerationDisabled is set.
bool backendAllowed(bool signedIn, const BackendSettings& settings, std::optional<UserRole> effectiveRole, bool userAllowed) {
    if (!signedIn) return false;
    if (settings.backendGenerationDisabled) return false;
    if (settings.forceBackendGeneration) return true;
    if (effectiveRole == UserRole::Owner) return true;
    if (userAllowed) return true;
    return settings.allowUserBackendGeneration;
}

Route chooseRoute(bool allowed, DeckVisibility visibility, bool prefersBackend) {
    const bool isPublic = visibility == DeckVisibility::Public;
    if (isPublic && !allowed) return Route::PublicNeedsBackend;
    // The condition is the whole && expression. An allowed public deck goes to the backend
    // whatever the preference, while any other deck goes there only when it is both allowed and
    // preferred.
    return allowed && (isPublic || prefersBackend) ? Route::Backend : Route::Local;
}

// ---- the dialog ---------------------------------------------------------------------------------

qint64 DialogValues::wholeCards() const { return roundHalfAway(cardCount); }
qint64 DialogValues::wholeBatches() const { return roundHalfAway(batchCount); }
// The cast widens the product before multiplying. Grid 4 with a batch slider at 2.6 rounds to 3
// batches, so the total is 4 * 4 * 3 = 48.
qint64 DialogValues::total() const { return batchMode ? qint64(gridSize) * gridSize * wholeBatches() : wholeCards(); }

QString DialogValues::sliderLabel() const {
    if (!batchMode) return QString::number(wholeCards());
    const qint64 b = wholeBatches();
    return QString::number(b) + QStringLiteral(" batch") + (b == 1 ? QString() : QStringLiteral("es"));
}

ExpansionConfig DialogValues::result(const DeckDraft& deck) const {
    ExpansionConfig c;
    c.cardCount = total();
    c.generateImages = generateImages;
    c.generateAudio = generateAudio;
    c.batchMode = batchMode;
    c.gridSize = gridSize;
    const QString style = imageStyle.trimmed();
    // A blank style field falls back to the deck's style, so clearing the field does not remove
    // the style from the run.
    c.imageStyle = style.isEmpty() ? deckStyle(deck) : std::optional(style);
    return c;
}

DeckRequest DialogValues::estimateRequest(const DeckDraft& deck) const {
    DeckRequest r = baseRequest(deck);
    const QString style = imageStyle.trimmed();
    r.imageStyle = style.isEmpty() ? deckStyle(deck) : std::optional(style);
    r.cardCount = total();
    r.generateImages = generateImages;
    r.generateAudio = generateAudio;
    r.batchImageMode = batchMode;
    r.batchGridSize = gridSize;
    return r;
}

DialogValues initialDialogValues(const DeckDraft& deck, bool owner) {
    const bool envImages = ApiConfig::generatorImageDefault();
    DialogValues v;
    v.generateImages = envImages;
    v.generateAudio = ApiConfig::generatorAudioDefault();
    v.batchMode = ApiConfig::generatorBatchModeDefault() && envImages;
    v.gridSize = int(std::clamp<qint64>(ApiConfig::generatorBatchGridDefault(), 2, 10));
    v.cardCount = double(std::clamp<qint64>(ApiConfig::generatorCardCountDefault(), 1, 25));
    v.batchCount = double(std::clamp<qint64>(ApiConfig::generatorBatchCountDefault(), 1, 10));
    if (owner && deck.generationSettings) {
        const DeckGenerationSettings& s = *deck.generationSettings;
        v.generateImages = s.generateImages;
        v.generateAudio = s.generateAudio;
        v.batchMode = s.batchImageMode;
        v.gridSize = int(std::clamp<qint64>(s.batchGridSize, 2, 10));
        v.cardCount = double(std::clamp<qint64>(s.cardCount, 1, 25));
        // The batch count is worked back from the unclamped saved card total: 60 cards on a grid
        // of 5 give 60 / 25 = 2.4, which wholeBatches rounds to 2, so the dialog then totals 50.
        if (s.batchImageMode)
            v.batchCount = std::clamp(double(s.cardCount) / double(v.gridSize * v.gridSize), 1.0, 10.0);
    }
    // Runs after the saved settings are applied, so a deck saved with batch mode but without
    // images opens with batch mode off.
    v.batchMode = v.batchMode && v.generateImages;
    v.imageStyle = deck.imageStyle.value_or(QString());
    return v;
}

CostSummaryText costSummaryText(const OpenAiCostEstimate& e, bool imagesOn, bool showCost, std::optional<qint64> available,
                                bool unlimited) {
    CostSummaryText t;
    t.title = showCost ? QStringLiteral("Estimated OpenAI cost") : QStringLiteral("Estimated tokens");
    const bool priced = e.textPricing || e.imagePrice;
    // One known price is enough to show a dollar amount; with neither, the token count stands in
    // even when costs are shown.
    t.amount = showCost && priced ? amount_text::usd(e.textCostUsd + e.imageCostUsd) : amount_text::tokens(e.tokenBatches);
    // Unlimited wins over a known balance, and a dash marks a balance that was not given.
    const QString availability = unlimited ? QStringLiteral("Unlimited")
                                 : available ? amount_text::tokens(*available)
                                             : QStringLiteral("—");
    t.tokensLine = QStringLiteral("Tokens needed: %1 • Available: %2").arg(e.tokenBatches).arg(availability);
    if (showCost) {
        const QString text = e.textPricing ? amount_text::usd(e.textCostUsd) : QStringLiteral("Pricing missing");
        const QString images = !imagesOn      ? QStringLiteral("Disabled")
                               : e.imagePrice ? amount_text::usd(e.imageCostUsd)
                                              : QStringLiteral("Pricing missing");
        t.partsLine = QStringLiteral("Text: %1 • Images: %2").arg(text, images);
        t.detailLine = QStringLiteral("Text tokens: %1 in / %2 out • Batch tokens: %3 • Image requests: %4 (1024x1024 medium)")
                           .arg(e.promptTokens)
                           .arg(e.outputTokens)
                           .arg(e.tokenBatches)
                           .arg(e.imageRequests);
    }
    return t;
}

QString insufficientTokensText(qint64 balance, qint64 needed) {
    return QStringLiteral("Insufficient tokens. Available %1 for an estimated %2.").arg(balance).arg(needed);
}

}  // namespace expansion
