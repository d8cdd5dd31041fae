#include "uikit/tone_label.h"
#include "uikit/clamped_label.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>
#include <QTextDocument>

#include <algorithm>
#include <climits>

ToneLabel::ToneLabel(const QString& text, const TextStyle& style, Slot slot, double opacity, QWidget* parent)
    : QLabel(text, parent), m_slot(slot), m_opacity(opacity), m_full(text) {
    // What a label shows comes from users, the catalogue, providers and the server as often as
    // from us: it is drawn as text, never read as markup.
    setTextFormat(Qt::PlainText);
    setFont(style.font());
    applyTone();
    m_heights.fill({-1, 0});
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
}

void ToneLabel::setFullText(const QString& text) {
    if (text != m_full) m_fullAdvance = -1;
    m_full = text;
    setText(text);
}

bool ToneLabel::isCut() const { return m_elided && fullAdvance() > contentsRect().width(); }

int ToneLabel::fullAdvance() const {
    // Shaping the text is what a resize would otherwise pay each time.
    if (m_fullAdvance < 0) m_fullAdvance = fontMetrics().horizontalAdvance(m_full);
    return m_fullAdvance;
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

ToneLabel::HeightInputs ToneLabel::heightInputs() const {
    return {text(), font(), wordWrap(), breaksWords(), alignment(), textFormat(), textInteractionFlags(), margin(), indent(), contentsMargins(), minimumSize()};
}

int ToneLabel::heightForWidth(int width) const {
    HeightInputs inputs = heightInputs();
    if (!(inputs == m_heightsFor)) {
        m_heightsFor = std::move(inputs);
        m_heights.fill({-1, 0});
    }
    for (const auto& [w, h] : m_heights) {
        if (w == width) return h;
    }
    const int height = measuredHeight(width);
    m_heights[m_nextHeight] = {width, height};
    m_nextHeight = (m_nextHeight + 1) % kHeights;
    return height;
}

int ToneLabel::measuredHeight(int width) const {
    if (!breaksWords()) return QLabel::heightForWidth(width);
    // Measured as the label measures and draws lines of its own, so the lines keep its pitch.
    const QMargins m = contentsMargins();
    const int inner = width - m.left() - m.right() - 2 * margin();
    const QString lines = brokenLines(inner).join(QLatin1Char('\n'));
    return fontMetrics().boundingRect(QRect(0, 0, std::max(1, inner), 1 << 20), Qt::AlignLeft | Qt::AlignTop, lines).height() + m.top() +
           m.bottom() + 2 * margin();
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
    case QEvent::ScreenChangeInternal:
        // The same font measures differently on another screen.
        m_heights.fill({-1, 0});
        [[fallthrough]];
    case QEvent::FontChange:
        m_fullAdvance = -1;
        break;
    default:
        break;
    }
    return result;
}

void ToneLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    if (m_elided) update();
}

void ToneLabel::paintEvent(QPaintEvent* event) {
    if (breaksWords()) {
        QPainter p(this);
        const QRect r = contentsRect().marginsRemoved(QMargins(margin(), margin(), margin(), margin()));
        const int align = int(QStyle::visualAlignment(layoutDirection(), alignment()));
        style()->drawItemText(&p, r, align, palette(), isEnabled(), brokenLines(r.width()).join(QLatin1Char('\n')), foregroundRole());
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
