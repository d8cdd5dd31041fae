// tivorn-gallery [--dark] [--wide] [--dialog|--sheet|--snackbar] [--screenshot FILE]

#include "gallery_window.h"

#include "theme/theme_controller.h"
#include "uikit/bottom_sheet.h"
#include "uikit/confirm.h"
#include "uikit/motion.h"
#include "uikit/snackbar_host.h"
#include "uikit/theme_applier.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tivorn-gallery"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Shows the Tivorn theme, controls and shared components."));
    parser.addHelpOption();
    const QCommandLineOption dark(QStringLiteral("dark"), QStringLiteral("Use the dark theme."));
    const QCommandLineOption wide(QStringLiteral("wide"), QStringLiteral("Use a wide window (1280 px)."));
    const QCommandLineOption dialog(QStringLiteral("dialog"), QStringLiteral("Open a confirmation dialog."));
    const QCommandLineOption sheet(QStringLiteral("sheet"), QStringLiteral("Open a bottom sheet."));
    const QCommandLineOption snackbar(QStringLiteral("snackbar"), QStringLiteral("Show a snack-bar message."));
    const QCommandLineOption screenshot(QStringLiteral("screenshot"), QStringLiteral("Save a screenshot and quit."),
                                       QStringLiteral("file"));
    parser.addOptions({dark, wide, dialog, sheet, snackbar, screenshot});
    // Prints a message and ends the process on --help or an unknown option, so nothing below runs
    // in those cases.
    parser.process(app);

    auto& controller = ThemeController::instance();
    // Declared before the window, so it is destroyed after it and stays in place for the window's
    // whole life.
    ThemeApplier applier(&controller);
    if (parser.isSet(dark)) {
        // The reduced-motion override surrounds only the mode change. Clearing it afterwards
        // matters, as otherwise it would also apply to the gallery's own animations.
        Motion::setReducedOverride(true);
        controller.setMode(ThemeMode::dark);
        Motion::setReducedOverride(std::nullopt);
    }

    // Built after the mode is set, so its widgets are created under the chosen theme.
    GalleryWindow window(parser.isSet(wide));
    window.show();

    // The three overlay options are checked independently and can be combined. The confirmation is
    // detached, so startup continues without waiting for an answer.
    if (parser.isSet(dialog)) {
        detach(confirm(window.page(), QStringLiteral("Delete deck?"),
                       QStringLiteral("\"Spanish travel phrases\" and its review history will be removed from this device."),
                       QStringLiteral("Delete")),
               "gallery confirmation");
    }
    if (parser.isSet(sheet)) {
        auto* s = new BottomSheet;
        auto* body = new QWidget;
        auto* v = new QVBoxLayout(body);
        v->addWidget(new QLabel(QStringLiteral("Deck actions")));
        v->addWidget(new QLabel(QStringLiteral("Edit focus, format rules and image style, or queue a preview.")));
        s->setContent(body);
        s->open(window.page());
    }
    if (parser.isSet(snackbar)) {
        SnackbarHost::of(window.page())->showMessage(QStringLiteral("Removed 3 downloaded decks."));
    }

    if (parser.isSet(screenshot)) {
        const QString file = parser.value(screenshot);
        // The timer can fire only once the event loop runs, which leaves the window and any
        // overlay 50 ms to appear. Passing the window as context cancels the call if the window is
        // destroyed first.
        QTimer::singleShot(50, &window, [&] {
            window.freezeForScreenshot();
            // Delivers the repaints caused by freezing before the window is grabbed.
            QApplication::processEvents();
            const bool ok = window.grab().save(file);
            std::fprintf(ok ? stdout : stderr, ok ? "saved %s\n" : "could not save %s\n", qPrintable(file));
            QApplication::exit(ok ? 0 : 1);
        });
    }
    // Returns when the last window closes or when the screenshot callback calls exit, whose code
    // becomes the process result.
    return QApplication::exec();
}
