/*
 * Paints a category as a rounded picture tile with a label chip and an optional goal badge, and
 * turns mouse input into the callbacks of its Config. setConfig() is the way in for new data: it
 * drops an image of another category, updates the badge and starts a cover request through the
 * process-wide loader. That request is a coroutine that may finish after the tile has moved on or
 * been destroyed, so it checks both before it stores the image and repaints. Presses run a timer
 * that separates a tap from a long press, with the flags for it kept in State.
 */
#include "widgets/category_cover_tile.h"

#include "platform/async.h"
#include "theme/app_theme.h"
#include "uikit/clamped_label.h"
#include "uikit/icons.h"
#include "uikit/ink_ripple.h"
#include "uikit/shadow.h"
#include "uikit/surface_shadow.h"

#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolButton>
#include <QVariantAnimation>

namespace {

constexpr int kChipInsetX = 10;
constexpr int kChipInsetBottom = 8;
constexpr int kChipPadX = 10;
constexpr int kChipPadY = 8;
// A 16-pixel icon with 6 pixels of padding on each side, 28 in all.
constexpr int kBadgeSize = 6 + 16 + 6;

// The static local is created on first use and shared by all tiles. Replacing the loader affects
// requests started afterwards; a tile that already exists turns to it at its next setConfig().
CategoryCoverTile::CoverLoader& loaderSlot() {
    static CategoryCoverTile::CoverLoader loader;
    return loader;
}

QFont labelFont() { return AppTheme::light().text().titleSmall.withWeight(700).font(); }

using clamped_text::wrapLines;

// The goal badge: a raised, nearly white rounded square with a plus, a spinner or a check.
class GoalBadge final : public QToolButton {
public:
    explicit GoalBadge(QWidget* parent) : QToolButton(parent), m_spin(new QVariantAnimation(this)) {
        setObjectName(QStringLiteral("categoryTile.badge"));
        setCursor(Qt::PointingHandCursor);
        setFixedSize(kBadgeSize + 4, kBadgeSize + 4);  // room for its shadow
        m_spin->setStartValue(0.0);
        m_spin->setEndValue(360.0);
        m_spin->setDuration(1000);
        m_spin->setLoopCount(-1);
        connect(m_spin, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    }

    // An empty status equals neither enum value, so it falls through to the plus icon.
    void setState(std::optional<GoalTileStatus> status, QColor accent) {
        m_status = status;
        m_accent = accent;
        Icons::setName(this, status == GoalTileStatus::loading ? QString()
                             : status == GoalTileStatus::ready ? QStringLiteral("check")
                                                               : QStringLiteral("add"));
        // The endless animation runs only while the badge is visible, to avoid repaints nobody
        // sees. A badge set to loading while hidden gets its spinner from showEvent(). start()
        // does nothing on a running animation, so a repeated config does not make the spinner
        // jump.
        if (status == GoalTileStatus::loading && isVisible()) m_spin->start();
        else m_spin->stop();
        update();
    }

protected:
    void showEvent(QShowEvent* event) override {
        QToolButton::showEvent(event);
        if (m_status == GoalTileStatus::loading) m_spin->start();
    }
    void hideEvent(QHideEvent* event) override {
        QToolButton::hideEvent(event);
        m_spin->stop();
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The offset of 2 and 1 leaves the 28-pixel box a margin for its shadow inside the
        // 32-pixel widget. updateBadge() subtracts the same offset when it places the badge.
        const QRectF box(2, 1, kBadgeSize, kBadgeSize);
        shadow::paintRounded(p, box, 12, BoxShadow{QColor(0, 0, 0, 50), QPointF(0, 1), 3, 0});
        p.setPen(Qt::NoPen);
        p.setBrush(AppPalette::withOpacity(Qt::white, 0.92));
        p.drawRoundedRect(box, 12, 12);
        if (m_status == GoalTileStatus::loading) {
            // A 14-pixel square around the centre, drawn in by 1 on each side because half of the
            // 2-pixel pen falls outside the arc's line.
            const QRectF arc = QRectF(0, 0, 14, 14).translated(box.center() - QPointF(7, 7)).adjusted(1, 1, -1, -1);
            p.setPen(QPen(m_accent, 2, Qt::SolidLine, Qt::RoundCap));
            p.setBrush(Qt::NoBrush);
            const double start = m_spin->currentValue().toDouble();
            // drawArc() counts in sixteenths of a degree, counter-clockwise, so the negated start
            // makes the spinner turn clockwise: at 90 degrees it passes -1440. The arc spans three
            // quarters of the circle.
            p.drawArc(arc, int(-start * 16), 270 * 16);
            return;
        }
        const QString icon = m_status == GoalTileStatus::ready ? QStringLiteral("check") : QStringLiteral("add");
        Icons::paint(p, QRectF(box.center() - QPointF(8, 8), QSizeF(16, 16)), icon, m_accent);
    }

private:
    std::optional<GoalTileStatus> m_status;
    QColor m_accent;
    QVariantAnimation* m_spin;
};

}  // namespace

class CategoryCoverTile::State {
public:
    // Pending cover requests hold a guard from this token and test it before they touch the tile.
    LifetimeToken lifetime;
    QTimer longPress;
    // Set by the timer and reset by the next press, so the release that ends a long press is not
    // also taken as a tap.
    bool longPressFired = false;
    bool pressed = false;  // a press that may still become a tap
    // The category whose cover is being asked for now; a repeat while it runs is not sent again.
    QString loading;
};

CategoryCoverTile::CategoryCoverTile(QWidget* parent) : CategoryCoverTile(Config{}, parent) {}

CategoryCoverTile::CategoryCoverTile(Config config, QWidget* parent)
    : QWidget(parent), m_badge(new GoalBadge(this)), m_ripple(new InkRipple(this)), m_state(std::make_unique<State>()) {
    setObjectName(QStringLiteral("categoryTile"));
    setAttribute(Qt::WA_NoSystemBackground);
    setCursor(Qt::PointingHandCursor);
    SurfaceShadow::markSurface(this);
    auto* cast = new SurfaceShadow(this);
    cast->setRadius(kRadius);
    // Given as a function, so the shadow's colour is read from the tile's palette at the time of
    // the call instead of being fixed at construction.
    cast->setShadow(std::function<BoxShadow()>([this] {
        return BoxShadow{AppPalette::withOpacity(AppPaletteContext::palette(this).shadow, 0.05), QPointF(0, 6), 12, 0};
    }));
    m_state->longPress.setSingleShot(true);
    m_state->longPress.setInterval(kLongPressMs);
    // Holding for 500 ms rules out the tap even when no onLongPress is set. The flags change
    // before the callback, so it already finds the press settled.
    connect(&m_state->longPress, &QTimer::timeout, this, [this] {
        m_state->longPressFired = true;
        m_state->pressed = false;
        if (m_config.onLongPress) m_config.onLongPress();
    });
    connect(m_badge, &QToolButton::clicked, this, [this] {
        // Once adding has started (or is done) the badge only shows how it went.
        if (!m_config.goalStatus && m_config.onGoalAction) m_config.onGoalAction();
    });
    setConfig(std::move(config));
}

// Ends the token first, so a cover request that resumes later returns without using the destroyed
// tile.
CategoryCoverTile::~CategoryCoverTile() { m_state->lifetime.end(); }

void CategoryCoverTile::setCoverLoader(CoverLoader loader) { loaderSlot() = std::move(loader); }

bool CategoryCoverTile::hasCoverLoader() { return bool(loaderSlot()); }

void CategoryCoverTile::setConfig(Config config) {
    m_config = std::move(config);
    setAccessibleName(m_config.label);
    // m_coverPath is empty until an image has been stored, so a config for the same category keeps
    // its image while the cover is asked for again.
    if (m_coverPath != m_config.categoryPath) {
        // Another category: its own cover or its gradient, never the previous category's image.
        m_cover = QImage();
        m_coverPath.clear();
    }
    setToolTip(QString());
    updateBadge();
    requestCover();
    update();
}

// A status alone is enough to show the badge, even without an action to run. The cast holds
// because m_badge is always the GoalBadge made in the constructor; the header knows it only as a
// QToolButton, since the class is local to this file.
void CategoryCoverTile::updateBadge() {
    const bool shown = m_config.onGoalAction || m_config.goalStatus;
    m_badge->setVisible(shown);
    m_badge->setToolTip(badgeToolTip());
    static_cast<GoalBadge*>(m_badge)->setState(m_config.goalStatus, m_config.accent);
    // Places the visible box, not the widget, 10 pixels from the top and right edges. In a tile
    // 200 wide the widget goes to x = 160, its box starts 2 further in at 162 and ends at 190.
    m_badge->move(width() - kBadgeInset - kBadgeSize - 2, kBadgeInset - 1);
}

QString CategoryCoverTile::badgeToolTip() const {
    if (!m_config.goalStatus) return QStringLiteral("Add to Home");
    return *m_config.goalStatus == GoalTileStatus::loading ? QStringLiteral("Adding to Home") : QStringLiteral("On Home");
}

// Starts at most one request at a time for the current category. Without a loader, or with a blank
// path, the tile stays as it is.
void CategoryCoverTile::requestCover() {
    const CoverLoader loader = loaderSlot();
    const QString path = m_config.categoryPath;
    if (!loader || path.trimmed().isEmpty() || m_state->loading == path) return;
    // Set before the coroutine is started, because a QCoro task runs at once up to its first
    // suspension. A loader that answers immediately clears this mark inside the call, and setting
    // it afterwards would block later requests for the category.
    m_state->loading = path;
    // The lambda captures nothing and takes its data by value: parameters are copied into the
    // coroutine's frame, while captures would vanish with the lambda when requestCover() returns.
    auto run = [](CategoryCoverTile* self, LifetimeToken::Guard alive, CoverLoader load, bool generate, QString category,
                  QString label) -> QCoro::Task<> {
        std::optional<QByteArray> bytes;
        try {
            bytes = co_await load(generate, category, label);
        } catch (const std::exception&) {
            // A cover that cannot be loaded leaves the gradient.
        }
        // The tile may have been destroyed during the wait, so this test has to come before any
        // use of `self`.
        if (!alive) co_return;
        // A request clears only its own mark. If the tile went from A to B meanwhile, A's answer
        // leaves B marked as loading, and the next test discards A's image. After a failure the
        // cleared mark lets a later setConfig() try again.
        if (self->m_state->loading == category) self->m_state->loading.clear();
        if (self->m_config.categoryPath != category || !bytes || bytes->isEmpty()) co_return;
        QImage image;
        if (!image.loadFromData(*bytes)) co_return;
        // The new image replaces the old one in one paint.
        self->m_cover = image;
        self->m_coverPath = category;
        self->update();
    };
    detach(run(this, m_state->lifetime.guard(), loader, m_config.generateIfMissing, path, m_config.label), "category cover load");
}

QColor CategoryCoverTile::borderColor() const {
    return m_config.selected ? m_config.accent : AppPaletteContext::palette(this).line;
}

QSize CategoryCoverTile::sizeHint() const { return {200, 150}; }

QRectF CategoryCoverTile::chipRect(QStringList* lines) const {
    const QRectF tile = QRectF(rect());
    const QFont font = labelFont();
    const double textWidth = tile.width() - 2 * kChipInsetX - 2 * kChipPadX;
    const QStringList wrapped = wrapLines(m_config.label, font, textWidth, 2);
    if (lines) *lines = wrapped;
    const double lineHeight = QFontMetricsF(font).lineSpacing();
    // Counts at least one line, so an empty label still gets a chip of normal height.
    const double height = std::max<qsizetype>(1, wrapped.size()) * lineHeight + 2 * kChipPadY;
    return QRectF(tile.left() + kChipInsetX, tile.bottom() - kChipInsetBottom - height, tile.width() - 2 * kChipInsetX, height);
}

QStringList CategoryCoverTile::labelLines() const {
    QStringList lines;
    chipRect(&lines);
    return lines;
}

void CategoryCoverTile::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // No layout manages the badge, so it has to be placed again whenever the width changes.
    updateBadge();
}

