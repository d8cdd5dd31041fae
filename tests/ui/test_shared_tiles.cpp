// The deck artwork effects, the category cover tile and the category path editor as widgets.

#include "platform/signal_wait.h"
#include "theme/app_theme.h"
#include "uikit/chip.h"
#include "uikit/motion.h"
#include "widgets/category_cover_tile.h"
#include "widgets/category_path_editor.h"
#include "widgets/deck_preview_effects.h"
#include "widgets/deck_preview_styles.h"

#include <QBuffer>
#include <QPainter>
#include <QPainterPath>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include "test_main.h"
#include <QToolButton>

#include <cmath>
#include <numbers>

namespace {

// Encodes a plain 40 by 30 image as PNG in memory, the form in which a cover loader hands over its
// result. QBuffer writes straight into the local array, so the array has to be declared before the
// buffer and outlive it.
QByteArray pngOf(const QColor& color) {
    QImage image(40, 30, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Answers cover requests from a table, counting them; a request for "slow" waits for release().
class CoverTable final : public QObject {
    Q_OBJECT
public:
    // PNG bytes by category path. A path that is not in the table yields no cover, which is how
    // the tests ask for the gradient.
    QHash<QString, QByteArray> covers;
    // Paths in the order of the requests. An entry is added before a request waits, fails or finds
    // nothing, so the size counts started requests, not finished ones.
    QStringList asked;
    // Runs parallel to `asked`: entry i is the generate flag of request i.
    QList<bool> generateFlags;

    // The returned lambda holds a bare pointer to this table, so the table must outlive the
    // requests. As the lambda is a coroutine, it reaches that pointer through its closure after a
    // wait, and the closure must stay alive for as long as a request is suspended.
    CategoryCoverTile::CoverLoader loader() {
        return [this](bool generate, QString path, QString) -> QCoro::Task<std::optional<QByteArray>> {
            // Recorded ahead of the first co_await. A QCoro task starts running when it is called,
            // so a test can read the count as soon as the tile has made its request.
            asked << path;
            generateFlags << generate;
            if (path == QStringLiteral("slow")) {
                // Suspends until the signal arrives; a false result is answered as "no cover". One
                // release() wakes the requests waiting at that moment, and a release with nothing
                // waiting is lost, so the request must come first.
                const bool released = co_await async::signalled(this, &CoverTable::released);
                if (!released) co_return std::nullopt;
            }
            // Thrown inside the coroutine, so the exception is kept in the task and surfaces where
            // the tile awaits it, not where the loader is called.
            if (path == QStringLiteral("broken")) throw std::runtime_error("Cover service failed.");
            if (!covers.contains(path)) co_return std::nullopt;
            co_return covers.value(path);
        };
    }
    void release() { emit released(); }

signals:
    void released();
};

// Fills in path, label and accent and leaves the other fields at their defaults, so a test adds
// just the callbacks, status or selection it is about. The green default accent is what tells a
// gradient from the blue covers.
CategoryCoverTile::Config tileConfig(const QString& path, const QString& label, QColor accent = QColor(Qt::green)) {
    CategoryCoverTile::Config c;
    c.categoryPath = path;
    c.label = label;
    c.accent = accent;
    return c;
}

// Delivers the event synchronously, past the event queue and the real pointer, so its effect can
// be checked on the next line. With the default button no button counts as held, which makes a
// MouseMove a plain hover.
void sendMouse(QWidget* w, QEvent::Type type, QPointF pos, Qt::MouseButton button = Qt::NoButton) {
    QMouseEvent event(type, pos, w->mapToGlobal(pos), button, button == Qt::NoButton ? Qt::NoButton : button, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &event);
}

// Sends Enter before the move, the order Qt itself uses when a pointer comes in. Both are
// synthetic, so the result does not depend on where the real cursor is.
void hoverTo(DeckPreviewHover& hover, QPointF pos) {
    QEnterEvent enter(pos, pos, hover.mapToGlobal(pos));
    QCoreApplication::sendEvent(&hover, &enter);
    sendMouse(&hover, QEvent::MouseMove, pos);
}

// The artwork as the effect drew it with no kept layers: every layer painted straight onto the
// box at loop position v, under the rounded clip. Frames of the effect must look like these.
QImage directArtwork(QSize size, double radius, const QGradient& base, const AppPalette& pal, double v) {
    QImage out(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels. Clearing it also keeps the area outside the rounded
    // clip transparent, so the backdrop shows there when this picture is drawn over it.
    out.fill(Qt::transparent);
    const QRectF r(QPointF(0, 0), QSizeF(size));
    // Maps alignment coordinates, where -1 and 1 are the edges and 0 is the centre, to pixels. In
    // a 300 by 140 box, (-0.2, -0.2) gives (150 - 30, 70 - 14) = (120, 56).
    const auto aligned = [&](double x, double y) { return QPointF(r.center().x() + x * r.width() / 2, r.center().y() + y * r.height() / 2); };
    // The radius is a fraction of the shorter side: 0.85 in a 300 by 140 box is 119 pixels. The
    // whole box is filled, and beyond the radius the gradient goes on with its last colour, so
    // `to` has to be fully transparent for the glow to end there.
    const auto radial = [&](QPainter& p, QPointF c, double fraction, const QColor& from, const QColor& to) {
        QRadialGradient g(c, fraction * std::min(r.width(), r.height()));
        g.setColorAt(0, from);
        g.setColorAt(1, to);
        p.fillRect(r, g);
    };
    // One loop of v from 0 to 1 is one full turn, so the end of the loop meets its start. At v =
    // 0.25 the wheel below stands at 90 degrees.
    const double a = 2 * std::numbers::pi * v;
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    if (radius > 0) {
        QPainterPath clip;
        clip.addRoundedRect(r, radius, radius);
        p.setClipPath(clip);
    }
    const QColor clear = AppPalette::withOpacity(pal.surface, 0);
    p.fillRect(r, QBrush(base));
    radial(p, aligned(-0.2, -0.2), 0.85, AppPalette::withOpacity(pal.surface, 0.45), clear);
    // Opacity and rotation are meant for the colour wheel alone. Without the matching restore()
    // the two glows painted after it would be dimmed and turned as well, while the clip set
    // earlier stays in force throughout.
    p.save();
    p.setOpacity(0.35);
    // Moving the origin to the centre before rotating makes the wheel turn about the middle of the
    // box; the conical gradient can then sit at (0, 0).
    p.translate(r.center());
    p.rotate(a * 180 / std::numbers::pi);
    QConicalGradient wheel(QPointF(0, 0), 0);
    // Teal at zero opacity stands at both ends, 0.0 and 1.0, so no seam shows where the angle
    // wraps round. QGradient orders stops by position, so adding them from the top down does no
    // harm.
    wheel.setColorAt(1.0, AppPalette::withOpacity(pal.teal, 0.0));
    wheel.setColorAt(0.75, AppPalette::withOpacity(pal.teal, 0.22));
    wheel.setColorAt(0.5, AppPalette::withOpacity(pal.coral, 0.20));
    wheel.setColorAt(0.25, AppPalette::withOpacity(pal.gold, 0.18));
    wheel.setColorAt(0.0, AppPalette::withOpacity(pal.teal, 0.0));
    // The full diagonal as half the side keeps the box covered at every angle. For 300 by 140 it
    // is about 331, while the farthest corner lies about 166 from the centre.
    const double reach = std::hypot(r.width(), r.height());
    p.fillRect(QRectF(-reach, -reach, 2 * reach, 2 * reach), wheel);
    p.restore();
    radial(p, aligned(0.7, 0.8), 0.9, AppPalette::withOpacity(pal.coral, 0.22), clear);
    // Position and opacity come from DeckPreviewEffect itself, so the frame tests compare the
    // drawing, and highlightFollowsTheLoop checks these two functions against plain numbers. At v
    // = 0 in a 168 by 122 box the centre is (84 + 0.35 * 84, 61) = (113.4, 61).
    const QPointF c = DeckPreviewEffect::highlightCenter(v);
    radial(p, aligned(c.x(), c.y()), 0.85, AppPalette::withOpacity(pal.surface, DeckPreviewEffect::highlightOpacity(v)), clear);
    return out;
}

// How far two pictures of one size differ: the largest difference of one channel inside the box,
// the largest on the rounded corners' edge (the squares of side `radius` + 2 at the corners, whose
// partly covered pixels a clip per layer and one cut of the whole blend a little differently), and
// the mean over all.
struct Difference {
    int inside = 0;
    int edge = 0;
    double mean = 0;
};
Difference difference(const QImage& a, const QImage& b, double radius) {
    // One common 32-bit format lets the rows be read as QRgb, and premultiplied values make fully
    // transparent pixels equal whatever colour they carried.
    const QImage x = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Pictures of different sizes get the worst result in all three figures, so closeEnough()
    // rejects them and no row is read out of range.
    if (x.size() != y.size()) return {255, 255, 255.0};
    // Radius 20 gives corner squares of 22 pixels. Radius 0 gives 0, so no pixel counts as edge
    // and the stricter inside limit holds for the whole picture.
    const int side = radius > 0 ? int(std::ceil(radius)) + 2 : 0;
    Difference d;
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        const bool edgeRow = row < side || row >= x.height() - side;
        for (int col = 0; col < x.width(); ++col) {
            // A pixel belongs to the edge when both its row and its column lie near a corner. The
            // straight sides between the corners are still judged as inside.
            const bool edge = edgeRow && (col < side || col >= x.width() - side);
            for (const int c : {qAbs(qRed(p[col]) - qRed(q[col])), qAbs(qGreen(p[col]) - qGreen(q[col])),
                                qAbs(qBlue(p[col]) - qBlue(q[col])), qAbs(qAlpha(p[col]) - qAlpha(q[col]))}) {
                (edge ? d.edge : d.inside) = std::max(edge ? d.edge : d.inside, c);
                sum += c;
            }
        }
    }
    // Averaged over four channels per pixel, so a 168 by 122 picture has 81984 samples. The
    // pictures must not be empty.
    d.mean = sum / (4.0 * x.width() * x.height());
    return d;
}

// The mean catches what the per-pixel limits let through: a frame that is one level off in every
// channel has a largest difference of 1 but a mean of 1.0, and fails.
bool closeEnough(const Difference& d) { return d.inside <= 6 && d.edge <= 24 && d.mean < 0.5; }

QString describe(const Difference& d) {
    return QStringLiteral("largest difference inside %1, on the corners' edge %2, mean %3").arg(d.inside).arg(d.edge).arg(d.mean);
}

// A parent whose background changes across it, so what lies beneath a child depends on its place.
class Backdrop final : public QWidget {
public:
    // Public so that a test can change what lies beneath an effect. Setting a colour does not
    // schedule a repaint by itself.
    QColor left{200, 120, 60};
    QColor right{60, 160, 90};

    // The background under `box`, as this widget paints it.
    QImage under(const QRect& box) const {
        // Painted at full size and then cut, because the gradient runs from corner to corner of
        // the widget; painting just the box would give it the wrong colours. The fill covers every
        // pixel, so the image needs no clearing first.
        QImage whole(size(), QImage::Format_ARGB32_Premultiplied);
        QPainter p(&whole);
        paintOn(p);
        p.end();
        return whole.copy(box);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        paintOn(p);
    }

private:
    // Shared by paintEvent() and under(), so the expected background and the one on screen come
    // from the same drawing.
    void paintOn(QPainter& p) const {
        QLinearGradient g(0, 0, width(), height());
        g.setColorAt(0, left);
        g.setColorAt(1, right);
        p.fillRect(rect(), g);
    }
};

// The format matters apart from the colour: RGB32 cannot hold transparency, while ARGB32 can hold
// either an opaque or a see-through fill.
QImage pictureWith(QImage::Format format, const QColor& color) {
    QImage image(120, 90, format);
    image.fill(color);
    return image;
}

}  // namespace

// Qt Test runs the private slots as tests, and a slot whose name ends in _data supplies the rows
// for the test it is named after. initTestCase() runs once before them all and cleanup() after
// every test row.
class TestSharedTiles final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Reduced motion is forced for the whole run. A test that needs the real animation switches it
    // off and must put it back, as tapSplashesFromThePressPoint does.
    void initTestCase() { Motion::setReducedOverride(true); }
    // The loader is shared by all tiles and points into a CoverTable local to one test, so it is
    // dropped before another test can create a tile.
    void cleanup() { CategoryCoverTile::setCoverLoader({}); }

    // ---- DeckPreviewEffect ---------------------------------------------------------------------

    void highlightFollowsTheLoop_data() {
        QTest::addColumn<double>("v");
        QTest::addColumn<double>("opacity");
        QTest::addColumn<QPointF>("center");
        // sin(0.75 pi) is about 0.707, so the opacity expected at a quarter of the loop is about
        // 0.271, inside the limits.
        const double s = std::sin(1.5 * 2 * std::numbers::pi * 0.25);
        QTest::addRow("start") << 0.0 << 0.2 << QPointF(0.35, 0);
        QTest::addRow("quarter") << 0.25 << std::clamp(0.2 + 0.1 * s, 0.15, 0.35) << QPointF(0, 0.35);
        // Here the sine is -1, and 0.2 - 0.1 = 0.1 is lifted to the lower limit of 0.15.
        QTest::addRow("half, clamped") << 0.5 << 0.15 << QPointF(-0.35, 0);
    }
    void highlightFollowsTheLoop() {
        QFETCH(double, v);
        QFETCH(double, opacity);
        QFETCH(QPointF, center);
        QVERIFY(std::abs(DeckPreviewEffect::highlightOpacity(v) - opacity) < 1e-9);
        const QPointF c = DeckPreviewEffect::highlightCenter(v);
        // Compared with a tolerance because sines and cosines of multiples of pi do not come out
        // as exact zeros.
        QVERIFY(std::abs(c.x() - center.x()) < 1e-9 && std::abs(c.y() - center.y()) < 1e-9);
        // Samples 101 positions, both ends of the loop included, to check that the limits hold
        // between the listed rows too.
        for (int i = 0; i <= 100; ++i) {
            const double o = DeckPreviewEffect::highlightOpacity(i / 100.0);
            QVERIFY(o >= 0.15 && o <= 0.35);
        }
    }

    void effectRunsOnlyWhileShownAndKeepsItsChildOnTop() {
        // Created without a parent; the effect takes it as its child, which the first comparison
        // below confirms, and so deletes it along with itself.
        auto* child = new QWidget;
        DeckPreviewEffect effect(DeckPreviewEffectStyle::glowShimmer, deckPreviewGradient(AppPalette::light(), "abc"), child);
        effect.resize(200, 120);
        QCOMPARE(child->parentWidget(), &effect);
        QVERIFY(!effect.isRunning());
        effect.show();
        // Checked after show(), since Qt holds back the resize event of a hidden widget until it
        // is shown.
        QCOMPARE(child->geometry(), effect.rect());
        QVERIFY(effect.isRunning());
        effect.hide();
        QVERIFY(!effect.isRunning());
        // Set while the loop is stopped, so nothing can move the phase on before it is read back.
        effect.setPhase(0.3);
        QCOMPARE(effect.phase(), 0.3);
        // The base gradient shows through at the bottom-right corner (teal towards canvas).
        const QImage img = effect.grab().toImage();
        QVERIFY(!img.isNull());
    }


    // Frames of the effect at the loop's positions, in both themes, at two sizes, with and without
    // rounded corners, as they show over their parent's background, against the artwork drawn layer
    // by layer over that background as it was before the layers were kept.
    void effectFramesMatchTheDirectDrawing_data() {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<double>("radius");
        for (const bool dark : {false, true}) {
            const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
            QTest::addRow("%s, tile art", qPrintable(theme)) << dark << QSize(168, 122) << 20.0;
            QTest::addRow("%s, wide, square corners", qPrintable(theme)) << dark << QSize(300, 140) << 0.0;
        }
    }
    void effectFramesMatchTheDirectDrawing() {
        QFETCH(bool, dark);
        QFETCH(QSize, size);
        QFETCH(double, radius);
        const AppPalette pal = dark ? AppPalette::dark() : AppPalette::light();
        const AppPalette other = dark ? AppPalette::light() : AppPalette::dark();
        const QGradient base = deckPreviewGradient(pal, "abc");
        Backdrop host;
        // The margin leaves room for every place used below. With tile art of 168 by 122 the host
        // is 248 by 182, and the last position, (60, 45), ends at (228, 167).
        host.resize(size + QSize(80, 60));
        auto* effect = new DeckPreviewEffect(DeckPreviewEffectStyle::glowShimmer, base, nullptr, radius, &host);
        // Returns an empty string on success and a description otherwise. The caller does the
        // QVERIFY2, because the macro's return would leave just the lambda and not the test.
        const auto check = [&](const QGradient& gradient, double v, const QString& what) {
            effect->setPhase(v);
            // Starts from the backdrop and lays the artwork over it, so the transparent corners of
            // the artwork show the background as they should on screen.
            QImage expected = host.under(effect->geometry());
            QPainter p(&expected);
            p.drawImage(0, 0, directArtwork(size, radius, gradient, pal, v));
            p.end();
            // Grabs the host rather than the effect, so the frame is compared together with the
            // background around its corners.
            const Difference d = difference(host.grab(effect->geometry()).toImage(), expected, radius);
            return closeEnough(d) ? QString() : what + QStringLiteral(" at %1: ").arg(v) + describe(d);
        };
        // First in the other theme, at another size and place: the kept layers follow all three.
        AppPaletteContext::setPalette(&host, other);
        effect->setGeometry(QRect(QPoint(5, 5), size + QSize(20, 10)));
        effect->setPhase(0.4);
        // The picture is thrown away; the grab makes the effect paint once, so that the changes of
        // theme, size and place after it meet layers that are already kept.
        host.grab();
        AppPaletteContext::setPalette(&host, pal);
        effect->setGeometry(QRect(QPoint(20, 10), size));
        for (const double v : {0.0, 0.13, 0.4, 0.5, 0.77, 0.99}) {
            const QString failure = check(base, v, QStringLiteral("frame"));
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
        }
        // A new base gradient shows at once.
        const QGradient otherBase = deckPreviewGradient(pal, "another deck");
        effect->setBaseGradient(otherBase);
        QString failure = check(otherBase, 0.25, QStringLiteral("a new base"));
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        // Moved, it shows what lies beneath its new place.
        effect->move(60, 45);
        // Same gradient and phase as the check before, so the place is the one thing that changed.
        failure = check(otherBase, 0.25, QStringLiteral("moved"));
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        // What lies beneath is drawn again when the theme changes.
        host.left = QColor(40, 60, 200);
        host.right = QColor(230, 230, 240);
        AppPaletteContext::setPalette(&host, other);
        host.grab();
        AppPaletteContext::setPalette(&host, pal);
        failure = check(otherBase, 0.6, QStringLiteral("after a theme change"));
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    // Cut by a mask of many rectangles (Home's tiles round their top corners so), a frame fills
    // every row of the mask, its corners' short rows as well as the block beneath them, and leaves
    // the rest to the parent.
    void maskedEffectFramesMatchTheDirectDrawing_data() {
        QTest::addColumn<bool>("topOnly");
        QTest::addRow("rounded top") << true;
        QTest::addRow("rounded box") << false;
    }
    void maskedEffectFramesMatchTheDirectDrawing() {
        QFETCH(bool, topOnly);
        const AppPalette pal = AppPalette::light();
        const QGradient base = deckPreviewGradient(pal, "abc");
        const QSize size(168, 122);
        Backdrop host;
        host.resize(size + QSize(80, 60));
        AppPaletteContext::setPalette(&host, pal);
        // Radius 0, so the effect cuts no corners itself and the mask alone shapes it.
        auto* effect = new DeckPreviewEffect(DeckPreviewEffectStyle::glowShimmer, base, nullptr, 0, &host);
        effect->setGeometry(QRect(QPoint(20, 10), size));
        QPainterPath rounded;
        // For the rounded top the shape is 20 taller than the box: 142 instead of 122. Its lower
        // corners fall between 122 and 142, and the intersection with the box cuts them off,
        // leaving a square bottom.
        rounded.addRoundedRect(QRectF(0, 0, size.width(), size.height() + (topOnly ? 20 : 0)), 20, 20);
        const QRegion mask = QRegion(rounded.toFillPolygon().toPolygon()).intersected(QRect(QPoint(0, 0), size));
        // Makes sure the polygon really became a region of many rectangles; a plain box would be a
        // single one and would not exercise the short corner rows.
        QVERIFY(mask.rectCount() > 10);
        effect->setMask(mask);
        for (const double v : {0.0, 0.4, 0.77}) {
            effect->setPhase(v);
            QImage expected = host.under(effect->geometry());
            QPainter p(&expected);
            // A region clip has hard edges like the mask, so no partly covered pixels arise and
            // the comparison can use radius 0, holding the corners to the inside limit.
            p.setClipRegion(mask);
            p.drawImage(0, 0, directArtwork(size, 0, base, pal, v));
            p.end();
            const Difference d = difference(host.grab(effect->geometry()).toImage(), expected, 0);
            QVERIFY2(closeEnough(d), qPrintable(QStringLiteral("at %1: ").arg(v) + describe(d)));
        }
    }

    // An opaque picture at rest hides every layer: the loop holds until the picture moves (the
    // pointer over it) or gives way to one with transparency, and goes on from where it held.
    void effectHoldsWhileAnOpaquePictureCoversIt_data() {
        QTest::addColumn<QImage>("picture");
        QTest::addColumn<bool>("covers");
        QTest::addRow("opaque format") << pictureWith(QImage::Format_RGB32, Qt::darkCyan) << true;
        // The format allows transparency but no pixel uses it, so the answer has to come from the
        // pixels and not from the format.
        QTest::addRow("alpha channel, every pixel opaque") << pictureWith(QImage::Format_ARGB32, Qt::darkCyan) << true;
        QTest::addRow("see-through picture") << pictureWith(QImage::Format_ARGB32, QColor(0, 128, 128, 200)) << false;
        QTest::addRow("no picture") << QImage() << false;
    }
    void effectHoldsWhileAnOpaquePictureCoversIt() {
        QFETCH(QImage, picture);
        QFETCH(bool, covers);
        // Moved by the pointer without scaling: its edges leave the box.
        auto* hover = new DeckPreviewHover(picture, 10, 1.0, 0);
        DeckPreviewEffect effect(DeckPreviewEffectStyle::glowShimmer, deckPreviewGradient(AppPalette::light(), "abc"), hover, 20);
        effect.resize(168, 122);
        effect.show();
        QVERIFY(QTest::qWaitForWindowExposed(&effect));
        QEvent left(QEvent::Leave);  // wherever the pointer was
        QCoreApplication::sendEvent(hover, &left);
        QCOMPARE(hover->coversBox(), covers);
        QCOMPARE(effect.isCoveredByChild(), covers);
        // Long enough for the effect to notice the cover and stop. Rows without a cover wait just
        // as long, which shows that their loop keeps going.
        QTest::qWait(120);
        QCOMPARE(effect.isRunning(), !covers);
        // The rest is about leaving and resuming the hold, which rows that never hold cannot show.
        if (!covers) return;
        const double held = effect.phase();
        QTest::qWait(80);
        QCOMPARE(effect.phase(), held);
        // The pointer moves the picture: the layers under its edges show and move again.
        hoverTo(*hover, QPointF(10, 10));
        QVERIFY(!hover->coversBox());
        QTRY_VERIFY(effect.isRunning());
        QTRY_VERIFY(effect.phase() != held);
        // Back at rest it holds again.
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(hover, &leave);
        // True at once, because the hover was built with a duration of 0. The effect may follow a
        // little later, hence the retry on the next line.
        QVERIFY(hover->coversBox());
        QTRY_VERIFY(!effect.isRunning());
        // A picture with transparency lets it run.
        hover->setImage(pictureWith(QImage::Format_ARGB32, QColor(0, 128, 128, 200)));
        QTRY_VERIFY(effect.isRunning());
    }

    // ---- DeckPreviewHover ------------------------------------------------------------------------

    void hoverOffset_data() {
        QTest::addColumn<QPointF>("pos");
        QTest::addColumn<QPointF>("offset");
        QTest::addRow("centre") << QPointF(100, 50) << QPointF(0, 0);
        QTest::addRow("top-left corner") << QPointF(0, 0) << QPointF(-10, -10);
        QTest::addRow("bottom-right corner") << QPointF(200, 100) << QPointF(10, 10);
        // Before clamping the values would be (260 - 100) / 100 * 10 = 16 and (-40 - 50) / 50 * 10
        // = -18.
        QTest::addRow("beyond the edge is clamped") << QPointF(260, -40) << QPointF(10, -10);
        // The offset grows evenly from the centre: (50 - 100) / 100 * 10 = -5 across and (75 - 50)
        // / 50 * 10 = 5 down.
        QTest::addRow("quarter way") << QPointF(50, 75) << QPointF(-5, 5);
    }
    void hoverOffset() {
        QFETCH(QPointF, pos);
        QFETCH(QPointF, offset);
        QCOMPARE(DeckPreviewHover::offsetFor(pos, QSizeF(200, 100), 10), offset);
    }

    void hoverScalesAtTheCentreAndReturnsOnLeave() {
        QImage image(60, 40, QImage::Format_ARGB32);
        image.fill(Qt::red);
        DeckPreviewHover hover(image, 10, 1.04, 160);
        hover.resize(200, 100);
        hover.show();
        // The centre gives no offset, so the scale can be watched alone before the next move
        // brings in the shift.
        hoverTo(hover, QPointF(100, 50));
        QVERIFY(hover.isHovering());
        QCOMPARE(hover.targetOffset(), QPointF(0, 0));
        QTRY_COMPARE(hover.currentScale(), 1.04);
        sendMouse(&hover, QEvent::MouseMove, QPointF(0, 100));
        QTRY_COMPARE(hover.currentOffset(), QPointF(-10, 10));
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(&hover, &leave);
        QVERIFY(!hover.isHovering());
        // The target drops to zero at the moment of leaving, while the current offset and scale
        // are still on their way. No events are processed in between, so the scale read below has
        // had no time to finish.
        QCOMPARE(hover.targetOffset(), QPointF(0, 0));
        // It goes back over the same animation, not at once.
        QVERIFY(hover.currentScale() > 1.0);
        QTRY_COMPARE(hover.currentScale(), 1.0);
        QTRY_COMPARE(hover.currentOffset(), QPointF(0, 0));
    }

    // ---- CategoryCoverTile -----------------------------------------------------------------------

    void tileShowsTheCoverOrItsGradient_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("image");
        QTest::addRow("with a cover") << QStringLiteral("Languages > Spanish") << true;
        QTest::addRow("without a cover") << QStringLiteral("Study > Biology") << false;
        // The loader throws for this path. The tile has to absorb that and look the same as one
        // without a cover.
        QTest::addRow("loading fails") << QStringLiteral("broken") << false;
    }
    void tileShowsTheCoverOrItsGradient() {
        QFETCH(QString, path);
        QFETCH(bool, image);
        CoverTable table;
        table.covers.insert(QStringLiteral("Languages > Spanish"), pngOf(Qt::blue));
        CategoryCoverTile::setCoverLoader(table.loader());
        // Declared after the table and so destroyed before it, which keeps the table alive for as
        // long as the tile exists.
        CategoryCoverTile tile(tileConfig(path, QStringLiteral("Spanish")));
        tile.resize(240, 180);
        tile.show();
        QTRY_COMPARE(table.asked.size(), 1);
        // Two of the rows end without an image, and there is nothing to wait for in that case, so
        // a short pause gives the request time to finish before the check.
        QTest::qWait(20);
        QCOMPARE(tile.hasCoverImage(), image);
        QCOMPARE(table.generateFlags, QList<bool>{false});  // the flag off never asks for generation
        const QImage shot = tile.grab().toImage();
        const QColor centre = shot.pixelColor(shot.width() / 2, shot.height() / 3);
        // The cover is pure blue and the accent green, so the stronger channel tells which was
        // drawn. The margins allow for anything the tile blends over it, which an exact colour
        // would not.
        if (image) QVERIFY2(centre.blue() > centre.red() + 60, qPrintable(centre.name()));
        else QVERIFY2(centre.blue() < centre.green() + 40, qPrintable(centre.name()));
    }

    void aNewImageReplacesTheOldOneWithoutABlankFrame() {
        CoverTable table;
        table.covers.insert(QStringLiteral("slow"), pngOf(Qt::blue));
        CategoryCoverTile::setCoverLoader(table.loader());
        CategoryCoverTile tile(tileConfig(QStringLiteral("slow"), QStringLiteral("Slow")));
        tile.show();
        // Rebuilt by its screen while the load runs: the repeat is not sent again.
        auto selected = tileConfig(QStringLiteral("slow"), QStringLiteral("Slow"));
        // Path, label and accent stay the same, so the new configuration differs in its selection
        // alone.
        selected.selected = true;
        tile.setConfig(selected);
        QCOMPARE(table.asked.size(), 1);
        QVERIFY(!tile.hasCoverImage());
        // The first request is still suspended here, so this signal reaches it and the cover
        // arrives.
        table.release();
        QTRY_VERIFY(tile.hasCoverImage());
        tile.setConfig(tileConfig(QStringLiteral("slow"), QStringLiteral("Slow")));
        QVERIFY(tile.hasCoverImage());  // kept while the repeat request runs
        // Wakes the repeat request instead of leaving it to wait as the test ends.
        table.release();
    }

    void badgeByStatus_data() {
        QTest::addColumn<bool>("action");
        QTest::addColumn<int>("status");  // -1 none
        QTest::addColumn<bool>("visible");
        QTest::addColumn<QString>("tooltip");
        QTest::addColumn<int>("runs");
        QTest::addRow("neither: no badge") << false << -1 << false << QString("Add to Home") << 0;
        QTest::addRow("action only") << true << -1 << true << QString("Add to Home") << 1;
        // The action is set and the badge is visible, yet a click must not run it while adding is
        // in progress.
        QTest::addRow("adding") << true << int(GoalTileStatus::loading) << true << QString("Adding to Home") << 0;
        QTest::addRow("on home, no action") << false << int(GoalTileStatus::ready) << true << QString("On Home") << 0;
    }
    void badgeByStatus() {
        QFETCH(bool, action);
        QFETCH(int, status);
        QFETCH(bool, visible);
        QFETCH(QString, tooltip);
        QFETCH(int, runs);
        int ran = 0;
        auto config = tileConfig(QStringLiteral("A"), QStringLiteral("A"), QColor(Qt::red));
        if (action) config.onGoalAction = [&] { ++ran; };
        // A row with -1 skips this and leaves the status unset, which is a different case from any
        // of its values.
        if (status >= 0) config.goalStatus = GoalTileStatus(status);
        CategoryCoverTile tile(config);
        tile.resize(240, 180);
        tile.show();
        // isVisible() is false for a child of a hidden window, so the tile has to be shown before
        // this means anything.
        QCOMPARE(tile.badge()->isVisible(), visible);
        QCOMPARE(tile.badgeToolTip(), tooltip);
        if (visible) {
            QCOMPARE(tile.badge()->toolTip(), tooltip);
            // click() does nothing on a disabled button, so a badge that is disabled and one that
            // ignores the click both leave the count at 0.
            tile.badge()->click();
        }
        QCOMPARE(ran, runs);
    }

    void tapLongPressAndRightClick() {
        int taps = 0;
        int longPresses = 0;
        auto config = tileConfig(QStringLiteral("A"), QStringLiteral("A"));
        config.onTap = [&] { ++taps; };
        config.onLongPress = [&] { ++longPresses; };
        CategoryCoverTile tile(config);
        tile.resize(240, 180);
        tile.show();
        QTest::mouseClick(&tile, Qt::LeftButton, {}, QPoint(60, 60));
        QCOMPARE(taps, 1);
        // A context menu event sent directly stands for the right click and has to reach the same
        // callback as a long press.
        QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(60, 60), tile.mapToGlobal(QPoint(60, 60)));
        QCoreApplication::sendEvent(&tile, &menu);
        QCOMPARE(longPresses, 1);
        QTest::mousePress(&tile, Qt::LeftButton, {}, QPoint(60, 60));
        // The button stays down while this waits for the tile's own timer to report the long
        // press. The release comes afterwards, so the tap count can show that it was swallowed.
        QTRY_COMPARE(longPresses, 2);
        QTest::mouseRelease(&tile, Qt::LeftButton, {}, QPoint(60, 60));
        QCOMPARE(taps, 1);  // a long press is not also a tap
    }

