#include "app/widget_map.h"

#include "uikit/navigation_rail.h"
#include "uikit/segmented_button.h"

#include <QAccessible>
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QWidget>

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

QJsonArray box(const QRect& r) { return QJsonArray{r.x(), r.y(), r.width(), r.height()}; }

// The part of `rect` (in `w`'s coordinates) that its ancestors do not cut off, on the screen.
// (Not what is left uncovered: a widget under an opaque sibling or child is still listed, as its
// children are.)
QRect seen(const QWidget* w, const QRect& rect) {
    QRect r = rect.intersected(w->rect());
    const QWidget* at = w;
    while (!r.isEmpty() && !at->isWindow() && at->parentWidget()) {
        r.translate(at->pos());
        at = at->parentWidget();
        r = r.intersected(at->rect());
    }
    if (r.isEmpty()) return {};
    return QRect(at->mapToGlobal(r.topLeft()), r.size());
}

QString accessibleName(QWidget* w) {
    if (!w->accessibleName().isEmpty()) return w->accessibleName();
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
    return face ? face->text(QAccessible::Name) : QString();
}

void add(QByteArray& out, const QJsonObject& entry) {
    out += QJsonDocument(entry).toJson(QJsonDocument::Compact);
    out += '\n';
}

void describeWidget(QByteArray& out, QWidget* w) {
    if (!w->isVisible()) return;
    const QRect shown = seen(w, w->rect());
    if (shown.isEmpty()) return;
    QJsonObject entry{{QStringLiteral("class"), QString::fromLatin1(w->metaObject()->className())},
                      {QStringLiteral("name"), w->objectName()},
                      {QStringLiteral("accessible"), accessibleName(w)},
                      {QStringLiteral("rect"), box(shown)},
                      {QStringLiteral("enabled"), w->isEnabled()}};
    const QVariant text = w->property("text");
    if (text.canConvert<QString>() && !text.toString().isEmpty()) entry.insert(QStringLiteral("text"), text.toString());
    add(out, entry);
    // Widgets that draw several targets of their own list each one.
    const auto addItem = [&](const char* kind, const QString& label, const QRect& rect) {
        const QRect item = seen(w, rect);
        if (item.isEmpty()) return;
        add(out, QJsonObject{{QStringLiteral("class"), QString::fromLatin1(kind)},
                             {QStringLiteral("name"), w->objectName()},
                             {QStringLiteral("accessible"), label},
                             {QStringLiteral("rect"), box(item)},
                             {QStringLiteral("enabled"), w->isEnabled()}});
    };
    if (auto* rail = qobject_cast<NavigationRail*>(w)) {
        for (int i = 0; i < rail->count(); ++i) addItem("NavigationRail.destination", rail->destinations().at(i).label, rail->itemRect(i));
    }
    if (auto* segments = qobject_cast<SegmentedButton*>(w)) {
        for (int i = 0; i < segments->count(); ++i) addItem("SegmentedButton.segment", segments->label(i), segments->segmentRect(i));
    }
    for (QObject* child : w->children()) {
        if (auto* cw = qobject_cast<QWidget*>(child); cw && !cw->isWindow()) describeWidget(out, cw);
    }
}

}  // namespace

QByteArray describe(QWidget* window) {
    QByteArray out;
    if (window) describeWidget(out, window);
    return out;
}

QByteArray describeAll() {
    QByteArray out;
    for (QWidget* w : QApplication::topLevelWidgets()) out += describe(w);
    return out;
}

bool write(const QString& path) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(describeAll());
    return file.commit();
}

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
