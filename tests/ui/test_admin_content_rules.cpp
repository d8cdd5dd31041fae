// The content tools' pure rules: the topic plan's line format (parse, keys, write, append, count,
// preview), the language of a category path and typed language lists, the language-deck topic
// read against a scripted backend (paging and master chunks), and the catalogue's tree, search
// and path matching.

#include "fake_provider_server.h"
#include "models/deck_draft.h"
#include "test_checks.h"
#include "platform/async.h"
#include "screens/admin/deck_catalog_rules.h"
#include "screens/admin/language_operations.h"
#include "screens/admin/topic_entry_format.h"
#include "supabase/session_storage.h"
#include "supabase/supabase_client.h"

#include <QTest>
#include "test_main.h"
#include <QUrlQuery>

namespace tef = topic_entry_format;
namespace lang = language_operations;
namespace dcr = deck_catalog_rules;

namespace {

// Both the fallback given to the parser and the default category of entry(), so a line without its
// own category compares equal to a bare entry().
const QString kFallback = QStringLiteral("Languages > French");

// Fields not set here keep their DeckSummary defaults. A std::nullopt category and a blank one are
// different inputs, and categoryTree() uses both.
DeckSummary contentRulesDeck(const QString& id, const std::optional<QString>& category, const QString& topic) {
    DeckSummary d;
    d.deckId = id;
    d.category = category;
    d.topic = topic;
    return d;
}

// A backend client whose PostgREST is the scripted server.
std::unique_ptr<SupabaseClient> clientOf(FakeProviderServer& server) {
    // The base URL is read once, when the client is built, so the server has to be started before
    // this call. Each caller also declares the server first, so it is destroyed after the client.
    SupabaseClientOptions options;
    options.sessionStorage = std::make_shared<MemorySessionStorage>();
    options.autoRefreshToken = false;
    return std::make_unique<SupabaseClient>(QUrl(server.baseUrl()), QStringLiteral("anon"), options);
}

// Keeps the order of the list, so comparing ids checks the order of a result as well as its
// members.
QStringList contentRulesIds(const QList<DeckSummary>& decks) {
    QStringList out;
    for (const auto& d : decks) out << d.deckId;
    return out;
}

}  // namespace

struct ParseCase {
    QString text;
    QList<TopicPlanEntry> expected;
};
// Qt's addColumn and QFETCH carry a row's value through the meta-type system, which needs this
// declaration. The macro specialises a Qt template, so it has to stay outside any namespace and
// after the complete struct.
Q_DECLARE_METATYPE(ParseCase)

struct FormatCase {
    TopicPlanEntry entry;
    QString line;
};
Q_DECLARE_METATYPE(FormatCase)

struct LanguageCase {
    // For languageFromCategory(), std::nullopt means that the path yields no language at all,
    // which is not the same as an empty name.
    QString path;
    std::optional<QString> language;
};
Q_DECLARE_METATYPE(LanguageCase)

struct ContentRulesMatchCase {
    // A topic of std::nullopt asks for no topic filter. The difference matters, because giving a
    // topic also switches off the fallback on the last path segment.
    QString path;
    bool includeSubcategories;
    std::optional<QString> topic;
    QStringList ids;
};
Q_DECLARE_METATYPE(ContentRulesMatchCase)

class TestAdminContentRules final : public QObject {
    Q_OBJECT

