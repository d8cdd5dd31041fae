#include "uikit/shadow.h"

#include <QRegion>

#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <optional>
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

// How far past the (spread, offset) shape the blurred image reaches: the usual
// blur-radius-to-sigma conversion; three box passes of radius sigma reach 3 sigma.
int blurMargin(const BoxShadow& s) { return s.blur <= 0 ? 0 : 3 * int(std::ceil(s.blur * 0.57735 + 0.5)); }

// Where paintRounded draws the nine slices of its blurred square: target edges xs/ys, source
// edges sx/sy in the cached image.
struct Slices {
    const QImage* image = nullptr;
    double xs[4] = {};
    double ys[4] = {};
    int sx[4] = {};
    int sy[4] = {};
};

std::optional<Slices> slicesFor(const QRectF& rect, double radius, const BoxShadow& s) {
    if (s.color.alpha() == 0 || rect.isEmpty()) return std::nullopt;
    const QRectF shape = rect.adjusted(-s.spread, -s.spread, s.spread, s.spread).translated(s.offset);
    const double r = std::max(0.0, std::min(radius + s.spread, std::min(shape.width(), shape.height()) / 2));
    const int margin = blurMargin(s);
    const Key key{int(std::ceil(r)), margin, s.color.rgba()};
    auto& images = cache();
    auto it = images.find(key);
    if (it == images.end()) {
        if (images.size() > 128) images.clear();
        it = images.insert(key, makeNinePatch(key));
    }
    Slices out;
    out.image = &*it;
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
    const int sx[4] = {0, k, k + 1, out.image->width()};
    const int sy[4] = {0, k, k + 1, out.image->height()};
    std::copy(xs, xs + 4, out.xs);
    std::copy(ys, ys + 4, out.ys);
    std::copy(sx, sx + 4, out.sx);
    std::copy(sy, sy + 4, out.sy);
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
    const std::optional<Slices> slices = slicesFor(rect, radius, s);
    if (!slices) return;
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            const QRectF dst(QPointF(slices->xs[col], slices->ys[row]), QPointF(slices->xs[col + 1], slices->ys[row + 1]));
            if (dst.width() <= 0 || dst.height() <= 0) continue;
            const QRectF src(QPointF(slices->sx[col], slices->sy[row]), QPointF(slices->sx[col + 1], slices->sy[row + 1]));
            painter.drawImage(dst, *slices->image, src);
        }
    }
    painter.restore();
}

namespace {
// An edge's picture holds this many of its equal columns (or rows); it is blitted along the edge.
constexpr int kTile = 64;
// The raster engine hands a fill of 96 lines or more to its worker threads, whose wake-ups cost
// more than filling the lines here: the inside is filled in bands.
constexpr int kBand = 64;
}  // namespace

Picture::Picture(const QRectF& rect, double radius, const BoxShadow& s, qreal dpr) {
    const std::optional<Slices> slices = slicesFor(rect, radius, s);
    if (!slices) return;
    const double* xs = slices->xs;
    const double* ys = slices->ys;
    const QRect box = QRectF(QPointF(xs[0], ys[0]), QPointF(xs[3], ys[3])).toAlignedRect();
    // Cut at the whole pixels inside the middle slices: between the corners, a column of the top
    // and bottom edges is the same all along them, and so is a row of the sides; inside, every
    // pixel is the middle one.
    const int x[4] = {box.left(), int(std::ceil(xs[1])), int(std::floor(xs[2])), box.right() + 1};
    const int y[4] = {box.top(), int(std::ceil(ys[1])), int(std::floor(ys[2])), box.bottom() + 1};
    const bool sliced = x[1] < x[2] && y[1] < y[2];
    for (int row = 0; row < (sliced ? 3 : 1); ++row) {
        for (int col = 0; col < (sliced ? 3 : 1); ++col) {
            const QRect cell = sliced ? QRect(QPoint(x[col], y[row]), QPoint(x[col + 1] - 1, y[row + 1] - 1)) : box;
            if (cell.isEmpty()) continue;
            if (row == 1 && col == 1) {
                m_inside = cell;
                m_insideColor = QColor::fromRgba(qUnpremultiply(slices->image->pixel(slices->sx[1], slices->sy[1])));
                continue;
            }
            const QRect kept(cell.topLeft(), QSize(col == 1 ? std::min(kTile, cell.width()) : cell.width(),
                                                   row == 1 ? std::min(kTile, cell.height()) : cell.height()));
            QImage image(kept.size() * dpr, QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(dpr);
            image.fill(Qt::transparent);
            QPainter p(&image);
            p.setRenderHint(QPainter::Antialiasing);
            p.translate(-kept.topLeft());
            paintRounded(p, rect, radius, s);
            p.end();
            m_parts.append({cell, kept.size(), std::move(image)});
        }
    }
}

Picture::Plan Picture::plan(const QRegion& covered) const {
    Plan made{covered, {}, {}};
    for (qsizetype index = 0; index < m_parts.size(); ++index) {
        const Part& part = m_parts[index];
        const QRect& cell = part.cell;
        const qreal dpr = part.image.devicePixelRatio();
        for (int dy = 0; dy < cell.height(); dy += part.size.height()) {
            for (int dx = 0; dx < cell.width(); dx += part.size.width()) {
                const QRect tile(cell.topLeft() + QPoint(dx, dy),
                                 QSize(std::min(part.size.width(), cell.width() - dx), std::min(part.size.height(), cell.height() - dy)));
                const QRectF source(QPointF(0, 0), tile.size() * dpr);
                if (!covered.intersects(tile)) {
                    made.blits.append({tile, source, index, {}});
                    continue;
                }
                // Only what the surface leaves uncovered: a rectangle of it from its own place in the
                // tile, a ragged opening (along a corner's arc) through a clip.
                const QRegion open = QRegion(tile).subtracted(covered);
                if (open.isEmpty()) continue;
                if (open.rectCount() == 1) {
                    const QRect r = open.boundingRect();
                    made.blits.append({r, QRectF(QPointF(r.topLeft() - tile.topLeft()) * dpr, QSizeF(r.size()) * dpr), index, {}});
                } else {
                    made.blits.append({tile, source, index, open});
                }
            }
        }
    }
    for (const QRect& middle : QRegion(m_inside).subtracted(covered)) {
        for (int top = middle.top(); top <= middle.bottom(); top += kBand)
            made.bands.append(QRect(middle.left(), top, middle.width(), std::min(kBand, middle.bottom() + 1 - top)));
    }
    return made;
}

void Picture::paint(QPainter& painter, QPoint at, const QRegion& covered) const {
    const QRegion here = covered.translated(-at);
    if (!m_planned || m_plan.covered != here) {
        m_plan = plan(here);
        m_planned = true;
    }
    for (const Blit& blit : std::as_const(m_plan.blits)) {
        const QRectF target(blit.target.translated(at));
        if (blit.clip.isEmpty()) {
            painter.drawImage(target, m_parts[blit.part].image, blit.source);
            continue;
        }
        painter.save();
        painter.setClipRegion(blit.clip.translated(at), Qt::IntersectClip);
        painter.drawImage(target, m_parts[blit.part].image, blit.source);
        painter.restore();
    }
    for (const QRect& band : std::as_const(m_plan.bands)) painter.fillRect(band.translated(at), m_insideColor);
}

qsizetype Picture::bytes() const {
    qsizetype total = sizeof(Picture);
    for (const Part& part : m_parts) total += sizeof(Part) + part.image.sizeInBytes();
    return total;
}

int cacheSize() { return int(cache().size()); }

void clearCache() { cache().clear(); }

}  // namespace shadow
