// The comparison that checks the committed screenshots against the screens the code draws: a
// visible change (a line of text moved, an icon in another ink, a different size) fails it; edges
// smoothed a little differently pass.

#include "test_main.h"

#include "picture_compare.h"

#include <QFont>
#include <QImage>
#include <QPainter>

namespace {

using testsupport::comparePictures;
using testsupport::PictureTolerance;

constexpr PictureTolerance kTolerance{};

// A screen-like picture: a canvas, a card with two lines of text and a small icon.
QImage compareScreen(QSize size = QSize(1280, 900), int secondLineY = 140, QColor icon = QColor(0x1f, 0x9e, 0x8f),
                     QColor canvas = QColor(0xf5, 0xee, 0xe4)) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(canvas);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(24, 24, size.width() - 48, 240), 16, 16);
    QFont font;
    font.setPixelSize(16);
    p.setFont(font);
    p.setPen(QColor(0x1b, 0x1b, 0x1b));
    p.drawText(QPointF(48, 80), QStringLiteral("Spanish vocabulary"));
    p.drawText(QPointF(48, secondLineY), QStringLiteral("Usage signals for the selected window."));
    p.setPen(Qt::NoPen);
    p.setBrush(icon);
    p.drawEllipse(QRectF(size.width() - 80, 60, 14, 14));
    return image;
}

// Moves `count` pixels spread over the picture by `delta` in each colour channel.
QImage withSpeckles(QImage image, int count, int delta) {
    image = image.convertToFormat(QImage::Format_ARGB32);
    const int step = int(qint64(image.width()) * image.height() / std::max(count, 1));
    for (int i = 0; i < count; ++i) {
        const qint64 at = qint64(i) * step + 7;
        const int x = int(at % image.width());
        const int y = int(at / image.width());
        const QRgb c = image.pixel(x, y);
        const auto shift = [delta](int v) { return v + delta <= 255 ? v + delta : v - delta; };
        image.setPixel(x, y, qRgba(shift(qRed(c)), shift(qGreen(c)), shift(qBlue(c)), qAlpha(c)));
    }
    return image;
}

}  // namespace

class TestScreenshotCompare : public QObject {
    Q_OBJECT

private slots:
    void matches_data() {
        QTest::addColumn<QImage>("drawn");
        QTest::addColumn<bool>("same");
        const QImage kept = compareScreen();
        QTest::newRow("the same picture") << compareScreen() << true;
        // Anti-aliasing: many edge pixels a few levels apart, and a handful further apart.
        QTest::newRow("edges smoothed a little differently") << withSpeckles(kept, 20000, kTolerance.channelSlack) << true;
        QTest::newRow("a few edge pixels smoothed very differently") << withSpeckles(kept, 20, 120) << true;
        // Visible changes.
        QTest::newRow("a line of text moved down") << compareScreen(QSize(1280, 900), 146) << false;
        QTest::newRow("an icon in another ink") << compareScreen(QSize(1280, 900), 140, QColor(0xe0, 0x5a, 0x47)) << false;
        QTest::newRow("the canvas a shade darker")
            << compareScreen(QSize(1280, 900), 140, QColor(0x1f, 0x9e, 0x8f), QColor(0xdd, 0xd6, 0xcc)) << false;
        QTest::newRow("a pixel shorter") << compareScreen(QSize(1280, 899)) << false;
        QTest::newRow("nothing drawn") << QImage() << false;
    }
    void matches() {
        QFETCH(QImage, drawn);
        QFETCH(bool, same);
        const auto d = comparePictures(compareScreen(), drawn, kTolerance.channelSlack);
        QVERIFY2(d.within(kTolerance) == same, qPrintable(d.describe()));
    }

    // A grabbed picture (premultiplied) and the same picture read back from its file (straight
    // alpha) look the same where they are see-through too.
    void theSameLookInAnotherFormat() {
        const QImage grabbed = compareScreen(QSize(420, 300), 140, QColor(0x1f, 0x9e, 0x8f, 90), QColor(0xf5, 0xee, 0xe4, 100));
        QCOMPARE(grabbed.format(), QImage::Format_ARGB32_Premultiplied);
        const auto d = comparePictures(grabbed.convertToFormat(QImage::Format_ARGB32), grabbed, kTolerance.channelSlack);
        QVERIFY2(d.changed == 0, qPrintable(d.describe()));
        QVERIFY(comparePictures(compareScreen(), compareScreen().convertToFormat(QImage::Format_RGB32), 0).changed == 0);
    }

    // A failure says what differs: the sizes, or how many pixels changed.
    void describesTheDifference() {
        const auto size = comparePictures(compareScreen(), compareScreen(QSize(1280, 899)), kTolerance.channelSlack);
        QCOMPARE(size.describe(), QStringLiteral("drawn 1280x899, kept 1280x900"));
        const auto moved = comparePictures(compareScreen(), compareScreen(QSize(1280, 900), 146), kTolerance.channelSlack);
        QVERIFY(moved.changed > 100);
        QCOMPARE(moved.pixels, qint64(1280) * 900);
        QVERIFY2(moved.describe().startsWith(QString::number(moved.changed) + QStringLiteral(" of 1152000 pixels changed")),
                 qPrintable(moved.describe()));
    }
};

TIVORN_TEST_MAIN(TestScreenshotCompare)
#include "test_screenshot_compare.moc"
