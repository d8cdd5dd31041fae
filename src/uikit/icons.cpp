#include "uikit/icons.h"

#include "theme/app_theme.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCache>
#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QLoggingCategory>
#include <QPainter>
#include <QPainterPath>
#include <QRawFont>
#include <QRegularExpression>

#include <cmath>
#include <optional>

Q_LOGGING_CATEGORY(lcIcons, "tivorn.icons")

namespace {

// The glyphs are read at this pixel size (the font's 24-unit grid) and scaled to each box.
constexpr double kIconGrid = 24.0;

struct IconFont {
    QRawFont font;
    QHash<QString, char32_t> codePoints;
    QHash<QString, QPainterPath> glyphs;  // by name, made on first use
    QString error;
    bool tried = false;
};

IconFont& iconFont() {
    static IconFont state;
    return state;
}

// `"name": hex,` one a line, as the package's scss variables list them.
QHash<QString, char32_t> readIconCodePoints(const QByteArray& text) {
    static const QRegularExpression entry(QStringLiteral(R"re(^\s*"([a-z0-9_]+)"\s*:\s*([0-9a-fA-F]{2,6})\s*,?\s*$)re"));
    QHash<QString, char32_t> map;
    for (const QByteArray& line : text.split('\n')) {
        const auto m = entry.match(QString::fromUtf8(line));
        if (!m.hasMatch()) continue;
        bool ok = false;
        const uint cp = m.captured(2).toUInt(&ok, 16);
        if (ok && cp > 0 && cp <= 0x10FFFF) map.insert(m.captured(1), char32_t(cp));
    }
    return map;
}

void ensureIconFont() {
    if (!iconFont().tried) Icons::load();
}

// The font's code point for a name; a name ending in "_outlined" asks for the line form, which is
// the font's "_outline" glyph where it has one and the plain glyph otherwise (the font holds one
// style).
std::optional<char32_t> iconLookUp(const QString& name) {
    ensureIconFont();
    const auto& map = iconFont().codePoints;
    if (const auto it = map.constFind(name); it != map.constEnd()) return *it;
    static const QString suffix = QStringLiteral("_outlined");
    if (!name.endsWith(suffix)) return std::nullopt;
    const QString base = name.chopped(suffix.size());
    if (const auto it = map.constFind(base + QStringLiteral("_outline")); it != map.constEnd()) return *it;
    if (const auto it = map.constFind(base); it != map.constEnd()) return *it;
    return std::nullopt;
}

// The glyph of a name on the 24-unit grid, made once; empty for a name the font lacks (told once
// in the log) or when the font is missing.
const QPainterPath& iconGlyph(const QString& name) {
    auto& made = iconFont().glyphs;
    if (const auto it = made.constFind(name); it != made.constEnd()) return *it;
    QPainterPath path;
    const auto cp = iconLookUp(name);
    const QRawFont& font = iconFont().font;
    if (!cp) {
        if (iconFont().error.isEmpty()) qCWarning(lcIcons) << "no icon named" << name << "in the icon font";
    } else if (font.isValid()) {
        const char32_t point = *cp;
        const QList<quint32> glyphs = font.glyphIndexesForString(QString::fromUcs4(&point, 1));
        if (!glyphs.isEmpty() && glyphs.first() != 0) {
            // The glyph's origin is on the baseline; the icon's square runs from the ascent down.
            path = font.pathForGlyph(glyphs.first()).translated(0, font.ascent());
        } else {
            qCWarning(lcIcons) << "the icon font has no glyph for" << name;
        }
    }
    return *made.insert(name, path);
}

}  // namespace

QString Icons::installedFontPath() {
    return QStringLiteral("/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf");
}

QString Icons::installedMapPath() {
    return QStringLiteral("/usr/share/fonts-material-design-icons-iconfont/scss/_variables.scss");
}

bool Icons::has(const QString& name) {
    return iconLookUp(name).has_value();
}

