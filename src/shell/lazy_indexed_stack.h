#pragma once
// A stack of pages of which one shows; each page is built the first time it is selected and then
// kept, so it holds its scroll position and inputs while other pages show. A page is built under the
// stack (its builder is given the stack as the parent): a tree of widgets built apart and then moved
// under the window is styled again widget by widget, which costs a large page as much as building it.

#include <QList>
#include <QWidget>

#include <functional>

class QStackedLayout;

class LazyIndexedStack final : public QWidget {
    Q_OBJECT

public:
    using Builder = std::function<QWidget*(QWidget* parent)>;

    explicit LazyIndexedStack(QWidget* parent = nullptr);

    // A list of another length empties every slot; the selected one is built again.
    void setBuilders(QList<Builder> builders);
    int count() const { return int(m_builders.size()); }

    // Set before the first builders, it chooses the one slot they build.
    void setCurrentIndex(int index);
    int currentIndex() const { return m_index; }

    // The page in a slot, nullptr while it has not been built.
    QWidget* page(int index) const;
    QWidget* currentPage() const { return page(m_index); }

private:
    void buildSelected();
    void clearSlots();

    QStackedLayout* m_stack;
    QList<Builder> m_builders;
    QList<QWidget*> m_slots;  // the placeholder (empty) or the built page, one per builder
    QList<bool> m_built;
    int m_index = 0;
};
