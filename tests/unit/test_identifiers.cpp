/*
 * Pins down the exact text produced by two helpers: category paths, which are split, tidied and
 * joined again, and identifiers built from a time, a counter and a random number. The path tests
 * are tables of input and expected output. The identifier tests replace the clock and the random
 * source and set the shared counter, so whole identifiers can be compared. That counter is static
 * state, so a test that expects certain values must set it first.
 */
#include "fakes.h"
#include "utils/category_path.h"
#include "utils/id_generator.h"

#include <QRegularExpression>
#include <QTest>
#include "test_main.h"

class TestIdentifiers final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void parse_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("segments");
        // A null string, an empty one and one of blanks all give an empty list, not a list with
        // one empty segment.
        QTest::addRow("null") << QString() << QStringList{};
        QTest::addRow("empty") << QString("") << QStringList{};
        QTest::addRow("blanks") << QString("   \t ") << QStringList{};
        QTest::addRow("empty pieces dropped") << QString(" > a >> b ") << QStringList{"a", "b"};
        // "->" counts as one separator. Splitting at ">" alone would leave the dash behind, as in
        // "A -".
        QTest::addRow("arrows") << QString("A -> B->C") << QStringList{"A", "B", "C"};
        QTest::addRow("segments kept as written") << QString("Food > drinks") << QStringList{"Food", "drinks"};
        QTest::addRow("only separators") << QString("> -> >") << QStringList{};
    }
    void parse() {
        QFETCH(QString, path);
        QFETCH(QStringList, segments);
        QCOMPARE(CategoryPath::parse(path), segments);
    }

    void join_data() {
        QTest::addColumn<QStringList>("segments");
        QTest::addColumn<QString>("expected");
        QTest::addRow("nothing") << QStringList{} << QString("");
        QTest::addRow("all blank") << QStringList{" ", "", "\t"} << QString("");
        QTest::addRow("and, small words, acronym")
            << QStringList{"  reading and  writing ", "the basics of AI"} << QString("Reading & Writing > The Basics of AI");
        // The word "and" becomes an ampersand in any case, but only as a whole word, so "android"
        // keeps its first three letters.
        QTest::addRow("AND alone") << QStringList{"AND"} << QString("&");
        QTest::addRow("ampersand spacing") << QStringList{"rock&roll"} << QString("Rock & Roll");
        QTest::addRow("and inside a word") << QStringList{"android apps"} << QString("Android Apps");
        // Small words are lowered even when typed in capitals, unlike other all-caps words such as
        // SPANISH, and are capitalised when they come first in a segment.
        QTest::addRow("later small word") << QStringList{"basics OF grammar"} << QString("Basics of Grammar");
        QTest::addRow("first small word") << QStringList{"the basics"} << QString("The Basics");
        QTest::addRow("synonyms") << QStringList{"Language", "VOCAB", "noun", "verb"}
                                  << QString("Languages > Vocabulary > Nouns > Verbs");
        QTest::addRow("mixed case word") << QStringList{"iPhone"} << QString("Iphone");
        QTest::addRow("all caps kept") << QStringList{"SPANISH", "b2"} << QString("SPANISH > B2");
        // Casing goes beyond ASCII: é is raised to É, while ß inside a word stays as it is.
        QTest::addRow("unicode casing") << QStringList{"ÉCOLE élémentaire", "straße"}
                                        << QString("ÉCOLE Élémentaire > Straße");
        QTest::addRow("blank blank segment dropped") << QStringList{"a", "  ", "b"} << QString("A > B");
    }
    void join() {
        QFETCH(QStringList, segments);
        QFETCH(QString, expected);
        QCOMPARE(CategoryPath::join(segments), expected);
    }

    void normalize_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::addRow("synonyms and arrows") << QString("language learning -> spanish->  VOCAB")
                                             << QString("Languages > Spanish > Vocabulary");
        QTest::addRow("nothing") << QString() << QString("");
        QTest::addRow("inner whitespace") << QString("science\tand\n nature > a  b") << QString("Science & Nature > A B");
    }
    void normalize() {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        const QString once = CategoryPath::normalize(path);
        QCOMPARE(once, expected);
        // Normalizing twice must change nothing, or a stored path would drift each time it is
        // normalized again.
        QCOMPARE(CategoryPath::normalize(once), once);
    }

    void idFormat() {
        // The time in microseconds fills 13 hex digits here, followed by 5 for the counter (00001)
        // and 8 for the random number (47 is 2f), which makes 26.
        QCOMPARE(IdGenerator::format(1'700'000'000'000'000, 1, 47), QStringLiteral("60a24181e4000000010000002f"));
        // The shortest possible identifier: a one-digit time part.
        QCOMPARE(IdGenerator::format(0, 0, 0), QStringLiteral("00000000000000"));
        // The largest counter (20 bits) and random value (32 bits) fill their fields exactly. The
        // time part has no padding, so "abc" stays three digits long.
        QCOMPARE(IdGenerator::format(0xabc, 0xfffff, 0xffffffffu), QStringLiteral("abcfffffffffffff"));
    }

    void idsInOneMicrosecondDifferByCounter() {
        FakeClock clock;
        ScriptedRandom random({47});
        // The counter is raised before it is used: set to 0, it gives 1 and then 2. The clock
        // stands still and the random value repeats, so the counter alone keeps the two
        // identifiers apart.
        IdGenerator::setCounterForTesting(0);
        const QString a = IdGenerator::next(clock, random);
        const QString b = IdGenerator::next(clock, random);
        QCOMPARE(a, QStringLiteral("60a24181e4000000010000002f"));
        QCOMPARE(b, QStringLiteral("60a24181e4000000020000002f"));
        QCOMPARE(random.draws(), 2);
    }

    void counterWraps() {
        FakeClock clock;
        ScriptedRandom random({0});
        // Two steps below the wrap: the next values are fffff, 00000 and 00001. Position 13 is
        // where the counter starts, right after the time digits.
        IdGenerator::setCounterForTesting(0xffffe);
        QCOMPARE(IdGenerator::next(clock, random).mid(13, 5), QStringLiteral("fffff"));
        QCOMPARE(IdGenerator::next(clock, random).mid(13, 5), QStringLiteral("00000"));
        QCOMPARE(IdGenerator::next(clock, random).mid(13, 5), QStringLiteral("00001"));
    }

    void systemIdsAreLowerHexAndDistinct() {
        // The fixed length of 26 holds while the time has 13 hex digits, which for microseconds
        // since 1970 is from late 1978 until 2112.
        static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{26}$"));
        QSet<QString> seen;
        for (int i = 0; i < 1000; ++i) {
            const QString id = IdGenerator::next();
            QVERIFY2(hex.match(id).hasMatch(), qPrintable(id));
            seen.insert(id);
        }
        // A repeated identifier would collapse in the set and leave fewer than 1000 entries.
        QCOMPARE(seen.size(), 1000);
    }
};

TIVORN_TEST_APPLESS_MAIN(TestIdentifiers)
#include "test_identifiers.moc"
