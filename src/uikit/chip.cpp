/*
 * Draws and handles a small rounded button in three kinds, of which one toggles and one carries a
 * delete mark. The icon in front depends on the checked state, so a change of state, icon or
 * selected look sets the icon's name again, asks for a new size and repaints. The size hint and
 * the painting add up the same constants and must be changed together. A chip does not remove
 * itself: it only emits deleteRequested().
 */
#include "uikit/chip.h"

#include "theme/app_theme.h"
#include "uikit/focus_ring.h"
#include "uikit/icons.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace {
constexpr int kHeight = 34;
constexpr int kChipRadius = 10;
constexpr int kPad = 12;
constexpr int kIcon = 16;
constexpr int kGap = 6;
}  // namespace

Chip::Chip(const QString& text, Kind kind, QWidget* parent) : QAbstractButton(parent), m_kind(kind) {
    setText(text);
    setCheckable(kind == Kind::Choice);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFont(AppTheme::light().text().labelLarge.font());
}

void Chip::setLeadingIcon(const QString& icon) {
    m_icon = icon;
    Icons::setName(this, leading());
    updateGeometry();
    update();
}

void Chip::setSelectedLook(QColor AppPalette::*fill, QColor AppPalette::*line) {
    m_selectedFill = fill;
    m_selectedLine = line;
    Icons::setName(this, leading());
    updateGeometry();
    update();
}

QString Chip::leading() const {
    // A fill from setSelectedLook() turns the check mark off, and the chip's own icon stays.
    const bool checkMark = m_kind == Kind::Choice && isChecked() && !m_selectedFill;
    return checkMark ? QStringLiteral("check") : m_icon;
}

QRect Chip::deleteRect() const {
    if (m_kind != Kind::Input) return {};
    // The area reaches from 2 pixels left of the mark to the chip's right edge over the full
    // height: in a chip 100 wide it starts at 70 and is 30 wide.
    return QRect(width() - kPad - kIcon - 2, 0, kIcon + kPad + 2, height());
}

QSize Chip::sizeHint() const {
    const QFontMetrics fm(font());
    // An input chip with an icon and a text 40 wide comes to 24 + 40 + 22 + 22 = 108.
    int w = kPad * 2 + fm.horizontalAdvance(text());
    if (!leading().isEmpty()) w += kIcon + kGap;
    if (m_kind == Kind::Input) w += kIcon + kGap;
    return {w, kHeight};
}

void Chip::mouseReleaseEvent(QMouseEvent* event) {
    if (m_kind == Kind::Input && event->button() == Qt::LeftButton && isDown() &&
        deleteRect().contains(event->position().toPoint())) {
        // The base class is not called on this path, so clicked() is not emitted and the pressed
        // state has to be cleared here.
        setDown(false);
        Q_EMIT deleteRequested();
        event->accept();
        return;
    }
    QAbstractButton::mouseReleaseEvent(event);
}

void Chip::keyPressEvent(QKeyEvent* event) {
    // Other kinds switch on 0, which matches no case, so the base class gets their keys.
    switch (m_kind == Kind::Input ? event->key() : 0) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Delete:
    case Qt::Key_Backspace:
        // A held key asks once, but its repeats are accepted as well, so they do not travel on to
        // the parent.
        if (!event->isAutoRepeat()) Q_EMIT deleteRequested();
        event->accept();
        return;
    default:
        QAbstractButton::keyPressEvent(event);
    }
}

// A click changes the state without calling checkStateSet().
void Chip::nextCheckState() {
    QAbstractButton::nextCheckState();
    checkStateSet();
}

void Chip::checkStateSet() {
    // A selected choice chip may show a check mark, so it grows.
    Icons::setName(this, leading());
    updateGeometry();
    update();
}

void Chip::paintEvent(QPaintEvent*) {
    const auto pal = AppPaletteContext::palette(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(isEnabled() ? 1.0 : 0.38);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const bool selected = isChecked();
    QColor line = selected ? AppPalette::withOpacity(pal.teal, 0.6) : pal.line.darker(108);
    QColor fill = selected ? AppPalette::withOpacity(pal.teal, 0.2) : pal.surface;
    if (selected && m_selectedFill) {
        // The line slot is read whenever a fill slot is set, so the two must be given together.
        line = pal.*m_selectedLine;
        fill = pal.*m_selectedFill;
    }
    // The pressed fill wins over either selected look, while the line keeps its colour.
    if (isDown()) fill = AppPalette::withOpacity(pal.teal, 0.3);
    p.setPen(QPen(line, 1));
    p.setBrush(fill);
    p.drawRoundedRect(r, kChipRadius, kChipRadius);
    int x = kPad;
    if (const QString icon = leading(); !icon.isEmpty()) {
        Icons::paint(p, QRectF(x, (height() - kIcon) / 2.0, kIcon, kIcon), icon, pal.ink);
        x += kIcon + kGap;
    }
    p.setPen(pal.ink);
    const int right = m_kind == Kind::Input ? width() - kPad - kIcon - kGap : width() - kPad;
    p.drawText(QRect(x, 0, right - x, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    if (m_kind == Kind::Input) {
        Icons::paint(p, QRectF(width() - kPad - kIcon, (height() - kIcon) / 2.0, kIcon, kIcon), QStringLiteral("close"),
                     AppPalette::withOpacity(pal.ink, 0.7));
    }
    if (FocusRing::shows(this)) {
        p.setOpacity(1.0);
        if (m_kind == Kind::Input) {
            const double side = kIcon + 10;
            // The ring is a circle 26 wide centred on the 16-pixel mark, 5 beyond it on each side.
            const QRectF mark(width() - kPad - kIcon - 5, (height() - side) / 2.0, side, side);
            FocusRing::paint(p, mark, side / 2, pal);
        } else {
            FocusRing::paint(p, QRectF(rect()), kChipRadius, pal);
        }
    }
}
