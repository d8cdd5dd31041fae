#pragma once
// A row of mutually exclusive segments (label and optional icon) in one rounded outline; exactly one
// segment is selected.

#include <QWidget>

class SegmentedButton final : public QWidget {
    Q_OBJECT

public:
    struct Segment {
        QString label;
        QString icon;  // an Icons name, or empty
    };

    explicit SegmentedButton(QList<Segment> segments, QWidget* parent = nullptr);

    int selectedIndex() const { return m_selected; }
    // Selects without emitting segmentChosen.
    void setSelectedIndex(int index);
    int count() const { return int(m_segments.size()); }
    QString label(int index) const { return m_segments.value(index).label; }
    QRect segmentRect(int index) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    // The user chose a segment other than the selected one.
    void segmentChosen(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The widest segment's text and icon, without padding.
    int widestContent() const;
    void choose(int index);

    QList<Segment> m_segments;
    int m_selected = 0;
};
