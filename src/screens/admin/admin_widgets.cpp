/*
 * Builds and paints the shared controls of the admin console, from the folding card and the
 * buttons that show work in progress to the tab strip, text fields, error lines and list boxes.
 * Setters store the new state first and then repaint or rebuild what depends on it, while a
 * looping animation feeds its turn into the busy drawings. Colours are looked up from the widget's
 * palette, either at paint time or again when a palette event arrives. Where such a refresh can
 * raise the same event again, a flag stops it from nesting. User input ends in a signal or a
 * stored callback, so the controls know nothing of what their owners do with it.
 */
#include "screens/admin/admin_widgets.h"

#include "theme/app_theme.h"
#include "uikit/floating_label.h"
#include "uikit/flow_layout.h"
#include "uikit/focus_ring.h"
#include "uikit/icons.h"
#include "uikit/theme_applier.h"
#include "uikit/tone_label.h"
#include "widgets/section_card.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTextDocument>
#include <QToolButton>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <cmath>

namespace {

// A quarter-turn arc on a faint ring, as the busy spinner draws it.
void paintSpinner(QPainter& p, const QRectF& box, const QColor& color, double turn) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // The line is an eighth of the box but at least 1.5 wide: a box of 18 gives 2.25, one of 8
    // gives 1.5. The box is then inset by half of that, so the stroke stays inside it.
    const double stroke = std::max(1.5, box.width() / 8);
    const QRectF r = box.adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
    p.setPen(QPen(AppPalette::withOpacity(color, 0.2), stroke));
    p.drawEllipse(r);
    QPen arc(color, stroke);
    arc.setCapStyle(Qt::RoundCap);
    p.setPen(arc);
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock, so the
    // minus sign makes the arc run clockwise. A turn of 0.25 starts it at -1440, which is -90
    // degrees; it spans 100 degrees.
    p.drawArc(r, int(-turn * 360 * 16), 100 * 16);
    p.restore();
}

// Returns the animation stopped; the caller starts and stops it. The value runs from 0 to 1 in 900
// ms and repeats until stop() is called.
QVariantAnimation* spinAnimation(QObject* owner, std::function<void(double)> onValue) {
    auto* anim = new QVariantAnimation(owner);
    anim->setStartValue(0.0);
    anim->setEndValue(1.0);
    anim->setDuration(900);
    anim->setLoopCount(-1);
    // The owner is both the parent and the context of the connection, so the callback, which
    // captures the owner's this pointer, cannot run once the owner is gone.
    QObject::connect(anim, &QVariantAnimation::valueChanged, owner, [onValue](const QVariant& v) { onValue(v.toDouble()); });
    return anim;
}

// The card's expand chevron: an icon button that draws the application's focus ring when the
// keyboard brought it the focus (the icon buttons' style sheet draws none of its own).
class ExpandButton final : public QToolButton {
public:
    using QToolButton::QToolButton;

protected:
    // The window going inactive and back keeps the focus as it came.
    void focusInEvent(QFocusEvent* event) override {
        const Qt::FocusReason reason = event->reason();
        if (reason != Qt::ActiveWindowFocusReason) {
            // Tab, Backtab and a shortcut count as the keyboard. Any other reason, such as a mouse
            // click, clears the flag and with it the ring.
            m_fromKeyboard = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
        }
        QToolButton::focusInEvent(event);
        update();
    }
    void focusOutEvent(QFocusEvent* event) override {
        if (event->reason() != Qt::ActiveWindowFocusReason) m_fromKeyboard = false;
        QToolButton::focusOutEvent(event);
        update();
    }
    void paintEvent(QPaintEvent* event) override {
        // The button paints itself first, so that the ring lies on top of its icon and hover
        // background.
        QToolButton::paintEvent(event);
        if (!hasFocus() || !m_fromKeyboard) return;
        QPainter p(this);
        FocusRing::paint(p, QRectF(rect()), 10, AppPaletteContext::palette(this));
    }

private:
    bool m_fromKeyboard = false;
};

