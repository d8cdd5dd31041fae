// The process entry. Reads no command line and no process environment: the configuration comes
// from the ".env" file beside the executable. (The figures harness's own build, tivorn-figures,
// adds the widget map switch: app/widget_map_hook.h.)

#include "app/startup.h"
#include "app/tivorn_app.h"
#ifdef TIVORN_WIDGET_MAP_HOOK
#include "app/widget_map_hook.h"
#endif
#include "platform/async.h"
#include "platform/quit_signals.h"
#include "theme/theme_controller.h"
#include "uikit/focus_keeper.h"
#include "uikit/button_keys.h"
#include "uikit/icons.h"
#include "uikit/scroll_input_policy.h"
#include "uikit/theme_applier.h"

#include <QApplication>
#include <QLocale>
#include <QTimer>

namespace {

QCoro::Task<> run(std::unique_ptr<StartedApp>* started) {
    try {
        *started = co_await startup::start(startup::configPath());
    } catch (const std::exception& e) {
        // Nothing could be shown: end instead of idling without a window.
        qCritical("Start-up failed: %s", e.what());
        QCoreApplication::exit(1);
        co_return;
    }
    (*started)->window->show();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tivorn"));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The theme is in place before the first widget exists; every start is light.
    ThemeApplier themeApplier(&ThemeController::instance());
    // The icons are the icon font's glyphs; without it the log says so at once (and icons are blank).
    Icons::load();
    // A control that disables itself while it works keeps the keyboard instead of passing it on.
    FocusKeeper::install();
    // The wheel scrolls the page unless the control under it has the keyboard; page scroll areas
    // are no Tab stops.
    ScrollInputPolicy::install();
    // Return and Enter press the focused button, and a dialog's default action.
    ButtonKeys::install();
    // Asked to stop by the session or a terminal: quit through the event loop, so that the
    // stores' last writes are flushed as on closing the window.
    quitsignals::install(&application);
#ifdef TIVORN_WIDGET_MAP_HOOK
    // The figures harness asks where the widgets are.
    widgetmap::installFromEnvironment(&application);
#endif

    std::unique_ptr<StartedApp> started;
    QTimer::singleShot(0, &application, [&started] { detach(run(&started), "start-up"); });
    const int code = QApplication::exec();
    started.reset();
    return code;
}
