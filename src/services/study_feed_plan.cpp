/*
 * Makes the decisions of a study-feed pass: which language pair to assume, which decks fill the
 * feed, which to download, which goal links change and what to ask the generator for. The
 * functions work on the lists they are given and return new values; the caller passes the time in
 * and acts on the results. readyPass() takes decks the library already holds, chooseDownloads()
 * fills the room left by a feed of the given size, and demotions() returns Ready links outside the
 * feed to Queued. buildGoalRequest() also reads the ApiConfig defaults.
 */
#include "services/study_feed_plan.h"

#include "services/api_config.h"
#include "services/studio_deck_type.h"


#include <algorithm>

namespace studyfeed {

// A library item can know a deck by either id, so both are compared; testing one alone could let a
// deck already held be downloaded again.
bool holds(const DeckLibraryItem& item, const QString& deckId) {
    return item.sourceDeckId == deckId || item.remoteId == deckId;
}

// The pointer leads into the list passed in, so it must not be used after that list is changed or
// destroyed.
const DeckLibraryItem* findLocalDeck(const QList<DeckLibraryItem>& library, const QString& deckId) {
    for (const DeckLibraryItem& item : library) {
        if (holds(item, deckId)) return &item;
    }
    return nullptr;
}

// Finds the most frequent pair, ignoring case and outer spaces. Items lacking a draft or either
// language do not count, and with none left the result is a default pair.
StudyLanguagePair inferLanguagePair(const QList<DeckLibraryItem>& library) {
    QStringList order;  // keys in the order first seen
    QHash<QString, int> counts;
    QHash<QString, StudyLanguagePair> pairs;
    for (const DeckLibraryItem& item : library) {
        if (!item.draft) continue;
        const QString language = item.draft->language.trimmed();
        const QString answer = item.draft->answerLanguage.value_or(QString()).trimmed();
        if (language.isEmpty() || answer.isEmpty()) continue;
        const QString key = language.toLower() + QLatin1Char('|') + answer.toLower();
        if (!counts.contains(key)) order.append(key);
        ++counts[key];
        // Overwrites the earlier spelling, so the last item seen decides it: "Spanish" followed by
        // "spanish" counts 2 and is returned as "spanish".
        pairs.insert(key, StudyLanguagePair{language, answer});
    }
    if (order.isEmpty()) return StudyLanguagePair{};
    QString best = order.first();
    for (const QString& key : order) {
        // The strict comparison leaves a tie with the pair seen first, which makes the result
        // independent of hash order.
        if (counts.value(key) > counts.value(best)) best = key;
    }
    return pairs.value(best);
}

std::optional<DeckRequest> buildGoalRequest(bool audioAllowed, const StudyGoal& goal, const StudyLanguagePair& pair,
                                             const QString& topic) {
    if (!ApiConfig::generatorTextDefault()) return std::nullopt;
    const bool images = ApiConfig::generatorImageDefault();
    const bool subject = goal.goalType == StudyGoalType::Subject;
    const StudioDeckType type = subject ? StudioDeckType::termDefinition : StudioDeckType::bilingual;

    QString deckLanguage = pair.language;
    QString nativeLanguage = pair.answerLanguage;
    std::optional<QString> answerLanguage = pair.answerLanguage;
    // A subject deck is written in the learner's own language on both sides. The pair
    // Spanish/English gives an English deck without an answer language here, while other goals get
    // a Spanish deck with English answers.
    if (subject) {
        deckLanguage = pair.answerLanguage.isEmpty() ? pair.language : pair.answerLanguage;
        nativeLanguage = deckLanguage;
        answerLanguage.reset();
    }

    DeckRequest request;
    // The empty skill adds no segment to the path, and in the focus text below it selects the
    // wording that leaves the choice of skill or category open.
    const QString category = studioResolveCategoryPath(type, deckLanguage, topic, QString());
    if (!category.isEmpty()) request.category = category;
    request.topic = topic;
    request.focus = studioFocusForDeckType(type, nativeLanguage, deckLanguage, topic, QString());
    request.formatRules = studioFormatRulesForDeckType(type, nativeLanguage, deckLanguage);
    if (images) request.imageStyle = kGoalImageStyle;
    request.language = deckLanguage;
    request.answerLanguage = answerLanguage;
    request.voiceId = ApiConfig::resolveElevenLabsVoiceId(deckLanguage);
    request.difficulty = QStringLiteral("Beginner");
    request.cardCount = ApiConfig::generatorCardCountDefault();
    request.generateText = true;
    request.generateImages = images;
    request.generateAudio = audioAllowed && ApiConfig::generatorAudioDefault();
    request.batchImageMode = images && ApiConfig::generatorBatchModeDefault();
    // Keeps a configured value within 2 to 10: 1 becomes 2 and 12 becomes 10.
    request.batchGridSize = std::clamp<qint64>(ApiConfig::generatorBatchGridDefault(), 2, 10);
    request.mirrorCards = !subject;
    request.autoSkillCategory = true;
    return request;
}

// An unknown balance counts as 0, so it covers a request of 0 batches but not one of 1.
bool balanceCovers(bool unlimitedTokens, std::optional<qint64> balance, qint64 tokenBatches) {
    return unlimitedTokens || balance.value_or(0) >= tokenBatches;
}

bool shouldAutoStartWorker(const BackendSettings& settings) {
    return !settings.backendGenerationDisabled && !settings.backendWorkerControlDisabled && settings.autoManageWorker &&
           settings.workerStartOnQueue && settings.workerMinInstances < 1;
}

bool hasOpenJobForTopic(const QList<GenerationJobUpdate>& openJobs, const QString& topic) {
    const QString wanted = topic.trimmed();
    // Jobs that carry a job type or have reached a terminal status do not block a topic. A job for
    // " Food " matches "food".
    return std::any_of(openJobs.cbegin(), openJobs.cend(), [&](const GenerationJobUpdate& job) {
        return !job.jobType && !isTerminal(job.status) && job.topic &&
               job.topic->trimmed().compare(wanted, Qt::CaseInsensitive) == 0;
    });
}

namespace {

// A link of the goal to the result, remembering the result's card count.
StudyGoalDeck linkTo(const DeckSummary& result, const QString& userId, const QString& goalId, StudyGoalDeckStatus status,
                     Timestamp now) {
    StudyGoalDeck link;
    link.userId = userId;
    link.goalId = goalId;
    link.deckId = result.deckId;
    link.status = status;
    link.lastCardCount = result.cardCount;
    link.createdAt = now.toUtc();
    link.updatedAt = now.toUtc();
    return link;
}

}  // namespace

StudyGoalDeck readyLink(const std::optional<StudyGoalDeck>& indexed, const QString& userId, const QString& goalId,
                        const DeckSummary& result, Timestamp now) {
    StudyGoalDeck link = linkTo(result, userId, goalId, StudyGoalDeckStatus::Ready, now);
    link.lastSyncedAt = now.toUtc();
    // Keeping the id and creation time of the known link makes this an update of that link instead
    // of a second one for the same deck.
    if (indexed) {
        link.id = indexed->id;
        link.createdAt = indexed->createdAt;
    }
    return link;
}

QList<StudyGoalDeck> newLinks(const QList<DeckSummary>& results, const QList<StudyGoalDeck>& goalLinks,
                              const QString& userId, const QString& goalId, Timestamp now) {
    // Seeded with the decks already linked and extended in the loop: with A linked, the results A,
    // B, B, C give links for B and C.
    QSet<QString> linked;
    for (const StudyGoalDeck& link : goalLinks) linked.insert(link.deckId);
    QList<StudyGoalDeck> links;
    for (const DeckSummary& result : results) {
        // A result listed twice is still one link: one upsert may not touch a row twice.
        if (linked.contains(result.deckId)) continue;
        linked.insert(result.deckId);
        links.append(linkTo(result, userId, goalId, StudyGoalDeckStatus::Queued, now));
    }
    return links;
}

ReadyPass readyPass(const QList<DeckSummary>& results, const QList<DeckLibraryItem>& library, const DeckIndex& index,
                    int buffer, const QString& userId, const QString& goalId, Timestamp now) {
    ReadyPass pass;
    for (const DeckSummary& result : results) {
        // Decks already Ready take up room in the feed too, although they need no new link. With
        // buffer 2, results A, B, C and a library holding A (Ready) and C, the feed is A, C and
        // the only link returned is C's.
        if (pass.feed.size() >= buffer) break;
        if (!findLocalDeck(library, result.deckId) || pass.feed.contains(result.deckId)) continue;
        pass.feed.append(result.deckId);
        const auto found = index.constFind(result.deckId);
        const std::optional<StudyGoalDeck> indexed =
            found == index.constEnd() ? std::nullopt : std::optional<StudyGoalDeck>(*found);
        if (indexed && indexed->status == StudyGoalDeckStatus::Ready) continue;
        pass.readyLinks.append(readyLink(indexed, userId, goalId, result, now));
    }
    return pass;
}

QList<DeckSummary> chooseDownloads(const QList<DeckSummary>& results, const QList<DeckLibraryItem>& library,
                                   qsizetype feedSize, int buffer) {
    QList<DeckSummary> chosen;
    for (const DeckSummary& result : results) {
        // Feed and downloads share one limit: a feed of 1 with buffer 3 leaves room for two
        // downloads, and a full feed for none.
        if (feedSize + chosen.size() >= buffer) break;
        if (findLocalDeck(library, result.deckId)) continue;
        const bool twice = std::any_of(chosen.cbegin(), chosen.cend(),
                                       [&](const DeckSummary& c) { return c.deckId == result.deckId; });
        if (!twice) chosen.append(result);
    }
    return chosen;
}

// Each deck is returned once even if several links name it, and the copy differs from the link
// only in its status.
QList<StudyGoalDeck> demotions(const QList<StudyGoalDeck>& goalLinks, const QStringList& feed) {
    QList<StudyGoalDeck> links;
    QSet<QString> seen;
    for (const StudyGoalDeck& link : goalLinks) {
        if (link.status != StudyGoalDeckStatus::Ready || feed.contains(link.deckId) || seen.contains(link.deckId)) continue;
        seen.insert(link.deckId);
        StudyGoalDeck queued = link;
        queued.status = StudyGoalDeckStatus::Queued;
        links.append(queued);
    }
    return links;
}

bool hasGrown(const std::optional<StudyGoalDeck>& indexed, const DeckSummary& result) {
    // Without a remembered count the current one stands in, so the deck does not count as grown. A
    // remembered 20 against 25 is growth; 25 against 20 is not.
    const qint64 known = indexed && indexed->lastCardCount ? *indexed->lastCardCount : result.cardCount;
    return known < result.cardCount;
}

std::optional<DeckGenerationSettings> mergeUpdateSettings(const std::optional<DeckGenerationSettings>& local,
                                                          const std::optional<DeckGenerationSettings>& remote,
                                                          qint64 mergedCardCount) {
    // One side's settings are taken whole, local first, and not mixed field by field. Only the
    // card count is replaced, to match the merged deck.
    std::optional<DeckGenerationSettings> base = local ? local : remote;
    if (!base) return std::nullopt;
    base->cardCount = mergedCardCount;
    return base;
}

// Appends the remote cards whose ids are new and leaves local cards untouched, even where the
// remote version differs. Local 1, 2 and remote 2, 3, 3 give 1, 2, 3 with a card count of 3 in any
// settings. No value means there is nothing to update.
std::optional<DeckDraft> mergeNewCards(const DeckDraft& local, const DeckDraft& remote) {
    QSet<QString> known;
    for (const FlashcardDraft& card : local.cards) known.insert(card.id);
    QList<FlashcardDraft> added;
    for (const FlashcardDraft& card : remote.cards) {
        if (known.contains(card.id)) continue;
        known.insert(card.id);
        added.append(card);
    }
    if (added.isEmpty()) return std::nullopt;
    DeckDraft merged = local;
    merged.cards.append(added);
    merged.generationSettings =
        mergeUpdateSettings(local.generationSettings, remote.generationSettings, merged.cards.size());
    return merged;
}

}  // namespace studyfeed