    static TopicPlanEntry entry(const QString& topic, const QString& category = kFallback, bool explicitCategory = false) {
        // The category and the explicit flag are set separately because a parsed entry can hold
        // the fallback category without being explicit. Overrides stay unset, so a case has to
        // name each one its line should produce.
        TopicPlanEntry e;
        e.topic = topic;
        e.category = category;
        e.hasExplicitCategory = explicitCategory;
        return e;
    }

private Q_SLOTS:
    void parse_data() {
        QTest::addColumn<ParseCase>("c");
        QTest::addRow("empty text") << ParseCase{QString(), {}};
        QTest::addRow("blank lines") << ParseCase{QStringLiteral("  \r\n \n"), {}};
        // The carriage return of a Windows line ending must not become part of the topic.
        QTest::addRow("plain topic takes the fallback") << ParseCase{QStringLiteral("Food\r\n"), {entry(QStringLiteral("Food"))}};
        // The first line has a category but no topic, the second has overrides but no topic.
        // Neither makes an entry, and neither stops the lines after it.
        QTest::addRow("empty topic and empty head skipped")
            << ParseCase{QStringLiteral("French ::\n| cards=5\nFood"), {entry(QStringLiteral("Food"))}};
        // Keys ignore case, so the second line is a duplicate and is dropped whole: its cards=3 is
        // not merged into the first entry.
        QTest::addRow("same key once, first wins")
            << ParseCase{QStringLiteral("Food\nfood | cards=3"), {entry(QStringLiteral("Food"))}};
        {
            // The key covers the category as well as the topic, so the same topic under A and
            // under B gives two entries.
            auto a = entry(QStringLiteral("Food"), QStringLiteral("A"), true);
            auto b = entry(QStringLiteral("Food"), QStringLiteral("B"), true);
            QTest::addRow("different categories differ") << ParseCase{QStringLiteral("A :: Food\nB :: Food"), {a, b}};
        }
        {
            // The split is at the first separator only: "A" is the category and "B :: C" the
            // topic.
            auto e = entry(QStringLiteral("B :: C"), QStringLiteral("A"), true);
            QTest::addRow("later :: stays in the topic") << ParseCase{QStringLiteral("A :: B :: C"), {e}};
        }
        {
            // Three things change on the way in: the group name becomes "Languages", the arrow
            // becomes " > " and "spanish" gets its capital.
            auto e = entry(QStringLiteral("Food"), QStringLiteral("Languages > Spanish"), true);
            QTest::addRow("category normalised") << ParseCase{QStringLiteral("language learning -> spanish :: Food"), {e}};
        }
        // A separator with nothing before it does not bring in the fallback: the category stays
        // empty and the flag stays false.
        QTest::addRow("blank category part: empty, not explicit")
            << ParseCase{QStringLiteral("  :: Food"), {entry(QStringLiteral("Food"), QString(), false)}};
        {
            // Here "level" is an alias of difficulty, "no" reads as false, and the single quotes
            // around vocab are removed.
            auto e = entry(QStringLiteral("Food"));
            e.cardCount = 12;
            e.generateImages = false;
            e.difficulty = QStringLiteral("Advanced");
            e.presetId = QStringLiteral("vocab");
            QTest::addRow("overrides with aliases and quotes")
                << ParseCase{QStringLiteral("Food | cards=12 | images=no | level=Advanced | preset='vocab'"), {e}};
        }
        // "=5" has no key and "cards" has no equals sign. Each part is dropped alone and the topic
        // is kept.
        QTest::addRow("no key or no = ignored") << ParseCase{QStringLiteral("Food | =5 | cards"), {entry(QStringLiteral("Food"))}};
        QTest::addRow("unknown bool stays none") << ParseCase{QStringLiteral("Food | audio=maybe"), {entry(QStringLiteral("Food"))}};
        // The last value for a key decides even when it has no number: "many" clears the earlier
        // 10 and leaves no card count, not 10.
        QTest::addRow("later override replaces even when unreadable")
            << ParseCase{QStringLiteral("Food | cards=10 | cards=many"), {entry(QStringLiteral("Food"))}};
        {
            // Numbers come from the first run of digits: -5 gives 5, 1.5 gives 1 and x3 gives 3.
            // Keys match in any case and with a hyphen or an underscore, while the style value
            // keeps its own capitals.
            auto e = entry(QStringLiteral("Food"));
            e.cardCount = 5;
            e.batchGridSize = 1;
            e.batchCount = 3;
            e.batchMode = true;
            e.generateAudio = true;
            e.styleId = QStringLiteral("Ink Wash");
            QTest::addRow("digits, key case, value case")
                << ParseCase{QStringLiteral("Food | CARDS=-5 | Grid=1.5 | batch-count=x3 | batch_mode=Y | generate-audio=on | "
                                            "STYLE=\"Ink Wash\""),
                             {e}};
        }
        // A value that is blank, before or after its quotes are removed, leaves the field unset
        // instead of storing an empty string.
        QTest::addRow("quoted blank value skipped")
            << ParseCase{QStringLiteral("Food | preset=\" \" | difficulty="), {entry(QStringLiteral("Food"))}};
        {
            // Quotes are removed only as a pair. A single character is both the first and the last
            // of its value, so a check of the two ends alone would take it for a pair.
            auto e = entry(QStringLiteral("Food"));
            e.presetId = QStringLiteral("\"");
            QTest::addRow("a lone quote stays") << ParseCase{QStringLiteral("Food | preset=\""), {e}};
        }
    }
    void parse() {
        QFETCH(ParseCase, c);
        // Compares whole lists, so extra entries, a changed order or an override that should have
        // stayed unset all fail the row.
        QCOMPARE(tef::parseTopicEntries(c.text, kFallback), c.expected);
    }

