#pragma once
// A Browse backend that answers when the test says so: every page request waits until the test
// answers or fails it, in any order; goals, links, decks and previews answer at once from what
// the test put in, or fail with the text the test set.

#include "platform/async.h"
#include "screens/browse/browse_backend.h"

#include <QHash>
#include <QList>

#include <memory>
#include <stdexcept>

// A goal (category) entry as the backend lists it: its path, last part as name, `decks` decks.
inline BrowseCategoryEntry browseScreenGoal(const QString& path, qint64 decks) {
    BrowseCategoryEntry e;
    e.categoryPath = path;
    e.displayName = path.section(QStringLiteral(" > "), -1);
    e.key = path.toLower();
    e.deckCount = decks;
    e.childCount = 0;
    return e;
}

template<typename T>
struct PendingAnswer {
    Promise<bool> gate;
    std::optional<T> value;
    QString error;
    void answer(T v) {
        value = std::move(v);
        gate.resolve(true);
    }
    void fail(const QString& text) {
        error = text;
        gate.resolve(true);
    }
    // Fails it unless the test has answered it already.
    void abandon() {
        if (!gate.isResolved()) fail(QStringLiteral("The backend went before it answered."));
    }
};

template<typename T>
QCoro::Task<T> awaitAnswer(std::shared_ptr<PendingAnswer<T>> pending) {
    co_await pending->gate.future();
    if (!pending->error.isEmpty() || !pending->value) throw std::runtime_error(("Exception: " + (pending->error.isEmpty() ? QStringLiteral("unanswered") : pending->error)).toStdString());
    co_return *pending->value;
}

class FakeBrowseBackend : public BrowseBackend {
public:
    struct GoalPageCall {
        qint64 offset;
        std::optional<QString> query;
        std::shared_ptr<PendingAnswer<QList<BrowseCategoryEntry>>> pending;
    };
    struct DeckPageCall {
        QString path;
        qint64 limit;
        qint64 offset;
        std::optional<QString> query;
        std::shared_ptr<PendingAnswer<QList<DeckSummary>>> pending;
    };

    // Fails every request the test has not answered, as a real client's requests end when it goes.
    // A test calls it when it is done: the screen's waits on such requests hold the backend, so
    // unanswered they would never end (and never free the backend or the screen's coroutines).
    void abandonOpenRequests() {
        for (const auto& call : std::as_const(goalPages)) call.pending->abandon();
        for (const auto& call : std::as_const(deckPages)) call.pending->abandon();
        for (const auto& pending : std::as_const(downloads)) pending->abandon();
        for (const auto& held : std::as_const(heldPreviews)) held.second->abandon();
    }

    QList<GoalPageCall> goalPages;
    QList<DeckPageCall> deckPages;
    QList<StudyGoal> goals;
    QString goalsError;
    QString createError;
    QList<StudyGoal> created;
    QList<QString> updated;
    QList<QList<StudyGoalDeck>> links;
    QHash<QString, DeckDraft> deckData;
    // When set, fetchDeck waits for the test (one at a time) instead of answering at once.
    bool holdDownloads = false;
    QList<std::shared_ptr<PendingAnswer<DeckDraft>>> downloads;
    QStringList downloadCalls;
    BrowseBackend::ProgressCallback lastProgress;

