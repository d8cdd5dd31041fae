#pragma once
// The building blocks the pages share (the account page, the settings tab, the other screens and
// the how-to guide): a titled card (surface, hairline border, radius 22, soft shadow) and an icon
// row (a 42 px icon box, a title over a subtitle or value, and an optional control at the far
// side). Also the page frame: the backdrop-friendly scrolling column with the 980 px compact
// breakpoint, a page header, a thin progress bar and themed buttons.

#include "uikit/card.h"

#include <QScrollArea>
#include <QString>
#include <QWidget>

class QBoxLayout;
class QVBoxLayout;
class ToneLabel;

class SectionCard : public Card {
    Q_OBJECT

public:
    SectionCard(const QString& title, const QString& subtitle, QWidget* parent = nullptr);

    QVBoxLayout* content() const { return m_content; }
    void setSubtitle(const QString& subtitle);
    QString title() const;
    QString subtitle() const;

private:
    ToneLabel* m_title;
    ToneLabel* m_subtitle;
    QVBoxLayout* m_content;
};

class IconRow final : public QWidget {
    Q_OBJECT

public:
    enum class Kind {
        Setting,  // title in the medium title style, subtitle at 60% ink, wrapping
        Detail,   // label in the medium title style, value at 70% ink, cut with an ellipsis
    };

    IconRow(Kind kind, const QString& icon, const QString& title, const QString& subtitle, QWidget* trailing = nullptr,
            QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setSubtitle(const QString& subtitle);
    QString title() const;
    QString subtitle() const;
    QWidget* trailing() const { return m_trailing; }

private:
    ToneLabel* m_title;
    ToneLabel* m_subtitle;
    QWidget* m_trailing;
};

// The page's scrolling column over a transparent background (the backdrop shows through).
class PageColumn final : public QScrollArea {
    Q_OBJECT

public:
    static constexpr int kCompactBelow = 980;

    explicit PageColumn(QWidget* parent = nullptr);
    QWidget* body() const { return m_body; }
    QVBoxLayout* layout() const { return m_layout; }
    // 20/28 px of space in the compact layout, 40/36 px in the wide one.
    void applyInsets(bool compact);

private:
    QWidget* m_body;
    QVBoxLayout* m_layout;
};

// A title over a subtitle with a button at the far side; the button goes below the titles when the
// width is too small for both (16 px apart).
class PageHeader final : public QWidget {
    Q_OBJECT

public:
    PageHeader(const QString& title, const QString& subtitle, QWidget* button, QWidget* parent = nullptr);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrange();

    QWidget* m_titles;
    QWidget* m_button;
    QBoxLayout* m_layout;
    bool m_stacked = false;
};

// A thin indeterminate progress bar: teal on the line colour, no text.
class QProgressBar;
QProgressBar* thinProgressBar(QWidget* parent, int height = 2);

// A button in one of the theme's variants (ButtonVariant), with an optional icon.
class QPushButton;
QPushButton* themedButton(const QString& text, const char* variant, const QString& objectName, const QString& icon = {},
                          QWidget* parent = nullptr);
// Changes the icon of a button made by themedButton (other buttons are left as they are), and the
// name it was given.
void setThemedButtonIcon(QPushButton* button, const QString& icon);
QString themedButtonIcon(const QPushButton* button);