// Takes a shown card's new height through the layouts above it at once: the entry that stands in
// for it, its tab page, the console's column and the scroll area around it. Left to the posted
// layout requests, the height climbs one event-loop pass per level, and a frame drawn in between
// shows the opened card squeezed into its closed height (the title over the subtitle). A hidden
// card is laid out when its page is shown.
void settleLayoutsAbove(QWidget* card) {
    // Walks from the card's parent upwards, so each layout recomputes after the one below it has
    // settled. The scroll area or window that ends the walk still gets its own request before the
    // loop stops.
    if (!card->isVisible()) return;
    for (QWidget* w = card->parentWidget(); w; w = w->parentWidget()) {
        QEvent request(QEvent::LayoutRequest);
        // The event is sent, not posted: it is handled before the call returns, which is also why
        // it may live on the stack.
        QCoreApplication::sendEvent(w, &request);
        if (qobject_cast<QAbstractScrollArea*>(w) || w->isWindow()) break;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// AdminSectionCard

AdminSectionCard::AdminSectionCard(const QString& title, const QString& subtitle, QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_NoSystemBackground);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(18, 14, 14, 14);
    v->setSpacing(0);

    m_header = new QWidget(this);
    m_header->setObjectName(QStringLiteral("admin.cardHeader"));
    m_header->setCursor(Qt::PointingHandCursor);
    // The header is a plain widget without a class of its own, so its clicks and palette changes
    // are handled in eventFilter().
    m_header->installEventFilter(this);
    auto* h = new QHBoxLayout(m_header);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    m_title = admin_widgets::plainText(new ToneLabel(title, AppTheme::type().titleMedium.withWeight(700), &AppPalette::ink, 1.0, m_header));
    m_title->setObjectName(QStringLiteral("admin.cardTitle"));
    m_subtitle = admin_widgets::plainText(new ToneLabel(subtitle, AppTheme::type().bodySmall, &AppPalette::ink, 0.6, m_header));
    m_subtitle->setObjectName(QStringLiteral("admin.cardSubtitle"));
    m_subtitle->setWordWrap(true);
    titles->addWidget(m_title);
    titles->addWidget(m_subtitle);
    h->addLayout(titles, 1);
    m_expandButton = new ExpandButton(m_header);
    m_expandButton->setObjectName(QStringLiteral("admin.cardExpand"));
    m_expandButton->setAutoRaise(true);
    m_expandButton->setIconSize(QSize(22, 22));
    m_expandButton->setCursor(Qt::PointingHandCursor);
    // The button takes a left click on itself, so the header's filter does not see it and the card
    // toggles once, not twice.
    connect(m_expandButton, &QToolButton::clicked, this, &AdminSectionCard::toggle);
    h->addWidget(m_expandButton, 0, Qt::AlignVCenter);
    v->addWidget(m_header);

    m_body = new QWidget(this);
    m_body->setObjectName(QStringLiteral("admin.cardBody"));
    m_content = new QVBoxLayout(m_body);
    // The gap of 14 between header and content belongs to the body, as the card's own spacing is
    // 0. It disappears together with the body when the card is closed.
    m_content->setContentsMargins(0, 14, 4, 4);
    m_content->setSpacing(12);
    // A hidden widget takes no room in its layout, so a closed card is only as tall as its header
    // and the margins.
    m_body->setVisible(false);
    v->addWidget(m_body);
    refreshIcon();
}

QString AdminSectionCard::title() const { return m_title->fullText(); }
QString AdminSectionCard::subtitle() const { return m_subtitle->fullText(); }

// Puts one extra button into the header, or removes it when given null. The header becomes its
// parent and so owns it.
void AdminSectionCard::setTrailing(QWidget* button) {
    // The old button is deleted from the event loop, not here, since this call may come from that
    // button's own click handler.
    if (m_trailing) m_trailing->deleteLater();
    m_trailing = button;
    if (!button) return;
    button->setParent(m_header);
    auto* h = static_cast<QHBoxLayout*>(m_header->layout());
    // Inserting at the chevron's index pushes the chevron one place on, so it stays at the right
    // end.
    h->insertWidget(h->indexOf(m_expandButton), button, 0, Qt::AlignVCenter);
}

void AdminSectionCard::setExpanded(bool expanded) {
    // Setting the state the card already has does nothing, so expandedChanged is emitted for real
    // changes only and a slot that sets the state back to the same value cannot loop.
    if (m_expanded == expanded) return;
    m_expanded = expanded;
    m_body->setVisible(expanded);
    // The body must have its new visibility before the layouts above measure the card. The signal
    // goes out last, so its receivers find the height and the icon already updated.
    settleLayoutsAbove(this);
    refreshIcon();
    emit expandedChanged(expanded);
}

bool AdminSectionCard::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_header) {
        if (event->type() == QEvent::MouseButtonRelease) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            // The widget that was pressed also gets the release, even outside its bounds. The
            // rectangle test lets a user cancel a click by dragging off the header.
            if (mouse->button() == Qt::LeftButton && m_header->rect().contains(mouse->position().toPoint())) toggle();
            return true;
        }
        // The icon is made in one ink colour, so a palette change needs a new one. The event is
        // not consumed and still reaches the header.
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) refreshIcon();
    }
    return QWidget::eventFilter(watched, event);
}

