#include "platform/base64.h"
#include "platform/env_file.h"
#include "platform/json.h"
#include "platform/rounding.h"
#include "platform/timestamp.h"

#include <QTest>
#include "test_main.h"

#include <functional>

class TestPlatform final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void round2_data() {
        QTest::addColumn<double>("input");
        QTest::addColumn<double>("expected");
        QTest::addRow("exact tie goes away from zero") << 0.125 << 0.13;
        QTest::addRow("negative exact tie") << -0.125 << -0.13;
        QTest::addRow("binary value below the tie") << 1.005 << 1.0;  // 1.00499999999999989...
        QTest::addRow("binary value above the tie") << 2.675 << 2.67;  // 2.67499999999999982...
        QTest::addRow("carry into the units") << 9.999 << 10.0;
        QTest::addRow("difficulty") << 6.4133 << 6.41;
        QTest::addRow("zero") << 0.0 << 0.0;
    }
    void round2() {
        QFETCH(double, input);
        QFETCH(double, expected);
        QCOMPARE(rounding::round2(input), expected);
    }

    // Counts of decimals from 0 to 60 are kept; the quick path ends at 15, and a count outside
    // the range is taken as its nearer end rather than failing.
    void fixedDecimals_data() {
        QTest::addColumn<double>("input");
        QTest::addColumn<int>("decimals");
        QTest::addColumn<double>("expected");
        QTest::addRow("below zero counts as none") << 1.5 << -1 << 2.0;
        QTest::addRow("none, tie away from zero") << -2.5 << 0 << -3.0;
        QTest::addRow("carry out of the units") << 99.995 << 2 << 100.0;  // 99.99500000000000454...
        QTest::addRow("first count past the quick path") << 0.125 << 16 << 0.125;
        QTest::addRow("sixty") << 0.5 << 60 << 0.5;
        QTest::addRow("above sixty counts as sixty") << 1.5 << 61 << 1.5;
    }
    void fixedDecimals() {
        QFETCH(double, input);
        QFETCH(int, decimals);
        QFETCH(double, expected);
        QCOMPARE(rounding::fixed(input, decimals), expected);
    }

    void nearestHalvesAwayFromZero() {
        QCOMPARE(rounding::nearest(2.5), 3LL);
        QCOMPARE(rounding::nearest(-2.5), -3LL);
        QCOMPARE(rounding::nearest(2.49), 2LL);
        QCOMPARE(rounding::round4(0.00005), 0.0001);
    }

    void timestampFormat() {
        const auto utc = Timestamp::fromMicros(1'700'000'000'123'000, true);
        QCOMPARE(utc.toIso(), QStringLiteral("2023-11-14T22:13:20.123Z"));
        const auto micro = Timestamp::fromMicros(1'700'000'000'123'456, true);
        QCOMPARE(micro.toIso(), QStringLiteral("2023-11-14T22:13:20.123456Z"));
        // Tests run with TZ=Europe/Berlin: local times carry no offset.
        const auto local = Timestamp::fromMicros(1'700'000'000'000'000, false);
        QCOMPARE(local.toIso(), QStringLiteral("2023-11-14T23:13:20.000"));
        const auto before = Timestamp::fromMicros(-1, true);
        QCOMPARE(before.toIso(), QStringLiteral("1969-12-31T23:59:59.999999Z"));
    }

    void timestampParse_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("micros");  // -1: does not parse
        QTest::addColumn<bool>("utc");
        QTest::addRow("utc with micros") << "2023-11-14T22:13:20.123456Z" << qint64(1'700'000'000'123'456) << true;
        QTest::addRow("blank separator") << "2023-11-14 22:13:20Z" << qint64(1'700'000'000'000'000) << true;
        QTest::addRow("offset makes utc") << "2023-11-15T00:13:20+02:00" << qint64(1'700'000'000'000'000) << true;
        QTest::addRow("compact offset") << "2023-11-14T17:13:20-0500" << qint64(1'700'000'000'000'000) << true;
        QTest::addRow("local") << "2023-11-14T23:13:20.000" << qint64(1'700'000'000'000'000) << false;
        QTest::addRow("more than six fraction digits") << "2023-11-14T22:13:20.1234567Z" << qint64(1'700'000'000'123'456) << true;
        QTest::addRow("garbage") << "yesterday" << qint64(-1) << false;
        QTest::addRow("bad month") << "2023-13-01T00:00:00Z" << qint64(-1) << false;
        QTest::addRow("empty") << "" << qint64(-1) << false;
    }
    void timestampParse() {
        QFETCH(QString, text);
        QFETCH(qint64, micros);
        QFETCH(bool, utc);
        const auto t = Timestamp::parse(text);
        if (micros < 0) {
            QVERIFY(!t);
            return;
        }
        QVERIFY(t);
        QCOMPARE(t->micros(), micros);
        QCOMPARE(t->isUtc(), utc);
    }

    void timestampRoundTrip() {
        for (const auto& t : {Timestamp::fromMicros(1'234'567'890'123'456, true),
                              Timestamp::fromMicros(1'234'567'890'123'000, false)}) {
            const auto back = Timestamp::parse(t.toIso());
            QVERIFY(back);
            QVERIFY(back->identical(t));
        }
    }

    void base64Strict() {
        QCOMPARE(base64::encode("hello"), QStringLiteral("aGVsbG8="));
        QCOMPARE(base64::decode(QStringLiteral("aGVsbG8=")).value(), QByteArray("hello"));
        QVERIFY(!base64::decode(QStringLiteral("not base64!")));
        QVERIFY(!base64::decode(QStringLiteral("aGVsbG8=é")));
    }

    void jsonReaders() {
        QCOMPARE(json::integer(Json(3.9)).value(), 3);
        QCOMPARE(json::integer(Json(" 12 ")).value(), 12);
        QVERIFY(!json::integer(Json("12.0")));
        QVERIFY(!json::integer(Json("abc")));
        QVERIFY(!json::integer(Json()));
        QVERIFY(!json::integer(Json(1e300)));
        QCOMPARE(json::number(Json("2.5")).value(), 2.5);
        QCOMPARE(json::text(Json(12)).value(), QStringLiteral("12"));
        QVERIFY(!json::text(Json(nullptr)));
        QVERIFY(json::at(Json::array(), "x").is_null());
        QVERIFY(json::parse(QByteArray("{oops")).is_discarded());
        Json j = {{"b", 1}, {"a", QStringLiteral("é")}};
        QCOMPARE(json::dump(j), QByteArray("{\"b\":1,\"a\":\"\xc3\xa9\"}"));
    }

    // Large texts take a faster reader; it must give the very tree (values, number kinds, key order)
    // the ordinary reader gives, and refuse what it refuses.
    void largeTextsReadLikeSmallOnes_data() {
        QTest::addColumn<QByteArray>("fragment");
        QTest::addRow("numbers of every kind")
            << QByteArray("[0, 7, -7, 9223372036854775808, 18446744073709551615, 1.5, -0.0, 1e3, 2E-2, 1.5e-400]");
        QTest::addRow("integers beyond 64 bits") << QByteArray("[18446744073709551616, -9223372036854775809]");
        QTest::addRow("strings and escapes") << QByteArray("[\"\", \"a\\\"b\\\\c\\/\", \"\\u00e9\\ud83d\\ude00\", \"\\u0000\", \"日本\"]");
        QTest::addRow("literals and nesting") << QByteArray("{\"t\": true, \"f\": false, \"n\": null, \"o\": {\"a\": [[], {}]}}");
        QTest::addRow("repeated key in a small object") << QByteArray("{\"b\": 1, \"a\": 2, \"b\": 3}");
        QByteArray many = "{";
        for (int i = 0; i < 40; ++i) many += "\"k" + QByteArray::number(i % 30) + "\": " + QByteArray::number(i) + ",";
        many += "\"last\": 0}";
        QTest::addRow("repeated keys in a large object") << many;
        QTest::addRow("byte-order mark") << QByteArray("\xef\xbb\xbf[1]");
        QTest::addRow("number out of range") << QByteArray("[1e400]");
        QTest::addRow("lone surrogate") << QByteArray("[\"\\ud800\"]");
        QTest::addRow("raw control character") << QByteArray("[\"a\nb\"]");
        QTest::addRow("invalid UTF-8") << QByteArray("[\"\xff\"]");
        QTest::addRow("trailing text") << QByteArray("[1] x");
        QTest::addRow("leading zero") << QByteArray("[01]");
        QTest::addRow("deep nesting") << QByteArray(3000, '[') + QByteArray(3000, ']');
    }
    void largeTextsReadLikeSmallOnes() {
        QFETCH(QByteArray, fragment);
        // The fragment sits in front of a long string, so the whole text is large.
        const bool startsWithMark = fragment.startsWith("\xef\xbb\xbf");
        const QByteArray body = startsWithMark ? fragment.mid(3) : fragment;
        const QByteArray text = (startsWithMark ? QByteArray("\xef\xbb\xbf") : QByteArray()) + "[" + body + ", \"" +
                                QByteArray(200 * 1024, 'x') + "\"]";
        const Json expected = Json::parse(text.constBegin(), text.constEnd(), nullptr, false);
        const Json actual = json::parse(text);
        QCOMPARE(actual.is_discarded(), expected.is_discarded());
        if (expected.is_discarded()) return;
        QCOMPARE(QByteArray::fromStdString(actual.dump()), QByteArray::fromStdString(expected.dump()));
        const std::function<bool(const Json&, const Json&)> sameKinds = [&](const Json& a, const Json& b) {
            if (a.type() != b.type() || a.size() != b.size()) return false;
            if (a.is_object())
                for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
                    if (ia.key() != ib.key() || !sameKinds(*ia, *ib)) return false;
            if (a.is_array())
                for (size_t i = 0; i < a.size(); ++i)
                    if (!sameKinds(a[i], b[i])) return false;
            return true;
        };
        QVERIFY(sameKinds(actual, expected));
    }

    void envFile() {
        const auto m = envfile::parse("# comment\n\nexport A=1\nB = \"two words\" \nC='x#y'\nD=plain # note\nE=\n");
        QVERIFY(m);
        QCOMPARE(m->value("A"), QStringLiteral("1"));
        QCOMPARE(m->value("B"), QStringLiteral("two words"));
        QCOMPARE(m->value("C"), QStringLiteral("x#y"));
        QCOMPARE(m->value("D"), QStringLiteral("plain"));
        QVERIFY(m->contains("E"));
        QVERIFY(!envfile::parse("just words\n"));
        // The first line that does not read is named, counting blank and comment lines.
        int line = 0;
        QVERIFY(!envfile::parse("A=1\n\n# note\n1X=2\nno equals\n", &line));
        QCOMPARE(line, 4);
        QVERIFY(!envfile::parse("A=1\r\nwords\r\n", &line));
        QCOMPARE(line, 2);
    }
};

TIVORN_TEST_APPLESS_MAIN(TestPlatform)
#include "test_platform.moc"
