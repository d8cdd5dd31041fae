#pragma once
// A surface panel: the theme's card look (surface colour, radius 24, no elevation), optionally with
// a border, a translucent fill and a soft shadow. Children go in its layout as usual. The card's
// geometry is its surface: a shadow is painted outside it (SurfaceShadow) and takes no room.

#include "theme/app_theme.h"
#include "uikit/shadow.h"

class SurfaceShadow;

#include <QWidget>

#include <functional>
#include <optional>

class Card : public QWidget {
    Q_OBJECT

public:
    explicit Card(QWidget* parent = nullptr);

    void setRadius(int radius);
    int radius() const { return m_radius; }
    // Opacity of the surface fill (1 by default).
    void setSurfaceOpacity(double opacity);
    // The palette slot that fills the card (the surface by default), read at each paint.
    void setFill(QColor AppPalette::*slot);
    // Ends rounded by half the height (a pill), whatever the radius.
    void setFullyRounded(bool fullyRounded);
    void setBorder(bool border);
    void setShadow(std::optional<BoxShadow> shadow);
    // A shadow read at each paint (one whose colour follows the palette).
    void setShadow(std::function<BoxShadow()> shadow);
    std::optional<BoxShadow> shadow() const;
    // The painter of the shadow (none until one is set).
    SurfaceShadow* surfaceShadow() const { return m_shadow; }
    QRectF surfaceRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SurfaceShadow* caster();

    int m_radius = 24;
    QColor AppPalette::*m_fill = &AppPalette::surface;
    bool m_fullyRounded = false;
    double m_opacity = 1.0;
    bool m_border = false;
    SurfaceShadow* m_shadow = nullptr;
};