    QCoro::Task<QList<BrowseCategoryEntry>> fetchGoalPage(qint64 offset, std::optional<QString> query) override {
        auto pending = std::make_shared<PendingAnswer<QList<BrowseCategoryEntry>>>();
        goalPages.append({offset, query, pending});
        return awaitAnswer(pending);
    }
    QCoro::Task<QList<DeckSummary>> fetchDeckPage(QString path, qint64 limit, qint64 offset, std::optional<QString> query) override {
        auto pending = std::make_shared<PendingAnswer<QList<DeckSummary>>>();
        deckPages.append({path, limit, offset, query, pending});
        return awaitAnswer(pending);
    }
    QCoro::Task<DeckDraft> fetchDeck(QString deckId, ProgressCallback onProgress) override {
        downloadCalls.append(deckId);
        lastProgress = onProgress;
        auto pending = std::make_shared<PendingAnswer<DeckDraft>>();
        if (holdDownloads) {
            // answered by the test
            downloads.append(pending);
        } else if (deckData.contains(deckId)) {
            if (onProgress) onProgress(DeckDownloadProgress{1, 2, 10, 20});
            DeckDraft deck = deckData.value(deckId);
            deck.remoteId = deckId;  // as the catalogue client hands it over
            pending->answer(deck);
        } else {
            pending->fail(QStringLiteral("Deck not found."));
        }
        return awaitAnswer(pending);
    }
    // The users whose goals were asked for, in order; while goalsGate is set an answer waits for
    // it, and goalsByUser (when it names the user) answers instead of goals.
    QStringList goalFetches;
    std::shared_ptr<Promise<bool>> goalsGate;
    QHash<QString, QList<StudyGoal>> goalsByUser;
    QCoro::Task<QList<StudyGoal>> fetchGoals(QString userId) override {
        goalFetches << userId;
        if (auto gate = goalsGate) co_await gate->future();
        if (!goalsError.isEmpty()) throw std::runtime_error(goalsError.toStdString());
        QList<StudyGoal> copy = goalsByUser.value(userId, goals);  // GCC 12 may move from a member named in co_return
        co_return copy;
    }
    QCoro::Task<StudyGoal> createGoal(QString goalText, QString userId, StudyGoalFields fields) override {
        if (!createError.isEmpty()) throw std::runtime_error(("Exception: " + createError).toStdString());
        StudyGoal goal;
        goal.id = QStringLiteral("g-%1").arg(created.size() + 1);
        goal.userId = userId;
        goal.goalText = goalText;
        goal.goalType = fields.goalType;
        goal.categoryPath = fields.categoryPath;
        goal.language = fields.language;
        goal.skill = fields.skill;
        goal.topic = fields.topic;
        created.append(goal);
        goals.prepend(goal);
        co_return goal;
    }
    QCoro::Task<StudyGoal> updateGoal(QString categoryPath, QString goalId, std::optional<QString> language,
                                      std::optional<QString> skill, std::optional<QString> topic) override {
        updated.append(goalId);
        StudyGoal goal;
        goal.id = goalId;
        goal.categoryPath = categoryPath;
        goal.language = language;
        goal.skill = skill;
        goal.topic = topic;
        co_return goal;
    }
    QCoro::Task<> upsertGoalDecks(QList<StudyGoalDeck> rows) override {
        links.append(rows);
        co_return;
    }
    // Preview requests that may queue a generation (deck ids in order); previewBytes answers them.
    QStringList generatingPreviewCalls;
    std::optional<QByteArray> previewBytes;
    // While set, preview requests wait in heldPreviews (deck id, answer) for the test.
    bool holdPreviews = false;
    QList<std::pair<QString, std::shared_ptr<PendingAnswer<std::optional<QByteArray>>>>> heldPreviews;
    QCoro::Task<std::optional<QByteArray>> loadPreview(DeckSummary deck, bool allowGenerate) override {
        if (allowGenerate) generatingPreviewCalls << deck.deckId;
        if (holdPreviews) {
            auto pending = std::make_shared<PendingAnswer<std::optional<QByteArray>>>();
            heldPreviews.append({deck.deckId, pending});
            co_return co_await awaitAnswer(pending);
        }
        std::optional<QByteArray> bytes = previewBytes;
        co_return bytes;
    }

    // Owner curation: every call is recorded as one line ("deleteDeck d1", ...); `failOn` makes
    // the call whose line starts with it fail with `failText` (as the server words it).
    QStringList ownerCalls;
    QString failOn;
    QString failText = QStringLiteral("Exception: permission denied for table decks");
    QList<DeckMasterSummary> masters;
    QList<std::pair<QString, Json>> jobs;  // job type, request
    QStringList invalidated;
    QList<DeckDetails> details;
    void ownerCall(const QString& line) {
        ownerCalls << line;
        if (!failOn.isEmpty() && line.startsWith(failOn)) throw std::runtime_error(failText.toStdString());
    }
    QCoro::Task<> updateDeckMetadata(QString deckId, std::optional<QString> category, std::optional<QString> topic) override {
        ownerCall(QStringLiteral("updateDeckMetadata %1 category=%2 topic=%3")
                      .arg(deckId, category.value_or(QStringLiteral("-")), topic.value_or(QStringLiteral("-"))));
        co_return;
    }
    QCoro::Task<> updateDeckDetails(QString deckId, DeckDetails d) override {
        details.append(d);
        ownerCall(QStringLiteral("updateDeckDetails %1").arg(deckId));
        co_return;
    }
    QCoro::Task<> updateDeckTitleForMaster(QString deckId, QString masterId, QString title) override {
        ownerCall(QStringLiteral("updateDeckTitleForMaster %1 %2 %3").arg(deckId, masterId, title));
        co_return;
    }
    QCoro::Task<> deleteDeck(QString deckId) override {
        ownerCall(QStringLiteral("deleteDeck %1").arg(deckId));
        co_return;
    }
    QCoro::Task<> deleteMasterDecks(QString masterId) override {
        ownerCall(QStringLiteral("deleteMasterDecks %1").arg(masterId));
        co_return;
    }
    QCoro::Task<QList<DeckMasterSummary>> fetchMastersByTopic(QString topic) override {
        ownerCall(QStringLiteral("fetchMastersByTopic %1").arg(topic));
        QList<DeckMasterSummary> copy = masters;
        co_return copy;
    }
    QCoro::Task<QString> enqueueJob(Json request, QString, QString deckId, QString jobType) override {
        ownerCall(QStringLiteral("enqueueJob %1 %2").arg(jobType, deckId));
        jobs.append({jobType, request});
        co_return QStringLiteral("job-%1").arg(jobs.size());
    }
    void invalidatePreview(const QString& deckId) override { invalidated << deckId; }
};
