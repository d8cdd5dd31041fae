/*
 * Draws the demo pictures with QPainter and synthesises short tones as WAV bytes, without reading
 * any media file but the lettering font. Hashes of the texts choose colours, positions and
 * pitches, so no random source is involved. The font family is the one piece of shared state: it
 * is set once by loading the font, and pictures drawn earlier would be lettered differently. The
 * preview is composed from finished card pictures, so those have to be drawn first.
 */
#include "demo_media.h"

#include "utils/text_hash.h"

#include <QBuffer>
#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtEndian>

#include <cmath>

namespace seed {

namespace {

// Family name set by loadFont; while it is empty, letteringFont falls back to the application's
// default font.
QString g_family;

QFont letteringFont(int pixelSize) {
    QFont font = g_family.isEmpty() ? QFont() : QFont(g_family);
    font.setPixelSize(pixelSize);
    font.setBold(true);
    return font;
}

// The sum is unsigned, so it wraps instead of overflowing, and the remainder keeps the hue in 0 to
// 359: seed 350 with offset 40 gives 390, so hue 30.
QColor hueColor(quint32 seed, int offset, int saturation, int value) {
    return QColor::fromHsv(int((seed + quint32(offset)) % 360), saturation, value);
}

// Letters the text as large as it fits into `box`, at most `maxSize` pixels.
void drawFitted(QPainter& p, const QRectF& box, const QString& text, int maxSize) {
    // The size falls in steps of 4 until the wrapped text fits. From 88 the last size tried is 16;
    // if that is still too large the loop ends at 12, which is used without being measured.
    int size = maxSize;
    for (; size > 14; size -= 4) {
        p.setFont(letteringFont(size));
        const QRectF needed = p.boundingRect(box, Qt::AlignCenter | Qt::TextWordWrap, text);
        if (needed.width() <= box.width() && needed.height() <= box.height()) break;
    }
    p.setFont(letteringFont(size));
    p.drawText(box, Qt::AlignCenter | Qt::TextWordWrap, text);
}

// Each shape has its own hash of seed and index, with different bits giving its size, x and y.
// Only the centre is kept inside `area`, so a shape may reach past the edge. The area must be at
// least one pixel each way, as its sides are divisors. The painter's brush and pen are left
// changed.
void drawShapes(QPainter& p, quint32 seed, const QRectF& area, int count, int alpha) {
    for (int i = 0; i < count; ++i) {
        const quint32 h = textHash(QStringLiteral("%1-%2").arg(seed).arg(i));
        // The radius runs from 18 to 63.
        const qreal r = 18 + h % 46;
        const QPointF c(area.left() + (h >> 6) % int(area.width()), area.top() + (h >> 14) % int(area.height()));
        QColor colour = hueColor(h, 0, 120, 255);
        colour.setAlpha(alpha);
        p.setBrush(colour);
        p.setPen(Qt::NoPen);
        switch (h % 3) {
        case 0: p.drawEllipse(c, r, r); break;
        case 1: p.drawRoundedRect(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), 10, 10); break;
        default: {
            QPainterPath tri;
            tri.moveTo(c.x(), c.y() - r);
            tri.lineTo(c.x() + r, c.y() + r);
            tri.lineTo(c.x() - r, c.y() + r);
            tri.closeSubpath();
            p.drawPath(tri);
        }
        }
    }
}

}  // namespace

// Needs a running QGuiApplication. On failure the family chosen before is kept.
bool loadFont(const QString& path) {
    const int id = QFontDatabase::addApplicationFont(path);
    if (id < 0) return false;
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (families.isEmpty()) return false;
    g_family = families.first();
    return true;
}

// The background depends on `deckId` alone, so cards of one deck share their colours, while the
// shapes also depend on the answer.
QImage cardImage(const QString& answer, const QString& deckId) {
    const quint32 seed = textHash(deckId + QLatin1Char('/') + answer);
    QImage image(512, 512, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels; clearing them also keeps the corners outside the
    // rounded tile transparent.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient background(0, 0, 512, 512);
    background.setColorAt(0, hueColor(textHash(deckId), 0, 90, 250));
    background.setColorAt(1, hueColor(textHash(deckId), 40, 140, 220));
    p.setBrush(background);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(0, 0, 512, 512), 48, 48);
    drawShapes(p, seed, QRectF(40, 40, 432, 432), 7, 110);
    // A nearly opaque white panel keeps the answer readable over the shapes. The text box lies 16
    // pixels inside it at the sides and 12 at top and bottom.
    p.setBrush(QColor(255, 255, 255, 225));
    p.drawRoundedRect(QRectF(56, 176, 400, 160), 32, 32);
    p.setPen(QColor(30, 34, 48));
    drawFitted(p, QRectF(72, 188, 368, 136), answer, 88);
    return image;
}

