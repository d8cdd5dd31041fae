#pragma once
// Compares a drawn picture with a kept one, allowing for anti-aliasing: a pixel counts as changed
// when one of its channels (red, green, blue or alpha) moved by more than `channelSlack`, and the
// pictures match when they have the same size and at most `changedFraction` of the pixels changed.
// Edges smoothed a little differently change a few pixels by a little; a moved line of text, a
// colour put on an icon or a missing widget change many by a lot. Header-only (QtGui only).

#include <QImage>
#include <QSize>
#include <QString>

#include <algorithm>
#include <cstdlib>

namespace testsupport {

struct PictureTolerance {
    int channelSlack = 16;              // of 255
    double changedFraction = 0.00002;  // of all pixels: 23 of 1280x900, 7 of 420x900
};

struct PictureDifference {
    QSize expectedSize;
    QSize actualSize;
    qint64 changed = 0;  // pixels with a channel beyond the slack (all of them when the sizes differ)
    qint64 pixels = 0;
    int largest = 0;  // the largest channel difference seen

    bool sameSize() const { return expectedSize == actualSize; }
    bool within(const PictureTolerance& tolerance) const {
        return sameSize() && double(changed) <= tolerance.changedFraction * double(pixels);
    }
    // "1280x900 against 1280x880" or "412 of 1152000 pixels changed (largest channel difference 180)".
    QString describe() const {
        if (!sameSize()) {
            return QStringLiteral("drawn %1x%2, kept %3x%4")
                .arg(actualSize.width())
                .arg(actualSize.height())
                .arg(expectedSize.width())
                .arg(expectedSize.height());
        }
        return QStringLiteral("%1 of %2 pixels changed (largest channel difference %3)").arg(changed).arg(pixels).arg(largest);
    }
};

inline PictureDifference comparePictures(const QImage& expected, const QImage& actual, int channelSlack) {
    PictureDifference d;
    d.expectedSize = expected.size();
    d.actualSize = actual.size();
    if (!d.sameSize() || expected.isNull()) {
        d.pixels = qint64(actual.width()) * actual.height();
        d.changed = d.pixels;
        return d;
    }
    // Both as 8-bit ARGB with straight alpha, so that the same look gives the same numbers whatever
    // format each picture was read or drawn in.
    const QImage a = expected.convertToFormat(QImage::Format_ARGB32);
    const QImage b = actual.convertToFormat(QImage::Format_ARGB32);
    d.pixels = qint64(a.width()) * a.height();
    for (int y = 0; y < a.height(); ++y) {
        const auto* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* rb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            if (ra[x] == rb[x]) continue;
            const int diff = std::max({std::abs(qRed(ra[x]) - qRed(rb[x])), std::abs(qGreen(ra[x]) - qGreen(rb[x])),
                                       std::abs(qBlue(ra[x]) - qBlue(rb[x])), std::abs(qAlpha(ra[x]) - qAlpha(rb[x]))});
            d.largest = std::max(d.largest, diff);
            if (diff > channelSlack) ++d.changed;
        }
    }
    return d;
}

}  // namespace testsupport
