/*
 * Tests the steps that turn generated material into finished cards: cutting one batch image into
 * tiles, adding a mirrored twin to each card, and placing a skill in the deck's category path. For
 * the splitter, a grid of known colours is painted in memory, encoded, cut, and each tile decoded
 * again, so a wrong cell or edge shows up as a wrong colour or size. Mirroring is checked on
 * hand-built drafts, and the category rules on a table of paths. No image files are read, and the
 * tests share only the painting and encoding helpers.
 */
#include "services/deck_generation_steps.h"
#include "services/image_grid_splitter.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QSet>
#include <QTest>
#include "test_main.h"

#include <optional>
#include <stdexcept>


namespace {

// Hue moves 37 degrees per index, so side by side cells differ clearly. In a 10x10 grid the cell
// below is 10 indices on, only 10 degrees away in hue, but its brightness then differs by 50.
// Index 3 gives hue 111, saturation 200, value 225.
QColor tileColour(int index) {
    // Well separated hues so a tile taken from the wrong cell can never match by accident.
    return QColor::fromHsv((index * 37) % 360, 200 + (index % 3) * 20, 150 + (index % 4) * 25);
}

// columns x rows cells with the same edges the splitter uses, each painted in its own colour.
QImage paintedGrid(int width, int height, int columns, int rows) {
    // The new image holds undefined pixels, but the cells run from edge 0 to the full width and
    // height and so overwrite all of them.
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            // Multiplying before dividing makes the end of one cell the start of the next, with no
            // gap or overlap. A width of 100 in 3 columns has edges 0, 33, 66, 100, so the spare
            // pixel goes to the last column. qint64 keeps the product from overflowing.
            const int x0 = int(qint64(width) * c / columns), x1 = int(qint64(width) * (c + 1) / columns);
            const int y0 = int(qint64(height) * r / rows), y1 = int(qint64(height) * (r + 1) / rows);
            painter.fillRect(x0, y0, x1 - x0, y1 - y0, tileColour(r * columns + c));
        }
    }
    return image;
}

// Writes the image into a byte array through an in-memory device, as the splitter takes encoded
// bytes rather than a QImage.
QByteArray encoded(const QImage& image, const char* format) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return out;
}

}  // namespace

