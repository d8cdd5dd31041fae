// The widget map a driving program asks the application for: what it lists of a window (names,
// accessible names, texts, the part of each widget that can be seen, on the screen), the items a
// rail and a segmented button draw themselves, and the file it writes (owner-only, no password).

#include "app/widget_map.h"
#include "uikit/navigation_rail.h"
#include "uikit/segmented_button.h"
#include "widgets/category_cover_tile.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include "test_main.h"

namespace {

// Reads one JSON object per line. A single line that fails to parse, or holds something other than
// an object, drops the whole result, so an empty list means either an empty or a malformed map and
// callers have to check for it.
QList<QJsonObject> entries(const QByteArray& map) {
    QList<QJsonObject> out;
    for (const QByteArray& line : map.split('\n')) {
        // Splitting on the newline leaves an empty last piece when the text ends in one; that is
        // not a malformed line.
        if (line.trimmed().isEmpty()) continue;
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) return {};
        out << doc.object();
    }
    return out;
}

// The entries whose `key` is `value`.
QList<QJsonObject> where(const QList<QJsonObject>& all, const QString& key, const QString& value) {
    // A missing key reads as an empty string here, so searching for an empty value would also
    // match entries that lack the key.
    QList<QJsonObject> found;
    for (const QJsonObject& e : all) {
        if (e.value(key).toString() == value) found << e;
    }
    return found;
}

// The array holds x, y, width and height in that order, in screen coordinates. Missing numbers
// read as 0, which gives an empty rectangle.
QRect rectOf(const QJsonObject& e) {
    const QJsonArray r = e.value(QStringLiteral("rect")).toArray();
    return QRect(r.at(0).toInt(), r.at(1).toInt(), r.at(2).toInt(), r.at(3).toInt());
}

}  // namespace

