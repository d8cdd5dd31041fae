#include "uikit/theme_applier.h"

#include "theme/theme_controller.h"
#include "theme/typefaces.h"
#include "uikit/focus_ring.h"
#include "uikit/icons.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBackingStore>
#include <QFileInfo>
#include <QPainter>
#include <QPointer>
#include <QSet>
#include <QStyle>
#include <QTemporaryDir>
#include <QVariantAnimation>
#include <QWidget>

#include <cstring>

namespace {

// Once a style sheet shapes the combo box's drop-down, the style draws no arrow of its own, and a
// style sheet takes an arrow only as an image file: it is drawn in the theme's ink into a folder of
// this run (removed at exit), once per colour, with a sharper copy for high-density screens.
QString comboArrowRule(const AppTheme& theme) {
    static QTemporaryDir folder;
    if (!folder.isValid()) return {};
    const QColor ink = theme.palette().ink;
    const QString stem = QStringLiteral("combo-arrow-%1").arg(ink.rgba(), 8, 16, QLatin1Char('0'));
    const QString path = folder.filePath(stem + QStringLiteral(".png"));
    const QString sharp = folder.filePath(stem + QStringLiteral("@2x.png"));
    if (!QFileInfo::exists(path)) {
        if (!Icons::pixmap(QStringLiteral("expand_more"), ink, 16).save(path)) return {};
        Icons::pixmap(QStringLiteral("expand_more"), ink, 32).save(sharp);
    }
    return QStringLiteral("QComboBox::down-arrow { image: url(\"%1\"); width: 16px; height: 16px; }\n").arg(path);
}

// The two pictures of a window's fade, kept with the window from one change to the next: each is
// drawn over the one before it, as fresh memory for a picture of a whole window costs more to take
// (its pages are faulted in one by one) than drawing into it.
class FadePictures final : public QObject {
public:
    static FadePictures& of(QWidget* window) {
        static const QString name = QStringLiteral("uikit.fadePictures");
        auto* pictures = window->findChild<FadePictures*>(name, Qt::FindDirectChildrenOnly);
        if (!pictures) {
            pictures = new FadePictures(window);
            pictures->setObjectName(name);
        }
        return *pictures;
    }

    // What the window shows now: a copy of the image it was last drawn into, where its backing
    // store is one (drawing the window again would cost as much as the repaint after the change).
    QImage takeBefore() {
        QBackingStore* store = m_window->backingStore();
        QPaintDevice* device = store ? store->paintDevice() : nullptr;
        if (device && device->devType() == QInternal::Image) {
            const auto* image = static_cast<const QImage*>(device);
            const qreal ratio = image->devicePixelRatio();
            const QRect area(QPoint(0, 0), (QSizeF(m_window->size()) * ratio).toSize());
            if (image->rect().contains(area)) {
                reuse(m_before, area.size(), image->format(), ratio);
                const qsizetype line = qsizetype(area.width()) * image->depth() / 8;
                for (int y = 0; y < area.height(); ++y) std::memcpy(m_before.scanLine(y), image->constScanLine(y), size_t(line));
                return m_before;
            }
        }
        drawWindow(m_before);
        return m_before;
    }
    // The window drawn as it is now.
    QImage takeAfter() {
        drawWindow(m_after);
        return m_after;
    }

private:
    explicit FadePictures(QWidget* window) : QObject(window), m_window(window) {}

