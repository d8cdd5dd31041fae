// Category covers against the local backend: a stored cover is downloaded once and then served
// from memory and disk, a missing one is generated through the (fake) image provider and stored
// at once, and the owner's candidate review generates, approves and deletes candidates.

#include "fake_provider_server.h"
#include "gateway_accounts.h"
#include "test_checks.h"
#include "wait_task.h"

#include "services/api_config.h"
#include "services/category_cover_service.h"
#include "services/local_image_cache.h"
#include "supabase/supabase_auth.h"
#include "supabase/supabase_client.h"
#include "supabase/supabase_storage.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

using testsupport::waitTask;

namespace {

// The colour is the only thing that varies, so two colours give two different byte strings and a
// test can tell covers apart by comparing bytes.
QByteArray pngOf(QRgb colour) {
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

}  // namespace

// Qt Test runs initTestCase first, then the slots in the order they are declared, and
// cleanupTestCase last. The tests share one backend, one fake provider and two accounts, but each
// works in a cache folder of its own and on category keys the others do not use, so none depends
// on the rows of another.
class TestCategoryCovers final : public QObject {
    Q_OBJECT

private:
    GatewayFixture m_backend{QStringLiteral(TIVORN_BACKEND_BIN)};
    FakeProviderServer m_provider;
    QTemporaryDir m_cacheDir;
    QSqlDatabase m_db;
    // Both clients are null until initTestCase signs them up. The learner keeps the rights of a
    // plain account; the owner gets the role that the candidate review is tested with.
    SupabaseClient* m_learner = nullptr;
    SupabaseClient* m_owner = nullptr;

    // The process id in the address keeps parallel runs apart. The name decides the rights:
    // "owner" also gets the owner role, other names stay as signed up.
    SupabaseClient* signUp(const QString& name) {
        const QString email = QStringLiteral("%1.%2@example.test").arg(name).arg(QCoreApplication::applicationPid());
        SupabaseClient* client = testsupport::signUpClient(m_backend, email, this).client;
        if (name == QLatin1String("owner")) {
            if (!m_backend.setAppRole(email, QStringLiteral("owner"))) qFatal("%s", qPrintable(m_backend.error()));
            // The role is written after sign-up has already given the client its session, so the
            // session is renewed before anyone uses the client as owner.
            waitTask(client->auth().refreshSession());
        }
        return client;
    }

