#include "theme/app_theme.h"
#include "theme/typefaces.h"
#include "uikit/animation_controller.h"
#include "uikit/motion.h"
#include "widgets/animated_entry.h"
#include "widgets/backdrop.h"
#include "widgets/deck_preview_effects.h"
#include "widgets/logo_mark.h"
#include "widgets/shimmer.h"

#include <QFile>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include "test_main.h"
#include <QVBoxLayout>

#include <cmath>
#include <functional>
#include <tuple>

namespace {

int channelDistance(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
}

QWidget* fixedBlock(int h) {
    auto* w = new QWidget;
    w->setFixedHeight(h);
    return w;
}

// A block of one colour that counts its paints.
class PaintCountingBlock final : public QWidget {
public:
    explicit PaintCountingBlock(int h) { setFixedHeight(h); }
    QColor colour = QColor(200, 40, 40);
    int paints = 0;

protected:
    void paintEvent(QPaintEvent*) override {
        ++paints;
        QPainter(this).fillRect(rect(), colour);
    }
};

// A block that paints only small marks, transparent elsewhere.
class MarkedBlock final : public QWidget {
public:
    MarkedBlock(int h, QList<QRect> marks) : m_marks(std::move(marks)) { setFixedHeight(h); }
    static constexpr QRgb kMark = qRgb(20, 60, 200);

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        for (const QRect& r : m_marks) p.fillRect(r, QColor(kMark));
    }

private:
    QList<QRect> m_marks;
};

// A 100 px block under an entrance on a 300 by 200 window, the rest of the window its background.
struct FadingBlock {
    AnimationController controller{1000};
    QWidget screen;
    PaintCountingBlock* block = new PaintCountingBlock(100);
    AnimatedEntry* entry = new AnimatedEntry(&controller, 0.0, 1.0, block);

    FadingBlock() {
        auto* layout = new QVBoxLayout(&screen);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(entry);
        layout->addStretch(1);
        screen.resize(300, 200);
        screen.show();
    }
    auto parts() { return std::tie(controller, screen, block, entry); }
};

// Makes a widget with a running loop inside `parent`; answers the widget and its loop.
using LoopMaker = std::function<std::pair<QWidget*, AnimationController*>(QWidget*)>;

}  // namespace

Q_DECLARE_METATYPE(LoopMaker)

