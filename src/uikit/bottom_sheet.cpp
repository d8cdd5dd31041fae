#include "uikit/bottom_sheet.h"

#include "theme/app_theme.h"

#include <QPainter>
#include <QVBoxLayout>

namespace {
constexpr int kHandleWidth = 32;
constexpr int kHandleHeight = 4;
constexpr int kHandleTop = 12;
}  // namespace

BottomSheet::BottomSheet(QWidget* parent) : Overlay(Placement::Bottom, parent), m_layout(new QVBoxLayout(this)) {
    setMaximumOverlayWidth(640);
    m_layout->setContentsMargins(20, kHandleTop + kHandleHeight + 16, 20, 24);
    m_layout->setSpacing(8);
}

void BottomSheet::setContent(QWidget* content) {
    if (m_content) {
        m_content->deleteLater();
    }
    m_content = content;
    m_layout->addWidget(content);
}

void BottomSheet::paintEvent(QPaintEvent* event) {
    Overlay::paintEvent(event);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(AppPalette::withOpacity(AppPaletteContext::palette(this).ink, 0.25));
    p.drawRoundedRect(QRectF((width() - kHandleWidth) / 2.0, kHandleTop, kHandleWidth, kHandleHeight), 2, 2);
}
