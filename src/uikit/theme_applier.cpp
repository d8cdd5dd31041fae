#include "uikit/theme_applier.h"

#include "theme/theme_controller.h"
#include "theme/typefaces.h"
#include "uikit/focus_ring.h"
#include "uikit/icons.h"
#include "uikit/motion.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileInfo>
#include <QPainter>
#include <QSet>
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
        if (!Icons::pixmap(QStringLiteral("chevron_down"), ink, 16).save(path)) return {};
        Icons::pixmap(QStringLiteral("chevron_down"), ink, 32).save(sharp);
    }
    return QStringLiteral("QComboBox::down-arrow { image: url(\"%1\"); width: 16px; height: 16px; }\n").arg(path);
}

// A snapshot of the window before the change, fading out over the restyled window.
class FadeSnapshot final : public QWidget {
public:
    FadeSnapshot(QWidget* window, QPixmap snapshot) : QWidget(window), m_snapshot(std::move(snapshot)) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setGeometry(window->rect());
    }
    void setOpacity(double opacity) {
        m_opacity = opacity;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setOpacity(m_opacity);
        p.drawPixmap(0, 0, m_snapshot);
    }

private:
    QPixmap m_snapshot;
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
    // Fusion under the style sheet, with the application's own keyboard focus ring.
    if (!qobject_cast<FocusRingStyle*>(QApplication::style())) app->setStyle(new FocusRingStyle);
    app->setPalette(theme.qpalette());
    app->setFont(theme.baseFont());
    app->setStyleSheet(theme.styleSheet() + comboArrowRule(theme));
    // Widgets whose own style sheets carry palette colours take the new ones. Applying one may
    // rebuild a section and delete other rules: only those still there are applied.
    const QList<ThemeRule*> rules(ThemeRule::all().begin(), ThemeRule::all().end());
    for (auto* rule : rules) {
        if (ThemeRule::all().contains(rule)) rule->apply();
    }
    // Custom-painted widgets read the palette in paintEvent; make them paint again.
    for (auto* w : QApplication::allWidgets()) w->update();
}

void ThemeApplier::onModeChanged() {
    const bool dark = m_controller->isDark(m_systemDark);
    if (dark == m_theme.isDark()) return;
    m_theme = dark ? AppTheme::dark() : AppTheme::light();
    QList<QWidget*> windows;
    if (!Motion::reduced()) {
        for (auto* w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && !w->size().isEmpty()) windows.append(w);
        }
    }
    QList<QPointer<FadeSnapshot>> snapshots;
    for (auto* w : windows) {
        auto* snap = new FadeSnapshot(w, w->grab());
        snap->show();
        snap->raise();
        snapshots.append(snap);
    }
    apply(m_theme);
    for (auto& snap : snapshots) {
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
