#pragma once
// The catalogue run: turns the run-progress tasks into public catalogue decks, either by handing
// the list to the backend queue or by generating, uploading and adding each deck on this machine,
// strictly one task after the other.

#include "models/deck_draft.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class RunProgressQueue;

class CatalogGenerationRun final : public QObject {
    Q_OBJECT
public:
    // `useBackend` reads the console's backend switch when a run starts.
    CatalogGenerationRun(RunProgressQueue& queue, std::function<bool()> useBackend, QObject* parent = nullptr);
    ~CatalogGenerationRun() override;

    QCoro::Task<> run();

    // A copy of `deck` filed for the catalogue: the category normalised (none when empty), public,
    // the given owner and remote id where given.
    static DeckDraft applyCatalogMetadata(DeckDraft deck, const QString& categoryPath,
                                          const std::optional<QString>& ownerId,
                                          const std::optional<QString>& remoteId = std::nullopt);

signals:
    void message(const QString& text);

private:
    QCoro::Task<> runLocally();

    RunProgressQueue& m_queue;
    std::function<bool()> m_useBackend;
};
