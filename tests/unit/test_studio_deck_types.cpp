/*
 * Pins the two studio deck types and what is derived from them: labels, format rules, focus text,
 * category paths and gradients, along with the title-casing of user text. Expected strings are
 * spelled out in full, so a change of wording in the service fails here until both sides agree.
 * The title case, focus and category path checks are table-driven: QTest calls the slot ending in
 * _data, then runs its namesake once per row. The slots share no state, so they can run alone or
 * in any order.
 */
#include "services/studio_deck_type.h"
#include "theme/app_theme.h"

#include <QTest>
#include "test_main.h"

#include <optional>

// QTest keeps column values as meta types, and the focus and category path tables have a column of
// this enum.
Q_DECLARE_METATYPE(StudioDeckType)

class TestStudioDeckTypes final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void specsInOrder() {
        const auto& specs = studioDeckTypeSpecs();
        // A failed QCOMPARE returns from the slot, so a shorter list stops here before specs[1] is
        // read.
        QCOMPARE(specs.size(), 2);
        QVERIFY(specs[0].type == StudioDeckType::bilingual);
        QCOMPARE(specs[0].label, QStringLiteral("Bilingual"));
        QCOMPARE(specs[0].description, QStringLiteral("Front/back translations for language learning in both directions."));
        QCOMPARE(specs[0].tag, QStringLiteral("Language"));
        QCOMPARE(specs[0].icon, QStringLiteral("translate"));
        QVERIFY(specs[0].isLanguageDeck);
        QVERIFY(specs[1].type == StudioDeckType::termDefinition);
        QCOMPARE(specs[1].label, QStringLiteral("Term to Definition"));
        QCOMPARE(specs[1].description, QStringLiteral("Key terms on the front with concise definitions on the back."));
        QCOMPARE(specs[1].tag, QStringLiteral("Study"));
        QCOMPARE(specs[1].icon, QStringLiteral("menu_book"));
        QVERIFY(!specs[1].isLanguageDeck);
        // Lookup by type has to agree with the entry found by position above.
        QCOMPARE(studioDeckTypeSpec(StudioDeckType::termDefinition).label, QStringLiteral("Term to Definition"));
        QCOMPARE(toString(StudioDeckType::termDefinition), QStringLiteral("StudioDeckType.termDefinition"));
        QCOMPARE(toString(StudioDeckType::bilingual), QStringLiteral("StudioDeckType.bilingual"));
    }

    void titleCase_data() {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("expected");
        // "the" is a small word but comes first, so it is capitalised, while "of" inside the label
        // stays lower-case. "WAR" is all capitals and is left alone.
        QTest::addRow("blanks collapsed, small words, acronym kept") << "  the  art of WAR " << "The Art of WAR";
        // Being in capitals wins over being a small word: "FOR" is kept, while the later "the"
        // stays lower-case.
        QTest::addRow("leading small word in capitals is an acronym") << "FOR the win" << "FOR the Win";
        // Letters after the first are lowered too, so "iPhone" loses its inner capital.
        QTest::addRow("mixed case is not an acronym") << "iPhone tips" << "Iphone Tips";
        QTest::addRow("codes with digits kept") << "intro to 3D printing" << "Intro to 3D Printing";
        // "a" is capitalised as the first word.
        QTest::addRow("single capital letter is capitalised") << "a B c" << "A B C";
        QTest::addRow("tabs and line breaks are whitespace") << "rock\tand\nroll" << "Rock and Roll";
        QTest::addRow("empty") << "   " << "";
        // Case mapping has to work beyond ASCII: "éCOLE" is mixed case, so its first letter is
        // raised and the rest lowered.
        QTest::addRow("unicode") << "éCOLE élémentaire" << "École Élémentaire";
    }
    void titleCase() {
        QFETCH(QString, label);
        QFETCH(QString, expected);
        QCOMPARE(studioTitleCase(label), expected);
    }

    void formatRules() {
        // Neither language shows up in the expected rules for this type.
        QCOMPARE(studioFormatRulesForDeckType(StudioDeckType::termDefinition, "English", "Biology"),
                 QStringLiteral("Front must be the term only (no question phrasing).\n"
                                "Back must be a concise definition (1-2 sentences, max ~25 words).\n"
                                "Avoid bullet lists and examples."));
        // The argument order matters: the second is the language of the answer, the third that of
        // the question.
        QCOMPARE(studioFormatRulesForDeckType(StudioDeckType::bilingual, "English", "Japanese"),
                 QStringLiteral("Question must be a short word, phrase, or sentence in Japanese that fits the topic.\n"
                                "Answer must be the direct translation in English.\n"
                                "No extra explanations or side notes.\n"
                                "Avoid punctuation unless essential to meaning.\n"
                                "Audio text must match the question term exactly."));
    }

    void focus_data() {
        QTest::addColumn<StudioDeckType>("type");
        QTest::addColumn<std::optional<QString>>("skill");
        QTest::addColumn<QString>("expected");
        // The slot passes the topic as " food " and the language as "japanese". Both go in exactly
        // as given, which is why the text has blanks around "food" and a lower-case language.
        QTest::addRow("bilingual without skill")
            << StudioDeckType::bilingual << std::optional<QString>()
            << "Language-learning deck about  food . Decide whether the topic calls for vocabulary, grammar, or another "
               "language skill, and tailor the cards accordingly. Learning language: japanese. Native language: English. "
               "Use short, clear prompts appropriate for the topic.";
        // A skill of blanks only counts as none, so the text matches the row above instead of
        // naming an empty focus.
        QTest::addRow("bilingual with a blank skill")
            << StudioDeckType::bilingual << std::optional<QString>("  ")
            << "Language-learning deck about  food . Decide whether the topic calls for vocabulary, grammar, or another "
               "language skill, and tailor the cards accordingly. Learning language: japanese. Native language: English. "
               "Use short, clear prompts appropriate for the topic.";
        // A real skill replaces the sentence that leaves the choice of skill open, and is
        // title-cased, unlike the topic.
        QTest::addRow("bilingual with a skill, title-cased")
            << StudioDeckType::bilingual << std::optional<QString>("verbs of motion")
            << "Language-learning deck about  food . Skill focus: Verbs of Motion. Learning language: japanese. "
               "Native language: English. Use short, clear prompts appropriate for the topic.";
        // The definition is asked for in the learning language; the native language "English" does
        // not appear.
        QTest::addRow("term to definition without skill")
            << StudioDeckType::termDefinition << std::optional<QString>()
            << "Study deck about  food . Choose the most relevant subject category for this topic and use it to label "
               "the deck. Front of each card must be the term only, back must be a concise definition in japanese.";
        QTest::addRow("term to definition with a skill")
            << StudioDeckType::termDefinition << std::optional<QString>("nutrition")
            << "Study deck about  food . Category focus: Nutrition. Front of each card must be the term only, back must "
               "be a concise definition in japanese.";
    }
    void focus() {
        QFETCH(StudioDeckType, type);
        QFETCH(std::optional<QString>, skill);
        QFETCH(QString, expected);
        QCOMPARE(studioFocusForDeckType(type, "English", "japanese", " food ", skill), expected);
    }

    void categoryPath_data() {
        QTest::addColumn<StudioDeckType>("type");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("topic");
        QTest::addColumn<std::optional<QString>>("skill");
        QTest::addColumn<QString>("expected");
        // CategoryPath::join turns the "and" that title case keeps lower-case into "&".
        QTest::addRow("bilingual, no skill") << StudioDeckType::bilingual << "japanese" << "food and drink"
                                             << std::optional<QString>() << "Languages > Japanese > Food & Drink";
        // The skill adds a level between language and topic, and the short form "vocab" is written
        // out as "Vocabulary".
        QTest::addRow("bilingual with skill") << StudioDeckType::bilingual << "spanish" << "at the market"
                                              << std::optional<QString>("vocab") << "Languages > Spanish > Vocabulary > At the Market";
        // This type has the root "Study" and goes straight to the skill, so "german" leaves no
        // trace.
        QTest::addRow("term to definition ignores the language") << StudioDeckType::termDefinition << "german"
                                                                 << "photosynthesis" << std::optional<QString>("biology")
                                                                 << "Study > Biology > Photosynthesis";
        QTest::addRow("blank skill drops out") << StudioDeckType::termDefinition << "" << "cells"
                                               << std::optional<QString>(" ") << "Study > Cells";
        // With nothing but the root left, the path has no trailing separator.
        QTest::addRow("empty language and topic drop out") << StudioDeckType::bilingual << "  " << ""
                                                           << std::optional<QString>() << "Languages";
    }
    void categoryPath() {
        QFETCH(StudioDeckType, type);
        QFETCH(QString, language);
        QFETCH(QString, topic);
        QFETCH(std::optional<QString>, skill);
        QFETCH(QString, expected);
        QCOMPARE(studioResolveCategoryPath(type, language, topic, skill), expected);
    }

    void gradientDiffersOnlyInItsFirstColour() {
        for (const AppPalette& palette : {AppPalette::light(), AppPalette::dark()}) {
            const QLinearGradient bilingual = studioDeckTypeGradient(palette, StudioDeckType::bilingual);
            const QLinearGradient term = studioDeckTypeGradient(palette, StudioDeckType::termDefinition);
            // In object mode the coordinates are fractions of the painted shape, so (0,0) to (1,1)
            // runs corner to corner at any size.
            QCOMPARE(bilingual.coordinateMode(), QGradient::ObjectMode);
            QCOMPARE(bilingual.start(), QPointF(0, 0));
            QCOMPARE(bilingual.finalStop(), QPointF(1, 1));
            // Both sizes are checked before the stops are indexed below.
            QCOMPARE(bilingual.stops().size(), 2);
            QCOMPARE(term.stops().size(), 2);

            QColor teal = palette.teal;
            teal.setAlphaF(0.35f);
            QColor coral = palette.coral;
            coral.setAlphaF(0.3f);
            // Compared as rgba(), which has 8 bits per channel, so finer rounding of the alpha
            // cannot fail the test: 0.35 becomes 89 of 255.
            QCOMPARE(bilingual.stops()[0].second.rgba(), teal.rgba());
            QCOMPARE(term.stops()[0].second.rgba(), coral.rgba());
            // A stop is a pair of position and colour, so this covers where the last stop sits as
            // well as its colour.
            QCOMPARE(bilingual.stops()[1], term.stops()[1]);
            QCOMPARE(bilingual.stops()[1].second, palette.canvas);
            QVERIFY(bilingual.stops()[0] != term.stops()[0]);
        }
    }
};


// The moc include has to stay below the class: it holds the meta-object code for a Q_OBJECT class
// defined in a source file and needs the full definition.
TIVORN_TEST_APPLESS_MAIN(TestStudioDeckTypes)
#include "test_studio_deck_types.moc"