void CategoryCoverTile::paintEvent(QPaintEvent*) {
    const auto pal = AppPaletteContext::palette(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF tile = QRectF(rect());

    QPainterPath clip;
    clip.addRoundedRect(tile, kRadius, kRadius);
    p.save();
    p.setClipPath(clip);
    // 1. The cover, or the accent gradient while there is none.
    if (!m_cover.isNull()) {
        // Scales the image to fill the tile and centres it, so the excess is cut off evenly. A 400
        // by 400 cover in a 200 by 150 tile becomes 200 by 200 and loses 25 pixels at the top and
        // at the bottom.
        const QSizeF scaled = QSizeF(m_cover.size()).scaled(tile.size(), Qt::KeepAspectRatioByExpanding);
        const QRectF target(tile.center() - QPointF(scaled.width() / 2, scaled.height() / 2), scaled);
        p.drawImage(target, m_cover);
    } else {
        QLinearGradient g(tile.topLeft(), tile.bottomRight());
        g.setColorAt(0, AppPalette::withOpacity(m_config.accent.isValid() ? m_config.accent : pal.teal, 0.25));
        g.setColorAt(1, pal.canvas);
        p.fillRect(tile, g);
    }
    // 2. The selection tint.
    if (m_config.selected) p.fillRect(tile, AppPalette::withOpacity(m_config.accent, 0.18));
    // 3. The scrim that keeps the label readable on any picture.
    QLinearGradient scrim(tile.topLeft(), tile.bottomLeft());
    scrim.setColorAt(0, QColor(0, 0, 0, 0));
    scrim.setColorAt(0.5, QColor(0, 0, 0, int(0.05 * 255)));
    scrim.setColorAt(1, QColor(0, 0, 0, int(0.18 * 255)));
    p.fillRect(tile, scrim);
    // Lifts the rounded clip, which the layers above confined to the tile's shape. The ripple gets
    // the same path as an argument, and being painted before the chip it stays beneath the label.
    p.restore();
    m_ripple->paint(p, clip, pal.ink);

    // 5. The label chip (the badge, 4, is a child widget on top).
    QStringList lines;
    const QRectF chip = chipRect(&lines);
    p.setPen(QPen(AppPalette::withOpacity(pal.line, 0.6), 1));
    p.setBrush(AppPalette::withOpacity(Qt::white, 0.94));
    p.drawRoundedRect(chip.adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    p.setFont(labelFont());
    // The chip is always nearly white, so its text keeps the light theme's ink.
    p.setPen(AppPalette::light().ink);
    const double lineHeight = QFontMetricsF(labelFont()).lineSpacing();
    for (int i = 0; i < lines.size(); ++i) {
        const QRectF lineRect(chip.left() + kChipPadX, chip.top() + kChipPadY + i * lineHeight, chip.width() - 2 * kChipPadX, lineHeight);
        p.drawText(lineRect, Qt::AlignCenter, lines[i]);
    }

    // The outline.
    p.setPen(QPen(borderColor(), 1));
    p.setBrush(Qt::NoBrush);
    // Moved in by half a pixel so that the 1-pixel pen lies wholly inside the widget instead of
    // being half cut off at its edge.
    p.drawRoundedRect(tile.adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
}

// Only the left button starts the timer and the ripple; a right click reaches onLongPress through
// contextMenuEvent() instead.
void CategoryCoverTile::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_state->pressed = true;
    m_state->longPressFired = false;
    m_state->longPress.start();
    m_ripple->press(event->position());
}

void CategoryCoverTile::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    m_state->longPress.stop();
    // A tap needs a press that began here, a release before the long press fired, and a pointer
    // still inside the tile. Dragging out before letting go therefore cancels it.
    const bool tap = m_state->pressed && !m_state->longPressFired && rect().contains(event->position().toPoint());
    m_state->pressed = false;
    m_ripple->release();
    // Runs last, once the timer, the flags and the ripple have been settled.
    if (tap && m_config.onTap) m_config.onTap();
}

double CategoryCoverTile::rippleStrength() const { return m_ripple->strength(); }

void CategoryCoverTile::contextMenuEvent(QContextMenuEvent* event) {
    // Accepted even without a callback, so the right click does not travel on to the parent
    // widget.
    event->accept();
    if (m_config.onLongPress) m_config.onLongPress();
}
