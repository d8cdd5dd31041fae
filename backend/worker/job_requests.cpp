#include "job_requests.h"

#include "services/api_config.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace {

std::optional<QString> nonBlank(const Json& request, const char* key) { return json::nonBlankText(json::at(request, key)); }

std::optional<qint64> integer(const Json& request, const char* key) { return json::integer(json::at(request, key)); }

qint64 boundedLimit(const Json& request, qint64 fallback, qint64 most) {
    return std::clamp<qint64>(integer(request, "limit").value_or(fallback), 1, most);
}

// The deck a job names: the request's, else the row's.
QString namedDeck(const ClaimedJob& job) { return nonBlank(job.request, "deck_id").value_or(job.deckId.value_or(QString())); }

DeckExpansionJob expansion(const ClaimedJob& job) {
    const Json& r = job.request;
    DeckExpansionJob out;
    out.deckId = namedDeck(job);
    out.imageStyle = nonBlank(r, "image_style");
    out.generateImages = jobrequests::flag(r, "generate_images");
    out.generateAudio = jobrequests::flag(r, "generate_audio");
    out.batchImageMode = jobrequests::flag(r, "batch_image_mode");
    out.batchGridSize = integer(r, "batch_grid_size");
    out.mirrorCards = jobrequests::flag(r, "mirror_cards");
    out.addCards = integer(r, "add_cards");
    out.targetTotal = integer(r, "target_total");
    out.cardCount = integer(r, "card_count");
    return out;
}

MasterDomainApplyJob domainApply(const Json& request) {
    MasterDomainApplyJob out;
    const Json& mapping = json::at(request, "domain_mapping");
    if (!mapping.is_object()) return out;
    out.mapping.emplace();
    for (auto it = mapping.begin(); it != mapping.end(); ++it)
        out.mapping->append({QString::fromStdString(it.key()), json::nonBlankText(it.value())});
    return out;
}

}  // namespace

namespace jobrequests {

std::optional<bool> flag(const Json& request, const char* key) {
    const Json& v = json::at(request, key);
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) {
        const QString t = v.get<QString>().trimmed().toLower();
        if (t == QLatin1String("true") || t == QLatin1String("1") || t == QLatin1String("yes")) return true;
        if (t == QLatin1String("false") || t == QLatin1String("0") || t == QLatin1String("no")) return false;
    }
    return std::nullopt;
}

DeckRequest deckRequest(const Json& r) {
    DeckRequest request;
    request.topic = nonBlank(r, "topic").value_or(QString());
    request.difficulty = nonBlank(r, "difficulty").value_or(QStringLiteral("Beginner"));
    request.category = nonBlank(r, "category");
    request.focus = nonBlank(r, "focus");
    request.formatRules = nonBlank(r, "format_rules");
    request.imageStyle = nonBlank(r, "image_style");
    request.language = nonBlank(r, "language").value_or(QStringLiteral("English"));
    request.answerLanguage = nonBlank(r, "answer_language");
    request.voiceId = nonBlank(r, "voice_id");
    request.cardCount = integer(r, "card_count").value_or(ApiConfig::generatorCardCountDefault());
    request.generateText = true;
    request.generateImages = flag(r, "generate_images").value_or(false);
    request.generateAudio = flag(r, "generate_audio").value_or(false);
    request.batchImageMode = flag(r, "batch_image_mode").value_or(false);
    request.batchGridSize = integer(r, "batch_grid_size").value_or(ApiConfig::generatorBatchGridDefault());
    request.mirrorCards = flag(r, "mirror_cards").value_or(false);
    request.autoSkillCategory = flag(r, "auto_skill_category").value_or(false);
    return request;
}

