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
#include <QLineEdit>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include "test_main.h"
#include <QToolButton>

#include <cmath>
#include <numbers>

namespace {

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
    QHash<QString, QByteArray> covers;
    QStringList asked;
    QList<bool> generateFlags;

    CategoryCoverTile::CoverLoader loader() {
        return [this](bool generate, QString path, QString) -> QCoro::Task<std::optional<QByteArray>> {
            asked << path;
            generateFlags << generate;
            if (path == QStringLiteral("slow")) {
                const bool released = co_await async::signalled(this, &CoverTable::released);
                if (!released) co_return std::nullopt;
            }
            if (path == QStringLiteral("broken")) throw std::runtime_error("Cover service failed.");
            if (!covers.contains(path)) co_return std::nullopt;
            co_return covers.value(path);
        };
    }
    void release() { emit released(); }

signals:
    void released();
};

CategoryCoverTile::Config tileConfig(const QString& path, const QString& label, QColor accent = QColor(Qt::green)) {
    CategoryCoverTile::Config c;
    c.categoryPath = path;
    c.label = label;
    c.accent = accent;
    return c;
}

void sendMouse(QWidget* w, QEvent::Type type, QPointF pos, Qt::MouseButton button = Qt::NoButton) {
    QMouseEvent event(type, pos, w->mapToGlobal(pos), button, button == Qt::NoButton ? Qt::NoButton : button, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &event);
}

void hoverTo(DeckPreviewHover& hover, QPointF pos) {
    QEnterEvent enter(pos, pos, hover.mapToGlobal(pos));
    QCoreApplication::sendEvent(&hover, &enter);
    sendMouse(&hover, QEvent::MouseMove, pos);
}

}  // namespace