void AdminSectionCard::refreshIcon() {
    const auto pal = AppPaletteContext::palette(this);
    m_expandButton->setIcon(Icons::icon(m_expanded ? QStringLiteral("expand_less") : QStringLiteral("expand_more"), pal.ink, 22));
    // The accessible name tells what a click will do, not the present state: an open card reads
    // "Collapse".
    m_expandButton->setAccessibleName(m_expanded ? QStringLiteral("Collapse") : QStringLiteral("Expand"));
}

void AdminSectionCard::paintEvent(QPaintEvent*) {
    const auto pal = AppPaletteContext::palette(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(pal.line, 1));
    p.setBrush(pal.surface);
    // A pen of 1 is centred on its path, so the half-pixel inset keeps the border whole and sharp:
    // on a card 300 wide the path runs from 0.5 to 299.5 and the line covers the outermost pixel
    // on either side.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 20, 20);
}

// ---------------------------------------------------------------------------------------------
// ActionPillBar

ActionPillBar::ActionPillBar(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_NoSystemBackground);
    setCursor(Qt::PointingHandCursor);
    // The bar takes the width it is given and shares it among its segments; the height stays at
    // the 44 of the size hint.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_spin = spinAnimation(this, [this](double v) {
        m_turn = v;
        update();
    });
}

void ActionPillBar::setItems(QList<ActionPillItem> items) {
    m_items = std::move(items);
    QStringList icons;
    for (const auto& item : m_items) icons << item.icon;
    Icons::setNames(this, icons);
    // The new items may have started or ended a busy state, so the spinner is matched to them. The
    // size hints depend on the number of items, hence the geometry update as well.
    syncAnimation();
    updateGeometry();
    update();
}

QRect ActionPillBar::segmentRect(int index) const {
    if (m_items.isEmpty()) return {};
    const int n = int(m_items.size());
    // Both edges come from the full width, not from a rounded segment width, so neighbours meet
    // without gaps and the last one ends at the bar's edge. A width of 100 with three items gives
    // edges 0, 33, 66 and 100. The empty check above also guards the division.
    const int x0 = width() * index / n;
    const int x1 = width() * (index + 1) / n;
    return QRect(x0, 0, x1 - x0, height());
}

int ActionPillBar::segmentAt(const QPoint& pos) const {
    for (int i = 0; i < m_items.size(); ++i) {
        if (segmentRect(i).contains(pos)) return i;
    }
    return -1;
}

// An empty bar is measured as if it had one item, so the hint never drops to zero width. Three
// items ask for 420 and accept 180.
QSize ActionPillBar::sizeHint() const { return QSize(std::max<qsizetype>(1, m_items.size()) * 140, 44); }
QSize ActionPillBar::minimumSizeHint() const { return QSize(std::max<qsizetype>(1, m_items.size()) * 60, 44); }