DeckRequest fromDeck(const DeckDraft& deck) {
    DeckRequest request;
    request.topic = deck.topic;
    request.difficulty = deck.difficulty;
    request.category = deck.category;
    request.focus = deck.focus;
    request.formatRules = deck.formatRules;
    request.imageStyle = deck.imageStyle;
    request.language = deck.language;
    request.answerLanguage = deck.answerLanguage;
    request.voiceId = deck.voiceId;
    request.generateText = true;
    const DeckGenerationSettings saved = deck.generationSettings.value_or(DeckGenerationSettings{});
    request.generateImages = saved.generateImages;
    request.generateAudio = saved.generateAudio;
    request.batchImageMode = saved.batchImageMode;
    request.batchGridSize = saved.batchGridSize;
    request.mirrorCards = saved.mirrorCards;
    return request;
}

bool isExpansion(const ClaimedJob& job) {
    return json::has(job.request, "add_cards") || json::has(job.request, "target_total") ||
           (job.deckId && !job.deckId->isEmpty()) || nonBlank(job.request, "deck_id").has_value();
}

QStringList languageTargets(const Json& value) {
    QStringList raw;
    if (value.is_array()) {
        for (const Json& item : value)
            if (const auto text = json::text(item)) raw << *text;
    } else if (const auto text = json::text(value)) {
        raw = text->split(QRegularExpression(QStringLiteral("[,\\n]")));
    }
    QStringList out;
    QSet<QString> seen;
    for (const QString& item : raw) {
        const QString language = item.trimmed();
        const QString key = language.trimmed().toCaseFolded();
        if (language.isEmpty() || seen.contains(key)) continue;
        seen.insert(key);
        out << language;
    }
    return out;
}

JobRequest read(const ClaimedJob& job) {
    const Json& r = job.request;
    const QString type = job.jobType.value_or(QString()).trimmed();
    if (type.isEmpty()) {
        if (isExpansion(job)) return expansion(job);
        return DeckGenerationJob{deckRequest(r)};
    }
    if (type == QLatin1String("deck_preview")) return DeckPreviewJob{namedDeck(job), flag(r, "force").value_or(false)};
    if (type == QLatin1String("domain_backfill"))
        return DomainBackfillJob{flag(r, "missing_only").value_or(true), nonBlank(r, "skill"), namedDeck(job),
                                 nonBlank(r, "language"), boundedLimit(r, 100, 2000)};
    if (type == QLatin1String("grammar_audit")) return GrammarAuditJob{nonBlank(r, "language"), boundedLimit(r, 100, 1000)};
    if (type == QLatin1String("master_category_sync")) return MasterCategorySyncJob{boundedLimit(r, 100, 2000)};
    if (type == QLatin1String("master_domain_apply")) return domainApply(r);
    if (type == QLatin1String("master_language_backfill"))
        return MasterLanguageBackfillJob{languageTargets(json::at(r, "language_targets")), boundedLimit(r, 200, 2000),
                                         flag(r, "generate_audio").value_or(false),
                                         flag(r, "seed_missing_masters").value_or(false)};
    if (type == QLatin1String("master_language_regenerate"))
        return MasterLanguageRegenerateJob{languageTargets(json::at(r, "language_targets")), boundedLimit(r, 200, 2000),
                                           flag(r, "generate_audio").value_or(false), flag(r, "include_grammar").value_or(false),
                                           flag(r, "auto_override").value_or(false)};
    return UnknownJob{type.left(64)};
}

}  // namespace jobrequests

qint64 DeckExpansionJob::cardsToAdd(qint64 deckCards) const {
    qint64 add = addCards.value_or(0);
    if (add <= 0) add = targetTotal.value_or(0) - deckCards;
    if (add <= 0) add = cardCount.value_or(0);
    return add;
}

DeckRequest DeckExpansionJob::requestFor(const DeckDraft& deck, qint64 cards) const {
    DeckRequest request = jobrequests::fromDeck(deck);
    if (imageStyle) request.imageStyle = imageStyle;
    request.generateImages = generateImages.value_or(request.generateImages);
    request.generateAudio = generateAudio.value_or(request.generateAudio);
    request.batchImageMode = batchImageMode.value_or(request.batchImageMode);
    request.batchGridSize = batchGridSize.value_or(request.batchGridSize);
    request.mirrorCards = mirrorCards.value_or(request.mirrorCards);
    request.cardCount = cards;
    return request;
}