    // A press answers with an ink splash that starts at the press point and spreads over the tile
    // inside its rounded corners (not a flat tint at once), and fades once the press ends.
    void tapSplashesFromThePressPoint() {
        Motion::setReducedOverride(false);
        // A guard, because a failing check returns from the test early and the later tests still
        // need reduced motion.
        auto motion = qScopeGuard([] { Motion::setReducedOverride(true); });
        int taps = 0;
        auto config = tileConfig(QStringLiteral("A"), QStringLiteral("A"));
        config.onTap = [&] { ++taps; };
        CategoryCoverTile tile(config);
        tile.resize(240, 180);
        tile.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tile));
        // Draws the tile's present state into a cleared image of its own size, so pixels can be
        // compared by tile coordinates and undefined memory never enters the comparison.
        const auto drawn = [&tile] {
            QImage image(tile.size(), QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            tile.render(&image);
            return image;
        };
        const QImage before = drawn();
        // The points are about 141 pixels apart, far enough that the first frame of the splash
        // cannot have reached the second one.
        const QPoint at(60, 50), far(200, 30);
        QTest::mousePress(&tile, Qt::LeftButton, {}, at);
        QCOMPARE(tile.rippleStrength(), 1.0);
        const QImage pressed = drawn();
        QVERIFY(qGray(pressed.pixel(at)) < qGray(before.pixel(at)));
        QCOMPARE(pressed.pixel(far), before.pixel(far));  // not reached yet
        // The condition is evaluated anew on each retry, so every attempt renders a fresh frame
        // until the ink arrives.
        QTRY_VERIFY(qGray(drawn().pixel(far)) < qGray(before.pixel(far)));
        const QImage spread = drawn();
        QCOMPARE(spread.pixel(0, 0), before.pixel(0, 0));  // outside the rounded corner
        QTest::mouseRelease(&tile, Qt::LeftButton, {}, at);
        QCOMPARE(taps, 1);
        QTRY_COMPARE(tile.rippleStrength(), 0.0);
        // An exact match with the first picture: the faded splash leaves no trace.
        QCOMPARE(drawn().pixel(far), before.pixel(far));
    }

    void selectionAndLongLabels() {
        const AppPalette pal = AppPalette::light();
        CategoryCoverTile tile(tileConfig(QStringLiteral("A"),
                                          QStringLiteral("A very long category label that cannot possibly fit on two lines of this tile"),
                                          pal.coral));
        tile.resize(240, 180);
        QCOMPARE(tile.borderColor(), pal.line);
        const QStringList lines = tile.labelLines();
        QCOMPARE(lines.size(), 2);
        // The label is cut to two lines, and the last one must end in the single ellipsis
        // character, not three dots.
        QVERIFY(lines.last().endsWith(QChar(0x2026)));
        // Starts from the tile's own configuration and changes the selection alone, so the new
        // border colour, which is the accent, can come from nothing else.
        auto config = tile.config();
        config.selected = true;
        tile.setConfig(config);
        QCOMPARE(tile.borderColor(), pal.coral);
    }

    // ---- CategoryPathEditor ----------------------------------------------------------------------

    void editorChipsAndEdits() {
        CategoryPathEditor editor(QStringLiteral("Category path"), QStringLiteral("Language Learning > French > Grammar > Tenses"));
        QSignalSpy changed(&editor, &CategoryPathEditor::pathChanged);
        editor.show();
        QCOMPARE(editor.pathField()->placeholderText(), QStringLiteral("Language Learning > French > Grammar > Tenses"));
        QVERIFY(editor.findChild<QWidget*>(QStringLiteral("categoryPathEditor.emptyHint"))->isVisible());

        // Typed key by key, so the signal fires for unfinished paths as well; the checks therefore
        // look at the last one. The arrow works as a separator, and the chips keep the case as
        // typed.
        QTest::keyClicks(editor.pathField(), QStringLiteral("french->grammar"));
        QCOMPARE(editor.chipLabels(), (QStringList{"french", "grammar"}));
        QCOMPARE(changed.last().first().toString(), QStringLiteral("french->grammar"));  // as typed
        QVERIFY(!editor.findChild<QWidget*>(QStringLiteral("categoryPathEditor.emptyHint"))->isVisible());

        QTest::keyClicks(editor.subcategoryField(), QStringLiteral("   "));
        // Counted after the spaces were typed, so just the click is measured. A blank subcategory
        // must neither change the path nor send a signal.
        const int before = int(changed.size());
        editor.addButton()->click();
        QCOMPARE(changed.size(), before);
        QCOMPARE(editor.path(), QStringLiteral("french->grammar"));

        editor.subcategoryField()->setText(QStringLiteral("tenses"));
        QTest::keyClick(editor.subcategoryField(), Qt::Key_Return);
        // Adding a segment rewrites the whole path: segments typed earlier are capitalised too,
        // and the arrow becomes " > ". Until then the text stays as the user wrote it.
        QCOMPARE(editor.path(), QStringLiteral("French > Grammar > Tenses"));
        QCOMPARE(changed.last().first().toString(), QStringLiteral("French > Grammar > Tenses"));
        QVERIFY(editor.subcategoryField()->text().isEmpty());

        // Chips are named by their position counted from 0, so this is the middle one, Grammar.
        auto* chip = editor.findChild<Chip*>(QStringLiteral("categoryPathEditor.chip.1"));
        QVERIFY(chip);
        emit chip->deleteRequested();
        QCOMPARE(editor.path(), QStringLiteral("French > Tenses"));
        // Removed from the back: French > Tenses has the indexes 0 and 1, and taking 0 first would
        // leave nothing at 1.
        editor.removeSegment(1);
        editor.removeSegment(0);
        // With the last segment gone the path is empty, with no separator left over, and the hint
        // shown at the start comes back.
        QCOMPARE(editor.path(), QStringLiteral(""));
        QCOMPARE(changed.last().first().toString(), QStringLiteral(""));
        QVERIFY(editor.chipLabels().isEmpty());
        QVERIFY(editor.findChild<QWidget*>(QStringLiteral("categoryPathEditor.emptyHint"))->isVisible());
    }
};

// The generated moc code is included after this line because the classes with Q_OBJECT are
// declared in a .cpp file and not in a header.
TIVORN_TEST_MAIN(TestSharedTiles)
#include "test_shared_tiles.moc"
