#pragma once
// Navigation between a few destinations: a vertical rail (icons, with labels beside them when
// extended) or a bottom bar (icons with labels below). The selected destination sits on a teal
// indicator; its icon switches to the selected form.

#include <QWidget>

class NavigationRail final : public QWidget {
    Q_OBJECT

public:
    enum class Mode { Rail, ExtendedRail, BottomBar };

    struct Destination {
        QString label;
        QString icon;          // Icons name shown when not selected
        QString selectedIcon;  // Icons name shown when selected
    };

    explicit NavigationRail(Mode mode = Mode::Rail, QWidget* parent = nullptr);

    void setDestinations(QList<Destination> destinations);
    QList<Destination> destinations() const { return m_destinations; }
    int count() const { return int(m_destinations.size()); }

    int selectedIndex() const { return m_selected; }
    void setSelectedIndex(int index);

    Mode mode() const { return m_mode; }
    void setMode(Mode mode);

    // Where destination `index` is drawn and takes clicks.
    QRect itemRect(int index) const;
    // The destination under a point, -1 for none.
    int indexAt(const QPoint& pos) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    static constexpr int kRailItemHeight = 56;
    static constexpr int kBarHeight = 80;
    static constexpr QSize kIndicatorSize{56, 32};

Q_SIGNALS:
    // The user picked a destination (also the selected one again).
    void destinationSelected(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    // Names the icons shown (each destination's selected or resting form) on the widget.
    void nameIcons();
    Mode m_mode;
    QList<Destination> m_destinations;
    int m_selected = 0;
};
