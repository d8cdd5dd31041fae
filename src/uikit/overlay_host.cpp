#include "uikit/overlay_host.h"

#include "theme/app_theme.h"
#include "uikit/focus_keeper.h"
#include "uikit/page.h"
#include "uikit/shadow.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace {
constexpr int kDialogMargin = 24;
}  // namespace

// ---------------------------------------------------------------------------------------------------
// OverlayHost

OverlayHost::OverlayHost(QWidget* page) : QWidget(page) {
    setObjectName(QStringLiteral("uikit.overlayHost"));
    page->installEventFilter(this);
    setGeometry(page->rect());
    hide();
}

OverlayHost* OverlayHost::find(QWidget* widget) {
    QWidget* page = Page::of(widget);
    return page ? page->findChild<OverlayHost*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

OverlayHost* OverlayHost::of(QWidget* widget) {
    if (auto* host = find(widget)) {
        return host;
    }
    QWidget* page = Page::of(widget);
    return page ? new OverlayHost(page) : nullptr;
}

QList<Overlay*> OverlayHost::overlays() const {
    QList<Overlay*> list;
    for (const auto& o : m_overlays) {
        if (o && !o->isClosed()) list.append(o);
    }
    return list;
}

Overlay* OverlayHost::topOverlay() const {
    const auto list = overlays();
    return list.isEmpty() ? nullptr : list.last();
}

void OverlayHost::add(Overlay* overlay) {
    if (overlays().isEmpty()) {
        connect(qApp, &QApplication::focusChanged, this, &OverlayHost::keepFocusInside, Qt::UniqueConnection);
    }
    // Where the keyboard was before the overlay, to go back there when it closes.
    overlay->m_focusBefore = QApplication::focusWidget();
    overlay->setParent(this);
    overlay->installEventFilter(this);
    m_overlays.append(overlay);
    show();
    raise();
    relayout();
    overlay->show();
    overlay->raise();
    overlay->takeFirstFocus();
}

void OverlayHost::removed(Overlay* overlay) {
    m_overlays.removeAll(overlay);
    m_overlays.removeAll(nullptr);
    QWidget* before = overlay->m_focusBefore;
    overlay->m_focusBefore = nullptr;
    if (overlays().isEmpty()) {
        disconnect(qApp, &QApplication::focusChanged, this, &OverlayHost::keepFocusInside);
        // The keyboard goes back before the overlay hides, so that Qt does not hand it to whatever
        // follows in the tab chain; a control that is busy (disabled) gets it once it is enabled.
        if (before && before->isVisible()) {
            if (before->isEnabled()) before->setFocus(Qt::OtherFocusReason);
            else FocusKeeper::park(before);
        }
        hide();
    } else {
        relayout();
        Overlay* top = topOverlay();
        QWidget* now = QApplication::focusWidget();
        if (before && top->isAncestorOf(before) && before->isVisible() && before->isEnabled()) before->setFocus(Qt::OtherFocusReason);
        // An overlay opened while this one was closing (a choice in a sheet that opens a dialog)
        // keeps the field it started in.
        else if (!now || !top->isAncestorOf(now)) top->takeFirstFocus();
    }
}

void OverlayHost::keepFocusInside(QWidget* old, QWidget* now) {
    Overlay* top = topOverlay();
    // Other windows (a drop-down's list, a tool tip) are not the page behind.
    if (!top || !now || now == top || top->isAncestorOf(now) || now->window() != window()) return;
    const bool fromInside = old && (old == top || top->isAncestorOf(old)) && old->isVisible() && old->isEnabled();
    (fromInside ? old : static_cast<QWidget*>(top))->setFocus(Qt::OtherFocusReason);
}

void OverlayHost::relayout() {
    for (const auto& o : std::as_const(m_overlays)) {
        if (!o || o->isClosed()) continue;
        if (o->placement() == Overlay::Placement::Center) {
            const int w = std::max(0, std::min(o->maximumOverlayWidth(), width() - 2 * kDialogMargin));
            const int wanted = o->hasHeightForWidth() ? o->heightForWidth(w) : o->sizeHint().height();
            const int h = std::min(wanted, height() - 2 * kDialogMargin);
            o->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
        } else {
            const int inset = o->edgeInset();
            const int w = std::max(0, std::min(o->maximumOverlayWidth(), width() - 2 * inset));
            const int wanted = o->hasHeightForWidth() ? o->heightForWidth(w) : o->sizeHint().height();
            const int h = std::min(wanted, int(height() * 0.9) - inset);
            o->setGeometry((width() - w) / 2, height() - h - inset, w, h);
        }
    }
}

bool OverlayHost::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parent() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        relayout();
    } else if (watched != parent() && event->type() == QEvent::LayoutRequest) {
        relayout();
    }
    return QWidget::eventFilter(watched, event);
}

