#pragma once
// Keeps the keyboard where it was when the focused control is disabled. Qt hands focus to the next
// control of the tab chain when the focus widget is disabled (or clears it when an ancestor is), so
// a button that disables itself while it works passed the keyboard to its neighbour, often a
// destructive one, and the next key pressed there acted on it. The keeper instead parks focus on a
// neutral holder (the control's dialog or sheet, else its page, else its window) and gives it back
// to the control when it is enabled again, unless the learner has moved the focus meanwhile.

#include <QObject>
#include <QPointer>

class QWidget;

class FocusKeeper final : public QObject {
    Q_OBJECT

public:
    // Puts the keeper on the running application; later calls do nothing.
    static void install();
    static bool isInstalled();

    // Parks focus for a control that cannot take it now (disabled): the holder takes the keyboard
    // and the control gets it back once it is enabled. Does nothing before install().
    static void park(QWidget* control);

    // The control waiting for its focus to come back, if any.
    static QWidget* parkedControl();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    FocusKeeper();
    static FocusKeeper* instance();
    static QWidget* holderFor(QWidget* control);
    void parkOn(QWidget* control, QWidget* holder);

    QPointer<QWidget> m_parked;
    QPointer<QWidget> m_holder;
    // The control Qt had chosen as the next one while focus is moved on to the holder: it never
    // had focus, so it hears nothing of it.
    QPointer<QWidget> m_passedOver;
    bool m_moving = false;
};
