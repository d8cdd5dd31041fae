/*
 * Shows a text with its reading above it, either segment by segment or as one reading over the
 * whole text. Segments become small two-label columns in a centred flow, so lines break only
 * between segments; without them two wrapping labels are stacked. The labels measure and paint
 * through the same line breaking and pitch, which keeps the height they ask for equal to the
 * height they draw.
 */
#include "widgets/flashcard/ruby_text.h"

#include "uikit/clamped_label.h"
#include "uikit/flow_layout.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// A centred text whose lines stand a fixed pitch apart: the style's line height times its size
// (the font's own spacing when the style sets none), laid out and drawn as every label's lines are
// (clamped_text).
class SpacedLabel final : public QLabel {
public:
    SpacedLabel(const QString& text, const TextStyle& style, bool wrap, QWidget* parent) : QLabel(text, parent), m_lineHeight(style.lineHeight) {
        setObjectName(QStringLiteral("ruby.label"));
        setTextFormat(Qt::PlainText);
        setAlignment(Qt::AlignCenter);
        setWordWrap(wrap);
        setFont(style.font());
        // Without a valid colour the label keeps the palette it inherits.
        if (style.color.isValid()) {
            QPalette p = palette();
            p.setColor(QPalette::WindowText, style.color);
            setPalette(p);
        }
    }

    // The distance from one line's top to the next.
    double pitch() const { return clamped_text::pitch(font(), m_lineHeight); }

    QSize sizeHint() const override {
        double widest = 0;
        const QFontMetricsF metrics(font());
        // The widest line when width sets no limit.
        for (const QString& line : lines(QWIDGETSIZE_MAX)) widest = std::max(widest, metrics.horizontalAdvance(line));
        // Rounded up, because a width cut from 100.3 to 100 could force a wrap.
        const int natural = int(std::ceil(widest));
        return {natural, heightForWidth(natural)};
    }
    QSize minimumSizeHint() const override {
        // An unwrapped label may not shrink below its text; a wrapping one may go down to one M
        // across and one line high.
        if (!wordWrap()) return sizeHint();
        return {QFontMetrics(font()).horizontalAdvance(QLatin1Char('M')), clamped_text::linesHeight(1, pitch())};
    }
    bool hasHeightForWidth() const override { return wordWrap(); }
    int heightForWidth(int width) const override { return clamped_text::linesHeight(lines(width).size(), pitch()); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        // The block of lines centred in the label, each line centred across it.
        clamped_text::drawLines(painter, lines(width()), font(), QRectF(rect()), Qt::AlignCenter, pitch());
    }

private:
    // The text's lines at `width`.
    QStringList lines(int width) const {
        using clamped_text::Wrap;
        // A label not yet laid out can have no width, so at least 1 is passed on.
        const QStringList laid = clamped_text::wrapLines(text(), font(), std::max(1, width), INT_MAX, wordWrap() ? Wrap::Anywhere : Wrap::None);
        // Empty text still counts as one line and takes its height.
        return laid.isEmpty() ? QStringList{QString()} : laid;
    }

    double m_lineHeight;
};

QLabel* label(const QString& text, const TextStyle& style, bool wrap, QWidget* parent) { return new SpacedLabel(text, style, wrap, parent); }

QVBoxLayout* column(QWidget* owner) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

}  // namespace

RubyText::RubyText(Content content, TextStyle style, QWidget* parent)
    : QWidget(parent), m_content(std::move(content)), m_style(std::move(style)) {
    setObjectName(QStringLiteral("rubyText"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Lets the face ask how tall the text gets at a given width.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    const TextStyle readingStyle = resolvedReadingStyle(m_style);
    // Segments take precedence: when there are any, the plain text and its reading are not shown.
    if (!m_content.segments.isEmpty()) {
        auto* flow = new FlowLayout(this, 2, 4);
        flow->setContentsMargins(0, 0, 0, 0);
        flow->setCentered(true);
        for (const RubySegment& segment : m_content.segments) {
            auto* cell = new QWidget(this);
            auto* layout = column(cell);
            // Added even when the reading is empty, since the blank line keeps this base level
            // with its neighbours that have one.
            layout->addWidget(label(segment.reading, readingStyle, false, cell));
            layout->addWidget(label(segment.base, m_style, false, cell));
            flow->addWidget(cell);
        }
        return;
    }
    auto* layout = column(this);
    const QString reading = m_content.reading.value_or(QString()).trimmed();
    // A missing or blank reading gets no label here, so the text stands alone without a gap above
    // it.
    if (!reading.isEmpty()) layout->addWidget(label(reading, readingStyle, true, this));
    layout->addWidget(label(m_content.text, m_style, true, this));
}

QStringList RubyText::shownTexts() const {
    QStringList out;
    // The search is recursive, so it reaches the labels inside the segment cells; empty readings
    // are listed too.
    for (const QLabel* l : findChildren<QLabel*>()) out << l->text();
    return out;
}

TextStyle RubyText::resolvedReadingStyle(const TextStyle& base) {
    TextStyle reading = base;
    // A style without a size counts as 20, giving a reading of 11; a base of 24 gives 13.2.
    const double size = base.pixelSize > 0 ? base.pixelSize : 20;
    reading.pixelSize = size * 0.55;
    reading.lineHeight = 1.1;
    reading.weight = 600;
    // An invalid colour is passed on as invalid, so the reading inherits its colour just as the
    // base does.
    reading.color = base.color.isValid() ? AppPalette::withOpacity(base.color, 0.8) : QColor();
    return reading;
}
