/*
 * Measures and paints a label's text from the same list of lines, so the height given to a layout
 * fits what is drawn. When the label draws its own lines, sizeHint() and heightForWidth() go
 * through measuredHeight() to linesAt(), and paintEvent() asks linesAt() again for its width.
 * Heights and lines are kept in mutable members and checked against a snapshot of their inputs on
 * use, so the setters need not clear them. Colour takes another path: event() calls applyTone(),
 * which writes the slot's colour into the widget's palette.
 */
#include "uikit/tone_label.h"
#include "uikit/clamped_label.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>
#include <QTextDocument>

#include <algorithm>
#include <climits>

ToneLabel::ToneLabel(const QString& text, const TextStyle& style, Slot slot, double opacity, QWidget* parent)
    : QLabel(text, parent), m_slot(slot), m_opacity(opacity), m_lineHeight(style.lineHeight), m_full(text) {
    // What a label shows comes from users, the catalogue, providers and the server as often as
    // from us: it is drawn as text, never read as markup.
    setTextFormat(Qt::PlainText);
    setFont(style.font());
    applyTone();
    // Slots start as (0, 0), which would read as a kept height of 0 for width 0; width -1 marks
    // them empty.
    m_heights.fill({-1, 0});
}

void ToneLabel::setTone(Slot slot, double opacity) {
    m_slot = slot;
    m_opacity = opacity;
    applyTone();
}

void ToneLabel::setElided(bool elided) {
    m_elided = elided;
    // Cutting needs a single line, so it turns wrapping off; setElided(false) does not turn it on
    // again.
    setWordWrap(!elided && wordWrap());
    updateGeometry();
    update();
}

void ToneLabel::setFullText(const QString& text) {
    // m_full is what gets cut and measured, so it changes together with text(); only a different
    // text needs a new measurement.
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

void ToneLabel::setMaxLines(int lines) {
    m_maxLines = std::max(0, lines);
    updateGeometry();
    update();
}

double ToneLabel::linePitch() const { return clamped_text::pitch(font(), m_lineHeight); }

bool ToneLabel::drawsOwnLines() const {
    if (textFormat() != Qt::PlainText) return false;
    // Tested before selectability, so a label that breaks long words draws its own lines even when
    // its text is selectable.
    if (breaksWords()) return true;
    const bool selectable = textInteractionFlags() & (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::TextEditable);
    return !selectable && (m_lineHeight > 0 || m_maxLines > 0);
}

QSize ToneLabel::sizeHint() const {
    const QSize natural = QLabel::sizeHint();
    if (!drawsOwnLines()) return natural;
    return {natural.width(), measuredHeight(natural.width())};
}

QSize ToneLabel::minimumSizeHint() const {
    const QSize natural = QLabel::minimumSizeHint();
    int height = natural.height();
    if (drawsOwnLines()) {
        // One line, as a label asks at least (none past the lines its text has).
        const QMargins m = contentsMargins();
        const int one = clamped_text::linesHeight(1, linePitch()) + m.top() + m.bottom() + 2 * margin();
        height = std::min(one, sizeHint().height());
    }
    // One wide letter is the least width here, since a longer word can be broken; a cut label goes
    // down to 0 below.
    if (breaksWords()) return {fontMetrics().horizontalAdvance(QLatin1Char('M')) + 2 * margin() + contentsMargins().left() + contentsMargins().right(), height};
    if (!m_elided) return {natural.width(), height};
    return {0, height};
}

ToneLabel::HeightInputs ToneLabel::heightInputs() const {
    return {text(),   font(),    wordWrap(), breaksWords(),      alignment(), textFormat(), textInteractionFlags(),
            m_maxLines, margin(), indent(),  contentsMargins(), minimumSize()};
}

void ToneLabel::forgetIfChanged() const {
    HeightInputs inputs = heightInputs();
    // Compared by value because QLabel's own setters, such as setText() or setMargin(), change
    // these inputs without telling this class.
    if (inputs == m_heightsFor) return;
    m_heightsFor = std::move(inputs);
    forget();
}

void ToneLabel::forget() const {
    m_heights.fill({-1, 0});
    m_linesWidth = -1;
    m_lines.clear();
}

int ToneLabel::heightForWidth(int width) const {
    forgetIfChanged();
    for (const auto& [w, h] : m_heights) {
        if (w == width) return h;
    }
    const int height = measuredHeight(width);
    // With four slots m_nextHeight runs 0, 1, 2, 3, 0, so a fifth width replaces the oldest.
    m_heights[m_nextHeight] = {width, height};
    m_nextHeight = (m_nextHeight + 1) % kHeights;
    return height;
}

int ToneLabel::measuredHeight(int width) const {
    if (!drawsOwnLines()) return QLabel::heightForWidth(width);
    // Measured as the label lays out and draws its lines, so the height keeps its pitch.
    const QMargins m = contentsMargins();
    // A width of 200 with contents margins of 10 on each side and a margin() of 4 leaves 200 - 20
    // - 8 = 172 for the text.
    const int inner = width - m.left() - m.right() - 2 * margin();
    return clamped_text::linesHeight(linesAt(inner).size(), linePitch()) + m.top() + m.bottom() + 2 * margin();
}

QStringList ToneLabel::linesAt(int width) const {
    width = std::max(1, width);
    // Wrapping measures every word: the lines shown at the label's width are kept for its paints.
    forgetIfChanged();
    // m_elided is compared on its own because heightInputs() does not hold it.
    if (width == m_linesWidth && m_elided == m_linesElided) return m_lines;
    QStringList lines;
    if (m_elided) {
        lines = {fontMetrics().elidedText(m_full, Qt::ElideRight, width)};
    } else {
        using clamped_text::Wrap;
        const Wrap wrap = !wordWrap() ? Wrap::None : breaksWords() ? Wrap::Anywhere : Wrap::Words;
        lines = clamped_text::wrapLines(text(), font(), width, m_maxLines > 0 ? m_maxLines : INT_MAX, wrap);
        // No lines become one empty line, so an empty label still has a line's height.
        if (lines.isEmpty()) lines = {QString()};
    }
    m_linesWidth = width;
    m_linesElided = m_elided;
    m_lines = lines;
    return lines;
}

QRect ToneLabel::textRect() const { return contentsRect().marginsRemoved(QMargins(margin(), margin(), margin(), margin())); }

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
        forget();
        // A new screen outdates the full text's advance too, so it shares the FontChange step.
        // FontChange itself needs no forget(), as the font is among the compared inputs.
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
    // Where the ellipsis falls depends on the width.
    if (m_elided) update();
}

void ToneLabel::paintEvent(QPaintEvent* event) {
    if (drawsOwnLines()) {
        QPainter p(this);
        drawFrame(&p);
        const QRect r = textRect();
        p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
        clamped_text::drawLines(p, linesAt(r.width()), font(), r, QStyle::visualAlignment(layoutDirection(), alignment()), linePitch());
        return;
    }
    // Reached by markup, by selectable text that does not break words, and by labels with neither
    // a line height nor a line limit.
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
    // setPalette() below sends a PaletteChange that event() turns into another applyTone(); the
    // flag ends that loop.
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
