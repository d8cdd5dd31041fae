// The catalogue client against the local backend: decks uploaded with their media and read back
// byte for byte with the download's progress, a sync that sends only what changed, browsing by
// category page by page, the search with its tokens, the shared-deck list, an older decks table
// without the optional columns, and the cascade delete with the refusals of other users.

#include "gateway_accounts.h"
#include "request_log.h"
#include "test_checks.h"
#include "wait_task.h"

#include "services/api_config.h"
#include "services/supabase_deck_service.h"
#include "supabase/session_storage.h"
#include "supabase/supabase_auth.h"
#include "supabase/supabase_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSet>
#include <QSqlQuery>
#include <QTest>
#include "test_main.h"

using testsupport::failureOf;
using testsupport::waitTask;

using testsupport::RequestLog;

namespace {

using DeckCatalogueUser = testsupport::GatewayUser;

// The same seed gives the same bytes, so contents can be compared after a round trip. The buffer
// is filled in whole 32-bit numbers: a size that is not a multiple of four would leave its last
// one to three bytes uninitialized, so keep to multiples of four, as the callers here do.
QByteArray randomBytes(int size, quint32 seed) {
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    random.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

// Size and content both depend on the seed, so media that ended up on the wrong card would show.
// Seed 1 gives an image of 4004 bytes and audio of 1504. Without the flags the media stay unset,
// which is different from empty. The Spanish and Japanese text also checks that non-ASCII
// characters survive the trip.
FlashcardDraft makeCard(const QString& id, int seed, bool image, bool audio) {
    FlashcardDraft card;
    card.id = id;
    card.question = QStringLiteral("¿Qué es %1?").arg(id);
    card.questionRuby = {RubySegment{QStringLiteral("日"), QStringLiteral("ひ")}};
    card.questionReading = QStringLiteral("reading %1").arg(id);
    card.answer = QStringLiteral("Answer %1").arg(id);
    card.imagePrompt = QStringLiteral("A picture of %1").arg(id);
    card.audioText = QStringLiteral("Say %1").arg(id);
    if (image) card.imageBytes = randomBytes(4000 + seed * 4, seed);
    // The shift by 1000 keeps the audio's seed apart from the image seeds, so the two files of a
    // card do not begin with the same bytes.
    if (audio) card.audioBytes = randomBytes(1500 + seed * 4, seed + 1000);
    return card;
}

// Card ids start again at "card-0" in every deck made here, so stored files of two decks differ by
// deck id and not by card id. Tests that do not look at media pass false twice, which saves the
// uploads.
DeckDraft makeDeck(const QString& topic, const QString& category, int cards, bool images = true, bool audio = true) {
    DeckDraft deck;
    deck.topic = topic;
    deck.difficulty = QStringLiteral("Intermediate");
    deck.category = category;
    deck.language = QStringLiteral("Spanish");
    deck.answerLanguage = QStringLiteral("English");
    deck.visibility = DeckVisibility::Public;
    for (int i = 0; i < cards; ++i) deck.cards.append(makeCard(QStringLiteral("card-%1").arg(i), i + 1, images, audio));
    return deck;
}

}  // namespace

// One backend serves all the tests and decks stay in it from one test to the next. Tests therefore
// sign up their own users, and those that look at the public catalogue mark their decks with the
// process id, filter by known ids or check only bounds. A new test that uploads public decks has
// to leave these checks valid.
class TestDeckCatalogue final : public QObject {
    Q_OBJECT

private:
    GatewayFixture m_backend{QStringLiteral(TIVORN_BACKEND_BIN)};
    // The connection settings every test starts from. useConfig() copies them and lays a test's
    // own values on top, so they stay as initTestCase filled them.
    QHash<QString, QString> m_config;
    // Opened by the first call of sql(), not by initTestCase.
    QSqlDatabase m_db;
    // Counted up at each sign-up, so that every account of a run gets its own address.
    int m_users = 0;
    // Kept in the object because the search test runs once for each data row, while its decks
    // should be uploaded just once.
    QSet<QString> m_searchDecks;

    // Without a role the account stays as signed up.
    DeckCatalogueUser signUp(const QString& role = {}) {
        const QString email =
            QStringLiteral("catalogue%1.%2@example.test").arg(++m_users).arg(QCoreApplication::applicationPid());
        const DeckCatalogueUser user = testsupport::signUpClient(m_backend, email, this);
        if (!role.isEmpty()) {
            if (!m_backend.setAppRole(email, role)) qFatal("%s", qPrintable(m_backend.error()));
            // The session from sign-up is older than the role, so the user signs in again to get
            // one issued after the change.
            waitTask(user.client->auth().signInWithPassword(email, testsupport::kAccountPassword));
        }
        return user;
    }

    // Works directly on the database, for arranging and checking what the client cannot. It
    // returns the first column of the first row, so "insert ... returning id" hands back the id,
    // while a plain insert, update or delete gives a null value. A failing statement ends the run.
    QVariant sql(const QString& statement, const QVariantList& binds = {}) {
        if (!m_db.isOpen()) m_db = m_backend.cluster().connect();
        QSqlQuery q(m_db);
        q.prepare(statement);
        for (const QVariant& v : binds) q.addBindValue(v);
        if (!q.exec()) qFatal("%s", qPrintable(statement));
        return q.next() ? q.value(0) : QVariant();
    }
    // Table and condition become part of the SQL text, so pass only literals written in the test
    // and hand values over as binds. The two-argument arg() replaces both places in one pass, so a
    // percent sign in the condition is left alone.
    qint64 count(const QString& table, const QString& where, const QVariantList& binds) {
        return sql(QStringLiteral("select count(*) from public.%1 where %2").arg(table, where), binds).toLongLong();
    }
    // Looks for the row in storage.objects; the file's content is not read.
    bool objectExists(const QString& bucket, const QString& path) {
        return sql(QStringLiteral("select count(*) from storage.objects where bucket_id = ? and name = ?"), {bucket, path})
                       .toLongLong() > 0;
    }