    void format_data() {
        QTest::addColumn<FormatCase>("c");
        {
            // The entry's own category is written, not the fallback passed by format(). Booleans
            // come out as on or off whichever word was read.
            auto e = entry(QStringLiteral("Food"), kFallback, true);
            e.presetId = QStringLiteral("vocab");
            e.cardCount = 20;
            e.generateImages = false;
            QTest::addRow("explicit category with overrides")
                << FormatCase{e, QStringLiteral("Languages > French :: Food | preset=vocab | cards=20 | images=off")};
        }
        // The entry does hold a category, but it is left out because it is not explicit. Read
        // back, the line takes the fallback in force at that time.
        QTest::addRow("no explicit category: topic alone") << FormatCase{entry(QStringLiteral("Food")), QStringLiteral("Food")};
        {
            // An explicit flag with an empty category still writes a category part, filled from
            // the fallback argument.
            auto e = entry(QStringLiteral("Food"), QString(), true);
            QTest::addRow("explicit but empty uses the fallback") << FormatCase{e, QStringLiteral("Fallback > X :: Food")};
        }
        {
            // The fields are set here in another order than they are written in, which shows that
            // the writer fixes the order. The difficulty is trimmed, and a blank preset counts as
            // not set.
            auto e = entry(QStringLiteral("Food"));
            e.presetId = QStringLiteral("  ");
            e.difficulty = QStringLiteral(" Hard ");
            e.styleId = QStringLiteral("s");
            e.batchMode = true;
            e.batchGridSize = 4;
            e.batchCount = 2;
            e.generateAudio = false;
            QTest::addRow("fixed order, blank preset left out")
                << FormatCase{e, QStringLiteral("Food | style=s | batch=on | grid=4 | batches=2 | audio=off | difficulty=Hard")};
        }
    }
    void format() {
        QFETCH(FormatCase, c);
        // This fallback differs from kFallback on purpose of the check: when it shows up in a
        // line, it can only have come from this argument.
        QCOMPARE(tef::formatTopicEntry(c.entry, QStringLiteral("Fallback > X")), c.line);
    }

    void writtenLinesParseBack() {
        // Ties the writer to the parser: each key and boolean word written must be one the parser
        // accepts. The category is already in normal form, since the parser would otherwise change
        // it and the comparison would fail.
        auto e = entry(QStringLiteral("Food"), QStringLiteral("Languages > Spanish"), true);
        e.cardCount = 8;
        e.generateImages = true;
        e.difficulty = QStringLiteral("Beginner");
        QCOMPARE(tef::parseTopicEntries(tef::formatTopicEntry(e, kFallback), kFallback), QList<TopicPlanEntry>{e});
    }

