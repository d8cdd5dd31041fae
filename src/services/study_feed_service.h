#pragma once
// Keeps, for every active study goal of the signed-in user, a small set of ready decks in the
// local library. One pass searches the public catalogue with each goal's text, links the matches
// to the goal, marks the matches already in the library ready, downloads further matches until
// the goal has as many ready decks as the feed buffer asks, sets decks that dropped out of the
// feed back to queued, pulls new cards into library decks whose catalogue copy has grown, and, for
// a goal the catalogue cannot serve at all, queues a backend generation job when backend
// generation is allowed, runs on the backend for this user and the balance covers it.
//
// A pass keeps no state of its own between runs; what it learns lives in the link rows. It does
// ask the queue, though, before it queues a goal's deck: while a deck job for the goal's text is
// still queued or running it queues no other, so a goal that stays without matches does not pile
// up jobs pass after pass. The pass deducts nothing: every goal of it is checked against the same
// balance.
//
// A pass catches nothing of its own: the first failing request ends it and reaches the caller;
// links and library changes made before stay, and the next pass carries on from them. A pass is
// a sequence of awaited requests; the caller runs one at a time. Its state is shared with the
// running coroutine, so the owner may drop the service while a pass is under way.

#include "models/deck_summary.h"
#include "models/study_goal.h"
#include "services/study_feed_plan.h"

#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

class StudyFeedLibrary;
class SupabaseClient;
struct StudyFeedContext;

struct StudyFeedSyncResult {
    // Each searched goal's results in search order, by goal id.
    QMap<QString, QList<DeckSummary>> recommendations{};
    int downloaded = 0;  // decks added to the library
    int updated = 0;     // library decks that received new cards
    int queued = 0;      // goals for which a generation job was queued

    friend bool operator==(const StudyFeedSyncResult&, const StudyFeedSyncResult&) = default;
};

struct StudyFeedSyncInput {
    QString userId{};
    QList<StudyGoal> goals{};
    // Ready decks wanted per goal (the home screen passes HOME_FEED_BUFFER). Below 1 nothing is
    // wanted and the pass does nothing.
    int feedBuffer = 5;
    StudyFeedLibrary* state = nullptr;  // the application's AppState; must outlive the pass
    bool backendGenerationAllowed = false;
    bool audioGenerationAllowed = false;
    bool generatesOnBackend = false;  // this user's generation runs on the backend
    bool unlimitedTokens = false;
    std::optional<qint64> tokenBalance{};  // none: unknown, counted as 0
};

class StudyFeedService {
public:
    // `client` is the process's backend client (none when the backend is not configured: every
    // request then fails as its service says).
    explicit StudyFeedService(SupabaseClient* client);
    ~StudyFeedService();
    StudyFeedService(const StudyFeedService&) = delete;
    StudyFeedService& operator=(const StudyFeedService&) = delete;

    QCoro::Task<StudyFeedSyncResult> syncFeed(StudyFeedSyncInput input);

    // Queues one backend deck for `topic` under the goal and answers the job id; none when text
    // generation is off by default. The caller has checked that backend generation is allowed and
    // chosen. Fails with "Not enough tokens to generate this deck." when the balance (none counts
    // as 0) does not cover the estimate.
    QCoro::Task<std::optional<QString>> queueGoalTopic(bool audioAllowed, StudyFeedLibrary* state, StudyGoal goal,
                                                       bool unlimitedTokens, StudyLanguagePair pair,
                                                       std::optional<qint64> tokenBalance, QString topic,
                                                       QString userId);

    static StudyLanguagePair inferLanguagePair(const QList<DeckLibraryItem>& library) {
        return studyfeed::inferLanguagePair(library);
    }

private:
    std::shared_ptr<StudyFeedContext> m_context;
};
