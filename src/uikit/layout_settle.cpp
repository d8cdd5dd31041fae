#include "uikit/layout_settle.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLayout>
#include <QWidget>

namespace {

// Shows what the layout would show from its queued call: each widget it holds that was not hidden
// on purpose.
void showAdded(QLayout* layout) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* w = item->widget()) {
            if (w->isHidden() && !w->testAttribute(Qt::WA_WState_ExplicitShowHide)) w->show();
        } else if (QLayout* inner = item->layout()) {
            showAdded(inner);
        }
    }
}

}  // namespace

void settleLayouts(std::initializer_list<QWidget*> changed) {
    for (QWidget* from : changed)
        if (from && from->isVisible() && from->layout()) showAdded(from->layout());
    // One sweep from each changed widget up to its window delivers each level's request right after
    // the level below made it. A widget that takes its height from the width it was given asks once
    // more after the sweep has placed it, hence a second sweep; the third finds nothing in a settled page.
    constexpr int kSweeps = 3;
    for (int sweep = 0; sweep < kSweeps; ++sweep) {
        for (QWidget* from : changed) {
            if (!from || !from->isVisible()) continue;
            for (QWidget* w = from; w; w = w->isWindow() ? nullptr : w->parentWidget())
                QCoreApplication::sendPostedEvents(w, QEvent::LayoutRequest);
        }
    }
}

void discardLayoutItems(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            delete w;
        }
        delete item;
    }
}