    void appendAndCount() {
        const QList<TopicPlanEntry> explicitEntries{entry(QStringLiteral("Food"), kFallback, true),
                                                    entry(QStringLiteral("Travel"), kFallback, true),
                                                    entry(QStringLiteral("travel"), kFallback, true)};
        // Appending to an empty plan starts without a line break; duplicates in the list go in once.
        const auto first = tef::appendTopicEntries(QString(), explicitEntries, kFallback);
        // Three entries go in and two are added, because "Travel" and "travel" share one key.
        QCOMPARE(first.added, 2);
        QCOMPARE(first.text, QStringLiteral("Languages > French :: Food\nLanguages > French :: Travel"));
        // Counting must agree with appending: once the entries are in the text, the count for the
        // same list is 0.
        QCOMPARE(tef::countNewTopicEntries(first.text, explicitEntries, kFallback), 0);
        const auto again = tef::appendTopicEntries(first.text, explicitEntries, kFallback);
        QCOMPARE(again.added, 0);
        // With nothing to add, the text comes back unchanged.
        QCOMPARE(again.text, first.text);

        // A plain line does not hold back an explicit entry of the same key, but holds back a plain one.
        const QString plain = QStringLiteral("  Food  \n");
        const QList<TopicPlanEntry> explicitFood{entry(QStringLiteral("Food"), kFallback, true)};
        // The explicit category equals the fallback, yet the entry still counts as new, because an
        // explicit key and a plain key are kept apart.
        QCOMPARE(tef::countNewTopicEntries(plain, explicitFood, kFallback), 1);
        // When something is added, the old text is trimmed first, so "  Food  \n" joins the new
        // line without stray spaces or an empty line.
        QCOMPARE(tef::appendTopicEntries(plain, explicitFood, kFallback).text, QStringLiteral("Food\nLanguages > French :: Food"));
        const QList<TopicPlanEntry> plainFood{entry(QStringLiteral(" food "), QString())};
        QCOMPARE(tef::countNewTopicEntries(plain, plainFood, kFallback), 0);
        // Here nothing is added, so the spaces and the final line break survive; trimming belongs
        // to a real append only.
        QCOMPARE(tef::appendTopicEntries(plain, plainFood, kFallback).text, plain);
        QCOMPARE(tef::countNewTopicEntries(plain, {}, kFallback), 0);
        // A blank topic is never appended.
        QCOMPARE(tef::appendTopicEntries(QString(), {entry(QStringLiteral("  "))}, kFallback).added, 0);
    }

    void preview() {
        QCOMPARE(tef::formatTopicPreview({}), QString());
        // Names are trimmed, blank ones dropped, and the rest sorted ignoring case, so "A" comes
        // before "b".
        QCOMPARE(tef::formatTopicPreview({QStringLiteral(" b "), QString(), QStringLiteral("A")}), QStringLiteral("A, b"));
        QStringList ten;
        for (const char* n : {"j", "i", "h", "g", "f", "e", "d", "c", "B", "a"}) ten << QString::fromLatin1(n);
        // Six names are shown and the rest counted: 10 - 6 gives "+4 more". "B" sorts between "a"
        // and "c", not ahead of the lower-case names.
        QCOMPARE(tef::formatTopicPreview(ten), QStringLiteral("a, B, c, d, e, f, +4 more"));
    }

    void boolAndValueReaders() {
        for (const char* yes : {"true", "YES", " y ", "On", "1"}) QCOMPARE(tef::parseBoolOverride(QString::fromLatin1(yes)), true);
        for (const char* no : {"false", "No", "n", "OFF", "0"}) QCOMPARE(tef::parseBoolOverride(QString::fromLatin1(no)), false);
        // The negation tests for an empty optional, not for a false value: a reader that returned
        // false for "maybe" would fail here.
        for (const char* other : {"maybe", "", "2", "yes please"}) QVERIFY(!tef::parseBoolOverride(QString::fromLatin1(other)));
        QCOMPARE(tef::normalizeOverrideValue(QStringLiteral(" 'a b' ")), QStringLiteral("a b"));
        // The two ends are different quote characters, so they are no pair and both stay.
        QCOMPARE(tef::normalizeOverrideValue(QStringLiteral("\"a'")), QStringLiteral("\"a'"));
        QVERIFY(!tef::normalizeOverrideValue(QStringLiteral("''")));
        QVERIFY(!tef::normalizeOverrideValue(QStringLiteral("   ")));
    }

