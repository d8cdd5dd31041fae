// Patterns read in the ECMAScript grammar (case-insensitive, no other flag), where it and PCRE2's
// own grammar part ways; and neither a long text nor a pathological pattern crashes or hangs.

#include "utils/ecma_regex.h"

#include <QTest>
#include "test_main.h"

class TestEcmaRegex final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readsTheEcmaScriptGrammar_data() {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("expected");  // 1 finds, 0 does not, -1 does not compile
        // PCRE2 refuses these; ECMAScript reads them.
        QTest::addRow("\\u escapes") << "\\u00e9t\\u00e9" << QString::fromUtf8("été") << 1;
        QTest::addRow("[^] is any unit") << "caf[^]" << QString::fromUtf8("café") << 1;
        QTest::addRow("\\8 is the digit") << "a\\8" << "a8" << 1;
        QTest::addRow("\\c without a letter") << "\\c1" << "\\c1" << 1;
        QTest::addRow("$ in a group name") << "(?<n$>x)\\k<n$>" << "xx" << 1;
        QTest::addRow("empty class, then another branch") << "[]|a" << "a" << 1;
        // PCRE2 reads these; ECMAScript refuses them.
        QTest::addRow("inline flag") << "(?i)AB" << "ab" << -1;
        QTest::addRow("possessive") << "a++b" << "aab" << -1;
        QTest::addRow("atomic group") << "(?>a+)b" << "aab" << -1;
        QTest::addRow("\\k without its name") << "(?<a>x)\\k" << "xk" << -1;
        // Both read these, with other meanings.
        QTest::addRow("\\A is the letter") << "\\Aab" << "xaab" << 1;
        QTest::addRow("\\s takes the no-break space") << "a\\sb" << QString::fromUtf8("a\u00a0b") << 1;
        QTest::addRow("\\p is the letter") << "\\p{L}" << QString::fromUtf8("é") << 0;
        QTest::addRow("\\p{L} as letters") << "\\p{L}" << "p{l}" << 1;
        QTest::addRow("unset group matches empty") << "(a)?\\1b" << "b" << 1;
        QTest::addRow("$ is the very end") << "a$" << "a\n" << 0;
        QTest::addRow("dot stops at a line end") << "a.c" << "a\u2028c" << 0;
        QTest::addRow("long s is not s") << QString::fromUtf8("ſ") << "s" << 0;
        QTest::addRow("\\u{ is a quantified u") << "\\u{3}" << "uuu" << 1;
        QTest::addRow("octal escape") << "\\101" << "a" << 1;
        QTest::addRow("tenth group") << "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\\10" << "abcdefghijj" << 1;
        // Case-insensitive, with nothing else.
        QTest::addRow("upper pattern") << "WAR" << "war" << 1;
        QTest::addRow("class range") << "^[A-Z]+$" << "abc" << 1;
        QTest::addRow("negated class") << "[^a-z]" << "ABC" << 0;
        QTest::addRow("back-reference") << "(a)\\1" << "aA" << 1;
        QTest::addRow("not multi-line") << "^b" << "a\nb" << 0;
        // Errors of the grammar.
        QTest::addRow("nothing to repeat") << "*a" << "a" << -1;
        QTest::addRow("braced quantifier alone") << "{1}" << "x" << -1;
        QTest::addRow("quantified anchor") << "^*" << "a" << -1;
        QTest::addRow("counts out of order") << "a{2,1}" << "aa" << -1;
        QTest::addRow("range out of order") << "[z-a]" << "a" << -1;
        QTest::addRow("range out of order by one") << "[b-a]" << "a" << -1;
        QTest::addRow("unclosed group") << "([a-" << "a" << -1;
        QTest::addRow("stray parenthesis") << "a)" << "a)" << -1;
        QTest::addRow("brace that starts no quantifier") << "x{a}" << "x{a}" << 1;
        QTest::addRow("quantified lookahead") << "(?=a)*b" << "b" << 1;
        QTest::addRow("negative lookbehind, free") << "(?<!un)happy" << "so happy" << 1;
        QTest::addRow("negative lookbehind, preceded") << "(?<!un)happy" << "UNHAPPY" << 0;
        QTest::addRow("lookbehind, preceded") << "(?<=re)do" << "redo" << 1;
        QTest::addRow("quantified lookbehind") << "(?<!a)*b" << "b" << -1;
        QTest::addRow("empty pattern") << "" << "anything" << 1;
        QTest::addRow("empty branch") << "a|" << "zzz" << 1;
    }
    void readsTheEcmaScriptGrammar() {
        QFETCH(QString, pattern);
        QFETCH(QString, text);
        QFETCH(int, expected);
        const std::optional<EcmaRegex> regex = EcmaRegex::compile(pattern);
        const int found = !regex ? -1 : regex->findsIn(text) ? 1 : 0;
        QVERIFY2(found == expected, qPrintable(QStringLiteral("%1 (as %2)").arg(found).arg(regex ? regex->translated() : QString())));
    }

    // The longest topic key the console can build (a line edit holds 32767 units, which lower
    // case may at most double), a pathological pattern, and nesting past what the engine takes:
    // each call returns, with an answer or with nothing found.
    void neitherCrashesNorHangs_data() {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("expected");
        const QString longest(65534, QLatin1Char('x'));
        QTest::addRow("long key, end") << "war$" << longest + QStringLiteral("war") << 1;
        QTest::addRow("long key, word") << "\\bwar\\b" << longest + QStringLiteral(" war") << 1;
        QTest::addRow("long key, no match") << "^(x|y)+z$" << longest << 0;
        QTest::addRow("nested quantifiers") << "^(a|a)*b" << QString(40, QLatin1Char('a')) + QStringLiteral("xb") << 0;
        QTest::addRow("nested stars, long") << "(a*)*b" << QString(65534, QLatin1Char('a')) + QStringLiteral("x") << 0;
        // A rule's pattern comes from the server, of any length.
        QTest::addRow("deep nesting") << QString(100000, QLatin1Char('(')) + QString(100000, QLatin1Char(')')) << "x" << -1;
        QTest::addRow("huge count") << "a{70000}" << "a" << 0;
    }
    void neitherCrashesNorHangs() {
        QFETCH(QString, pattern);
        QFETCH(QString, text);
        QFETCH(int, expected);
        const std::optional<EcmaRegex> regex = EcmaRegex::compile(pattern);
        QCOMPARE(!regex ? -1 : regex->findsIn(text) ? 1 : 0, expected);
    }
};

TIVORN_TEST_APPLESS_MAIN(TestEcmaRegex)
#include "test_ecma_regex.moc"