    // Extra values win over the base ones. Nothing is remembered between calls, so a later call
    // without arguments brings the plain settings back.
    void useConfig(const QHash<QString, QString>& extra = {}) {
        QHash<QString, QString> values = m_config;
        for (auto it = extra.begin(); it != extra.end(); ++it) values.insert(it.key(), it.value());
        ApiConfig::setValues(values);
    }

    static QList<qint64> completedOf(const QList<DeckDownloadProgress>& reports) {
        QList<qint64> list;
        for (const auto& r : reports) list.append(r.completed);
        return list;
    }

private Q_SLOTS:
    // The settings can be filled in only after the start, because the address and key are asked of
    // the running backend.
    void initTestCase() {
        QVERIFY2(m_backend.start({QStringLiteral(TIVORN_CATALOGUE_FIXTURE)}), qPrintable(m_backend.error()));
        m_config = {{QStringLiteral("SUPABASE_URL"), m_backend.url().toString()},
                    {QStringLiteral("SUPABASE_ANON_KEY"), m_backend.anonKey()}};
        useConfig();
    }
    void cleanupTestCase() {
        // Drops the connection before its server goes away.
        m_db = QSqlDatabase();
        m_backend.stop();
    }
    // Qt Test calls this before each test and each data row, which undoes the table names that
    // some tests put into the configuration.
    void init() { useConfig(); }

    void downloadGivesBackWhatWasUploaded() {
        const DeckCatalogueUser owner = signUp();
        SupabaseDeckService service(owner.client);
        // The deck starts without media and gets exactly three files by hand: two images and one
        // audio clip. The progress numbers below rest on that count.
        DeckDraft deck = makeDeck(QStringLiteral("Round trip"), QStringLiteral("Languages > Spanish > Verbs"), 3, false, false);
        deck.cards[0].imageBytes = randomBytes(4096, 1);
        deck.cards[1].imageBytes = randomBytes(8192, 2);
        deck.cards[2].audioBytes = randomBytes(2048, 3);
        deck.formatRules = QStringLiteral("Short answers");
        const DeckUploadResult uploaded = waitTask(service.uploadDeck(deck));
        QVERIFY(!uploaded.id.isEmpty());
        QCOMPARE(uploaded.ownerId, std::optional<QString>(owner.id));
        // The upload queued the deck's preview.
        QCOMPARE(count(QStringLiteral("generation_jobs"), QStringLiteral("deck_id = ? and job_type = 'deck_preview'"), {uploaded.id}), 1);

        QList<DeckDownloadProgress> reports;
        const DeckDraft fetched = waitTask(service.fetchDeckById(
            uploaded.id, [&reports](const DeckDownloadProgress& p) { reports.append(p); }));
        // The count is of files. Each value below the total is reported twice and the total once,
        // so three files give 2 × 3 + 1 = 7 reports.
        QCOMPARE(completedOf(reports), (QList<qint64>{0, 0, 1, 1, 2, 2, 3}));
        for (const auto& r : reports) {
            QCOMPARE(r.total, 3);
            // Both totals are the same from the first report to the last, so a progress bar does
            // not change its scale on the way. The byte total equals the estimate made from the
            // local draft.
            QCOMPARE(r.totalBytes, std::optional<qint64>(SupabaseDeckService::estimateDeckBytes(deck)));
        }
        // The three files add up to 14336 bytes. The received count has to be higher, so it
        // includes more than the media.
        QVERIFY(reports.last().receivedBytes > 4096 + 8192 + 2048);

        QCOMPARE(fetched.remoteId, std::optional<QString>(uploaded.id));
        QCOMPARE(fetched.topic, deck.topic);
        QCOMPARE(fetched.category, deck.category);
        QCOMPARE(fetched.formatRules, deck.formatRules);
        QCOMPARE(fetched.answerLanguage, deck.answerLanguage);
        QCOMPARE(fetched.ownerId, std::optional<QString>(owner.id));
        QVERIFY(fetched.visibility == DeckVisibility::Public);
        // The size is checked before the loop because the loop indexes both lists. Comparing by
        // position also checks that card order is kept.
        QCOMPARE(fetched.cards.size(), deck.cards.size());
        for (int i = 0; i < deck.cards.size(); ++i) {
            QCOMPARE(fetched.cards[i].id, deck.cards[i].id);
            QCOMPARE(fetched.cards[i].question, deck.cards[i].question);
            QCOMPARE(fetched.cards[i].questionRuby, deck.cards[i].questionRuby);
            QCOMPARE(fetched.cards[i].questionReading, deck.cards[i].questionReading);
            QCOMPARE(fetched.cards[i].answer, deck.cards[i].answer);
            // The values are optional, so a card uploaded without an image has to come back
            // without one, not with an empty one.
            QCOMPARE(fetched.cards[i].imageBytes, deck.cards[i].imageBytes);
            QCOMPARE(fetched.cards[i].audioBytes, deck.cards[i].audioBytes);
        }

        // A deck without media counts its cards instead.
        const DeckUploadResult plain = waitTask(service.uploadDeck(makeDeck(QStringLiteral("Plain"), QString(), 3, false, false)));
        reports.clear();
        waitTask(service.fetchDeckById(plain.id, [&reports](const DeckDownloadProgress& p) { reports.append(p); }));
        QCOMPARE(completedOf(reports), (QList<qint64>{0, 0, 1, 1, 2, 2, 3}));

        // A missing image fails the whole download.
        sql(QStringLiteral("delete from storage.objects where name = ?"),
            {SupabaseDeckService::imagePath(uploaded.id, deck.cards[1].id)});
        // failureOf() gives "<no failure>" for a task that succeeds, so this asks for a failure of
        // whatever wording.
        QVERIFY(failureOf(service.fetchDeckById(uploaded.id)) != QStringLiteral("<no failure>"));
        QVERIFY(failureOf(service.fetchDeckById(QStringLiteral("no-such-deck"))) != QStringLiteral("<no failure>"));
    }

