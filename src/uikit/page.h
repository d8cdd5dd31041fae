#pragma once
// A page is what one navigator entry shows; each page has its own overlay host (dialogs, sheets)
// and snack-bar host. A widget outside any marked page belongs to its window.

class QWidget;

class Page {
public:
    static void mark(QWidget* page);
    static bool isPage(const QWidget* widget);
    // The nearest marked ancestor of the widget (or the widget itself), else its window.
    static QWidget* of(QWidget* widget);
};
