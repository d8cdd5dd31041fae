/*
 * Keeps the page mark as a dynamic property, so no special widget class is needed; the walk up the
 * parents ends at a window, marked or not.
 */
#include "uikit/page.h"

#include <QVariant>
#include <QWidget>

namespace {
constexpr const char* kPageProperty = "tivornPage";
}

void Page::mark(QWidget* page) {
    page->setProperty(kPageProperty, true);
}

bool Page::isPage(const QWidget* widget) {
    return widget && widget->property(kPageProperty).toBool();
}

QWidget* Page::of(QWidget* widget) {
    for (QWidget* w = widget; w; w = w->parentWidget()) {
        if (isPage(w)) {
            return w;
        }
        if (w->isWindow()) {
            return w;
        }
    }
    return nullptr;
}
