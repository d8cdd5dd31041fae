// Object names confined to their bucket, and the filters of realtime bindings.

#include "realtime_hub.h"
#include "storage_module.h"

#include <QTest>
#include "test_main.h"

// Checks static functions of the storage module and the realtime filter functions directly, with
// no gateway, database or event loop. Most cases are rows of a table: Qt Test runs each _data()
// function first and then calls the slot of the same name once per row. The storage cases follow a
// name from the request path to the file on disk, and the filter cases parse a filter and match it
// against a JSON record.
class TestServicesUnits final : public QObject {
    Q_OBJECT

private slots:
    void objectNames_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");  // empty: refused
        QTest::newRow("plain") << "decks/d1/card_a.png" << "decks/d1/card_a.png";
        // Empty segments are dropped, so different spellings of one path lead to the same object
        // name.
        QTest::newRow("repeated and trailing slashes") << "decks//d1/card_a.png/" << "decks/d1/card_a.png";
        QTest::newRow("unicode and spaces") << "category_covers/caf\u00e9 x.png" << "category_covers/caf\u00e9 x.png";
        // Only a whole segment of dots is refused; dots within a segment are ordinary characters.
        QTest::newRow("dots inside a name") << "decks/d1/a..b.png" << "decks/d1/a..b.png";
        QTest::newRow("parent") << "decks/../../etc/passwd" << "";
        QTest::newRow("parent at end") << "decks/.." << "";
        QTest::newRow("current") << "decks/./a.png" << "";
        // A leading slash is refused, although repeated and trailing ones are tolerated.
        QTest::newRow("absolute") << "/etc/passwd" << "";
        QTest::newRow("backslash") << "decks\\..\\a.png" << "";
        // Joined from pieces with QChar(0), because a plain C string would end at the NUL and the
        // row would test "decks/a".
        QTest::newRow("nul") << QStringLiteral("decks/a") + QChar(0) + QStringLiteral(".png") << "";
        QTest::newRow("control") << "decks/a\n.png" << "";
        QTest::newRow("empty") << "" << "";
        // The parent segment is followed by a slash here, so refusing it cannot depend on the name
        // ending in "..".
        QTest::newRow("only slashes") << "a/../" << "";
        QTest::newRow("too long") << QString(1025, 'a') << "";
    }
    void objectNames() {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        const auto normalised = StorageModule::normaliseName(name);
        // A refusal is an empty optional. For an accepted name, value_or() turns an unexpected
        // refusal into an empty string, so the comparison fails and prints both values.
        if (expected.isEmpty()) QVERIFY2(!normalised, qPrintable(name));
        else QCOMPARE(normalised.value_or(QString()), expected);
    }

    void encodedSeparatorsAreSeen() {
        // The check sees the path before percent-decoding: an encoded slash (either case),
        // backslash or NUL would become a separator or terminator only after the path had been
        // split. Other escapes, as in the last line, pass.
        QVERIFY(StorageModule::hasEncodedSeparator("/storage/v1/object/b/a%2F..%2Fx"));
        QVERIFY(StorageModule::hasEncodedSeparator("/storage/v1/object/b/a%2f"));
        QVERIFY(StorageModule::hasEncodedSeparator("/storage/v1/object/b/a%5Cb"));
        QVERIFY(StorageModule::hasEncodedSeparator("/storage/v1/object/b/a%00b"));
        QVERIFY(!StorageModule::hasEncodedSeparator("/storage/v1/object/b/caf%C3%A9%20x.png"));
    }

    void objectFilesAreNamedByIdOnly() {
        // The first two characters of the id, "6b", name the subdirectory. Anything that is not an
        // id, and an empty data directory, give an empty path.
        QCOMPARE(StorageModule::objectFile("/data", "6b6dd1e8-c61d-4fae-8d68-ebb856216252"),
                 QStringLiteral("/data/storage/objects/6b/6b6dd1e8-c61d-4fae-8d68-ebb856216252"));
        QVERIFY(StorageModule::objectFile("/data", "../../etc/passwd").isEmpty());
        QVERIFY(StorageModule::objectFile("", "6b6dd1e8-c61d-4fae-8d68-ebb856216252").isEmpty());
        // A stored version has a file of its own beside the id's.
        QCOMPARE(StorageModule::objectFile("/data", StorageModule::fileName("6b6dd1e8-c61d-4fae-8d68-ebb856216252",
                                                                            "0f8e2c4a-5b1d-4e6f-9a7b-3c2d1e0f9a8b")),
                 QStringLiteral("/data/storage/objects/6b/6b6dd1e8-c61d-4fae-8d68-ebb856216252.0f8e2c4a-5b1d-4e6f-9a7b-3c2d1e0f9a8b"));
        // A valid id in front is not enough: what follows the dot must have the form of a version,
        // so neither an extension nor a path gets through.
        QVERIFY(StorageModule::objectFile("/data", "6b6dd1e8-c61d-4fae-8d68-ebb856216252.tmp").isEmpty());
        QVERIFY(StorageModule::objectFile("/data", "6b6dd1e8-c61d-4fae-8d68-ebb856216252./../x").isEmpty());
    }

    void filters_data() {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<bool>("expected");
        // An empty filter parses successfully and matches the record.
        QTest::newRow("no filter") << "" << QByteArray(R"({"id":"a"})") << true;
        QTest::newRow("eq text") << "id=eq.j1" << QByteArray(R"({"id":"j1"})") << true;
        QTest::newRow("eq other") << "id=eq.j1" << QByteArray(R"({"id":"j10"})") << false;
        // Only the first dot ends the operator; the value is all that follows, "a.b".
        QTest::newRow("eq value with dots") << "id=eq.a.b" << QByteArray(R"({"id":"a.b"})") << true;
        QTest::newRow("eq number") << "n=eq.5" << QByteArray(R"({"n":5})") << true;
        QTest::newRow("neq") << "status=neq.queued" << QByteArray(R"({"status":"running"})") << true;
        // As text "10" sorts before "9", so this passes only when both sides are compared as
        // numbers.
        QTest::newRow("gt numeric not textual") << "n=gt.9" << QByteArray(R"({"n":10})") << true;
        QTest::newRow("lte") << "n=lte.9" << QByteArray(R"({"n":10})") << false;
        QTest::newRow("in") << "status=in.(queued,running)" << QByteArray(R"({"status":"running"})") << true;
        // The quotes keep the comma inside the first value: the list is "a,b" and "c", not three
        // values.
        QTest::newRow("in quoted") << "status=in.(\"a,b\",c)" << QByteArray(R"({"status":"c"})") << true;
        QTest::newRow("in miss") << "status=in.(queued,running)" << QByteArray(R"({"status":"failed"})") << false;
        QTest::newRow("in numbers as numbers") << "n=in.(1.0,7)" << QByteArray(R"({"n":1})") << true;
        // The record holds a string, yet "1000" and 1e3 are compared by their numeric value.
        QTest::newRow("in number written otherwise") << "n=in.(1e3)" << QByteArray(R"({"n":"1000"})") << true;
        QTest::newRow("in negative zero") << "n=in.(-0)" << QByteArray(R"({"n":0})") << true;
        QTest::newRow("in text not a number") << "id=in.(10,j1)" << QByteArray(R"({"id":"j10"})") << false;
        QTest::newRow("in number not in the list") << "n=in.(1,2,3)" << QByteArray(R"({"n":4})") << false;
        QTest::newRow("in boolean as text") << "done=in.(true)" << QByteArray(R"({"done":true})") << true;
        // "null" is no test for SQL NULL here: a null field does not match, and neither does the
        // missing column in the next row.
        QTest::newRow("null never matches") << "id=eq.null" << QByteArray(R"({"id":null})") << false;
        QTest::newRow("missing column") << "user_id=eq.u" << QByteArray(R"({"id":"a"})") << false;
    }
    void filters() {
        QFETCH(QString, filter);
        QFETCH(QByteArray, record);
        QFETCH(bool, expected);
        const auto conditions = realtime::parseFilter(filter);
        // A refused filter is an empty optional, so this must come before the dereference below.
        QVERIFY(conditions);
        QCOMPARE(realtime::matches(*conditions, json::parse(record)), expected);
    }

    void badFiltersAreRefused() {
        // In order: no "=", no operator, an unknown operator, no column, and an in-list without
        // brackets.
        for (const char* f : {"id", "id=j1", "id=like.x", "=eq.x", "id=in.a,b"}) QVERIFY2(!realtime::parseFilter(f), f);
    }

    // An in-list longer than its bound is refused as it is read, saying so.
    void inListsAreBounded() {
        QString error;
        // The bound is inclusive: three values pass at a limit of 3 and leave the error empty, the
        // fourth is refused.
        QVERIFY(realtime::parseFilter(QStringLiteral("id=in.(a,b,c)"), 3, &error));
        QVERIFY(error.isEmpty());
        QVERIFY(!realtime::parseFilter(QStringLiteral("id=in.(a,b,c,d)"), 3, &error));
        QVERIFY2(error.contains(QLatin1String("at most 3 values")), qPrintable(error));
        error.clear();
        // 200000 commas separate 200001 empty values, so empty entries count towards the bound
        // too.
        QVERIFY(!realtime::parseFilter(QStringLiteral("id=in.(") + QString(200000, ',') + ')', 100, &error));
        QVERIFY2(error.contains(QLatin1String("at most 100 values")), qPrintable(error));
    }
};

TIVORN_TEST_APPLESS_MAIN(TestServicesUnits)
#include "test_services_units.moc"
