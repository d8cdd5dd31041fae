#include "widgets/flashcard/ruby_text.h"

#include "uikit/flow_layout.h"

#include <QLabel>
#include <QVBoxLayout>

#include <cmath>

namespace {

QLabel* label(const QString& text, const TextStyle& style, bool wrap, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(QStringLiteral("ruby.label"));
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(wrap);
    l->setFont(style.font());
    if (style.color.isValid()) {
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, style.color);
        l->setPalette(p);
    }
    return l;
}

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