std::optional<char32_t> Icons::codePoint(const QString& name) {
    return iconLookUp(name);
}

QStringList Icons::names() {
    ensureIconFont();
    auto keys = iconFont().codePoints.keys();
    keys.sort();
    return keys;
}

namespace {

// Drawn icons by name, colour (with its opacity) and size; bounded, since a colour animated
// through its steps would make a new entry for every step.
struct IconKey {
    QString name;
    QRgb color;
    int size;
    int scale;  // device pixel ratio x 100, for pixmaps; 0 for icons
    bool operator==(const IconKey&) const = default;
};
size_t qHash(const IconKey& k, size_t seed = 0) { return qHashMulti(seed, k.name, k.color, k.size, k.scale); }

constexpr int kCachedIcons = 2048;

QCache<IconKey, QPixmap>& pixmapCache() {
    static QCache<IconKey, QPixmap> cache(kCachedIcons);
    return cache;
}

QCache<IconKey, QIcon>& iconCache() {
    static QCache<IconKey, QIcon> cache(kCachedIcons);
    return cache;
}

// The named icons in a fixed colour, so that asking again gives the same icon.
QCache<IconKey, QIcon>& namedIconCache() {
    static QCache<IconKey, QIcon> cache(kCachedIcons);
    return cache;
}

QIcon drawnIcon(const QString& name, const QColor& color, int size) {
    const IconKey key{name, color.rgba(), size, 0};
    if (QIcon* hit = iconCache().object(key)) return *hit;
    QIcon icon;
    icon.addPixmap(Icons::pixmap(name, color, size, 1.0));
    icon.addPixmap(Icons::pixmap(name, color, size, 2.0));
    iconCache().insert(key, new QIcon(icon));
    return icon;
}

// The slots that differ between the light and dark palettes. White and black are left out: they
// are also the fixed colours drawn on coral and teal, which stay in both themes.
constexpr QColor AppPalette::* kFollowedSlots[] = {&AppPalette::ink, &AppPalette::surface, &AppPalette::canvas,
                                                   &AppPalette::line, &AppPalette::shadow};

std::optional<QColor AppPalette::*> followedSlot(const QColor& color) {
    const auto current = AppPaletteContext::current();
    if (!current) return std::nullopt;
    const QRgb rgb = color.rgb();
    if (rgb == qRgb(255, 255, 255) || rgb == qRgb(0, 0, 0)) return std::nullopt;
    for (const auto slot : kFollowedSlots) {
        if (((*current).*slot).rgb() == rgb) return slot;
    }
    return std::nullopt;
}

// An icon by name. One drawn in a palette slot takes, each time it is drawn, that slot of the
// palette then in force (with its opacity), so it changes with the theme as text does; one in
// another colour keeps it. Either way it answers its name.
class NamedIconEngine final : public QIconEngine {
public:
    NamedIconEngine(QString name, QColor AppPalette::* slot, int alpha, int size)
        : m_name(std::move(name)), m_slot(slot), m_alpha(alpha), m_size(size) {}
    NamedIconEngine(QString name, QColor color, int size) : m_name(std::move(name)), m_color(color), m_size(size) {}