class TestWidgetMap : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each visible widget once, with its names and text and its place on the screen; what its
    // ancestors cut off is left out of its place, and hidden widgets are not listed.
    void listsWhatCanBeSeenWhereItIs() {
        QWidget window;
        window.resize(400, 300);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* rail = new NavigationRail(NavigationRail::Mode::Rail, &window);
        rail->setObjectName(QStringLiteral("rail"));
        rail->setDestinations({{QStringLiteral("Home"), QStringLiteral("home"), QStringLiteral("home")},
                               {QStringLiteral("Browse"), QStringLiteral("storefront"), QStringLiteral("storefront")}});
        layout->addWidget(rail);
        auto* segments = new SegmentedButton({{QStringLiteral("Light"), QString()}, {QStringLiteral("Dark"), QString()}}, &window);
        layout->addWidget(segments);
        auto* scroll = new QScrollArea(&window);
        // The view is at most 60 high and the first button spans 40 to 80 in the body, so no more
        // than 20 of its 40 rows can show. The second starts at 300, wholly outside, though Qt
        // still counts it as visible: only clipping can keep it off the list.
        scroll->setFixedHeight(60);
        auto* body = new QWidget;
        body->setFixedSize(300, 400);
        auto* cut = new QPushButton(QStringLiteral("Half seen"), body);
        cut->setObjectName(QStringLiteral("cut"));
        cut->setGeometry(10, 40, 100, 40);  // its lower part below the view
        auto* below = new QPushButton(QStringLiteral("Out of view"), body);
        below->setGeometry(10, 300, 100, 40);
        // The body was created without a parent; the scroll area takes ownership of it here.
        scroll->setWidget(body);
        layout->addWidget(scroll);
        // Built with an empty config and filled afterwards, so the accessible name checked at the
        // end has to follow setConfig and not just the constructor.
        auto* tile = new CategoryCoverTile(CategoryCoverTile::Config{}, &window);
        CategoryCoverTile::Config config;
        config.categoryPath = QStringLiteral("Languages > Spanish");
        config.label = QStringLiteral("Spanish");
        tile->setConfig(config);
        tile->setFixedHeight(40);
        layout->addWidget(tile);
        auto* hidden = new QPushButton(QStringLiteral("Hidden"), &window);
        // Hidden explicitly, because showing the window would otherwise show this child along with
        // the rest.
        hidden->hide();
        // An opaque full-size layer under everything (a page's backdrop) hides nothing listed.
        auto* backdrop = new QWidget(&window);
        backdrop->setAutoFillBackground(true);
        backdrop->setAttribute(Qt::WA_OpaquePaintEvent);
        backdrop->setGeometry(0, 0, 400, 300);
        // A child created last is stacked on top of its siblings, so it has to be lowered to lie
        // beneath them.
        backdrop->lower();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        const QList<QJsonObject> all = entries(widgetmap::describe(&window));
        // Without this the two checks below would pass on a map that failed to parse, since
        // nothing is found in an empty list.
        QVERIFY(!all.isEmpty());
        QVERIFY(where(all, QStringLiteral("text"), QStringLiteral("Hidden")).isEmpty());
        QVERIFY(where(all, QStringLiteral("text"), QStringLiteral("Out of view")).isEmpty());

        const QList<QJsonObject> cutEntries = where(all, QStringLiteral("name"), QStringLiteral("cut"));
        QCOMPARE(cutEntries.size(), 1);
        QCOMPARE(cutEntries.first().value(QStringLiteral("text")).toString(), QStringLiteral("Half seen"));
        QCOMPARE(cutEntries.first().value(QStringLiteral("class")).toString(), QStringLiteral("QPushButton"));
        // The viewport, not the scroll area, is what cuts the body off: it leaves out the frame
        // around it.
        const QRect viewport(scroll->viewport()->mapToGlobal(QPoint(0, 0)), scroll->viewport()->size());
        const QRect whole(cut->mapToGlobal(QPoint(0, 0)), cut->size());
        QCOMPARE(rectOf(cutEntries.first()), whole.intersected(viewport));
        // Makes sure the button really was cut; if it were fully in view, the comparison above
        // would hold without any clipping.
        QVERIFY(rectOf(cutEntries.first()).height() < cut->height());

        // The rail's destinations and the segments, each where it takes its clicks.
        for (int i = 0; i < 2; ++i) {
            const QString label = rail->destinations().at(i).label;
            const QList<QJsonObject> found = where(all, QStringLiteral("accessible"), label);
            QCOMPARE(found.size(), 1);
            QCOMPARE(found.first().value(QStringLiteral("class")).toString(), QStringLiteral("NavigationRail.destination"));
            const QRect at = rectOf(found.first());
            // A round trip: the centre of the listed rectangle, taken back to the rail's own
            // coordinates, must hit the destination with the same index.
            QCOMPARE(rail->indexAt(rail->mapFromGlobal(at.center())), i);
        }
        for (int i = 0; i < 2; ++i) {
            const QList<QJsonObject> found = where(all, QStringLiteral("accessible"), segments->label(i));
            QCOMPARE(found.size(), 1);
            QCOMPARE(found.first().value(QStringLiteral("class")).toString(), QStringLiteral("SegmentedButton.segment"));
            // segmentRect is relative to the control, so only its corner is mapped to the screen;
            // the size stays as it is.
            QCOMPARE(rectOf(found.first()), QRect(segments->mapToGlobal(segments->segmentRect(i).topLeft()), segments->segmentRect(i).size()));
        }
        // A goal tile by the name on its chip.
        const QList<QJsonObject> tiles = where(all, QStringLiteral("accessible"), QStringLiteral("Spanish"));
        // The match is on the whole string, so an entry named by the full path "Languages >
        // Spanish" would not count.
        QCOMPARE(tiles.size(), 1);
        QCOMPARE(tiles.first().value(QStringLiteral("class")).toString(), QStringLiteral("CategoryCoverTile"));
    }

    // The map is written whole to the file named, replacing what was there, readable by its owner
    // only; a field that hides its text is listed without it.
    void writesTheFileWhole() {
        QWidget window;
        window.resize(200, 100);
        auto* layout = new QVBoxLayout(&window);
        auto* button = new QPushButton(QStringLiteral("Go"), &window);
        button->setObjectName(QStringLiteral("go"));
        layout->addWidget(button);
        auto* password = new QLineEdit(QStringLiteral("hunter2-secret"), &window);
        password->setObjectName(QStringLiteral("password"));
        password->setEchoMode(QLineEdit::Password);
        layout->addWidget(password);
        auto* email = new QLineEdit(QStringLiteral("owner@example.com"), &window);
        email->setObjectName(QStringLiteral("email"));
        layout->addWidget(email);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("map.jsonl"));
        {
            QFile old(path);
            QVERIFY(old.open(QIODevice::WriteOnly));
            // Filler that is not JSON: any of it left behind after the map would make entries
            // return an empty list, and the lookups below would fail.
            old.write(QByteArray(4096, 'x'));
            // Opened up to group and others, so that a write which kept the old file's permissions
            // would be caught. The scope then closes the file before it is replaced.
            QVERIFY(old.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
        }
        QVERIFY(widgetmap::write(path));
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther |
                                                QFileDevice::WriteOther | QFileDevice::ExeGroup | QFileDevice::ExeOther;
        // Only the group and other bits are compared; the owner's bits are left out by the mask.
        QCOMPARE(QFile::permissions(path) & others, QFileDevice::Permissions());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray map = file.readAll();
        // Searches the raw bytes, so the password may not turn up under any key, not just under
        // the text.
        QVERIFY(!map.contains("hunter2-secret"));
        const QList<QJsonObject> all = entries(map);
        QCOMPARE(where(all, QStringLiteral("name"), QStringLiteral("go")).size(), 1);
        const QList<QJsonObject> hidden = where(all, QStringLiteral("name"), QStringLiteral("password"));
        QCOMPARE(hidden.size(), 1);
        // Asks for the key itself, because an empty text and a missing one would read the same
        // through toString.
        QVERIFY(!hidden.first().contains(QStringLiteral("text")));
        // An ordinary field keeps its text, which shows that the echo mode makes the difference.
        // value(0) yields an empty object when nothing was found, so the comparison fails instead
        // of reading past the end.
        QCOMPARE(where(all, QStringLiteral("name"), QStringLiteral("email")).value(0).value(QStringLiteral("text")).toString(),
                 QStringLiteral("owner@example.com"));
        // The folders in this path do not exist, and the write has to report failure rather than
        // success.
        QVERIFY(!widgetmap::write(dir.filePath(QStringLiteral("no/such/folder/map.jsonl"))));
    }
};

// The class with Q_OBJECT is declared in this source file, so the moc output has to be included
// after it.
TIVORN_TEST_MAIN(TestWidgetMap)
#include "test_widget_map.moc"