    // Reads through the direct database connection, past the gateway and the service under test.
    // Binds fill the question marks in order. Without a row the result is a null QVariant, which
    // toString() turns into an empty string and toInt() into 0; an SQL error ends the whole run.
    QVariant scalar(const QString& sql, const QVariantList& binds = {}) {
        QSqlQuery q(m_db);
        q.prepare(sql);
        for (const QVariant& v : binds) q.addBindValue(v);
        if (!q.exec()) qFatal("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
        return q.next() ? q.value(0) : QVariant();
    }

    // Generation requests go to the fake provider because its address is set here as the base URL,
    // which is what lets tests count them. The values are built anew on each call, so
    // configure(false) hands over a set with no OpenAI key in it.
    void configure(bool withOpenAi) {
        QHash<QString, QString> values{{QStringLiteral("SUPABASE_URL"), m_backend.url().toString()},
                                       {QStringLiteral("SUPABASE_ANON_KEY"), m_backend.anonKey()},
                                       {QStringLiteral("OPENAI_BASE_URL"), m_provider.baseUrl()}};
        if (withOpenAi) values.insert(QStringLiteral("OPENAI_API_KEY"), QStringLiteral("sk-test"));
        ApiConfig::setValues(values);
    }

    // The service gets the address of the cache, so the cache has to outlive it; the tests declare
    // the cache first for that reason. Calling this twice with one cache gives a second service
    // that shares the stored files but not the first one's own state.
    std::unique_ptr<CategoryCoverService> service(SupabaseClient* client, LocalImageCache& cache) {
        auto covers = std::make_unique<CategoryCoverService>();
        covers->setClient(client);
        covers->setImageCache(&cache);
        return covers;
    }

private Q_SLOTS:
    // The order matters: configure() needs the addresses of a running provider and backend, and
    // signing up needs the backend. If a check fails here, Qt Test does not run the tests.
    void initTestCase() {
        QVERIFY(m_cacheDir.isValid());
        QVERIFY(m_provider.start());
        QVERIFY2(m_backend.start(), qPrintable(m_backend.error()));
        m_db = m_backend.cluster().connect();
        QVERIFY(m_db.isOpen());
        configure(true);
        m_learner = signUp(QStringLiteral("learner"));
        m_owner = signUp(QStringLiteral("owner"));
    }

    void cleanupTestCase() {
        ApiConfig::setValues({});
        // The handle is let go before the database server behind it is stopped.
        m_db = QSqlDatabase();
        m_backend.stop();
    }

    void storedCoverIsDownloadedOnceThenServedFromDisk() {
        configure(true);
        const QByteArray travel = pngOf(qRgb(10, 120, 200));
        const QString key = QStringLiteral("travel");
        const QString path = CategoryCoverService::coverImagePath(key);
        // The image and its row are put in place separately, the file by the owner's client and
        // the row by SQL, and both use the path derived from the key. The learner's service then
        // has to find them from "Travel" alone.
        waitTask(m_owner->storage(ApiConfig::supabaseImagesBucket()).upload(path, travel, QStringLiteral("image/png")));
        QVERIFY(m_backend.exec(QStringLiteral("insert into public.category_covers (category_key, category_path, display_name, image_path) "
                                              "values ('travel', 'Travel', 'Travel', ?)"), {path}));
        LocalImageCache cache(m_cacheDir.filePath(QStringLiteral("stored")));
        auto covers = service(m_learner, cache);
        QVERIFY(waitTask(covers->hasCover(QStringLiteral("Travel"), QStringLiteral("Travel"))));
        QCOMPARE(waitTask(covers->loadCoverBytes(QStringLiteral("Travel"), QStringLiteral("Travel"))), std::optional<QByteArray>(travel));
        // Polled rather than checked once, since the file may appear a moment after the bytes were
        // returned. The next part deletes the row and needs the file to be there by then.
        QTRY_VERIFY(QFile::exists(cache.filePathFor(key, LocalImageCache::kCategoryCovers)));

        // A cover on disk is shown even after its row was deleted, until the cache is cleared.
        QVERIFY(m_backend.exec(QStringLiteral("delete from public.category_covers where category_key = 'travel'")));
        // A new service has loaded nothing itself and the row is gone, so the equal bytes have to
        // come out of the shared cache.
        auto later = service(m_learner, cache);
        QCOMPARE(waitTask(later->loadCoverBytes(QStringLiteral("Travel"), QString())), std::optional<QByteArray>(travel));
        waitTask(later->clearCoverCache());
        QVERIFY(!QFile::exists(cache.filePathFor(key, LocalImageCache::kCategoryCovers)));
        QCOMPARE(waitTask(later->loadCoverBytes(QStringLiteral("Travel"), QString())), std::optional<QByteArray>());
    }

    void missingCoverIsGeneratedOnlyWhenAllowed() {
        configure(true);
        LocalImageCache cache(m_cacheDir.filePath(QStringLiteral("generated")));
        auto covers = service(m_learner, cache);
        const QString path = QStringLiteral("Languages > Spanish > Vocab > Food");
        // The provider's list grows over the whole run, so the counts below are compared with this
        // starting value and not with fixed numbers.
        const int before = m_provider.requests().size();
        QCOMPARE(waitTask(covers->loadCoverBytes(path, QStringLiteral("Food"))), std::optional<QByteArray>());
        QCOMPARE(m_provider.requests().size(), before);

        const QByteArray food = pngOf(qRgb(200, 90, 20));
        // The reply has to be queued before the load that asks for it.
        m_provider.enqueue(QStringLiteral("/images/generations"), FakeProviderServer::imageB64(food));
        const auto bytes = waitTask(covers->loadCoverBytes(path, QStringLiteral("Food"), true));
        QVERIFY(bytes && !bytes->isEmpty());
        QCOMPARE(m_provider.requests().size(), before + 1);
        QVERIFY(json::text(json::at(m_provider.requests().last().json, "prompt"))->contains(QStringLiteral("Category focus: \"Food\".")));

        // Two forms come from one path: "Vocab" is spelled out as "Vocabulary" in the stored
        // category_path, while the key is in lower case and leaves out the language, so "Languages
        // > Spanish > Vocab > Food" becomes "languages > vocabulary > food".
        const QString key = QStringLiteral("languages > vocabulary > food");
        QCOMPARE(scalar(QStringLiteral("select category_path from public.category_covers where category_key = ?"), {key}).toString(),
                 QStringLiteral("Languages > Spanish > Vocabulary > Food"));
        QCOMPARE(scalar(QStringLiteral("select image_path from public.category_covers where category_key = ?"), {key}).toString(),
                 QStringLiteral("category_covers/languages_vocabulary_food_710985735.png"));
        // Another language of the same skill shares the cover.
        auto other = service(m_learner, cache);
        // French leads to the same key as Spanish. No reply is queued for this call, and the
        // request count checked further down is still before + 1, so the cover was found and not
        // generated again.
        QCOMPARE(waitTask(other->loadCoverBytes(QStringLiteral("Languages > French > Vocabulary > Food"), QString())), bytes);

        // Without an OpenAI key nothing is generated.
        configure(false);
        // This is the service that generated a cover above, so the key's absence is noticed at the
        // time of the call, even though generation is allowed by the last argument.
        QCOMPARE(waitTask(covers->loadCoverBytes(QStringLiteral("Hobbies"), QString(), true)), std::optional<QByteArray>());
        QCOMPARE(m_provider.requests().size(), before + 1);
        QVERIFY(!waitTask(covers->hasCover(QStringLiteral("Hobbies"), QString())));
        // Ignored categories never reach the backend.
        QCOMPARE(waitTask(covers->loadCoverBytes(QStringLiteral("Uncategorized"), QString(), true)), std::optional<QByteArray>());
    }

    void candidatesAreGeneratedApprovedAndDeleted() {
        // The test before this one ends without an OpenAI key in the configuration, so it has to
        // be put back.
        configure(true);
        LocalImageCache cache(m_cacheDir.filePath(QStringLiteral("review")));
        auto covers = service(m_owner, cache);
        const QString path = QStringLiteral("Study > Science");
        const QString key = QStringLiteral("study > science");
        const QByteArray first = pngOf(qRgb(1, 2, 3));
        m_provider.enqueue(QStringLiteral("/images/generations"), FakeProviderServer::imageB64(first));
        const auto candidate = waitTask(covers->generateCandidate(path, QStringLiteral("Science")));
        QVERIFY(candidate);
        QCOMPARE(candidate->categoryKey, key);
        QCOMPARE(candidate->imagePath, CategoryCoverService::candidateImagePath(key));
        // The parent segment reaches the prompt as context: "Study > Science" gives "Context:
        // Study."
        QVERIFY(candidate->prompt && candidate->prompt->contains(QStringLiteral("Context: Study.")));
        QVERIFY(waitTask(covers->hasCandidate(path, QString())));
        // A waiting candidate must not count as a cover until it is approved.
        QVERIFY(!waitTask(covers->hasCover(path, QString())));
        // Read now because approval removes the candidate's image; the bytes are kept to compare
        // with the approved cover.
        const auto candidateBytes = waitTask(covers->loadCandidateBytes(path, QString()));
        QVERIFY(candidateBytes && !candidateBytes->isEmpty());

        const auto cover = waitTask(covers->approveCandidate(path, QStringLiteral("Science")));
        QVERIFY(cover);
        QCOMPARE(cover->imagePath, CategoryCoverService::coverImagePath(key));
        QCOMPARE(scalar(QStringLiteral("select count(*) from public.category_cover_candidates where category_key = ?"), {key}).toInt(), 0);
        // The prompt moves along with the image, so the approved cover still tells what it was
        // made from.
        QCOMPARE(scalar(QStringLiteral("select prompt from public.category_covers where category_key = ?"), {key}).toString(),
                 *candidate->prompt);
        QCOMPARE(scalar(QStringLiteral("select count(*) from storage.objects where name = ?"),
                        {CategoryCoverService::candidateImagePath(key)}).toInt(), 0);
        // Compared with the candidate as it was loaded, not with the provider's image: the test
        // asks that approval keeps the picture, not that generation stores it unchanged.
        QCOMPARE(waitTask(covers->loadCoverBytes(path, QString())), candidateBytes);
        QVERIFY(!waitTask(covers->hasCandidate(path, QString())));

        // A new candidate, then deleted: row and image go.
        m_provider.enqueue(QStringLiteral("/images/generations"), FakeProviderServer::imageB64(pngOf(qRgb(9, 9, 9))));
        // The category already has an approved cover here, which must not stop a new candidate
        // from being made.
        QVERIFY(waitTask(covers->generateCandidate(path, QString())));
        waitTask(covers->deleteCandidate(path, QString()));
        QVERIFY(!waitTask(covers->hasCandidate(path, QString())));
        QCOMPARE(scalar(QStringLiteral("select count(*) from storage.objects where name = ?"),
                        {CategoryCoverService::candidateImagePath(key)}).toInt(), 0);
        // Approving without a candidate answers nothing.
        QVERIFY(!waitTask(covers->approveCandidate(path, QString())));
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the generated .moc file has to be included after
// it.
TIVORN_TEST_GUILESS_MAIN(TestCategoryCovers)
#include "test_category_covers.moc"