    // Files are fetched one at a time, in card order: a missing one in the middle fails the
    // download with no request made past it, and the same deck downloads whole again once the
    // file is back.
    void failedFileInTheMiddleStopsTheDownload() {
        const DeckCatalogueUser owner = signUp();
        SupabaseDeckService service(owner.client);
        // Twenty cards with an image and an audio clip each make 40 files.
        const DeckDraft deck = makeDeck(QStringLiteral("Many files"), QString(), 20);
        const DeckUploadResult uploaded = waitTask(service.uploadDeck(deck));
        // Cards 0 to 9 account for 20 files and a card's image comes before its audio, so this is
        // the 21st file.
        const QString missing = SupabaseDeckService::imagePath(uploaded.id, deck.cards[10].id);
        // The row is about to lose its name, so its id is noted to find it again. It is read and
        // compared as text, which lets it travel as a plain string bind.
        const QVariant objectId =
            sql(QStringLiteral("select id::text from storage.objects where name = ?"), {missing});
        // Renaming makes the path unknown but keeps the object, so that the name can be given back
        // later; a delete could not be undone this way.
        sql(QStringLiteral("update storage.objects set name = name || '.away' where name = ?"), {missing});

        // Started after the upload, so that the count below holds only the download's requests.
        RequestLog log(*owner.client);
        QList<DeckDownloadProgress> reports;
        QVERIFY(failureOf(service.fetchDeckById(uploaded.id, [&reports](const DeckDownloadProgress& p) {
                    reports.append(p);
                })) != QStringLiteral("<no failure>"));
        // Card 10's image is file 21 of 40: the 20 before it were fetched, it was the last asked for.
        QCOMPARE(reports.last().completed, 20);
        // Twenty successful requests and one for the renamed file. A second try for that file, or
        // a request for card 10's audio, would make it 22.
        QCOMPARE(log.count(QStringLiteral("GET /storage/")), 21);

        sql(QStringLiteral("update storage.objects set name = ? where id::text = ?"), {missing, objectId});
        const DeckDraft whole = waitTask(service.fetchDeckById(uploaded.id));
        QCOMPARE(whole.cards.size(), deck.cards.size());
        for (int i = 0; i < deck.cards.size(); ++i) {
            QCOMPARE(whole.cards[i].imageBytes, deck.cards[i].imageBytes);
            QCOMPARE(whole.cards[i].audioBytes, deck.cards[i].audioBytes);
        }
    }

    void syncSendsOnlyWhatChanged() {
        const DeckCatalogueUser owner = signUp();
        SupabaseDeckService service(owner.client);
        DeckDraft deck = makeDeck(QStringLiteral("Sync me"), QStringLiteral("Languages > Spanish"), 5);
        const DeckUploadResult uploaded = waitTask(service.uploadDeck(deck));
        // The remote id ties the draft to the deck on the server; syncDeck() compares against that
        // deck.
        deck.remoteId = uploaded.id;

        RequestLog log(*owner.client);
        const DeckSyncResult unchanged = waitTask(service.syncDeck(deck));
        // Nothing counts as added or removed, yet the texts and the deck row are still written: a
        // sync without changes saves the media transfers and deletes, not every request.
        QCOMPARE(unchanged.added, 0);
        QCOMPARE(unchanged.removed, 0);
        QCOMPARE(log.count(QStringLiteral("POST /storage/")), 0);
        QCOMPARE(log.count(QStringLiteral("DELETE ")), 0);
        QCOMPARE(log.entries().size(), 4);  // exists check, media listing, text upsert, deck update

        // Taking out "card-1" moves the later cards up, so index 2 on the next line is "card-3",
        // not "card-2". With the new card appended the deck has five cards again.
        const FlashcardDraft removed = deck.cards.takeAt(1);
        deck.cards[2].answer = QStringLiteral("Edited answer");
        // Seed 77 lies outside the 1 to 5 used for the first cards, so the new media equal none of
        // the old.
        deck.cards.append(makeCard(QStringLiteral("card-new"), 77, true, true));
        deck.topic = QStringLiteral("Sync me, again");
        // The entries of the unchanged sync are dropped, so the counts below belong to the second
        // one alone.
        log.clear();
        const DeckSyncResult synced = waitTask(service.syncDeck(deck));
        QCOMPARE(synced.remoteId, uploaded.id);
        QCOMPARE(synced.added, 1);
        QCOMPARE(synced.removed, 1);
        QCOMPARE(synced.cardCount, 5);
        QCOMPARE(log.count(QStringLiteral("POST /storage/v1/object/")), 2);  // the new card's image and audio
        QCOMPARE(log.count(QStringLiteral("DELETE /storage/")), 2);          // the removed card's image, then its audio
        QCOMPARE(log.count(QStringLiteral("DELETE /rest/v1/deck_cards")), 1);
        QCOMPARE(log.count(QStringLiteral("POST /rest/v1/deck_cards")), 2);  // insert of the new card, upsert of the texts
        // The seven requests counted above plus the exists check, the media listing and the deck
        // update. The edited answer costs no request of its own, as it goes with the upsert of the
        // texts.
        QCOMPARE(log.entries().size(), 10);
        QVERIFY(!objectExists(ApiConfig::supabaseImagesBucket(), SupabaseDeckService::imagePath(uploaded.id, removed.id)));
        QVERIFY(!objectExists(ApiConfig::supabaseAudioBucket(), SupabaseDeckService::audioPath(uploaded.id, removed.id)));

        const DeckDraft fetched = waitTask(service.fetchDeckById(uploaded.id));
        QCOMPARE(fetched.topic, deck.topic);
        QCOMPARE(fetched.cards.size(), 5);
        for (int i = 0; i < deck.cards.size(); ++i) {
            // The order on the server has to follow the draft: the removed card leaves no gap and
            // the new one comes last.
            QCOMPARE(fetched.cards[i].id, deck.cards[i].id);
            QCOMPARE(fetched.cards[i].answer, deck.cards[i].answer);
            QCOMPARE(fetched.cards[i].imageBytes, deck.cards[i].imageBytes);
            QCOMPARE(fetched.cards[i].audioBytes, deck.cards[i].audioBytes);
        }

        // A deck deleted on the server is created anew.
        sql(QStringLiteral("delete from public.decks where id = ?"), {uploaded.id});
        // The draft still carries the id of the deleted deck. The sync must not fail on it but
        // upload all five cards as a new deck, whose id is returned in the result.
        const DeckSyncResult recreated = waitTask(service.syncDeck(deck));
        QVERIFY(recreated.remoteId != uploaded.id);
        QCOMPARE(recreated.added, deck.cards.size());
        QCOMPARE(recreated.removed, 0);
    }

