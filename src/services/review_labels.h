#pragma once
// Every text and label choice of the review screen, as plain functions the screen only shows.

#include "models/deck_library_item.h"
#include "models/flashcard_draft.h"
#include "models/srs_card_state.h"
#include "theme/app_theme.h"

#include <QColor>
#include <QList>
#include <QString>

#include <optional>

namespace review_labels {

inline const QString kTitle = QStringLiteral("Review Session");
inline const QString kNoActiveDeck = QStringLiteral("No active deck yet.");
inline const QString kQuestion = QStringLiteral("How well did you remember it?");
inline const QString kAudioOn = QStringLiteral("Audio on");
inline const QString kDueNow = QStringLiteral("Due now");
inline const QString kNewCards = QStringLiteral("New cards");
inline const QString kNewBadge = QStringLiteral("NEW");
inline const QString kEnd = QStringLiteral("End");
inline const QString kAudioFailedPrefix = QStringLiteral("Audio playback failed: ");
inline const QString kAudioFilePrefix = QStringLiteral("vq_review_audio_");

// The deck line under the title: the normalised category path when not empty, else the topic.
QString deckLine(const DeckLibraryItem& item);
// "No active deck yet." without a deck, else "Card <position + 1> of <count>".
QString statusLine(bool hasActiveDeck, int position, qsizetype count);
// Whether some deck of the library has at least one card: the empty panel's wording depends on it.
bool libraryHasCards(const QList<DeckLibraryItem>& decks);
QString emptyTitle(bool libraryHasCards);
QString emptyBody(bool libraryHasCards);
// The line under the card.
QString hint(bool answerShown);

// A two-letter code for a language name: the table's code, else the first word's first letter
// upper-cased and its second letter; empty for an empty name.
QString languageShortCode(const QString& languageName);
// The badge on a card: "Es -> En", the two swapped on the odd positions of a mirrored deck, or a
// single code when the deck has no distinct answer language; none without a deck language.
std::optional<QString> languagePairLabel(const std::optional<DeckLibraryItem>& item, const FlashcardDraft& card);

struct RatingSegment {
    QString label;
    QColor AppPalette::*color;
    ReviewRating rating;
};
// Again, Hard, Good, Easy, in the order the bar shows them.
const QList<RatingSegment>& ratingSegments();
// Black on light segments, white on dark ones: black when (L + 0.05)^2 > 0.15, L the WCAG relative
// luminance of the segment colour.
QColor ratingLabelColor(const QColor& segment);

// "vq_review_audio_" + the card id with anything outside [A-Za-z0-9_-] made "_" + "_" + the time
// in microseconds + ".mp3".
QString audioFileName(const QString& cardId, qint64 micros);

}  // namespace review_labels
