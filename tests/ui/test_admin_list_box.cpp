// The console's fixed-height list box: rows keep their own height and a long list scrolls inside
// the box instead of squeezing its rows together. The console's error line: a long run without
// blanks wraps inside the line, while the text shown and copied stays the text given.

#include "screens/admin/admin_widgets.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QScrollArea>
#include <QTextEdit>
#include <QScrollBar>
#include <QTest>
#include "test_main.h"
#include <QVBoxLayout>

namespace {

// What the line shows, and what selecting all of it and copying gives, whichever widget draws it.
QString listBoxShownText(QWidget* line) {
    if (auto* label = qobject_cast<QLabel*>(line)) return label->text();
    // The plain text would also contain any break characters put in to force wrapping, so
    // comparing it with the input catches a line that wraps by altering its text.
    if (auto* edit = qobject_cast<QTextEdit*>(line)) return edit->toPlainText();
    return QStringLiteral("<unknown widget>");
}
QString listBoxCopiedText(QWidget* line) {
    if (auto* label = qobject_cast<QLabel*>(line)) {
        label->setSelection(0, int(label->text().size()));
        return label->selectedText();
    }
    if (auto* edit = qobject_cast<QTextEdit*>(line)) {
        // Emptied first, so that text from an earlier copy cannot pass for the result of this one.
        QApplication::clipboard()->clear();
        edit->selectAll();
        edit->copy();
        return QApplication::clipboard()->text();
    }
    // A widget of another kind gives a text that matches no test row, so the comparison fails with
    // a readable reason.
    return QStringLiteral("<unknown widget>");
}

}  // namespace

class TestAdminListBox : public QObject {
    Q_OBJECT

private slots:
    void rowsKeepTheirHeight_data() {
        QTest::addColumn<int>("rows");
        QTest::addColumn<bool>("scrolls");
        // Two rows of 74 and one gap of 8 take 156 pixels, which fits in the 220 of the box.
        QTest::addRow("%s", "two rows fit the box") << 2 << false;
        // Six rows and five gaps take 6 * 74 + 5 * 8 = 484 pixels, more than twice the height of
        // the box.
        QTest::addRow("%s", "six rows overflow the box and scroll") << 6 << true;
    }

    void rowsKeepTheirHeight() {
        QFETCH(int, rows);
        QFETCH(bool, scrolls);
        constexpr int kRowHeight = 74;
        auto* list = new QWidget;
        auto* v = new QVBoxLayout(list);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(8);
        QList<QWidget*> made;
        for (int i = 0; i < rows; ++i) {
            auto* row = new QWidget(list);
            row->setMinimumHeight(kRowHeight);
            v->addWidget(row);
            made << row;
        }
        // Takes up the spare height below the rows; without it the layout would share that height
        // out among them when only two are present.
        v->addStretch();
        admin_widgets::ListBox box(220, list);
        box.resize(400, 220);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        QCOMPARE(box.height(), 220);
        QCOMPARE(box.list(), list);
        // The layout may settle only after some events, so the height is polled. A squeezed row
        // would stay below 74, and the failure prints the height it got.
        for (auto* row : made) QTRY_VERIFY2(row->height() >= kRowHeight, qPrintable(QString::number(row->height())));
        auto* scroll = box.findChild<QScrollArea*>(QStringLiteral("admin.listScroll"));
        QVERIFY(scroll);
        // A scroll bar whose maximum is 0 has nothing to scroll, so this tells whether the content
        // is taller than the viewport.
        QCOMPARE(scroll->verticalScrollBar()->maximum() > 0, scrolls);
    }

    void placeholderStandsInForTheList() {
        admin_widgets::ListBox box(200, new QWidget);
        box.setPlaceholder(QStringLiteral("No rules yet."));
        QCOMPARE(box.placeholder(), QStringLiteral("No rules yet."));
        // Passing none takes the placeholder away again, and the getter then reports an empty
        // string.
        box.setPlaceholder(std::nullopt);
        QCOMPARE(box.placeholder(), QString());
    }

    void errorLineWrapsWithoutChangingTheText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("wraps");
        QTest::addRow("%s", "a short line stays one line") << QStringLiteral("Request timed out.") << false;
        // Prefix and run together fit a host 360 pixels wide, so a run of this length alone must
        // not cause a break.
        QTest::addRow("%s", "a run of 21 letters (one past the old break step)")
            << QStringLiteral("Error: ") + QString(21, QLatin1Char('k')) << false;
        // The break has to fall inside the run of 300 letters; breaking only at the blanks would
        // leave a piece wider than the host.
        QTest::addRow("%s", "an address far wider than the line")
            << QStringLiteral("Failed: https://example.test/") + QString(300, QLatin1Char('a')) + QStringLiteral(" (404)") << true;
        QTest::addRow("%s", "a token without any blank") << QString(400, QLatin1Char('z')) << true;
    }
    void errorLineWrapsWithoutChangingTheText() {
        QFETCH(QString, text);
        QFETCH(bool, wraps);
        QWidget host;
        auto* v = new QVBoxLayout(&host);
        auto* line = admin_widgets::errorLine(&host);
        v->addWidget(line);
        v->addStretch();
        host.resize(360, 400);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        // Set after the window is shown, as the line becomes visible only once it has a text; its
        // size then follows through events, hence the polling checks.
        admin_widgets::setErrorText(line, text);
        QTRY_VERIFY(line->isVisible());
        QCOMPARE(listBoxShownText(line), text);
        QCOMPARE(listBoxCopiedText(line), text);
        // The whole text is on the line itself; it carries no tool tip.
        QVERIFY(line->toolTip().isEmpty());
        // A run that cannot break would otherwise demand its full width and push the line past the
        // edge of the host.
        QTRY_VERIFY(line->width() <= host.width());
        const int oneLine = line->fontMetrics().height();
        // Twice the font height separates the cases: one line with its margins stays below it,
        // while the long runs need at least three lines. With a font 15 pixels high the limit is
        // 30.
        if (wraps) {
            QTRY_VERIFY2(line->height() > 2 * oneLine, qPrintable(QString::number(line->height())));
        } else {
            QTRY_VERIFY2(line->height() < 2 * oneLine, qPrintable(QString::number(line->height())));
        }
        admin_widgets::setErrorText(line, std::nullopt);
        QVERIFY(!line->isVisible());
    }
};

TIVORN_TEST_MAIN(TestAdminListBox)
#include "test_admin_list_box.moc"
