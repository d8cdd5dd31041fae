#pragma once
// A label whose text colour is a palette slot at some opacity, re-read whenever the theme changes,
// and which can cut its single line with an ellipsis to the width it is given. It shows its text as
// plain text (a label that carries markup of our own says so with setTextFormat). Its lines stand
// its style's line height apart (the face's own spacing when the style sets none), and its height
// follows: it lays out and draws its lines itself (clamped_text) unless its text is selectable or
// markup, which only a style without a line height should be.

#include "theme/app_theme.h"

#include <QLabel>

#include <array>
#include <functional>
#include <utility>

class ToneLabel final : public QLabel {
    Q_OBJECT

public:
    using Slot = QColor AppPalette::*;

    ToneLabel(const QString& text, const TextStyle& style, Slot slot = &AppPalette::ink, double opacity = 1.0,
              QWidget* parent = nullptr);

    void setTone(Slot slot, double opacity = 1.0);
    // One line, cut with "…" when wider than the label; text() keeps the whole text (what the
    // label's accessible name reads).
    void setElided(bool elided);
    bool isCut() const;
    void setFullText(const QString& text);
    QString fullText() const { return m_full; }
    // Wrapped lines break between words, and inside a word that is wider than the label (an
    // e-mail address, a setting's key name), so that no word sets the label's least width.
    void setBreakLongWords(bool on);
    // Wrapped lines stop at `lines`, the last cut with "…" when text is left (0: no limit).
    void setMaxLines(int lines);
    // The distance from one line's top to the next.
    double linePitch() const;
    // The lines the label shows at its width when it lays them out itself (drawsOwnLines).
    QStringList shownLines() const { return linesAt(textRect().width()); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // Remembered for the last few widths while what the height depends on stays the same: a page's
    // layouts ask every wrapped label again for the same widths each time one of them changes.
    int heightForWidth(int width) const override;

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void applyTone();
    // The width of the whole text in the label's font, measured once per text and font.
    int fullAdvance() const;
    // Whether lines break inside long words (setBreakLongWords).
    bool breaksWords() const { return m_breakWords && !m_elided && wordWrap(); }
    // Whether the label lays out and draws its lines itself rather than as QLabel does.
    bool drawsOwnLines() const;
    // The lines shown at `width` (the room inside the margins), wrapped as clamped_text::wrapLines does.
    QStringList linesAt(int width) const;
    // The room for text inside the contents margins and the margin.
    QRect textRect() const;
    // The height for a width, measured (heightForWidth keeps it).
    int measuredHeight(int width) const;

    // What the wrapped text's height depends on.
    struct HeightInputs {
        QString text;
        QFont font;
        bool wordWrap = false;
        bool breaksWords = false;
        Qt::Alignment alignment;
        Qt::TextFormat format = Qt::PlainText;
        Qt::TextInteractionFlags interaction;
        int maxLines = 0;
        int margin = 0;
        int indent = 0;
        QMargins contents;
        QSize minimum;
        bool operator==(const HeightInputs&) const = default;
    };
    HeightInputs heightInputs() const;
    // Forgets the kept heights and lines when what they depend on changed (forget: in any case).
    void forgetIfChanged() const;
    void forget() const;

    Slot m_slot;
    double m_opacity;
    bool m_elided = false;
    bool m_breakWords = false;
    double m_lineHeight = 0;
    int m_maxLines = 0;
    bool m_applying = false;
    QString m_full;
    mutable int m_fullAdvance = -1;  // -1: not measured since the text or the font changed
    static constexpr int kHeights = 4;
    mutable HeightInputs m_heightsFor;
    mutable std::array<std::pair<int, int>, kHeights> m_heights{};  // (width, height); width -1: none
    mutable int m_nextHeight = 0;
    // The lines last shown and the width (-1: none) and cut they were made for.
    mutable int m_linesWidth = -1;
    mutable bool m_linesElided = false;
    mutable QStringList m_lines;
};
