#pragma once
// Carries out an approved admin plan: deletes catalogue decks, adds topics to the topic plan or the
// run-progress list, expands decks here or as backend jobs, audits card images and, after a second
// approval, regenerates the mismatched ones. Strictly one deck, card, image or job at a time; the
// first failure ends the run, work already done stays done and the plan stays for another try.

#include "models/deck_draft.h"
#include "models/deck_request.h"
#include "platform/async.h"
#include "screens/admin/admin_ai_planner.h"
#include "screens/admin/run_progress_queue.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>

class CatalogGenerationRun;
class DeckCatalog;
class QWidget;
struct ImageAuditResult;

class AdminAiExecutor final : public QObject {
    Q_OBJECT
public:
    // What the executor changes of the topic plan and reads of the console.
    struct Console {
        std::function<int(const QList<TopicPlanEntry>&)> countNewTopicEntries;
        std::function<bool(const QList<TopicPlanEntry>&)> appendTopicEntries;
        std::function<bool()> useBackend;
        std::function<QWidget*()> dialogParent;
    };

    // Deletions and card counts go through `catalog`, which keeps its list, its lookup keys and
    // the library's copies in step.
    AdminAiExecutor(AdminAiState& state, DeckCatalog& catalog, RunProgressQueue& queue, CatalogGenerationRun& catalogRun,
                    Console console, QObject* parent = nullptr);
    ~AdminAiExecutor() override;

    QCoro::Task<> execute();

    static DeckRequest buildExpansionRequest(const DeckDraft& deck, qint64 amount, const AdminGenerationDefaults& defaults,
                                             bool audioGenerationDisabled);
    static QString buildAuditRegenerationPrompt(const ImageAuditResult& verdict, const FlashcardDraft& card,
                                                const DeckDraft& deck);
    // A match at or above the threshold is no mismatch.
    static bool isMismatch(const ImageAuditResult& verdict, double threshold);

signals:
    void message(const QString& text);
    void changed();

private:
    struct Outcome {
        QString message;
        bool clearPlan = true;
        bool runAfter = false;
        bool quietStop = false;  // ended with an error line but no failure (nothing added)
    };
    QCoro::Task<Outcome> deleteDecks(AdminAiPlan plan);
    QCoro::Task<Outcome> addTopics(AdminAiPlan plan);
    QCoro::Task<Outcome> expandLocally(AdminAiPlan plan);
    QCoro::Task<Outcome> expandOnBackend(AdminAiPlan plan);
    QCoro::Task<Outcome> audit(AdminAiPlan plan);
    QCoro::Task<Outcome> regenerate(AdminAiPlan plan);
    static Outcome doneWith(const QString& message);
    void step();

    LifetimeToken m_lifetime;
    AdminAiState& m_state;
    DeckCatalog& m_catalog;
    RunProgressQueue& m_queue;
    CatalogGenerationRun& m_catalogRun;
    Console m_console;
};
