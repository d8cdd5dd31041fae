#include "uikit/tone_label.h"
#include "uikit/clamped_label.h"
#include "uikit/tool_tip.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QStyle>
#include <QTextDocument>

#include <climits>
#include <cmath>

ToneLabel::ToneLabel(const QString& text, const TextStyle& style, Slot slot, double opacity, QWidget* parent)
    : QLabel(text, parent), m_slot(slot), m_opacity(opacity), m_full(text) {
    // What a label shows comes from users, the catalogue, providers and the server as often as
    // from us: it is drawn as text, never read as markup.
    setTextFormat(Qt::PlainText);
    setFont(style.font());
    applyTone();
}

void ToneLabel::setTone(Slot slot, double opacity) {
    m_slot = slot;
    m_opacity = opacity;
    applyTone();
}

void ToneLabel::setElided(bool elided) {
    m_elided = elided;
    setWordWrap(!elided && wordWrap());
    updateGeometry();
    update();
    updateCutTip();
}

void ToneLabel::setFullText(const QString& text) {
    if (text != m_full) m_fullAdvance = -1;
    m_full = text;
    setText(text);
    updateCutTip();
}

bool ToneLabel::isCut() const { return m_elided && fullAdvance() > contentsRect().width(); }

int ToneLabel::fullAdvance() const {
    // Shaping the text is what a resize would otherwise pay each time.
    if (m_fullAdvance < 0) m_fullAdvance = fontMetrics().horizontalAdvance(m_full);
    return m_fullAdvance;
}

void ToneLabel::updateCutTip() {
    const QString own = toolTip();
    if (!own.isEmpty() && own != m_cutTip) return;
    m_cutTip = isCut() ? tool_tip::fromPlainText(m_full) : QString();
    if (own != m_cutTip) setToolTip(m_cutTip);
}

void ToneLabel::setBreakLongWords(bool on) {
    m_breakWords = on;
    updateGeometry();
    update();
}

QSize ToneLabel::minimumSizeHint() const {
    if (breaksWords()) {
        const int least = fontMetrics().horizontalAdvance(QLatin1Char('M')) + 2 * margin() + contentsMargins().left() + contentsMargins().right();
        return {least, QLabel::minimumSizeHint().height()};
    }
    if (!m_elided) return QLabel::minimumSizeHint();
    return {0, QLabel::minimumSizeHint().height()};
}

int ToneLabel::heightForWidth(int width) const {
    if (!breaksWords()) return QLabel::heightForWidth(width);
    const QMargins m = contentsMargins();
    const int lines = int(brokenLines(width - m.left() - m.right() - 2 * margin()).size());
    return int(std::ceil(QFontMetricsF(font()).lineSpacing() * lines)) + m.top() + m.bottom() + 2 * margin();
}

QStringList ToneLabel::brokenLines(int width) const {
    const QStringList lines = clamped_text::wrapLines(text(), font(), std::max(1, width), INT_MAX);
    return lines.isEmpty() ? QStringList{QString()} : lines;
}

bool ToneLabel::event(QEvent* event) {
    const bool result = QLabel::event(event);
    switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::ApplicationPaletteChange:
    case QEvent::StyleChange:
    case QEvent::Polish:
    case QEvent::ParentChange:
        applyTone();
        break;
    case QEvent::FontChange:
    case QEvent::ScreenChangeInternal:
        m_fullAdvance = -1;
        updateCutTip();
        break;
    default:
        break;
    }
    return result;
}

void ToneLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    if (m_elided) update();
    updateCutTip();
}

void ToneLabel::paintEvent(QPaintEvent* event) {
    if (breaksWords()) {
        QPainter p(this);
        p.setFont(font());
        p.setPen(palette().color(QPalette::WindowText));
        const QRectF r = contentsRect().marginsRemoved(QMargins(margin(), margin(), margin(), margin()));
        const QStringList lines = brokenLines(int(r.width()));
        const double pitch = QFontMetricsF(font()).lineSpacing();
        const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), alignment());
        double top = r.top();
        if (align & Qt::AlignVCenter) top += (r.height() - pitch * lines.size()) / 2;
        else if (align & Qt::AlignBottom) top += r.height() - pitch * lines.size();
        for (const QString& line : lines) {
            p.drawText(QRectF(r.left(), top, r.width(), pitch), int(align & Qt::AlignHorizontal_Mask) | Qt::AlignTop | Qt::TextSingleLine, line);
            top += pitch;
        }
        return;
    }
    if (!m_elided) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter p(this);
    p.setFont(font());
    p.setPen(palette().color(QPalette::WindowText));
    const QRect r = contentsRect();
    p.drawText(r, int(alignment()) | Qt::TextSingleLine, fontMetrics().elidedText(m_full, Qt::ElideRight, r.width()));
}

void ToneLabel::applyTone() {
    if (m_applying) return;
    m_applying = true;
    const QColor color = AppPalette::withOpacity(AppPaletteContext::palette(this).*m_slot, m_opacity);
    if (palette().color(QPalette::WindowText) != color) {
        QPalette pal = palette();
        pal.setColor(QPalette::WindowText, color);
        pal.setColor(QPalette::Text, color);
        setPalette(pal);
    }
    m_applying = false;
}
