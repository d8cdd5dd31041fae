// The Home tab's rules on plain values: the category path of a language goal, which library deck
// a goal reviews, who generates on the backend, and the tab's counting texts.

#include "models/home_rules.h"

#include <QTest>
#include "test_main.h"

namespace {

// One input and the path it should give; no value means the text names no language goal.
struct PathCase {
    QString text;
    std::optional<QString> path;
};

// One row of the backend decision. Rows fill it by position, so the order of the fields matters,
// above all for the three bools at the end. prefers and allowed are used only when a role is set,
// as they belong to the user.
struct BackendCase {
    bool hasBackend;
    BackendSettings settings;
    std::optional<UserRole> role;  // none: signed out
    std::optional<UserRole> roleOverride;
    bool prefers;
    bool allowed;
    bool expected;
};

// Builds a library item with either id, both or none, since the index can find a deck by its
// source id or its remote id.
DeckLibraryItem homeRulesItem(const QString& topic, std::optional<QString> source, std::optional<QString> remote) {
    DeckLibraryItem i;
    i.title = topic;
    i.sourceDeckId = std::move(source);
    i.remoteId = std::move(remote);
    return i;
}

StudyGoalDeck homeRulesRow(const QString& deckId, StudyGoalDeckStatus status) {
    StudyGoalDeck r;
    r.goalId = QStringLiteral("g1");
    r.deckId = deckId;
    r.status = status;
    return r;
}

// The flags are passed by position: disabled, forced, open to all.
BackendSettings homeRulesSettingsWith(bool disabled, bool forced, bool openToAll) {
    BackendSettings s;
    s.backendGenerationDisabled = disabled;
    s.forceBackendGeneration = forced;
    s.allowUserBackendGeneration = openToAll;
    return s;
}

}  // namespace

// Lets QTest carry a whole case in a single column. The macro specialises a Qt template, so it has
// to stand outside the unnamed namespace and before the first use.
Q_DECLARE_METATYPE(PathCase)
Q_DECLARE_METATYPE(BackendCase)