    void languageFromCategory_data() {
        QTest::addColumn<LanguageCase>("c");
        QTest::addRow("alias segment") << LanguageCase{QStringLiteral("Languages > Spanish > Food"), QStringLiteral("Spanish")};
        // Both segments name a language, and the deeper one is taken.
        QTest::addRow("last alias segment wins") << LanguageCase{QStringLiteral("Languages > Spanish > Chinese"), QStringLiteral("Chinese")};
        QTest::addRow("accented alias") << LanguageCase{QString::fromUtf8("Languages > Français"), QStringLiteral("French")};
        // The two words are matched as a whole, which keeps "Mandarin Chinese" apart from plain
        // "Chinese". No languages group is needed above a known alias.
        QTest::addRow("two-word alias") << LanguageCase{QStringLiteral("Study > mandarin chinese"), QStringLiteral("Mandarin Chinese")};
        // The name comes from the segment below the group word, not from the last one: "Swahili
        // (Kenya) language" loses its remark and its trailing word, and "Greetings" is passed
        // over.
        QTest::addRow("remark and trailing language removed")
            << LanguageCase{QStringLiteral("Language Study > Swahili (Kenya) language > Greetings"), QStringLiteral("Swahili")};
        QTest::addRow("lower case gets a capital") << LanguageCase{QStringLiteral("Languages > swahili"), QStringLiteral("Swahili")};
        // The capital inside the word counts, so the first letter is not raised to give "IsiZulu".
        QTest::addRow("a capital anywhere keeps it") << LanguageCase{QStringLiteral("Languages > isiZulu"), QStringLiteral("isiZulu")};
        QTest::addRow("group word alone") << LanguageCase{QStringLiteral("Languages"), std::nullopt};
        QTest::addRow("no language") << LanguageCase{QStringLiteral("Study > Biology"), std::nullopt};
        QTest::addRow("empty path") << LanguageCase{QString(), std::nullopt};
        // Removing the remark leaves an empty name, which must give no language instead of an
        // empty string.
        QTest::addRow("only a remark") << LanguageCase{QStringLiteral("Languages > (regional)"), std::nullopt};
    }
    void languageFromCategory() {
        QFETCH(LanguageCase, c);
        QCOMPARE(lang::languageFromCategory(c.path), c.language);
    }

    void defaultLanguageAndTargets() {
        QVERIFY(lang::isDefaultLanguage(QString()));
        QVERIFY(lang::isDefaultLanguage(QStringLiteral("  ")));
        QVERIFY(lang::isDefaultLanguage(QStringLiteral(" eNglish ")));
        // The whole name is compared, so a variety of English is not the default language.
        QVERIFY(!lang::isDefaultLanguage(QStringLiteral("British English")));
        // Commas and line breaks both separate, empty parts are dropped, and repeats are found
        // ignoring case. The first spelling stays, hence "german" in lower case.
        QCOMPARE(lang::parseLanguageTargets(QStringLiteral("French, german\nFrench,,GERMAN")),
                 (QStringList{QStringLiteral("French"), QStringLiteral("german")}));
        QCOMPARE(lang::diffAddedLanguages({QStringLiteral("French")}, {QStringLiteral("french"), QStringLiteral("Italian")}),
                 QStringList{QStringLiteral("Italian")});
        // Only additions are reported; a language that was removed gives nothing.
        QCOMPARE(lang::diffAddedLanguages({QStringLiteral("French")}, {}), QStringList());
    }