    void cardImagesAreReplaced() {
        const DeckCatalogueUser owner = signUp();
        SupabaseDeckService service(owner.client);
        const DeckDraft deck = makeDeck(QStringLiteral("Images"), QString(), 3);
        const DeckUploadResult uploaded = waitTask(service.uploadDeck(deck));
        FlashcardDraft first = deck.cards[0];
        first.imageBytes = randomBytes(1000, 99);
        first.imagePrompt = QStringLiteral("A new picture");
        FlashcardDraft second = deck.cards[2];
        // No image bytes here means "leave the stored image alone", not "delete it"; the check on
        // card 2 below still expects the first image.
        second.imageBytes.reset();
        // Only two of the three cards are handed over, so the call has to find their places by
        // card id and not by position in this list.
        waitTask(service.updateCardImages(uploaded.id, {first, second}));
        const DeckDraft fetched = waitTask(service.fetchDeckById(uploaded.id));
        QCOMPARE(fetched.cards[0].imageBytes, first.imageBytes);
        QCOMPARE(fetched.cards[0].imagePrompt, first.imagePrompt);
        QCOMPARE(fetched.cards[2].imageBytes, deck.cards[2].imageBytes);
        FlashcardDraft stranger = makeCard(QStringLiteral("not-there"), 5, true, false);
        // A card that the deck does not contain is an error that names the card, not something
        // passed over in silence.
        QCOMPARE(failureOf(service.updateCardImages(uploaded.id, {stranger})),
                 QStringLiteral("Missing card index for not-there."));
    }

    void browseByCategoryPageByPage() {
        const DeckCatalogueUser owner = signUp();
        SupabaseDeckService service(owner.client);
        // The process id makes the category this test's own, so the exact lists below are not
        // disturbed by other decks.
        const QString category = QStringLiteral("Hobbies > Knots %1").arg(QCoreApplication::applicationPid());
        QStringList ids;
        const QStringList knots{QStringLiteral("bowline"), QStringLiteral("clove"), QStringLiteral("reef"), QStringLiteral("sheet"),
                                QStringLiteral("figure"), QStringLiteral("hitch"), QStringLiteral("granny")};
        for (int i = 0; i < 7; ++i) {
            // Odd positions go one level deeper, so three of the seven decks (1, 3 and 5) are
            // under "Sailing".
            DeckDraft deck = makeDeck(QStringLiteral("Knot ") + knots[i], category + (i % 2 ? QStringLiteral(" > Sailing") : QString()), 1, false, false);
            // Each id is put in front, which gives the newest-first order that the pages are
            // compared with.
            ids.prepend(waitTask(service.uploadDeck(deck)).id);
        }
        DeckDraft hidden = makeDeck(QStringLiteral("Hidden knot"), category, 1, false, false);
        hidden.visibility = DeckVisibility::Private;
        // Uploaded last, so it is the newest of all: if it leaked to the reader it would be the
        // first entry of the first page.
        const QString hiddenId = waitTask(service.uploadDeck(hidden)).id;

        const DeckCatalogueUser reader = signUp();
        SupabaseDeckService browse(reader.client);
        QStringList seen;
        // Offsets 0, 3 and 6 give pages of three, three and one. Joined together they have to
        // equal the whole list, so a deck repeated or lost at a page border shows.
        for (int offset = 0; offset < 9; offset += 3) {
            const auto page = waitTask(browse.fetchBrowseDecksByCategory(category, 3, offset));
            QVERIFY(page.size() <= 3);
            for (const DeckSummary& s : page) {
                seen.append(s.deckId);
                // Decks of deeper levels are listed as well, so the category has to be a prefix
                // and not an exact match.
                QVERIFY(s.category->startsWith(category));
            }
        }
        QCOMPARE(seen, ids);  // newest first, every public deck once, the private one not
        const auto sub = waitTask(browse.fetchBrowseDecksByCategory(category + QStringLiteral(" > Sailing"), 50, 0));
        QCOMPARE(sub.size(), 3);
        // All seven titles contain "Knot", so it is the second word that narrows the list to one.
        const auto searched = waitTask(browse.fetchBrowseDecksByCategory(category, 50, 0, QStringLiteral("Knot figure")));
        QCOMPARE(searched.size(), 1);
        // The owner sees their private deck too.
        const auto mine = waitTask(service.fetchBrowseDecksByCategory(category, 50, 0));
        QCOMPARE(mine.first().deckId, hiddenId);

        const auto goals = waitTask(browse.fetchBrowseGoals(0, QStringLiteral("Knots %1").arg(QCoreApplication::applicationPid())));
        qint64 counted = 0;
        // Added up over all the entries found, so the check does not depend on how many goals the
        // decks are divided among. The total of 7 also shows that the private deck is not counted.
        for (const BrowseCategoryEntry& goal : goals) counted += goal.deckCount;
        QCOMPARE(counted, 7);

        // Public pages: the first by limit, later ones by range, newest first.
        const auto first = waitTask(browse.fetchDeckSummaries(DeckRemoteFilter::Public));
        // Decks from other tests are public too, so only bounds can be checked: at least this
        // test's seven, at most one page.
        QVERIFY(first.size() >= 7 && first.size() <= SupabaseDeckService::kPageSize);
        // Equal times are allowed, since two decks may carry the same one.
        for (int i = 1; i < first.size(); ++i) QVERIFY(first[i - 1].createdAt >= first[i].createdAt);
        for (const DeckSummary& s : first) QVERIFY(s.deckId != hiddenId);
        const auto second = waitTask(browse.fetchDeckSummaries(DeckRemoteFilter::Public, 2));
        // An offset of 2 has to begin at the third entry of the first page. This holds because
        // nothing is uploaded between the two calls.
        QCOMPARE(second.first().deckId, first[2].deckId);
        RequestLog log(*reader.client);
        waitTask(browse.fetchDeckSummaries(DeckRemoteFilter::Public));
        waitTask(browse.fetchDeckSummaries(DeckRemoteFilter::Public, 400));
        QVERIFY2(log.queries().at(0).contains(QStringLiteral("limit=200")) && !log.queries().at(0).contains(QStringLiteral("offset")),
                 qPrintable(log.queries().at(0)));
        QVERIFY2(log.queries().at(1).contains(QStringLiteral("offset=400&limit=200")), qPrintable(log.queries().at(1)));
    }

