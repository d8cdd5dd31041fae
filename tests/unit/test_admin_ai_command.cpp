/*
 * Checks how JSON text becomes an AdminAiCommand, and which message comes out when it can't. Each
 * table row carries JSON text with either the exact error text or a predicate over the finished
 * command, and both kinds of row go through read(). The later tests skip the command and hand a
 * one-key object to the number and flag readers, or plain text to the enum converters. The tests
 * share no state, so they can run in any order or alone.
 */
#include "models/admin_ai_models.h"
#include "platform/json.h"

#include <QTest>
#include "test_main.h"

#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>

namespace {

// The JSON is held as a bare pointer, and QTest runs a row only after the data function has
// returned. The text must therefore have static storage, as string literals do.
struct FailureCase {
    const char* json;
    QString message;
};

// A predicate lets each row look only at the fields it is about. The price is that a failing row
// reports just its name, not which condition was false.
struct CommandCase {
    const char* json;
    std::function<bool(const AdminAiCommand&)> check;
};

// Malformed JSON and a rejected command both leave here as exceptions, so a typo in a row's JSON
// shows up as an unexpected message and not as a silent pass.
AdminAiCommand read(const char* text) { return AdminAiCommand::fromJson(Json::parse(text)); }

// Returns the marker when nothing is thrown. No row expects that text, so a command that is
// wrongly accepted appears as an ordinary mismatch in QCOMPARE.
QString aiCommandFailureOf(const char* text) {
    try {
        read(text);
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    }
    return QStringLiteral("<no failure>");
}

}  // namespace

// QTest keeps column values as metatypes, so both structs are declared to that system. The macro
// specialises a template in the global namespace and has to stand outside the unnamed one.
Q_DECLARE_METATYPE(FailureCase)
Q_DECLARE_METATYPE(CommandCase)