    // A full page asks for one more; 250 master ids are read as 100, 100 and 50; the topics of
    // decks and masters come back once each, sorted ignoring case.
    void languageMasterTopicsPageAndChunk() {
        FakeProviderServer server;
        QVERIFY(server.start());
        auto client = clientOf(server);

        Json page = Json::array();
        for (int i = 0; i < lang::kDeckPageSize; ++i) {
            // The first 250 rows carry distinct master ids m0 to m249 and the rest carry null,
            // which must not be requested. Topics alternate between two values, one padded with
            // spaces, to exercise trimming and removal of repeats.
            page.push_back(Json{{"master_id", i < 250 ? Json("m" + std::to_string(i)) : Json(nullptr)},
                                {"category", "Languages > French"},
                                {"topic", i % 2 ? "food" : " Travel "}});
        }
        // A single row is less than a full page and so ends the paging. It repeats m0, which must
        // not be asked for twice, and its new topic shows that the second page is used.
        Json lastPage = Json::array({Json{{"master_id", "m0"}, {"category", "Languages > X"}, {"topic", "Animals"}}});
        auto reply = [](const Json& body) {
            FakeReply r;
            r.body = QByteArray::fromStdString(body.dump());
            return r;
        };
        server.enqueue(QStringLiteral("/rest/v1/decks"), reply(page));
        server.enqueue(QStringLiteral("/rest/v1/decks"), reply(lastPage));
        server.enqueue(QStringLiteral("/rest/v1/deck_masters"), reply(Json::array({Json{{"id", "m1"}, {"topic", "Basics"}}})));
        // An empty answer for the middle chunk must not stop the read: the third chunk is still
        // requested.
        server.enqueue(QStringLiteral("/rest/v1/deck_masters"), reply(Json::array()));
        server.enqueue(QStringLiteral("/rest/v1/deck_masters"), reply(Json::array({Json{{"id", "m2"}, {"topic", "food"}}})));

        std::optional<QStringList> topics;
        // The test slot is an ordinary function and cannot await, so a small coroutine does. Its
        // captures live in the lambda object, which is kept in a variable because it has to
        // outlast the suspended coroutine.
        auto run = [&]() -> QCoro::Task<> { topics = co_await lang::fetchLanguageMasterTopics(client.get(), QStringLiteral("decks")); };
        detach(run(), "test");
        // Runs the event loop while it waits, which lets the coroutine progress. The optional
        // tells "not finished" from "finished with an empty list".
        QTRY_VERIFY(topics.has_value());
        // "food" before "Travel" shows the sort ignoring case, as plain character order would put
        // the capital first.
        QCOMPARE(*topics, (QStringList{QStringLiteral("Animals"), QStringLiteral("Basics"), QStringLiteral("food"),
                                       QStringLiteral("Travel")}));
        const auto deckReads = server.requestsTo(QStringLiteral("/rest/v1/decks"));
        QCOMPARE(deckReads.size(), 2);
        QVERIFY(deckReads[0].target.contains(QStringLiteral("category=ilike.Languages")));
        QVERIFY2(deckReads[1].target.contains(QStringLiteral("offset=500")), qPrintable(deckReads[1].target));
        QVERIFY(deckReads[1].target.contains(QStringLiteral("limit=500")));
        // Paging by offset needs a fixed order; without one, rows could be repeated or missed
        // between two pages.
        QVERIFY(deckReads[1].target.contains(QStringLiteral("order=id.asc")));
        const auto masterReads = server.requestsTo(QStringLiteral("/rest/v1/deck_masters"));
        QCOMPARE(masterReads.size(), 3);
        QList<int> sizes;
        for (const auto& r : masterReads) {
            // The target holds path and query, so the part after the question mark is parsed. Full
            // decoding turns percent-encoded commas back into commas that can be counted.
            const QString inList = QUrlQuery(r.target.section(QLatin1Char('?'), 1)).queryItemValue(QStringLiteral("id"), QUrl::FullyDecoded);
            // A list of n ids has n - 1 commas, so 99 commas mean 100 ids.
            sizes << int(inList.count(QLatin1Char(',')) + 1);
        }
        // Adds up to 250. Had the repeated m0 been kept, the last chunk would hold 51.
        QCOMPARE(sizes, (QList<int>{100, 100, 50}));
    }

    void languageMasterTopicsWithoutMasters() {
        FakeProviderServer server;
        QVERIFY(server.start());
        auto client = clientOf(server);
        FakeReply r;
        r.body = QByteArrayLiteral("[{\"master_id\":null,\"category\":\"Languages\",\"topic\":\"Food\"}]");
        server.enqueue(QStringLiteral("/rest/v1/decks"), r);
        std::optional<QStringList> topics;
        auto run = [&]() -> QCoro::Task<> { topics = co_await lang::fetchLanguageMasterTopics(client.get(), QStringLiteral("decks")); };
        detach(run(), "test");
        QTRY_VERIFY(topics.has_value());
        QCOMPARE(*topics, QStringList{QStringLiteral("Food")});
        // Without any master id the second table is not queried at all, instead of being asked
        // with an empty list.
        QCOMPARE(server.requestsTo(QStringLiteral("/rest/v1/deck_masters")).size(), 0);
    }

