#pragma once
// The screenshots of the widget tests. A test's screenshots() case draws its screens in light and
// dark, compact and wide, as <name>_<compact|wide>_<light|dark>.png, and
// - when TIVORN_SCREENSHOT_DIR names a folder, saves them there (scripts/screenshots retakes the
//   committed ones in docs/screenshots this way);
// - otherwise compares each with the committed picture of that name, allowing for anti-aliasing
//   (picture_compare.h), and fails naming every picture that is missing or no longer what the code
//   draws, with the command that retakes them. The pictures drawn for a failed comparison are kept
//   in <build>/screenshot-check for a look.
// Header-only: it needs the widget layer (tivorn_ui), which the support library does not link, and
// only the tests that link it include this.

#include "picture_compare.h"
#include "test_paths.h"
#include "theme/app_theme.h"
#include "theme/typefaces.h"
#include "uikit/theme_applier.h"

#include <QAbstractAnimation>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QStyleHints>
#include <QTest>
#include <QWidget>

#include <source_location>
namespace testsupport {

// The command that retakes every committed screenshot, named by a failed comparison.
inline constexpr const char* kRetakeScreenshots = "scripts/screenshots";

// Whether this run saves its pictures (TIVORN_SCREENSHOT_DIR set) rather than checking them.
inline bool takingScreenshots() { return !qEnvironmentVariableIsEmpty("TIVORN_SCREENSHOT_DIR"); }

// What the comparisons of the current screenshots() case found wrong, one line a picture.
inline QStringList& staleScreenshots() {
    static QStringList lines;
    return lines;
}

// Brings every animation of the application to a fixed point, so that a picture does not depend on
// when it was taken: a run that ends (an entrance, a fade, a sliding sheet) jumps to its end, as
// it would have after the settle wait on a machine less busy, and what that sets off is carried out
// before the next round looks again; then a loop (a shimmer, a spinner, a preview's highlight) goes
// to its start, with no event handled after it (the animation timer's next tick would move it on by
// however long the tick waited), so the caller grabs at once.
inline QList<QAbstractAnimation*> runningAnimations() {
    QList<QAbstractAnimation*> found = qApp->findChildren<QAbstractAnimation*>();
    for (QWidget* top : QApplication::topLevelWidgets()) found += top->findChildren<QAbstractAnimation*>();
    found.removeIf([](QAbstractAnimation* a) { return a->group() || a->state() == QAbstractAnimation::Stopped; });
    return found;
}
inline void settleAnimations() {
    for (int round = 0; round < 8; ++round) {
        bool ended = false;
        for (QAbstractAnimation* a : runningAnimations()) {
            if (a->loopCount() >= 0 && a->state() == QAbstractAnimation::Running) {
                a->setCurrentTime(a->totalDuration());
                ended = true;
            }
        }
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (!ended) break;
    }
    for (QAbstractAnimation* a : runningAnimations()) {
        if (a->loopCount() < 0) a->setCurrentTime(0);
    }
}

// One picture setting of a screenshot run: the theme (already applied) and the width class.
struct ScreenshotVariant {
    QString folder;
    bool dark = false;
    bool wide = false;

    QString tone() const { return dark ? QStringLiteral("dark") : QStringLiteral("light"); }
    QString form() const { return wide ? QStringLiteral("wide") : QStringLiteral("compact"); }
    // The size for this width class.
    QSize size(QSize compactSize, QSize wideSize) const { return wide ? wideSize : compactSize; }
    // <name>_<form>_<tone>
    QString fileName(const QString& name) const {
        return QStringLiteral("%1_%2_%3.png").arg(name, form(), tone());
    }
    // Where a picture of this name is saved: <folder>/<name>_<form>_<tone>.png when taking them; when
    // checking, beside the drawn pictures of failed comparisons, so that a test saving a picture
    // itself never writes over a committed one (savePicture checks it).
    QString path(const QString& name) const {
        return (takingScreenshots() ? folder : checkFolder()) + QLatin1Char('/') + fileName(name);
    }
    static QString checkFolder() { return QStringLiteral(TIVORN_BINARY_DIR "/screenshot-check"); }

    // Grabs the widget once it has settled (queued work and short timers have run, and what is still
    // animating is brought to its end, settleAnimations) and saves or checks it under `name`. False
    // when a picture could not be written; a checked picture that differs is reported at the end of
    // the case.
    [[nodiscard]] bool save(QWidget& widget, const QString& name) const {
        QTest::qWait(kSettleMs);
        settleAnimations();
        return savePicture(widget.grab().toImage(), name);
    }

    // Saves or checks a picture the test put together itself.
    [[nodiscard]] bool savePicture(const QImage& picture, const QString& name) const {
        if (takingScreenshots()) return picture.save(path(name));
        const QString file = fileName(name);
        const QImage kept(folder + QLatin1Char('/') + file);
        if (kept.isNull()) {
            staleScreenshots() << QStringLiteral("%1: not in %2").arg(file, folder);
            keepDrawn(picture, file);
            return true;
        }
        const PictureDifference d = comparePictures(kept, picture, kTolerance.channelSlack);
        if (!d.within(kTolerance)) {
            staleScreenshots() << QStringLiteral("%1: %2").arg(file, d.describe());
            keepDrawn(picture, file);
        }
        return true;
    }
    [[nodiscard]] bool savePicture(const QPixmap& picture, const QString& name) const {
        return savePicture(picture.toImage(), name);
    }

    static constexpr int kSettleMs = 100;
    static constexpr PictureTolerance kTolerance{};

private:
    static void keepDrawn(const QImage& picture, const QString& file) {
        QDir().mkpath(checkFolder());
        picture.save(checkFolder() + QLatin1Char('/') + file);
    }
};

// The folder the screenshots are saved in (TIVORN_SCREENSHOT_DIR, created) or, without it, the
// committed ones they are checked against; with the packaged typefaces loaded and a caret that
// does not blink.
inline QString screenshotFolder() {
    Typefaces::ensureLoaded();
    QGuiApplication::styleHints()->setCursorFlashTime(0);
    if (!takingScreenshots()) return QStringLiteral(TIVORN_SCREENSHOTS_DIR);
    const QString folder = qEnvironmentVariable("TIVORN_SCREENSHOT_DIR");
    QDir().mkpath(folder);
    return folder;
}

// Calls shoot(variant) for light compact, light wide, dark compact and dark wide, with the theme
// applied to the application; stops after a failed check, and leaves the light theme applied. A
// check that found pictures different from the committed ones fails here, naming them all.
template <typename Shoot>
void forEachScreenshotVariant(const QString& folder, Shoot&& shoot,
                              std::source_location where = std::source_location::current()) {
    staleScreenshots().clear();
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
    if (!staleScreenshots().isEmpty() && !QTest::currentTestFailed()) {
        const QString message =
            QStringLiteral("These screenshots are not what the code draws now (drawn pictures in %1/screenshot-check):\n  %2\n"
                           "Retake them all with %3 and look at them before committing.")
                .arg(QStringLiteral(TIVORN_BINARY_DIR), staleScreenshots().join(QStringLiteral("\n  ")),
                     QString::fromLatin1(kRetakeScreenshots));
        QTest::qFail(qPrintable(message), where.file_name(), int(where.line()));
    }
    staleScreenshots().clear();
}

}  // namespace testsupport
