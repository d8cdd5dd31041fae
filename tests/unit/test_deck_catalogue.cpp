// The catalogue client's pure pieces: the search tokeniser, the missing-column test and the
// flags it turns off, the summary column list, the row readers, the download estimates, the
// rows an upload writes, the card diff of a sync and the media a removal takes along; and the
// configuration guard that runs before anything else.

#include "fake_provider_server.h"
#include "test_checks.h"

#include "models/browse_category_entry.h"
#include "models/deck_master_summary.h"
#include "services/api_config.h"
#include "services/supabase_deck_service.h"
#include "services/supabase_deck_service_core.h"
#include "supabase/session_storage.h"
#include "supabase/supabase_client.h"
#include "supabase/supabase_error.h"

#include <QTest>
#include "test_main.h"
#include <QUrlQuery>

#include <QCoro/QCoroTimer>


namespace {

struct TokenCase {
    QString text;
    QStringList tokens;
};

// `before` holds the flags at the time of the error and `after` the flags expected once it was
// examined. `retried` is the expected return value, which tells the caller whether another attempt
// makes sense.
struct MissingColumnCase {
    QString message;
    DeckSchemaSupport before;
    bool retried;
    DeckSchemaSupport after;
};

// The creation time is left out because a row without a readable one takes the current time, which
// no table can state beforehand.
struct DeckCatalogueSummaryCase {
    Json row;
    DeckSummary expected;  // createdAt is checked apart
};

struct ProgressCase {
    DeckDownloadProgress progress;
    double expected;
};

// The texts are built from the id so that their sizes can be worked out by hand: "c1" gives "Q c1"
// and "A c1", 4 bytes each. byteEstimate() counts on these lengths and on the fixed prompt and
// audio text.
FlashcardDraft deckCatalogueCard(const QString& id, std::optional<QByteArray> image = std::nullopt,
                                 std::optional<QByteArray> audio = std::nullopt) {
    FlashcardDraft c;
    c.id = id;
    c.question = QStringLiteral("Q ") + id;
    c.answer = QStringLiteral("A ") + id;
    c.imagePrompt = QStringLiteral("prompt");
    c.audioText = QStringLiteral("say");
    c.imageBytes = std::move(image);
    c.audioBytes = std::move(audio);
    return c;
}

// One card has a picture and one has none, and neither has audio, so a single deck covers both
// cases. A change to a text or a card here shifts the total in byteEstimate().
DeckDraft deckCatalogueDeck() {
    DeckDraft d;
    d.topic = QStringLiteral("Kitchen verbs");
    d.difficulty = QStringLiteral("Beginner");
    d.language = QStringLiteral("Spanish");
    d.answerLanguage = QStringLiteral("English");
    d.category = QStringLiteral("Languages > Spanish");
    d.visibility = DeckVisibility::Public;
    d.cards = {deckCatalogueCard(QStringLiteral("c1"), QByteArray("png")), deckCatalogueCard(QStringLiteral("c2"))};
    return d;
}

// The code stays the same whichever phrase the message uses, because the tests are about the
// wording of the message: that is where the name of the missing column is read from.
FakeReply missingColumn(const QString& message) {
    return FakeProviderServer::raw(400, json::dump(Json{{"code", "42703"}, {"message", message}}), "application/json");
}

// The recorded target is a path with a query, so a placeholder host is put in front to make a full
// URL. Full decoding turns escaped commas back into plain ones, which lets the tests compare
// readable column lists.
QString selectOf(const RecordedRequest& request) {
    return QUrlQuery(QUrl(QStringLiteral("http://x") + request.target))
        .queryItemValue(QStringLiteral("select"), QUrl::FullyDecoded);
}

// Starts from the default support, in which the columns count as present, and turns off the listed
// flags. Naming them by member pointer lets a row say just what differs from a complete schema.
DeckSchemaSupport with(std::initializer_list<bool DeckSchemaSupport::*> off) {
    DeckSchemaSupport s;
    for (auto flag : off) s.*flag = false;
    return s;
}

// A deck service on a client of a scripted server, as the application configures it.
struct CatalogueBackend {
    FakeProviderServer server;
    std::unique_ptr<SupabaseClient> client;
    std::unique_ptr<SupabaseDeckService> service;

    // Must succeed before the other members are used, since client and service stay null until
    // then. The URL and key go into ApiConfig as well as into the client, because the service
    // checks the configuration before it does anything else. That configuration belongs to the
    // process and outlives this object.
    bool start() {
        if (!server.start()) return false;
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), server.baseUrl()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), QStringLiteral("anon-test")}});
        SupabaseClientOptions options;
        options.sessionStorage = std::make_shared<MemorySessionStorage>();
        // A token refresh in the background could add requests of its own and upset the request
        // counts that the tests compare.
        options.autoRefreshToken = false;
        client = std::make_unique<SupabaseClient>(QUrl(server.baseUrl()), QStringLiteral("anon-test"), options);
        service = std::make_unique<SupabaseDeckService>(client.get());
        return true;
    }
};

}  // namespace

Q_DECLARE_METATYPE(TokenCase)
Q_DECLARE_METATYPE(MissingColumnCase)
Q_DECLARE_METATYPE(DeckCatalogueSummaryCase)
Q_DECLARE_METATYPE(ProgressCase)

