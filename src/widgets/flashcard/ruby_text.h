#pragma once
// Text with reading annotations (furigana, pinyin): one small column per segment, the reading over
// the base, in centred runs that wrap; or a whole-text reading over the text; or the text alone.

#include "models/ruby_segment.h"
#include "theme/app_theme.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <optional>

class RubyText final : public QWidget {
    Q_OBJECT
public:
    struct Content {
        QString text{};
        QList<RubySegment> segments{};
        std::optional<QString> reading{};
    };

    // Lines are always centred (both callers centre).
    RubyText(Content content, TextStyle style, QWidget* parent = nullptr);

    const Content& content() const { return m_content; }
    const TextStyle& style() const { return m_style; }
    // What is drawn, top to bottom and left to right: reading/base pairs, or the reading and the
    // text, or the text alone.
    QStringList shownTexts() const;

    // 0.55 of the base size (11 when the base has no size, i.e. a size of 0 or less), line height
    // 1.1, weight 600, the base colour at 80% (no colour when the base has none).
    static TextStyle resolvedReadingStyle(const TextStyle& base);

private:
    Content m_content;
    TextStyle m_style;
};
