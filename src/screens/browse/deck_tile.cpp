/*
 * Draws one deck as a picture area over a footer with topic, study button and optional download
 * bar, and turns presses into the config's callbacks. setConfig takes the new state and starts a
 * preview request; the answer is decoded in a coroutine and kept as an image, from which art()
 * builds a cached pixmap for painting. A request number, shared by setConfig, release and
 * loadPreview, decides whether an answer still counts. release() empties the tile so that a later
 * setConfig can give it another deck.
 */
#include "screens/browse/deck_tile.h"

#include "uikit/busy_spinner.h"
#include "uikit/icons.h"
#include "uikit/ink_ripple.h"
#include "uikit/motion.h"
#include "uikit/shadow.h"
#include "uikit/surface_shadow.h"
#include "uikit/theme_applier.h"
#include "uikit/tone_label.h"
#include "widgets/deck_preview_effects.h"
#include "widgets/deck_preview_styles.h"
#include "widgets/shimmer.h"

#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

#include <algorithm>

namespace {

constexpr int kFooterHeight = 44;  // 8 + a 28 px row + 8, plus the bar's room while downloading
constexpr int kBarRoom = 10;       // 6 px gap and the 4 px bar

BoxShadow tileShadow(const AppPalette& palette) { return BoxShadow{AppPalette::withOpacity(palette.shadow, 0.05), QPointF(0, 6), 12, 0}; }

}  // namespace

DeckTile::DeckTile(QWidget* parent) : QWidget(parent), m_longPress(new QTimer(this)) {
    setAttribute(Qt::WA_Hover);
    m_longPress->setSingleShot(true);
    m_longPress->setInterval(kLongPressMs);
    // Clearing m_pressed makes the release that follows a long press no tap, so the owner action
    // doesn't also start Study.
    connect(m_longPress, &QTimer::timeout, this, [this] {
        m_pressed = false;
        if (m_config.owner) m_config.owner();
    });
    setCursor(Qt::PointingHandCursor);
    SurfaceShadow::markSurface(this);
    auto* cast = new SurfaceShadow(this);
    cast->setRadius(kRadius);
    // Passed as a function, so each call takes the colour from the palette of that moment.
    cast->setShadow(std::function<BoxShadow()>([this] { return tileShadow(AppPaletteContext::palette(this)); }));
    m_topic = new ToneLabel(QString(), AppTheme::type().titleSmall.withWeight(700), &AppPalette::ink, 1.0, this);
    m_topic->setElided(true);
    m_button = new QToolButton(this);
    m_button->setObjectName(QStringLiteral("browse.deckStudy"));
    m_button->setAutoRaise(true);
    m_button->setIconSize(QSize(18, 18));
    m_button->setFixedSize(28, 28);
    m_button->setCursor(Qt::PointingHandCursor);
    connect(m_button, &QToolButton::clicked, this, [this] {
        if (canStudy() && m_config.study) m_config.study();
    });
    m_shimmer = ShimmerBox::withPaletteColors(std::nullopt, std::nullopt, CornerRadii::all(kRadius), this);
    m_shimmer->hide();
    m_ripple = new InkRipple(this);
}

// Ends the token that loadPreview guards on, so a request resumed after this returns without
// touching the tile.
DeckTile::~DeckTile() { m_lifetime.end(); }

void DeckTile::setConfig(Config config) {
    // Compared before m_config is replaced. For the same deck the old picture stays up while the
    // new request runs, so a progress update doesn't blank the tile.
    if (config.deck.deckId != m_config.deck.deckId) dropPicture();
    m_config = std::move(config);
    m_topic->setFullText(m_config.deck.topic);
    const QString icon = m_config.inLibrary ? QStringLiteral("check_circle") : QStringLiteral("play_circle_outline");
    setThemedIcon(m_button, [icon](const AppPalette& palette) { return Icons::icon(icon, palette.ink, 18); });
    m_button->setToolTip(m_config.inLibrary ? QStringLiteral("In library") : QStringLiteral("Study"));
    m_button->setEnabled(canStudy());
    m_button->setVisible(!m_config.busy);
    if (m_config.busy && !m_spinner) {
        // Made the first time the tile is busy: most tiles never are, and a page builds 24 of them.
        m_spinner = new BusySpinner(18, 2, this);
        m_spinner->stackUnder(m_shimmer);
    }
    if (m_spinner) m_spinner->setVisible(m_config.busy);
    if (m_config.preview) {
        // Set before the call because the coroutine starts at once and may clear the flag before
        // it returns. The raised number makes every earlier request stale.
        m_pending = true;
        loadPreview(++m_request);
    }
    arrange();
    update();
}

