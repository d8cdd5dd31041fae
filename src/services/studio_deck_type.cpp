/*
 * Turns a deck kind, topic, languages and optional skill into the labels, rules and focus text of
 * a deck request. The focus text and category path run the skill through studioTitleCase() first,
 * so a missing skill and a blank one both arrive as an empty string and take the same branch.
 * Nothing is kept between calls except two constant lists built on first use. Several functions
 * test for one kind and treat whatever else comes as the other, so a third kind would need a look
 * at each of them.
 */
#include "services/studio_deck_type.h"

#include "theme/app_theme.h"
#include "utils/category_path.h"

#include <QStringList>

namespace {

// Lower-cases the rest as well, so "sPANISH" becomes "Spanish"; words meant to keep their capitals
// must be filtered out before the call.
QString capitalised(const QString& word) {
    // The first code point, so a word opening with a character outside the BMP stays whole.
    const qsizetype head = (word.size() > 1 && word.at(0).isHighSurrogate() && word.at(1).isLowSurrogate()) ? 2 : 1;
    return word.left(head).toUpper() + word.mid(head).toLower();
}

// The lookup is case-sensitive, so the argument must already be lower-cased: "Of" would not be
// found.
bool isSmallWord(const QString& lower) {
    static const QStringList kSmallWords = {
        QStringLiteral("and"), QStringLiteral("or"), QStringLiteral("of"), QStringLiteral("to"),
        QStringLiteral("in"),  QStringLiteral("on"), QStringLiteral("for"), QStringLiteral("vs"),
        QStringLiteral("with"), QStringLiteral("a"), QStringLiteral("an"), QStringLiteral("the"),
    };
    return kSmallWords.contains(lower);
}

QString titledSkill(const std::optional<QString>& skill) {
    return skill ? studioTitleCase(*skill) : QString();
}

}  // namespace

QString toString(StudioDeckType type) {
    // Without a default case, compilers that check enum switches can point out an enumerator that
    // has no name here. A value outside the enum ends at the empty string below.
    switch (type) {
    case StudioDeckType::bilingual: return QStringLiteral("StudioDeckType.bilingual");
    case StudioDeckType::termDefinition: return QStringLiteral("StudioDeckType.termDefinition");
    }
    return {};
}

const QList<StudioDeckTypeSpec>& studioDeckTypeSpecs() {
    // The order matters: studioDeckTypeSpec() picks entries by position, 0 for bilingual and 1
    // otherwise. The list is a function static, so references into it outlive the call.
    static const QList<StudioDeckTypeSpec> kSpecs = {
        {StudioDeckType::bilingual, QStringLiteral("Bilingual"),
         QStringLiteral("Front/back translations for language learning in both directions."),
         QStringLiteral("Language"), QStringLiteral("translate"), true},
        {StudioDeckType::termDefinition, QStringLiteral("Term to Definition"),
         QStringLiteral("Key terms on the front with concise definitions on the back."), QStringLiteral("Study"),
         QStringLiteral("menu_book"), false},
    };
    return kSpecs;
}

const StudioDeckTypeSpec& studioDeckTypeSpec(StudioDeckType type) {
    return studioDeckTypeSpecs().at(type == StudioDeckType::bilingual ? 0 : 1);
}

QLinearGradient studioDeckTypeGradient(const AppPalette& palette, StudioDeckType type) {
    QLinearGradient gradient(0.0, 0.0, 1.0, 1.0);
    // Makes the 0 to 1 coordinates fractions of the painted object's bounding box; in the default
    // mode the whole blend would span one logical unit.
    gradient.setCoordinateMode(QGradient::ObjectMode);
    const QColor accent = type == StudioDeckType::termDefinition ? AppPalette::withOpacity(palette.coral, 0.3)
                                                                 : AppPalette::withOpacity(palette.teal, 0.35);
    gradient.setColorAt(0.0, accent);
    gradient.setColorAt(1.0, palette.canvas);
    return gradient;
}