    QIcon current() const {
        if (!m_slot) return drawnIcon(m_name, m_color, m_size);
        QColor color = AppPaletteContext::palette().*m_slot;
        color.setAlpha(m_alpha);
        return drawnIcon(m_name, color, m_size);
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        const QPaintDevice* device = painter->device();
        const qreal dpr = device ? device->devicePixelRatio() : qApp->devicePixelRatio();
        painter->drawPixmap(rect, pixmap(rect.size() * dpr, mode, state));
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return current().pixmap(size, 1.0, mode, state);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        return current().pixmap((QSizeF(size) / scale).toSize(), scale, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return current().actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return current().availableSizes(mode, state);
    }
    bool isNull() override { return false; }
    QString key() const override { return QStringLiteral("tivorn.namedIcon"); }
    QString iconName() override { return m_name; }
    QIconEngine* clone() const override { return new NamedIconEngine(*this); }

private:
    QString m_name;
    QColor AppPalette::* m_slot = nullptr;
    int m_alpha = 255;
    QColor m_color;
    int m_size;
};

}  // namespace

void Icons::paint(QPainter& painter, const QRectF& box, const QString& name, const QColor& color) {
    const QPainterPath& path = iconGlyph(name);
    if (path.isEmpty()) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.topLeft());
    painter.scale(box.width() / kIconGrid, box.height() / kIconGrid);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPath(path);
    painter.restore();
}

QPixmap Icons::pixmap(const QString& name, const QColor& color, int size, qreal devicePixelRatio) {
    const IconKey key{name, color.rgba(), size, int(std::lround(devicePixelRatio * 100))};
    if (QPixmap* hit = pixmapCache().object(key)) return *hit;
    QPixmap pm(QSize(size, size) * devicePixelRatio);
    pm.setDevicePixelRatio(devicePixelRatio);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paint(p, QRectF(0, 0, size, size), name, color);
    p.end();
    pixmapCache().insert(key, new QPixmap(pm));
    return pm;
}

QIcon Icons::icon(const QString& name, const QColor& color, int size) {
    if (const auto slot = followedSlot(color)) return QIcon(new NamedIconEngine(name, *slot, color.alpha(), size));
    const IconKey key{name, color.rgba(), size, 0};
    if (QIcon* hit = namedIconCache().object(key)) return *hit;
    QIcon icon(new NamedIconEngine(name, color, size));
    namedIconCache().insert(key, new QIcon(icon));
    return icon;
}

void Icons::setName(QObject* widget, const QString& name) { widget->setProperty(kNameProperty, name); }

void Icons::setNames(QObject* widget, const QStringList& names) { widget->setProperty(kNameProperty, names); }

QString Icons::nameOf(const QObject* widget) {
    const QVariant named = widget->property(kNameProperty);
    if (named.isValid()) return named.typeId() == QMetaType::QStringList ? named.toStringList().join(QLatin1Char(',')) : named.toString();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->icon().name();
    if (const auto* action = qobject_cast<const QAction*>(widget)) return action->icon().name();
    return {};
}

QString Icons::load(const QString& fontPath, const QString& mapPath) {
    IconFont& state = iconFont();
    state = IconFont{};
    state.tried = true;
    // Whatever was drawn from an earlier read goes with it.
    pixmapCache().clear();
    iconCache().clear();
    namedIconCache().clear();
    QFile fontFile(fontPath);
    QFile mapFile(mapPath);
    if (!fontFile.open(QIODevice::ReadOnly)) {
        state.error = QStringLiteral("the icon font %1 cannot be read (%2)").arg(fontPath, fontFile.errorString());
    } else if (!mapFile.open(QIODevice::ReadOnly)) {
        state.error = QStringLiteral("the icon name map %1 cannot be read (%2)").arg(mapPath, mapFile.errorString());
    } else {
        state.font.loadFromData(fontFile.readAll(), kIconGrid, QFont::PreferNoHinting);
        state.codePoints = readIconCodePoints(mapFile.readAll());
        if (!state.font.isValid()) {
            state.error = QStringLiteral("the icon font %1 is not a font that can be read").arg(fontPath);
        } else if (state.codePoints.isEmpty()) {
            state.error = QStringLiteral("the icon name map %1 names no icons").arg(mapPath);
        }
    }
    if (!state.error.isEmpty()) {
        state.font = QRawFont();
        state.codePoints.clear();
        qCCritical(lcIcons).noquote() << "Icons are drawn blank:" << state.error
                                      << "- install fonts-material-design-icons-iconfont (scripts/setup)";
    }
    return state.error;
}
