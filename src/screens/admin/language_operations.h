#pragma once
// Which language a catalogue category belongs to, whether a language is the default one, the
// topics the language decks already cover, and the languages a typed list names.

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

class SupabaseClient;

namespace language_operations {

// The language of a category path: the last segment that is a known language name, else the
// segment after "Languages" (or "Language learning", "Language study") with parenthesised remarks
// and a trailing " language" removed, its first letter upper-cased when it has no capital.
std::optional<QString> languageFromCategory(const QString& categoryPath);
// Empty, or English in any case.
bool isDefaultLanguage(const QString& language);
// Comma- or line-separated names, trimmed, each language once (first spelling kept).
QStringList parseLanguageTargets(const QString& text);
// The languages of the new list that the old list lacks, ignoring case.
QStringList diffAddedLanguages(const QStringList& oldList, const QStringList& newList);

inline constexpr int kDeckPageSize = 500;
inline constexpr int kMasterChunk = 100;

// The distinct topics of every language deck and of their masters, sorted ignoring case. Reads
// the decks table page by page, then the masters 100 ids at a time. Fails as the backend fails.
QCoro::Task<QStringList> fetchLanguageMasterTopics(SupabaseClient* client, QString decksTable);

}  // namespace language_operations
