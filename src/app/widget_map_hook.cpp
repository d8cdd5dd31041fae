#include "app/widget_map_hook.h"

#include "app/widget_map.h"

#include <QObject>
#include <QSocketNotifier>
#include <QString>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace widgetmap {
namespace {

int g_pipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_pipe[0], &byte, 1);
}

}  // namespace

bool installFromEnvironment(QObject* parent) {
    const QString path = qEnvironmentVariable("TIVORN_WIDGET_MAP");
    if (path.isEmpty() || g_pipe[0] >= 0) return false;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        return false;
    }
    auto* notifier = new QSocketNotifier(g_pipe[1], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [path] {
        char buffer[16];
        while (::read(g_pipe[1], buffer, sizeof buffer) > 0) {
        }
        if (!write(path)) qWarning("The widget map could not be written to %s", qPrintable(path));
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGUSR1, &action, nullptr) == 0;
}

}  // namespace widgetmap