void ActionPillBar::paintEvent(QPaintEvent*) {
    const auto pal = AppPaletteContext::palette(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF outer = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath capsule;
    capsule.addRoundedRect(outer, outer.height() / 2, outer.height() / 2);
    p.save();
    // The clip keeps the square segment fills inside the rounded ends. It is lifted before the
    // border is drawn, which would otherwise lose its outer half-pixels to the clip.
    p.setClipPath(capsule);
    p.fillRect(rect(), pal.surface);
    const QFont font = AppTheme::type().labelLarge.withWeight(600).font();
    p.setFont(font);
    const QFontMetrics fm(font);
    for (int i = 0; i < m_items.size(); ++i) {
        const auto& item = m_items[i];
        const QRect r = segmentRect(i);
        if (item.busy) p.fillRect(r, AppPalette::withOpacity(pal.teal, 0.12));
        if (i > 0) {
            p.setPen(QPen(pal.line, 1));
            p.drawLine(QPointF(r.left() + 0.5, 0), QPointF(r.left() + 0.5, height()));
        }
        // An item without an action is drawn faint, which matches mouseReleaseEvent(), where it
        // does nothing.
        const QColor ink = item.onPressed ? pal.ink : AppPalette::withOpacity(pal.ink, 0.4);
        const int iconSize = 18;
        const int gap = 8;
        // The 24 leaves 12 free on each side of the icon and label. A segment 140 wide has 90 left
        // for the text; a longer label is cut with an ellipsis, and the pair is then centred by
        // its real width.
        const int room = r.width() - 24 - iconSize - gap;
        const QString label = fm.elidedText(item.label, Qt::ElideRight, std::max(0, room));
        const int total = iconSize + gap + fm.horizontalAdvance(label);
        const int x = r.left() + (r.width() - total) / 2;
        const QRectF iconBox(x, r.center().y() - iconSize / 2.0 + 1, iconSize, iconSize);
        if (item.busy) paintSpinner(p, iconBox, pal.teal, m_turn);
        else Icons::paint(p, iconBox, item.icon, ink);
        p.setPen(ink);
        p.drawText(QRect(x + iconSize + gap, r.top(), r.width(), r.height()), Qt::AlignVCenter | Qt::AlignLeft, label);
    }
    p.restore();
    p.setPen(QPen(pal.line, 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(capsule);
}

void ActionPillBar::mouseReleaseEvent(QMouseEvent* event) {
    const int index = segmentAt(event->position().toPoint());
    if (index < 0 || event->button() != Qt::LeftButton) return;
    // The action is copied before it is called, since it may call setItems() and replace the list
    // that holds it. An empty action alone makes a segment inert; the busy flag changes only its
    // look.
    if (auto action = m_items[index].onPressed) action();
}

// The spinner runs only while the bar is shown, so a busy bar on a hidden page causes no repaints
// and picks up again when it reappears.
void ActionPillBar::showEvent(QShowEvent*) { syncAnimation(); }
void ActionPillBar::hideEvent(QHideEvent*) { m_spin->stop(); }

void ActionPillBar::syncAnimation() {
    const bool anyBusy = std::any_of(m_items.begin(), m_items.end(), [](const ActionPillItem& i) { return i.busy; });
    if (anyBusy && isVisible()) {
        // A spinner already running is left alone, so replacing the items during work does not
        // make it jump back to the start.
        if (m_spin->state() != QAbstractAnimation::Running) m_spin->start();
    } else {
        m_spin->stop();
    }
}

// ---------------------------------------------------------------------------------------------
// BusyButton

BusyButton::BusyButton(const QString& label, const QString& icon, const QString& busyLabel, const char* variant,
                       QWidget* parent)
    : QPushButton(label, parent), m_label(label), m_icon(icon), m_busyLabel(busyLabel) {
    // The variant has to be stored before the first refresh(), which reads the property back to
    // choose the icon colour.
    setProperty(ButtonVariant::kProperty, QString::fromLatin1(variant));
    setCursor(Qt::PointingHandCursor);
    setIconSize(QSize(18, 18));
    m_spin = spinAnimation(this, [this](double v) {
        m_turn = v;
        refresh();
    });
    refresh();
}

// Busy and available are kept apart: the button is enabled only when it is available and not busy.
// Ending the busy state therefore does not enable a button that was made unavailable meanwhile.
void BusyButton::setBusy(bool busy) {
    if (m_busy == busy) return;
    m_busy = busy;
    if (busy) m_spin->start();
    else m_spin->stop();
    refresh();
}

void BusyButton::setAvailable(bool available) {
    m_available = available;
    refresh();
}

void BusyButton::setLabel(const QString& label) {
    // A label set during the busy state is only stored; it appears when the work ends and
    // refresh() chooses it over the busy label.
    m_label = label;
    refresh();
}

void BusyButton::setBusyIcon(const QString& icon) {
    m_busyIcon = icon;
    refresh();
}

bool BusyButton::event(QEvent* event) {
    // The base class handles the event first, so refresh() works with the updated palette and
    // style.
    const bool result = QPushButton::event(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange ||
        event->type() == QEvent::StyleChange) {
        refresh();
    }
    return result;
}

void BusyButton::refresh() {
    // The setters below can raise style or palette events, and event() answers those with
    // refresh(). The flag makes such an inner call return at once instead of recursing.
    if (m_refreshing) return;
    m_refreshing = true;
    setEnabled(!m_busy && m_available);
    setText(m_busy ? m_busyLabel : m_label);
    const auto pal = AppPaletteContext::palette(this);
    // The palette is taken as dark when its canvas lies in the lower half of the lightness scale
    // of 0 to 255.
    const bool dark = pal.canvas.lightness() < 128;
    const QString variant = property(ButtonVariant::kProperty).toString();
    QColor color = pal.ink;
    // A filled button takes the theme's foreground for its icon, a text button on a dark canvas
    // takes teal, and the rest take ink.
    if (variant == QLatin1String(ButtonVariant::kFilled)) color = AppTheme::build(pal, dark).filledButton().foreground;
    else if (variant == QLatin1String(ButtonVariant::kText) && dark) color = pal.teal;
    // Relies on setEnabled() having run above, so that the icon fades in the same pass that
    // disables the button.
    if (!isEnabled()) color = AppPalette::withOpacity(color, 0.4);
    // The name read back is that of the icon shown now: none while the spinner turns.
    Icons::setName(this, m_busy ? m_busyIcon : m_icon);
    if (m_busy && !m_busyIcon.isEmpty()) {
        setIcon(Icons::icon(m_busyIcon, color, 18));
    } else if (m_busy) {
        // The spinner is drawn into a pixmap of 36 device pixels at ratio 2, which makes 18
        // logical units, the button's icon size. The ratio must be set before the painter opens,
        // so that the box of 16 with a margin of 1 is in logical units.
        QPixmap pix(36, 36);
        pix.fill(Qt::transparent);
        pix.setDevicePixelRatio(2.0);
        QPainter p(&pix);
        paintSpinner(p, QRectF(1, 1, 16, 16), pal.teal, m_turn);
        // The painter has to let go of the pixmap before the icon takes it.
        p.end();
        setIcon(QIcon(pix));
    } else if (!m_icon.isEmpty()) {
        setIcon(Icons::icon(m_icon, color, 18));
    } else {
        setIcon(QIcon());
    }
    m_refreshing = false;
}

// ---------------------------------------------------------------------------------------------
// AdminTabStrip

namespace {
constexpr int kStripPad = 4;
constexpr int kTabPadX = 16;
constexpr int kTabHeight = 36;

QFont tabFont() { return AppTheme::type().labelLarge.withWeight(600).font(); }
}  // namespace

AdminTabStrip::AdminTabStrip(QStringList labels, QWidget* parent) : QWidget(parent), m_labels(std::move(labels)) {
    setAttribute(Qt::WA_NoSystemBackground);
    setCursor(Qt::PointingHandCursor);
    // The strip is exactly as large as sizeHint() says, because its tabs are placed by label width
    // and do not stretch.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Tab reaches the strip but a click does not give it the focus, so choosing a tab with the
    // mouse leaves the keyboard where it was.
    setFocusPolicy(Qt::TabFocus);
}

// Moves the selection from code without emitting tabChosen, so an owner can bring the strip in
// line with its own state without hearing an echo. An index out of range is ignored.
void AdminTabStrip::setSelectedIndex(int index) {
    if (index < 0 || index >= m_labels.size() || index == m_selected) return;
    m_selected = index;
    update();
}

// Adds up the label widths from the left until it reaches the tab. With labels 50 and 70 wide the
// first tab starts at 4 and is 82 wide, and the second starts at 86 and is 102 wide. Painting, hit
// testing and the size hint all use this, so they agree.
QRect AdminTabStrip::tabRect(int index) const {
    const QFontMetrics fm(tabFont());
    int x = kStripPad;
    for (int i = 0; i < m_labels.size(); ++i) {
        const int w = fm.horizontalAdvance(m_labels[i]) + 2 * kTabPadX;
        if (i == index) return QRect(x, kStripPad, w, kTabHeight);
        x += w;
    }
    return {};
}

QSize AdminTabStrip::sizeHint() const {
    const QRect last = tabRect(int(m_labels.size()) - 1);
    // QRect::right() is the last pixel inside the rectangle, hence the + 1. For labels 50 and 70
    // wide that is 187 + 1 + 4 = 192. Without labels the rectangle is null, its right() is -1, and
    // only the padding of 4 remains.
    return QSize(last.right() + 1 + kStripPad, kTabHeight + 2 * kStripPad);
}

void AdminTabStrip::paintEvent(QPaintEvent*) {
    const auto pal = AppPaletteContext::palette(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF outer = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(pal.line, 1));
    p.setBrush(pal.surface);
    p.drawRoundedRect(outer, outer.height() / 2, outer.height() / 2);
    p.setFont(tabFont());
    for (int i = 0; i < m_labels.size(); ++i) {
        const QRect r = tabRect(i);
        const bool selected = i == m_selected;
        if (selected) {
            p.setPen(Qt::NoPen);
            p.setBrush(pal.canvas);
            p.drawRoundedRect(QRectF(r), r.height() / 2.0, r.height() / 2.0);
        }
        p.setPen(selected ? pal.ink : AppPalette::withOpacity(pal.ink, 0.55));
        p.drawText(r, Qt::AlignCenter, m_labels[i]);
    }
    // With the keyboard on the strip, the ring marks the selected tab, which the arrows move.
    if (FocusRing::shows(this)) {
        const QRect r = tabRect(m_selected);
        FocusRing::paint(p, QRectF(r), r.height() / 2.0, pal);
    }
}

// The path for user input: unlike setSelectedIndex() it emits the signal, and does so after the
// selection is stored, so a receiver reading it sees the new tab.
void AdminTabStrip::choose(int index) {
    if (index < 0 || index >= m_labels.size() || index == m_selected) return;
    m_selected = index;
    update();
    emit tabChosen(index);
}

void AdminTabStrip::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    // The arrows do not wrap: at either end the index falls out of range and choose() ignores it.
    // The key still counts as handled and does not travel on to the parent.
    case Qt::Key_Left: choose(m_selected - 1); break;
    case Qt::Key_Right: choose(m_selected + 1); break;
    case Qt::Key_Home: choose(0); break;
    case Qt::Key_End: choose(int(m_labels.size()) - 1); break;
    default: QWidget::keyPressEvent(event); return;
    }
    event->accept();
}

void AdminTabStrip::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    // The focus ring depends on the focus, so gaining or losing it needs a repaint.
    update();
}

