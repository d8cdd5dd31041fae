#pragma once
// What the runner and its job families share: the run's context, the ends a job's work may throw,
// and the rows more than one family writes.

#include "job_requests.h"
#include "job_runner.h"

#include "services/deck_generation_service.h"
#include "supabase/supabase_error.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace jobwork {

// The run was canceled; nothing more is written to the job.
struct JobCanceled {};

// The gateway answered with a server error (5xx): its database stalled or failed for a moment,
// its disk was full. The job may well succeed when it runs again, which the next claim does.
inline bool isTransientGatewayFailure(const std::exception& e) {
    if (const auto* s = dynamic_cast<const StorageError*>(&e)) return s->status() >= 500;
    if (const auto* s = dynamic_cast<const PostgrestError*>(&e)) return s->httpStatus() >= 500;
    if (const auto* s = dynamic_cast<const FunctionsError*>(&e)) return s->status() >= 500;
    return false;
}

// A failure whose text is the job's error as the user should read it; `transient` when it comes
// from such a failure of the gateway.
class JobFailure : public std::runtime_error {
public:
    explicit JobFailure(const QString& text, bool transient = false) : std::runtime_error(text.toStdString()), m_transient(transient) {}
    bool transient() const { return m_transient; }

private:
    bool m_transient = false;
};

inline bool isTransient(const std::exception& e) {
    if (const auto* f = dynamic_cast<const JobFailure*>(&e)) return f->transient();
    return isTransientGatewayFailure(e);
}

inline QString failureText(const std::exception& e) {
    if (const auto* s = dynamic_cast<const SupabaseError*>(&e)) return s->message();
    return QString::fromUtf8(e.what());
}

inline Json ownerRow(const QString& userId) {
    Json row = Json::object();
    row["owner_id"] = userId;
    return row;
}

inline Json oneColumn(const char* column, const QString& value) {
    Json row = Json::object();
    row[column] = value;
    return row;
}

}  // namespace jobwork

struct JobRunner::Context {
    QString jobId;
    bool canceled = false;
    std::optional<QString> stopReason;
    // The pipeline of the running step. It lives as long as the context, never in a coroutine
    // frame: a cancellation aborts its requests from inside their own reply, and the run that
    // resumes there must not tear the pipeline down under that reply.
    std::unique_ptr<DeckGenerationService> pipeline;
    DeckGenerationService* generation = nullptr;
    // The last progress written to the job's row.
    std::optional<GenerationProgress> last;
    // What the run warned of (a deck saved without its audio): the finished job says it.
    QStringList warnings;
    // The job started writing its cards: a cancellation is too late from here.
    bool committed = false;
    // Cards of the job are written (and were not removed again): its charge stays, however the
    // job ends.
    bool written = false;
    // What the job wrote could not be removed, and its publishing mark stands: the job stays
    // running for the next claim to finish the publish or remove it (never failed meanwhile).
    bool publishStands = false;
    // Another worker took the job over (this one's lease ran out): nothing this run still tries
    // to write would be taken, so it stops at once, publishing or not.
    bool lost = false;
    // The token of the claim the job runs under; the files it uploads carry it.
    QString claimToken;

    DeckGenerationService& newPipeline(std::shared_ptr<CategoryDomainStore> domains) {
        if (!pipeline) pipeline = std::make_unique<DeckGenerationService>(std::move(domains));
        generation = pipeline.get();
        return *pipeline;
    }
};