// The bytes go together with the image, as loadPreview compares against them to skip a decode, and
// the empty key forces art() to draw again.
void DeckTile::dropPicture() {
    m_image = QImage();
    m_imageBytes = QByteArray();
    m_art = QPixmap();
    m_artKey.clear();
    m_shimmer->refreshChild();
}

void DeckTile::release() {
    hide();
    m_longPress->stop();
    m_pressed = false;
    m_ripple->stop();
    ++m_request;  // an answer still on its way lands nowhere
    m_pending = false;
    m_config = Config();
    dropPicture();
}

bool DeckTile::isSpinnerShown() const { return m_spinner && !m_spinner->isHidden(); }

// Every co_await may resume after the tile is gone or has a newer request, so both are checked
// after each one. A failed request, an empty answer or undecodable bytes leave the present
// picture, or the plain gradient, and only end the pending state.
QCoro::Task<> DeckTile::loadPreview(quint64 request) {
    const auto guard = m_lifetime.guard();
    std::optional<QByteArray> bytes;
    try {
        bytes = co_await m_config.preview(m_config.deck);
    } catch (...) {
        bytes.reset();
    }
    if (!guard || request != m_request) co_return;
    // Skipping equal bytes also keeps the image's cache key, so the art isn't rebuilt.
    if (bytes && !m_image.isNull() && *bytes == m_imageBytes) bytes.reset();  // the picture shown already
    else if (bytes) {
        // In device pixels: a 200 x 150 preview at a ratio of 2 is decoded for 400 x 300.
        const QSize cover = previewRect().size() * devicePixelRatioF();
        const QImage image = co_await decodePreviewImage(*bytes, cover);
        if (!guard || request != m_request) co_return;
        if (!image.isNull()) {
            m_image = image;
            m_imageBytes = *bytes;
        }
    }
    m_pending = false;
    arrange();
    update();
}

// The bar's room is taken from the picture: a tile 200 high has a 156 px preview, or 146 px while
// progress shows.
QRect DeckTile::footerRect() const {
    const int h = kFooterHeight + (isProgressShown() ? kBarRoom : 0);
    return QRect(0, height() - h, width(), h);
}

QRect DeckTile::previewRect() const { return QRect(0, 0, width(), height() - footerRect().height()); }

void DeckTile::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange();
}

void DeckTile::arrange() {
    const QRect footer = footerRect();
    const int rowTop = footer.top() + 8;
    const int trailing = 28;
    m_topic->setGeometry(10, rowTop, std::max(0, footer.width() - 20 - 8 - trailing), 28);
    // QRect::right() is left + width - 1, hence the + 1. In a tile 200 wide the slot starts at 162
    // and ends 10 px before the edge, and the topic, 144 wide from 10, stops 8 px before it.
    const QRect slot(footer.right() - 10 - trailing + 1, rowTop, trailing, 28);
    m_button->setGeometry(slot);
    // Subtracting 8 centres the 18 px spinner in the 28 px slot, with 5 px on each side.
    if (m_spinner) m_spinner->setGeometry(QRect(slot.center() - QPoint(8, 8), QSize(18, 18)));
    m_shimmer->setGeometry(previewRect());
    // Shown only while waiting with nothing to show; a picture being asked for again stays
    // visible.
    m_shimmer->setVisible(m_pending && m_image.isNull());
}

void DeckTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const AppPalette palette = AppPaletteContext::palette(this);
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath clip;
    clip.addRoundedRect(frame, kRadius, kRadius);
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette.surface);
    painter.drawPath(clip);
    painter.drawPixmap(previewRect().topLeft(), art());
    if (isProgressShown()) {
        const QRect footer = footerRect();
        // The bar starts 42 px into the 54 px footer and leaves 8 px below it. At a width of 200
        // it is 180 long, so a progress of 0.25 fills 45.
        const QRectF bar(10, footer.top() + 8 + 28 + 6, footer.width() - 20, 4);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette.line);
        painter.drawRoundedRect(bar, 2, 2);
        const double value = std::clamp(m_config.progress->progress(), 0.0, 1.0);
        if (value > 0) {
            painter.setBrush(palette.teal);
            painter.drawRoundedRect(QRectF(bar.left(), bar.top(), bar.width() * value, bar.height()), 2, 2);
        }
    }
    // Over the picture and the footer, inside the tile's rounded shape.
    m_ripple->paint(painter, clip, palette.ink);
    // The outline comes last so that neither the picture nor the ripple covers it.
    painter.setPen(QPen(palette.line, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(frame, kRadius, kRadius);
}

double DeckTile::rippleStrength() const { return m_ripple->strength(); }

void DeckTile::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    m_ripple->release();
}

// Scaling and clipping are done once per key, not on every repaint, which ripple frames would make
// costly. Whatever changes the result must be in the key: deck, size, pixel ratio, surface colour
// and image.
const QPixmap& DeckTile::art() {
    const QRect preview = previewRect();
    const AppPalette palette = AppPaletteContext::palette(this);
    const qreal dpr = devicePixelRatioF();
    const QString key = QStringLiteral("%1|%2x%3|%4|%5|%6")
                            .arg(m_config.deck.deckId)
                            .arg(preview.width())
                            .arg(preview.height())
                            .arg(dpr)
                            .arg(palette.surface.name())
                            .arg(m_image.cacheKey());
    if (key == m_artKey && !m_art.isNull()) return m_art;
    m_artKey = key;
    QPixmap art(preview.size() * dpr);
    art.setDevicePixelRatio(dpr);
    art.fill(Qt::transparent);
    // A tile no taller than its footer has no picture area, and a painter can't begin on a null
    // pixmap.
    if (preview.isEmpty()) {
        m_art = art;
        return m_art;
    }
    QPainter painter(&art);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The tile's rounded frame, seen from the preview area: rounded top, square bottom.
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0.5, 0.5, width() - 1.0, height() - 1.0), kRadius, kRadius);
    painter.setClipPath(clip);
    const QRect box(QPoint(0, 0), preview.size());
    painter.fillRect(box, deckPreviewGradient(palette, m_config.deck.deckId));
    if (!m_image.isNull()) {
        // The picture covers the box and its overflow is cut evenly: 400 x 300 in a 200 x 100 box
        // becomes 200 x 150, losing about 25 px at top and bottom.
        const QSize scaled = m_image.size().scaled(box.size(), Qt::KeepAspectRatioByExpanding);
        const QRect target(box.center() - QPoint(scaled.width() / 2, scaled.height() / 2), scaled);
        painter.drawImage(target, m_image);
    }
    painter.end();
    m_art = art;
    return m_art;
}

void DeckTile::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        m_pressed = true;
        m_longPress->start();
        m_ripple->press(event->position());
    }
    QWidget::mousePressEvent(event);
}

void DeckTile::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        m_ripple->release();
        m_longPress->stop();
        // A tap needs a left press that no long press has used up, and a release inside the tile;
        // dragging off cancels it.
        const bool tap = m_pressed && rect().contains(event->position().toPoint());
        m_pressed = false;
        if (tap && canStudy() && m_config.study) m_config.study();
    }
    QWidget::mouseReleaseEvent(event);
}

// A second way to the owner action, beside the long press. Accepting the event keeps it from going
// on to the parent.
void DeckTile::contextMenuEvent(QContextMenuEvent* event) {
    if (m_config.owner) m_config.owner();
    event->accept();
}
