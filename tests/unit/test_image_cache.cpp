// The local image cache's file names (namespaces, keys, the text hash) and its disk behaviour, and
// the category cover keys, image paths and prompts that are named by the same hash.

#include "test_checks.h"
#include "wait_task.h"

#include "services/bytes_lru.h"
#include "services/category_cover_service.h"
#include "services/local_image_cache.h"
#include "utils/text_hash.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

using testsupport::waitTask;

// The disk tests each work in a temporary folder of their own, which is deleted when the test
// ends. They go through the cache's asynchronous calls and then look at the files directly, so the
// names and the layout on disk are checked as well as the results.
class TestImageCache final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void fileKeys_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("fileKey");
        QTest::addRow("plain") << QStringLiteral("abc") << QStringLiteral("abc_756227931");
        // The key is trimmed and lowered before it is hashed, not just for the readable part, so
        // all three spellings of "abc" share one file.
        QTest::addRow("upper case") << QStringLiteral("ABC") << QStringLiteral("abc_756227931");
        QTest::addRow("blanks around") << QStringLiteral("  abc \t") << QStringLiteral("abc_756227931");
        // With nothing readable left, the name falls back to "image", and the hash of an empty
        // text is 1.
        QTest::addRow("empty") << QString() << QStringLiteral("image_1");
        QTest::addRow("only blanks") << QStringLiteral("   ") << QStringLiteral("image_1");
        QTest::addRow("category path") << QStringLiteral("Languages > Vocabulary > Food")
                                       << QStringLiteral("languages_vocabulary_food_710985735");
        QTest::addRow("dash") << QStringLiteral("deck-123") << QStringLiteral("deck_123_464556754");
        // The hash is taken from the key with its slash and dot, not from the cleaned name. Keys
        // that look alike after cleaning can therefore still get different files.
        QTest::addRow("storage path") << QStringLiteral("previews/d1.png")
                                      << QStringLiteral("previews_d1_png_%1").arg(textHash(u"previews/d1.png"));
    }
    void fileKeys() {
        QFETCH(QString, key);
        QFETCH(QString, fileKey);
        QCOMPARE(LocalImageCache::fileKey(key), fileKey);
    }

    // Characters outside ASCII leave nothing for the readable part, so the hash alone has to keep
    // such keys from overwriting each other's files.
    void keysWithoutAsciiDifferOnlyByHash() {
        const QString a = LocalImageCache::fileKey(QStringLiteral("日本語"));
        const QString b = LocalImageCache::fileKey(QStringLiteral("中文"));
        QVERIFY(a.startsWith(QStringLiteral("image_")));
        QVERIFY(b.startsWith(QStringLiteral("image_")));
        QVERIFY(a != b);
    }

    void hashStaysInItsRange() {
        // The null text gives the lowest value, 1, and the 500 characters run the hash long enough
        // to show that it stays below 2^30, or 1073741824.
        for (const QString& text : {QString(), QStringLiteral("a"), QStringLiteral("abc"), QString(500, QLatin1Char('z'))}) {
            const quint32 h = textHash(text);
            QVERIFY(h >= 1 && h < (1u << 30));
        }
    }

    void namespaceSegments_data() {
        QTest::addColumn<QString>("nameSpace");
        QTest::addColumn<QString>("segment");
        QTest::addRow("in use") << QStringLiteral("deck_preview_images") << QStringLiteral("deck_preview_images");
        // Unlike file keys, namespaces are not lowered first. The D, the blank and the P each
        // become an underscore, giving "_eck__reviews", and then the double one is merged and the
        // leading one removed.
        QTest::addRow("upper case is outside") << QStringLiteral("Deck Previews") << QStringLiteral("eck_reviews");
        QTest::addRow("runs collapse and edges go") << QStringLiteral("__a--b__") << QStringLiteral("a_b");
    }
    void namespaceSegments() {
        QFETCH(QString, nameSpace);
        QFETCH(QString, segment);
        QCOMPARE(LocalImageCache::sanitizeSegment(nameSpace), segment);
    }

    void storesUnderNamespaceAndKey() {
        QTemporaryDir base;
        LocalImageCache cache(base.path());
        // Asking for a path gives the full name before anything has been written.
        QCOMPARE(cache.filePathFor(QStringLiteral("abc"), LocalImageCache::kDeckPreviews),
                 base.path() + QStringLiteral("/image_cache/deck_previews/abc_756227931.png"));

        // A key never written reads as nothing and creates only its namespace's folder.
        QCOMPARE(waitTask(cache.readBytes(QStringLiteral("abc"), LocalImageCache::kDeckPreviews)), std::optional<QByteArray>());
        QVERIFY(QFileInfo(base.filePath(QStringLiteral("image_cache/deck_previews"))).isDir());
        QCOMPARE(QDir(base.filePath(QStringLiteral("image_cache/deck_previews"))).entryList(QDir::Files).size(), 0);

        // The length counts the lead byte, "PNG", the blank and "bytes": 1 + 3 + 1 + 5 = 10.
        const QByteArray png("\x89PNG bytes", 10);
        waitTask(cache.writeBytes(png, QStringLiteral("abc"), LocalImageCache::kDeckPreviews));
        QVERIFY(QFileInfo::exists(base.filePath(QStringLiteral("image_cache/deck_previews/abc_756227931.png"))));
        // Written as "abc" and read as " ABC ": both lead to the same file name.
        QCOMPARE(waitTask(cache.readBytes(QStringLiteral(" ABC "), LocalImageCache::kDeckPreviews)), std::optional<QByteArray>(png));
        // Namespaces keep their keys apart.
        QCOMPARE(waitTask(cache.readBytes(QStringLiteral("abc"), LocalImageCache::kDeckPreviewMasters)), std::optional<QByteArray>());

        waitTask(cache.remove(LocalImageCache::kDeckPreviews, QStringLiteral("abc")));
        QCOMPARE(waitTask(cache.readBytes(QStringLiteral("abc"), LocalImageCache::kDeckPreviews)), std::optional<QByteArray>());
        // Removing a key that has no file must finish without an error, because an exception from
        // the task would fail the test here.
        waitTask(cache.remove(LocalImageCache::kDeckPreviews, QStringLiteral("never-written")));
    }

    void clearNamespaceRemovesTheFolderAndTheNextWriteMakesIt() {
        QTemporaryDir base;
        LocalImageCache cache(base.path());
        const QString folder = base.filePath(QStringLiteral("image_cache/category_covers"));
        waitTask(cache.writeBytes("one", QStringLiteral("travel"), LocalImageCache::kCategoryCovers));
        // A second namespace is filled so that clearing the first can be shown to leave its
        // neighbour alone.
        waitTask(cache.writeBytes("two", QStringLiteral("food"), LocalImageCache::kCategoryCoverCandidates));
        waitTask(cache.clearNamespace(LocalImageCache::kCategoryCovers));
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(waitTask(cache.readBytes(QStringLiteral("food"), LocalImageCache::kCategoryCoverCandidates)),
                 std::optional<QByteArray>("two"));
        // Clearing must also drop the cache's memory of having made the folder. Otherwise this
        // write would take the folder as present and store nothing.
        waitTask(cache.writeBytes("three", QStringLiteral("travel"), LocalImageCache::kCategoryCovers));
        QVERIFY(QFileInfo(folder).isDir());
        QCOMPARE(waitTask(cache.readBytes(QStringLiteral("travel"), LocalImageCache::kCategoryCovers)),
                 std::optional<QByteArray>("three"));
    }

    // A picture replaces the one before it whole, readable by the user alone, with nothing left
    // beside it.
    void writesReplaceTheFileForTheOwnerOnly() {
        QTemporaryDir base;
        LocalImageCache cache(base.path());
        const QString folder = base.filePath(QStringLiteral("image_cache/deck_previews"));
        waitTask(cache.writeBytes("first picture", QStringLiteral("d1"), LocalImageCache::kDeckPreviews));
        // The second picture is shorter on purpose. Written over the first without cutting the
        // file, it would read back as "secondpicture".
        waitTask(cache.writeBytes("second", QStringLiteral("d1"), LocalImageCache::kDeckPreviews));
        QCOMPARE(waitTask(cache.readBytes(QStringLiteral("d1"), LocalImageCache::kDeckPreviews)), std::optional<QByteArray>("second"));
        const QString file = cache.filePathFor(QStringLiteral("d1"), LocalImageCache::kDeckPreviews);
        // Hidden files are listed too, so a temporary file left behind under a dotted name would
        // be found.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QFileInfo(file).fileName()});
        // Qt reports the current user's rights in addition to the owner's. Those user bits are
        // masked out, and what remains must be read and write for the owner, with nothing for
        // group or others.
        QCOMPARE(QFile::permissions(file) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    // A namespace folder deleted from outside is not made again by a write: writes into it fail
    // quietly until clearNamespace() forgets the folder.
    void folderDeletedFromOutsideStaysGoneUntilCleared() {
        QTemporaryDir base;
        LocalImageCache cache(base.path());
        const QString folder = base.filePath(QStringLiteral("image_cache/category_covers"));
        waitTask(cache.writeBytes("one", QStringLiteral("travel"), LocalImageCache::kCategoryCovers));
        QVERIFY(QDir(folder).removeRecursively());
        // This write stores nothing and still ends without an exception, so a caller can't take a
        // finished write as proof that the picture is on disk.
        waitTask(cache.writeBytes("two", QStringLiteral("travel"), LocalImageCache::kCategoryCovers));
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(waitTask(cache.readBytes(QStringLiteral("travel"), LocalImageCache::kCategoryCovers)), std::optional<QByteArray>());
        // The folder is already gone, so clearing has nothing to delete. It is called for its
        // other effect: the next write creates the folder again.
        waitTask(cache.clearNamespace(LocalImageCache::kCategoryCovers));
        waitTask(cache.writeBytes("three", QStringLiteral("travel"), LocalImageCache::kCategoryCovers));
        QCOMPARE(waitTask(cache.readBytes(QStringLiteral("travel"), LocalImageCache::kCategoryCovers)), std::optional<QByteArray>("three"));
    }

    void unusableFolderReachesTheCaller() {
        QTemporaryDir base;
        // A file where the cache folder should be: the namespace folder cannot be created.
        QFile blocker(base.filePath(QStringLiteral("image_cache")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        LocalImageCache cache(base.path());
        // Even a read needs the namespace folder and creates it, so a read is enough to bring up
        // the error. Unlike a write into a vanished folder, this failure is passed on to the
        // caller.
        QCOMPARE(testsupport::failureOf(cache.readBytes(QStringLiteral("abc"), LocalImageCache::kDeckPreviews)),
                 QStringLiteral("Could not create the image cache folder."));
        // Nothing was remembered: once the way is clear the next call succeeds.
        QVERIFY(QFile::remove(blocker.fileName()));
        QCOMPARE(waitTask(cache.readBytes(QStringLiteral("abc"), LocalImageCache::kDeckPreviews)), std::optional<QByteArray>());
    }

    void coverKeys_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<QString>("key");
        // "Vocab" is first turned into "Vocabulary". As that is a skill in third place with
        // another segment after it, the language in second place is left out, and Spanish and
        // French share one cover for food.
        QTest::addRow("skill synonym drops the language") << QStringLiteral("Languages > Spanish > Vocab > Food") << QString()
                                                          << QStringLiteral("languages > vocabulary > food");
        QTest::addRow("skill word drops the language") << QStringLiteral("Languages > French > Vocabulary > Food") << QString()
                                                       << QStringLiteral("languages > vocabulary > food");
        // With nothing after the skill, dropping the language would leave only "languages >
        // vocabulary", so one cover would serve every language.
        QTest::addRow("three segments keep it") << QStringLiteral("Languages > Spanish > Vocabulary") << QString()
                                                << QStringLiteral("languages > spanish > vocabulary");
        QTest::addRow("no skill keeps it") << QStringLiteral("Languages > Spanish > Travel > Food") << QString()
                                           << QStringLiteral("languages > spanish > travel > food");
        QTest::addRow("display name when no path") << QString() << QStringLiteral("Travel") << QStringLiteral("travel");
        // The display name is used only when the path is empty before trimming. A path of two
        // blanks still counts as given, and gives an empty key.
        QTest::addRow("blank path is still the path") << QStringLiteral("  ") << QStringLiteral("Travel") << QString();
    }
    void coverKeys() {
        QFETCH(QString, path);
        QFETCH(QString, displayName);
        QFETCH(QString, key);
        QCOMPARE(CategoryCoverService::coverKey(path, displayName), key);
    }

    // Finished covers and candidates share the file name and differ only in the folder, so a
    // candidate can't overwrite the cover in use.
    void coverImagePaths() {
        const QString key = QStringLiteral("languages > vocabulary > food");
        // The hash is the one the file key table expects for "Languages > Vocabulary > Food",
        // since this key is the same text in lower case.
        QCOMPARE(CategoryCoverService::coverImagePath(key), QStringLiteral("category_covers/languages_vocabulary_food_710985735.png"));
        QCOMPARE(CategoryCoverService::candidateImagePath(key),
                 QStringLiteral("category_covers_pending/languages_vocabulary_food_710985735.png"));
        // The fallback word here is "category", where the local cache uses "image".
        QVERIFY(CategoryCoverService::coverImagePath(QStringLiteral("日本語")).startsWith(QStringLiteral("category_covers/category_")));
        // Uncategorized cards and an empty key share this treatment: neither names a subject that
        // a cover could show.
        QVERIFY(CategoryCoverService::isIgnoredKey(CategoryCoverService::coverKey(QStringLiteral("Uncategorized"))));
        QVERIFY(CategoryCoverService::isIgnoredKey(CategoryCoverService::coverKey(QString(), QString())));
    }

    void coverPrompts_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<QString>("style");
        QTest::addColumn<QString>("focusAndContext");
        // The last segment is the focus and the ones before it are the context. Spanish is left
        // out here although no skill follows it, whereas the cover key for this same path keeps
        // it.
        QTest::addRow("language dropped from the prompt only")
            << QStringLiteral("Languages > Spanish > Travel > Food") << QString() << QStringLiteral("flat")
            << QStringLiteral("Category focus: \"Food\". Context: Languages > Travel. Style: flat");
        QTest::addRow("single segment has no context")
            << QStringLiteral("Travel") << QString() << QStringLiteral("flat") << QStringLiteral("Category focus: \"Travel\". Style: flat");
        // The style is trimmed, so " flat " and "flat" give the same prompt.
        QTest::addRow("display name only") << QString() << QStringLiteral("Travel") << QStringLiteral(" flat ")
                                           << QStringLiteral("Category focus: \"Travel\". Style: flat");
        // A display name is taken as one title and not split at ">", so it gives a focus and no
        // context.
        QTest::addRow("blank path ignores the display name's segments")
            << QStringLiteral(" ") << QStringLiteral("Science > Biology") << QStringLiteral("flat")
            << QStringLiteral("Category focus: \"Science > Biology\". Style: flat");
        // A style of blanks counts as none given. The default text brings its own full stop, while
        // a style from the caller gets none added.
        QTest::addRow("blank style gives the default")
            << QStringLiteral("Travel") << QString() << QStringLiteral("  ")
            << QStringLiteral("Category focus: \"Travel\". Style: modern, vibrant, minimal vector illustration with soft shading and warm gradients.");
    }
    void coverPrompts() {
        QFETCH(QString, path);
        QFETCH(QString, displayName);
        QFETCH(QString, style);
        QFETCH(QString, focusAndContext);
        const QString prompt = CategoryCoverService::buildPrompt(path, displayName, style);
        // The whole prompt is compared, so changing a single word of the fixed text fails each
        // row.
        QCOMPARE(prompt, QStringLiteral("Create a square category cover illustration for a flashcard app. ") + focusAndContext +
                             QStringLiteral(" Background must be fully transparent with no solid fill or gradients. Use a few "
                                            "symbolic elements that clearly suggest the category. No text, no letters, no numbers, "
                                            "no labels, no watermarks. Centered composition with generous negative space, clean edges."));
    }

    // The service has been given an image cache but no backend. Loading, checking and generating
    // must then report "nothing" as ordinary results, without throwing.
    void withoutBackendCoversAreQuiet() {
        QTemporaryDir base;
        LocalImageCache cache(base.path());
        CategoryCoverService covers;
        // The service gets the address of a local object, so the cache must outlive it. Declaring
        // the cache first ensures that it is destroyed last.
        covers.setImageCache(&cache);
        QCOMPARE(waitTask(covers.loadCoverBytes(QStringLiteral("Travel"), QString(), true)), std::optional<QByteArray>());
        QVERIFY(!waitTask(covers.hasCover(QStringLiteral("Travel"), QString())));
        QVERIFY(!waitTask(covers.generateCandidate(QStringLiteral("Travel"), QString())));
        // Nothing touched the disk.
        QVERIFY(!QFileInfo::exists(base.filePath(QStringLiteral("image_cache"))));
    }

    // ---- the images held in memory ---------------------------------------------------------

    // Steps on a cache of 10 bytes: "+k n" keeps n bytes under k, "?k" reads k (a use), "-k"
    // removes it. Then the keys held, the least recently used first, and their total.
    void bytesLru_data() {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("held");
        QTest::addColumn<int>("total");
        QTest::addRow("fits") << QStringList{"+a 4", "+b 6"} << QStringList{"a", "b"} << 10;
        // 4 + 6 + 1 is 11, one over the budget, so a goes and 7 bytes remain.
        QTest::addRow("one past the budget drops the oldest") << QStringList{"+a 4", "+b 6", "+c 1"} << QStringList{"b", "c"} << 7;
        // Reading a makes b the oldest, so b is dropped this time: 4 + 1 = 5.
        QTest::addRow("a read keeps an entry") << QStringList{"+a 4", "+b 6", "?a", "+c 1"} << QStringList{"a", "c"} << 5;
        // Adding 9 to the 9 held gives 18. Dropping a, b and c in turn brings it to 15, 12 and 9,
        // and only the last is within the budget.
        QTest::addRow("as many go as it takes") << QStringList{"+a 3", "+b 3", "+c 3", "+d 9"} << QStringList{"d"} << 9;
        // The old 8 bytes of a must be taken off the total before its new 2 are added. If both
        // counted, b would push a out.
        QTest::addRow("replacing counts the new size") << QStringList{"+a 8", "+a 2", "+b 8"} << QStringList{"a", "b"} << 10;
        // An entry that could never fit is turned away before others are dropped for it, so a
        // survives.
        QTest::addRow("larger than the budget is not kept") << QStringList{"+a 4", "+b 11"} << QStringList{"a"} << 4;
        QTest::addRow("removed gives its room back") << QStringList{"+a 6", "-a", "+b 10"} << QStringList{"b"} << 10;
        // A missed read must neither add b as an entry nor count any bytes for it: 6 + 4 = 10
        // still fits.
        QTest::addRow("a read of a missing key changes nothing") << QStringList{"+a 6", "?b", "+c 4"} << QStringList{"a", "c"} << 10;
    }
    void bytesLru() {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, held);
        QFETCH(int, total);
        BytesLru cache(10);
        // Collects each key named in the steps, so the ones that were dropped can be checked as
        // absent too.
        QSet<QString> keys;
        for (const QString& step : steps) {
            const QString key = step.mid(1, 1);
            keys.insert(key);
            // A step has its sign at position 0, a one-letter key at 1 and the size from position
            // 3 on. In "+b 11" that gives b and 11.
            if (step.startsWith(u'+')) cache.insert(key, QByteArray(step.mid(3).toInt(), 'x'));
            else if (step.startsWith(u'?')) cache.value(key);
            else cache.remove(key);
        }
        QCOMPARE(cache.totalBytes(), qint64(total));
        QCOMPARE(cache.size(), int(held.size()));
        for (const QString& key : keys) QCOMPARE(cache.contains(key), held.contains(key));
        // The order: reading each in turn from the oldest, then adding what takes all the room but
        // the last one's, leaves only the last one read.
        for (const QString& key : held) QVERIFY(cache.value(key).has_value());
        // With a single key there is no order to check.
        if (held.size() > 1) {
            const qsizetype last = cache.value(held.constLast())->size();
            // For a 4 and b 6 the new entry has 10 - 6 = 4 bytes. The total of 14 drops to 10 once
            // a is gone, which leaves b and the new one.
            cache.insert(QStringLiteral("new"), QByteArray(10 - last, 'y'));
            QVERIFY(cache.contains(held.constLast()));
            QCOMPARE(cache.size(), 2);
        }
    }
};

TIVORN_TEST_GUILESS_MAIN(TestImageCache)
#include "test_image_cache.moc"