void OverlayHost::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), AppPalette::withOpacity(AppPaletteContext::palette(this).shadow, 0.45));
}

void OverlayHost::mousePressEvent(QMouseEvent* event) {
    // Presses inside an overlay stop at the overlay (Overlay::mousePressEvent); what arrives here
    // from outside every overlay's card closes the top one.
    const QPoint at = event->position().toPoint();
    const auto open = overlays();
    const bool inside = std::any_of(open.cbegin(), open.cend(), [&](Overlay* o) { return o->geometry().contains(at); });
    if (auto* top = topOverlay(); top && top->isDismissible() && !inside) {
        top->dismiss();
    }
    event->accept();
}

// ---------------------------------------------------------------------------------------------------
// Overlay

Overlay::Overlay(Placement placement, QWidget* parent) : QWidget(parent), m_placement(placement) {
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_NoSystemBackground);
    hide();
}

Overlay::~Overlay() {
    // While the host itself is being torn down the cast fails, and there is nothing to tell it.
    if (auto* host = qobject_cast<OverlayHost*>(parentWidget())) {
        m_closed = true;
        host->removed(this);
    }
    // An unanswered promise answers "no answer" as it goes.
}

void Overlay::open(QWidget* anchor) {
    if (m_closed || (parentWidget() && qobject_cast<OverlayHost*>(parentWidget()))) {
        return;
    }
    if (auto* host = OverlayHost::of(anchor)) {
        host->add(this);
    } else {
        dismiss();
    }
}

void Overlay::finish(QVariant answer) {
    closeWith(std::move(answer));
}

void Overlay::dismiss() {
    closeWith(std::nullopt);
}

void Overlay::closeWith(Answer answer) {
    if (m_closed) {
        return;
    }
    m_closed = true;
    const bool answered = answer.has_value();
    m_promise.resolve(std::move(answer));
    Q_EMIT closed(answered);
    if (auto* host = qobject_cast<OverlayHost*>(parentWidget())) {
        host->removed(this);
    }
    hide();
    deleteLater();
}

void Overlay::mousePressEvent(QMouseEvent* event) {
    // A press on the card itself, or one that a control inside it left unaccepted (buttons that act
    // on release, labels, blank space), ends here: it must not reach the host, which would close
    // the overlay.
    event->accept();
}

void Overlay::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        if (m_dismissible) dismiss();
        event->accept();
        return;
    }
    const bool press = (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
                       (event->modifiers() & ~Qt::KeypadModifier) == 0;
    if (press && m_default && m_default->isEnabled() && m_default->isVisibleTo(this)) {
        if (!event->isAutoRepeat()) m_default->click();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

namespace {

// A control that takes typed input or a choice: where the keyboard starts in an overlay.
bool isField(const QWidget* w) {
    if (qobject_cast<const QLineEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QComboBox*>(w))
        return true;
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(w)) return !plain->isReadOnly();
    if (const auto* rich = qobject_cast<const QTextEdit*>(w)) return !rich->isReadOnly();
    return false;
}

}  // namespace

void Overlay::takeFirstFocus() {
    const QList<QWidget*> chain = tabChain();
    const auto field = std::find_if(chain.cbegin(), chain.cend(), isField);
    // As if tabbed into: a field's text is selected, so typing replaces it.
    if (field != chain.cend()) (*field)->setFocus(Qt::TabFocusReason);
    else setFocus(Qt::OtherFocusReason);
}

QList<QWidget*> Overlay::tabChain() const {
    QList<QWidget*> chain;
    for (QWidget* w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain()) {
        if (!isAncestorOf(w) || w->focusProxy()) continue;
        if ((w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && w->isEnabled() && w->isVisibleTo(this)) chain.append(w);
    }
    return chain;
}

bool Overlay::focusNextPrevChild(bool next) {
    const QList<QWidget*> chain = tabChain();
    const Qt::FocusReason reason = next ? Qt::TabFocusReason : Qt::BacktabFocusReason;
    if (chain.isEmpty()) {
        setFocus(reason);
        return true;
    }
    const int at = chain.indexOf(QApplication::focusWidget());
    const int n = int(chain.size());
    const int to = at < 0 ? (next ? 0 : n - 1) : (at + (next ? 1 : n - 1)) % n;
    chain[to]->setFocus(reason);
    return true;
}

void Overlay::paintEvent(QPaintEvent*) {
    const auto palette = AppPaletteContext::palette(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    const QRectF r = rect();
    if (m_placement == Placement::Center || m_edgeInset > 0) {
        path.addRoundedRect(r, m_radius, m_radius);
    } else {
        // Rounded at the top only: the sheet sits on the bottom edge.
        path.addRoundedRect(r.adjusted(0, 0, 0, m_radius), m_radius, m_radius);
    }
    p.setClipRect(r);
    p.fillPath(path, palette.surface);
    p.setPen(QPen(palette.line, 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path.translated(0.5, 0.5));
}
