// The "Admin AI" card inside the console: the plan card's texts for a resolved plan, the buttons
// while a plan runs, the backend switch without a backend, and the regeneration view after an
// audit. Saves screenshots of the card when TIVORN_SCREENSHOT_DIR names a folder.

#include "auth_test_backend.h"
#include "screenshots.h"
#include "test_app_state.h"
#include "test_checks.h"

#include "screens/admin/admin_ai_executor.h"
#include "screens/admin/admin_ai_panel.h"
#include "screens/admin/admin_ai_section.h"
#include "screens/admin/admin_screen.h"
#include "screens/admin/admin_widgets.h"
#include "screens/admin/deck_catalog.h"
#include "uikit/motion.h"
#include "uikit/navigator.h"
#include "uikit/toggle_switch.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

namespace {

// An in-memory catalog source: fetchSummaries() hands out whatever the fixture put in rows, while
// deleteDeck() and updateCategory() finish at once and leave rows as they are, so nothing a test
// triggers can change the decks.
class RowsBackend final : public DeckCatalogBackend {
public:
    QList<DeckSummary> rows;
    QCoro::Task<QList<DeckSummary>> fetchSummaries(DeckRemoteFilter, qint64 offset) override {
        // Only offset 0 yields the rows. Every later offset gets an empty page, so a caller that
        // pages by offset is not handed the same decks twice.
        QList<DeckSummary> page = offset == 0 ? rows : QList<DeckSummary>();
        co_return page;
    }
    QCoro::Task<> deleteDeck(QString) override { co_return; }
    QCoro::Task<> updateCategory(QString, QString) override { co_return; }
};

DeckSummary aiSectionSummary(const QString& id, const QString& category, const QString& topic, qint64 cards) {
    DeckSummary d;
    d.deckId = id;
    d.category = category;
    d.topic = topic;
    d.cardCount = cards;
    d.visibility = DeckVisibility::Public;
    return d;
}

// Member order matters: timers holds a pointer to clock, and appState is built from dir, clock and
// timers, so these must be constructed first and destroyed last.
struct AiSectionFixture {
    QTemporaryDir dir;
    FakeClock clock;
    FakeTimers timers{&clock};
    std::unique_ptr<AppState> appState = makeTestAppState(dir, clock, timers);
    AuthTestBackend auth;
    Navigator navigator;
    std::shared_ptr<RowsBackend> backend = std::make_shared<RowsBackend>();
    AdminScreen* screen = nullptr;

    explicit AiSectionFixture(bool withBackend = true, QSize size = QSize(1200, 1000)) {
        navigator.resize(size);
        // Two decks sit in Science > Chemistry with 40 + 50 = 90 cards and one sits in the parent
        // Science with 12. The chip texts in showsTheResolvedPlan() depend on these counts.
        backend->rows = {aiSectionSummary("d1", "Science > Chemistry", "Acids", 40), aiSectionSummary("d2", "Science > Chemistry", "Bases", 50),
                         aiSectionSummary("d3", "Science", "Lab safety", 12)};
        auth.signInAs(QStringLiteral("5f0c1d2e-8a4b-4c1e-9d2f-3b6a7c8d9e01"), QStringLiteral("owner@example.com"),
                      QStringLiteral("owner"));
        AdminContext::Options options;
        // When skipped, catalogBackend keeps its default, which is the state
        // switchNeedsTheBackend() checks.
        if (withBackend) options.catalogBackend = backend;
        screen = new AdminScreen(&auth.auth(), appState.get(), nullptr, options);
        navigator.setRoot(screen);
        navigator.show();
        screen->selectTab(AdminTab::overview);
        screen->card(QStringLiteral("adminAi"))->setExpanded(true);
    }

    // Gives null if the slot holds no AdminAiSection. panel() dereferences the result unchecked,
    // so a test should verify section() first.
    AdminAiSection* section() { return qobject_cast<AdminAiSection*>(screen->section(AdminSlot::adminAi)); }
    AdminAiPanel& panel() { return section()->panel(); }

    // Puts a plan on the card without a draft request: the reply text is parsed as the planner's
    // JSON, resolved against the loaded decks and written straight into the section's state.
    void showPlan(const char* reply) {
        auto& catalog = screen->context()->catalog();
        // The decks arrive asynchronously, and a plan built from an empty list would match
        // nothing.
        QTRY_VERIFY(!catalog.isLoading() && !catalog.decks().isEmpty());
        section()->state().plan =
            adminplanner::buildPlan(AdminAiCommand::fromJson(json::parse(QByteArray(reply))), catalog.decks(), {}, std::nullopt);
        // Reads the plan stored just above through the optional, so the two assignments cannot
        // change places.
        section()->state().error = adminplanner::noMatchError(*section()->state().plan);
        // Writing to the state does not redraw the panel; refresh() makes it read the new plan and
        // error.
        panel().refresh();
    }
};

}  // namespace