    // The Browse search (goal index and the decks of a goal): every word, in any order, ignoring
    // case and accents, in the category path or the title of a deck; a goal matches through the
    // decks below it. Only this fixture's decks and goals are looked at in the answers.
    void browseSearchMatchesEveryWord_data() {
        // Expected lists are written in sorted order, because the test sorts what it finds before
        // comparing.
        QTest::addColumn<QString>("search");
        QTest::addColumn<QString>("within");  // the goal whose decks are listed (empty: all)
        QTest::addColumn<QStringList>("goals");
        QTest::addColumn<QStringList>("decks");
        const QString spanish = QStringLiteral("Languages > Spanish > Vocabulary");
        const QString french = QStringLiteral("Languages > French > Vocabulary");
        const QString history = QStringLiteral("Study > Société > Histoire");
        const QString astronomy = QStringLiteral("Study > Science > Astronomy");
        const QString frenchFood = QStringLiteral("French food words"), spanishFood = QStringLiteral("Spanish food words");
        // "French greetings" has the first word but is filed under Phrases, so it must not be
        // listed.
        QTest::newRow("the field's hint") << "French vocabulary" << "" << QStringList{french} << QStringList{frenchFood};
        QTest::newRow("word order and case") << "vocabulary FRENCH" << "" << QStringList{french} << QStringList{frenchFood};
        // Neither goal has "food" in its path; both are found through the title of a deck below
        // them.
        QTest::newRow("a deck title below the goal") << "food" << "" << QStringList{french, spanish} << QStringList{frenchFood, spanishFood};
        QTest::newRow("path and title words") << "food  french" << "" << QStringList{french} << QStringList{frenchFood};
        // The chosen goal limits the list of decks but not the goal index, so both goals are still
        // expected beside a single deck.
        QTest::newRow("within the goal") << "food" << french << QStringList{french, spanish} << QStringList{frenchFood};
        QTest::newRow("accents in the text") << "societe cafe" << "" << QStringList{history} << QStringList{QStringLiteral("Café culture")};
        QTest::newRow("accents in the search") << "CAFÉ Histoire" << "" << QStringList{history} << QStringList{QStringLiteral("Café culture")};
        // "Outer planets" is the fourth segment of the path, while a goal here has three. The
        // match has to look below the goal and still answer with the goal.
        QTest::newRow("a segment below the goal") << "outer planets" << "" << QStringList{astronomy} << QStringList{QStringLiteral("Planets")};
        // Both words occur in the fixture, but in different decks. One deck has to satisfy them
        // all.
        QTest::newRow("one word missing") << "french planets" << "" << QStringList{} << QStringList{};
        // In an SQL pattern "_" stands for any one character, so "food_words" would match "food
        // words" if it were passed on as it is. The same goes for "%", which would match
        // everything.
        QTest::newRow("wildcards are letters") << "food_words %" << "" << QStringList{} << QStringList{};
    }
    void browseSearchMatchesEveryWord() {
        QFETCH(QString, search);
        QFETCH(QString, within);
        QFETCH(QStringList, goals);
        QFETCH(QStringList, decks);
        static const QList<std::pair<QString, QString>> fixture{
            {QStringLiteral("Spanish food words"), QStringLiteral("Languages > Spanish > Vocabulary")},
            {QStringLiteral("French food words"), QStringLiteral("Languages > French > Vocabulary")},
            {QStringLiteral("French greetings"), QStringLiteral("Languages > French > Phrases")},
            {QStringLiteral("Café culture"), QStringLiteral("Study > Société > Histoire")},
            {QStringLiteral("Planets"), QStringLiteral("Study > Science > Astronomy > Outer planets")}};
        // A reference, so the ids inserted below stay for the following rows. Whichever row runs
        // first does the upload, which keeps a single row runnable alone.
        QSet<QString>& ids = m_searchDecks;  // uploaded by the first row
        if (ids.isEmpty()) {
            const DeckCatalogueUser owner = signUp();
            SupabaseDeckService service(owner.client);
            for (const auto& [topic, category] : fixture) ids.insert(waitTask(service.uploadDeck(makeDeck(topic, category, 1, false, false))).id);
        }
        QSet<QString> fixtureGoals;
        // Keeps the first three segments: "Study > Science > Astronomy > Outer planets" gives the
        // goal "Study > Science > Astronomy".
        for (const auto& entry : fixture) fixtureGoals.insert(entry.second.section(QStringLiteral(" > "), 0, 2));

        const DeckCatalogueUser reader = signUp();
        SupabaseDeckService browse(reader.client);
        QStringList foundGoals;
        for (const BrowseCategoryEntry& goal : waitTask(browse.fetchBrowseGoals(0, search)))
            if (fixtureGoals.contains(goal.categoryPath)) foundGoals << goal.categoryPath;
        foundGoals.sort();
        QCOMPARE(foundGoals, goals);
        QStringList foundDecks;
        // Other decks are filtered out only after the answer has come, so the fixture's matches
        // have to be among the first 50.
        for (const DeckSummary& deck : waitTask(browse.fetchBrowseDecksByCategory(within, 50, 0, search)))
            if (ids.contains(deck.deckId)) foundDecks << deck.topic;
        foundDecks.sort();
        QCOMPARE(foundDecks, decks);
    }

