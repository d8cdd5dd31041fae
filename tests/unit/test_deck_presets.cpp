// Deck presets: the lenient definition reader, the written form, templates, forms, the built-in
// preset, and the catalogue's merge and load without a backend.

#include "test_checks.h"
#include "wait_task.h"

#include "models/deck_preset.h"
#include "platform/json.h"
#include "services/api_config.h"
#include "services/preset_catalog.h"

#include <QSignalSpy>
#include <QTest>
#include "test_main.h"

#include <limits>


namespace {

// Sets only the id and title and leaves every other member at its default, so a test that needs
// more, such as a template or a style, sets it on the returned copy.
DeckPreset named(const char* id, const char* title) {
    DeckPreset p;
    p.id = QString::fromUtf8(id);
    p.title = QString::fromUtf8(title);
    return p;
}

// Keeps the list's own order, so comparing the result checks the sorting as well as the contents.
QStringList deckPresetsTitles(const QList<DeckPreset>& list) {
    QStringList out;
    for (const auto& p : list) out << p.title;
    return out;
}

// Turns each field into its written key, in form order, so one list comparison covers which fields
// are present and how they are arranged.
QStringList types(const DeckPresetFormSpec& form) {
    QStringList out;
    for (const auto& f : form.fields) out << deckPresetFieldTypeKey(f.type);
    return out;
}

}  // namespace