class TestSharedComponents final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { Motion::setReducedOverride(true); }

    // ----------------------------------------------------------------------------------------------
    // AnimatedEntry

    void entryProgress_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("expected");
        QTest::addRow("before the start") << 0.0 << 0.0;
        QTest::addRow("half way, eased out") << 0.15 << 1 - std::pow(0.5, 3);
        QTest::addRow("at the end") << 0.3 << 1.0;
        QTest::addRow("after the end") << 0.9 << 1.0;
    }
    void entryProgress() {
        QFETCH(double, value);
        QFETCH(double, expected);
        QVERIFY(std::abs(AnimatedEntry::progress(value, 0.0, 0.3) - expected) < 1e-3);
    }

    void entryFadesAndSlidesIntoPlace() {
        AnimationController controller(900);
        QWidget screen;
        auto* layout = new QVBoxLayout(&screen);
        auto* entry = new AnimatedEntry(&controller, 0.0, 0.3, fixedBlock(100));
        layout->addWidget(entry);
        screen.resize(300, 200);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(entry->child()->graphicsEffect());
        QVERIFY(effect);
        // Before the controller starts: invisible and 8% of its height lower.
        QCOMPARE(effect->opacity(), 0.0);
        QCOMPARE(entry->child()->y(), 8);
        QCOMPARE(entry->offset(), QPoint(0, 8));
        controller.setValue(0.15);
        QVERIFY(effect->opacity() > 0.5 && effect->opacity() < 1.0);
        QCOMPARE(entry->child()->y(), int(std::lround(8 * std::pow(0.5, 3))));
        controller.setValue(0.31);
        QCOMPARE(entry->opacity(), 1.0);
        QCOMPARE(entry->child()->y(), 0);
        QVERIFY(!effect->isEnabled());
        // The block takes its child's size in layouts.
        QCOMPARE(entry->height(), 100);
    }

    // Mid-fade the entry paints its child as faded as an opacity effect does, from a picture of the
    // child kept between its frames: the entry's next frames do not render the child again, a
    // change inside the child shows once the picture has aged, and the fully shown child paints
    // itself.
    void entryFadesFromAKeptPicture() {
        AnimatedEntry::setPictureMaxAgeOverride(60'000);
        FadingBlock f;
        QVERIFY(QTest::qWaitForWindowExposed(&f.screen));
        auto [controller, screen, block, entry] = f.parts();
        const QRgb background = screen.grab().toImage().pixel(150, 190);
        const auto faded = [&](const QColor& c) {
            const double o = entry->opacity();
            return qRgb(int(std::lround(o * c.red() + (1 - o) * qRed(background))),
                        int(std::lround(o * c.green() + (1 - o) * qGreen(background))),
                        int(std::lround(o * c.blue() + (1 - o) * qBlue(background))));
        };
        controller.setValue(0.2);
        screen.repaint();
        const int first = block->paints;
        QVERIFY(first >= 1);
        controller.setValue(0.3);
        screen.repaint();
        controller.setValue(0.35);
        screen.repaint();
        QCOMPARE(block->paints, first);
        QVERIFY(entry->opacity() > 0.2 && entry->opacity() < 1.0);
        const int mid = 50 + entry->offset().y();
        QVERIFY2(channelDistance(screen.grab().toImage().pixel(150, mid), faded(block->colour)) <= 6,
                 qPrintable(QColor(screen.grab().toImage().pixel(150, mid)).name()));
        block->colour = QColor(30, 90, 220);
        block->update();
        AnimatedEntry::setPictureMaxAgeOverride(0);
        QTest::qWait(2);
        screen.repaint();
        QVERIFY(block->paints > first);
        QVERIFY(channelDistance(screen.grab().toImage().pixel(150, mid), faded(block->colour)) <= 6);
        controller.setValue(1.0);
        QVERIFY(!block->graphicsEffect()->isEnabled());
        QVERIFY(channelDistance(screen.grab().toImage().pixel(150, 50), qRgb(30, 90, 220)) <= 2);
        AnimatedEntry::setPictureMaxAgeOverride(std::nullopt);
    }

    // A picture taken again holds only what the child paints now (it is taken into the last one's
    // memory): a part the child stopped painting shows what lies beneath, not the picture before.
    void entryRetakenPictureKeepsNothingOfTheLast() {
        AnimatedEntry::setPictureMaxAgeOverride(60'000);
        FadingBlock f;
        QVERIFY(QTest::qWaitForWindowExposed(&f.screen));
        auto [controller, screen, block, entry] = f.parts();
        const QRgb background = screen.grab().toImage().pixel(150, 190);
        controller.setValue(0.3);
        screen.repaint();
        const int first = block->paints;
        const int mid = 50 + entry->offset().y();
        QVERIFY(channelDistance(screen.grab().toImage().pixel(150, mid), background) > 20);
        block->colour = Qt::transparent;
        block->update();
        AnimatedEntry::setPictureMaxAgeOverride(0);
        QTest::qWait(2);
        screen.repaint();
        QVERIFY(block->paints > first);
        QVERIFY2(channelDistance(screen.grab().toImage().pixel(150, mid), background) <= 2,
                 qPrintable(QColor(screen.grab().toImage().pixel(150, mid)).name()));
        AnimatedEntry::setPictureMaxAgeOverride(std::nullopt);
    }

    // A kept picture covers only the part of the child that was shown when it was taken: once more
    // of the child comes into view (the window grows, the child keeps its size) the fade takes it
    // again, however young it is, and the newly shown part is painted faded rather than left out.
    void entryRetakesItsPictureWhenMoreOfTheChildShows() {
        AnimatedEntry::setPictureMaxAgeOverride(60'000);
        AnimationController controller(1000);
        QWidget screen;
        auto* layout = new QVBoxLayout(&screen);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSizeConstraint(QLayout::SetNoConstraint);
        auto* block = new PaintCountingBlock(400);
        auto* entry = new AnimatedEntry(&controller, 0.0, 1.0, block);
        layout->addWidget(entry, 0, Qt::AlignTop);
        screen.resize(300, 150);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        controller.setValue(0.3);
        screen.repaint();
        const int first = block->paints;
        QVERIFY(first >= 1);
        const QSize childSize = block->size();
        screen.resize(300, 420);
        QCoreApplication::processEvents();
        QCOMPARE(block->size(), childSize);
        const double o = entry->opacity();
        QVERIFY(o > 0.2 && o < 1.0);
        const QImage shot = screen.grab().toImage();
        const QRgb background = shot.pixel(150, 419);
        const QColor c = block->colour;
        const QRgb faded = qRgb(int(std::lround(o * c.red() + (1 - o) * qRed(background))),
                                int(std::lround(o * c.green() + (1 - o) * qGreen(background))),
                                int(std::lround(o * c.blue() + (1 - o) * qBlue(background))));
        // Far below what the window showed at first, still above the block's (slid) end.
        const int low = 330;
        QVERIFY(low < entry->offset().y() + 400 - 4);
        QVERIFY(block->paints > first);
        QVERIFY2(channelDistance(shot.pixel(150, low), faded) <= 6, qPrintable(QColor(shot.pixel(150, low)).name()));
        AnimatedEntry::setPictureMaxAgeOverride(std::nullopt);
    }

    // Mid-fade the picture is blended only where the child painted: a mark anywhere (a corner of
    // the child, either side of a tile's edge, its last column) shows faded, a child that paints in
    // many scattered places shows whole, and the child's empty parts show the window beneath.
    void entryFadeShowsEveryMarkOfASparseChild_data() {
        QTest::addColumn<QSize>("window");
        QTest::addColumn<QList<QRect>>("marks");
        QTest::addColumn<QPoint>("empty");  // a place the child leaves empty
        const QSize small(300, 200);
        QTest::addRow("first pixel") << small << QList<QRect>{QRect(0, 0, 1, 1)} << QPoint(200, 80);
        QTest::addRow("a tile's last column") << small << QList<QRect>{QRect(31, 40, 1, 1)} << QPoint(200, 80);
        QTest::addRow("the next tile's first") << small << QList<QRect>{QRect(32, 40, 1, 1)} << QPoint(200, 80);
        QTest::addRow("a tile's last row") << small << QList<QRect>{QRect(150, 63, 1, 1)} << QPoint(100, 80);
        // (The child's lowest rows are below its entry, which cuts them, while it slides.)
        QTest::addRow("last column") << small << QList<QRect>{QRect(299, 110, 1, 1)} << QPoint(100, 80);
        QTest::addRow("a thin line across tiles") << small << QList<QRect>{QRect(10, 95, 280, 1)} << QPoint(150, 30);
        // A dot in every other tile of a checkerboard: many more pieces than one at a time would pay.
        QList<QRect> dots;
        for (int y = 0; y < 256; y += 32) {
            for (int x = (y / 32) % 2 * 32; x < 640; x += 64) dots << QRect(x + 7, y + 5, 1, 1);
        }
        QTest::addRow("scattered over many tiles") << QSize(640, 440) << dots << QPoint(48, 16);
    }
    void entryFadeShowsEveryMarkOfASparseChild() {
        QFETCH(QSize, window);
        QFETCH(QList<QRect>, marks);
        QFETCH(QPoint, empty);
        AnimatedEntry::setPictureMaxAgeOverride(60'000);
        AnimationController controller(1000);
        QWidget screen;
        screen.setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(&screen);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* entry = new AnimatedEntry(&controller, 0.0, 1.0, new MarkedBlock(window.height() * 3 / 5, marks));
        layout->addWidget(entry);
        layout->addStretch(1);
        screen.resize(window);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        const QRgb background = screen.grab().toImage().pixel(window.width() / 2, window.height() - 10);
        controller.setValue(0.25);
        screen.repaint();
        const double o = entry->opacity();
        QVERIFY(o > 0.2 && o < 1.0);
        const QImage shot = screen.grab().toImage();
        const QRgb faded = qRgb(int(std::lround(o * qRed(MarkedBlock::kMark) + (1 - o) * qRed(background))),
                                int(std::lround(o * qGreen(MarkedBlock::kMark) + (1 - o) * qGreen(background))),
                                int(std::lround(o * qBlue(MarkedBlock::kMark) + (1 - o) * qBlue(background))));
        for (const QRect& mark : marks) {
            const QPoint at = mark.bottomRight() + entry->child()->pos();
            QVERIFY2(channelDistance(shot.pixel(at), faded) <= 6,
                     qPrintable(QStringLiteral("%1 at %2,%3").arg(QColor(shot.pixel(at)).name()).arg(at.x()).arg(at.y())));
        }
        QCOMPARE(shot.pixel(empty + entry->child()->pos()), background);
        AnimatedEntry::setPictureMaxAgeOverride(std::nullopt);
    }

    // A step of the controller that changes neither the opacity a frame shows (the painter's 256
    // steps) nor the child's place in whole pixels paints nothing; one that moves the child by a
    // pixel, at the same opacity, moves it; the curve's last steps, fully opaque and in place, end
    // the fade, and a step back starts it again.
    void entrySkipsStepsThatShowNothingNew() {
        AnimationController controller(1000);
        QWidget screen;
        auto* layout = new QVBoxLayout(&screen);
        layout->setContentsMargins(0, 0, 0, 0);
        // Tall enough that its slide passes whole pixels more often than its opacity passes steps.
        auto* block = new PaintCountingBlock(6000);
        auto* entry = new AnimatedEntry(&controller, 0.0, 1.0, block);
        layout->addWidget(entry, 0, Qt::AlignTop);
        layout->setSizeConstraint(QLayout::SetNoConstraint);
        screen.resize(300, 200);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        int paints = 0;
        struct Counter : QObject {
            int* n;
            explicit Counter(int* count) : n(count) {}
            bool eventFilter(QObject*, QEvent* e) override {
                if (e->type() == QEvent::Paint) ++*n;
                return false;
            }
        } counter(&paints);
        screen.installEventFilter(&counter);
        const auto level = [&] { return int(std::lround(entry->opacity() * 256)); };
        const auto settle = [] {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        };
        // Two values near the end a hair apart: same step, same place.
        controller.setValue(0.80);
        settle();
        const int y = block->y();
        const int shownLevel = level();
        int quiet = 0;
        for (double v = 0.80; v < 0.81; v += 0.0001) {
            paints = 0;
            controller.setValue(v);
            if (level() != shownLevel || entry->offset().y() != y) break;
            settle();
            QCOMPARE(paints, 0);
            QCOMPARE(block->y(), y);
            ++quiet;
        }
        QVERIFY(quiet >= 2);
        // Throughout, the frame shows the opacity step and the whole pixel of the slide reached.
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(block->graphicsEffect());
        for (double w = 0.30; w < 0.97; w += 0.001) {
            controller.setValue(w);
            QCOMPARE(block->y(), entry->offset().y());
            if (effect->isEnabled()) QCOMPARE(int(std::lround(effect->opacity() * 256)), level());
        }
        // Fully opaque and in place before the curve's end: shown whole, the effect off.
        double end = 0.97;
        while (end < 1.0 && !(level() >= 256 && entry->offset().isNull())) controller.setValue(end += 0.001);
        QVERIFY(end < 1.0);
        QVERIFY(!block->graphicsEffect()->isEnabled());
        QCOMPARE(block->y(), 0);
        // Back again: fading and displaced once more.
        controller.setValue(0.5);
        QVERIFY(block->graphicsEffect()->isEnabled());
        QCOMPARE(block->y(), entry->offset().y());
        QVERIFY(block->y() > 0);
    }

    void entriesStaggerOnOneController() {
        AnimationController controller(1000);
        QList<AnimatedEntry*> entries;
        for (int i = 0; i < 3; ++i) {
            const double start = i * 0.02;
            entries.append(new AnimatedEntry(&controller, start, start + 0.32, fixedBlock(40)));
        }
        controller.setValue(0.02);
        QVERIFY(entries[0]->opacity() > 0);
        QCOMPARE(entries[1]->opacity(), 0.0);
        QCOMPARE(entries[2]->opacity(), 0.0);
        controller.setValue(0.33);
        QCOMPARE(entries[0]->opacity(), 1.0);
        QVERIFY(entries[2]->opacity() < 1.0);
        controller.setValue(1.0);
        for (auto* e : entries) QCOMPARE(e->opacity(), 1.0);
        qDeleteAll(entries);
    }

    void controllerForwardWithReducedMotionJumpsToTheEnd() {
        AnimationController controller(900);
        controller.forward();
        QCOMPARE(controller.value(), 1.0);
        QVERIFY(!controller.isAnimating());
    }

    // ----------------------------------------------------------------------------------------------
    // Shimmer

    void highlightSweepsRightToLeft() {
        QCOMPARE(Shimmer::highlightCenter(0.0), 1.0);
        QCOMPARE(Shimmer::highlightCenter(0.5), 0.0);
        QCOMPARE(Shimmer::highlightCenter(1.0), -1.0);
        QCOMPARE(Shimmer::highlightCenter(0.25), 0.5);
    }

    void shimmerFramePaintsOnlyOverTheChild() {
        const QColor base(200, 200, 200);
        const QColor highlight(255, 255, 255);
        QWidget parent;
        auto* box = new ShimmerBox(200, 40, CornerRadii::all(12), base, highlight, &parent);
        box->resize(200, 40);
        parent.resize(200, 40);
        const QImage centred = box->frame(0.5);
        const int y = 20;
        // Highlight in the middle at v = 0.5, base colour near the ends.
        QVERIFY(channelDistance(centred.pixel(100, y), highlight.rgb()) < 12);
        QVERIFY(channelDistance(centred.pixel(10, y), base.rgb()) < 12);
        QVERIFY(channelDistance(centred.pixel(190, y), base.rgb()) < 12);
        // At v = 0 the highlight sits at the right edge.
        const QImage start = box->frame(0.0);
        QVERIFY(channelDistance(start.pixel(199, y), highlight.rgb()) < 12);
        QVERIFY(channelDistance(start.pixel(100, y), base.rgb()) < 12);
        // Source-atop: the rounded corner outside the box stays clear.
        QCOMPARE(qAlpha(centred.pixel(0, 0)), 0);
    }

    void shimmerBoxSizes() {
        QWidget parent;
        auto* column = new QVBoxLayout(&parent);
        column->setContentsMargins(0, 0, 0, 0);
        auto* fullWidth = new ShimmerBox(std::nullopt, 20, CornerRadii::all(6), Qt::gray, Qt::white);
        auto* fixed = new ShimmerBox(120, 20, CornerRadii::all(6), Qt::gray, Qt::white);
        auto* fullHeight = new ShimmerBox(50, std::nullopt, CornerRadii::all(6), Qt::gray, Qt::white);
        column->addWidget(fullWidth);
        column->addWidget(fixed);
        column->addWidget(fullHeight);
        parent.resize(400, 300);
        parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&parent));
        QCOMPARE(fullWidth->width(), 400);
        QCOMPARE(fixed->size(), QSize(120, 20));
        QCOMPARE(fullHeight->width(), 50);
        QCOMPARE(fullHeight->height(), 300 - 20 - 20 - 2 * column->spacing());
        QCOMPARE(fullWidth->period(), 1400);
        // Each placeholder runs its own sweep while shown, and stops when hidden.
        QVERIFY(fullWidth->controller() != fixed->controller());
        QVERIFY(fullWidth->controller()->isAnimating());
        parent.hide();
        QVERIFY(!fullWidth->controller()->isAnimating());
    }

    // A loop that draws on one widget runs only while some of the widget can be seen: scrolled
    // out of its viewport it stops at its next tick (a placeholder whose picture never comes then
    // costs nothing), hidden it stops at once, and back in view it goes on.
    void loopsRunOnlyInSight_data() {
        using Make = LoopMaker;
        QTest::addColumn<Make>("make");
        QTest::addRow("shimmer") << Make([](QWidget* parent) {
            auto* box = new ShimmerBox(200, 40, CornerRadii::all(12), Qt::gray, Qt::white, parent);
            return std::pair<QWidget*, AnimationController*>(box, box->controller());
        });
        QTest::addRow("deck art glow") << Make([](QWidget* parent) {
            auto* art = new DeckPreviewEffect(DeckPreviewEffectStyle::glowShimmer, QLinearGradient(0, 0, 1, 1), nullptr, 12, parent);
            art->setFixedSize(200, 120);
            return std::pair<QWidget*, AnimationController*>(art, art->findChild<AnimationController*>());
        });
    }
    void loopsRunOnlyInSight() {
        QFETCH(LoopMaker, make);
        QScrollArea area;
        area.resize(320, 240);
        auto* body = new QWidget;
        body->setFixedSize(300, 3000);
        const auto [widget, loop] = make(body);
        QVERIFY(loop);
        widget->move(10, 10);
        area.setWidget(body);
        area.show();
        QVERIFY(QTest::qWaitForWindowExposed(&area));
        QTRY_VERIFY(loop->isAnimating());

        area.verticalScrollBar()->setValue(2000);
        QTRY_VERIFY(!loop->isAnimating());
        QVERIFY(loop->isPausedOutOfSight());
        area.verticalScrollBar()->setValue(0);
        QTRY_VERIFY(loop->isAnimating());

        widget->hide();
        QVERIFY(!loop->isAnimating());
        widget->show();
        QTRY_VERIFY(loop->isAnimating());
    }

    void shimmerPaletteColours() {
        QWidget parent;
        auto* box = ShimmerBox::withPaletteColors(10, 10, CornerRadii::all(2), &parent);
        const auto p = AppPaletteContext::palette(&parent);
        QCOMPARE(box->baseColor(), AppPalette::withOpacity(p.line, 0.7));
        QCOMPARE(box->highlightColor(), AppPalette::withOpacity(p.surface, 0.9));
    }

    // ----------------------------------------------------------------------------------------------
    // Backdrop and logo

    void backdropBlobsSitWhereTheLookNeedsThem() {
        const auto p = AppPalette::light();
        const auto blobs = AppBackdrop::blobs(QSize(1000, 800), p);
        QCOMPARE(blobs.size(), 3);
        QCOMPARE(blobs[0].blob.color, p.teal);
        QCOMPARE(blobs[0].rect, QRectF(1000 + 80 - 260, -120, 260, 260));
        QCOMPARE(blobs[1].blob.color, p.coral);
        QCOMPARE(blobs[1].rect, QRectF(-60, 800 + 140 - 300, 300, 300));
        QCOMPARE(blobs[2].blob.color, p.gold);
        QCOMPARE(blobs[2].rect, QRectF(80, 240, 180, 180));
    }

    void backdropWashRunsFromCanvasToLine() {
        const auto p = AppPalette::dark();
        QImage img(1000, 800, QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&img);
        AppBackdrop::paint(painter, img.rect(), p);
        painter.end();
        // Corners away from the blobs show the wash's two ends.
        QVERIFY(channelDistance(img.pixel(0, 0), p.canvas.rgb()) < 10);
        QVERIFY(channelDistance(img.pixel(999, 799), p.line.rgb()) < 10);
        // Inside the gold blob the gold tint shows.
        const QRgb gold = img.pixel(170, 330);
        QVERIFY(qRed(gold) > qBlue(gold) + 10);
    }

    // A blob's disc is filled to its rim: its edge is a step in colour, not a fade into the glow
    // around it.
    void backdropBlobIsFilledToItsRim() {
        const BackdropBlob blob{260, AppPalette::light().teal};
        QImage img(600, 600, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::white);
        QPainter painter(&img);
        blob.paint(painter, QPointF(170, 170));
        painter.end();
        // Along the horizontal through the centre (300, 300), radius 130: just inside and just
        // outside the rim.
        const QRgb inside = img.pixel(300 + 124, 300);
        const QRgb outside = img.pixel(300 + 136, 300);
        QVERIFY2(qRed(outside) - qRed(inside) > 25,
                 qPrintable(QStringLiteral("red inside %1, outside %2").arg(qRed(inside)).arg(qRed(outside))));
    }

    // Backdrops of one size and palette share one picture of it: each backdrop shows the one of
    // its own size and palette, also when another size or palette was painted in between, and the
    // two last painted are kept for the next backdrop that shows one of them (a page made again, a
    // page's own backdrop over the shell's, the theme switched back).
    void backdropShowsItsOwnSizeAndPalette() {
        QWidget host;
        host.resize(760, 320);
        const auto made = [&](QSize size, bool dark) {
            auto* backdrop = new AppBackdrop(&host);
            backdrop->resize(size);
            if (dark) AppPaletteContext::setPalette(backdrop, AppPalette::dark());
            return backdrop;
        };
        const auto check = [](AppBackdrop* backdrop, bool dark) {
            QImage want(backdrop->size(), QImage::Format_ARGB32_Premultiplied);
            QPainter painter(&want);
            AppBackdrop::paint(painter, want.rect(), dark ? AppPalette::dark() : AppPalette::light());
            painter.end();
            const QImage got = backdrop->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
            if (got.size() != want.size()) return 999;
            int worst = 0;
            for (int y = 0; y < got.height(); y += 7)
                for (int x = 0; x < got.width(); x += 7) worst = std::max(worst, channelDistance(got.pixel(x, y), want.pixel(x, y)));
            return worst;
        };
        const QSize wide(400, 300);
        const QSize narrow(300, 200);
        struct Shown {
            QSize size;
            bool dark;
            bool painted;  // a picture painted for it, none kept
        };
        const QList<Shown> order{{wide, false, true},  {narrow, false, true}, {wide, true, true},   {wide, false, true},
                                 {wide, true, false},  {narrow, false, true}, {narrow, false, false}, {wide, true, false}};
        for (const Shown& s : order) {
            const int before = AppBackdrop::picturesPainted();
            AppBackdrop* backdrop = made(s.size, s.dark);
            const int worst = check(backdrop, s.dark);
            QVERIFY2(worst <= 3, qPrintable(QStringLiteral("%1x%2 %3: %4").arg(s.size.width()).arg(s.size.height()).arg(s.dark ? "dark" : "light").arg(worst)));
            QCOMPARE(AppBackdrop::picturesPainted() - before, s.painted ? 1 : 0);
        }
    }

    void logoMark() {
        LogoMark logo;
        QCOMPARE(logo.size(), QSize(42, 42));
        QVERIFY(logo.hasImage());
    }

    // The mark's kept shadow looks as a drop shadow effect drawing it afresh does, around and
    // below the mark.
    void logoShadowKeptLooksTheSame() {
        QWidget screen;
        screen.resize(120, 120);
        auto* logo = new LogoMark(&screen);
        logo->move(39, 30);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        const QImage kept = screen.grab().toImage();
        const QImage keptAgain = screen.grab().toImage();
        auto* kept_effect = qobject_cast<QGraphicsDropShadowEffect*>(logo->graphicsEffect());
        QVERIFY(kept_effect);
        auto* plain = new QGraphicsDropShadowEffect;
        plain->setColor(kept_effect->color());
        plain->setOffset(kept_effect->offset());
        plain->setBlurRadius(kept_effect->blurRadius());
        logo->setGraphicsEffect(plain);
        const QImage fresh = screen.grab().toImage();
        QCOMPARE(kept.size(), fresh.size());
        int worst = 0;
        for (int y = 0; y < fresh.height(); ++y) {
            for (int x = 0; x < fresh.width(); ++x) worst = std::max(worst, channelDistance(kept.pixel(x, y), fresh.pixel(x, y)));
        }
        QVERIFY2(worst <= 3, qPrintable(QString::number(worst)));
        QCOMPARE(keptAgain, kept);
        // The shadow is there: below the mark the screen is darker than beside it.
        QVERIFY(qRed(fresh.pixel(60, 76)) < qRed(fresh.pixel(5, 76)));
    }

    void packagedTypefacesLoad() {
        Typefaces::ensureLoaded();
        for (auto face : {Typeface::SpaceGrotesk, Typeface::Fraunces, Typeface::NotoSans}) {
            QVERIFY2(Typefaces::isAvailable(face), qPrintable(Typefaces::logicalName(face)));
        }
        QCOMPARE(Typefaces::family(Typeface::SpaceGrotesk), QStringLiteral("Space Grotesk"));
        QCOMPARE(AppTheme::light().text().displayLarge.font().family(), QStringLiteral("Fraunces"));
        QVERIFY(QFile::exists(QStringLiteral(":/assets/fonts/NotoSans-Regular.ttf")));
        QVERIFY(QFile::exists(QStringLiteral(":/assets/fonts/NotoSans-Bold.ttf")));
    }
};

TIVORN_TEST_MAIN(TestSharedComponents)
#include "test_shared_components.moc"
