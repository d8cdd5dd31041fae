#pragma once
// What the owner-facing advisors answer: a tidy-up plan for master-domain labels, and proposals
// and an assessment for the catalogue's category hierarchy.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

struct MasterDomainStat {
    QString domain;
    qint64 deckCount = 0;
    QStringList sampleTopics;  // the console gives at most four
};

struct MasterDomainMapping {
    QString from;                  // never empty
    QString to;                    // never empty
    std::optional<QString> reason;  // absent when the reply had none

    friend bool operator==(const MasterDomainMapping&, const MasterDomainMapping&) = default;
};

struct MasterDomainNormalization {
    QString summary;  // never empty
    QStringList canonicalDomains;
    QList<MasterDomainMapping> mappings;
};

struct CategoryPathSuggestion {
    QString path;  // never empty
    QString reason;

    friend bool operator==(const CategoryPathSuggestion&, const CategoryPathSuggestion&) = default;
};

struct CategoryExpansionSuggestion {
    QString path;  // never empty: an existing path
    QStringList subcategories;
    QString reason;

    friend bool operator==(const CategoryExpansionSuggestion&, const CategoryExpansionSuggestion&) = default;
};

struct CategorySuggestionResult {
    QList<CategoryPathSuggestion> newCategories;
    QList<CategoryExpansionSuggestion> expansions;
};

struct CategoryAssessmentResult {
    QString summary;  // never empty
};
