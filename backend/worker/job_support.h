#pragma once
// What the runner and its job families share: the run's context, the ends a job's work may throw,
// and the readings of a queued request and of a deck that more than one family uses.

#include "job_runner.h"

#include "services/deck_generation_service.h"
#include "supabase/supabase_error.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace jobwork {

// The run was canceled; nothing more is written to the job.
struct JobCanceled {};

// A failure whose text is the job's error as the user should read it.
class JobFailure : public std::runtime_error {
public:
    explicit JobFailure(const QString& text) : std::runtime_error(text.toStdString()) {}
};

inline QString failureText(const std::exception& e) {
    if (const auto* s = dynamic_cast<const SupabaseError*>(&e)) return s->message();
    return QString::fromUtf8(e.what());
}

inline std::optional<QString> nonBlank(const Json& request, const char* key) { return json::nonBlankText(json::at(request, key)); }

// Booleans of a queued request: JSON booleans, numbers (non-zero) and the usual words.
inline std::optional<bool> flag(const Json& request, const char* key) {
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

inline Json ownerRow(const QString& userId) {
    Json row = Json::object();
    row["owner_id"] = userId;
    return row;
}

inline qint64 boundedLimit(const Json& request, qint64 fallback, qint64 most) {
    return std::clamp<qint64>(json::integer(json::at(request, "limit")).value_or(fallback), 1, most);
}

inline Json oneColumn(const char* column, const QString& value) {
    Json row = Json::object();
    row[column] = value;
    return row;
}

// A catalogue deck's own generation settings as a request for more of its kind.
inline DeckRequest requestFromDeck(const DeckDraft& deck) {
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

}  // namespace jobwork

struct JobRunner::Context {
    QString jobId;
    bool canceled = false;
    std::optional<QString> stopReason;
    // The pipeline of the running step. It lives as long as the context, never in a coroutine
    // frame: a cancellation aborts its requests from inside their own reply, and the run that
    // resumes there must not tear the pipeline down under that reply.
    std::unique_ptr<DeckGenerationService> pipeline;
    DeckGenerationService* generation = nullptr;
    // The last progress written to the job's row.
    std::optional<GenerationProgress> last;
    // The job started writing its cards: a cancellation is too late from here.
    bool committed = false;
    // Cards of the job are written (and were not removed again): its charge stays, however the
    // job ends.
    bool written = false;

    DeckGenerationService& newPipeline(std::shared_ptr<CategoryDomainStore> domains) {
        if (!pipeline) pipeline = std::make_unique<DeckGenerationService>(std::move(domains));
        generation = pipeline.get();
        return *pipeline;
    }
};