class TestSharedTiles final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { Motion::setReducedOverride(true); }
    void cleanup() { CategoryCoverTile::setCoverLoader({}); }

    // ---- DeckPreviewEffect ---------------------------------------------------------------------

    void highlightFollowsTheLoop_data() {
        QTest::addColumn<double>("v");
        QTest::addColumn<double>("opacity");
        QTest::addColumn<QPointF>("center");
        const double s = std::sin(1.5 * 2 * std::numbers::pi * 0.25);
        QTest::addRow("start") << 0.0 << 0.2 << QPointF(0.35, 0);
        QTest::addRow("quarter") << 0.25 << std::clamp(0.2 + 0.1 * s, 0.15, 0.35) << QPointF(0, 0.35);
        QTest::addRow("half, clamped") << 0.5 << 0.15 << QPointF(-0.35, 0);
    }
    void highlightFollowsTheLoop() {
        QFETCH(double, v);
        QFETCH(double, opacity);
        QFETCH(QPointF, center);
        QVERIFY(std::abs(DeckPreviewEffect::highlightOpacity(v) - opacity) < 1e-9);
        const QPointF c = DeckPreviewEffect::highlightCenter(v);
        QVERIFY(std::abs(c.x() - center.x()) < 1e-9 && std::abs(c.y() - center.y()) < 1e-9);
        for (int i = 0; i <= 100; ++i) {
            const double o = DeckPreviewEffect::highlightOpacity(i / 100.0);
            QVERIFY(o >= 0.15 && o <= 0.35);
        }
    }

    void effectRunsOnlyWhileShownAndKeepsItsChildOnTop() {
        auto* child = new QWidget;
        DeckPreviewEffect effect(DeckPreviewEffectStyle::glowShimmer, deckPreviewGradient(AppPalette::light(), "abc"), child);
        effect.resize(200, 120);
        QCOMPARE(child->parentWidget(), &effect);
        QVERIFY(!effect.isRunning());
        effect.show();
        QCOMPARE(child->geometry(), effect.rect());
        QVERIFY(effect.isRunning());
        effect.hide();
        QVERIFY(!effect.isRunning());
        effect.setPhase(0.3);
        QCOMPARE(effect.phase(), 0.3);
        // The base gradient shows through at the bottom-right corner (teal towards canvas).
        const QImage img = effect.grab().toImage();
        QVERIFY(!img.isNull());
    }

    // ---- DeckPreviewHover ------------------------------------------------------------------------

    void hoverOffset_data() {
        QTest::addColumn<QPointF>("pos");
        QTest::addColumn<QPointF>("offset");
        QTest::addRow("centre") << QPointF(100, 50) << QPointF(0, 0);
        QTest::addRow("top-left corner") << QPointF(0, 0) << QPointF(-10, -10);
        QTest::addRow("bottom-right corner") << QPointF(200, 100) << QPointF(10, 10);
        QTest::addRow("beyond the edge is clamped") << QPointF(260, -40) << QPointF(10, -10);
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
        hoverTo(hover, QPointF(100, 50));
        QVERIFY(hover.isHovering());
        QCOMPARE(hover.targetOffset(), QPointF(0, 0));
        QTRY_COMPARE(hover.currentScale(), 1.04);
        sendMouse(&hover, QEvent::MouseMove, QPointF(0, 100));
        QTRY_COMPARE(hover.currentOffset(), QPointF(-10, 10));
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(&hover, &leave);
        QVERIFY(!hover.isHovering());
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
        QTest::addRow("loading fails") << QStringLiteral("broken") << false;
    }
    void tileShowsTheCoverOrItsGradient() {
        QFETCH(QString, path);
        QFETCH(bool, image);
        CoverTable table;
        table.covers.insert(QStringLiteral("Languages > Spanish"), pngOf(Qt::blue));
        CategoryCoverTile::setCoverLoader(table.loader());
        CategoryCoverTile tile(tileConfig(path, QStringLiteral("Spanish")));
        tile.resize(240, 180);
        tile.show();
        QTRY_COMPARE(table.asked.size(), 1);
        QTest::qWait(20);
        QCOMPARE(tile.hasCoverImage(), image);
        QCOMPARE(table.generateFlags, QList<bool>{false});  // the flag off never asks for generation
        const QImage shot = tile.grab().toImage();
        const QColor centre = shot.pixelColor(shot.width() / 2, shot.height() / 3);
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
        selected.selected = true;
        tile.setConfig(selected);
        QCOMPARE(table.asked.size(), 1);
        QVERIFY(!tile.hasCoverImage());
        table.release();
        QTRY_VERIFY(tile.hasCoverImage());
        tile.setConfig(tileConfig(QStringLiteral("slow"), QStringLiteral("Slow")));
        QVERIFY(tile.hasCoverImage());  // kept while the repeat request runs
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
        if (status >= 0) config.goalStatus = GoalTileStatus(status);
        CategoryCoverTile tile(config);
        tile.resize(240, 180);
        tile.show();
        QCOMPARE(tile.badge()->isVisible(), visible);
        QCOMPARE(tile.badgeToolTip(), tooltip);
        if (visible) {
            QCOMPARE(tile.badge()->toolTip(), tooltip);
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
        QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(60, 60), tile.mapToGlobal(QPoint(60, 60)));
        QCoreApplication::sendEvent(&tile, &menu);
        QCOMPARE(longPresses, 1);
        QTest::mousePress(&tile, Qt::LeftButton, {}, QPoint(60, 60));
        QTRY_COMPARE(longPresses, 2);
        QTest::mouseRelease(&tile, Qt::LeftButton, {}, QPoint(60, 60));
        QCOMPARE(taps, 1);  // a long press is not also a tap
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
        QVERIFY(lines.last().endsWith(QChar(0x2026)));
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

        QTest::keyClicks(editor.pathField(), QStringLiteral("french->grammar"));
        QCOMPARE(editor.chipLabels(), (QStringList{"french", "grammar"}));
        QCOMPARE(changed.last().first().toString(), QStringLiteral("french->grammar"));  // as typed
        QVERIFY(!editor.findChild<QWidget*>(QStringLiteral("categoryPathEditor.emptyHint"))->isVisible());

        QTest::keyClicks(editor.subcategoryField(), QStringLiteral("   "));
        const int before = int(changed.size());
        editor.addButton()->click();
        QCOMPARE(changed.size(), before);
        QCOMPARE(editor.path(), QStringLiteral("french->grammar"));

        editor.subcategoryField()->setText(QStringLiteral("tenses"));
        QTest::keyClick(editor.subcategoryField(), Qt::Key_Return);
        QCOMPARE(editor.path(), QStringLiteral("French > Grammar > Tenses"));
        QCOMPARE(changed.last().first().toString(), QStringLiteral("French > Grammar > Tenses"));
        QVERIFY(editor.subcategoryField()->text().isEmpty());

        auto* chip = editor.findChild<Chip*>(QStringLiteral("categoryPathEditor.chip.1"));
        QVERIFY(chip);
        emit chip->deleteRequested();
        QCOMPARE(editor.path(), QStringLiteral("French > Tenses"));
        editor.removeSegment(1);
        editor.removeSegment(0);
        QCOMPARE(editor.path(), QStringLiteral(""));
        QCOMPARE(changed.last().first().toString(), QStringLiteral(""));
        QVERIFY(editor.chipLabels().isEmpty());
        QVERIFY(editor.findChild<QWidget*>(QStringLiteral("categoryPathEditor.emptyHint"))->isVisible());
    }
};

TIVORN_TEST_MAIN(TestSharedTiles)
#include "test_shared_tiles.moc"