    static void reuse(QImage& picture, QSize size, QImage::Format format, qreal ratio) {
        if (picture.size() != size || picture.format() != format) picture = QImage(size, format);
        picture.setDevicePixelRatio(ratio);
    }
    void drawWindow(QImage& picture) {
        const qreal ratio = m_window->devicePixelRatioF();
        reuse(picture, (QSizeF(m_window->size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied, ratio);
        picture.fill(Qt::transparent);
        m_window->render(&picture, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren | QWidget::IgnoreMask);
    }

    QWidget* m_window;
    QImage m_before;
    QImage m_after;
};

// The window before the change cross-fading into the window after it, both as pictures taken at
// the change: while it runs, the overlay covers the window and is all that paints, so a frame costs
// two picture draws however many widgets the window holds.
class FadeSnapshot final : public QWidget {
public:
    FadeSnapshot(QWidget* window, QImage before) : QWidget(window), m_before(std::move(before)) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_OpaquePaintEvent);
        setGeometry(window->rect());
        hide();
    }
    void setAfter(QImage after) { m_after = std::move(after); }
    void setOpacity(double opacity) {
        m_opacity = opacity;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.drawImage(0, 0, m_after);
        p.setOpacity(m_opacity);
        p.drawImage(0, 0, m_before);
    }

private:
    QImage m_before;
    QImage m_after;
    double m_opacity = 1.0;
};

// One widget's rule; a child of the widget, so it goes with it.
class ThemeRule final : public QObject {
public:
    ThemeRule(QWidget* widget, const char* kind, PaletteRule rule) : QObject(widget), m_widget(widget), m_rule(std::move(rule)) {
        setObjectName(QString::fromLatin1(kind));
        all().insert(this);
    }
    ~ThemeRule() override { all().remove(this); }

    void setRule(PaletteRule rule) { m_rule = std::move(rule); }
    void apply() { m_rule(AppPaletteContext::palette(m_widget)); }

    static QSet<ThemeRule*>& all() {
        static QSet<ThemeRule*> rules;
        return rules;
    }

private:
    QWidget* m_widget;
    PaletteRule m_rule;
};

// What the applier keeps between applications: the one style sheet of both themes, the classes
// its theme-limited rules style, and the theme in force.
struct SheetState {
    QString sources;  // the two themes' own sheets the one sheet was made of
    QString sheet;
    QByteArrayList classes;
    QString theme;
    ThemeApplier::Counters counters;
};

SheetState& sheetState() {
    static SheetState state;
    return state;
}

// The application's style. A widget of a class that theme-limited rules style is told the theme in
// force when it is polished, before the style sheet reads its rules (the sheet's style polishes
// with this style first).
class ThemedStyle final : public FocusRingStyle {
public:
    static inline const QString kName = QStringLiteral("uikit.themedStyle");
    ThemedStyle() { setObjectName(kName); }

