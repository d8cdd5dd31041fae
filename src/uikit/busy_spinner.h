#pragma once
// An indeterminate circular progress indicator: a teal arc turning on a faint track.

#include <QColor>
#include <QWidget>

class QVariantAnimation;

class BusySpinner final : public QWidget {
    Q_OBJECT

public:
    explicit BusySpinner(int diameter = 36, double strokeWidth = 4, QWidget* parent = nullptr);

    // The arc's colour instead of the palette's teal (an invalid colour goes back to teal).
    void setColor(const QColor& color);
    // The colour set (invalid while the arc is the palette's teal).
    QColor color() const { return m_color; }

    QSize sizeHint() const override { return {m_diameter, m_diameter}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int m_diameter;
    double m_stroke;
    double m_turn = 0;
    QColor m_color;
    QVariantAnimation* m_animation;
};
