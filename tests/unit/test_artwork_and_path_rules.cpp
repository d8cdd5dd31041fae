// The pure rules behind the shared deck artwork and the category path editor: the stable deck
// hash and its gradient, and how appending or removing a segment rewrites a path.

#include "theme/app_theme.h"
#include "utils/category_path_edits.h"
#include "widgets/deck_preview_styles.h"

#include <QTest>
#include "test_main.h"

#include <optional>

namespace {

// A negative `gradient` marks a row without a literal to compare with: `hash` is then ignored and
// stableHash() works out the reference itself.
struct HashCase {
    QString text;
    quint32 hash;
    int gradient;
};

struct GradientCase {
    int index;
    QColor start;  // in the light palette
    QColor end;
};

struct EditCase {
    QString path;
    // Null and empty differ here: a null text selects a removal, while a non-null empty text is an
    // addition of nothing.
    QString added;         // appended when not null
    int removedIndex;      // removed when >= -1 and `added` is null
    // nullopt means the edit gives no new path; an empty text is a real result, a path with no
    // segments left.
    std::optional<QString> result;
};

// Tries deck-0, deck-1 and so on until one hashes to the wanted gradient, so the colour tests need
// no hard-coded keys. With no hit in 1000 tries it returns a null string, which gradientColours()
// checks for.
QString sampleForIndex(int index) {
    for (int i = 0; i < 1000; ++i) {
        const QString key = QStringLiteral("deck-%1").arg(i);
        if (deckPreviewGradientIndex(key) == index) return key;
    }
    return {};
}

}  // namespace

// The structs become usable as test columns here; the macro has to stand at global scope, hence
// after the anonymous namespace is closed.
Q_DECLARE_METATYPE(HashCase)
Q_DECLARE_METATYPE(GradientCase)
Q_DECLARE_METATYPE(EditCase)