    void polish(QWidget* widget) override {
        const auto& state = sheetState();
        if (!state.theme.isEmpty() && widget->property(AppTheme::kThemeProperty).toString() != state.theme) {
            for (const QByteArray& c : state.classes) {
                // Style sheets call the tool tip's label QToolTip.
                const char* type = c == "QToolTip" ? "QTipLabel" : c.constData();
                if (widget->inherits(type)) {
                    widget->setProperty(AppTheme::kThemeProperty, state.theme);
                    break;
                }
            }
        }
        FocusRingStyle::polish(widget);
    }
    using FocusRingStyle::polish;
};

// The widgets a switch left in the theme before it because they were out of sight, each the root
// of such a subtree. Such a widget takes the theme in force when it is shown or painted (a tile
// scrolled into view is painted before its children are), which an application event filter sees
// while there is any. The roots are kept by address and only compared with the widget an event is
// for: one deleted meanwhile is never touched (a new widget at its address is brought up to date
// for nothing).
class StaleWidgets final : public QObject {
public:
    void mark(QWidget* root) {
        if (m_roots.isEmpty()) qApp->installEventFilter(this);
        m_roots.insert(root);
    }
    void clear() {
        if (!m_roots.isEmpty()) qApp->removeEventFilter(this);
        m_roots.clear();
    }

protected:
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    QSet<QWidget*> m_roots;
};

StaleWidgets& staleWidgets() {
    static auto* stale = new StaleWidgets;  // left to the end of the process, past the application
    return *stale;
}

// Gathers `w` and the widgets under it that show within `clip` (in w's coordinates) in tree
// order; a child hidden or outside the clip is marked stale and not entered. Windows among the
// children are left to the walk over the windows.
void collectShown(QWidget* w, const QRect& clip, QList<QPointer<QWidget>>& shown) {
    shown.append(w);
    for (QObject* o : w->children()) {
        if (!o->isWidgetType()) continue;
        auto* child = static_cast<QWidget*>(o);
        if (child->isWindow()) continue;
        const QRect inside = clip.intersected(child->geometry());
        if (child->isHidden() || inside.isEmpty()) staleWidgets().mark(child);
        else collectShown(child, inside.translated(-child->pos()), shown);
    }
}

// The part of `w` its window can show: its rectangle cut by each ancestor's, in w's coordinates.
QRect showableRect(QWidget* w) {
    QRect r = w->rect();
    QPoint offset;
    for (QWidget* p = w; !p->isWindow() && p->parentWidget(); p = p->parentWidget()) {
        offset += p->pos();
        r = r.intersected(p->parentWidget()->rect().translated(-offset));
    }
    return r;
}

// Puts the theme in force on the widgets given: the widgets of a class the theme-limited rules
// style are restyled when tagged with another theme, the palette rules of each are applied, and
// each is handed the application palette again.
void bringUpToDate(const QList<QPointer<QWidget>>& widgets) {
    auto& state = sheetState();
    const QString& name = state.theme;
    QList<ThemeRule*> rules;
    for (const QPointer<QWidget>& w : widgets) {
        if (!w) continue;
        for (QObject* o : w->children()) {
            if (auto* rule = dynamic_cast<ThemeRule*>(o)) rules.append(rule);
        }
        const QVariant tag = w->property(AppTheme::kThemeProperty);
        if (!tag.isValid() || tag.toString() == name) continue;
        w->setProperty(AppTheme::kThemeProperty, name);
        if (!w->testAttribute(Qt::WA_WState_Polished)) continue;
        ++state.counters.restyled;
        w->style()->polish(w);
        QEvent changed(QEvent::StyleChange);
        QCoreApplication::sendEvent(w, &changed);
    }
    // Widgets whose own style sheets carry palette colours take the new ones. Applying one may
    // rebuild a section and delete other rules (and widgets): only those still there are applied.
    for (auto* rule : rules) {
        if (ThemeRule::all().contains(rule)) {
            ++state.counters.rules;
            rule->apply();
        }
    }
    // With a style sheet in force, Qt hands a new application palette to the windows alone and
    // passes it on to none of the widgets the sheet styles: each keeps the colours of the theme it
    // was built in until it is told. Each is told here, so it resolves its palette again from the
    // new one (and a widget with colours of its own, a ToneLabel, takes them anew).
    QEvent paletteChanged(QEvent::ApplicationPaletteChange);
    for (const QPointer<QWidget>& w : widgets) {
        if (w && !w->isWindow()) QCoreApplication::sendEvent(w, &paletteChanged);
    }
}

bool StaleWidgets::eventFilter(QObject* o, QEvent* e) {
    if ((e->type() == QEvent::Show || e->type() == QEvent::Paint) && o->isWidgetType()) {
        auto* w = static_cast<QWidget*>(o);
        if (m_roots.remove(w)) {
            if (m_roots.isEmpty()) qApp->removeEventFilter(this);
            QList<QPointer<QWidget>> shown;
            collectShown(w, showableRect(w), shown);
            bringUpToDate(shown);
        }
    }
    return false;
}

}  // namespace

void followTheme(QWidget* widget, const char* kind, PaletteRule rule) {
    auto* existing = widget->findChild<ThemeRule*>(QString::fromLatin1(kind), Qt::FindDirectChildrenOnly);
    if (existing) existing->setRule(std::move(rule));
    else existing = new ThemeRule(widget, kind, std::move(rule));
    existing->apply();
}

void setThemedStyleSheet(QWidget* widget, PaletteStyleRule rule) {
    followTheme(widget, "themeRule.styleSheet", [widget, rule = std::move(rule)](const AppPalette& palette) {
        const QString sheet = rule(palette);
        if (widget->styleSheet() != sheet) widget->setStyleSheet(sheet);
    });
}

void setThemedIcon(QAbstractButton* button, std::function<QIcon(const AppPalette&)> rule) {
    followTheme(button, "themeRule.icon", [button, rule = std::move(rule)](const AppPalette& palette) { button->setIcon(rule(palette)); });
}

