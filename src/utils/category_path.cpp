/*
 * Cleans category paths in two stages. parse() only cuts the text into trimmed pieces; join()
 * sends each piece through normalizeSegment(), which swaps in a synonym or else falls back to
 * titleCase(), and drops the empty ones. normalize() runs both, so "language learning -> spanish
 * and french" becomes "Languages > Spanish & French".
 */
#include "utils/category_path.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

namespace {

// Keys are lower case, as the lookup lowers the segment first. A key has to match the whole
// segment: "vocab" becomes "Vocabulary", but "spanish vocab" becomes "Spanish Vocab".
const QHash<QString, QString>& synonyms() {
    static const QHash<QString, QString> table{
        {QStringLiteral("language learning"), QStringLiteral("Languages")},
        {QStringLiteral("languages"), QStringLiteral("Languages")},
        {QStringLiteral("language"), QStringLiteral("Languages")},
        {QStringLiteral("vocab"), QStringLiteral("Vocabulary")},
        {QStringLiteral("vocabulary"), QStringLiteral("Vocabulary")},
        {QStringLiteral("noun"), QStringLiteral("Nouns")},
        {QStringLiteral("nouns"), QStringLiteral("Nouns")},
        {QStringLiteral("verbs"), QStringLiteral("Verbs")},
        {QStringLiteral("verb"), QStringLiteral("Verbs")},
    };
    return table;
}

const QSet<QString>& smallWords() {
    static const QSet<QString> words{
        QStringLiteral("and"), QStringLiteral("or"), QStringLiteral("of"), QStringLiteral("to"),
        QStringLiteral("in"),  QStringLiteral("on"), QStringLiteral("for"), QStringLiteral("vs"),
        QStringLiteral("with"), QStringLiteral("a"), QStringLiteral("an"), QStringLiteral("the"),
    };
    return words;
}

// Length in UTF-16 units of the first code point, so a surrogate pair is cased as one character.
qsizetype firstCharLength(const QString& word) {
    return word.size() >= 2 && word.at(0).isHighSurrogate() && word.at(1).isLowSurrogate() ? 2 : 1;
}

}  // namespace

QStringList CategoryPath::parse(const QString& path) {
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty()) return {};
    QString text = trimmed;
    // Done before the split, or "A->B" would leave a "-" at the end of its first piece.
    text.replace(QLatin1String("->"), QLatin1String(">"));
    QStringList segments;
    for (const QString& piece : text.split(QLatin1Char('>'))) {
        const QString segment = piece.trimmed();
        if (!segment.isEmpty()) segments.append(segment);
    }
    return segments;
}

QString CategoryPath::join(const QStringList& segments) {
    QStringList cleaned;
    for (const QString& segment : segments) {
        QString s = normalizeSegment(segment);
        if (!s.isEmpty()) cleaned.append(std::move(s));
    }
    return cleaned.join(kSeparator);
}

QString CategoryPath::normalize(const QString& path) { return join(parse(path)); }

QString CategoryPath::normalizeSegment(const QString& segment) {
    // \b is ASCII-based here on purpose: "and" is only rewritten between non-word ASCII
    // boundaries, so "Android" or "Sandwich" stay intact.
    static const QRegularExpression andWord(QStringLiteral("\\band\\b"),
                                            QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression ampersand(QStringLiteral("\\s*&\\s*"));

    QString s = segment.simplified();
    if (s.isEmpty()) return {};
    s.replace(andWord, QStringLiteral("&"));
    s.replace(ampersand, QStringLiteral(" & "));
    // An ampersand at either end has just gained an outer space: "&co" is " & co" here and leaves
    // as "& co".
    s = s.simplified();
    if (s.isEmpty()) return {};
    const auto synonym = synonyms().constFind(s.toLower());
    if (synonym != synonyms().constEnd()) return *synonym;
    return titleCase(s);
}

QString CategoryPath::titleCase(const QString& segment) {
    QStringList out;
    int position = 0;
    for (const QString& word : segment.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString lower = word.toLower();
        // Small words are tested before capitals, so "HISTORY OF ART" gives "HISTORY of ART". The
        // first word is exempt, so "the art of war" gives "The Art of War".
        if (position > 0 && smallWords().contains(lower)) {
            out.append(lower);
        } else if (word.size() >= 2 && word == word.toUpper()) {
            out.append(word);  // acronyms and codes: "AI", "USA", "B2"
        } else {
            // Reached by lower or mixed case words and by single characters: "sPANISH" gives
            // "Spanish".
            const qsizetype head = firstCharLength(word);
            out.append(word.left(head).toUpper() + word.mid(head).toLower());
        }
        ++position;
    }
    return out.join(QLatin1Char(' '));
}