class TestAdminAiSection final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { Motion::setReducedOverride(true); }

    void showsTheResolvedPlan() {
        AiSectionFixture f;
        QVERIFY(f.section());
        QCOMPARE(f.panel().taskField()->placeholderText(), QStringLiteral("Delete all Chemistry decks"));
        // The console's labelled field: as wide as every other (240).
        QTRY_COMPARE(f.panel().taskField()->parentWidget()->width(), 240);
        // The Chemistry decks hold 90 cards, which max_cards cuts to 60, and the threshold 1.7 is
        // clamped to 1.00. The reply names neither subcategories nor regeneration, so those chips
        // show the defaults Yes and No. The deck in the parent category is not counted.
        f.showPlan(R"({"requires_approval":true,"command":{"action":"audit_images","category":"Science > Chemistry",
                      "max_cards":60,"confidence_threshold":1.7,"criteria":"Photos only"}})");
        QCOMPARE(f.panel().chipTexts(),
                 (QStringList{"Action: Audit images", "Cards: 60", "Decks: 2", "Category: Science > Chemistry",
                              "Include subcategories: Yes", "Max cards: 60", "Threshold: 1.00", "Regenerate: No",
                              "Criteria: Photos only"}));
        QVERIFY(f.panel().approveButton()->isVisibleTo(&f.panel()));
        // Qt reads a single & in button text as a shortcut mark, so a literal one is stored as &&
        // and folded back here.
        QCOMPARE(f.panel().approveButton()->text().replace("&&", "&"), QStringLiteral("Approve & run"));

        // Only the flag is set and no run starts, which isolates how refresh() treats the buttons:
        // three controls are disabled, while Approve is hidden altogether.
        f.section()->state().executing = true;
        f.panel().refresh();
        QVERIFY(!f.panel().draftButton()->isEnabled());
        QVERIFY(!f.panel().clearButton()->isEnabled());
        QVERIFY(!f.panel().backendSwitch()->isEnabled());
        QVERIFY(!f.panel().approveButton()->isVisibleTo(&f.panel()));
        f.section()->state().executing = false;

        // The flag was reset without a refresh(), so the button is still disabled, and click()
        // does nothing on a disabled button.
        f.panel().clearButton()->setEnabled(true);
        f.panel().taskField()->setPlainText(QStringLiteral("Check images"));
        f.panel().clearButton()->click();
        QVERIFY(!f.section()->state().plan);
        QVERIFY(f.panel().taskField()->toPlainText().isEmpty());
    }

    void switchNeedsTheBackend() {
        AiSectionFixture f(false);
        QVERIFY(!f.panel().backendSwitch()->isEnabled());
        QVERIFY(!f.panel().backendSwitch()->isChecked());
    }

    // Saves the card with a delete plan and with audit mismatches ready to regenerate, compact and
    // wide, light and dark, when TIVORN_SCREENSHOT_DIR names a folder.
    void screenshots() {
        const QString dir = testsupport::screenshotFolder();
        if (dir.isEmpty()) return;
        testsupport::forEachScreenshotVariant(dir, [&](const testsupport::ScreenshotVariant& shot) {
            // Each variant gets its own fixture, so no plan or mismatch carries over from the
            // previous picture.
            AiSectionFixture f(true, shot.size(QSize(420, 900), QSize(1280, 900)));
            f.panel().taskField()->setPlainText(QStringLiteral("Delete all Chemistry decks"));
            f.showPlan(R"({"requires_approval":true,"summary":"Delete decks in Science > Chemistry",
                          "command":{"action":"delete_category","category":"Science > Chemistry"}})");
            // Runs the event loop for a moment so that pending layout and painting finish before
            // the window is saved.
            QTest::qWait(250);
            QVERIFY(shot.save(f.navigator, QStringLiteral("admin_ai_plan")));

            f.showPlan(R"({"command":{"action":"audit_images","category":"Science","regenerate_mismatches":true}})");
            auto& state = f.section()->state();
            // The first mismatch has confidence 0.0 and a missing image, the other five 0.42 and a
            // wrong picture, so the view shows both kinds of row.
            for (int i = 0; i < 6; ++i) {
                AdminAiAuditMismatch m;
                m.deckId = "d1";
                m.topic = "Acids";
                m.category = "Science > Chemistry";
                m.cardId = QString::number(i);
                m.question = QStringLiteral("Acid %1").arg(i);
                m.answer = QStringLiteral("Proton donor %1").arg(i);
                m.confidence = i == 0 ? 0.0 : 0.42;
                m.reason = i == 0 ? QStringLiteral("Missing image.") : QStringLiteral("The picture shows a base.");
                state.mismatches.append(m);
            }
            // Mismatches and flag are injected without running an audit; both must be in place
            // before refresh().
            state.regenerationReady = true;
            f.panel().refresh();
            QTest::qWait(250);
            QVERIFY(shot.save(f.navigator, QStringLiteral("admin_ai_regenerate")));
        });
    }
};

TIVORN_TEST_MAIN(TestAdminAiSection)
#include "test_admin_ai_section.moc"
