#pragma once
// An on/off switch: a rounded track with a sliding knob, teal when on.

#include <QAbstractButton>

class QVariantAnimation;

class ToggleSwitch final : public QAbstractButton {
    Q_OBJECT

public:
    explicit ToggleSwitch(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override;
    void checkStateSet() override;
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

private:
    QVariantAnimation* m_knob;
    double m_position = 0;  // 0 off .. 1 on
};
