/*
 * Translates rows of the job queue into values the client can show. GenerationJobUpdate::fromRow
 * reads the flat columns, passes the nested progress object to generationProgressFromJson and digs
 * the topic out of the nested request. A missing field does not reject the row: it becomes a
 * default or an empty optional.
 */
#include "models/generation_job.h"

#include "platform/json.h"

QString toString(GenerationJobStatus status) {
    switch (status) {
    case GenerationJobStatus::Queued: return QStringLiteral("queued");
    case GenerationJobStatus::Running: return QStringLiteral("running");
    case GenerationJobStatus::Completed: return QStringLiteral("completed");
    case GenerationJobStatus::Failed: return QStringLiteral("failed");
    case GenerationJobStatus::Canceled: return QStringLiteral("canceled");
    }
    // Reached only by a value outside the enum. With no default case, compilers can warn when a
    // new status is not handled above.
    return {};
}

GenerationJobStatus parseGenerationJobStatus(QStringView text) {
    const QString word = text.trimmed().toString().toLower();
    // Queued is left out because it is the answer when nothing matches. A new status must be added
    // to this list, or its word will read as queued. " Running " becomes "running" and matches the
    // first entry.
    for (auto status : {GenerationJobStatus::Running, GenerationJobStatus::Completed, GenerationJobStatus::Failed,
                        GenerationJobStatus::Canceled}) {
        if (word == toString(status)) return status;
    }
    return GenerationJobStatus::Queued;
}

GenerationJobStatus parseGenerationJobStatus(const std::optional<QString>& text) {
    return text ? parseGenerationJobStatus(QStringView(*text)) : GenerationJobStatus::Queued;
}

bool isTerminal(GenerationJobStatus status) {
    return status == GenerationJobStatus::Completed || status == GenerationJobStatus::Failed ||
           status == GenerationJobStatus::Canceled;
}

GenerationProgress generationProgressFromJson(const Json& object) {
    GenerationProgress progress;
    // A missing stage turns into an empty word, which falls through the comparisons to Text, as
    // does any unknown word.
    const QString stage = json::text(json::at(object, "stage")).value_or(QString()).trimmed().toLower();
    if (stage == QLatin1String("images"))
        progress.stage = GenerationStage::Images;
    else if (stage == QLatin1String("audio"))
        progress.stage = GenerationStage::Audio;
    else if (stage == QLatin1String("finalizing"))
        progress.stage = GenerationStage::Finalizing;
    else
        progress.stage = GenerationStage::Text;
    // A total left at 0 is allowed: overallProgress() then takes the stage fraction as 0 instead
    // of dividing.
    progress.completed = json::integer(json::at(object, "completed")).value_or(0);
    progress.total = json::integer(json::at(object, "total")).value_or(0);
    const Json& message = json::at(object, "message");
    // The label replaces only an absent message, and it depends on progress.stage, so the stage
    // must be settled first.
    progress.message = message.is_null() ? label(progress.stage) : json::text(message).value_or(label(progress.stage));
    // Falling back to step 1 of 1, not to the struct's zeros, keeps stepLabel() sensible for a
    // worker that reports no steps; overallProgress() then equals the stage fraction.
    progress.stepIndex = json::integer(json::at(object, "step_index")).value_or(1);
    progress.stepTotal = json::integer(json::at(object, "step_total")).value_or(1);
    // The card numbers stay optional so that cardLabel() can leave out its text when either is
    // missing.
    progress.cardIndex = json::integer(json::at(object, "card_index"));
    progress.cardTotal = json::integer(json::at(object, "card_total"));
    return progress;
}

GenerationJobUpdate GenerationJobUpdate::fromRow(const Json& row, const QString& fallbackId) {
    GenerationJobUpdate update;
    update.id = json::text(json::at(row, "id")).value_or(fallbackId);
    update.status = parseGenerationJobStatus(json::text(json::at(row, "status")));
    const Json& progress = json::at(row, "progress");
    if (progress.is_object()) update.progress = generationProgressFromJson(progress);
    update.error = json::text(json::at(row, "error"));
    update.resultDeckId = json::text(json::at(row, "result_deck_id"));
    const Json& request = json::at(row, "request");
    if (request.is_object()) update.topic = json::nonBlankText(json::at(request, "topic"));
    update.jobType = json::text(json::at(row, "job_type"));
    return update;
}
