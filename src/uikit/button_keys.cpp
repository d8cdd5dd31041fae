/*
 * Turns Return and Enter into a click on the focused push or tool button, through one event filter
 * on the application object. The application owns the filter, and the guarded pointer to it goes
 * null when it is deleted, so isInstalled() then answers false.
 */
#include "uikit/button_keys.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

namespace {
QPointer<ButtonKeys> g_keys;

bool isPressKey(const QKeyEvent* key) {
    // The keypad's Enter carries KeypadModifier, so that one is ignored; with another modifier the
    // key is left alone.
    return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && (key->modifiers() & ~Qt::KeypadModifier) == 0;
}
}  // namespace

void ButtonKeys::install() {
    if (g_keys || !qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    g_keys = new ButtonKeys;
    g_keys->setParent(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(g_keys);
}

bool ButtonKeys::isInstalled() { return g_keys != nullptr; }

bool ButtonKeys::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (!isPressKey(key)) return false;
    auto* button = qobject_cast<QAbstractButton*>(watched);
    if (!button || !button->hasFocus() || !button->isEnabled()) return false;
    if (!qobject_cast<QPushButton*>(button) && !qobject_cast<QToolButton*>(button)) return false;
    // A push button Qt already presses on Return (auto-default, inside a dialog window).
    if (auto* push = qobject_cast<QPushButton*>(button); push && (push->autoDefault() || push->isDefault())) return false;
    // Held down, the key presses once.
    if (!key->isAutoRepeat()) button->click();
    // Repeats are swallowed too, or they would go on to the button.
    return true;
}