class TestHomeRules final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void languagePath_data() {
        QTest::addColumn<PathCase>("c");
        const auto some = [](const char* p) { return std::optional<QString>(QString::fromUtf8(p)); };
        QTest::addRow("skill after a language") << PathCase{QStringLiteral("French vocab"), some("Languages > French > Vocabulary")};
        // The last word is the skill and all words before it form the language.
        QTest::addRow("two-word language with grammar")
            << PathCase{QStringLiteral("Brazilian Portuguese grammar"), some("Languages > Brazilian Portuguese > Grammar")};
        // Extra spaces and mixed case are evened out before the words are matched.
        QTest::addRow("vocabulary spelled out") << PathCase{QStringLiteral("  german   VOCABULARY "), some("Languages > German > Vocabulary")};
        QTest::addRow("one word is the language") << PathCase{QStringLiteral("Spanish"), some("Languages > Spanish")};
        // Dropping the digits leaves "101" empty, so the text counts as one word and gives the
        // language alone.
        QTest::addRow("digits form an empty word") << PathCase{QStringLiteral("French 101"), some("Languages > French")};
        // The second word is no known skill, so there is no path, rather than a guess that "French
        // travel" is a language.
        QTest::addRow("two words without a skill") << PathCase{QStringLiteral("French travel"), std::nullopt};
        QTest::addRow("a skill alone") << PathCase{QStringLiteral("grammar"), std::nullopt};
        QTest::addRow("blank") << PathCase{QStringLiteral("   "), std::nullopt};
        QTest::addRow("no letters at all") << PathCase{QStringLiteral("123 !!"), std::nullopt};
        // Only the first letter is raised and the rest lowered, so the part after the hyphen
        // becomes "croatian".
        QTest::addRow("punctuation is dropped, hyphens kept") << PathCase{QStringLiteral("Serbo-Croatian!"), some("Languages > Serbo-croatian")};
    }
    void languagePath() {
        QFETCH(PathCase, c);
        QCOMPARE(home_rules::languageCategoryPath(c.text), c.path);
    }

    // The deck a goal reviews: the first ready link whose deck is in the library, the library item
    // listed last winning a shared id.
    void reviewDeck() {
        // Two items share d1, one is known only by its remote id, and one has ids that are set but
        // empty.
        const QList<DeckLibraryItem> library = {homeRulesItem(QStringLiteral("older"), QStringLiteral("d1"), std::nullopt),
                                                homeRulesItem(QStringLiteral("newer"), QStringLiteral("d1"), std::nullopt),
                                                homeRulesItem(QStringLiteral("remote"), std::nullopt, QStringLiteral("d2")),
                                                homeRulesItem(QStringLiteral("blank ids"), QString(), QString())};
        const auto index = home_rules::libraryIndex(library);
        // Just d1 and d2 remain: the shared id takes one entry, and empty ids must not become a
        // key.
        QCOMPARE(index.size(), 2);
        QVERIFY(!index.contains(QString()));
        QCOMPARE(index.value(QStringLiteral("d1")).title, QStringLiteral("newer"));

        // Walks the links in order: d2 is still queued, "missing" is ready but not in the library,
        // so d1 is taken. The ready d2 behind it is not reached.
        const auto picked = home_rules::resolveReviewDeck({homeRulesRow(QStringLiteral("d2"), StudyGoalDeckStatus::Queued),
                                                           homeRulesRow(QStringLiteral("missing"), StudyGoalDeckStatus::Ready),
                                                           homeRulesRow(QStringLiteral("d1"), StudyGoalDeckStatus::Ready),
                                                           homeRulesRow(QStringLiteral("d2"), StudyGoalDeckStatus::Ready)},
                                                          index);
        QVERIFY(picked);
        QCOMPARE(picked->title, QStringLiteral("newer"));
        // A deck that is in the library is still refused when its link has failed.
        QVERIFY(!home_rules::resolveReviewDeck({homeRulesRow(QStringLiteral("d1"), StudyGoalDeckStatus::Failed)}, index));
        QVERIFY(!home_rules::resolveReviewDeck({}, index));
    }

    // The rows follow the order of the decision. No backend or a disabled one means no, then
    // forced means yes, then an owner means yes unless a role override hides it. After that the
    // user has to prefer the backend and be allowed, personally or because it is open to all.
    void backendChoice_data() {
        QTest::addColumn<BackendCase>("c");
        // Rows using this rely on the three flags being off by default; a default of open to all
        // would break "prefers, nobody allows".
        const BackendSettings plain;
        QTest::addRow("no backend, even forced") << BackendCase{false, homeRulesSettingsWith(false, true, true), UserRole::Owner, {}, true, true, false};
        // Forced, open to all and an owner who prefers it all say yes, and disabling still wins.
        QTest::addRow("disabled beats forced") << BackendCase{true, homeRulesSettingsWith(true, true, true), UserRole::Owner, {}, true, true, false};
        QTest::addRow("forced for a free user") << BackendCase{true, homeRulesSettingsWith(false, true, false), UserRole::Free, {}, false, false, true};
        QTest::addRow("owner always") << BackendCase{true, plain, UserRole::Owner, {}, false, false, true};
        QTest::addRow("undercover owner falls through to preference")
            << BackendCase{true, plain, UserRole::Owner, UserRole::UndercoverBoss, false, false, false};
        // Hiding the owner role removes only the automatic yes; the ordinary preference rule still
        // applies.
        QTest::addRow("undercover owner who prefers and is allowed")
            << BackendCase{true, plain, UserRole::Owner, UserRole::UndercoverBoss, true, true, true};
        QTest::addRow("signed out") << BackendCase{true, homeRulesSettingsWith(false, false, true), std::nullopt, {}, false, false, false};
        QTest::addRow("prefers, allowed personally") << BackendCase{true, plain, UserRole::Free, {}, true, true, true};
        QTest::addRow("prefers, open to all") << BackendCase{true, homeRulesSettingsWith(false, false, true), UserRole::Subscriber, {}, true, false, true};
        QTest::addRow("prefers, nobody allows") << BackendCase{true, plain, UserRole::Subscriber, {}, true, false, false};
        QTest::addRow("allowed but does not prefer") << BackendCase{true, homeRulesSettingsWith(false, false, true), UserRole::Free, {}, false, true, false};
    }
    void backendChoice() {
        QFETCH(BackendCase, c);
        home_rules::BackendChoiceInput input{.hasBackend = c.hasBackend, .settings = c.settings, .roleOverride = c.roleOverride};
        // Without a role the input keeps no user at all, which is how signed out is expressed.
        if (c.role) {
            AuthUser user;
            user.id = QStringLiteral("u1");
            user.role = *c.role;
            user.prefersBackendGeneration = c.prefers;
            user.allowBackendGeneration = c.allowed;
            input.user = user;
        }
        QCOMPARE(home_rules::generatesOnBackend(input), c.expected);
    }

    void texts() {
        // Only one leading "Exception: " is removed, so a doubled prefix keeps its second half.
        QCOMPARE(home_rules::failureText(QStringLiteral("Exception: Exception: boom")), QStringLiteral("Exception: boom"));
        QCOMPARE(home_rules::failureText(QStringLiteral("Row not found")), QStringLiteral("Row not found"));
        // Unlimited wins over the count, so the 5 is not shown.
        QCOMPARE(home_rules::tokensLeftText(true, 5), QStringLiteral("Gen left: Unlimited"));
        QCOMPARE(home_rules::tokensLeftText(false, 1234), QStringLiteral("Gen left: 1234"));
        // An unknown balance reads as 0, not as a blank or as unlimited.
        QCOMPARE(home_rules::tokensLeftText(false, std::nullopt), QStringLiteral("Gen left: 0"));
        QCOMPARE(home_rules::goalsUsedText(3, 10, 5), QStringLiteral("3 of 10 goals used \u2022 Buffer 5 decks ahead"));
        // The smaller of the two numbers is shown: 8 items with a limit of 5 give 5, and a limit
        // of 0 shows none.
        QCOMPARE(home_rules::shownFeedCount(8, 5), 5);
        QCOMPARE(home_rules::shownFeedCount(0, 5), 0);
        QCOMPARE(home_rules::shownFeedCount(3, 0), 0);
    }

    void ownerShortcuts() {
        AuthUser owner;
        owner.role = UserRole::Owner;
        AuthUser subscriber;
        subscriber.role = UserRole::Subscriber;
        QVERIFY(home_rules::showsOwnerShortcuts(owner, std::nullopt));
        // The override hides the shortcuts although the user's own role is still Owner.
        QVERIFY(!home_rules::showsOwnerShortcuts(owner, UserRole::UndercoverBoss));
        QVERIFY(!home_rules::showsOwnerShortcuts(subscriber, std::nullopt));
        // With nobody signed in there is no role to look at, and the answer has to be no.
        QVERIFY(!home_rules::showsOwnerShortcuts(std::nullopt, std::nullopt));
    }
};

TIVORN_TEST_GUILESS_MAIN(TestHomeRules)
#include "test_home_rules.moc"
