#pragma once
// The keyboard focus ring, one look for the whole application: a teal band just inside the control's
// edge with a thin line in the surface colour inside it, so that it stands out on light and dark
// fills alike (on a teal button the inner line carries it, on an ink one the band). The application
// style draws it for every control the style paints a focus frame for; buttons get it along their
// rounded edge instead of the style's faint rectangle around the label. The ring shows only for
// focus the keyboard moved: a mouse press in a window hides it until the next Tab.

#include <QProxyStyle>

class QPainter;
class QRectF;
class QWidget;
struct AppPalette;

namespace FocusRing {
inline constexpr double kBandWidth = 2.0;
inline constexpr double kLineWidth = 1.5;

void paint(QPainter& painter, const QRectF& outer, double radius, const AppPalette& palette);

// Whether the widget shows its ring: it has the focus, and the keyboard put it there (Tab, Backtab
// or a shortcut since the last mouse press in its window). Widgets that paint their own ring ask this.
bool shows(const QWidget* widget);

// Draws the ring along the edge of a control the style draws none for (a frameless tool button),
// after the control's own painting.
void addTo(QWidget* control, double radius);
}  // namespace FocusRing

class FocusRingStyle : public QProxyStyle {
    Q_OBJECT

public:
    // Takes ownership of the base style (Fusion when none is given).
    explicit FocusRingStyle(QStyle* base = nullptr);

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    // Drop-down lists draw their rows through the style sheet (row height, padding, the tint of the
    // chosen row), which the combo box's own row painters do not read.
    void polish(QWidget* widget) override;
    using QProxyStyle::polish;

protected:
    // A mouse press in a window ends its keyboard focus: the ring goes until the next Tab.
    bool eventFilter(QObject* watched, QEvent* event) override;
};
