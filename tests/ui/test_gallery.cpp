// The gallery of shared components (tools/gallery): its screenshots, the page and the page under
// the confirmation dialog, compact and wide, light and dark.

#include "test_main.h"

#include "gallery_window.h"
#include "platform/async.h"
#include "screenshots.h"
#include "uikit/confirm.h"
#include "uikit/dialog.h"
#include "uikit/overlay_host.h"

class TestGallery : public QObject {
    Q_OBJECT

private slots:
    // Saves the gallery and the gallery under a confirmation when TIVORN_SCREENSHOT_DIR names a
    // folder, and otherwise checks them against the committed ones.
    void screenshots() {
        const QString dir = testsupport::screenshotFolder();
        testsupport::forEachScreenshotVariant(dir, [&](const testsupport::ScreenshotVariant& shot) {
            GalleryWindow window(shot.wide);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            window.freezeForScreenshot();
            QVERIFY(shot.save(window, QStringLiteral("gallery")));
            detach(confirm(window.page(), QStringLiteral("Delete deck?"),
                           QStringLiteral("\"Spanish travel phrases\" and its review history will be removed from this device."),
                           QStringLiteral("Delete")),
                   "gallery confirmation");
            auto* host = OverlayHost::find(window.page());
            QTRY_VERIFY(host && qobject_cast<Dialog*>(host->topOverlay()));
            QVERIFY(shot.save(window, QStringLiteral("gallery_dialog")));
            qobject_cast<Dialog*>(host->topOverlay())->dismiss();
            QTRY_VERIFY(!host->topOverlay());
        });
    }
};

TIVORN_TEST_MAIN(TestGallery)
#include "test_gallery.moc"
