#pragma once
// The user prompt that asks the language model for a deck's cards.

#include "models/deck_request.h"
#include "models/flashcard_draft.h"
#include "services/language_display_profile_service.h"

#include <QList>
#include <QString>

#include <optional>

class DeckPromptBuilder {
public:
    DeckPromptBuilder() = delete;

    // Existing cards (when a deck is extended) are listed so the model avoids them; the profiles
    // decide whether each side asks for ruby readings. Pure.
    static QString buildFlashcardPrompt(const DeckRequest& request, const QList<FlashcardDraft>& existingCards = {},
                                        const std::optional<LanguageDisplayProfile>& questionProfile = std::nullopt,
                                        const std::optional<LanguageDisplayProfile>& answerProfile = std::nullopt);

    // How many existing cards the prompt lists before summarising the rest.
    static constexpr qsizetype kExistingCardsShown = 40;

private:
    struct RubyPromptSpec {
        QString instructions;
        QString questionFields;
        QString answerFields;
        QString constraints;
    };

    static std::optional<QString> normalizeRules(const std::optional<QString>& rules);
    static QString buildExistingCardsSection(const QList<FlashcardDraft>& cards);
    static RubyPromptSpec buildRubySpec(const std::optional<LanguageDisplayProfile>& questionProfile,
                                        const std::optional<LanguageDisplayProfile>& answerProfile,
                                        bool hasAnswerLanguage);
};
