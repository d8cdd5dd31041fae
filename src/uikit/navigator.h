#pragma once
// The page stack of a window: a root page and full pages pushed over it. Pushing answers when the
// page is popped, so a caller can `co_await navigator->push(page)`; escape pops the top page.

#include "platform/async.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <variant>

class QStackedLayout;

class Navigator final : public QWidget {
    Q_OBJECT

public:
    using Popped = Future<std::monostate>;

    explicit Navigator(QWidget* parent = nullptr);
    ~Navigator() override;

    // The nearest navigator holding the widget.
    static Navigator* of(QWidget* widget);

    // The first page; replaces the whole stack.
    void setRoot(QWidget* page);
    // Shows the page over the current one. Completes when it is popped. The navigator owns the page
    // and deletes it once popped, unless `keeper` is given and still there then: the page is only
    // hidden and stays under the navigator, as it was, to be pushed again; `keeper` deletes it
    // (see holds()).
    Popped push(QWidget* page, QObject* keeper = nullptr);
    // Whether the page is on the stack now.
    bool holds(const QWidget* page) const;
    // Closes the top page unless it is the root; false when there was nothing to pop.
    bool pop();
    // Closes every page above the root.
    void popToRoot();

    int depth() const { return int(m_entries.size()); }
    QWidget* currentPage() const;
    QWidget* rootPage() const;

Q_SIGNALS:
    void currentChanged(QWidget* page);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct Entry {
        QWidget* page;
        std::unique_ptr<Promise<std::monostate>> popped;
        // Where the keyboard was on the page below when this one was pushed.
        QPointer<QWidget> focusBefore;
        // Who keeps the page once popped (none: it is deleted).
        QPointer<QObject> keeper;
    };
    void removeTop();

    QStackedLayout* m_stack;
    std::vector<Entry> m_entries;
};
