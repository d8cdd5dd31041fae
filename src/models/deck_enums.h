#pragma once
// The enumerations of the deck model. Each is stored and compared by the identifier text of its
// value; qualifiedName() gives the printed form ("DeckVisibility.public").

#include <QString>

#include <optional>

// Who may find the deck in the catalogue.
enum class DeckVisibility { Private, Public };

// Which cards of a mirrored deck are reviewed: all, the even positions (learning language asked)
// or the odd positions (answer language asked).
enum class BilingualReviewMode { Both, LearningToNative, NativeToLearning };

// One image for one card, or one grid image cut into tiles.
enum class OpenAiImagePromptType { Single, Grid };

QString toString(DeckVisibility value);
QString toString(BilingualReviewMode value);
QString toString(OpenAiImagePromptType value);

QString qualifiedName(DeckVisibility value);
QString qualifiedName(BilingualReviewMode value);
QString qualifiedName(OpenAiImagePromptType value);

// Lenient readers: trimmed, any case; "public" and "curated" are public, everything else private.
DeckVisibility parseDeckVisibility(const std::optional<QString>& text);
// Lenient reader taking the stored identifiers and a few shorthand words; anything else is both.
BilingualReviewMode parseBilingualReviewMode(const std::optional<QString>& text);
// Exact identifier match (case counts); anything else is single.
OpenAiImagePromptType parseOpenAiImagePromptType(const std::optional<QString>& text);