class TestGridSplit final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cutsEveryCellInRowMajorOrder_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("grid");
        QTest::addRow("2x2 even") << 64 << 64 << 2;
        // Both sides leave a remainder: columns of 33, 33, 34 and rows of 23, 23, 24.
        QTest::addRow("3x3 uneven") << 100 << 70 << 3;
        QTest::addRow("3x3 of 1024") << 1024 << 1024 << 3;
        // 1024 / 10 is not whole, so tiles are 102 or 103 pixels a side.
        QTest::addRow("10x10 of 1024") << 1024 << 1024 << 10;
    }
    void cutsEveryCellInRowMajorOrder() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, grid);
        const QList<QByteArray> tiles = splitImageGrid(encoded(paintedGrid(width, height, grid, grid), "PNG"), grid, grid);
        QCOMPARE(tiles.size(), grid * grid);

        qint64 area = 0;
        for (int i = 0; i < tiles.size(); ++i) {
            QVERIFY2(tiles[i].startsWith("\x89PNG\r\n\x1a\n"), "each tile is PNG");
            const QImage tile = QImage::fromData(tiles[i], "PNG");
            QVERIFY(!tile.isNull());
            // Row-major order: with a grid of 3, tile 5 is row 1, column 2.
            const int r = i / grid, c = i % grid;
            // The expected size is the distance between two rounded edges, not width / grid. For
            // 100 in 3 the last column is 100 - 66 = 34, where plain division would say 33.
            QCOMPARE(tile.width(), int(qint64(width) * (c + 1) / grid - qint64(width) * c / grid));
            QCOMPARE(tile.height(), int(qint64(height) * (r + 1) / grid - qint64(height) * r / grid));
            area += qint64(tile.width()) * tile.height();
            // Every corner of the tile belongs to its own cell, none bleeds in from a neighbour.
            const QRgb want = tileColour(i).rgb();
            // An edge that is off by one pixel, or a tile that was rescaled, shows at the corners
            // first.
            for (const QPoint p : {QPoint(0, 0), QPoint(tile.width() - 1, 0), QPoint(0, tile.height() - 1),
                                   QPoint(tile.width() - 1, tile.height() - 1)}) {
                // Colour names have the form #rrggbb, so alpha plays no part and a failure prints
                // readable values.
                QCOMPARE(QColor(tile.pixel(p)).name(), QColor(want).name());
            }
        }
        // The tiles together have to cover the whole picture, so no leftover pixels may be dropped
        // at the right or bottom.
        QCOMPARE(area, qint64(width) * height);
    }

    void bandsOf1024CutThreeWays() {
        const QList<QByteArray> tiles = splitImageGrid(encoded(paintedGrid(1024, 1024, 3, 3), "PNG"), 3, 3);
        QList<int> widths;
        // The first three tiles are the top row. The edges 0, 341, 682, 1024 give the widths
        // below.
        for (int c = 0; c < 3; ++c) widths.append(QImage::fromData(tiles[c]).width());
        QCOMPARE(widths, (QList<int>{341, 341, 342}));
    }

    void columnsAndRowsMayDiffer() {
        const QImage image = paintedGrid(90, 40, 3, 2);
        // Columns come before rows in the call. Swapped, the tiles would be 45 pixels wide instead
        // of 30.
        const QList<QByteArray> tiles = splitImageGrid(encoded(image, "PNG"), 3, 2);
        QCOMPARE(tiles.size(), 6);
        // Tile 4 is row 1, column 1 and starts at (30, 20), so its pixel (5, 5) is (35, 25) in the
        // source.
        QCOMPARE(QImage::fromData(tiles[4]).size(), QSize(30, 20));
        QCOMPARE(QImage::fromData(tiles[4]).pixel(5, 5), tileColour(4).rgb());
    }

    void decodesOtherFormats() {
        // Provider images may arrive as JPEG; flat cells survive the lossy codec closely enough.
        const QImage image = paintedGrid(128, 128, 2, 2);
        const QList<QByteArray> tiles = splitImageGrid(encoded(image, "JPEG"), 2, 2);
        QCOMPARE(tiles.size(), 4);
        // Samples the middle of the 64x64 lower right tile, away from the cell borders where JPEG
        // mixes neighbouring colours.
        const QColor got(QImage::fromData(tiles[3]).pixel(32, 32));
        const QColor want = tileColour(3);
        QVERIFY(qAbs(got.red() - want.red()) < 12 && qAbs(got.green() - want.green()) < 12 &&
                qAbs(got.blue() - want.blue()) < 12);
    }

    void rejectsBytesThatAreNoImage() {
        // Empty bytes, plain text, and a correct PNG signature followed by rubbish. The last shows
        // that looking at the signature alone is not enough.
        for (const QByteArray& bytes : {QByteArray(), QByteArray("not an image"), QByteArray("\x89PNG\r\n\x1a\n broken")}) {
            try {
                splitImageGrid(bytes, 3, 3);
                QFAIL("expected a failure");
            } catch (const std::runtime_error& e) {
                QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Failed to decode batch image grid."));
            }
        }
    }

    void rejectsImpossibleGrids() {
        const QByteArray png = encoded(paintedGrid(4, 4, 1, 1), "PNG");
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, splitImageGrid(png, 0, 2));
        // Five cells across 4 pixels would leave an empty one: the first edge is 4 * 1 / 5 = 0.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, splitImageGrid(png, 5, 5));
        // A single cell is the smallest grid accepted and yields one tile.
        QCOMPARE(splitImageGrid(png, 1, 1).size(), 1);
    }

    // The card has a question reading but no answer reading, which brings out the fallback: a twin
    // side without a reading of its own takes the other side's.
    void mirroringSwapsSidesAndKeepsMedia() {
        FlashcardDraft cat;
        cat.id = QStringLiteral("c1");
        cat.question = QStringLiteral("猫");
        cat.questionRuby = {RubySegment{QStringLiteral("猫"), QStringLiteral("ねこ")}};
        cat.questionReading = QStringLiteral("ねこ");
        cat.answer = QStringLiteral("cat");
        cat.imagePrompt = QStringLiteral("a cat on a mat");
        cat.audioText = QStringLiteral("ねこ");
        cat.imageBytes = QByteArray("png");
        cat.audioBytes = QByteArray("mp3");

        const QList<FlashcardDraft> mirrored = mirrorCards({cat});
        QCOMPARE(mirrored.size(), 2);
        // The source comes first and unchanged; its twin follows with an id of its own.
        QCOMPARE(mirrored[0], cat);
        const FlashcardDraft& twin = mirrored[1];
        QVERIFY(!twin.id.isEmpty() && twin.id != cat.id);
        QCOMPARE(twin.question, QStringLiteral("cat"));
        // The twin asks "cat", which has no reading, so the source's question reading stands in.
        QCOMPARE(twin.questionReading, std::optional<QString>(QStringLiteral("ねこ")));
        QCOMPARE(twin.answer, QStringLiteral("猫"));
        QCOMPARE(twin.answerReading, std::optional<QString>(QStringLiteral("ねこ")));
        // Ruby lists swap sides but, unlike readings, never fall back.
        QVERIFY(twin.questionRuby.isEmpty());
        QCOMPARE(twin.answerRuby, cat.questionRuby);
        // Prompt, audio text and media belong to the card as a whole, so they are carried over and
        // not swapped.
        QCOMPARE(twin.imagePrompt, cat.imagePrompt);
        QCOMPARE(twin.audioText, cat.audioText);
        QCOMPARE(twin.imageBytes, cat.imageBytes);
        QCOMPARE(twin.audioBytes, cat.audioBytes);
    }

    void mirroringBothReadings() {
        FlashcardDraft card;
        card.id = QStringLiteral("x");
        card.question = QStringLiteral("q");
        card.questionReading = QStringLiteral("qr");
        card.answer = QStringLiteral("a");
        card.answerReading = QStringLiteral("ar");
        // Both readings are present, so they simply change sides.
        const FlashcardDraft twin = mirrorCards({card}).at(1);
        QCOMPARE(twin.questionReading, std::optional<QString>(QStringLiteral("ar")));
        QCOMPARE(twin.answerReading, std::optional<QString>(QStringLiteral("qr")));

        // With only the answer reading left, both sides of the twin get it.
        card.questionReading.reset();
        const FlashcardDraft answerOnly = mirrorCards({card}).at(1);
        QCOMPARE(answerOnly.questionReading, std::optional<QString>(QStringLiteral("ar")));
        QCOMPARE(answerOnly.answerReading, std::optional<QString>(QStringLiteral("ar")));

        // With neither reading there is nothing to fall back on, and both stay unset.
        card.answerReading.reset();
        const FlashcardDraft bare = mirrorCards({card}).at(1);
        QVERIFY(!bare.questionReading && !bare.answerReading);
    }

    void mirroringKeepsSourcesAtEvenPositions() {
        QVERIFY(mirrorCards({}).isEmpty());
        QList<FlashcardDraft> cards;
        for (int i = 0; i < 3; ++i) {
            FlashcardDraft c;
            c.id = QStringLiteral("id%1").arg(i);
            c.question = QStringLiteral("q%1").arg(i);
            c.answer = QStringLiteral("a%1").arg(i);
            cards << c;
        }
        const QList<FlashcardDraft> mirrored = mirrorCards(cards);
        QCOMPARE(mirrored.size(), 6);
        QSet<QString> ids;
        for (int i = 0; i < 3; ++i) {
            // Source i sits at 2 * i and its twin right after it, so three cards fill positions 0
            // to 5.
            QCOMPARE(mirrored[2 * i], cards[i]);
            QCOMPARE(mirrored[2 * i + 1].question, cards[i].answer);
            QCOMPARE(mirrored[2 * i + 1].answer, cards[i].question);
        }
        // A set drops duplicates, so six entries prove that no twin shares an id with a source or
        // another twin.
        for (const auto& c : mirrored) ids.insert(c.id);
        QCOMPARE(ids.size(), 6);
    }

    // Each row gives the request's fields, then the skill and domain, then the expected path. An
    // empty S() stands for no value, both in the inputs and in the result.
    void skillCategory_data() {
        QTest::addColumn<bool>("mirror");
        QTest::addColumn<bool>("autoSkill");
        QTest::addColumn<std::optional<QString>>("category");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("topic");
        QTest::addColumn<std::optional<QString>>("skill");
        QTest::addColumn<std::optional<QString>>("domain");
        QTest::addColumn<std::optional<QString>>("expected");
        using S = std::optional<QString>;
        QTest::addRow("language deck: domain replaces the topic")
            << true << true << S("Languages > Japanese > Food") << "Japanese" << "Food" << S("Vocabulary") << S("Kitchen")
            << S("Languages > Japanese > Vocabulary > Kitchen");
        // The skill goes in between the language and the topic, not at the end.
        QTest::addRow("language deck without domain keeps the topic")
            << true << true << S("Languages > Japanese > Food") << "Japanese" << "Food" << S("Vocabulary") << S()
            << S("Languages > Japanese > Vocabulary > Food");
        QTest::addRow("study deck with domain")
            << false << true << S("Study > Photosynthesis") << "English" << "Photosynthesis" << S("Biology")
            << S("Plant Processes") << S("Study > Biology > Plant Processes");
        // Under a root other than Languages or Study the skill is appended, and the topic "Acids"
        // is not added.
        QTest::addRow("other root gets the skill at the end")
            << false << true << S("Science > Chemistry") << "English" << "Acids" << S("Lab Safety") << S()
            << S("Science > Chemistry > Lab Safety");
        QTest::addRow("no category: built from language and topic")
            << true << true << S() << "French" << "Greetings" << S("Conversation") << S()
            << S("Languages > French > Conversation > Greetings");
        // A blank category counts as none, and the lower-case skill and topic come out
        // capitalised.
        QTest::addRow("no category, not mirrored: under Study")
            << false << true << S("  ") << "English" << "cell biology" << S("biology") << S()
            << S("Study > Biology > Cell Biology");
        // The skill is already in the path, so what follows it, "Drinks" included, gives way to
        // the domain.
        QTest::addRow("stale level after the skill is replaced by the domain")
            << true << true << S("Languages > Japanese > Vocabulary > Drinks > Kitchen") << "Japanese" << "Tea"
            << S("Vocabulary") << S("Kitchen") << S("Languages > Japanese > Vocabulary > Kitchen");
        // The path names Spanish but the request Japanese, so the skill does not go after the
        // language. "vocab" is also written out as "Vocabulary".
        QTest::addRow("mirrored deck under another language goes to the end")
            << true << true << S("Languages > Spanish > Food") << "Japanese" << "Food" << S("vocab") << S()
            << S("Languages > Spanish > Food > Vocabulary");
        // The match ignores case, so no second level is added, yet the result carries the
        // capitalised spelling.
        QTest::addRow("skill already present, any case")
            << false << true << S("Study > biology > Cells") << "English" << "Cells" << S("Biology") << S()
            << S("Study > Biology > Cells");
        // With the switch off, skill and domain are ignored, but arrows, spacing and capitals are
        // still tidied.
        QTest::addRow("switch off: normalised category untouched")
            << true << false << S("languages -> japanese ->  food") << "Japanese" << "Food" << S("Vocabulary")
            << S("Kitchen") << S("Languages > Japanese > Food");
        QTest::addRow("switch off, no category: none") << true << false << S() << "Japanese" << "Food" << S("Vocabulary")
                                                       << S() << S();
        // A blank skill also turns the domain off. The category comes back as given, not as an
        // empty value.
        QTest::addRow("blank skill: the raw category when it normalises to nothing")
            << false << true << S(" > ") << "English" << "Food" << S("  ") << S("Kitchen") << S(" > ");
    }
    void skillCategory() {
        QFETCH(bool, mirror);
        QFETCH(bool, autoSkill);
        QFETCH(std::optional<QString>, category);
        QFETCH(QString, language);
        QFETCH(QString, topic);
        QFETCH(std::optional<QString>, skill);
        QFETCH(std::optional<QString>, domain);
        QFETCH(std::optional<QString>, expected);
        // Only the five fields from the table are set; the rest of the request keeps its defaults.
        DeckRequest request;
        request.category = category;
        request.language = language;
        request.topic = topic;
        request.mirrorCards = mirror;
        request.autoSkillCategory = autoSkill;
        QCOMPARE(applySkillToCategory(request, skill, domain), expected);
    }
};

TIVORN_TEST_APPLESS_MAIN(TestGridSplit)
#include "test_grid_split.moc"
