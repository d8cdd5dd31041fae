#pragma once
// What the studio asks of the rest of the application: the backend settings, local generation,
// the job queue, the worker and the catalogue upload. One interface so the studio can run over
// scripted answers in tests. A run holds the services by shared pointer, so a generation that is
// under way when its screen closes finishes with them.

#include "models/backend_settings.h"
#include "models/deck_draft.h"
#include "models/deck_request.h"
#include "models/deck_sync_result.h"
#include "platform/json_fwd.h"
#include "services/deck_generation_service.h"
#include "state/auth_controller.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>

class AuthController;
class SupabaseClient;
struct OpenAiCostEstimate;

class StudioServices {
public:
    virtual ~StudioServices() = default;

    // Whether a backend is configured at all.
    virtual bool backendConfigured() const = 0;
    // The settings as they stand now, without waiting for them to load.
    virtual BackendSettings currentSettings() const = 0;
    // The settings once their store has loaded (never fails: defaults when it cannot load).
    virtual QCoro::Task<BackendSettings> loadSettings() = 0;

    virtual QStringList missingProviders(const DeckRequest& request) const = 0;
    virtual QCoro::Task<DeckGenerationResult> generateDeck(DeckRequest request, GenerationProgressCallback onProgress) = 0;

    // Queues one generation job and answers its id.
    virtual QCoro::Task<QString> enqueueJob(Json payload, QString userId) = 0;
    virtual QCoro::Task<> startWorker() = 0;
    virtual QCoro::Task<DeckSyncResult> syncDeck(DeckDraft deck) = 0;

    // The application's services over the sign-in's backend client (none: no backend).
    static std::shared_ptr<StudioServices> make(SupabaseClient* client);
};