class TestAdminAiCommand final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void failures_data() {
        // QFETCH looks a column up by the name of its variable, so "c" here must match the
        // variable in failures(), and the types must agree too.
        QTest::addColumn<FailureCase>("c");
        QTest::addRow("command is text") << FailureCase{R"({"command": "delete"})", "Missing command payload."};
        QTest::addRow("no command") << FailureCase{R"({"summary": "x"})", "Missing command payload."};
        QTest::addRow("unknown action") << FailureCase{R"({"command": {"action": "purge"}})", "Unknown command action."};
        QTest::addRow("action missing") << FailureCase{R"({"command": {"category": "A"}})", "Unknown command action."};
        // Three spaces are a missing category: the text is trimmed before it is tested for being
        // empty.
        QTest::addRow("delete without category")
            << FailureCase{R"({"command": {"action": "delete_category", "category": "   "}})",
                           "Command is missing a category."};
        QTest::addRow("audit with null category")
            << FailureCase{R"({"command": {"action": "audit_images", "category": null}})",
                           "Command is missing a category."};
        // Neither field counts as an instruction here: an add_cards of 0 asks for nothing, and
        // "none" holds no number. One usable count would be enough to get past this check.
        QTest::addRow("expand without counts")
            << FailureCase{R"({"command": {"action": "expand_decks", "category": "A", "add_cards": 0,
                               "target_total": "none"}})",
                           "Command is missing card count instructions."};
        // The count of 3 is valid, which leaves the blank category as the only reason to fail.
        QTest::addRow("expand with counts but a blank category")
            << FailureCase{R"({"command": {"action": "expand_decks", "category": "", "add_cards": 3}})",
                           "Command is missing a category."};
        // Everything is filtered away: the entry has a topic but no category, and the topics are
        // blank or null. The base category alone doesn't make a plan.
        QTest::addRow("plan without entries or topics")
            << FailureCase{R"({"command": {"action": "add_topic_plan", "entries": [{"topic": "x"}],
                               "base_category": "B", "topics": ["  ", null]}})",
                           "Command is missing topic entries."};
        // A bare topic takes its category from base_category, so without one "Food" can't become
        // an entry.
        QTest::addRow("plan with topics but no base")
            << FailureCase{R"({"command": {"action": "add_topic_plan", "topics": ["Food"]}})",
                           "Command is missing topic entries."};
    }

    void failures() {
        QFETCH(FailureCase, c);
        QCOMPARE(aiCommandFailureOf(c.json), c.message);
    }

    void commands_data() {
        QTest::addColumn<CommandCase>("c");
        // The text "false" is not a JSON false, so the flag keeps its default of true. Action and
        // category are trimmed, the action ignores case, and the missing summary is built from the
        // trimmed category. Only the part that belongs to the action is filled.
        QTest::addRow("delete: mixed-case action, text false keeps subcategories")
            << CommandCase{R"({"requires_approval": true, "command": {"action": " Delete_Category ",
                               "category": " Languages > French ", "include_subcategories": "false"}})",
                           [](const AdminAiCommand& cmd) {
                               return cmd.action == AdminAiAction::deleteCategory && cmd.requiresApproval &&
                                      cmd.summary == u"Delete decks in Languages > French" &&
                                      cmd.deleteCategoryCommand ==
                                          AdminAiDeleteCategoryCommand{QStringLiteral("Languages > French"), true} &&
                                      !cmd.addTopicPlanCommand && !cmd.expandDecksCommand && !cmd.auditImagesCommand;
                           }};
        // The reverse of the row above: a real JSON false does switch subcategories off, while the
        // text "true" does not grant approval. A given summary is trimmed and replaces the built
        // one. The curated action fills the same deleteCategoryCommand as the plain one.
        QTest::addRow("delete curated: JSON false excludes subcategories, text approval is false")
            << CommandCase{R"({"summary": "  Remove it ", "requires_approval": "true",
                               "command": {"action": "delete_curated_category", "category": "A",
                               "include_subcategories": false}})",
                           [](const AdminAiCommand& cmd) {
                               return !cmd.requiresApproval && cmd.summary == u"Remove it" &&
                                      !cmd.deleteCategoryCommand->includeSubcategories;
                           }};
        // The only entry lacks a category and is dropped, so the topics are used instead. Of the
        // three, the blank one goes, which gives the 2 in the summary. Command-level settings are
        // copied into the entries made this way: "about 15 cards" yields 15, "on" yields true and
        // 0 yields false.
        QTest::addRow("plan from topics with command-level settings")
            << CommandCase{R"({"command": {"action": "add_topic_plan", "entries": [{"topic": "No category"}],
                               "base_category": "Languages > French", "topics": ["Food", "  ", "Travel"],
                               "preset_id": "p1", "card_count": "about 15 cards", "batch_mode": "on",
                               "generate_audio": 0, "difficulty": " easy "}})",
                           [](const AdminAiCommand& cmd) {
                               const auto& plan = *cmd.addTopicPlanCommand;
                               if (cmd.summary != u"Add 2 topics to topic plan" || plan.entries.size() != 2) return false;
                               const AdminAiTopicPlanEntry& first = plan.entries[0];
                               // No target was given, so the plan goes to topicPlan.
                               // generateImages was not given either and stays unset, which is
                               // different from false.
                               return plan.target == AdminAiPlanTarget::topicPlan &&
                                      first.category == u"Languages > French" && first.topic == u"Food" &&
                                      plan.entries[1].topic == u"Travel" && first.presetId == u"p1" &&
                                      !first.styleId && first.cardCount == 15 && first.batchMode == true &&
                                      first.generateAudio == false && !first.generateImages &&
                                      first.difficulty == u"easy";
                           }};
        // One usable entry is enough for topics to be ignored. The string at the end of the list
        // is skipped without failing the command, so three entries remain.
        QTest::addRow("plan entries win over topics; preset inherited when absent or null")
            << CommandCase{R"({"command": {"action": "add_topic_plan", "target": " QUEUE ", "preset_id": "cmd",
                               "style_id": "s", "topics": ["Ignored"], "base_category": "B",
                               "entries": [{"topic": "T1", "category": "C1"},
                                           {"topic": "T2", "category": "C2", "preset_id": null, "style_id": "own"},
                                           {"topic": "T3", "category": "C3", "preset_id": "mine",
                                            "card_count": 9.5, "batch_grid_size": "-5", "batch_count": "none",
                                            "generate_images": "y"}, "not an object"]}})",
                           [](const AdminAiCommand& cmd) {
                               const auto& e = cmd.addTopicPlanCommand->entries;
                               // The third entry shows the number rules: 9.5 rounds to 10, while
                               // the text "-5" gives 5 because the sign is lost when a count is
                               // read from text. "none" and "y" are unreadable and leave their
                               // fields unset instead of falling back to a value.
                               return cmd.addTopicPlanCommand->target == AdminAiPlanTarget::runProgress &&
                                      cmd.summary == u"Add 3 topics to run progress" && e.size() == 3 &&
                                      e[0].presetId == u"cmd" && e[0].styleId == u"s" && e[1].presetId == u"cmd" &&
                                      e[1].styleId == u"own" && e[2].presetId == u"mine" && e[2].cardCount == 10 &&
                                      e[2].batchGridSize == 5 && !e[2].batchCount && !e[2].generateImages;
                           }};
        // 9.6 rounds up to 10, a blank topic is unset instead of an empty string, and an absent
        // include_subcategories means true.
        QTest::addRow("expand: rounding, blank topic is none")
            << CommandCase{R"({"command": {"action": "expand_curated_decks", "category": "A > B", "topic": "  ",
                               "add_cards": 9.6}})",
                           [](const AdminAiCommand& cmd) {
                               const auto& e = *cmd.expandDecksCommand;
                               return cmd.summary == u"Expand decks in A > B" && e.addCards == 10 && !e.targetTotal &&
                                      !e.topic && e.includeSubcategories;
                           }};
        // The target of 20, read from text, makes the command valid. The add_cards of -2.5 is
        // still passed on as -3, so code using addCards can't assume that it is positive.
        QTest::addRow("expand: target total alone; half rounds away from zero")
            << CommandCase{R"({"command": {"action": "expand_decks", "category": "A", "topic": "Colors",
                               "add_cards": -2.5, "target_total": "20"}})",
                           [](const AdminAiCommand& cmd) {
                               const auto& e = *cmd.expandDecksCommand;
                               return e.addCards == -3 && e.targetTotal == 20 && e.topic == u"Colors";
                           }};
        // Numbers may arrive as text, but the flag may not: "true" in quotes leaves
        // regenerateMismatches at false. Blank criteria are unset.
        QTest::addRow("audit: threshold as text, unparseable threshold, flags")
            << CommandCase{R"({"command": {"action": "audit_images", "category": "A", "max_cards": "120",
                               "confidence_threshold": "0.8", "regenerate_mismatches": "true", "criteria": " "}})",
                           [](const AdminAiCommand& cmd) {
                               const auto& a = *cmd.auditImagesCommand;
                               return cmd.summary == u"Audit images in A" && a.maxCards == 120 &&
                                      a.confidenceThreshold == 0.8 && !a.regenerateMismatches && !a.criteria;
                           }};
        QTest::addRow("audit: unreadable threshold is none, out-of-range passes through")
            << CommandCase{R"({"command": {"action": "audit_images", "category": "A", "confidence_threshold": "high",
                               "regenerate_mismatches": true, "criteria": "labels only"}})",
                           [](const AdminAiCommand& cmd) {
                               const auto& a = *cmd.auditImagesCommand;
                               return !a.confidenceThreshold && a.regenerateMismatches && a.criteria == u"labels only";
                           }};
        // Texts that parse as numbers without being one.
        for (const char* text : {R"({"command": {"action": "audit_images", "category": "A", "confidence_threshold": "nan"}})",
                                 R"({"command": {"action": "audit_images", "category": "A", "confidence_threshold": " NaN "}})",
                                 R"({"command": {"action": "audit_images", "category": "A", "confidence_threshold": "inf"}})",
                                 R"({"command": {"action": "audit_images", "category": "A", "confidence_threshold": "-Infinity"}})"}) {
            // The JSON goes into the row name so that the four rows can be told apart. Storing the
            // pointer is fine, since it refers to a literal that outlives the loop.
            QTest::addRow("audit: non-finite threshold is none: %s", text)
                << CommandCase{text, [](const AdminAiCommand& cmd) { return !cmd.auditImagesCommand->confidenceThreshold; }};
        }
        // Finite thresholds are not clamped to the range 0 to 1, so 7 arrives as 7.0.
        QTest::addRow("audit: threshold above one is kept")
            << CommandCase{R"({"command": {"action": "audit_images", "category": "A", "confidence_threshold": 7}})",
                           [](const AdminAiCommand& cmd) { return cmd.auditImagesCommand->confidenceThreshold == 7.0; }};
    }

    void commands() {
        QFETCH(CommandCase, c);
        AdminAiCommand command;
        // Catching here makes an unexpected rejection fail its row with the reader's own message.
        // QFAIL returns from the function, so the predicate never sees a command that wasn't read.
        try {
            command = read(c.json);
        } catch (const std::exception& error) {
            QFAIL(error.what());
        }
        QVERIFY(c.check(command));
    }

    // Counts: an integer past the signed 64-bit range is no count (it never wraps negative).
    void countReader_data() {
        // The value is raw JSON text, so a string needs its own quotes inside the literal, as in
        // the last row.
        QTest::addColumn<QString>("value");
        QTest::addColumn<std::optional<qint64>>("expected");
        QTest::addRow("the top") << QStringLiteral("9223372036854775807") << std::optional<qint64>(std::numeric_limits<qint64>::max());
        QTest::addRow("2^63") << QStringLiteral("9223372036854775808") << std::optional<qint64>();
        QTest::addRow("unsigned top") << QStringLiteral("18446744073709551615") << std::optional<qint64>();
        QTest::addRow("negative") << QStringLiteral("-5") << std::optional<qint64>(-5);
        QTest::addRow("fraction") << QStringLiteral("9.6") << std::optional<qint64>(10);
        // 1e300 is a valid double but far beyond qint64, and converting it would be undefined
        // behaviour, so the range has to be tested before the conversion.
        QTest::addRow("huge fraction") << QStringLiteral("1e300") << std::optional<qint64>();
        QTest::addRow("text") << QStringLiteral("\"120\"") << std::optional<qint64>(120);
    }
    void countReader() {
        QFETCH(QString, value);
        QFETCH(std::optional<qint64>, expected);
        const Json object = Json::parse((QStringLiteral("{\"k\": ") + value + QStringLiteral("}")).toStdString());
        QCOMPARE(adminai::readInt(object, "k"), expected);
    }

    // The same limit seen through a whole command: 2^63 leaves maxCards unset, and the command
    // itself is still accepted.
    void aMaxCardsPastTheRangeIsNone() {
        const AdminAiCommand command =
            read(R"({"command": {"action": "audit_images", "category": "A", "max_cards": 9223372036854775808}})");
        QVERIFY(command.auditImagesCommand);
        QCOMPARE(command.auditImagesCommand->maxCards, std::optional<qint64>());
    }

    void readersKeepTheirOwnVocabulary_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("expected");  // -1: none, 0: false, 1: true
        // Text is trimmed and compared without case, but only whole words count: "Yes" is true
        // while "y" gives none. For numbers, zero is false and anything else here is true,
        // including -2.
        QTest::addRow("yes") << QStringLiteral("\"Yes\"") << 1;
        QTest::addRow("y is not accepted") << QStringLiteral("\"y\"") << -1;
        QTest::addRow("n is not accepted") << QStringLiteral("\"n\"") << -1;
        QTest::addRow("off") << QStringLiteral("\" OFF \"") << 0;
        QTest::addRow("number") << QStringLiteral("0.0") << 0;
        QTest::addRow("nonzero") << QStringLiteral("-2") << 1;
        QTest::addRow("null") << QStringLiteral("null") << -1;
    }

    void readersKeepTheirOwnVocabulary() {
        QFETCH(QString, value);
        QFETCH(int, expected);
        const Json object = Json::parse((QStringLiteral("{\"k\": ") + value + QStringLiteral("}")).toStdString());
        const std::optional<bool> read = adminai::readBool(object, "k");
        // Folds the three outcomes into one int, so that "none" can't be mistaken for false.
        QCOMPARE(read ? int(*read) : -1, expected);
    }

    // Unknown or absent text gives nullopt here. Turning a missing target into topicPlan is done
    // while the command is read, not by these converters.
    void textForms() {
        QCOMPARE(adminAiActionFromString(QStringLiteral(" AUDIT_IMAGES")), AdminAiAction::auditImages);
        QCOMPARE(adminAiActionFromString(std::nullopt), std::nullopt);
        QCOMPARE(adminAiPlanTargetFromString(QStringLiteral("plan")), AdminAiPlanTarget::topicPlan);
        QCOMPARE(adminAiPlanTargetFromString(QStringLiteral("later")), std::nullopt);
        QCOMPARE(AdminAiPlanTargetLabel::label(AdminAiPlanTarget::runProgress), QStringLiteral("run progress"));
    }
};

TIVORN_TEST_APPLESS_MAIN(TestAdminAiCommand)
#include "test_admin_ai_command.moc"
