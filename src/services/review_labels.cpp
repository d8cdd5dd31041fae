/*
 * Turns decks, cards and ratings into the strings and colours the review screen shows. The
 * functions keep no session state: each works from its arguments, some with constant tables built
 * on first use. languagePairLabel gets both halves of its badge from languageShortCode, and the
 * two texts of the empty panel are worded for the answer of libraryHasCards. Missing optional data
 * leads to a fallback text or to no label, not to an error.
 */
#include "services/review_labels.h"

#include "utils/category_path.h"

#include <QHash>
#include <QRegularExpression>

#include <cmath>

namespace review_labels {

// An item without a draft, a draft without a category and a category that normalises to nothing
// all fall back to the item's title.
QString deckLine(const DeckLibraryItem& item) {
    const QString path = item.draft && item.draft->category ? CategoryPath::normalize(*item.draft->category) : QString();
    return path.isEmpty() ? item.title : path;
}

// The position counts from zero: position 0 with a count of 12 reads "Card 1 of 12".
QString statusLine(bool hasActiveDeck, int position, qsizetype count) {
    if (!hasActiveDeck) return kNoActiveDeck;
    return QStringLiteral("Card %1 of %2").arg(position + 1).arg(count);
}

bool libraryHasCards(const QList<DeckLibraryItem>& decks) {
    for (const DeckLibraryItem& item : decks) {
        // An item without a draft counts as a deck without cards.
        if (item.draft && !item.draft->cards.isEmpty()) return true;
    }
    return false;
}

QString emptyTitle(bool libraryHasCards) {
    return libraryHasCards ? QStringLiteral("You are all caught up") : QStringLiteral("No cards to review yet");
}

QString emptyBody(bool libraryHasCards) {
    return libraryHasCards ? QStringLiteral("Come back later when more cards are due.")
                           : QStringLiteral("Generate a deck in the Studio or open a deck in your Library.");
}

QString hint(bool answerShown) {
    return answerShown ? QStringLiteral("Tap card to hide.") : QStringLiteral("Tap card for Answer");
}

QString languageShortCode(const QString& languageName) {
    static const QHash<QString, QString> table{
        {"english", "En"},    {"french", "Fr"},     {"spanish", "Es"},   {"german", "De"},
        {"italian", "It"},    {"portuguese", "Pt"}, {"brazilian portuguese", "Pt"},
        {"japanese", "Ja"},   {"chinese", "Zh"},    {"mandarin chinese", "Zh"},
        {"korean", "Ko"},     {"russian", "Ru"},    {"ukrainian", "Uk"}, {"polish", "Pl"},
        {"dutch", "Nl"},      {"swedish", "Sv"},    {"norwegian", "No"}, {"danish", "Da"},
        {"finnish", "Fi"},    {"estonian", "Et"},   {"latvian", "Lv"},   {"lithuanian", "Lt"},
        {"greek", "El"},      {"turkish", "Tr"},    {"arabic", "Ar"},    {"hebrew", "He"},
        {"hindi", "Hi"},      {"thai", "Th"},       {"vietnamese", "Vi"}, {"indonesian", "Id"},
        {"malay", "Ms"},      {"tagalog", "Tl"},    {"filipino", "Tl"},  {"czech", "Cs"},
        {"slovak", "Sk"},     {"hungarian", "Hu"},  {"romanian", "Ro"},  {"bulgarian", "Bg"},
        {"croatian", "Hr"},   {"serbian", "Sr"},    {"slovenian", "Sl"},
    };
    // The table's keys are lower case with single blanks, so " French " finds "Fr". A name that
    // differs in any other way goes to the fallback below.
    const QString key = languageName.trimmed().toLower();
    if (const auto it = table.constFind(key); it != table.constEnd()) return *it;
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList words = key.split(blanks, Qt::SkipEmptyParts);
    const QString word = words.isEmpty() ? key : words.first();
    if (word.isEmpty()) return {};
    // "swiss german" is not in the table and gives "Sw". A one-letter word gives just that letter,
    // since mid(1, 1) is then empty.
    return word.left(1).toUpper() + word.mid(1, 1);
}

std::optional<QString> languagePairLabel(const std::optional<DeckLibraryItem>& item, const FlashcardDraft& card) {
    if (!item || !item->draft) return std::nullopt;
    const DeckDraft& deck = *item->draft;
    const QString language = deck.language.trimmed();
    if (language.isEmpty()) return std::nullopt;
    QString a = languageShortCode(language);
    if (a.isEmpty()) return std::nullopt;
    const QString answerLanguage = deck.answerLanguage.value_or(QString()).trimmed();
    QString b = languageShortCode(answerLanguage);
    // The language names are compared without regard to case, so "English" and "english" count as
    // one language and the badge is the single code.
    if (answerLanguage.isEmpty() || answerLanguage.compare(language, Qt::CaseInsensitive) == 0 || b.isEmpty()) return a;
    if (deck.generationSettings && deck.generationSettings->mirrorCards) {
        qsizetype index = -1;
        for (qsizetype i = 0; i < deck.cards.size(); ++i) {
            if (deck.cards[i].id == card.id) {
                index = i;
                break;
            }
        }
        // Parity is taken from the card's place in the deck's own list, not from the shuffled
        // review order. In a Spanish to English deck, index 2 reads "Es -> En" and index 3 "En ->
        // Es". A card whose id is not in the deck keeps index -1 and the unswapped form.
        if (index >= 0 && index % 2 == 1) std::swap(a, b);
    }
    return a + QStringLiteral(" -> ") + b;
}

// Colours are held as pointers to palette members, so the list can be built once and the colour
// read from whichever palette the caller applies them to.
const QList<RatingSegment>& ratingSegments() {
    static const QList<RatingSegment> segments{
        {QStringLiteral("Again"), &AppPalette::coral, ReviewRating::Again},
        {QStringLiteral("Hard"), &AppPalette::gold, ReviewRating::Hard},
        {QStringLiteral("Good"), &AppPalette::teal, ReviewRating::Good},
        {QStringLiteral("Easy"), &AppPalette::ink, ReviewRating::Easy},
    };
    return segments;
}

QColor ratingLabelColor(const QColor& segment) {
    // Undoes the sRGB transfer curve for one channel in 0 to 1; the luminance weights apply to
    // linear light only.
    const auto linear = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    const double l = 0.2126 * linear(segment.redF()) + 0.7152 * linear(segment.greenF()) + 0.0722 * linear(segment.blueF());
    // The test turns at a luminance of about 0.337. Mid grey (0.5 in each channel) has about
    // 0.214, and 0.264 squared is about 0.07, so its label is white.
    return (l + 0.05) * (l + 0.05) > 0.15 ? QColor(Qt::black) : QColor(Qt::white);
}

QString audioFileName(const QString& cardId, qint64 micros) {
    QString safe = cardId;
    for (QChar& c : safe) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
        // Works per UTF-16 unit, so a character outside the basic plane becomes two underscores.
        // The id "a/b" at time 5 gives "vq_review_audio_a_b_5.mp3".
        if (!ok) c = QLatin1Char('_');
    }
    return kAudioFilePrefix + safe + QLatin1Char('_') + QString::number(micros) + QStringLiteral(".mp3");
}

}  // namespace review_labels
