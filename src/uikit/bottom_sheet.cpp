/*
 * Lays out a bottom sheet's single content widget and paints the grab handle above it. The
 * layout's top margin reserves the handle's room, so setHandle() and hideHandle() change that
 * margin together with the shown flag, and setContentMargins() leaves it alone.
 */
#include "uikit/bottom_sheet.h"

#include "theme/app_theme.h"

#include <QPainter>
#include <QVBoxLayout>

BottomSheet::BottomSheet(QWidget* parent) : Overlay(Placement::Bottom, parent), m_layout(new QVBoxLayout(this)) {
    setMaximumOverlayWidth(640);
    // With the default handle the top margin is 12 + 4 + 16 = 32 pixels.
    m_layout->setContentsMargins(20, m_handle.top + m_handle.height + m_handle.below, 20, 24);
    m_layout->setSpacing(8);
}

void BottomSheet::setHandle(const Handle& handle) {
    m_handle = handle;
    m_handleShown = true;
    QMargins margins = m_layout->contentsMargins();
    margins.setTop(handle.top + handle.height + handle.below);
    m_layout->setContentsMargins(margins);
    update();
}

void BottomSheet::hideHandle() {
    m_handleShown = false;
    QMargins margins = m_layout->contentsMargins();
    // The left margin is copied once, so a later setContentMargins() with another left value
    // doesn't move the top.
    margins.setTop(margins.left());
    m_layout->setContentsMargins(margins);
    update();
}

QRect BottomSheet::handleRect() const {
    if (!m_handleShown) return {};
    return QRect((width() - m_handle.width) / 2, m_handle.top, m_handle.width, m_handle.height);
}

void BottomSheet::setContentMargins(int left, int right, int bottom) {
    const QMargins margins = m_layout->contentsMargins();
    m_layout->setContentsMargins(left, margins.top(), right, bottom);
}

void BottomSheet::setContent(QWidget* content) {
    if (m_content) {
        // Deferred to the event loop, so the old content can be replaced from within one of its
        // own signals.
        m_content->deleteLater();
    }
    m_content = content;
    m_layout->addWidget(content);
}

void BottomSheet::paintEvent(QPaintEvent* event) {
    // The base paints first, so that the handle lies on top.
    Overlay::paintEvent(event);
    if (!m_handleShown) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // The slot is looked up at each paint, so the handle takes its colour from the palette in
    // force.
    p.setBrush(AppPalette::withOpacity(AppPaletteContext::palette(this).*m_handle.color, m_handle.opacity));
    // Dividing by 2.0 keeps half pixels that handleRect() drops: at width 375 the handle starts at
    // 171.5 here and at 171 there. A radius of half the height rounds the ends fully.
    p.drawRoundedRect(QRectF((width() - m_handle.width) / 2.0, m_handle.top, m_handle.width, m_handle.height), m_handle.height / 2.0,
                      m_handle.height / 2.0);
}
