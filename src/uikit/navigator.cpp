#include "uikit/navigator.h"

#include "uikit/focus_keeper.h"
#include "uikit/page.h"

#include <QApplication>
#include <QKeyEvent>
#include <QStackedLayout>

#include <algorithm>

Navigator::Navigator(QWidget* parent) : QWidget(parent), m_stack(new QStackedLayout(this)) {
    setObjectName(QStringLiteral("uikit.navigator"));
    m_stack->setContentsMargins(0, 0, 0, 0);
}

Navigator::~Navigator() {
    // Waiters hear that their page is gone (from the event loop, after this destructor).
    m_entries.clear();
}

Navigator* Navigator::of(QWidget* widget) {
    for (QWidget* w = widget; w; w = w->parentWidget()) {
        if (auto* nav = qobject_cast<Navigator*>(w)) {
            return nav;
        }
    }
    return nullptr;
}

void Navigator::setRoot(QWidget* page) {
    while (!m_entries.empty()) {
        removeTop();
    }
    Page::mark(page);
    m_stack->addWidget(page);
    m_entries.push_back({page, std::make_unique<Promise<std::monostate>>(), nullptr});
    m_stack->setCurrentWidget(page);
    Q_EMIT currentChanged(page);
}

Navigator::Popped Navigator::push(QWidget* page, QObject* keeper) {
    Page::mark(page);
    QWidget* below = currentPage();
    QWidget* focused = QApplication::focusWidget();
    m_stack->addWidget(page);
    m_entries.push_back({page, std::make_unique<Promise<std::monostate>>(),
                         below && below->isAncestorOf(focused) ? focused : nullptr, keeper});
    auto popped = m_entries.back().popped->future();
    m_stack->setCurrentWidget(page);
    page->setFocus(Qt::OtherFocusReason);
    Q_EMIT currentChanged(page);
    return popped;
}

bool Navigator::pop() {
    if (m_entries.size() <= 1) {
        return false;
    }
    removeTop();
    if (auto* page = currentPage()) {
        m_stack->setCurrentWidget(page);
        Q_EMIT currentChanged(page);
    }
    return true;
}

void Navigator::popToRoot() {
    while (pop()) {
    }
}

bool Navigator::holds(const QWidget* page) const {
    return std::any_of(m_entries.begin(), m_entries.end(), [page](const Entry& entry) { return entry.page == page; });
}

QWidget* Navigator::currentPage() const {
    return m_entries.empty() ? nullptr : m_entries.back().page;
}

QWidget* Navigator::rootPage() const {
    return m_entries.empty() ? nullptr : m_entries.front().page;
}

void Navigator::removeTop() {
    Entry entry = std::move(m_entries.back());
    m_entries.pop_back();
    const bool hadFocus = entry.page->isAncestorOf(QApplication::focusWidget()) || entry.page->hasFocus();
    m_stack->removeWidget(entry.page);
    // The keyboard goes back to where it was on the page below before the popped page hides:
    // hiding a page that holds focus hands it to whatever follows in the tab chain (widgets
    // made while the page was up, often a destructive one).
    if (hadFocus && !m_entries.empty()) {
        QWidget* below = m_entries.back().page;
        QWidget* before = entry.focusBefore;
        if (before && before->isVisible() && below->isAncestorOf(before)) {
            if (before->isEnabled()) before->setFocus(Qt::OtherFocusReason);
            else FocusKeeper::park(before);
        } else if (QWidget* own = below->focusWidget(); own && own != below && own->isVisible() && own->isEnabled() &&
                                                          below->isAncestorOf(own)) {
            // Where the page below last put the keyboard itself (a screen that came up in its place
            // focused on its first field).
            own->setFocus(Qt::OtherFocusReason);
        } else {
            below->setFocus(Qt::OtherFocusReason);
        }
    }
    entry.page->hide();
    // The waiter resumes from the event loop and must not count on the page still existing.
    if (!entry.keeper) entry.page->deleteLater();
    entry.popped->resolve({});
}

void Navigator::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && depth() > 1) {
        pop();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}