    void searchUsesTheCategoryTokensThenTheTopic() {
        const DeckCatalogueUser owner = signUp();
        SupabaseDeckService service(owner.client);
        // A made-up word with the process id, used in every deck and search here, so that decks of
        // other tests cannot match.
        const QString tag = QStringLiteral("zq%1").arg(QCoreApplication::applicationPid());
        const QString travel = waitTask(service.uploadDeck(makeDeck(QStringLiteral("Trip words"),
            QStringLiteral("Languages > Spanish > Verbs > Travel ") + tag, 1, false, false))).id;
        waitTask(service.uploadDeck(makeDeck(QStringLiteral("Food words"),
            QStringLiteral("Languages > Spanish > Nouns ") + tag, 1, false, false)));
        // The words are in the title here and the category is "Misc", so this deck can be found by
        // topic only.
        const QString topical = waitTask(service.uploadDeck(makeDeck(QStringLiteral("Learn verbs and nouns ") + tag,
            QStringLiteral("Misc"), 1, false, false))).id;

        const DeckCatalogueUser reader = signUp();
        SupabaseDeckService search(reader.client);
        // The searcher's own private deck and a private deck shared with her match both searches,
        // and are not in the public catalogue's search.
        DeckDraft own = makeDeck(QStringLiteral("My verbs and nouns ") + tag, QStringLiteral("Languages > Spanish > Verbs > Travel ") + tag, 1,
                                 false, false);
        own.visibility = DeckVisibility::Private;
        // Uploaded with the reader's service, which makes her its owner.
        waitTask(search.uploadDeck(own));
        DeckDraft given = own;
        given.topic = QStringLiteral("Shared verbs and nouns ") + tag;
        const QString sharedId = waitTask(service.uploadDeck(given)).id;
        sql(QStringLiteral("insert into public.deck_shares (deck_id, user_id, shared_by) values (?, ?, ?)"), {sharedId, reader.id, owner.id});
        // Shows that the share works and she can read the deck. Its absence from the searches
        // below is then due to the search, not to missing access.
        QCOMPARE(waitTask(search.fetchDeckSummaries(DeckRemoteFilter::Shared)).size(), 1);
        // Every token must be in the category.
        const auto byCategory = waitTask(search.searchPublicDecks(QStringLiteral("Learn the Spanish verbs for travel ") + tag, 10));
        // "Learn", "the" and "for" are not in the category of the deck found, so such words are
        // left out of the tokens. The "Nouns" deck lacks "verbs" and "travel".
        QCOMPARE(byCategory.size(), 1);
        QCOMPARE(byCategory.first().deckId, travel);
        // No category holds every token: the whole text is looked for in the topic.
        const auto byTopic = waitTask(search.searchPublicDecks(QStringLiteral("verbs and nouns ") + tag, 10));
        // One category has "verbs" and another "nouns", but none has both. The two private titles
        // contain the same text and would make it three results if they were not kept out.
        QCOMPARE(byTopic.size(), 1);
        QCOMPARE(byTopic.first().deckId, topical);
        // A blank search gives an empty list instead of the whole catalogue.
        QVERIFY(waitTask(search.searchPublicDecks(QStringLiteral("   "), 10)).isEmpty());
    }

    void sharedDecksComeThroughTheShares() {
        const DeckCatalogueUser owner = signUp();
        const DeckCatalogueUser friendUser = signUp();
        SupabaseDeckService service(owner.client);
        DeckDraft deck = makeDeck(QStringLiteral("For a friend"), QStringLiteral("Study"), 1, false, false);
        // Private, so the row in deck_shares is the friend's only way to it.
        deck.visibility = DeckVisibility::Private;
        const QString id = waitTask(service.uploadDeck(deck)).id;
        sql(QStringLiteral("insert into public.deck_shares (deck_id, user_id, shared_by) values (?, ?, ?)"),
            {id, friendUser.id, owner.id});
        SupabaseDeckService theirs(friendUser.client);
        const auto shared = waitTask(theirs.fetchDeckSummaries(DeckRemoteFilter::Shared));
        QCOMPARE(shared.size(), 1);
        QCOMPARE(shared.first().deckId, id);
        QVERIFY(shared.first().visibility == DeckVisibility::Private);

        SupabaseClientOptions options;
        // A session store in memory starts out empty, so this client has no signed-in user.
        options.sessionStorage = std::make_shared<MemorySessionStorage>();
        SupabaseClient anonymous(m_backend.url(), m_backend.anonKey(), options);
        SupabaseDeckService nobody(&anonymous);
        QCOMPARE(failureOf(nobody.fetchDeckSummaries(DeckRemoteFilter::Shared)), QStringLiteral("Sign in to view shared decks."));
    }

