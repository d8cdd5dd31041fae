#include "services/image_grid_splitter.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QTest>

#include <stdexcept>

namespace {

QColor tileColour(int index) {
    // Well separated hues so a tile taken from the wrong cell can never match by accident.
    return QColor::fromHsv((index * 37) % 360, 200 + (index % 3) * 20, 150 + (index % 4) * 25);
}

// columns x rows cells with the same edges the splitter uses, each painted in its own colour.
QImage paintedGrid(int width, int height, int columns, int rows) {
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const int x0 = int(qint64(width) * c / columns), x1 = int(qint64(width) * (c + 1) / columns);
            const int y0 = int(qint64(height) * r / rows), y1 = int(qint64(height) * (r + 1) / rows);
            painter.fillRect(x0, y0, x1 - x0, y1 - y0, tileColour(r * columns + c));
        }
    }
    return image;
}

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
        QTest::addRow("3x3 uneven") << 100 << 70 << 3;
        QTest::addRow("3x3 of 1024") << 1024 << 1024 << 3;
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
            const int r = i / grid, c = i % grid;
            QCOMPARE(tile.width(), int(qint64(width) * (c + 1) / grid - qint64(width) * c / grid));
            QCOMPARE(tile.height(), int(qint64(height) * (r + 1) / grid - qint64(height) * r / grid));
            area += qint64(tile.width()) * tile.height();
            // Every corner of the tile belongs to its own cell, none bleeds in from a neighbour.
            const QRgb want = tileColour(i).rgb();
            for (const QPoint p : {QPoint(0, 0), QPoint(tile.width() - 1, 0), QPoint(0, tile.height() - 1),
                                   QPoint(tile.width() - 1, tile.height() - 1)}) {
                QCOMPARE(QColor(tile.pixel(p)).name(), QColor(want).name());
            }
        }
        QCOMPARE(area, qint64(width) * height);
    }

    void bandsOf1024CutThreeWays() {
        const QList<QByteArray> tiles = splitImageGrid(encoded(paintedGrid(1024, 1024, 3, 3), "PNG"), 3, 3);
        QList<int> widths;
        for (int c = 0; c < 3; ++c) widths.append(QImage::fromData(tiles[c]).width());
        QCOMPARE(widths, (QList<int>{341, 341, 342}));
    }

    void columnsAndRowsMayDiffer() {
        const QImage image = paintedGrid(90, 40, 3, 2);
        const QList<QByteArray> tiles = splitImageGrid(encoded(image, "PNG"), 3, 2);
        QCOMPARE(tiles.size(), 6);
        QCOMPARE(QImage::fromData(tiles[4]).size(), QSize(30, 20));
        QCOMPARE(QImage::fromData(tiles[4]).pixel(5, 5), tileColour(4).rgb());
    }

    void decodesOtherFormats() {
        // Provider images may arrive as JPEG; flat cells survive the lossy codec closely enough.
        const QImage image = paintedGrid(128, 128, 2, 2);
        const QList<QByteArray> tiles = splitImageGrid(encoded(image, "JPEG"), 2, 2);
        QCOMPARE(tiles.size(), 4);
        const QColor got(QImage::fromData(tiles[3]).pixel(32, 32));
        const QColor want = tileColour(3);
        QVERIFY(qAbs(got.red() - want.red()) < 12 && qAbs(got.green() - want.green()) < 12 &&
                qAbs(got.blue() - want.blue()) < 12);
    }

    void rejectsBytesThatAreNoImage() {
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
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, splitImageGrid(png, 5, 5));
        QCOMPARE(splitImageGrid(png, 1, 1).size(), 1);
    }
};

QTEST_APPLESS_MAIN(TestGridSplit)
#include "test_grid_split.moc"
