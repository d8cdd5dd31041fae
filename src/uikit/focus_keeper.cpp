#include "uikit/focus_keeper.h"

#include "uikit/overlay_host.h"
#include "uikit/page.h"

#include <QApplication>
#include <QFocusEvent>
#include <QWidget>

namespace {
FocusKeeper* g_keeper = nullptr;
}  // namespace

FocusKeeper::FocusKeeper() : QObject(QCoreApplication::instance()) {
    setObjectName(QStringLiteral("uikit.focusKeeper"));
}

FocusKeeper* FocusKeeper::instance() { return g_keeper; }

void FocusKeeper::install() {
    if (g_keeper || !qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    g_keeper = new FocusKeeper;
    QCoreApplication::instance()->installEventFilter(g_keeper);
    connect(g_keeper, &QObject::destroyed, [] { g_keeper = nullptr; });
}

bool FocusKeeper::isInstalled() { return g_keeper != nullptr; }

QWidget* FocusKeeper::parkedControl() { return g_keeper ? g_keeper->m_parked.data() : nullptr; }

// The nearest dialog or sheet around the control, else its page, else its window; an ancestor that
// is itself disabled cannot hold focus, and the search goes on above it.
QWidget* FocusKeeper::holderFor(QWidget* control) {
    for (QWidget* w = control ? control->parentWidget() : nullptr; w; w = w->parentWidget()) {
        const bool holds = qobject_cast<Overlay*>(w) || Page::isPage(w) || w->isWindow();
        if (holds && w->isEnabled() && w->isVisible()) return w;
        if (w->isWindow()) break;
    }
    return nullptr;
}

void FocusKeeper::park(QWidget* control) {
    auto* keeper = instance();
    if (!keeper || !control) return;
    if (QWidget* holder = holderFor(control)) keeper->parkOn(control, holder);
}

void FocusKeeper::parkOn(QWidget* control, QWidget* holder) {
    m_parked = control;
    m_holder = holder;
    if (QApplication::focusWidget() == holder) return;
    m_moving = true;
    holder->setFocus(Qt::OtherFocusReason);
    m_moving = false;
}

bool FocusKeeper::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::FocusOut && type != QEvent::FocusIn && type != QEvent::FocusAboutToChange &&
        type != QEvent::EnabledChange) {
        return false;
    }
    if (!watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);

    if (m_moving) {
        // Qt's own choice is passed over without a trace (a field would select its text on focus-in
        // and report an edit on focus-out).
        return widget == m_passedOver && (type == QEvent::FocusOut || type == QEvent::FocusAboutToChange);
    }

    switch (type) {
    case QEvent::FocusOut: {
        if (widget->isEnabled()) break;
        // Disabling the focus widget moves focus on to the next control (a tab move) or, when an
        // ancestor was disabled, clears it; by now the application's focus widget is the new one.
        const auto reason = static_cast<QFocusEvent*>(event)->reason();
        QWidget* next = QApplication::focusWidget();
        if (next ? reason != Qt::TabFocusReason || next->window() != widget->window() : reason != Qt::OtherFocusReason) break;
        QWidget* holder = holderFor(widget);
        if (!holder) {
            // Nothing around it can hold focus (the whole window is disabled): it comes back
            // to the control all the same.
            m_parked = widget;
            m_holder = nullptr;
            break;
        }
        m_passedOver = next;
        parkOn(widget, holder);
        m_passedOver = nullptr;
        break;
    }
    case QEvent::FocusIn:
        // The learner took the keyboard elsewhere: nothing is given back later.
        if (widget != m_holder) m_parked = nullptr;
        break;
    case QEvent::EnabledChange: {
        if (widget != m_parked || !widget->isEnabled()) break;
        QWidget* now = QApplication::focusWidget();
        if (now && now != m_holder) {
            m_parked = nullptr;
            break;
        }
        if (!widget->isVisible() || widget->focusPolicy() == Qt::NoFocus) break;
        m_parked = nullptr;
        m_holder = nullptr;
        widget->setFocus(Qt::OtherFocusReason);
        break;
    }
    default:
        break;
    }
    return false;
}