class TestArtworkAndPathRules final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void stableHash_data() {
        QTest::addColumn<HashCase>("c");
        QTest::addRow("empty text") << HashCase{QString(), 0, 0};
        QTest::addRow("one letter") << HashCase{QStringLiteral("a"), 97, 1};
        // Each step is hash * 31 + code unit: 97, then 97 * 31 + 98 = 3105, then 3105 * 31 + 99 =
        // 96354. That divides by 6 without a remainder, hence gradient 0.
        QTest::addRow("three letters") << HashCase{QStringLiteral("abc"), 96354, 0};
        // The hash takes the UTF-16 unit 233, not the two UTF-8 bytes; 233 = 38 * 6 + 5 gives
        // gradient 5.
        QTest::addRow("one code unit above ASCII") << HashCase{QStringLiteral("é"), 233, 5};
        // 31 * 'ab...' grows past 2^31 quickly; only the low 31 bits are kept at every step.
        QTest::addRow("long text wraps") << HashCase{QStringLiteral("Italian travel essentials"), 0, -1};
    }
    void stableHash() {
        QFETCH(HashCase, c);
        const quint32 h = stableDeckHash(c.text);
        QVERIFY(h < 0x80000000u);
        if (c.gradient < 0) {
            // Reference computed the slow way, with 64-bit arithmetic and a modulo at each step.
            quint64 slow = 0;
            // `slow` is below 2^31 before each step, so 31 times it plus a 16-bit unit stays below
            // 2^36 and cannot overflow 64 bits.
            for (QChar u : c.text) slow = (slow * 31 + u.unicode()) % (quint64(1) << 31);
            QCOMPARE(quint64(h), slow);
            return;
        }
        QCOMPARE(h, c.hash);
        QCOMPARE(deckPreviewGradientIndex(c.text), c.gradient);
    }

    void gradientColours_data() {
        const AppPalette p = AppPalette::light();
        QTest::addColumn<GradientCase>("c");
        // The accents repeat after three indices, and the end colour changes from canvas to line
        // at index 3. Gold has opacity 0.30, the other two 0.25.
        QTest::addRow("0: teal to canvas") << GradientCase{0, AppPalette::withOpacity(p.teal, 0.25), p.canvas};
        QTest::addRow("1: coral to canvas") << GradientCase{1, AppPalette::withOpacity(p.coral, 0.25), p.canvas};
        QTest::addRow("2: gold to canvas") << GradientCase{2, AppPalette::withOpacity(p.gold, 0.30), p.canvas};
        QTest::addRow("3: teal to line") << GradientCase{3, AppPalette::withOpacity(p.teal, 0.25), p.line};
        QTest::addRow("4: coral to line") << GradientCase{4, AppPalette::withOpacity(p.coral, 0.25), p.line};
        QTest::addRow("5: gold to line") << GradientCase{5, AppPalette::withOpacity(p.gold, 0.30), p.line};
    }
    void gradientColours() {
        QFETCH(GradientCase, c);
        const QString key = sampleForIndex(c.index);
        // A null key would hash to 0 and could pass for a sample of index 0, so a failed search
        // has to stop here.
        QVERIFY(!key.isEmpty());
        const QLinearGradient g = deckPreviewGradient(AppPalette::light(), key);
        // In ObjectMode the points are fractions of the painted shape, so (0, 0) to (1, 1) is its
        // diagonal at whatever size it is drawn.
        QCOMPARE(g.coordinateMode(), QGradient::ObjectMode);
        QCOMPARE(g.start(), QPointF(0, 0));
        QCOMPARE(g.finalStop(), QPointF(1, 1));
        QCOMPARE(g.stops().size(), 2);
        QCOMPARE(g.stops().first().second, c.start);
        QCOMPARE(g.stops().last().second, c.end);
    }

    void darkThemeEndsInDarkColours() {
        const AppPalette dark = AppPalette::dark();
        // One index from each half of the table: 1 ends in canvas, 4 in line.
        QCOMPARE(deckPreviewGradient(dark, sampleForIndex(1)).stops().last().second, dark.canvas);
        QCOMPARE(deckPreviewGradient(dark, sampleForIndex(4)).stops().last().second, dark.line);
        // The same key, the same artwork: nothing in the choice depends on the run.
        QCOMPARE(deckPreviewGradient(dark, QStringLiteral("deck-42")).stops(),
                 deckPreviewGradient(dark, QStringLiteral("deck-42")).stops());
    }

    void pathEdits_data() {
        QTest::addColumn<EditCase>("c");
        QTest::addRow("add cleans every segment")
            << EditCase{QStringLiteral("french->grammar"), QStringLiteral("tenses"), -2, QStringLiteral("French > Grammar > Tenses")};
        QTest::addRow("add is trimmed") << EditCase{QStringLiteral("Study"), QStringLiteral("  biology "), -2, QStringLiteral("Study > Biology")};
        QTest::addRow("add to an empty path") << EditCase{QString(), QStringLiteral("languages"), -2, QStringLiteral("Languages")};
        QTest::addRow("blank add changes nothing") << EditCase{QStringLiteral("A > B"), QStringLiteral("   "), -2, std::nullopt};
        QTest::addRow("empty add changes nothing") << EditCase{QStringLiteral("A > B"), QStringLiteral(""), -2, std::nullopt};
        QTest::addRow("remove the middle") << EditCase{QStringLiteral("a > b -> c"), QString(), 1, QStringLiteral("A > C")};
        QTest::addRow("remove the last chip leaves an empty path") << EditCase{QStringLiteral("Spanish"), QString(), 0, QStringLiteral("")};
        QTest::addRow("index past the end") << EditCase{QStringLiteral("A > B"), QString(), 2, std::nullopt};
        QTest::addRow("negative index") << EditCase{QStringLiteral("A > B"), QString(), -1, std::nullopt};
    }
    void pathEdits() {
        QFETCH(EditCase, c);
        const auto result = c.added.isNull() ? category_path_edits::removed(c.path, c.removedIndex)
                                             : category_path_edits::appended(c.path, c.added);
        // Compared first, so that the expected value can be dereferenced on the next line whenever
        // `result` holds one.
        QCOMPARE(result.has_value(), c.result.has_value());
        if (result) QCOMPARE(*result, *c.result);
    }
};

TIVORN_TEST_APPLESS_MAIN(TestArtworkAndPathRules)
#include "test_artwork_and_path_rules.moc"