// Qt Test runs each private slot as a test, and a slot with a _data companion runs once per row
// added there. A failed QVERIFY or QCOMPARE returns from the slot at once, which is why sizes and
// optionals are checked before they are indexed or dereferenced.
class TestDeckPresets final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void emptyDefinitionGivesTheDefaults() {
        const DeckPreset p = DeckPreset::fromJson(Json::object());
        QCOMPARE(p.id, QString());
        // The title is the one text here with a non-empty default; the id and description stay
        // empty.
        QCOMPARE(p.title, QStringLiteral("Preset"));
        QCOMPARE(p.description, QString());
        // These must be absent optionals, not empty strings, because absent members are also left
        // out of the written form.
        QVERIFY(!p.focusTemplate && !p.formatRulesTemplate && !p.imageStyleTemplate && !p.defaultStyleId);
        QVERIFY(p.styles.isEmpty());
        QVERIFY(!p.usesLanguagePair && !p.hideFocusField && !p.hideImageStyleField);
        QVERIFY(!p.form);
        QVERIFY(p.settings == DeckPresetSettings::empty());
    }

    void booleanReading_data() {
        QTest::addColumn<Json>("definition");
        QTest::addColumn<bool>("expected");
        QTest::addRow("text true") << Json{{"uses_language_pair", "true"}} << true;
        QTest::addRow("text 1") << Json{{"uses_language_pair", "1"}} << true;
        QTest::addRow("upper case with blanks") << Json{{"uses_language_pair", "  TRUE "}} << true;
        QTest::addRow("number 1") << Json{{"uses_language_pair", 1}} << true;
        QTest::addRow("text false") << Json{{"uses_language_pair", "false"}} << false;
        QTest::addRow("text 0") << Json{{"uses_language_pair", "0"}} << false;
        QTest::addRow("number 0") << Json{{"uses_language_pair", 0}} << false;
        // A word that cannot be read as a boolean counts as no value. With no other key to try,
        // the default false remains.
        QTest::addRow("yes does not qualify") << Json{{"uses_language_pair", "yes"}} << false;
        // The unreadable snake-case value does not end the lookup, so the camel-case key still
        // decides the result.
        QTest::addRow("yes passes to the camel key") << Json{{"uses_language_pair", "yes"}, {"usesLanguagePair", true}} << true;
        // An explicit false is a readable value and ends the lookup. The camel-case key is listed
        // first here, so precedence comes from the spelling and not from the position in the
        // object.
        QTest::addRow("snake key wins") << Json{{"usesLanguagePair", true}, {"uses_language_pair", false}} << false;
    }
    void booleanReading() {
        QFETCH(Json, definition);
        QFETCH(bool, expected);
        QCOMPARE(DeckPreset::fromJson(definition).usesLanguagePair, expected);
    }

    // 64-bit: integers exactly, however large; past the 64-bit range nothing qualifies.
    void integerReading_data() {
        QTest::addColumn<Json>("value");
        QTest::addColumn<std::optional<qint64>>("expected");
        // A typed empty optional, because the type streamed into a row must match the column's
        // type exactly; a bare std::nullopt would not.
        const std::optional<qint64> none;
        QTest::addRow("text 12") << Json("12") << std::optional<qint64>(12);
        QTest::addRow("number 12.9 truncates") << Json(12.9) << std::optional<qint64>(12);
        QTest::addRow("negative number truncates toward zero") << Json(-3.7) << std::optional<qint64>(-3);
        QTest::addRow("text with words") << Json("12 cards") << none;
        QTest::addRow("boolean") << Json(true) << none;
        // The key is present but holds null, which has to read the same as having no count.
        QTest::addRow("missing") << Json(nullptr) << none;
        QTest::addRow("past 2^31") << json::parse(QStringLiteral("3000000000")) << std::optional<qint64>(3000000000LL);
        // This is the first whole number a double cannot hold: a detour through double would give
        // 9007199254740992.
        QTest::addRow("2^53 + 1") << json::parse(QStringLiteral("9007199254740993")) << std::optional<qint64>(9007199254740993LL);
        QTest::addRow("2^63 - 1") << json::parse(QStringLiteral("9223372036854775807")) << std::optional(std::numeric_limits<qint64>::max());
        QTest::addRow("-2^63") << json::parse(QStringLiteral("-9223372036854775808")) << std::optional(std::numeric_limits<qint64>::min());
        // Fits an unsigned 64-bit integer but not a signed one. A plain cast would turn it into -1
        // instead of no value.
        QTest::addRow("2^64 - 1") << json::parse(QStringLiteral("18446744073709551615")) << none;
        QTest::addRow("number 1e17") << Json(1e17) << std::optional<qint64>(100000000000000000LL);
        // 1e19 lies above 2^63, about 9.22e18. Converting such a double to a 64-bit integer is
        // undefined in C++, so the range has to be checked before the conversion.
        QTest::addRow("fraction past the range") << Json(1e19) << none;
        QTest::addRow("text past 2^31") << Json(" -3000000000 ") << std::optional<qint64>(-3000000000LL);
        // One more than the largest qint64, so text follows the same limit as numbers.
        QTest::addRow("text 2^63") << Json("9223372036854775808") << none;
    }
    void integerReading() {
        QFETCH(Json, value);
        QFETCH(std::optional<qint64>, expected);
        // The reader is reached through a whole preset, so each row also covers the path from the
        // settings object to card_count.
        const DeckPreset p = DeckPreset::fromJson(Json{{"settings", Json{{"card_count", value}}}});
        QCOMPARE(p.settings.cardCount, expected);
    }

    void textReading_data() {
        QTest::addColumn<Json>("definition");
        QTest::addColumn<std::optional<QString>>("fallback");
        QTest::addColumn<QString>("title");
        QTest::addRow("blank title takes the fallback") << Json{{"title", "   "}} << std::optional<QString>(QStringLiteral("Row"))
                                                        << QStringLiteral("Row");
        QTest::addRow("blank title without fallback") << Json{{"title", "   "}} << std::optional<QString>() << QStringLiteral("Preset");
        // Blanks matter only when deciding whether a title is empty; a title that holds a word is
        // kept exactly as written.
        QTest::addRow("blanks around a word are kept") << Json{{"title", " Verbs "}} << std::optional<QString>()
                                                       << QStringLiteral(" Verbs ");
        // The number is not turned into the text "7"; it counts as missing, and the fallback is
        // used.
        QTest::addRow("a number is not text") << Json{{"title", 7}} << std::optional<QString>(QStringLiteral("Row"))
                                              << QStringLiteral("Row");
    }
    void textReading() {
        QFETCH(Json, definition);
        QFETCH(std::optional<QString>, fallback);
        QFETCH(QString, title);
        QCOMPARE(DeckPreset::fromJson(definition, std::nullopt, fallback).title, title);
    }

    void fieldTypeReading_data() {
        QTest::addColumn<Json>("field");
        // The enum travels through the table as an int, and both sides are compared as ints.
        QTest::addColumn<int>("type");
        QTest::addRow("mixed case dashed") << Json{{"type", "Top-Language"}} << int(DeckPresetFieldType::topLanguage);
        QTest::addRow("field_type key") << Json{{"field_type", "imagestyle"}} << int(DeckPresetFieldType::imageStyle);
        // An unknown type does not drop the field; it becomes a topic field, just as a missing
        // type does.
        QTest::addRow("unknown key") << Json{{"type", "colour"}} << int(DeckPresetFieldType::topic);
        QTest::addRow("no key") << Json::object() << int(DeckPresetFieldType::topic);
        QTest::addRow("bottom joined") << Json{{"type", " bottomlanguage "}} << int(DeckPresetFieldType::bottomLanguage);
    }
    void fieldTypeReading() {
        QFETCH(Json, field);
        QFETCH(int, type);
        const DeckPresetField f = DeckPresetField::fromJson(field);
        QCOMPARE(int(f.type), type);
    }

    void malformedListEntriesAreSkipped() {
        // Only objects count as entries: the 1, the "x" and the null are dropped, leaving one
        // style and one field. The settings value is text instead of an object and reads as empty
        // settings.
        const DeckPreset p = DeckPreset::fromJson(Json::parse(R"({"styles": [1, {"id": "a"}, "x"],
            "form": {"fields": [null, {"label": "Name"}], "showStylePicker": "1"}, "settings": "none"})"));
        QCOMPARE(p.styles.size(), 1);
        // The surviving style has only an id, so its title comes from the default.
        QCOMPARE(p.styles[0].title, QStringLiteral("Style"));
        QVERIFY(p.form);
        QCOMPARE(p.form->fields.size(), 1);
        QCOMPARE(p.form->fields[0].label, QStringLiteral("Name"));
        QVERIFY(p.form->showStylePicker);
        QVERIFY(p.settings == DeckPresetSettings::empty());
    }

    void writtenFormRoundTrips() {
        const DeckPreset& builtIn = DeckPresets::builtIn().first();
        Json written = builtIn;
        // Equality after reading back covers the values; the key list below covers the order and
        // the omissions, which equality cannot show.
        QCOMPARE(DeckPreset::fromJson(written), builtIn);
        // Keys in their fixed order, absent members left out.
        QCOMPARE(testsupport::keysOf(written), QStringList({"id", "title", "description", "focus_template", "format_rules_template", "styles",
                                    "default_style_id", "uses_language_pair", "hide_focus_field", "hide_image_style_field",
                                    "form", "settings"}));
        COMPARE_JSON(DeckPresetSettings{}.toJson(), Json::object());
        // A hint made only of blanks counts as no hint, so only the type and label are written.
        DeckPresetField noHint{DeckPresetFieldType::focus, QStringLiteral("Focus"), QStringLiteral("  ")};
        COMPARE_JSON(noHint.toJson(), (Json{{"type", "focus"}, {"label", "Focus"}}));
        // This text is the enum's qualified name, unlike the key bottom_language that the written
        // form uses.
        QCOMPARE(toString(DeckPresetFieldType::bottomLanguage), QStringLiteral("DeckPresetFieldType.bottomLanguage"));
    }

    void templates() {
        const DeckPreset& nouns = DeckPresets::builtIn().first();
        const auto rules = nouns.resolveFormatRules(QStringLiteral("French"), QStringLiteral("English"), QString());
        QVERIFY(rules);
        QVERIFY(rules->startsWith(QStringLiteral("Question must be only a single noun or short noun phrase in French.\n"
                                                 "Answer must be only the direct translation in English.")));
        QVERIFY(rules->endsWith(QStringLiteral("Audio text must exactly match the question.")));
        // Five line breaks mean six lines; the checks above pin only the first two and the end.
        QCOMPARE(rules->count(QLatin1Char('\n')), 5);

        // With neither a preset template nor a style there is nothing to fill, so the result is
        // absent even though a topic is given.
        QVERIFY(!nouns.resolveImageStyle(QStringLiteral("French"), QStringLiteral("English"), QStringLiteral("x")));
        const auto sticker = nouns.styleById(QStringLiteral("nouns-sticker"));
        QVERIFY(sticker);
        QCOMPARE(nouns.resolveImageStyle(QStringLiteral("French"), QStringLiteral("English"), QString(), sticker),
                 std::optional<QString>(sticker->imageStyleTemplate));

        DeckPreset own = named("own", "Own");
        own.imageStyleTemplate = QStringLiteral("{topic}");
        // The style's image template is empty, so the preset's own template is used in its place.
        const DeckPresetStyle emptyStyle{QStringLiteral("s"), QStringLiteral("S"), QString(), QString()};
        // The topic is trimmed before it is filled in: "  Food " becomes "Food".
        QCOMPARE(own.resolveImageStyle(QString(), QString(), QStringLiteral("  Food "), emptyStyle),
                 std::optional<QString>(QStringLiteral("Food")));
        // A topic of blanks alone is replaced by the words "the topic", so the sentence around the
        // placeholder still reads.
        QCOMPARE(own.resolveImageStyle(QString(), QString(), QStringLiteral("  "), emptyStyle),
                 std::optional<QString>(QStringLiteral("the topic")));
        // A value holding a later placeholder is filled too.
        QCOMPARE(DeckPreset::applyTemplate(QStringLiteral("{language}/{bottom_language}"), QStringLiteral("{topic}"),
                                           QStringLiteral("B"), QStringLiteral("T")),
                 QStringLiteral("T/B"));
        QVERIFY(!nouns.styleById(QString()));
        QVERIFY(!nouns.styleById(QStringLiteral("nouns-missing")));
    }

    void forms() {
        // Without a preset the form falls back to the four general fields and no style picker.
        const DeckPresetFormSpec none = DeckPresetForms::forPreset(std::nullopt);
        QCOMPARE(types(none), QStringList({"topic", "language", "focus", "image_style"}));
        QVERIFY(!none.showStylePicker);

        const DeckPresetFormSpec nouns = DeckPresetForms::forPreset(DeckPresets::builtIn().first());
        QCOMPARE(types(nouns), QStringList({"topic", "top_language", "bottom_language"}));
        QCOMPARE(nouns.fields[0].hint, std::optional<QString>(QStringLiteral("French vegetables")));
        QVERIFY(nouns.showStylePicker);

        DeckPreset plain = named("p", "Plain");
        // A preset without a form, styles or flags gives the same fields as no preset at all.
        QCOMPARE(types(DeckPresetForms::forPreset(plain)), types(none));
        QVERIFY(!DeckPresetForms::forPreset(plain).showStylePicker);
        plain.styles.append(DeckPresetStyle{QStringLiteral("s"), QStringLiteral("S"), QString(), QString()});
        // The language pair replaces the single language field with a top and a bottom one, the
        // flag below removes focus, and the style added above turns the picker on. The image style
        // field stays because nothing hides it.
        plain.usesLanguagePair = true;
        plain.hideFocusField = true;
        const DeckPresetFormSpec derived = DeckPresetForms::forPreset(plain);
        QCOMPARE(types(derived), QStringList({"topic", "top_language", "bottom_language", "image_style"}));
        QVERIFY(derived.showStylePicker);
        QVERIFY(derived.hasField(DeckPresetFieldType::imageStyle));
        QVERIFY(!derived.hasField(DeckPresetFieldType::focus));
    }

    void mergeReplacesByIdAndSortsByCharacterCodes() {
        const QList<DeckPreset> merged = PresetCatalog::merge(
            DeckPresets::builtIn(), {named("b", "beta"), named("z", "Zeta"), named("nouns-bilingual", "Nouns Two")});
        // The entry with the id nouns-bilingual takes the place of the built-in one, so three
        // titles remain, not four. By character code N is 78, Z is 90 and b is 98, which puts
        // "beta" last; an order that ignores case would put it first.
        QCOMPARE(deckPresetsTitles(merged), QStringList({"Nouns Two", "Zeta", "beta"}));
        QVERIFY(!DeckPresets::byIdIn(merged, QString()));
        QVERIFY(!DeckPresets::byIdIn(merged, QStringLiteral("missing")));
        QCOMPARE(DeckPresets::byIdIn(merged, QStringLiteral("z"))->title, QStringLiteral("Zeta"));
    }

    void catalogueWithoutBackendServesTheBuiltInList() {
        ApiConfig::setValues({});
        // The catalogue is a shared instance, so it is reset after the configuration is emptied
        // and before it is first used here.
        PresetCatalog::resetInstance();
        auto& catalog = PresetCatalog::instance();
        // The spy has to be connected before loading starts, or a signal sent during the load
        // would go unnoticed.
        QSignalSpy told(&catalog.presets(), &ObservableSignal::changed);
        // The built-in list is already served before any load, while isLoaded is still false.
        QCOMPARE(catalog.current().size(), 1);
        QVERIFY(!catalog.isLoaded());
        testsupport::waitTask(catalog.ensureLoaded());
        QVERIFY(catalog.isLoaded());
        // Loading without a backend marks the catalogue as loaded but leaves the list as it was,
        // so observers are not told of a change.
        QCOMPARE(told.count(), 0);
        QCOMPARE(catalog.byId(QStringLiteral("nouns-bilingual"))->title, QStringLiteral("Nouns (Bilingual)"));
        // Drops the loaded instance so that it does not carry over into later tests.
        PresetCatalog::resetInstance();
    }

    void rowDefinitions_data() {
        QTest::addColumn<Json>("row");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("focus");
        QTest::addRow("object") << Json{{"id", "r1"}, {"definition", Json{{"focus_template", "F"}}}} << QStringLiteral("r1")
                                << QStringLiteral("F");
        QTest::addRow("text of an object") << Json{{"id", "r2"}, {"definition", R"({"focus_template": "G"})"}}
                                           << QStringLiteral("r2") << QStringLiteral("G");
        // Valid JSON of the wrong kind is tolerated: the row still gives a preset, with its id
        // taken from the row.
        QTest::addRow("a list is an empty definition") << Json{{"id", "r3"}, {"definition", Json::array({1})}}
                                                       << QStringLiteral("r3") << QString();
        QTest::addRow("definition id wins over the row's") << Json{{"id", "row"}, {"definition", Json{{"id", "def"}}}}
                                                           << QStringLiteral("def") << QString();
        // An empty expected id stands for a row that gives no preset.
        QTest::addRow("no id anywhere is dropped") << Json{{"title", "T"}} << QString() << QString();
    }
    void rowDefinitions() {
        QFETCH(Json, row);
        QFETCH(QString, id);
        QFETCH(QString, focus);
        const auto preset = SupabasePresetService::presetOf(row);
        QCOMPARE(preset.has_value(), !id.isEmpty());
        if (!preset) return;
        QCOMPARE(preset->id, id);
        // An absent template and an empty one compare equal here, so rows without a focus template
        // expect an empty string.
        QCOMPARE(preset->focusTemplate.value_or(QString()), focus);
    }

    // Text that cannot be parsed raises an exception, unlike a list, which reads as an empty
    // definition.
    void definitionTextThatIsNotJsonFails() {
        bool threw = false;
        try {
            SupabasePresetService::definitionOf(Json{{"definition", "{not json"}});
        } catch (const std::exception&) {
            threw = true;
        }
        QVERIFY(threw);
    }
};

// The .moc file is included below because the Q_OBJECT class is defined in this source file, and
// the generated code needs that definition in view.
TIVORN_TEST_GUILESS_MAIN(TestDeckPresets)
#include "test_deck_presets.moc"