    void categoryTree() {
        QList<DeckSummary> decks;
        // These decks come first, so their lower-case "languages" and "french" name the nodes; the
        // next group, spelled with capitals, has to land in the same nodes.
        for (int i = 0; i < 3; ++i) decks << contentRulesDeck(QStringLiteral("a%1").arg(i), QStringLiteral("languages > french > Food"), QStringLiteral("T%1").arg(i));
        for (int i = 0; i < 4; ++i) decks << contentRulesDeck(QStringLiteral("b%1").arg(i), QStringLiteral("Languages > French > Animals"), QStringLiteral("U%1").arg(i));
        decks << contentRulesDeck(QStringLiteral("own"), QStringLiteral("Languages > French"), QStringLiteral("Zebra"));
        decks << contentRulesDeck(QStringLiteral("none"), std::nullopt, QStringLiteral("Loose"));
        decks << contentRulesDeck(QStringLiteral("blank"), QStringLiteral("  "), QStringLiteral("Blank"));
        const auto tree = dcr::buildCategoryTree(decks);
        QCOMPARE(tree.size(), size_t(2));
        // Sorted by name ignoring case; the first spelling met names the node.
        QCOMPARE(tree[0]->name, QStringLiteral("languages"));
        QCOMPARE(tree[1]->name, dcr::kUncategorized);
        // A missing category and a blank one share this node. Its decks are sorted by topic, so
        // "Blank" precedes "Loose" although it was added later.
        QCOMPARE(tree[1]->decks.size(), 2);
        QCOMPARE(tree[1]->decks[0].topic, QStringLiteral("Blank"));
        const auto* french = tree[0]->children.front().get();
        QCOMPARE(french->name, QStringLiteral("french"));
        QCOMPARE(french->path, QStringLiteral("languages > french"));
        // Counts the whole subtree: 3 under Food, 4 under Animals and 1 filed on the node itself.
        // The node's own list holds only that last one.
        QCOMPARE(french->totalDecks(), 8);
        QCOMPARE(french->children.size(), size_t(2));
        QCOMPARE(french->children[0]->name, QStringLiteral("Animals"));
        QCOMPARE(french->children[1]->path, QStringLiteral("languages > french > Food"));
        QCOMPARE(french->decks.size(), 1);

        // A catalogue of many sibling categories: each segment finds its node with one comparison,
        // not one per sibling.
        QList<DeckSummary> wide;
        for (int i = 0; i < 600; ++i)
            wide << contentRulesDeck(QStringLiteral("w%1").arg(i), QStringLiteral("Languages > French > Topic %1").arg(i % 300), QStringLiteral("T%1").arg(i));
        // The counter belongs to the class and keeps running across trees, so only the difference
        // measures this build.
        const quint64 compared = dcr::CategoryNode::keysCompared();
        const auto wideTree = dcr::buildCategoryTree(wide);
        // Three segments for each of 600 decks allow 1800 comparisons. Scanning the siblings one
        // by one would take about 90,000 on the third level alone.
        QVERIFY(dcr::CategoryNode::keysCompared() - compared <= quint64(3 * wide.size()));
        QCOMPARE(wideTree.front()->children.front()->children.size(), size_t(300));
        QCOMPARE(wideTree.front()->children.front()->children[1]->name, QStringLiteral("Topic 1"));
        QCOMPARE(wideTree.front()->totalDecks(), 600);
    }

    void searchAndOrder() {
        const QList<DeckSummary> decks{contentRulesDeck(QStringLiteral("1"), QStringLiteral("Languages > French"), QStringLiteral("Food")),
                                       contentRulesDeck(QStringLiteral("2"), QStringLiteral("Study"), QStringLiteral("Frenzy")),
                                       contentRulesDeck(QStringLiteral("3"), std::nullopt, QStringLiteral("Biology"))};
        // The search text is trimmed and matched ignoring case, in the category for deck 1 and in
        // the topic for deck 2.
        QCOMPARE(contentRulesIds(dcr::filterDecks(decks, QStringLiteral(" FREN "))), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
        QCOMPARE(contentRulesIds(dcr::filterDecks(decks, QString())), (QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}));
        QCOMPARE(contentRulesIds(dcr::sortedForCatalog(decks)), (QStringList{QStringLiteral("3"), QStringLiteral("1"), QStringLiteral("2")}));
        // A key is the lower-case category and topic joined by "::". A deck without a category
        // uses its topic alone, with no separator in front.
        QCOMPARE(dcr::lookupKeys(decks), (QSet<QString>{QStringLiteral("languages > french::food"), QStringLiteral("study::frenzy"),
                                                        QStringLiteral("biology")}));
    }

