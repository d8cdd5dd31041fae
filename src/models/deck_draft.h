#pragma once
// One whole deck with its cards, generation switches and provider log.

#include "models/deck_enums.h"
#include "models/deck_generation_settings.h"
#include "models/deck_prompt_log.h"
#include "models/flashcard_draft.h"
#include "platform/json_fwd.h"
#include "platform/timestamp.h"

#include <QList>
#include <QString>

#include <optional>

struct DeckDraft {
    QString topic{};                    // the deck's subject and title, never empty
    QString difficulty{};               // a level word such as "Beginner", never empty
    std::optional<QString> category{};  // category path, segments joined by " > "
    std::optional<QString> focus{};
    std::optional<QString> formatRules{};
    std::optional<QString> imageStyle{};
    QString language{};  // of the fronts, never empty
    std::optional<QString> answerLanguage{};
    std::optional<QString> voiceId{};
    std::optional<DeckGenerationSettings> generationSettings{};
    std::optional<DeckPromptLog> promptLog{};
    std::optional<QString> ownerId{};
    DeckVisibility visibility = DeckVisibility::Private;
    std::optional<QString> sourceDeckId{};  // the catalogue deck this one was copied from
    std::optional<double> ratingAverage{};
    std::optional<qint64> ratingCount{};
    QList<FlashcardDraft> cards{};  // deck order
    Timestamp generatedAt{};        // or the catalogue's creation time of a downloaded deck
    std::optional<QString> remoteId{};

    // The card count a user is shown: a mirrored deck counts each card and its twin once.
    qint64 displayCardCount() const;

    Json toJson() const;
    // Needs an object with non-empty "topic", "difficulty" and "language", a parseable
    // "generated_at" and a "cards" list; cards that do not read are dropped.
    static std::optional<DeckDraft> fromJson(const Json& value);

    friend bool operator==(const DeckDraft&, const DeckDraft&) = default;
};
