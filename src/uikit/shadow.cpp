#include "uikit/shadow.h"

#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <vector>

namespace {

struct Key {
    int radius;
    int margin;
    QRgb color;
    bool operator==(const Key&) const = default;
};

size_t qHash(const Key& k, size_t seed = 0) {
    return qHashMulti(seed, k.radius, k.margin, k.color);
}

QHash<Key, QImage>& cache() {
    static QHash<Key, QImage> images;
    return images;
}

// One box-blur pass over an alpha plane, along rows (stride 1) or columns (stride width).
void boxBlur(std::vector<int>& a, int w, int h, int r, bool horizontal) {
    if (r <= 0) return;
    std::vector<int> out(a.size());
    const int lines = horizontal ? h : w;
    const int len = horizontal ? w : h;
    const int stride = horizontal ? 1 : w;
    const int window = 2 * r + 1;
    for (int line = 0; line < lines; ++line) {
        const int base = horizontal ? line * w : line;
        int sum = 0;
        for (int i = -r; i <= r; ++i) {
            const int j = std::clamp(i, 0, len - 1);
            sum += (i < 0 || i >= len) ? 0 : a[base + j * stride];
        }
        for (int i = 0; i < len; ++i) {
            out[base + i * stride] = sum / window;
            const int addIdx = i + r + 1;
            const int subIdx = i - r;
            if (addIdx < len) sum += a[base + addIdx * stride];
            if (subIdx >= 0) sum -= a[base + subIdx * stride];
        }
    }
    a.swap(out);
}

QImage makeNinePatch(const Key& key) {
    // The shape is a square with the given corner radius and a one-pixel stretchable middle.
    const int core = 2 * key.radius + 1;
    const int size = core + 2 * key.margin;
    QImage mask(size, size, QImage::Format_ARGB32_Premultiplied);
    mask.fill(Qt::transparent);
    {
        QPainter p(&mask);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(key.margin, key.margin, core, core), key.radius, key.radius);
    }
    std::vector<int> alpha(size_t(size) * size);
    for (int y = 0; y < size; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(mask.constScanLine(y));
        for (int x = 0; x < size; ++x) alpha[size_t(y) * size + x] = qAlpha(line[x]);
    }
    // Three box passes approximate a Gaussian whose reach is the margin.
    const int r = key.margin / 3;
    for (int pass = 0; pass < 3; ++pass) {
        boxBlur(alpha, size, size, r, true);
        boxBlur(alpha, size, size, r, false);
    }
    const QColor c = QColor::fromRgba(key.color);
    QImage out(size, size, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < size; ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < size; ++x) {
            const int a = alpha[size_t(y) * size + x] * c.alpha() / 255;
            line[x] = qPremultiply(qRgba(c.red(), c.green(), c.blue(), a));
        }
    }
    return out;
}

}  // namespace

namespace shadow {

int reach(const BoxShadow& s) {
    if (s.blur <= 0) return int(std::ceil(std::max(0.0, s.spread)));
    // The usual blur-radius-to-sigma conversion, as paintRounded uses it.
    const double sigma = s.blur * 0.57735 + 0.5;
    return int(std::ceil(2 * sigma + std::max(0.0, s.spread)));
}

void paintRounded(QPainter& painter, const QRectF& rect, double radius, const BoxShadow& s) {
    if (s.color.alpha() == 0 || rect.isEmpty()) return;
    const QRectF shape = rect.adjusted(-s.spread, -s.spread, s.spread, s.spread).translated(s.offset);
    const double r = std::max(0.0, std::min(radius + s.spread, std::min(shape.width(), shape.height()) / 2));
    // The usual blur-radius-to-sigma conversion; three box passes of radius sigma reach 3 sigma.
    const int margin = s.blur <= 0 ? 0 : 3 * int(std::ceil(s.blur * 0.57735 + 0.5));
    const Key key{int(std::ceil(r)), margin, s.color.rgba()};
    auto& images = cache();
    auto it = images.find(key);
    if (it == images.end()) {
        if (images.size() > 128) images.clear();
        it = images.insert(key, makeNinePatch(key));
    }
    const QImage& img = *it;
    const int k = key.margin + key.radius;  // corner slice size in the image
    const QRectF target = shape.adjusted(-margin, -margin, margin, margin);
    // Corners keep their size unless the target is too small, then they shrink to fit.
    const double kx = std::min<double>(k, target.width() / 2);
    const double ky = std::min<double>(k, target.height() / 2);
    // The pieces meet on whole pixels: pieces meeting inside a pixel would both paint part of it,
    // a seam darker or lighter than the shadow on either side.
    const auto whole = [](double v) { return std::round(v); };
    const double xs[4] = {whole(target.left()), whole(target.left() + kx), whole(target.right() - kx), whole(target.right())};
    const double ys[4] = {whole(target.top()), whole(target.top() + ky), whole(target.bottom() - ky), whole(target.bottom())};
    const int sx[4] = {0, k, k + 1, img.width()};
    const int sy[4] = {0, k, k + 1, img.height()};
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            const QRectF dst(QPointF(xs[col], ys[row]), QPointF(xs[col + 1], ys[row + 1]));
            if (dst.width() <= 0 || dst.height() <= 0) continue;
            const QRectF src(QPointF(sx[col], sy[row]), QPointF(sx[col + 1], sy[row + 1]));
            painter.drawImage(dst, img, src);
        }
    }
    painter.restore();
}

int cacheSize() { return int(cache().size()); }

void clearCache() { cache().clear(); }

}  // namespace shadow