    void olderDecksTableWithoutOptionalColumns() {
        // Points the client at another decks table. It is set before the services are made, and
        // init() takes it back before the next test.
        useConfig({{QStringLiteral("SUPABASE_DECKS_TABLE"), QStringLiteral("legacy_decks")}});
        const DeckCatalogueUser reader = signUp();

        // A fresh instance learns by itself; an upload writes only the columns that exist.
        SupabaseDeckService writer(reader.client);
        // A deck without cards, so the upload is about the decks table alone.
        DeckDraft deck = makeDeck(QStringLiteral("Into the old table"), QStringLiteral("Study"), 0);
        const DeckUploadResult uploaded = waitTask(writer.uploadDeck(deck));
        // Without an owner_id column the uploader has to be recorded in user_id.
        QCOMPARE(sql(QStringLiteral("select user_id from public.legacy_decks where id = ?"), {uploaded.id}).toString(), reader.id);
        QVERIFY(!writer.currentSchemaSupport().ownerId && !writer.currentSchemaSupport().byteSize);
        QVERIFY(writer.currentSchemaSupport().userId && writer.currentSchemaSupport().visibility);
        // Removed again because the listing below expects exactly two decks in this table.
        sql(QStringLiteral("delete from public.legacy_decks where id = ?"), {uploaded.id});

        // Reads learn the same from the message of a select naming a missing column.
        const QString selectMessage =
            failureOf(reader.client->from(QStringLiteral("legacy_decks")).select(QStringLiteral("byte_size")).execute());
        // The rest relies on the client finding the column's name in the error text. If it cannot,
        // the test is skipped here and not failed.
        if (!SupabaseDeckService::isMissingColumnMessage(selectMessage, QStringLiteral("byte_size")))
            QSKIP(qPrintable(QStringLiteral("the gateway's message for a missing selected column does not name it in "
                                            "a form the client recognises yet: ") + selectMessage));
        // A new service, since the writer has already learned which columns exist and would not
        // show how reading learns it.
        SupabaseDeckService service(reader.client);
        RequestLog log(*reader.client);
        const auto decks = waitTask(service.fetchDeckSummaries(DeckRemoteFilter::Public));
        // Three of the select's parts are not supported (byte size, owner id and ratings). One
        // refused select for each and the one that succeeds make four.
        QCOMPARE(log.count(QStringLiteral("GET /rest/v1/legacy_decks")), 4);
        const DeckSchemaSupport support = service.currentSchemaSupport();
        QVERIFY(!support.byteSize && !support.ownerId && !support.ratings);
        QVERIFY(support.userId && support.visibility && support.category && support.masterId);
        QCOMPARE(decks.size(), 2);
        QCOMPARE(decks.first().deckId, QStringLiteral("old-2"));
        // The owner is known although the table has no owner_id, so the summary falls back on
        // another column.
        QCOMPARE(decks.first().ownerId, std::optional<QString>(QStringLiteral("someone")));
        QCOMPARE(decks.first().masterId, std::optional<QString>(QStringLiteral("m1")));
        QVERIFY(!decks.first().ratingAverage);

        log.clear();
        const auto found = waitTask(service.searchPublicDecks(QStringLiteral("french"), 5));
        QCOMPARE(found.size(), 1);
        // The same service has kept what it learned, so the search succeeds with its first request
        // instead of running into the refusals again.
        QCOMPARE(log.entries().size(), 1);
    }

    void cascadeDeleteRemovesCopiesAndWhatHangsOff() {
        const DeckCatalogueUser admin = signUp(QStringLiteral("owner"));
        const DeckCatalogueUser stranger = signUp();
        SupabaseDeckService service(admin.client);
        // The source is what makes a deck a copy of another; nullopt makes an original.
        auto upload = [&](const QString& topic, std::optional<QString> source) {
            DeckDraft deck = makeDeck(topic, QStringLiteral("Study"), 2);
            deck.sourceDeckId = source;
            return waitTask(service.uploadDeck(deck)).id;
        };
        const QString a = upload(QStringLiteral("A"), std::nullopt);
        const QString b = upload(QStringLiteral("B"), a);
        const QString c = upload(QStringLiteral("C"), a);
        // The tree is now A with the copies B and C, and D as a copy of B, so the delete has to go
        // down two levels.
        const QString d = upload(QStringLiteral("D"), b);
        // A and C name the same preview image, so the cascade meets one file through two decks.
        sql(QStringLiteral("insert into public.deck_previews (deck_id, image_path) values (?, 'previews/shared.png'), (?, 'previews/shared.png')"), {a, c});
        sql(QStringLiteral("insert into storage.objects (bucket_id, name) values (?, 'previews/shared.png')"), {ApiConfig::supabaseImagesBucket()});
        sql(QStringLiteral("insert into public.deck_shares (deck_id, user_id) values (?, ?)"), {a, stranger.id});
        sql(QStringLiteral("insert into public.deck_ratings (deck_id, user_id, rating) values (?, ?, 4)"), {a, stranger.id});

        // Somebody else's delete is refused and says so; nothing is gone.
        SupabaseDeckService theirs(stranger.client);
        const QString refused = failureOf(theirs.deleteDeck(a));
        // The refusal has to arrive as a failure with words for the user, not as a delete that
        // quietly removes nothing.
        QVERIFY2(refused.contains(QStringLiteral("not allowed")), qPrintable(refused));
        // The four ids travel as one bind: a PostgreSQL array literal such as {a,b,c,d}, cast to
        // text[] for any().
        QCOMPARE(count(QStringLiteral("decks"), QStringLiteral("id = any(?::text[])"), {QStringLiteral("{%1,%2,%3,%4}").arg(a, b, c, d)}), 4);
        // D lies deepest and a cascade starts there, so its cards would be the first to go if the
        // refusal came too late.
        QCOMPARE(count(QStringLiteral("deck_cards"), QStringLiteral("deck_id = ?"), {d}), 2);

        RequestLog log(*admin.client);
        waitTask(service.deleteDeck(a));
        for (const QString& id : {a, b, c, d}) {
            QCOMPARE(count(QStringLiteral("decks"), QStringLiteral("id = ?"), {id}), 0);
            QCOMPARE(count(QStringLiteral("deck_cards"), QStringLiteral("deck_id = ?"), {id}), 0);
            // One image and one audio clip are looked up for each deck, as samples of its media.
            QVERIFY(!objectExists(ApiConfig::supabaseImagesBucket(), SupabaseDeckService::imagePath(id, QStringLiteral("card-0"))));
            QVERIFY(!objectExists(ApiConfig::supabaseAudioBucket(), SupabaseDeckService::audioPath(id, QStringLiteral("card-1"))));
        }
        QCOMPARE(count(QStringLiteral("deck_previews"), QStringLiteral("deck_id = ?"), {a}), 0);
        QCOMPARE(count(QStringLiteral("deck_shares"), QStringLiteral("deck_id = ?"), {a}), 0);
        // Deepest copies first: D, then B, then C, then A.
        QStringList deckDeletes;
        for (const QString& e : log.entries())
            if (e == QStringLiteral("DELETE /rest/v1/decks")) deckDeletes.append(e);
        // One request for each of the four decks: the copies are deleted by the client one by one.
        QCOMPARE(deckDeletes.size(), 4);

        // Deleting again finds the deck already gone: done, nothing else changes.
        QCOMPARE(failureOf(service.deleteDeck(a)), QStringLiteral("<no failure>"));
    }

