#include "uikit/flow_layout.h"

#include <QWidget>

#include <algorithm>
#include <utility>

FlowLayout::FlowLayout(QWidget* parent, int horizontalSpacing, int verticalSpacing)
    : QLayout(parent), m_hSpace(horizontalSpacing), m_vSpace(verticalSpacing) {
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
    while (auto* item = takeAt(0)) {
        delete item;
    }
}

void FlowLayout::addItem(QLayoutItem* item) { m_items.append(item); }

QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= m_items.size()) return nullptr;
    return m_items.takeAt(index);
}

void FlowLayout::setSpacing(int spacing) {
    m_hSpace = spacing;
    m_vSpace = spacing;
    invalidate();
}

void FlowLayout::setHorizontalSpacing(int spacing) {
    m_hSpace = spacing;
    invalidate();
}

void FlowLayout::setVerticalSpacing(int spacing) {
    m_vSpace = spacing;
    invalidate();
}

int FlowLayout::heightForWidth(int width) const { return doLayout(QRect(0, 0, width, 0), false); }

QSize FlowLayout::minimumSize() const {
    QSize size;
    for (const auto* item : m_items) size = size.expandedTo(item->minimumSize());
    const auto m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
    // As wide as all items in one line.
    int w = 0;
    int h = 0;
    for (const auto* item : m_items) {
        if (item->isEmpty()) continue;
        w += item->sizeHint().width() + (w > 0 ? m_hSpace : 0);
        h = std::max(h, item->sizeHint().height());
    }
    const auto m = contentsMargins();
    return {w + m.left() + m.right(), h + m.top() + m.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    doLayout(rect, true);
}

int FlowLayout::doLayout(const QRect& rect, bool apply) const {
    const auto m = contentsMargins();
    const QRect area = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
    int x = area.x();
    int y = area.y();
    int lineHeight = 0;
    // The items of the current run with their sizes, placed when the run is complete so a centred
    // layout can shift the whole run and centre each item within its height.
    QList<std::pair<QLayoutItem*, QSize>> run;
    const auto placeRun = [&] {
        if (apply && !run.isEmpty()) {
            const int used = x - m_hSpace - area.x();
            int left = area.x() + (m_centered ? std::max(0, (area.width() - used) / 2) : 0);
            for (const auto& [item, size] : run) {
                const int top = y + (m_centered || m_vCentered ? (lineHeight - size.height()) / 2 : 0);
                item->setGeometry(QRect(QPoint(left, top), size));
                left += size.width() + m_hSpace;
            }
        }
        run.clear();
    };
    for (auto* item : m_items) {
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        const int w = std::min(hint.width(), std::max(0, area.width()));
        // An item given less than its width may need more height (wrapped text, a row of its own
        // that wraps): it gets what it asks for at the width it is given.
        const int h = w < hint.width() && item->hasHeightForWidth() ? std::max(hint.height(), item->heightForWidth(w)) : hint.height();
        if (x > area.x() && x + w > area.x() + area.width()) {
            placeRun();
            x = area.x();
            y += lineHeight + m_vSpace;
            lineHeight = 0;
        }
        run.append({item, QSize(w, h)});
        x += w + m_hSpace;
        lineHeight = std::max(lineHeight, h);
    }
    placeRun();
    return y + lineHeight - rect.y() + m.bottom();
}
