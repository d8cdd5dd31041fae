#pragma once
// Icons are the glyphs of the Material icon font (MaterialIcons-Regular.ttf as Debian's
// fonts-material-design-icons-iconfont installs it), found by the font's own names through the
// package's name → code point map. A name ending in "_outlined" asks for the line form: the font's
// "_outline" glyph where it has one, else the plain glyph. A name the font lacks draws nothing and
// is told once in the log.

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QStringList>

#include <optional>

class QPainter;
class QRectF;

class Icons {
public:
    // Where the package installs the font and its name map.
    static QString installedFontPath();
    static QString installedMapPath();
    // Reads the font and the map (replacing what was read before); done at start-up and, failing
    // that, on first use. Returns the empty text, or what is missing, which is also logged as a
    // critical message: without the font every icon is blank.
    static QString load(const QString& fontPath = installedFontPath(), const QString& mapPath = installedMapPath());

    static bool has(const QString& name);
    static std::optional<char32_t> codePoint(const QString& name);
    // Every name of the font's map, sorted.
    static QStringList names();

    static void paint(QPainter& painter, const QRectF& box, const QString& name, const QColor& color);
    // Drawn pixmaps and icons are kept by name, colour and size (and pixel ratio), so asking again is
    // cheap.
    static QPixmap pixmap(const QString& name, const QColor& color, int size, qreal devicePixelRatio = 1.0);
    // An icon in a colour of the palette in force (ink, surface, canvas, line or shadow, at any
    // opacity; white and black excepted) keeps that slot, not the colour: drawn after a theme
    // switch it takes the new palette's colour, as text does. Other colours stay as given.
    // The icon's QIcon::name() is the name asked for.
    static QIcon icon(const QString& name, const QColor& color, int size = 24);

    // The name of the icon a widget shows, kept on the widget as the dynamic property "iconName",
    // so that what a button, tile or row asks for can be read back by name (tests, tools). Widgets
    // that paint their own icon, or show one as a pixmap, set it; a button's icon made by icon()
    // carries its name already. A list names the icons of a widget that shows several in order
    // (segments, destinations).
    static constexpr const char* kNameProperty = "iconName";
    static void setName(QObject* widget, const QString& name);
    static void setNames(QObject* widget, const QStringList& names);
    // The property when set (a list joined with ","), else the name of a button's or an action's
    // icon; empty for a widget that shows none.
    static QString nameOf(const QObject* widget);
};
