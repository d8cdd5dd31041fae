#pragma once
// Two application-wide rules for pages that scroll, installed once on the running application:
//
// - The mouse wheel turns a drop-down, a number field or a slider only while that control has the
//   keyboard focus; over any other one the wheel scrolls the page it sits on, as if the control were
//   not there. A control no longer takes the focus from the wheel alone either.
// - A scroll area that only carries a page's content is no stop of the Tab chain: it draws no focus
//   of its own, so the keyboard seemed lost on it. A click on its empty space still gives it the
//   keyboard, so the page keys (arrows, Page Up, Page Down) scroll it.
//
// Lists and text areas, which show their own content and selection, keep their focus as Qt gives it.

#include <QObject>

class QWidget;

class ScrollInputPolicy final : public QObject {
    Q_OBJECT

public:
    // Puts the policy on the running application; later calls, and calls without widgets, do nothing.
    static void install();
    static bool isInstalled();

    // Whether the wheel over this control would change its value (drop-downs, number fields, sliders).
    static bool isWheelField(const QWidget* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ScrollInputPolicy();
};
