#pragma once
// Compact chips: a choice chip that can be selected, an input chip with a delete mark, and an action
// chip. Rounded, outlined in the line colour, teal-tinted when selected. With keyboard focus a chip
// shows the focus ring: round the delete control of an input chip, round the whole chip otherwise.

#include "theme/app_theme.h"

#include <QAbstractButton>

class Chip final : public QAbstractButton {
    Q_OBJECT

public:
    enum class Kind { Choice, Input, Action };

    explicit Chip(const QString& text, Kind kind = Kind::Choice, QWidget* parent = nullptr);

    Kind kind() const { return m_kind; }
    // An Icons name shown before the text.
    void setLeadingIcon(const QString& icon);
    QString leadingIcon() const { return m_icon; }
    // Where a click deletes an input chip instead of pressing it.
    QRect deleteRect() const;
    // How a selected choice chip is marked: by default a teal tint, a teal line and a check mark;
    // or a fill and a line of the palette slots given, without a check mark.
    void setSelectedLook(QColor AppPalette::*fill, QColor AppPalette::*line);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

Q_SIGNALS:
    void deleteRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // An input chip's one action is its delete control: Space, Enter, Delete or Backspace on it
    // deletes, as a click on the mark does.
    void keyPressEvent(QKeyEvent* event) override;
    void checkStateSet() override;
    void nextCheckState() override;

private:
    // The icon shown before the text: the check mark of a selected choice chip, else its own.
    QString leading() const;

    Kind m_kind;
    QString m_icon;
    QColor AppPalette::*m_selectedFill = nullptr;
    QColor AppPalette::*m_selectedLine = nullptr;
};
