#pragma once
// One progress report of a running generation, local or on the backend.

#include <QString>

#include <optional>

enum class GenerationStage { Text, Images, Audio, Finalizing };

QString toString(GenerationStage stage);       // identifier text: "text", "images", ...
QString qualifiedName(GenerationStage stage);  // "GenerationStage.text"
QString label(GenerationStage stage);          // "Drafting cards", ...

struct GenerationProgress {
    GenerationStage stage = GenerationStage::Text;
    qint64 completed = 0;  // units of the current stage done
    qint64 total = 0;      // units of the current stage
    QString message{};     // the current activity; the stage label unless the sender knows better
    qint64 stepIndex = 0;  // 1-based
    qint64 stepTotal = 0;
    std::optional<qint64> cardIndex{};  // 1-based
    std::optional<qint64> cardTotal{};

    QString stepLabel() const;                 // "Step 2 of 4"
    std::optional<QString> cardLabel() const;  // "Card 3 of 12" when both are set
    // For a progress bar: finished steps plus the stage fraction, over the step count, within 0
    // and 1; the bare stage fraction when there are no steps.
    double overallProgress() const;

    // A job that has not started: step 1 of 1, nothing done, with `message` ("Queued", ...).
    static GenerationProgress notStarted(const QString& message);

    friend bool operator==(const GenerationProgress&, const GenerationProgress&) = default;
};
