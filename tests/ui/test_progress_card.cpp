/*
 * Drives the generation progress card and its row of task tabs directly, with hand-built progress
 * values and no backend. The helpers build GenerationProgress and GenerationTaskSnapshot values,
 * the tests hand them to setTask() or setTasks(), and the texts, bar value and button states are
 * read back right after the call. Both widgets are told their state by the caller: a click only
 * runs the callback that was passed in, and the next set call decides what is cancelling or
 * selected.
 */
#include "uikit/motion.h"
#include "widgets/generation_progress_card.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include "test_main.h"

namespace {

// Leaves the step and card fields unset, so the overall progress is just completed / total.
GenerationProgress fraction(qint64 completed, qint64 total) {
    GenerationProgress p;
    p.message = QStringLiteral("Drafting cards");
    p.completed = completed;
    p.total = total;
    return p;
}

// stepIndex counts from 1, so step 2 of 4 means one step finished and a quarter of the next one
// done. The card numbers are optional and can be left out separately.
GenerationProgress stepped(std::optional<qint64> card, std::optional<qint64> cards) {
    GenerationProgress p;
    p.stage = GenerationStage::Images;
    p.message = QStringLiteral("Rendering images");
    p.completed = 1;
    p.total = 4;
    p.stepIndex = 2;
    p.stepTotal = 4;
    p.cardIndex = card;
    p.cardTotal = cards;
    return p;
}

// Gives every snapshot the same progress, so chips built from them can differ only by id, topic
// and the remote flag.
GenerationTaskSnapshot task(const QString& id, std::optional<QString> topic, bool remote) {
    return GenerationTaskSnapshot{id, std::move(topic), stepped(3, 12), remote};
}

}  // namespace