void AdminTabStrip::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

void AdminTabStrip::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    for (int i = 0; i < m_labels.size(); ++i) {
        // The tab under the release counts, not the one under the press. A release on the padding
        // around the tabs matches none and changes nothing.
        if (tabRect(i).contains(event->position().toPoint())) {
            choose(i);
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Layout helpers

namespace {

// A labelled field that asks for its set width but gives way to a narrower card, so a wide field
// (the prompts are about 520) stays inside the console at the compact width instead of spilling past
// the card's edge.
class FieldBox final : public QWidget {
public:
    FieldBox(int width, QWidget* parent) : QWidget(parent), m_width(width) { setMaximumWidth(width); }
    // Only the width is replaced; the height is still that of the layout inside, with the field
    // and the room for its label.
    QSize sizeHint() const override { return {m_width, QWidget::sizeHint().height()}; }

private:
    int m_width;
};

}  // namespace

namespace admin_widgets {

// An empty heading or description gets no label at all, so it leaves neither a blank line nor
// extra spacing.
QWidget* subsectionHeader(const QString& heading, const QString& description, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(4);
    if (!heading.isEmpty()) {
        auto* title = admin_widgets::plainText(new ToneLabel(heading, AppTheme::type().titleSmall.withWeight(700), &AppPalette::ink, 1.0, box));
        title->setObjectName(QStringLiteral("admin.subsectionHeading"));
        v->addWidget(title);
    }
    if (!description.isEmpty()) {
        auto* line = admin_widgets::plainText(new ToneLabel(description, AppTheme::type().bodySmall, &AppPalette::ink, 0.6, box));
        line->setObjectName(QStringLiteral("admin.subsectionDescription"));
        line->setWordWrap(true);
        v->addWidget(line);
    }
    return box;
}

// The row comes back empty. A caller that fills it takes the flow layout through the second
// argument, which may be null.
QWidget* controlsRow(QWidget* parent, FlowLayout** layout) {
    auto* row = new QWidget(parent);
    auto* flow = new FlowLayout(row, 10, 10);
    flow->setContentsMargins(0, 0, 0, 0);
    if (layout) *layout = flow;
    return row;
}

QWidget* configTextField(const QString& label, const FieldOptions& options, QWidget* parent, QLineEdit** field,
                         QPlainTextEdit** multiLine) {
    auto* box = new FieldBox(options.width, parent);
    auto* v = new QVBoxLayout(box);
    // Room above the field for its label once it floats.
    v->setContentsMargins(0, FloatingLabel::kRoomAbove, 0, 0);
    v->setSpacing(0);
    // A multi-line box needs both more than one line and a place to return it. With maxLines of 4
    // but a null multiLine the field falls back to a single line. In that branch *multiLine is not
    // written, so a caller that tests it should start it as null.
    if (options.maxLines > 1 && multiLine) {
        auto* edit = new QPlainTextEdit(box);
        // One value per box: Tab moves on to the next control instead of typing a tab.
        edit->setTabChangesFocus(true);
        edit->setPlaceholderText(options.hint);
        edit->setEnabled(options.enabled);
        const double line = QFontMetricsF(edit->font()).lineSpacing();
        // Only measurements are taken from the light style here, no colours. The box may grow
        // between the heights for its least and greatest number of lines, both reckoned from the
        // font's line spacing and the document margin.
        const InputStyle input = AppTheme::light().input();
        const double margin = edit->document()->documentMargin();
        edit->setMinimumHeight(input.multiLineHeight(options.minLines, line, margin));
        edit->setMaximumHeight(input.multiLineHeight(options.maxLines, line, margin));
        v->addWidget(edit);
        FloatingLabel::attach(edit, label);
        *multiLine = edit;
        if (field) *field = nullptr;
    } else {
        auto* edit = new QLineEdit(box);
        edit->setPlaceholderText(options.hint);
        edit->setEnabled(options.enabled);
        v->addWidget(edit);
        FloatingLabel::attach(edit, label);
        if (field) *field = edit;
    }
    return box;
}

ErrorLine::ErrorLine(const TextStyle& style, Slot slot, double opacity, QWidget* parent)
    : QTextEdit(parent), m_slot(slot), m_opacity(opacity) {
    setFont(style.font());
    setReadOnly(true);
    setAcceptRichText(false);
    // The text can be selected with mouse or keys, so a user can copy an error message, but not
    // edited.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // A click may take the keyboard (to copy with the keys); Tab passes it by, as it does a label.
    setFocusPolicy(Qt::ClickFocus);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    // A long run without spaces, such as a path or an identifier, is broken where it must be. With
    // both scroll bars off, its end would otherwise be out of reach.
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document()->setDocumentMargin(0);
    setStyleSheet(QStringLiteral("QTextEdit { background: transparent; border: none; padding: 0px; }"));
    viewport()->setAutoFillBackground(false);
    viewport()->setCursor(Qt::IBeamCursor);
    // The width comes from the layout, never from the text; the height follows the wrapped text.
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Minimum);
    // Without this flag the layout would not call heightForWidth(), and a wrapped message would be
    // held to the single line of the size hint.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    applyTone();
}

// The text is set as plain text, so markup in a message shows as typed. A new text may wrap to
// another number of lines, so the layout is asked to measure again.
void ErrorLine::setFullText(const QString& text) {
    m_full = text;
    setPlainText(text);
    updateGeometry();
}

void ErrorLine::setTone(Slot slot, double opacity) {
    m_slot = slot;
    m_opacity = opacity;
    applyTone();
}

// Measures in a separate document, so that asking for a height does not disturb the visible one.
// Font, margin and wrap mode must match those set in the constructor, or the height would not fit
// the text shown.
int ErrorLine::heightForWidth(int width) const {
    QTextDocument measure;
    measure.setDefaultFont(font());
    measure.setDocumentMargin(0);
    QTextOption option = measure.defaultTextOption();
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    measure.setDefaultTextOption(option);
    measure.setPlainText(m_full);
    // QTextDocument takes a width of -1 as no wrapping, so the width is held to at least 1.
    measure.setTextWidth(std::max(1, width));
    // The height is rounded up so the last line is not clipped: 33.2 becomes 34. An empty text
    // still gets the height of one line.
    return std::max(fontMetrics().height(), int(std::ceil(measure.size().height())));
}

// The layout asks heightForWidth() for the width it gives; the hints only hold one line.
QSize ErrorLine::sizeHint() const { return {fontMetrics().averageCharWidth() * 20, fontMetrics().height()}; }

// A minimum width of 0 lets the card shrink freely; the text then wraps into more lines.
QSize ErrorLine::minimumSizeHint() const { return {0, fontMetrics().height()}; }

bool ErrorLine::event(QEvent* event) {
    const bool result = QTextEdit::event(event);
    switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::ApplicationPaletteChange:
    case QEvent::StyleChange:
    case QEvent::Polish:
    case QEvent::ParentChange:
        // The colour is looked up for this widget, so a new parent or style can change it as well
        // as a new palette.
        applyTone();
        break;
    case QEvent::FontChange:
        updateGeometry();
        break;
    default:
        break;
    }
    return result;
}

void ErrorLine::applyTone() {
    // setPalette() sends a palette change, which event() answers by calling this again; the flag
    // ends that circle.
    if (m_applying) return;
    m_applying = true;
    // The slot is a pointer to a member of AppPalette, such as &AppPalette::coral, so the same
    // role is read afresh from whichever palette is current.
    const QColor color = AppPalette::withOpacity(AppPaletteContext::palette(this).*m_slot, m_opacity);
    // An unchanged colour is not set again, which spares a palette event on each style or polish
    // event.
    if (palette().color(QPalette::Text) != color) {
        QPalette pal = palette();
        pal.setColor(QPalette::WindowText, color);
        pal.setColor(QPalette::Text, color);
        setPalette(pal);
    }
    m_applying = false;
}

ErrorLine* errorLine(QWidget* parent) {
    auto* line = new ErrorLine(AppTheme::type().bodySmall.withWeight(700), &AppPalette::coral, 1.0, parent);
    // Starts hidden, so it takes no room until setErrorText() gives it a message.
    line->setVisible(false);
    return line;
}

void setErrorText(ErrorLine* line, const std::optional<QString>& text) {
    // No text and an empty text are treated alike: both clear the line and hide it.
    const QString whole = text.value_or(QString());
    line->setFullText(whole);
    line->setVisible(!whole.isEmpty());
}

QWidget* queuedChip(const QString& jobId, QWidget* parent) {
    auto* chip = admin_widgets::plainText(new QLabel(QStringLiteral("Queued ") + jobId, parent));
    chip->setObjectName(QStringLiteral("admin.queuedChip"));
    setThemedStyleSheet(chip, [=](const AppPalette& pal) {
        // The colour is written with its alpha part, since a translucent line colour would turn
        // opaque in the short form.
        return QStringLiteral("QLabel { border: 1px solid %1; border-radius: 12px; padding: 4px 10px; }")
            .arg(pal.line.name(QColor::HexArgb));
    });
    return chip;
}

QProgressBar* thinProgressBar(QWidget* parent) { return ::thinProgressBar(parent, 3); }

// The button's class is private to these sources, so callers get its keyboard focus ring through
// the plain QToolButton type.
QToolButton* ringedToolButton(QWidget* parent) { return new ExpandButton(parent); }

QWidget* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::NoFrame);
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    setThemedStyleSheet(line, [=](const AppPalette& pal) {
        return QStringLiteral("background: %1;").arg(pal.line.name(QColor::HexArgb));
    });
    return line;
}