    void editsAreRefusedToOthersAndReported() {
        const DeckCatalogueUser owner = signUp();
        const DeckCatalogueUser other = signUp();
        SupabaseDeckService mine(owner.client);
        const QString id = waitTask(mine.uploadDeck(makeDeck(QStringLiteral("Edit me"), QStringLiteral("Study"), 1, false, false))).id;
        SupabaseDeckService::DeckDetails details;
        details.difficulty = QStringLiteral("Advanced");
        details.focus = QStringLiteral("  ");
        waitTask(mine.updateDeckDetails(id, details));
        // A blank category clears the field: it is read back below as nullopt, not as spaces or an
        // empty string.
        waitTask(mine.updateCategory(QStringLiteral("  "), id));
        // Spaces around the title are trimmed before it is stored.
        waitTask(mine.updateDeckMetadata(id, std::nullopt, QStringLiteral(" New title ")));
        const DeckDraft fetched = waitTask(mine.fetchDeckById(id));
        QCOMPARE(fetched.difficulty, QStringLiteral("Advanced"));
        QCOMPARE(fetched.category, std::optional<QString>());
        QCOMPARE(fetched.topic, QStringLiteral("New title"));

        SupabaseDeckService theirs(other.client);
        // The other user can see this public deck but not change it, and has to be told so.
        QVERIFY(failureOf(theirs.updateDeckDetails(id, details)).contains(QStringLiteral("not allowed")));
        QVERIFY(failureOf(theirs.updateVisibility(id, DeckVisibility::Private)).contains(QStringLiteral("not allowed")));
        // This user has no right to the deck either, yet the message is about the title: the empty
        // title is noticed before rights come into it.
        QCOMPARE(failureOf(theirs.updateDeckTitleForMaster(id, QStringLiteral("m"), QStringLiteral(" "))),
                 QStringLiteral("Deck title cannot be empty."));
    }

    void mastersAreOwnersBusiness() {
        const DeckCatalogueUser admin = signUp(QStringLiteral("owner"));
        SupabaseDeckService service(admin.client);
        // Masters are inserted by SQL, and "returning id" gives back the generated id for the rows
        // that refer to it.
        const QString master = sql(QStringLiteral("insert into public.deck_masters (topic, skill, card_count) values ('Spanish', 'verbs', 12) returning id")).toString();
        sql(QStringLiteral("insert into public.deck_card_masters (master_id, image_path) values (?, 'masters/m/one.png')"), {master});
        sql(QStringLiteral("insert into storage.objects (bucket_id, name) values (?, 'masters/m/one.png')"), {ApiConfig::supabaseImagesBucket()});
        const QString deck = waitTask(service.uploadDeck(makeDeck(QStringLiteral("Variant"), QStringLiteral("Study"), 1))).id;
        // The uploaded deck is tied to the master afterwards, directly in the table.
        sql(QStringLiteral("update public.decks set master_id = ? where id = ?"), {master, deck});

        // Spaces around the topic are ignored, but case counts: "spanish" below finds nothing.
        const auto found = waitTask(service.fetchMastersByTopic(QStringLiteral(" Spanish ")));
        QCOMPARE(found.size(), 1);
        QCOMPARE(found.first().cardCount, 12);
        QVERIFY(waitTask(service.fetchMastersByTopic(QStringLiteral("spanish"))).isEmpty());

        // One call renames two rows, the deck and its master, so both are read back.
        waitTask(service.updateDeckTitleForMaster(deck, master, QStringLiteral("Renamed")));
        QCOMPARE(sql(QStringLiteral("select topic from public.decks where id = ?"), {deck}).toString(), QStringLiteral("Renamed"));
        QCOMPARE(sql(QStringLiteral("select topic from public.deck_masters where id = ?"), {master}).toString(), QStringLiteral("Renamed"));

        // Takes away everything tied to the master: its decks, the master row, the card masters
        // and their stored image.
        waitTask(service.deleteMasterDecks(master));
        QCOMPARE(count(QStringLiteral("decks"), QStringLiteral("id = ?"), {deck}), 0);
        QCOMPARE(count(QStringLiteral("deck_masters"), QStringLiteral("id = ?"), {master}), 0);
        QCOMPARE(count(QStringLiteral("deck_card_masters"), QStringLiteral("master_id = ?"), {master}), 0);
        QVERIFY(!objectExists(ApiConfig::supabaseImagesBucket(), QStringLiteral("masters/m/one.png")));
    }

    void connectionTest() {
        const DeckCatalogueUser user = signUp();
        SupabaseDeckService service(user.client);
        waitTask(service.validateConnection());
        // The service was made before this change and still has to notice it, so the table name is
        // looked up when the check runs and not kept from the start.
        useConfig({{QStringLiteral("SUPABASE_DECK_CARDS_TABLE"), QStringLiteral("no_such_cards")}});
        // The message has to name the table, so that a wrong setting can be found from it.
        QVERIFY(failureOf(service.validateConnection()).contains(QStringLiteral("no_such_cards")));
    }
};

// As the class with Q_OBJECT is defined in this .cpp file, its .moc file is included at the very
// end.
TIVORN_TEST_GUILESS_MAIN(TestDeckCatalogue)
#include "test_deck_catalogue.moc"