class TestProgressCard final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Set before any widget exists, because the tests read the bar value and the spinner's
    // visibility without waiting for an animation to end.
    void initTestCase() { Motion::setReducedOverride(true); }

    void percentage_data() {
        QTest::addColumn<qint64>("completed");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("expected");
        QTest::addRow("12.5 rounds up") << qint64(125) << qint64(1000) << "13%";
        QTest::addRow("12.4 rounds down") << qint64(124) << qint64(1000) << "12%";
        QTest::addRow("done") << qint64(1) << qint64(1) << "100%";
        QTest::addRow("nothing yet") << qint64(0) << qint64(5) << "0%";
        // A total of zero has to give 0% and not a division by zero.
        QTest::addRow("no total") << qint64(0) << qint64(0) << "0%";
    }
    void percentage() {
        QFETCH(qint64, completed);
        QFETCH(qint64, total);
        QFETCH(QString, expected);
        GenerationSliver card;
        card.setTask(fraction(completed, total), std::nullopt, false, {}, false);
        QCOMPARE(card.percentText(), expected);
        // The free function must round the same way as the card: 125 of 1000 is 12.5% and reads
        // 13% in both.
        QCOMPARE(progressPercentText(fraction(completed, total).overallProgress()), expected);
    }

    void headlineAndDetail_data() {
        QTest::addColumn<std::optional<QString>>("topic");
        QTest::addColumn<bool>("withCard");
        QTest::addColumn<QString>("headline");
        QTest::addColumn<QString>("detail");
        QTest::addRow("topic and card") << std::optional<QString>(QStringLiteral("Spanish verbs")) << true
                                        << "Rendering images • Spanish verbs" << "Step 2 of 4 • Card 3 of 12";
        QTest::addRow("no topic, no card numbers") << std::optional<QString>() << false << "Rendering images" << "Step 2 of 4";
        // A topic that is present but empty counts as no topic, so the headline ends without a
        // dangling bullet.
        QTest::addRow("empty topic") << std::optional<QString>(QString()) << true << "Rendering images"
                                     << "Step 2 of 4 • Card 3 of 12";
    }
    void headlineAndDetail() {
        QFETCH(std::optional<QString>, topic);
        QFETCH(bool, withCard);
        QFETCH(QString, headline);
        QFETCH(QString, detail);
        GenerationSliver card;
        // Without a card only the index is dropped and the total of 12 stays, which shows that a
        // total alone adds no card part to the detail line.
        card.setTask(withCard ? stepped(3, 12) : stepped(std::nullopt, 12), topic, false, {}, false);
        QCOMPARE(card.headline(), headline);
        QCOMPARE(card.detailText(), detail);
        QCOMPARE(card.percentText(), QStringLiteral("31%"));  // (1 + 1/4) / 4
        // The bar keeps the unrounded fraction, while the text above it is rounded to a whole
        // percent.
        QVERIFY(std::abs(card.barValue() - 0.3125) < 1e-9);
    }

    void onlyRemoteTasksCanBeCancelled() {
        GenerationSliver card;
        card.resize(420, card.sizeHint().height());
        // isVisible() is true only when the parent is shown too, so the checks on the button and
        // the spinner need the card on screen.
        card.show();
        int cancels = 0;
        // A callback is passed here as well, so it is the remote flag that hides the button, not a
        // missing handler.
        card.setTask(stepped(3, 12), QStringLiteral("Local deck"), false, [&] { ++cancels; }, false);
        QVERIFY(card.cancelButton()->isHidden());

        card.setTask(stepped(3, 12), QStringLiteral("Backend • Deck"), true, [&] { ++cancels; }, false);
        QVERIFY(card.cancelButton()->isVisible());
        QCOMPARE(card.cancelButton()->toolTip(), QStringLiteral("Cancel"));
        QVERIFY(card.cancelButton()->width() >= 28 && card.cancelButton()->height() >= 28);
        auto* spinner = card.findChild<QWidget*>(QStringLiteral("progressCard.cancelSpinner"));
        QVERIFY(spinner && !spinner->isVisible());

        // A press turns the button into a disabled spinner at once, and a second press does nothing.
        QTest::mouseClick(card.cancelButton(), Qt::LeftButton);
        QCOMPARE(cancels, 1);
        QVERIFY(!card.cancelButton()->isEnabled());
        QVERIFY(spinner->isVisible());
        QTest::mouseClick(card.cancelButton(), Qt::LeftButton);
        QCOMPARE(cancels, 1);

        // The shell reports the cancellation in flight, then failed: the button comes back.
        card.setTask(stepped(3, 12), QStringLiteral("Backend • Deck"), true, [&] { ++cancels; }, true);
        QVERIFY(!card.cancelButton()->isEnabled());
        QVERIFY(card.isCancelling());
        // The same task with the cancelling flag back to false is what ends the spinner state and
        // lets the user try again.
        card.setTask(stepped(3, 12), QStringLiteral("Backend • Deck"), true, [&] { ++cancels; }, false);
        QVERIFY(card.cancelButton()->isEnabled());
        QVERIFY(!spinner->isVisible());
    }

    void chipRow() {
        GenerationTabs tabs;
        tabs.resize(600, GenerationTabs::kHeight);
        tabs.show();
        QStringList picked;
        const QList<GenerationTaskSnapshot> tasks{task(QStringLiteral("local"), QStringLiteral("Italian food"), false),
                                                  task(QStringLiteral("job-1"), std::nullopt, true),
                                                  task(QStringLiteral("job-2"), QString(), true)};
        // The second argument is the id of the selected task, and the callback receives the id of
        // the clicked chip.
        tabs.setTasks(tasks, QStringLiteral("job-1"), [&](const QString& id) { picked << id; });
        const auto chips = tabs.chips();
        QCOMPARE(chips.size(), 3);
        QCOMPARE(chips[0]->text(), QStringLiteral("Italian food"));
        // A missing topic and an empty one both fall back to the same label, so only the id tells
        // these two chips apart.
        QCOMPARE(chips[1]->text(), QStringLiteral("Generation"));
        QCOMPARE(chips[2]->text(), QStringLiteral("Generation"));
        QVERIFY(!chips[0]->isChecked());
        QVERIFY(chips[1]->isChecked());

        QTest::mouseClick(chips[2], Qt::LeftButton);
        QCOMPARE(picked, QStringList{QStringLiteral("job-2")});
        // The selection is the shell's to make: the row shows what it is told.
        QVERIFY(!chips[2]->isChecked());
        // The chips were fetched before this call, so the checks below also need setTasks() to
        // keep the same buttons when the tasks have not changed.
        tabs.setTasks(tasks, QStringLiteral("job-2"), [&](const QString& id) { picked << id; });
        QVERIFY(chips[2]->isChecked());
        QVERIFY(!chips[1]->isChecked());
    }
};

TIVORN_TEST_MAIN(TestProgressCard)
#include "test_progress_card.moc"
