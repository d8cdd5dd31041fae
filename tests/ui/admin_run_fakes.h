/*
 * Stands in for the admin services and the deck catalogue without any network or model call. A
 * test sets the public fields, runs the code it checks, then reads the lists the methods have
 * appended to. Uploads and catalogue deletes are numbered from 1 and throw when their number is in
 * the failing set, while a missing deck or planner reply fails by its absence. The coroutines
 * finish without waiting, except for a catalogue delete held by its gate.
 */
#pragma once
// Scripted admin services for the planner, executor and catalogue-run tests: every call is
// recorded, failures are armed per call number.

#include "fake_job_source.h"
#include "platform/async.h"
#include "screens/admin/admin_run_services.h"
#include "screens/admin/deck_catalog.h"

#include <QHash>
#include <QList>
#include <QStringList>

#include <memory>
#include <stdexcept>

// The defaults describe a signed-in owner with unlimited tokens, a deck service and no missing
// provider, so a test changes just what it is about.
class FakeAdminRunServices final : public AdminRunServices {
public:
    struct Event {
        QString name;
        Json properties;
        bool success = false;
    };

    bool deckService = true;
    FakeJobSource jobs;  // the queue's job watches
    QHash<QString, DeckDraft> decks;         // by catalogue id
    // Numbers as uploadCalls counts them: {2} lets the first upload through and fails the second.
    QSet<int> failingUploadCalls;
    QList<DeckDraft> uploaded;
    QList<DeckDraft> synced;
    QList<QPair<QString, QList<FlashcardDraft>>> imageUpdates;
    QList<QPair<Json, std::optional<QString>>> enqueued;
    QList<DeckRequest> generated;
    QList<DeckRequest> extended;
    QList<QString> auditedQuestions;
    QHash<QString, ImageAuditResult> verdicts;  // by question; default: match, confidence 1
    QStringList imagePrompts;
    QStringList missing;
    std::optional<QString> reservationRefusal;
    std::optional<QString> user = QStringLiteral("owner-1");
    bool owner = true;
    bool unlimited = true;
    std::optional<qint64> balance;
    qint64 tokenBatches = 1;
    bool audioDisabled = false;
    QList<Event> events;
    std::optional<Json> plannerReply;  // none: the model call fails
    QList<QPair<QString, QString>> plannerCalls;
    int uploadCalls = 0;
    int jobCounter = 0;

