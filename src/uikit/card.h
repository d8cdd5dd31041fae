#pragma once
// A surface panel: the theme's card look (surface colour, radius 24, no elevation), optionally with
// a border, a translucent fill and a soft shadow. Children go in its layout as usual.

#include "theme/app_theme.h"
#include "uikit/shadow.h"

#include <QWidget>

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
    // The shadow has to fit inside the widget: with one, the surface is inset by surfaceInsets(),
    // which the card's layout should add to its own margins.
    void setShadow(std::optional<BoxShadow> shadow);
    QMargins surfaceInsets() const;
    // Room of a given size instead of the shadow's whole reach; the shadow is cut at the widget's
    // edge.
    void setSurfaceInsets(std::optional<QMargins> insets);
    // The room a shadow takes around the surface it falls from.
    static QMargins insetsFor(const BoxShadow& shadow);
    QRectF surfaceRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_radius = 24;
    QColor AppPalette::*m_fill = &AppPalette::surface;
    bool m_fullyRounded = false;
    double m_opacity = 1.0;
    bool m_border = false;
    std::optional<BoxShadow> m_shadow;
    std::optional<QMargins> m_insets;
};