ListBox::ListBox(int height, QWidget* list, QWidget* parent) : QWidget(parent), m_list(list) {
    setFixedHeight(height);
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);
    auto* holder = new QWidget(this);
    auto* v = new QVBoxLayout(holder);
    v->setContentsMargins(0, 0, 0, 0);
    m_line = admin_widgets::plainText(new ToneLabel(QString(), AppTheme::type().bodySmall, &AppPalette::ink, 0.6, holder));
    m_line->setAlignment(Qt::AlignCenter);
    m_line->setObjectName(QStringLiteral("admin.listPlaceholder"));
    v->addWidget(m_line);
    // Rows keep their own height; a list longer than the box scrolls instead of squeezing them.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("admin.listScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The list is stretched to the width of the box, which is why no horizontal scroll bar is
    // needed.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll->viewport()->setAutoFillBackground(false);
    list->setAutoFillBackground(false);
    // The scroll area takes over the list as its child, whatever parent it had before.
    scroll->setWidget(list);
    // The order fixes the page numbers: the list is page 0 and the placeholder page 1, as
    // setPlaceholder() and placeholder() expect.
    m_stack->addWidget(scroll);
    m_stack->addWidget(holder);
}

void ListBox::setPlaceholder(const std::optional<QString>& text) {
    m_line->setFullText(text.value_or(QString()));
    // The presence of a text decides, not its content: an empty string still covers the list with
    // a blank page, and only nullopt brings the list back.
    m_stack->setCurrentIndex(text ? 1 : 0);
}

// The line may still hold an old text while the list is shown, so the current page is checked
// first.
QString ListBox::placeholder() const { return m_stack->currentIndex() == 1 ? m_line->fullText() : QString(); }

}  // namespace admin_widgets