QImage coverImage(const QString& displayName, const QString& key) {
    const quint32 seed = textHash(key);
    QImage image(512, 512, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QRadialGradient glow(QPointF(256, 220), 260);
    glow.setColorAt(0, hueColor(seed, 0, 110, 255));
    glow.setColorAt(1, hueColor(seed, 60, 200, 200));
    p.setBrush(glow);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(256, 256), 200, 200);
    for (int i = 0; i < 8; ++i) {
        // Eight dots 45 degrees apart, the whole ring turned by 0 to 89 degrees. With radius 18 at
        // distance 228 they end at 246, inside the 256 of the half image.
        const double angle = i * M_PI / 4 + (seed % 90) * M_PI / 180;
        const QPointF c(256 + 228 * std::cos(angle), 256 + 228 * std::sin(angle));
        p.setBrush(hueColor(seed, 30 * i, 160, 240));
        p.drawEllipse(c, 18, 18);
    }
    QString initials;
    for (const QString& word : displayName.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // A word that starts with a sign such as "&" adds nothing, and a single word gives one
        // initial: "Greetings" becomes "G".
        if (word.front().isLetterOrNumber()) initials += word.front().toUpper();
        if (initials.size() == 2) break;
    }
    // Only the initials: the tile that shows a cover puts the category's name under it.
    p.setPen(Qt::white);
    drawFitted(p, QRectF(96, 170, 320, 150), initials.isEmpty() ? QStringLiteral("?") : initials, 140);
    return image;
}

QImage previewImage(const QList<QImage>& cards) {
    QImage image(512, 512, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(247, 243, 236));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    for (int i = 0; i < 4 && i < cards.size(); ++i) {
        // Cells start at 16 or 264 and are 232 wide, which leaves 16 pixels between and around
        // them. With fewer than four cards the remaining cells show the plain background.
        const QRectF cell(16 + (i % 2) * 248, 16 + (i / 2) * 248, 232, 232);
        // The picture is scaled to cover the cell and its middle cut out: 300 x 150 becomes 464 x
        // 232, drawn from x = 116. A square one fits exactly.
        const QImage tile = cards[i].scaled(int(cell.width()), int(cell.height()), Qt::KeepAspectRatioByExpanding,
                                            Qt::SmoothTransformation);
        QPainterPath clip;
        clip.addRoundedRect(cell, 20, 20);
        p.save();
        p.setClipPath(clip);
        p.drawImage(cell, tile, QRectF((tile.width() - cell.width()) / 2, (tile.height() - cell.height()) / 2, cell.width(),
                                       cell.height()));
        p.restore();
    }
    return image;
}

QByteArray png(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QByteArray speechLikeWav(const QString& text) {
    constexpr int kRate = 16000;
    constexpr int kSyllableSamples = kRate / 7;
    // One syllable for every three characters, rounded up and held between 2 and 8: "hola" gives
    // 2, "buenos días" 4.
    const int syllables = qBound(2, int(text.size() + 2) / 3, 8);
    // The extra tenth of a second stays at zero, a short silence at the end. "hola" takes 2 * 2285
    // + 1600 = 6170 samples.
    const int samples = syllables * kSyllableSamples + kRate / 10;
    QByteArray pcm(samples * 2, '\0');
    auto* out = reinterpret_cast<qint16*>(pcm.data());
    for (int s = 0; s < syllables; ++s) {
        // Past the end of a short text the chunk is empty; the index added to it still gives each
        // syllable its own hash. The base pitch lies between 180 and 319 Hz.
        const quint32 h = textHash(text.mid(s * 3, 3) + QString::number(s));
        const double base = 180.0 + (h % 140);
        for (int i = 0; i < kSyllableSamples; ++i) {
            const double t = double(i) / kRate;
            // The loudness starts at zero and returns almost to it, so syllables join without a
            // click.
            const double envelope = std::sin(M_PI * i / kSyllableSamples);
            const double pitch = base * (1.0 + 0.08 * std::sin(2 * M_PI * 3 * t));
            const double v = envelope * (0.6 * std::sin(2 * M_PI * pitch * t) + 0.25 * std::sin(2 * M_PI * 2 * pitch * t));
            // The two partials add up to at most 0.85, so a sample stays within 7650 and cannot
            // overflow 16 bits.
            out[s * kSyllableSamples + i] = qint16(v * 9000);
        }
    }
    auto le32 = [](quint32 v) {
        QByteArray b(4, '\0');
        qToLittleEndian(v, b.data());
        return b;
    };
    auto le16 = [](quint16 v) {
        QByteArray b(2, '\0');
        qToLittleEndian(v, b.data());
        return b;
    };
    QByteArray wav;
    // The RIFF size counts what follows its own field: 36 bytes of headers plus the samples, 12376
    // for "hola".
    wav += "RIFF" + le32(quint32(36 + pcm.size())) + "WAVE";
    // A 16-byte format block: PCM, one channel, the sample rate, bytes per second, 2 bytes per
    // sample frame and 16 bits per sample.
    wav += "fmt " + le32(16) + le16(1) + le16(1) + le32(kRate) + le32(kRate * 2) + le16(2) + le16(16);
    wav += "data" + le32(quint32(pcm.size())) + pcm;
    return wav;
}

}  // namespace seed
