#include "uikit/theme_applier.h"

#include "theme/theme_controller.h"
#include "theme/typefaces.h"
#include "uikit/focus_ring.h"
#include "uikit/icons.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileInfo>
#include <QPainter>
#include <QSet>
#include <QStyle>
#include <QTemporaryDir>
#include <QVariantAnimation>
#include <QWidget>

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

// The window before the change cross-fading into the window after it, both as pictures taken at
// the change: while it runs, the overlay covers the window and is all that paints, so a frame costs
// two picture draws however many widgets the window holds.
class FadeSnapshot final : public QWidget {
public:
    FadeSnapshot(QWidget* window, QPixmap before) : QWidget(window), m_before(std::move(before)) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_OpaquePaintEvent);
        setGeometry(window->rect());
        hide();
    }
    void setAfter(QPixmap after) { m_after = std::move(after); }
    void setOpacity(double opacity) {
        m_opacity = opacity;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.drawPixmap(0, 0, m_after);
        p.setOpacity(m_opacity);
        p.drawPixmap(0, 0, m_before);
    }

private:
    QPixmap m_before;
    QPixmap m_after;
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
    } else {
        // A switch: only the widgets a theme-limited rule styles change.
        const QWidgetList widgets = QApplication::allWidgets();
        for (QWidget* w : widgets) {
            const QVariant tag = w->property(AppTheme::kThemeProperty);
            if (!tag.isValid() || tag.toString() == name) continue;
            w->setProperty(AppTheme::kThemeProperty, name);
            if (!w->testAttribute(Qt::WA_WState_Polished)) continue;
            ++state.counters.restyled;
            w->style()->polish(w);
            QEvent changed(QEvent::StyleChange);
            QCoreApplication::sendEvent(w, &changed);
        }
    }
    // Widgets whose own style sheets carry palette colours take the new ones. Applying one may
    // rebuild a section and delete other rules: only those still there are applied.
    const QList<ThemeRule*> rules(ThemeRule::all().begin(), ThemeRule::all().end());
    for (auto* rule : rules) {
        if (ThemeRule::all().contains(rule)) {
            ++state.counters.rules;
            rule->apply();
        }
    }
    // With a style sheet in force, Qt hands a new application palette to the windows alone and
    // passes it on to none of the widgets the sheet styles: each keeps the colours of the theme it
    // was built in until it is told. Every widget is told here, so it resolves its palette again
    // from the new one (and a widget with colours of its own, a ToneLabel, takes them anew).
    QEvent paletteChanged(QEvent::ApplicationPaletteChange);
    const QWidgetList all = QApplication::allWidgets();
    for (QWidget* w : all) {
        if (!w->isWindow()) QCoreApplication::sendEvent(w, &paletteChanged);
    }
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
        if (w->isVisible() && !w->size().isEmpty() && !w->inherits("QTipLabel")) snapshots.append(new FadeSnapshot(w, w->grab()));
    }
    apply(m_theme);
    if (!snapshots.isEmpty()) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    for (auto& snap : snapshots) {
        if (!snap) continue;
        snap->setAfter(snap->parentWidget()->grab());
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
