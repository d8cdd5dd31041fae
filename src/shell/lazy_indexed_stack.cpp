/*
 * The builders, the slots and the built flags are parallel lists that share one index with the
 * stacked layout. Once there are builders, both setters end in buildSelected, which swaps the
 * selected slot's placeholder for a real page on first use and then shows it. A new list of the
 * same length replaces only the functions, so built pages stay.
 */
#include "shell/lazy_indexed_stack.h"

#include <QStackedLayout>

LazyIndexedStack::LazyIndexedStack(QWidget* parent) : QWidget(parent), m_stack(new QStackedLayout(this)) {
    m_stack->setContentsMargins(0, 0, 0, 0);
}

void LazyIndexedStack::setBuilders(QList<Builder> builders) {
    const bool sameLength = builders.size() == m_builders.size();
    m_builders = std::move(builders);
    if (!sameLength) {
        clearSlots();
        for (int i = 0; i < m_builders.size(); ++i) {
            auto* placeholder = new QWidget(this);
            placeholder->setFixedSize(0, 0);
            m_slots << placeholder;
            m_built << false;
            m_stack->addWidget(placeholder);
        }
        // An index of 5 kept for 3 builders becomes 2. The inner max keeps the upper bound at 0
        // for an empty list, since std::clamp needs bounds in order.
        m_index = std::clamp(m_index, 0, std::max(0, int(m_builders.size()) - 1));
    }
    buildSelected();
}

void LazyIndexedStack::setCurrentIndex(int index) {
    // Without builders yet the index is kept for the first list, so only that slot gets built.
    if (m_builders.isEmpty()) {
        m_index = std::max(0, index);
        return;
    }
    m_index = std::clamp(index, 0, int(m_builders.size()) - 1);
    buildSelected();
}

QWidget* LazyIndexedStack::page(int index) const {
    if (index < 0 || index >= m_slots.size() || !m_built[index]) return nullptr;
    return m_slots[index];
}

void LazyIndexedStack::buildSelected() {
    if (m_builders.isEmpty()) return;
    if (!m_built[m_index]) {
        QWidget* page = m_builders[m_index] ? m_builders[m_index](this) : nullptr;
        // A blank page fills the slot when the builder is empty or returns null, and the slot then
        // counts as built.
        if (!page) page = new QWidget(this);
        QWidget* placeholder = m_slots[m_index];
        m_stack->insertWidget(m_index, page);
        m_stack->removeWidget(placeholder);
        placeholder->deleteLater();
        m_slots[m_index] = page;
        m_built[m_index] = true;
    }
    m_stack->setCurrentIndex(m_index);
}

void LazyIndexedStack::clearSlots() {
    for (QWidget* w : std::as_const(m_slots)) {
        m_stack->removeWidget(w);
        w->hide();
        w->deleteLater();
    }
    m_slots.clear();
    m_built.clear();
}
