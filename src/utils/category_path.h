#pragma once
// The one way category paths ("Languages > Spanish > Vocabulary") are split, cleaned and joined,
// so that the same user input always yields the same path text.

#include <QString>
#include <QStringList>

class CategoryPath {
public:
    CategoryPath() = delete;

    static inline const QString kSeparator = QStringLiteral(" > ");

    // Segments root first, trimmed, empty pieces dropped; "->" separates like ">". Segments are
    // not otherwise cleaned. A null, empty or blank text gives no segments.
    static QStringList parse(const QString& path);
    // Cleans each segment (synonyms, title case, "and" as "&") and joins the non-empty ones with
    // " > "; the empty text when none is left.
    static QString join(const QStringList& segments);
    static QString normalize(const QString& path);

private:
    static QString normalizeSegment(const QString& segment);
    static QString titleCase(const QString& segment);
};
