#pragma once
// The side navigation of wide windows: a floating panel with the logo, the title when extended,
// the destinations and the "Pro queue" pill.

#include "uikit/navigation_rail.h"

#include <QWidget>

class LogoMark;
class ToneLabel;

class ShellNavigationRail final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kExtendedWidth = 220;
    static constexpr int kCollapsedWidth = 88;
    static constexpr int kMargin = 20;

    explicit ShellNavigationRail(QWidget* parent = nullptr);

    void setDestinations(const QList<NavigationRail::Destination>& destinations, int selectedIndex);
    void setExtended(bool extended);
    bool isExtended() const { return m_extended; }

    NavigationRail* rail() const { return m_rail; }
    // The panel itself, inside the margin.
    QRect panelRect() const;

Q_SIGNALS:
    void destinationSelected(int index);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_extended = false;
    LogoMark* m_logo;
    ToneLabel* m_title;
    QWidget* m_titleGap;
    NavigationRail* m_rail;
    QWidget* m_pill;
    ToneLabel* m_pillText;
};