QString studioFormatRulesForDeckType(StudioDeckType type, const QString& nativeLanguage,
                                     const QString& learningLanguage) {
    if (type == StudioDeckType::termDefinition) {
        return QStringList{
            QStringLiteral("Front must be the term only (no question phrasing)."),
            QStringLiteral("Back must be a concise definition (1-2 sentences, max ~25 words)."),
            QStringLiteral("Avoid bullet lists and examples."),
        }.join(u'\n');
    }
    return QStringList{
        QStringLiteral("Question must be a short word, phrase, or sentence in ") + learningLanguage +
            QStringLiteral(" that fits the topic."),
        QStringLiteral("Answer must be the direct translation in ") + nativeLanguage + QStringLiteral("."),
        QStringLiteral("No extra explanations or side notes."),
        QStringLiteral("Avoid punctuation unless essential to meaning."),
        QStringLiteral("Audio text must match the question term exactly."),
    }.join(u'\n');
}

QString studioFocusForDeckType(StudioDeckType type, const QString& nativeLanguage, const QString& learningLanguage,
                               const QString& topic, const std::optional<QString>& skill) {
    const QString titled = titledSkill(skill);
    // Here learningLanguage names the language of the definitions and nativeLanguage is not used.
    // Topic "Cells" with skill "basic biology" starts "Study deck about Cells. Category focus:
    // Basic Biology."
    if (type == StudioDeckType::termDefinition) {
        const QString guidance =
            titled.isEmpty()
                ? QStringLiteral("Choose the most relevant subject category for this topic and use it to label the deck.")
                : QStringLiteral("Category focus: ") + titled + QStringLiteral(".");
        return QStringLiteral("Study deck about ") + topic + QStringLiteral(". ") + guidance +
               QStringLiteral(" Front of each card must be the term only, back must be a concise definition in ") +
               learningLanguage + QStringLiteral(".");
    }
    const QString guidance =
        titled.isEmpty() ? QStringLiteral("Decide whether the topic calls for vocabulary, grammar, or another language "
                                          "skill, and tailor the cards accordingly.")
                         : QStringLiteral("Skill focus: ") + titled + QStringLiteral(".");
    return QStringLiteral("Language-learning deck about ") + topic + QStringLiteral(". ") + guidance +
           QStringLiteral(" Learning language: ") + learningLanguage + QStringLiteral(". Native language: ") +
           nativeLanguage + QStringLiteral(". Use short, clear prompts appropriate for the topic.");
}

QString studioResolveCategoryPath(StudioDeckType type, const QString& learningLanguage, const QString& topic,
                                  const std::optional<QString>& skill) {
    const QString titledTopic = studioTitleCase(topic);
    const QString titled = titledSkill(skill);
    QStringList segments;
    // Learning language "spanish", skill "verbs" and topic "food and drink" give Languages,
    // Spanish, Verbs, Food and Drink. The term kind leaves the language out.
    if (type == StudioDeckType::bilingual) {
        segments << QStringLiteral("Languages") << studioTitleCase(learningLanguage);
    } else {
        segments << QStringLiteral("Study");
    }
    if (!titled.isEmpty()) segments << titled;
    segments << titledTopic;
    return CategoryPath::join(segments);
}

QString studioTitleCase(const QString& label) {
    const QString collapsed = label.simplified();
    if (collapsed.isEmpty()) return {};
    QStringList words = collapsed.split(u' ');
    for (qsizetype i = 0; i < words.size(); ++i) {
        QString& word = words[i];
        const QString lower = word.toLower();
        // Tested before the all-caps rule, so an "OR" inside a label becomes "or" instead of being
        // kept like an acronym. The first word skips this test: "the art OF WAR" gives "The Art of
        // WAR".
        if (i > 0 && isSmallWord(lower)) {
            word = lower;
        } else if (word.size() >= 2 && word == word.toUpper()) {
            // Numbers and scripts without letter case equal their upper-case form too and stay as
            // they are. A single letter fails the length test and is capitalised below.
            continue;
        } else {
            word = capitalised(word);
        }
    }
    return words.join(u' ');
}
