// The grammar coverage and category cover sections inside the console: their guards without a
// backend, and their screenshots.

#include "admin_console_fixture.h"
#include "auth_test_backend.h"
#include "screenshots.h"
#include "screens/admin/admin_context.h"
#include "services/api_config.h"
#include "screens/admin/admin_screen.h"
#include "screens/admin/admin_widgets.h"
#include "screens/admin/category_covers_section.h"
#include "screens/admin/grammar_coverage_section.h"
#include "uikit/bottom_sheet.h"
#include "uikit/confirm.h"
#include "uikit/dialog.h"
#include "uikit/navigator.h"
#include "uikit/snackbar_host.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include "test_main.h"

namespace {

struct MediaSectionsFixture : OwnerConsole {
    explicit MediaSectionsFixture(QSize size = QSize(1200, 1000)) : OwnerConsole(size) {
        screen->selectTab(AdminTab::content);
        screen->card(QStringLiteral("deckCatalog"))->setExpanded(true);
    }

    CategoryCoversSection* covers() { return qobject_cast<CategoryCoversSection*>(screen->section(AdminSlot::deckPreviewImages)); }
    GrammarCoverageSection* grammar() { return qobject_cast<GrammarCoverageSection*>(screen->section(AdminSlot::grammarCoverage)); }
    QStringList snacks() { return SnackbarHost::of(screen)->shownMessages(); }
};

}  // namespace

class TestAdminMediaSections : public QObject {
    Q_OBJECT

private slots:
    void guardsWithoutBackend() {
        MediaSectionsFixture f;
        QVERIFY(f.covers());
        QVERIFY(f.grammar());
        detach(f.covers()->backfillPreviews());
        detach(f.covers()->backfillCovers());
        detach(f.covers()->loadReview());
        detach(f.grammar()->saveEntry());
        detach(f.grammar()->loadEntries(true));
        // One message shows at a time; the others wait behind it.
        QTRY_COMPARE(f.snacks(), QStringList{QStringLiteral("Connect Supabase to generate previews.")});
        auto* host = SnackbarHost::of(f.screen);
        QCOMPARE(host->pendingCount(), 3);
        // Stop without a run does nothing and says nothing.
        f.covers()->cancelCoverBackfill();
        QCOMPARE(f.covers()->coverRun().cancelRequested, false);
        QCOMPARE(host->pendingCount(), 3);
    }

    // Excluding a deck topic stores the exclusion, then deletes the deck; when the console was
    // closed while the exclusion was being stored, it stops there and deletes nothing.
    void exclusionStopsWhenTheConsoleCloses_data() {
        QTest::addColumn<bool>("closed");
        QTest::addRow("console still shown: the deck is deleted") << false;
        QTest::addRow("console closed: nothing more is sent") << true;
    }
    void exclusionStopsWhenTheConsoleCloses() {
        QFETCH(bool, closed);
        QTemporaryDir dir;
        FakeClock clock;
        FakeTimers timers{&clock};
        auto appState = makeTestAppState(dir, clock, timers);
        AuthTestBackend auth;
        auth.signInAs(OwnerConsole::kUserId, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        AdminContext::Options options;
        options.backend = &auth.client();
        AdminContext context(&auth.auth(), appState.get(), nullptr, options);
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), auth.server().baseUrl()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), QStringLiteral("test-anon-key")}});
        const QString overrides = QStringLiteral("/rest/v1/grammar_topic_overrides");
        auth.server().serve(overrides, AuthTestBackend::reply(201, "[]"));
        auth.server().hold(overrides);
        auto* section = new GrammarCoverageSection(context);
        GrammarAuditResult result;
        result.deckId = QStringLiteral("deck-7");
        result.language = QStringLiteral("French");
        result.domain = QStringLiteral("Verbs");
        result.topic = QStringLiteral("Past tense");
        ConfirmSeam::reset();
        ConfirmSeam::setNextAnswer(true);
        detach(section->excludeTopic(result), "exclusion");
        QTRY_COMPARE(auth.server().requestsTo(overrides).size(), 1);
        const int before = auth.server().requestCount();
        if (closed) delete section;
        auth.server().release(overrides);
        if (closed) {
            QTest::qWait(300);
            QCOMPARE(auth.server().requestCount(), before);
        } else {
            QTRY_VERIFY(auth.server().requestCount() > before);
            QVERIFY(auth.server().requests().at(before).path.startsWith(QStringLiteral("/rest/v1/")));
            QVERIFY(auth.server().requests().at(before).path != overrides);
            delete section;
        }
        ConfirmSeam::reset();
        ApiConfig::setValues({});
    }

    // An entry's audit results open in the modal bottom sheet with its drag handle: its title,
    // the muted line, the list, and no extra button; the scrim or Escape closes it.
    void auditResultsOpenInABottomSheet() {
        MediaSectionsFixture f;
        GrammarSupportEntry entry;
        entry.language = QStringLiteral("French");
        entry.domain = QStringLiteral("Verbs");
        f.grammar()->showResults(entry);
        auto* sheet = f.screen->window()->findChild<BottomSheet*>(QStringLiteral("admin.grammar.resultsSheet"));
        QVERIFY(sheet);
        QTRY_VERIFY(sheet->isVisible());
        QVERIFY(!qobject_cast<Dialog*>(sheet));
        QCOMPARE(sheet->placement(), Overlay::Placement::Bottom);
        QStringList texts;
        for (auto* label : sheet->findChildren<QLabel*>()) texts << label->text();
        QVERIFY2(texts.contains(QStringLiteral("French \u2022 Verbs")), qPrintable(texts.join(QLatin1Char('|'))));
        QVERIFY(texts.contains(QStringLiteral("Deck audit results")));
        QVERIFY(sheet->findChildren<QPushButton*>().isEmpty());
        QTest::keyClick(sheet, Qt::Key_Escape);
        QTRY_VERIFY(!f.screen->window()->findChild<BottomSheet*>(QStringLiteral("admin.grammar.resultsSheet")));
    }

    // Saves both sections, compact and wide, light and dark, when TIVORN_SCREENSHOT_DIR names a folder.
    void screenshots() {
        const QString dir = testsupport::screenshotFolder();
        if (dir.isEmpty()) return;
        testsupport::forEachScreenshotVariant(dir, [&](const testsupport::ScreenshotVariant& shot) {
            MediaSectionsFixture f(shot.size(QSize(420, 900), QSize(1280, 900)));
            QTest::qWait(50);
            // The wide console lays the expanded card out a moment later; an unlaid section grabs as nothing.
            QTRY_VERIFY(f.covers()->height() > 0 && f.grammar()->height() > 0);
            QVERIFY(shot.save(*f.covers(), QStringLiteral("admin_covers_empty")));
            QVERIFY(shot.save(*f.grammar(), QStringLiteral("admin_grammar_empty")));
        });
    }
};

TIVORN_TEST_MAIN(TestAdminMediaSections)
#include "test_admin_media_sections.moc"
