// The grammar coverage and category cover sections inside the console: their guards without a
// backend, and their screenshots.

#include "admin_console_fixture.h"
#include "screenshots.h"
#include "screens/admin/admin_screen.h"
#include "screens/admin/admin_widgets.h"
#include "screens/admin/category_covers_section.h"
#include "screens/admin/grammar_coverage_section.h"
#include "uikit/navigator.h"
#include "uikit/snackbar_host.h"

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
