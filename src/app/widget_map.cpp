#include "app/widget_map.h"

#include "uikit/navigation_rail.h"
#include "uikit/segmented_button.h"

#include <QAccessible>
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QLineEdit>
#include <QWidget>


namespace widgetmap {
namespace {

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
    // What a field that hides its text holds (a password) is never written out.
    const auto* line = qobject_cast<QLineEdit*>(w);
    const bool hidden = line && line->echoMode() != QLineEdit::Normal;
    const QVariant text = w->property("text");
    if (!hidden && text.canConvert<QString>() && !text.toString().isEmpty()) entry.insert(QStringLiteral("text"), text.toString());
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
    // Readable by this user only, whatever stood at the name before.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        file.cancelWriting();
        file.commit();
        return false;
    }
    file.write(describeAll());
    return file.commit();
}

}  // namespace widgetmap
