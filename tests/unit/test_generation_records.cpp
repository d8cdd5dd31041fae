/*
 * Builds small generation records from literals and compares what they derive: how far a run has
 * come, which labels it shows, which settings a deck request yields, and what a task snapshot
 * keeps when copied. The progress fraction is driven by a table whose rows are streamed in column
 * order and fetched back by column name. The other tests hold their inputs inline. No test leaves
 * state behind for another, so each can run alone.
 */
#include "models/deck_request.h"
#include "models/generation_progress.h"
#include "models/generation_task_snapshot.h"

#include <QTest>
#include "test_main.h"

class TestGenerationRecords final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QTest runs overallProgress once per row added here. Column names and types have to match the
    // QFETCH lines there exactly, which is why each integer is wrapped in qint64: a bare 2 would
    // stream as int and fail the type check.
    void overallProgress_data() {
        QTest::addColumn<qint64>("stepIndex");
        QTest::addColumn<qint64>("stepTotal");
        QTest::addColumn<qint64>("completed");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<double>("expected");
        // One finished step plus 3/12 of the second gives (1 + 0.25) / 4 = 0.3125.
        QTest::addRow("step 2 of 4, 3 of 12 done")
            << qint64(2) << qint64(4) << qint64(3) << qint64(12) << 0.3125;
        QTest::addRow("step 1 of 1, nothing done") << qint64(1) << qint64(1) << qint64(0) << qint64(5) << 0.0;
        // Four finished steps plus a full one make 5/4, which has to come back as 1.0.
        QTest::addRow("step 5 of 4, all done, clamped")
            << qint64(5) << qint64(4) << qint64(3) << qint64(3) << 1.0;
        // With a step total of 0 the result is simply completed / total, here 3/2, and the upper
        // limit does not apply.
        QTest::addRow("no steps: bare fraction, unclamped")
            << qint64(0) << qint64(0) << qint64(3) << qint64(2) << 1.5;
        // A unit total of 0 must not be divided by; the fraction then counts as 0.
        QTest::addRow("no steps, no units") << qint64(0) << qint64(0) << qint64(3) << qint64(0) << 0.0;
        // Step 0 must not count as -1 finished steps: the result is (0 + 1/2) / 4 = 0.125.
        QTest::addRow("step 0 counts no finished steps")
            << qint64(0) << qint64(4) << qint64(1) << qint64(2) << 0.125;
        QTest::addRow("overfull stage clamped to 1")
            << qint64(4) << qint64(4) << qint64(9) << qint64(2) << 1.0;
        // A negative step total is not treated like 0, which would give the bare 1/2 here.
        QTest::addRow("negative step total stays in range")
            << qint64(2) << qint64(-1) << qint64(1) << qint64(2) << 0.0;
    }
    void overallProgress() {
        QFETCH(qint64, stepIndex);
        QFETCH(qint64, stepTotal);
        QFETCH(qint64, completed);
        QFETCH(qint64, total);
        QFETCH(double, expected);
        const GenerationProgress progress{.stage = GenerationStage::Images,
                                          .completed = completed,
                                          .total = total,
                                          .message = label(GenerationStage::Images),
                                          .stepIndex = stepIndex,
                                          .stepTotal = stepTotal};
        // QCOMPARE allows doubles a tiny relative difference, so the rows expecting 0.0 need an
        // exact zero.
        QCOMPARE(progress.overallProgress(), expected);
    }

    void labels() {
        QCOMPARE(label(GenerationStage::Text), QStringLiteral("Drafting cards"));
        QCOMPARE(label(GenerationStage::Images), QStringLiteral("Rendering images"));
        QCOMPARE(label(GenerationStage::Audio), QStringLiteral("Synthesizing audio"));
        QCOMPARE(label(GenerationStage::Finalizing), QStringLiteral("Finalizing deck"));
        QCOMPARE(toString(GenerationStage::Finalizing), QStringLiteral("finalizing"));
        QCOMPARE(qualifiedName(GenerationStage::Text), QStringLiteral("GenerationStage.text"));

        // Both card numbers stay unset here, so the step label has to work without them.
        GenerationProgress progress{.stage = GenerationStage::Audio, .stepIndex = 2, .stepTotal = 4};
        QCOMPARE(progress.stepLabel(), QStringLiteral("Step 2 of 4"));
        QVERIFY(!progress.cardLabel());
        progress.cardIndex = 3;
        QVERIFY(!progress.cardLabel());  // a card number without the total shows nothing
        progress.cardTotal = 12;
        QCOMPARE(progress.cardLabel(), QStringLiteral("Card 3 of 12"));
        // The reverse case: a total of 12 without a card number shows nothing either.
        progress.cardIndex.reset();
        QVERIFY(!progress.cardLabel());
    }

    void requestToGenerationSettings() {
        // difficulty is not set, so the first check below reads its default.
        const DeckRequest request{.category = QStringLiteral("Languages > Japanese"),
                                  .topic = QStringLiteral("Food"),
                                  .language = QStringLiteral("Japanese"),
                                  .cardCount = 12,
                                  .generateText = true,
                                  .generateImages = true,
                                  .generateAudio = false,
                                  .batchImageMode = true,
                                  .batchGridSize = 3,
                                  .mirrorCards = true,
                                  .autoSkillCategory = true};
        QCOMPARE(request.difficulty, QStringLiteral("Beginner"));
        // The outer parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(request.toGenerationSettings(), (DeckGenerationSettings{.cardCount = 12,
                                                                         .generateImages = true,
                                                                         .generateAudio = false,
                                                                         .batchImageMode = true,
                                                                         .batchGridSize = 3,
                                                                         .mirrorCards = true}));
        // Flips one flag each way, so a conversion that returned fixed values for them could not
        // pass both halves.
        DeckRequest other = request;
        other.generateAudio = true;
        other.mirrorCards = false;
        const DeckGenerationSettings settings = other.toGenerationSettings();
        QVERIFY(settings.generateAudio);
        QVERIFY(!settings.mirrorCards);
    }

    void snapshotHoldsItsProgress() {
        const GenerationProgress progress{.stage = GenerationStage::Text,
                                          .total = 1,
                                          .message = label(GenerationStage::Text),
                                          .stepIndex = 1,
                                          .stepTotal = 3};
        const GenerationTaskSnapshot local{
            .id = QStringLiteral("local"), .topic = QStringLiteral("Food"), .progress = progress};
        GenerationTaskSnapshot remote = local;
        remote.id = QStringLiteral("job-1");
        remote.isRemote = true;
        // Only the id and the remote flag differ, and that must be enough to make the snapshots
        // unequal.
        QVERIFY(!(local == remote));
        QCOMPARE(remote.progress, progress);
        QVERIFY(!local.isRemote);
    }
};

TIVORN_TEST_APPLESS_MAIN(TestGenerationRecords)
#include "test_generation_records.moc"