    bool hasDeckService() const override { return deckService; }
    QCoro::Task<DeckDraft> fetchDeckById(QString deckId) override {
        // Thrown inside a coroutine, so the exception is kept in the task and reaches the code
        // that awaits it, not the plain call.
        if (!decks.contains(deckId)) throw std::runtime_error("Deck not found.");
        // The id is set on a copy, so the deck in `decks` stays as the test wrote it.
        DeckDraft deck = decks.value(deckId);
        deck.remoteId = deckId;
        co_return deck;
    }
    QCoro::Task<DeckSyncResult> syncDeck(DeckDraft deck) override {
        synced.append(deck);
        DeckSyncResult result;
        // A deck without a remote id still syncs, and the result then carries an empty id.
        result.remoteId = deck.remoteId.value_or(QString());
        result.cardCount = deck.cards.size();
        co_return result;
    }
    QCoro::Task<DeckUploadResult> uploadDeck(DeckDraft deck) override {
        // Counted before the check, so a refused upload uses up its number: with {2} failing,
        // three calls give remote-1, an exception and remote-3, and `uploaded` holds two decks.
        ++uploadCalls;
        if (failingUploadCalls.contains(uploadCalls)) throw std::runtime_error("Upload failed.");
        uploaded.append(deck);
        DeckUploadResult result;
        result.id = QStringLiteral("remote-%1").arg(uploadCalls);
        result.ownerId = user;
        co_return result;
    }
    // The call is recorded but the cards in `decks` are not changed, so a later fetchDeckById
    // still gives the old ones.
    QCoro::Task<> updateCardImages(QString deckId, QList<FlashcardDraft> cards, QHash<QString, qint64>) override {
        imageUpdates.append(qMakePair(deckId, cards));
        co_return;
    }
    QCoro::Task<QString> enqueueJob(Json request, QString, std::optional<QString> deckId) override {
        enqueued.append(qMakePair(request, deckId));
        // Ids run job-1, job-2 and so on in call order.
        co_return QStringLiteral("job-%1").arg(++jobCounter);
    }
    std::unique_ptr<GenerationJobWatch> watchJob(const QString& jobId) override { return jobs.watchJob(jobId); }
    QStringList missingProviders(const DeckRequest&) const override { return missing; }
    OpenAiCostEstimate estimateDeck(const DeckRequest&, const QList<FlashcardDraft>&) const override {
        OpenAiCostEstimate estimate;
        estimate.tokenBatches = tokenBatches;
        estimate.textCostUsd = 0.1;
        estimate.imageCostUsd = 0.023456;
        return estimate;
    }
    QCoro::Task<DeckGenerationResult> generateDeck(DeckRequest request, GenerationProgressCallback) override {
        generated.append(request);
        DeckGenerationResult result;
        result.deck.topic = request.topic;
        result.deck.language = request.language;
        result.deck.difficulty = request.difficulty;
        // Does not come from the request, unlike the fields above, so a test can tell whether the
        // caller keeps this category or sets its own.
        result.deck.category = QStringLiteral("Whatever > The Model Chose");
        co_return result;
    }
    QCoro::Task<DeckGenerationResult> extendDeck(DeckDraft deck, DeckRequest request, GenerationProgressCallback) override {
        extended.append(request);
        // Numbering restarts with each call: a cardCount of 3 adds new-0, new-1 and new-2 after
        // the deck's own cards, and extending that deck again repeats those ids. A count of zero
        // adds nothing.
        for (qint64 i = 0; i < request.cardCount; ++i) {
            FlashcardDraft card;
            card.id = QStringLiteral("new-%1").arg(i);
            deck.cards.append(card);
        }
        DeckGenerationResult result;
        result.deck = deck;
        co_return result;
    }
    QCoro::Task<AdminAiCommand> planAdminCommand(QString context, QString task) override {
        // Recorded before the reply is checked, so a planner call that fails is listed too.
        plannerCalls.append(qMakePair(context, task));
        if (!plannerReply) throw std::runtime_error("Exception: OpenAI returned no choices.");
        // The reply goes through AdminAiCommand::fromJson, so a test scripts the JSON and not a
        // finished command.
        AdminAiCommand command = AdminAiCommand::fromJson(*plannerReply);
        co_return command;
    }
    QCoro::Task<ImageAuditResult> auditImageMatch(QString question, QString, QString, QString, QByteArray,
                                                  std::optional<QString>) override {
        auditedQuestions.append(question);
        ImageAuditResult verdict;
        verdict.match = true;
        verdict.confidence = 1.0;
        // The values above are only the fallback. A scripted verdict replaces them whole, so it
        // must set its own match and confidence.
        verdict = verdicts.value(question, verdict);
        co_return verdict;
    }
    QCoro::Task<QByteArray> generateImage(QString prompt, std::optional<QString>) override {
        imagePrompts.append(prompt);
        co_return QByteArray("new-png");
    }
    std::optional<QString> userId() const override { return user; }
    bool isOwner() const override { return owner; }
    bool hasUnlimitedTokens() const override { return unlimited; }
    std::optional<qint64> effectiveTokenBalance() const override { return balance; }
    QCoro::Task<std::optional<QString>> reserveGenerationTokens(OpenAiCostEstimate) override {
        std::optional<QString> answer = reservationRefusal;
        co_return answer;
    }
    bool audioGenerationDisabled() const override { return audioDisabled; }
    void trackEvent(const QString& name, const Json& properties, qint64, bool success) override {
        // The number argument is dropped, so events cannot show it.
        events.append({name, properties, success});
    }
};

// The catalogue requests of the console's catalogue view.
class FakeCatalogBackend final : public DeckCatalogBackend {
public:
    QList<DeckSummary> rows;
    QStringList deleted;       // every delete, in order
    QSet<int> failingDeletes;  // 1-based call numbers that fail
    // A delete of this deck waits until the gate opens.
    QString heldDeckId;
    // While this is null no delete waits, whatever heldDeckId says.
    std::shared_ptr<Promise<bool>> deleteGate;

    QCoro::Task<QList<DeckSummary>> fetchSummaries(DeckRemoteFilter, qint64 offset) override {
        // The filter is ignored and all rows come at offset 0; a later offset gives an empty page,
        // so a caller that pages until nothing comes back stops.
        QList<DeckSummary> page = offset == 0 ? rows : QList<DeckSummary>();
        co_return page;
    }
    QCoro::Task<> deleteDeck(QString deckId) override {
        deleted.append(deckId);
        // The id has just been appended, so the list's size is this call's number, and a refused
        // delete stays in `deleted`.
        if (failingDeletes.contains(int(deleted.size()))) throw std::runtime_error("Exception: Delete refused.");
        // Comes after the refusal, so a delete that is both failing and held throws without
        // waiting. A held one is already in `deleted`, which lets a test see that it has begun.
        if (deleteGate && deckId == heldDeckId) co_await deleteGate->future();
        co_return;
    }
    QCoro::Task<> updateCategory(QString, QString) override { co_return; }
};
