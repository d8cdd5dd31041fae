#pragma once
// The studio's two deck kinds and the defaults a deck request derives from them: format rules,
// focus text and category path. Everything here is pure; the texts end up in the card prompt.

#include <QLinearGradient>
#include <QList>
#include <QString>

#include <optional>

struct AppPalette;

enum class StudioDeckType { bilingual, termDefinition };

// "StudioDeckType.bilingual", "StudioDeckType.termDefinition".
QString toString(StudioDeckType type);

struct StudioDeckTypeSpec {
    StudioDeckType type;
    QString label;
    QString description;
    QString tag;
    QString icon;  // Material icon name
    bool isLanguageDeck;
};

// Both specs, bilingual first.
const QList<StudioDeckTypeSpec>& studioDeckTypeSpecs();
const StudioDeckTypeSpec& studioDeckTypeSpec(StudioDeckType type);

// Top-left to bottom-right (object bounding box coordinates): the kind's accent at low opacity
// (teal 0.35 for bilingual, coral 0.3 for term to definition), then the palette's canvas.
QLinearGradient studioDeckTypeGradient(const AppPalette& palette, StudioDeckType type);

// "Native" is the answers' language (the learner's own), "learning" the questions'. Lines are
// joined with "\n", without a line break at the end.
QString studioFormatRulesForDeckType(StudioDeckType type, const QString& nativeLanguage,
                                     const QString& learningLanguage);

// Topic and languages are inserted as given; the skill is title-cased and a blank one counts as
// none.
QString studioFocusForDeckType(StudioDeckType type, const QString& nativeLanguage, const QString& learningLanguage,
                               const QString& topic, const std::optional<QString>& skill = std::nullopt);

// "Languages > <Language> > [<Skill> >] <Topic>" or "Study > [<Skill> >] <Topic>", through
// CategoryPath::join, so empty parts drop out.
QString studioResolveCategoryPath(StudioDeckType type, const QString& learningLanguage, const QString& topic,
                                  const std::optional<QString>& skill = std::nullopt);

// Whitespace collapsed; small words after the first lower-cased, all-caps words of two or more
// characters kept ("3D", "WAR"), every other word capitalised with the rest lower-cased.
QString studioTitleCase(const QString& label);