    void categoryMatches() {
        QVERIFY(dcr::categoryMatches(QStringLiteral("Languages > French > Food"), QString()));
        QVERIFY(dcr::categoryMatches(QStringLiteral("Languages > French > Food"), QStringLiteral(" languages>FRENCH ")));
        // Paths are compared by whole segments; a plain text prefix test would wrongly accept
        // "Frenchy".
        QVERIFY(!dcr::categoryMatches(QStringLiteral("Languages > Frenchy"), QStringLiteral("Languages > French")));
        // The match runs one way: a path lies under its ancestors, but not under a filter deeper
        // than itself.
        QVERIFY(!dcr::categoryMatches(QStringLiteral("Languages > French > Food"), QStringLiteral("Languages > French > Food > Extra")));
    }

    void answerLanguage() {
        auto draft = [](std::optional<QString> answer, std::optional<QString> category) {
            DeckDraft d;
            d.answerLanguage = answer;
            d.category = category;
            return d;
        };
        // For a language deck with no answer language set, the result is English, not the language
        // being learned.
        QCOMPARE(dcr::resolveDeckAnswerLanguage(draft(std::nullopt, QStringLiteral("Languages > Spanish > Food"))),
                 std::optional<QString>(QStringLiteral("English")));
        QCOMPARE(dcr::resolveDeckAnswerLanguage(draft(QStringLiteral(" German "), QStringLiteral("Languages > Spanish"))),
                 std::optional<QString>(QStringLiteral("German")));
        // A blank answer language counts as not set, and a category without a language then gives
        // no default.
        QCOMPARE(dcr::resolveDeckAnswerLanguage(draft(QStringLiteral("  "), QStringLiteral("Study > Biology"))), std::nullopt);
        // English is itself the language of this category, so the English default is not applied.
        QCOMPARE(dcr::resolveDeckAnswerLanguage(draft(std::nullopt, QStringLiteral("Languages > English > Idioms"))), std::nullopt);
        QCOMPARE(dcr::resolveDeckAnswerLanguage(draft(std::nullopt, std::nullopt)), std::nullopt);
    }

    void matchDecks_data() {
        QTest::addColumn<ContentRulesMatchCase>("c");
        QTest::addRow("subcategories") << ContentRulesMatchCase{QStringLiteral("Languages > French"), true, std::nullopt,
                                                                {QStringLiteral("g"), QStringLiteral("f"), QStringLiteral("s")}};
        QTest::addRow("exact path only") << ContentRulesMatchCase{QStringLiteral("languages > french"), false, std::nullopt,
                                                                  {QStringLiteral("g"), QStringLiteral("f")}};
        QTest::addRow("with a topic") << ContentRulesMatchCase{QStringLiteral("Languages > French"), true, QStringLiteral(" food "),
                                                               {QStringLiteral("f")}};
        // No deck is filed under this path, so the last segment is tried as a topic under the
        // parent path, which finds "g". Deck "x" has the same topic but no category and stays out.
        QTest::addRow("last segment falls back to the topic")
            << ContentRulesMatchCase{QStringLiteral("Languages > French > Greetings"), false, std::nullopt, {QStringLiteral("g")}};
        // A given topic rules out that fallback, so the result is empty even though "g" would fit
        // the path.
        QTest::addRow("no fallback with a topic given")
            << ContentRulesMatchCase{QStringLiteral("Languages > French > Greetings"), false, QStringLiteral("Food"), {}};
        // A blank path matches no deck, unlike categoryMatches(), where an empty filter accepts
        // the path.
        QTest::addRow("empty path") << ContentRulesMatchCase{QStringLiteral("  "), true, std::nullopt, {}};
    }
    void matchDecks() {
        QFETCH(ContentRulesMatchCase, c);
        // Expected ids follow the order of this list, so moving a deck here changes what the rows
        // must contain.
        const QList<DeckSummary> decks{contentRulesDeck(QStringLiteral("g"), QStringLiteral("Languages > French"), QStringLiteral("Greetings")),
                                       contentRulesDeck(QStringLiteral("f"), QStringLiteral("Languages > French"), QStringLiteral("Food")),
                                       contentRulesDeck(QStringLiteral("s"), QStringLiteral("Languages > French > Slang"), QStringLiteral("Street")),
                                       contentRulesDeck(QStringLiteral("x"), std::nullopt, QStringLiteral("Greetings"))};
        QCOMPARE(contentRulesIds(dcr::matchDecks(decks, c.path, c.includeSubcategories, c.topic)), c.ids);
    }
};

TIVORN_TEST_MAIN(TestAdminContentRules)
#include "test_admin_content_rules.moc"
