#include "uikit/scroll_input_policy.h"

#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

namespace {
ScrollInputPolicy* g_policy = nullptr;

// The field a wheel event over `widget` belongs to: the widget itself, or the control whose inner
// editor it is (the line edit inside a number field or an editable drop-down).
QWidget* wheelFieldOf(QWidget* widget) {
    for (QWidget* w = widget; w && !w->isWindow(); w = w->parentWidget()) {
        if (ScrollInputPolicy::isWheelField(w)) return w;
        if (w != widget) break;
    }
    return nullptr;
}

// Whether the focus is on the field or inside it (its editor).
bool holdsFocus(const QWidget* field) {
    const QWidget* focus = QApplication::focusWidget();
    return field->hasFocus() || (focus && field->isAncestorOf(focus));
}
}  // namespace

ScrollInputPolicy::ScrollInputPolicy() : QObject(QCoreApplication::instance()) {
    setObjectName(QStringLiteral("uikit.scrollInputPolicy"));
}

void ScrollInputPolicy::install() {
    if (g_policy || !qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    g_policy = new ScrollInputPolicy;
    QCoreApplication::instance()->installEventFilter(g_policy);
    connect(g_policy, &QObject::destroyed, [] { g_policy = nullptr; });
}

bool ScrollInputPolicy::isInstalled() { return g_policy != nullptr; }

bool ScrollInputPolicy::isWheelField(const QWidget* widget) {
    if (!widget) return false;
    if (qobject_cast<const QComboBox*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget)) return true;
    return qobject_cast<const QAbstractSlider*>(widget) && !qobject_cast<const QScrollBar*>(widget);
}

bool ScrollInputPolicy::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if ((type != QEvent::Wheel && type != QEvent::Polish) || !watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);

    if (type == QEvent::Polish) {
        // Qt gives the focus to a wheel-focus control before the wheel reaches it; without that
        // bit it keeps its Tab and click focus.
        if (isWheelField(widget) && (widget->focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus)
            widget->setFocusPolicy(Qt::StrongFocus);
        else if (qobject_cast<QScrollArea*>(widget) && (widget->focusPolicy() & Qt::TabFocus))
            widget->setFocusPolicy(Qt::ClickFocus);
        return false;
    }

    QWidget* field = wheelFieldOf(widget);
    if (!field || holdsFocus(field) || !field->isEnabled()) return false;
    // Not delivered, and left unaccepted: Qt offers the wheel to the parents in turn, up to the
    // page's scroll area.
    event->ignore();
    return true;
}
