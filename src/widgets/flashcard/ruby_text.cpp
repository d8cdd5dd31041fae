#include "widgets/flashcard/ruby_text.h"

#include "uikit/flow_layout.h"

#include <QLabel>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

// A centred text whose lines stand a fixed pitch apart: the style's line height times its size
// (the font's own spacing when the style sets none). Each line's box is that pitch high, the room
// it adds to the font's height shared above and below in the proportion of ascent and descent, so
// the glyphs keep their place within the line.
class SpacedLabel final : public QLabel {
public:
    SpacedLabel(const QString& text, const TextStyle& style, bool wrap, QWidget* parent) : QLabel(text, parent), m_lineHeight(style.lineHeight) {
        setObjectName(QStringLiteral("ruby.label"));
        setTextFormat(Qt::PlainText);
        setAlignment(Qt::AlignCenter);
        setWordWrap(wrap);
        setFont(style.font());
        if (style.color.isValid()) {
            QPalette p = palette();
            p.setColor(QPalette::WindowText, style.color);
            setPalette(p);
        }
    }

    // The distance from one line's top to the next.
    double pitch() const {
        const QFontMetricsF metrics(font());
        return m_lineHeight > 0 ? m_lineHeight * font().pixelSize() : metrics.lineSpacing();
    }

    QSize sizeHint() const override {
        const int natural = int(std::ceil(lines(QWIDGETSIZE_MAX).widest));
        return {natural, heightForWidth(natural)};
    }
    QSize minimumSizeHint() const override {
        if (!wordWrap()) return sizeHint();
        return {QFontMetrics(font()).horizontalAdvance(QLatin1Char('M')), int(std::ceil(pitch()))};
    }
    bool hasHeightForWidth() const override { return wordWrap(); }
    int heightForWidth(int width) const override { return int(std::ceil(lines(width).count * pitch())); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        const QFontMetricsF metrics(font());
        const double step = pitch();
        const double ascent = step * metrics.ascent() / (metrics.ascent() + metrics.descent());
        // The block of lines centred in the label, each line centred across it.
        const Laid laid = lines(width());
        double top = (height() - laid.count * step) / 2;
        for (const auto& layout : laid.layouts) {
            for (int i = 0; i < layout->lineCount(); ++i) {
                const QTextLine line = layout->lineAt(i);
                const double left = (width() - line.naturalTextWidth()) / 2;
                // draw() places the line's top at the given point plus its own position.
                line.draw(&painter, QPointF(left - line.x(), top + ascent - line.ascent() - line.y()));
                top += step;
            }
        }
    }

private:
    struct Laid {
        std::vector<std::shared_ptr<QTextLayout>> layouts;
        int count = 0;
        double widest = 0;
    };
    // The text's lines at `width`, one layout per paragraph.
    Laid lines(int width) const {
        Laid laid;
        QTextOption option(Qt::AlignLeft);
        option.setWrapMode(wordWrap() ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
        for (const QString& paragraph : text().split(QLatin1Char('\n'))) {
            auto layout = std::make_shared<QTextLayout>(paragraph, font());
            layout->setTextOption(option);
            layout->beginLayout();
            double y = 0;
            for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
                line.setLineWidth(wordWrap() ? std::max(1, width) : 1e6);
                line.setPosition(QPointF(0, y));
                y += line.height();
                laid.widest = std::max(laid.widest, line.naturalTextWidth());
            }
            layout->endLayout();
            laid.count += std::max(1, layout->lineCount());
            laid.layouts.push_back(std::move(layout));
        }
        return laid;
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
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    const TextStyle readingStyle = resolvedReadingStyle(m_style);
    if (!m_content.segments.isEmpty()) {
        auto* flow = new FlowLayout(this, 2, 4);
        flow->setContentsMargins(0, 0, 0, 0);
        flow->setCentered(true);
        for (const RubySegment& segment : m_content.segments) {
            auto* cell = new QWidget(this);
            auto* layout = column(cell);
            layout->addWidget(label(segment.reading, readingStyle, false, cell));
            layout->addWidget(label(segment.base, m_style, false, cell));
            flow->addWidget(cell);
        }
        return;
    }
    auto* layout = column(this);
    const QString reading = m_content.reading.value_or(QString()).trimmed();
    if (!reading.isEmpty()) layout->addWidget(label(reading, readingStyle, true, this));
    layout->addWidget(label(m_content.text, m_style, true, this));
}

QStringList RubyText::shownTexts() const {
    QStringList out;
    for (const QLabel* l : findChildren<QLabel*>()) out << l->text();
    return out;
}

TextStyle RubyText::resolvedReadingStyle(const TextStyle& base) {
    TextStyle reading = base;
    const double size = base.pixelSize > 0 ? base.pixelSize : 20;
    reading.pixelSize = int(std::lround(size * 0.55));
    reading.lineHeight = 1.1;
    reading.weight = 600;
    reading.color = base.color.isValid() ? AppPalette::withOpacity(base.color, 0.8) : QColor();
    return reading;
}