class TestDeckCatalogueRows final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Text is lower-cased and cut at whatever is not a to z or a digit. Pieces under three
    // characters, stop words and repeats are dropped, and the first four left are kept. "Español
    // básico" breaks into espa, ol, b and sico, of which ol and b are too short. In "JLPT-N5
    // kanji, 100%!" the n5 goes for the same reason, while 100 stays.
    void searchTokens_data() {
        QTest::addColumn<TokenCase>("c");
        QTest::addRow("stop words and short pieces go") << TokenCase{QStringLiteral("Learn the Spanish verbs for travel"),
                                                                     {"spanish", "verbs", "travel"}};
        QTest::addRow("nothing longer than two letters") << TokenCase{QStringLiteral("ab cd"), {}};
        QTest::addRow("accented letters separate tokens")
            << TokenCase{QStringLiteral("Español básico"), {"espa", "sico"}};
        QTest::addRow("repeats skipped, at most four")
            << TokenCase{QStringLiteral("verbs verbs nouns adjectives adverbs particles"),
                         {"verbs", "nouns", "adjectives", "adverbs"}};
        QTest::addRow("digits and punctuation") << TokenCase{QStringLiteral("JLPT-N5 kanji, 100%!"), {"jlpt", "kanji", "100"}};
        QTest::addRow("only stop words") << TokenCase{QStringLiteral("about this and that"), {}};
        QTest::addRow("blank") << TokenCase{QStringLiteral("   "), {}};
    }
    void searchTokens() {
        QFETCH(TokenCase, c);
        QCOMPARE(SupabaseDeckService::extractSearchTokens(c.text), c.tokens);
    }

    // Two phrasings are recognised, one with the column in single quotes and one in double quotes,
    // without regard to case. One call turns off one flag, and the result is true only if that
    // flag was still on. This is what ends a retry loop: an error about a column already left out
    // cannot be cured by leaving it out again.
    void missingColumns_data() {
        QTest::addColumn<MissingColumnCase>("c");
        QTest::addRow("schema cache phrase") << MissingColumnCase{
            QStringLiteral("Could not find the 'byte_size' column of 'decks' in the schema cache"), {}, true,
            with({&DeckSchemaSupport::byteSize})};
        QTest::addRow("database phrase") << MissingColumnCase{QStringLiteral("column \"owner_id\" does not exist"), {}, true,
                                                              with({&DeckSchemaSupport::ownerId})};
        QTest::addRow("capital letters still match") << MissingColumnCase{
            QStringLiteral("COLUMN \"RATING_AVG\" DOES NOT EXIST"), {}, true, with({&DeckSchemaSupport::ratings})};
        QTest::addRow("rating_count turns the ratings flag off")
            << MissingColumnCase{QStringLiteral("Could not find the 'rating_count' column"), {}, true,
                                 with({&DeckSchemaSupport::ratings})};
        QTest::addRow("column already off is not retried")
            << MissingColumnCase{QStringLiteral("Could not find the 'byte_size' column"), with({&DeckSchemaSupport::byteSize}),
                                 false, with({&DeckSchemaSupport::byteSize})};
        // Without the quotes around the name the phrase does not match, even though byte_size is a
        // column that may be missing.
        QTest::addRow("table-qualified name is not the phrase")
            << MissingColumnCase{QStringLiteral("column decks.byte_size does not exist"), {}, false, {}};
        QTest::addRow("required column is not optional")
            << MissingColumnCase{QStringLiteral("Could not find the 'topic' column"), {}, false, {}};
        // The message names both columns, yet only ownerId goes off and userId stays on, so the
        // next attempt can still fall back to user_id.
        QTest::addRow("owner checked before user") << MissingColumnCase{
            QStringLiteral("Could not find the 'owner_id' column; column \"user_id\" does not exist"), {}, true,
            with({&DeckSchemaSupport::ownerId})};
        QTest::addRow("other errors") << MissingColumnCase{QStringLiteral("permission denied for table decks"), {}, false, {}};
    }
    void missingColumns() {
        QFETCH(MissingColumnCase, c);
        // A copy, because the call changes the flags in place and the row's own value should stay
        // as it was.
        DeckSchemaSupport support = c.before;
        QCOMPARE(SupabaseDeckService::disableMissingColumn(support, c.message), c.retried);
        QVERIFY(support == c.after);
    }

    // Two operations under way when a column turns out missing: each tests the error against the
    // flags it ran with, so both retry without the column, though the first to fail turned the
    // flag off before the second failed.
    void operationsFailingOnTheSameColumnBothRetry() {
        // No client is needed, since the attempts below never send a request.
        auto core = std::make_shared<DeckCatalogueCore>(nullptr);
        core->support.ownerId = false;  // turned off earlier: stays off
        QList<bool> ranWithCategory;
        // The flags arrive by value, so each run keeps the ones it started with while the shared
        // ones change. The captured reference lives in the closure and not in the coroutine's
        // frame, so `attempt` has to outlive both tasks.
        const auto attempt = [&ranWithCategory](DeckSchemaSupport s) -> QCoro::Task<int> {
            ranWithCategory.append(s.category);
            // The pause lets the second operation start before the first one fails. Without it,
            // the first would have turned the flag off already and the second would never run with
            // the old flags.
            co_await QCoro::sleepFor(std::chrono::milliseconds(20));
            if (s.category)
                throw PostgrestError(QStringLiteral("42703"), QStringLiteral("column \"category\" does not exist"), {}, {}, 400);
            co_return 1;
        };
        // Both tasks are started before either is waited for, which is what makes them overlap.
        auto first = DeckCatalogueCore::runWithSchemaRetry(core, attempt);
        auto second = DeckCatalogueCore::runWithSchemaRetry(core, attempt);
        QCOMPARE(testsupport::waitTask(std::move(first)), 1);
        QCOMPARE(testsupport::waitTask(std::move(second)), 1);
        // The first two entries are the overlapping first runs with the column, the last two the
        // retries without it. An operation that tested its error against the shared flags would
        // find category already off and give up.
        QCOMPARE(ranWithCategory, (QList<bool>{true, true, false, false}));
        DeckSchemaSupport expected;
        expected.category = false;
        expected.ownerId = false;
        // ownerId is still off, so a retry turns off a flag of its own and does not write back an
        // older set.
        QVERIFY(core->support == expected);
    }

    // The right phrase is not enough: it must be the message of a PostgrestError. The second error
    // carries the phrase in another field, and the third has it as its message but is a storage
    // error, so neither counts.
    void missingColumnLooksOnlyAtPostgrestMessages() {
        const PostgrestError postgrest(QStringLiteral("42703"), QStringLiteral("column \"category\" does not exist"), {}, {}, 400);
        QVERIFY(SupabaseDeckService::isMissingColumn(postgrest, QStringLiteral("category")));
        const PostgrestError hinted(QStringLiteral("PGRST204"), QStringLiteral("bad request"),
                                    QStringLiteral("Could not find the 'category' column"), {}, 400);
        QVERIFY(!SupabaseDeckService::isMissingColumn(hinted, QStringLiteral("category")));
        const StorageError storage(404, {}, QStringLiteral("Could not find the 'category' column"));
        QVERIFY(!SupabaseDeckService::isMissingColumn(storage, QStringLiteral("category")));
    }

    // Five columns are always asked for: id, topic, difficulty, card_count and created_at. The
    // others depend on their flags. user_id stands in for owner_id only when that one is off, and
    // the ratings flag covers both rating columns.
    void summaryColumns() {
        QCOMPARE(SupabaseDeckService::summaryColumns({}),
                 QStringLiteral("id, topic, difficulty, card_count, created_at, category, byte_size, visibility, owner_id, "
                                "master_id, rating_avg, rating_count"));
        QCOMPARE(SupabaseDeckService::summaryColumns(
                     with({&DeckSchemaSupport::byteSize, &DeckSchemaSupport::ownerId, &DeckSchemaSupport::ratings})),
                 QStringLiteral("id, topic, difficulty, card_count, created_at, category, visibility, user_id, master_id"));
        QCOMPARE(SupabaseDeckService::summaryColumns(with({&DeckSchemaSupport::byteSize, &DeckSchemaSupport::ownerId,
                                                          &DeckSchemaSupport::userId, &DeckSchemaSupport::visibility,
                                                          &DeckSchemaSupport::category, &DeckSchemaSupport::ratings,
                                                          &DeckSchemaSupport::masterId})),
                 QStringLiteral("id, topic, difficulty, card_count, created_at"));
    }

    // Each expected value is built from an earlier one where possible, so a row states just what
    // its JSON changes. Since `older`, `odd` and `textual` start from `empty`, a new default has
    // to be entered only there.
    void summaryRows_data() {
        QTest::addColumn<DeckCatalogueSummaryCase>("c");
        DeckSummary full;
        full.deckId = QStringLiteral("d1");
        full.topic = QStringLiteral("Verbs");
        full.category = QStringLiteral("Languages > Spanish");
        full.difficulty = QStringLiteral("Advanced");
        full.cardCount = 12;
        full.byteSize = 2048;
        full.visibility = DeckVisibility::Public;
        full.ownerId = QStringLiteral("u1");
        full.masterId = QStringLiteral("m1");
        full.ratingAverage = 4.5;
        full.ratingCount = 2;
        // The category arrives in lower case without blanks and leaves as "Languages > Spanish".
        // Both owner columns are filled, and owner_id wins over user_id.
        QTest::addRow("every column") << DeckCatalogueSummaryCase{
            Json::parse(R"({"id":"d1","topic":"Verbs","category":"languages>spanish","difficulty":"Advanced",
                "card_count":12,"created_at":"2025-01-01T10:00:00Z","byte_size":2048,"visibility":"public",
                "owner_id":"u1","user_id":"other","master_id":"m1","rating_avg":4.5,"rating_count":2})"),
            full};
        DeckSummary empty;
        empty.topic = QStringLiteral("Untitled deck");
        empty.difficulty = QStringLiteral("Beginner");
        QTest::addRow("empty row takes the defaults") << DeckCatalogueSummaryCase{Json::object(), empty};
        DeckSummary older = empty;
        older.deckId = QStringLiteral("7");
        older.ownerId = QStringLiteral("42");
        older.visibility = DeckVisibility::Public;
        older.cardCount = 3;
        // Ids stored as numbers become text, so 7 turns into "7". A null owner_id counts as
        // absent, and user_id is used in its place.
        QTest::addRow("number ids, user_id fallback, curated is public") << DeckCatalogueSummaryCase{
            Json::parse(R"({"id":7,"owner_id":null,"user_id":42,"visibility":"curated","card_count":"3"})"), older};
        DeckSummary odd = empty;
        odd.ratingCount = 0;
        odd.byteSize = 0;
        odd.cardCount = 2;
        // Unreadable counts become 0, while an unreadable average leaves the rating unset, so the
        // two rating fields can differ in kind. A fraction is cut and not rounded, 2.9 giving 2. A
        // category of nothing but separators and an unknown visibility leave the defaults.
        QTest::addRow("unreadable counts and ratings") << DeckCatalogueSummaryCase{
            Json::parse(R"({"rating_count":"n/a","rating_avg":"n/a","byte_size":"big","card_count":2.9,
                "category":" > ","visibility":"shared"})"),
            odd};
        DeckSummary textual = empty;
        textual.ratingAverage = 3.25;
        QTest::addRow("rating average as text") << DeckCatalogueSummaryCase{Json::parse(R"({"rating_avg":" 3.25 "})"), textual};
    }
    void summaryRows() {
        QFETCH(DeckCatalogueSummaryCase, c);
        DeckSummary summary = SupabaseDeckService::parseSummary(c.row);
        // Takes the time out of the comparison, so the whole-struct check at the end covers the
        // remaining fields. The single comparisons before it are there to name the field when
        // something differs.
        summary.createdAt = c.expected.createdAt;
        QCOMPARE(summary.deckId, c.expected.deckId);
        QCOMPARE(summary.topic, c.expected.topic);
        QCOMPARE(summary.category, c.expected.category);
        QCOMPARE(summary.ownerId, c.expected.ownerId);
        QVERIFY(summary == c.expected);
    }

    // A given time keeps its instant but is converted to local time. A null, unreadable text and
    // even a plain number fall back to now; 12345 is not taken for a count of seconds.
    void summaryTimes() {
        const auto given = SupabaseDeckService::parseSummary(Json{{"created_at", "2025-01-01T10:00:00Z"}}).createdAt;
        QCOMPARE(given, *Timestamp::parse(u"2025-01-01T10:00:00Z"));
        QVERIFY(!given.isUtc());
        // The fallback cannot be known exactly, so it is enclosed between one reading of the clock
        // before the call and one after it.
        const Timestamp before = Timestamp::nowLocal();
        for (const Json& value : {Json(nullptr), Json("yesterday"), Json(12345)}) {
            const auto fallback = SupabaseDeckService::parseSummary(Json{{"created_at", value}}).createdAt;
            QVERIFY(fallback >= before && fallback <= Timestamp::nowLocal());
        }
    }

    // The path is put into its display form, and the key is the lower-case version of it, so
    // spellings that differ in case share one key. Counts follow the rule of the summary rows: "7"
    // is read as 7, 2.9 is cut to 2, and "x" gives 0.
    void goalEntries() {
        const auto entry = BrowseCategoryEntry::fromJson(
            Json::parse(R"({"category_path":"languages > spanish","display_name":"spanish","deck_count":"7","child_count":2.9})"));
        QCOMPARE(entry.categoryPath, QStringLiteral("Languages > Spanish"));
        QCOMPARE(entry.key, QStringLiteral("languages > spanish"));
        QCOMPARE(entry.displayName, QStringLiteral("Spanish"));
        QCOMPARE(entry.deckCount, 7);
        QCOMPARE(entry.childCount, 2);
        const auto blank = BrowseCategoryEntry::fromJson(Json{{"display_name", "  "}, {"deck_count", "x"}});
        QVERIFY(blank.displayName.trimmed().isEmpty());
        QCOMPARE(blank.deckCount, 0);
    }

    // The row has no topic, so the one handed in is used. Absent optional columns stay unset
    // instead of becoming empty text.
    void masters() {
        const auto master = DeckMasterSummary::fromJson(Json{{"id", 5}, {"skill", "verbs"}, {"card_count", "12"}},
                                                        QStringLiteral("Spanish"));
        QCOMPARE(master.id, QStringLiteral("5"));
        QCOMPARE(master.topic, QStringLiteral("Spanish"));
        QCOMPARE(master.skill, std::optional<QString>(QStringLiteral("verbs")));
        QCOMPARE(master.imageStyle, std::optional<QString>());
        QCOMPARE(master.cardCount, 12);
    }

    // The four numbers are files done, files in total, bytes done and the estimated bytes. A known
    // size above 0 decides by bytes, otherwise the files do. The second row tells the two apart:
    // by bytes 300 / 200 = 1.5, by files it would be 4 / 4 = 1. The result is not capped at 1, so
    // a progress bar has to do that itself. With no files the answer is 0, which avoids dividing
    // by zero.
    void downloadProgress_data() {
        QTest::addColumn<ProgressCase>("c");
        QTest::addRow("by bytes") << ProgressCase{{1, 4, 50, 200}, 0.25};
        QTest::addRow("bytes may pass the estimate") << ProgressCase{{4, 4, 300, 200}, 1.5};
        QTest::addRow("no size: by files") << ProgressCase{{1, 4, 50, std::nullopt}, 0.25};
        QTest::addRow("size 0: by files") << ProgressCase{{3, 4, 50, 0}, 0.75};
        QTest::addRow("nothing to fetch") << ProgressCase{{0, 0, 50, std::nullopt}, 0.0};
    }
    void downloadProgress() {
        QFETCH(ProgressCase, c);
        QCOMPARE(c.progress.progress(), c.expected);
    }

    // Sizes are UTF-8 bytes, not characters, so "día" counts 4 and ひ counts 3. Ruby given as an
    // array counts just its readings; the segment without a reading and the "junk" entry add
    // nothing.
    void cardTextBytes() {
        Json row = Json::parse(R"({"question":"día","question_reading":"ab",
            "question_ruby":[{"base":"日","reading":"ひ"},{"base":"x"},"junk"],
            "answer":"day","image_prompt":"sun","audio_text":null})");
        // Ruby stored as the JSON text of its segments.
        row["answer_ruby"] = R"([{"base":"a","reading":"b"}])";
        QCOMPARE(SupabaseDeckService::flattenRuby(json::at(row, "question_ruby")), QStringLiteral("ひ"));
        // día 4 + ab 2 + ひ 3 + day 3 + the whole ruby text + sun 3
        const qint64 rubyText = QByteArray(R"([{"base":"a","reading":"b"}])").size();
        // Ruby held as JSON text is not taken apart but counted at its full length, here 28 bytes,
        // which brings the sum to 43. The null audio text adds 0.
        QCOMPARE(SupabaseDeckService::estimateCardTextBytes(row), 4 + 2 + 3 + 3 + rubyText + 3);
    }

    // Settings that are no JSON are dropped without failing the row, and a missing language
    // becomes English. The remote id comes from the argument, since this row carries no id.
    void deckRows() {
        const Json row = Json::parse(R"({"topic":"Verbs","category":" > ","generation_settings":"not json",
            "user_id":"u9","visibility":"public","rating_count":"4","created_at":"2025-02-01T00:00:00Z"})");
        const DeckDraft d = SupabaseDeckService::parseDeckRow(row, QStringLiteral("deck-1"));
        // A category that is present but blank gives an empty string, whereas a row without the
        // column gives no value at all. Code that treats the two alike loses that difference.
        QCOMPARE(d.category, std::optional<QString>(QString()));
        QVERIFY(!d.generationSettings);
        QCOMPARE(d.ownerId, std::optional<QString>(QStringLiteral("u9")));
        QCOMPARE(d.remoteId, std::optional<QString>(QStringLiteral("deck-1")));
        QCOMPARE(d.language, QStringLiteral("English"));
        QCOMPARE(d.ratingCount, std::optional<qint64>(4));
        QVERIFY(d.visibility == DeckVisibility::Public);
        QVERIFY(!SupabaseDeckService::parseDeckRow(Json::object(), QStringLiteral("x")).category);
        // The first argument is a JSON string holding the text {}, the second a real object. Both
        // storage forms must read the same.
        QVERIFY(SupabaseDeckService::parseGenerationSettings(Json("{}")) ==
                SupabaseDeckService::parseGenerationSettings(Json::object()));
        QVERIFY(!SupabaseDeckService::parseGenerationSettings(Json("  ")));
    }

    // A row without an id gets a generated one that differs from call to call, so two reads of
    // such a row cannot be matched by id. The id may come from "card_id" or "id". The media bytes
    // are passed in by the caller and are not looked up from the row.
    void cardRows() {
        const auto a = SupabaseDeckService::parseCardRow(Json{{"question", "q"}}, std::nullopt, std::nullopt);
        const auto b = SupabaseDeckService::parseCardRow(Json{{"question", "q"}}, std::nullopt, std::nullopt);
        QVERIFY(!a.id.isEmpty());
        QVERIFY(a.id != b.id);
        QCOMPARE(SupabaseDeckService::parseCardRow(Json{{"id", 9}}, std::nullopt, std::nullopt).id, QStringLiteral("9"));
        const auto ruby = SupabaseDeckService::parseCardRow(
            Json{{"card_id", "c"}, {"question_ruby", R"([{"base":"日","reading":"ひ"}])"}}, QByteArray("i"), std::nullopt);
        QCOMPARE(ruby.questionRuby.size(), 1);
        QCOMPARE(ruby.imageBytes, std::optional<QByteArray>(QByteArray("i")));
        QVERIFY(!ruby.questionReading);
    }

    // An id keeps just ASCII letters, digits, dash and underscore, so it cannot add a folder to
    // the path: "a b/c" becomes abc. If nothing is left, the word card takes its place, which
    // gives card_card.png.
    void mediaPaths_data() {
        QTest::addColumn<QString>("cardId");
        QTest::addColumn<QString>("image");
        QTest::addRow("blanks and slashes dropped") << QStringLiteral("a b/c") << QStringLiteral("decks/D/card_abc.png");
        QTest::addRow("only punctuation") << QStringLiteral("../..") << QStringLiteral("decks/D/card_card.png");
        QTest::addRow("dash and underscore kept") << QStringLiteral("x_1-Y") << QStringLiteral("decks/D/card_x_1-Y.png");
        QTest::addRow("other scripts dropped") << QStringLiteral("日本1") << QStringLiteral("decks/D/card_1.png");
    }
    void mediaPaths() {
        QFETCH(QString, cardId);
        QFETCH(QString, image);
        QCOMPARE(SupabaseDeckService::imagePath(QStringLiteral("D"), cardId), image);
        // Audio follows the same naming, so the expected path is made from the image's by cutting
        // the four characters of ".png".
        QCOMPARE(SupabaseDeckService::audioPath(QStringLiteral("D"), cardId), image.chopped(4) + QStringLiteral(".mp3"));
    }

    // Unset fields are not treated alike: focus is sent as null, while format_rules and
    // source_deck_id are left out entirely. A table without an optional column therefore never
    // hears of it unless there is something to store.
    void deckPayload() {
        DeckDraft d = deckCatalogueDeck();
        Json all = SupabaseDeckService::buildDeckPayload(d, 99, QStringLiteral("u1"), {});
        COMPARE_JSON(all["answer_language"], Json("English"));
        COMPARE_JSON(all["byte_size"], Json(99));
        COMPARE_JSON(all["owner_id"], Json("u1"));
        QVERIFY(!all.contains("user_id"));
        COMPARE_JSON(all["visibility"], Json("public"));
        COMPARE_JSON(all["card_count"], Json(2));
        QVERIFY(!all.contains("format_rules"));
        QVERIFY(!all.contains("source_deck_id"));
        QVERIFY(all["focus"].is_null());

        // An answer language of blanks counts as unset, so the key disappears instead of being
        // written as blank text.
        d.answerLanguage = QStringLiteral("  ");
        d.sourceDeckId = QStringLiteral("src");
        // With ownerId off the same user goes into user_id, as in the column list for reading.
        // Columns whose flags are off are omitted rather than sent as null, since naming them at
        // all would make the request fail.
        const Json older = SupabaseDeckService::buildDeckPayload(
            d, 99, QStringLiteral("u1"), with({&DeckSchemaSupport::ownerId, &DeckSchemaSupport::byteSize, &DeckSchemaSupport::category}));
        QVERIFY(!older.contains("answer_language"));
        QVERIFY(!older.contains("owner_id"));
        COMPARE_JSON(older["user_id"], Json("u1"));
        QVERIFY(!older.contains("byte_size"));
        QVERIFY(!older.contains("category"));
        COMPARE_JSON(older["source_deck_id"], Json("src"));

        // Without a user neither owner column is written, even though both are supported.
        const Json anonymous = SupabaseDeckService::buildDeckPayload(d, 0, std::nullopt, {});
        QVERIFY(!anonymous.contains("owner_id"));
        QVERIFY(!anonymous.contains("user_id"));
    }

    void byteEstimate() {
        DeckDraft d = deckCatalogueDeck();
        // Kitchen verbs 13, Beginner 8, Spanish 7, English 7; per card Q/A "Q c1" 4 + 4, prompt 6, say 3; one image of 3.
        QCOMPARE(SupabaseDeckService::estimateDeckBytes(d), 13 + 8 + 7 + 7 + 2 * (4 + 4 + 6 + 3) + 3);
    }

    // An inserted row names both media paths, with null for a missing one, and an empty ruby list
    // is stored as null too.
    void cardRowsForWrites() {
        FlashcardDraft c = deckCatalogueCard(QStringLiteral("c1"));
        c.questionRuby = {RubySegment{QStringLiteral("日"), QStringLiteral("ひ")}};
        const Json insert = SupabaseDeckService::buildCardRow(QStringLiteral("D"), c, 4, QStringLiteral("p.png"), std::nullopt);
        COMPARE_JSON(insert["card_index"], Json(4));
        QCOMPARE(insert["question_ruby"].size(), size_t(1));
        QVERIFY(insert["answer_ruby"].is_null());
        COMPARE_JSON(insert["image_path"], Json("p.png"));
        QVERIFY(insert["audio_path"].is_null());
        // For updates the card's position in the list becomes its index, so the list has to be the
        // whole deck in its final order.
        const Json updates = SupabaseDeckService::buildCardUpdateRows(QStringLiteral("D"), {deckCatalogueCard(QStringLiteral("a")), c});
        QCOMPARE(updates.size(), size_t(2));
        COMPARE_JSON(updates[1]["card_index"], Json(1));
        // The media keys must be absent and not null: an upsert writes the columns it is given, so
        // a null here would wipe paths that are still in use.
        QVERIFY(!updates[1].contains("image_path"));
        QVERIFY(!updates[1].contains("audio_path"));
    }

    // Cards are matched by id alone. "b" is on both sides and so is neither added nor removed,
    // wherever it stands. Removed cards come in the order of the remote list, added ones in the
    // order of the local deck.
    void cardDiff() {
        using Meta = SupabaseDeckService::RemoteCardMeta;
        const QList<Meta> remote{Meta{QStringLiteral("a")}, Meta{QStringLiteral("b")}, Meta{QStringLiteral("c")}};
        const auto diff = SupabaseDeckService::diffCards(
            remote, {deckCatalogueCard(QStringLiteral("d")), deckCatalogueCard(QStringLiteral("b")), deckCatalogueCard(QStringLiteral("e"))});
        QCOMPARE(diff.removed.size(), 2);
        QCOMPARE(diff.removed[0].cardId, QStringLiteral("a"));
        QCOMPARE(diff.removed[1].cardId, QStringLiteral("c"));
        QCOMPARE(diff.added.size(), 2);
        QCOMPARE(diff.added[0].id, QStringLiteral("d"));
        QCOMPARE(diff.added[1].id, QStringLiteral("e"));
        const auto same = SupabaseDeckService::diffCards(remote, {deckCatalogueCard("a"), deckCatalogueCard("b"), deckCatalogueCard("c")});
        QVERIFY(same.removed.isEmpty() && same.added.isEmpty());
    }

    // The fields are card id, image path, audio path and master card id. A card taken from a
    // master keeps its image in storage, because the picture may serve other decks, but its audio
    // goes. The picture under masters/ is left alone too, and empty paths are skipped.
    void removableMedia() {
        using Meta = SupabaseDeckService::RemoteCardMeta;
        const QList<Meta> cards{
            Meta{QStringLiteral("own"), QStringLiteral("decks/D/card_own.png"), QStringLiteral("decks/D/card_own.mp3"), std::nullopt},
            Meta{QStringLiteral("master"), QStringLiteral("decks/D/card_m.png"), QStringLiteral("decks/D/card_m.mp3"), QStringLiteral("mc1")},
            Meta{QStringLiteral("shared"), QStringLiteral("masters/m1/x.png"), std::nullopt, QString()},
            Meta{QStringLiteral("empty"), QString(), QString(), QString()},
        };
        QCOMPARE(SupabaseDeckService::removableImagePaths(cards), QStringList{QStringLiteral("decks/D/card_own.png")});
        QCOMPARE(SupabaseDeckService::removableAudioPaths(cards),
                 (QStringList{QStringLiteral("decks/D/card_own.mp3"), QStringLiteral("decks/D/card_m.mp3")}));
        QCOMPARE(SupabaseDeckService::parseCardMeta(Json{{"card_id", 3}, {"image_path", nullptr}}).cardId, QStringLiteral("3"));
    }

    // 250 ids in pieces of 100 give 100, 100 and 50, with the last piece starting at id 200. An
    // empty list gives no piece at all rather than one empty piece, so a loop over the pieces does
    // nothing.
    void chunks() {
        QStringList ids;
        for (int i = 0; i < 250; ++i) ids.append(QString::number(i));
        const auto pieces = SupabaseDeckService::chunked(ids, 100);
        QCOMPARE(pieces.size(), 3);
        QCOMPARE(pieces[2].size(), 50);
        QCOMPARE(pieces[2].first(), QStringLiteral("200"));
        QVERIFY(SupabaseDeckService::chunked({}, 100).isEmpty());
    }

    // An older decks table, as a server that names each missing column in turn.
    void schemaRetryLearnsMissingColumnsOneByOne() {
        CatalogueBackend backend;
        QVERIFY(backend.start());
        FakeProviderServer& server = backend.server;
        SupabaseDeckService& service = *backend.service;
        const QString decks = QStringLiteral("/rest/v1/decks");

        // Replies to one path are handed out in the order they were queued, so each attempt meets
        // the next missing column. Three refusals and one success make four requests for a single
        // call.
        server.enqueue(decks, missingColumn(QStringLiteral("Could not find the 'byte_size' column of 'decks' in the schema cache")));
        server.enqueue(decks, missingColumn(QStringLiteral("column \"owner_id\" does not exist")));
        server.enqueue(decks, missingColumn(QStringLiteral("Column \"RATING_AVG\" does not exist")));
        server.enqueue(decks, FakeProviderServer::raw(200, R"([{"id": "d1", "owner_id": null, "user_id": 42}])", "application/json"));
        const auto first = testsupport::waitTask(service.fetchDeckSummaries(DeckRemoteFilter::Public));
        QCOMPARE(first.size(), 1);
        QCOMPARE(first[0].ownerId, std::optional<QString>(QStringLiteral("42")));
        QCOMPARE(server.requestCount(), 4);
        // The sent list has no blanks after the commas, unlike the text from summaryColumns().
        QCOMPARE(selectOf(server.requests().at(0)),
                 QStringLiteral("id,topic,difficulty,card_count,created_at,category,byte_size,visibility,owner_id,master_id,rating_avg,rating_count"));
        // byte_size and both rating columns are gone, and user_id has taken the place of owner_id.
        // That is why the row's 42 comes back as the owner.
        QCOMPARE(selectOf(server.lastRequest()),
                 QStringLiteral("id,topic,difficulty,card_count,created_at,category,visibility,user_id,master_id"));

        // The instance remembers: the next query is right the first time.
        server.enqueue(decks, FakeProviderServer::raw(200, "[]", "application/json"));
        testsupport::waitTask(service.searchPublicDecks(QStringLiteral("ab"), 5));
        QCOMPARE(server.requestCount(), 5);
        QCOMPARE(selectOf(server.lastRequest()), selectOf(server.requests().at(3)));

        // A column already left out is not retried, and other failures pass unchanged.
        server.enqueue(decks, missingColumn(QStringLiteral("Could not find the 'byte_size' column")));
        QCOMPARE(testsupport::failureOf(service.fetchDeckSummaries(DeckRemoteFilter::Public)),
                 QStringLiteral("Could not find the 'byte_size' column"));
        QCOMPARE(server.requestCount(), 6);
        FakeReply dropped;
        dropped.dropConnection = true;
        server.enqueue(decks, dropped);
        // The text of a network failure depends on the platform, so the check is just that there
        // was a failure; "<no failure>" is what failureOf gives for a task that succeeded.
        QVERIFY(testsupport::failureOf(service.fetchDeckSummaries(DeckRemoteFilter::Public)) != QStringLiteral("<no failure>"));
        // With none left over, each scripted reply was really asked for.
        QCOMPARE(server.pendingReplies(), 0);
    }

    // A decks table without the category column: the first change of a category learns it from the
    // refused request and raises the fixed message; later ones raise it at once, sending nothing.
    void categoryChangeWithoutTheColumn() {
        CatalogueBackend backend;
        QVERIFY(backend.start());
        FakeProviderServer& server = backend.server;
        const QString decks = QStringLiteral("/rest/v1/decks");
        const QString message = QStringLiteral("Category is not available in the current schema.");
        server.enqueue(decks, missingColumn(QStringLiteral("column \"category\" does not exist")));
        QCOMPARE(testsupport::failureOf(backend.service->updateCategory(QStringLiteral("Languages > Spanish"), QStringLiteral("d1"))), message);
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(server.requests().at(0).method, QByteArray("PATCH"));
        // Another deck and another category, to show that the knowledge belongs to the service and
        // not to one request. The count stays at 1.
        QCOMPARE(testsupport::failureOf(backend.service->updateCategory(QStringLiteral("Languages > French"), QStringLiteral("d2"))), message);
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(server.pendingReplies(), 0);
    }

    // What an upload and a sync send, against a server that answers as scripted: a big deck's
    // cards go 150 to a request, an insert that names no deck stops the upload before any card,
    // and a cards table without the master column is listed in the short form on every sync.
    void uploadAndSyncRequests() {
        CatalogueBackend backend;
        QVERIFY(backend.start());
        FakeProviderServer& server = backend.server;
        SupabaseDeckService& service = *backend.service;
        const QString decks = QStringLiteral("/rest/v1/decks");
        const QString cards = QStringLiteral("/rest/v1/deck_cards");
        const auto answer = [](int status, const char* body) { return FakeProviderServer::raw(status, body, "application/json"); };

        DeckDraft big = deckCatalogueDeck();
        big.cards.clear();
        // The cards carry no media, so the upload consists of the deck's row and the card inserts,
        // and no storage reply has to be scripted.
        for (int i = 0; i < 320; ++i) big.cards.append(deckCatalogueCard(QStringLiteral("n%1").arg(i)));
        server.enqueue(decks, answer(201, R"({"id": "d9"})"));
        for (int i = 0; i < 3; ++i) server.enqueue(cards, answer(201, ""));
        const DeckUploadResult uploaded = testsupport::waitTask(service.uploadDeck(big));
        QCOMPARE(uploaded.id, QStringLiteral("d9"));
        QCOMPARE(server.requestsTo(decks).size(), 1);
        const QList<RecordedRequest> inserts = server.requestsTo(cards);
        QList<qsizetype> sizes;
        // A body that is no array is recorded as -1, so it shows up as a wrong size instead of
        // passing for a small batch.
        for (const RecordedRequest& r : inserts) sizes.append(r.json.is_array() ? qsizetype(r.json.size()) : -1);
        QCOMPARE(sizes, (QList<qsizetype>{150, 150, 20}));
        // The numbering runs on across requests. The second batch starts with n150, and the last
        // of the 20 cards in the third has index 300 + 19 = 319.
        QCOMPARE(json::text(json::at(inserts[1].json[0], "card_id")), std::optional<QString>(QStringLiteral("n150")));
        QCOMPARE(json::integer(json::at(inserts[2].json[19], "card_index")), std::optional<qint64>(319));
        QCOMPARE(server.pendingReplies(), 0);

        // An empty id and a missing one are both refused. This deck has a picture, so the storage
        // check below would notice an upload that began before the id was known.
        for (const char* body : {R"({"id": ""})", R"({"topic": "Kitchen verbs"})"}) {
            server.reset();
            server.enqueue(decks, answer(201, body));
            QCOMPARE(testsupport::failureOf(service.uploadDeck(deckCatalogueDeck())), QStringLiteral("Supabase did not return a deck id."));
            QVERIFY(server.requestsTo(cards).isEmpty());
            QVERIFY(server.requestsTo(QStringLiteral("/storage/v1/object/card-images/decks/")).isEmpty());
        }

        // The same deck synced twice: each listing first asks with the master column, then without.
        DeckDraft synced = deckCatalogueDeck();
        synced.remoteId = QStringLiteral("d9");
        server.reset();
        for (int run = 0; run < 2; ++run) {
            // One sync takes these replies in order: the deck is looked up, the listing is
            // refused, the short listing succeeds, the card texts are written, and the deck's row
            // is updated. The remote ids c1 and c2 equal the local ones, hence nothing added and
            // nothing removed.
            server.enqueue(decks, answer(200, R"({"id": "d9"})"));
            server.enqueue(cards, missingColumn(QStringLiteral("column \"master_card_id\" does not exist")));
            server.enqueue(cards, answer(200, R"([{"card_id": "c1", "image_path": "decks/d9/card_c1.png", "audio_path": null},
                                                  {"card_id": "c2", "image_path": null, "audio_path": null}])"));
            server.enqueue(cards, answer(201, ""));  // the texts' upsert
            server.enqueue(decks, answer(200, R"([{"id": "d9"}])"));  // the deck row's update
            const DeckSyncResult result = testsupport::waitTask(service.syncDeck(synced));
            QCOMPARE(result.remoteId, QStringLiteral("d9"));
            QCOMPARE(result.added, 0);
            QCOMPARE(result.removed, 0);
        }
        QStringList listings;
        for (const RecordedRequest& r : server.requestsTo(cards))
            if (r.method == "GET") listings << selectOf(r);
        const QString full = QStringLiteral("card_id,image_path,audio_path,master_card_id");
        const QString shortForm = QStringLiteral("card_id,image_path,audio_path");
        // Unlike the optional columns of the decks table, the missing master column is not
        // remembered, so the second sync asks for it again and is refused again.
        QCOMPARE(listings, (QStringList{full, shortForm, full, shortForm}));
        QCOMPARE(server.pendingReplies(), 0);
        // Another failure of the listing is not taken for the missing column.
        server.reset();
        // The short form would still ask for image_path, so falling back could not help here. One
        // request to the cards table shows that it is not tried.
        server.enqueue(decks, answer(200, R"({"id": "d9"})"));
        server.enqueue(cards, missingColumn(QStringLiteral("column \"image_path\" does not exist")));
        QCOMPARE(testsupport::failureOf(service.syncDeck(synced)), QStringLiteral("column \"image_path\" does not exist"));
        QCOMPARE(server.requestsTo(cards).size(), 1);
        // The configuration would otherwise outlive this case, with the address of a server that
        // is gone.
        ApiConfig::setValues({});
    }

    // The index a picture's row is written under is the one the server gave, read as a count;
    // a value no count holds leaves the card without an index, and nothing is uploaded.
    void cardImageIndexesAreCounts_data() {
        // The index is kept as raw JSON text, so that a row can hold forms such as 1e300 exactly
        // as a server would send them.
        QTest::addColumn<QByteArray>("index");
        QTest::addColumn<std::optional<qint64>>("written");  // none: the update fails
        QTest::addRow("integer") << QByteArray("4") << std::optional<qint64>(4);
        QTest::addRow("fraction") << QByteArray("2.9") << std::optional<qint64>(2);
        // Above 2147483647, the largest signed 32-bit value, so a narrower integer anywhere on the
        // way from listing to write would change it.
        QTest::addRow("past 32 bits") << QByteArray("3000000000") << std::optional<qint64>(3'000'000'000);
        QTest::addRow("huge") << QByteArray("1e300") << std::optional<qint64>();
        QTest::addRow("huge negative") << QByteArray("-1e300") << std::optional<qint64>();
        QTest::addRow("null") << QByteArray("null") << std::optional<qint64>();
    }
    void cardImageIndexesAreCounts() {
        QFETCH(QByteArray, index);
        QFETCH(std::optional<qint64>, written);
        CatalogueBackend backend;
        QVERIFY(backend.start());
        FakeProviderServer& server = backend.server;
        const QString cards = QStringLiteral("/rest/v1/deck_cards");
        const QString storage = QStringLiteral("/storage/v1/object/%1/%2")
                                    .arg(ApiConfig::supabaseImagesBucket(), SupabaseDeckService::imagePath(QStringLiteral("d1"), QStringLiteral("c1")));
        // The raw index is pasted into the listing, giving for example {"card_id": "c1",
        // "card_index": 4}. The replies for the upload and the write are queued for the failing
        // rows as well, where they stay unused.
        server.enqueue(cards, FakeProviderServer::raw(200, R"([{"card_id": "c1", "card_index": )" + index + "}]", "application/json"));
        server.enqueue(storage, FakeProviderServer::raw(200, R"({"Key": "k"})", "application/json"));
        server.enqueue(cards, FakeProviderServer::raw(201, "", "application/json"));
        const FlashcardDraft card = deckCatalogueCard(QStringLiteral("c1"), QByteArray("png"));
        if (written) {
            testsupport::waitTask(backend.service->updateCardImages(QStringLiteral("d1"), {card}));
            const QList<RecordedRequest> writes = server.requestsTo(cards);
            QCOMPARE(writes.size(), 2);
            // The first request to the cards table is the listing and the second the write, so the
            // index is read from the second.
            QCOMPARE(json::integer(json::at(writes[1].json[0], "card_index")), written);
        } else {
            // The index is checked before the upload, so a failure leaves no picture in storage
            // without a row that points to it.
            QCOMPARE(testsupport::failureOf(backend.service->updateCardImages(QStringLiteral("d1"), {card})),
                     QStringLiteral("Missing card index for c1."));
            QCOMPARE(server.requestCount(), 1);  // the listing only: no upload, no write
        }
        ApiConfig::setValues({});
    }

    // The existence check of a sync: only a definite "no such row" uploads the deck anew; any
    // other failure fails the sync with its own message and writes nothing.
    void syncExistenceCheck_data() {
        // Taking a time-out or a refused token for a missing row would create a second copy of a
        // deck that still exists. That is why the rows differ in status and code but, apart from
        // the first, expect the same outcome.
        QTest::addColumn<FakeReply>("check");
        QTest::addColumn<bool>("created");
        QTest::addColumn<QString>("failure");  // the sync's message; empty: any
        const auto answer = [](int status, const Json& body) { return FakeProviderServer::raw(status, json::dump(body), "application/json"); };
        QTest::addRow("no such row") << answer(406, Json{{"code", "PGRST116"}, {"message", "Cannot coerce the result to a single JSON object"},
                                                         {"details", "The result contains 0 rows"}})
                                     << true << QString();
        QTest::addRow("statement time-out")
            << answer(500, Json{{"code", "57014"}, {"message", "canceling statement due to statement timeout"}}) << false
            << QStringLiteral("canceling statement due to statement timeout");
        QTest::addRow("database unreachable")
            << answer(503, Json{{"code", "PGRST000"}, {"message", "Database client error. Retrying the connection."}}) << false
            << QStringLiteral("Database client error. Retrying the connection.");
        QTest::addRow("refused token") << answer(401, Json{{"code", "PGRST301"}, {"message", "JWT expired"}}) << false
                                       << QStringLiteral("JWT expired");
        FakeReply dropped;
        dropped.dropConnection = true;
        QTest::addRow("connection dropped") << dropped << false << QString();
    }
    void syncExistenceCheck() {
        QFETCH(FakeReply, check);
        QFETCH(bool, created);
        QFETCH(QString, failure);
        CatalogueBackend backend;
        QVERIFY(backend.start());
        FakeProviderServer& server = backend.server;
        const QString decks = QStringLiteral("/rest/v1/decks");
        const QString cards = QStringLiteral("/rest/v1/deck_cards");
        DeckDraft synced = deckCatalogueDeck();
        synced.remoteId = QStringLiteral("gone-or-not");
        // Without the picture the new upload needs no storage reply, so what is scripted is the
        // deck's insert and one insert for the cards.
        synced.cards[0].imageBytes.reset();  // no media to store
        server.enqueue(decks, check);
        if (created) {
            server.enqueue(decks, FakeProviderServer::raw(201, R"({"id": "fresh-1"})", "application/json"));
            server.enqueue(cards, FakeProviderServer::raw(201, "", "application/json"));
            const DeckSyncResult result = testsupport::waitTask(backend.service->syncDeck(synced));
            // The sync returns the id of the new row, not the one the deck came with, so the
            // caller has to store it. The cards all count as added.
            QCOMPARE(result.remoteId, QStringLiteral("fresh-1"));
            QCOMPARE(result.added, qint64(synced.cards.size()));
            QCOMPARE(server.requestsTo(decks).size(), 2);
            QCOMPARE(server.requestsTo(decks)[1].method, QByteArray("POST"));
        } else {
            const QString got = testsupport::failureOf(backend.service->syncDeck(synced));
            QVERIFY(got != QStringLiteral("<no failure>"));
            if (!failure.isEmpty()) QCOMPARE(got, failure);
            // Looks at the method of each request instead of at their number: reading again would
            // do no harm, but a POST or PATCH would have changed the table.
            for (const RecordedRequest& r : server.requestsTo(decks)) QCOMPARE(r.method, QByteArray("GET"));
            QVERIFY(server.requestsTo(cards).isEmpty());
            QVERIFY(server.requestsTo(QStringLiteral("/storage/v1/object/card-images/decks/")).isEmpty());
        }
        QCOMPARE(server.pendingReplies(), 0);
        ApiConfig::setValues({});
    }

    // The client is null, so a call that got past the configuration check could not do its work.
    // The values are cleared here first, so the case does not depend on which one ran before it.
    void unconfiguredFailsFirst() {
        ApiConfig::setValues({});
        SupabaseDeckService service(nullptr);
        const QString missing = QStringLiteral("Missing Supabase configuration.");
        QCOMPARE(testsupport::failureOf(service.validateConnection()), missing);
        // Blank text, an empty topic and an empty card list leave little or nothing to do, and an
        // early return could hide the missing configuration. The check has to come before such
        // shortcuts.
        QCOMPARE(testsupport::failureOf(service.searchPublicDecks(QStringLiteral("  "), 5)), missing);
        QCOMPARE(testsupport::failureOf(service.fetchMastersByTopic(QString())), missing);
        QCOMPARE(testsupport::failureOf(service.fetchDeckById(QStringLiteral("d"))), missing);
        QCOMPARE(testsupport::failureOf(service.updateCardImages(QStringLiteral("d"), {})), missing);
        QCOMPARE(testsupport::failureOf(service.deleteDeck(QStringLiteral("d"))), missing);
        QCOMPARE(testsupport::failureOf(service.fetchDeckSummaries(DeckRemoteFilter::Shared)), missing);
        // Also for a page past the last one the catalogue serves.
        const qint64 beyond = SupabaseDeckService::kBrowseMaxOffset + 1;
        QCOMPARE(testsupport::failureOf(service.fetchBrowseDecksByCategory(QStringLiteral("Languages"), 24, beyond)), missing);
        QCOMPARE(testsupport::failureOf(service.fetchBrowseGoals(beyond, std::nullopt)), missing);
    }
};

// The cases above wait for timers and network replies, which need a Qt event loop to be delivered.
TIVORN_TEST_GUILESS_MAIN(TestDeckCatalogueRows)
#include "test_deck_catalogue.moc"
