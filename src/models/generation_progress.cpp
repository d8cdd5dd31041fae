/*
 * Gives generation stages their words and labels, and turns a progress report into display texts
 * and one fraction for a bar. The words from toString() are also what qualifiedName() builds on,
 * so changing one changes both.
 */
#include "models/generation_progress.h"

#include <algorithm>

QString toString(GenerationStage stage) {
    switch (stage) {
    case GenerationStage::Text: return QStringLiteral("text");
    case GenerationStage::Images: return QStringLiteral("images");
    case GenerationStage::Audio: return QStringLiteral("audio");
    case GenerationStage::Finalizing: return QStringLiteral("finalizing");
    }
    return {};
}

QString qualifiedName(GenerationStage stage) { return QStringLiteral("GenerationStage.") + toString(stage); }

QString label(GenerationStage stage) {
    switch (stage) {
    case GenerationStage::Text: return QStringLiteral("Drafting cards");
    case GenerationStage::Images: return QStringLiteral("Rendering images");
    case GenerationStage::Audio: return QStringLiteral("Synthesizing audio");
    case GenerationStage::Finalizing: return QStringLiteral("Finalizing deck");
    }
    return {};
}

QString GenerationProgress::stepLabel() const {
    return QStringLiteral("Step %1 of %2").arg(stepIndex).arg(stepTotal);
}

std::optional<QString> GenerationProgress::cardLabel() const {
    if (!cardIndex || !cardTotal) return std::nullopt;
    return QStringLiteral("Card %1 of %2").arg(*cardIndex).arg(*cardTotal);
}

double GenerationProgress::overallProgress() const {
    const double stageFraction = total == 0 ? 0.0 : double(completed) / double(total);
    if (stepTotal == 0) return stageFraction;
    // stepIndex counts from 1, so the steps before it are the finished ones; the clamp keeps an
    // index of 0 from counting as minus one. qMax keeps the upper bound from dropping below the
    // lower, which std::clamp does not allow.
    const qint64 finishedSteps = std::clamp<qint64>(stepIndex - 1, 0, qMax<qint64>(stepTotal, 0));
    // Step 2 of 4 with 3 of 6 units done gives (1 + 0.5) / 4 = 0.375. The outer clamp catches a
    // stage that reports more units than its total: step 4 of 4 with 12 of 10 gives 1.05, shown as
    // 1.
    return std::clamp((double(finishedSteps) + stageFraction) / double(stepTotal), 0.0, 1.0);
}

GenerationProgress GenerationProgress::notStarted(const QString& message) {
    return GenerationProgress{.stage = GenerationStage::Text, .completed = 0, .total = 1, .message = message, .stepIndex = 1, .stepTotal = 1};
}
