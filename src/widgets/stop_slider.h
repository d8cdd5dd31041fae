#pragma once
// A slider over real values with evenly spaced stops. It may be set to a value between stops
// (the daily goal starts at 18 on a track of fives); the user's first movement snaps to a stop.
// With a value label, a bubble above the thumb shows the label of the current value while the
// thumb is held and while the keyboard moves it (the slider has the keyboard's focus). With an
// overlay, a disc in that colour lies around the thumb while it is held, hovered or focused
// from the keyboard.

#include "theme/app_theme.h"

#include <QPointer>
#include <QSlider>
#include <QString>

#include <functional>
#include <optional>

class StopSlider final : public QSlider {
    Q_OBJECT

public:
    StopSlider(double minimum, double maximum, int divisions, QWidget* parent = nullptr);
    ~StopSlider() override;

    double realValue() const;
    // Places the thumb without emitting realValueChanged.
    void setRealValue(double value);
    // The values the user can choose.
    QList<double> stops() const;
    // Another track: its ends and the number of steps between them. The thumb keeps its value
    // where the new track has it (clamped to its ends); nothing is emitted.
    void setStops(double minimum, double maximum, int divisions);

    void setValueLabel(std::function<QString(double)> label);
    QString valueLabel() const;
    bool isValueLabelShown() const;
    // The bubble, placed in the window over the thumb (none before it was first shown).
    QWidget* valueBubble() const;

    using Slot = QColor AppPalette::*;
    // The disc around the thumb, a palette colour at an opacity, of this radius.
    static constexpr int kOverlayRadius = 24;
    void setOverlay(Slot slot, double opacity);
    bool isOverlayShown() const;
    // Where the thumb is drawn.
    QRect handleRect() const;

Q_SIGNALS:
    void realValueChanged(double value);

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void showBubble(bool shown);
    void placeBubble();

    static constexpr int kScale = 100;
    double m_min;
    double m_max;
    int m_divisions;
    bool m_setting = false;
    std::function<QString(double)> m_label;
    QPointer<QWidget> m_bubble;
    std::optional<std::pair<Slot, double>> m_overlay;
    bool m_hovered = false;
    bool m_keyFocus = false;
};