ThemeApplier::ThemeApplier(ThemeController* controller, QObject* parent)
    : QObject(parent), m_controller(controller) {
    Typefaces::ensureLoaded();
    // Qt 6.4 has no colour-scheme query; the platform's own window colour is the best hint.
    m_systemDark = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    m_theme = m_controller->isDark(m_systemDark) ? AppTheme::dark() : AppTheme::light();
    apply(m_theme);
    connect(m_controller, &ThemeController::changed, this, &ThemeApplier::onModeChanged);
}

void ThemeApplier::apply(const AppTheme& theme) {
    AppPaletteContext::setCurrent(theme.palette());
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app) return;
    auto& state = sheetState();
    const QString name = AppTheme::name(theme.isDark());
    state.theme = name;
    // Fusion under the style sheet, with the application's own keyboard focus ring. Once a style
    // sheet is set the application's style is the sheet's style, with ours inside it.
    QStyle* style = QApplication::style();
    if (style->objectName() != ThemedStyle::kName && !style->findChild<QStyle*>(ThemedStyle::kName, Qt::FindDirectChildrenOnly)) {
        app->setStyle(new ThemedStyle);
    }
    app->setPalette(theme.qpalette());
    if (QApplication::font() != theme.baseFont()) app->setFont(theme.baseFont());
    // The themes' own sheets name the typefaces loaded by now: the one sheet is made again when
    // they differ from those it was made of (faces loaded after an earlier application).
    const AppTheme light = AppTheme::light();
    const AppTheme dark = AppTheme::dark();
    const QString lightSheet = light.styleSheet() + comboArrowRule(light);
    const QString darkSheet = dark.styleSheet() + comboArrowRule(dark);
    if (state.sheet.isEmpty() || state.sources != lightSheet + darkSheet) {
        const auto both = switchableStyleSheet(lightSheet, darkSheet);
        state.sources = lightSheet + darkSheet;
        state.sheet = both.sheet;
        state.classes.clear();
        for (const QString& c : both.themedClasses) state.classes.append(c.toLatin1());
    }
    if (app->styleSheet() != state.sheet) {
        // The first time: every widget is styled, in the theme just set.
        ++state.counters.sheetSets;
        app->setStyleSheet(state.sheet);
    }
    // The widgets a window shows take the theme now; the others (a tab behind another, a tile
    // scrolled out of its view, a window not shown) take it when they are shown or first painted.
    staleWidgets().clear();
    QList<QPointer<QWidget>> shown;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible()) collectShown(w, w->rect(), shown);
        else staleWidgets().mark(w);
    }
    bringUpToDate(shown);
    // Custom-painted widgets read the palette in paintEvent: each window paints again, and with
    // it every widget it shows (marking each widget would cost the repaint a walk per widget).
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible()) w->update();
    }
}

ThemeApplier::Counters ThemeApplier::counters() { return sheetState().counters; }

void ThemeApplier::resetCounters() { sheetState().counters = {}; }

void ThemeApplier::onModeChanged() {
    const bool dark = m_controller->isDark(m_systemDark);
    if (dark == m_theme.isDark()) return;
    m_theme = dark ? AppTheme::dark() : AppTheme::light();
    // The change always fades (reduced motion stills the card flip only).
    QList<QPointer<FadeSnapshot>> snapshots;
    for (auto* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && !w->size().isEmpty() && !w->inherits("QTipLabel")) snapshots.append(new FadeSnapshot(w, FadePictures::of(w).takeBefore()));
    }
    apply(m_theme);
    if (!snapshots.isEmpty()) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    for (auto& snap : snapshots) {
        if (!snap) continue;
        snap->setAfter(FadePictures::of(snap->parentWidget()).takeAfter());
        snap->show();
        snap->raise();
        ++m_fades;
        connect(snap, &QObject::destroyed, this, [this] { --m_fades; });
        auto* anim = new QVariantAnimation(snap);
        anim->setDuration(ThemeController::kChangeDurationMs);
        anim->setStartValue(1.0);
        anim->setEndValue(0.0);
        connect(anim, &QVariantAnimation::valueChanged, snap, [s = snap.data()](const QVariant& v) { s->setOpacity(v.toDouble()); });
        connect(anim, &QVariantAnimation::finished, snap, &QObject::deleteLater);
        anim->start(QAbstractAnimation::DeleteWhenStopped);
    }
    Q_EMIT applied(dark);
}
