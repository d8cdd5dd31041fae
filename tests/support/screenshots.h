#pragma once
// The screenshot runs of the widget tests: when TIVORN_SCREENSHOT_DIR names a folder, a test's
// screenshots() case takes its pictures in light and dark, compact and wide, and saves them as
// <name>_<compact|wide>_<light|dark>.png in that folder (people look at them; the run checks
// nothing). Header-only: it needs the widget layer (tivorn_ui), which the support library does not
// link, and only the tests that link it include this.

#include "theme/app_theme.h"
#include "theme/typefaces.h"
#include "uikit/theme_applier.h"

#include <QDir>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QTest>
#include <QWidget>

#include <source_location>
namespace testsupport {

// One picture setting of a screenshot run: the theme (already applied) and the width class.
struct ScreenshotVariant {
    QString folder;
    bool dark = false;
    bool wide = false;

    QString tone() const { return dark ? QStringLiteral("dark") : QStringLiteral("light"); }
    QString form() const { return wide ? QStringLiteral("wide") : QStringLiteral("compact"); }
    // The size for this width class.
    QSize size(QSize compactSize, QSize wideSize) const { return wide ? wideSize : compactSize; }
    // <folder>/<name>_<form>_<tone>.png
    QString path(const QString& name) const {
        return QStringLiteral("%1/%2_%3_%4.png").arg(folder, name, form(), tone());
    }
    // Grabs the widget once its animations have settled (the longest runs 320 ms) and saves it
    // under path(name); false when the file could not be written.
    [[nodiscard]] bool save(QWidget& widget, const QString& name) const {
        QTest::qWait(kSettleMs);
        return widget.grab().save(path(name));
    }
    static constexpr int kSettleMs = 450;
};

// The folder TIVORN_SCREENSHOT_DIR names, created, with the packaged typefaces loaded. When the
// variable is unset the current test is marked skipped and the result is empty: the caller returns.
inline QString screenshotFolder(std::source_location where = std::source_location::current()) {
    const QString folder = qEnvironmentVariable("TIVORN_SCREENSHOT_DIR");
    if (folder.isEmpty()) {
        QTest::qSkip("TIVORN_SCREENSHOT_DIR is not set", where.file_name(), int(where.line()));
        return {};
    }
    QDir().mkpath(folder);
    Typefaces::ensureLoaded();
    return folder;
}

// Calls shoot(variant) for light compact, light wide, dark compact and dark wide, with the theme
// applied to the application; stops after a failed check, and leaves the light theme applied.
template <typename Shoot>
void forEachScreenshotVariant(const QString& folder, Shoot&& shoot) {
    for (const bool dark : {false, true}) {
        ThemeApplier::apply(dark ? AppTheme::dark() : AppTheme::light());
        for (const bool wide : {false, true}) {
            const ScreenshotVariant variant{folder, dark, wide};
            shoot(variant);
            if (QTest::currentTestFailed()) break;
        }
        if (QTest::currentTestFailed()) break;
    }
    ThemeApplier::apply(AppTheme::light());
}

}  // namespace testsupport
