// The console's fixed-height list box: rows keep their own height and a long list scrolls inside
// the box instead of squeezing its rows together.

#include "screens/admin/admin_widgets.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include "test_main.h"
#include <QVBoxLayout>

class TestAdminListBox : public QObject {
    Q_OBJECT

private slots:
    void rowsKeepTheirHeight_data() {
        QTest::addColumn<int>("rows");
        QTest::addColumn<bool>("scrolls");
        QTest::addRow("%s", "two rows fit the box") << 2 << false;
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
        v->addStretch();
        admin_widgets::ListBox box(220, list);
        box.resize(400, 220);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        QCOMPARE(box.height(), 220);
        QCOMPARE(box.list(), list);
        for (auto* row : made) QTRY_VERIFY2(row->height() >= kRowHeight, qPrintable(QString::number(row->height())));
        auto* scroll = box.findChild<QScrollArea*>(QStringLiteral("admin.listScroll"));
        QVERIFY(scroll);
        QCOMPARE(scroll->verticalScrollBar()->maximum() > 0, scrolls);
    }

    void placeholderStandsInForTheList() {
        admin_widgets::ListBox box(200, new QWidget);
        box.setPlaceholder(QStringLiteral("No rules yet."));
        QCOMPARE(box.placeholder(), QStringLiteral("No rules yet."));
        box.setPlaceholder(std::nullopt);
        QCOMPARE(box.placeholder(), QString());
    }
};

TIVORN_TEST_MAIN(TestAdminListBox)
#include "test_admin_list_box.moc"
