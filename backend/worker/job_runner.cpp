#include "job_runner.h"
#include "job_support.h"

#include "platform/rounding.h"
#include "services/api_config.h"
#include "services/app_config_store.h"
#include "services/category_domain_supabase_store.h"
#include "services/deck_generation_service.h"
#include "services/open_ai_cost_estimator.h"
#include "services/supabase_deck_service.h"
#include "supabase/supabase_client.h"

#include <QDebug>
#include <QTimer>

#include <QScopeGuard>

#include <algorithm>
#include <cmath>
#include <csignal>

using namespace jobwork;

namespace {

QString tokenCount(qint64 n) { return QString::number(n) + (n == 1 ? QStringLiteral(" token") : QStringLiteral(" tokens")); }

}  // namespace

JobRunner::JobRunner(SupabaseClient& client, JobQueue& queue)
    : m_client(client),
      m_queue(queue),
      m_decks(std::make_unique<SupabaseDeckService>(&client)),
      m_domains(std::make_shared<SupabaseCategoryDomainStore>(client)),
      m_settings(std::make_unique<AppConfigStore>()) {
    m_settings->setClient(&client);
}

JobRunner::~JobRunner() = default;

std::optional<QString> JobRunner::currentJobId() const {
    if (!m_current) return std::nullopt;
    return m_current->jobId;
}

void JobRunner::cancel(const QString& jobId, const std::optional<QString>& reason) {
    if (!m_current || m_current->jobId != jobId || m_current->canceled) return;
    if (m_current->committed) {
        // Its cards are being written: the job goes on to its end (completed and charged).
        qInfo().noquote() << "job" << jobId << "is publishing; too late to stop it";
        return;
    }
    m_current->canceled = true;
    m_current->stopReason = reason;
    // Requests in flight fail at once; the run then sees the cancellation.
    if (m_current->generation) m_current->generation->dispose();
}

void JobRunner::lose(const QString& jobId) {
    if (!m_current || m_current->jobId != jobId || m_current->lost) return;
    qInfo().noquote() << "job" << jobId << "was taken over by another claim; this run stops";
    m_current->lost = true;
    m_current->canceled = true;
    if (m_current->generation) m_current->generation->dispose();
}

void JobRunner::pauseAt(const char* point) {
    if (m_pausePoint.isEmpty() || m_pausePoint != QLatin1String(point)) return;
    m_pausePoint.clear();
    qInfo().noquote() << "pausing at" << point;
    ::raise(SIGSTOP);
}

Json JobRunner::progressJson(const GenerationProgress& p) {
    Json o = Json::object();
    o["stage"] = toString(p.stage);
    o["completed"] = p.completed;
    o["total"] = p.total;
    o["message"] = p.message.isEmpty() ? label(p.stage) : p.message;
    o["step_index"] = p.stepIndex;
    o["step_total"] = p.stepTotal;
    if (p.cardIndex) o["card_index"] = *p.cardIndex;
    if (p.cardTotal) o["card_total"] = *p.cardTotal;
    return o;
}

QStringList JobRunner::workedKinds() {
    return {QString(),
            QStringLiteral("deck_preview"),
            QStringLiteral("domain_backfill"),
            QStringLiteral("grammar_audit"),
            QStringLiteral("master_category_sync"),
            QStringLiteral("master_domain_apply"),
            QStringLiteral("master_language_backfill"),
            QStringLiteral("master_language_regenerate")};
}

void JobRunner::throwIfCanceled(const Context& ctx) {
    if (ctx.canceled) throw JobCanceled{};
}

void JobRunner::report(Context& ctx, const GenerationProgress& progress) {
    throwIfCanceled(ctx);
    if (!m_queue.progress(ctx.jobId, progressJson(progress))) {
        ctx.canceled = true;
        throw JobCanceled{};
    }
    ctx.last = progress;
}

GenerationProgress JobRunner::doneProgress(const std::optional<GenerationProgress>& last) {
    GenerationProgress done;
    done.stage = GenerationStage::Finalizing;
    done.completed = 1;
    done.total = 1;
    done.message = QStringLiteral("Done");
    done.stepTotal = last && last->stepTotal > 0 ? last->stepTotal : 1;
    done.stepIndex = done.stepTotal;
    return done;
}

GenerationProgress JobRunner::failedProgress(const std::optional<GenerationProgress>& last, const QString& failure) {
    // The step and bar stay where the job stopped; only the message changes.
    GenerationProgress failed = last.value_or(GenerationProgress::notStarted(failure));
    failed.message = failure;
    return failed;
}

void JobRunner::step(Context& ctx, qint64 index, qint64 total, const QString& message) {
    GenerationProgress p;
    p.stage = GenerationStage::Finalizing;
    p.completed = index - 1;
    p.total = total;
    p.message = message;
    p.stepIndex = index;
    p.stepTotal = total;
    report(ctx, p);
}

void JobRunner::beginPublishing(Context& ctx, const ClaimedJob& job, qint64 steps, const PublishPlan& plan) {
    step(ctx, steps, steps, QStringLiteral("Publishing deck"));
    // Canceled just before: nothing is written and the charge goes back.
    if (!m_queue.beginPublish(job.id, plan)) {
        ctx.canceled = true;
        throw JobCanceled{};
    }
    ctx.committed = true;
}

void JobRunner::giveBackIfStopped(const QString& jobId) {
    // A finish refused because the job was canceled meanwhile; never when another worker holds it.
    const auto state = m_queue.state(jobId);
    if (state && state->current && state->status != QLatin1String("running")) m_queue.refund(jobId);
}

void JobRunner::queuePreview(const QString& deckId, const QString& userId) {
    // As a client's upload does it; the deck is published whether or not this works.
    try {
        if (const auto id = m_queue.queuePreview(deckId, userId)) qInfo().noquote() << "preview job" << *id << "queued for deck" << deckId;
    } catch (const std::exception& e) {
        qWarning().noquote() << "preview of deck" << deckId << "not queued:" << failureText(e);
    }
}

void JobRunner::charge(const ClaimedJob& job, const DeckRequest& request, const QList<FlashcardDraft>& existingCards) {
    // The price is the client's own estimate of the work, made here from the request as it will
    // run; whatever price the queued request carries is not read.
    const OpenAiCostEstimate estimate = OpenAiCostEstimator().estimateDeck(request, existingCards);
    const double cost = rounding::round4(estimate.textCostUsd + estimate.imageCostUsd);
    const Json answer = m_queue.charge(job.id, estimate.tokenBatches, std::isfinite(cost) && cost > 0 ? cost : 0.0);
    if (!answer.is_object() || json::at(answer, "charged") == Json(true)) return;
    const qint64 available = json::integer(json::at(answer, "available")).value_or(0);
    throw JobFailure(QStringLiteral("Insufficient tokens. Available %1 for an estimated %2.")
                         .arg(tokenCount(available), tokenCount(estimate.tokenBatches)));
}

QCoro::Task<> JobRunner::checkJob(ClaimedJob job) {
    // Whoever wrote the row, its user must be allowed to run it; a refused job changes nothing.
    if (const auto refused = m_queue.refusal(job.id)) throw JobFailure(*refused);
    // The settings row's overrides (models, pricing, generator defaults) as every client reads
    // them; a price worked out without them could be wrong, so the job waits for no guess. Nothing
    // was charged or written yet: the job runs again at its next claim, as after any failure of the
    // backend that may pass, and only the last claim allowed fails it.
    co_await m_settings->refresh(true);
    if (const auto failed = m_settings->error().value())
        throw JobFailure(QStringLiteral("The generation settings could not be read: %1").arg(*failed), true);
}

QCoro::Task<> JobRunner::run(ClaimedJob job) {
    // The request is read once, here; every check and every step of the work reads this value.
    const JobRequest request = jobrequests::read(job);
    auto ctx = std::make_shared<Context>();
    ctx->jobId = job.id;
    ctx->claimToken = job.claimToken;
    m_current = ctx;
    // Every request of the run goes out under this claim: once another worker has taken the job
    // over, the gateway refuses it.
    m_client.setCommonHeader(kJobClaimHeader, job.claimToken.toUtf8());
    if (!m_firstClaimed.contains(job.id)) m_firstClaimed[job.id].start();
    // Left for a later claim (handed back, or its publish left standing): its first claim is kept.
    bool again = false;
    const auto unclaimed = qScopeGuard([this, id = job.id, &again] {
        m_client.setCommonHeader(kJobClaimHeader, {});
        m_queue.release(id);
        if (!again) m_firstClaimed.remove(id);
    });
    // The lease is renewed well before it runs out; a refused renewal means the job is no longer
    // this worker's to work (canceled, or taken over by another worker), and the run stops.
    QTimer lease;
    lease.setInterval(std::max(1000, m_queue.leasing().leaseSeconds * 1000 / 3));
    QObject::connect(&lease, &QTimer::timeout, [this, ctx] {
        try {
            if (m_queue.renew(ctx->jobId)) return;
            // Canceled, or taken over by another worker's claim.
            const auto state = m_queue.state(ctx->jobId);
            if (state && state->current) cancel(ctx->jobId);
            else lose(ctx->jobId);
        } catch (const std::exception& e) {
            qWarning().noquote() << "job" << ctx->jobId << "lease not renewed:" << failureText(e);
        }
    });
    lease.start();
    std::optional<QString> failure;
    // The failure was the gateway's, of a kind that may pass (a 5xx answer).
    bool transient = false;
    std::optional<QString> resultDeckId;
    bool canceled = false;
    try {
        resultDeckId = co_await work(ctx, job, request);
        if (ctx->canceled) canceled = true;
    } catch (const JobCanceled&) {
        canceled = true;
    } catch (const std::exception& e) {
        // A request abandoned because of a cancellation fails like any other; the flag tells.
        if (ctx->canceled) {
            canceled = true;
        } else {
            failure = failureText(e);
            transient = isTransient(e);
        }
    }
    m_current.reset();
    // The context (and its pipeline) goes once the event loop is back in charge.
    QTimer::singleShot(0, [ctx] {});
    if (canceled && ctx->stopReason) {
        canceled = false;
        failure = ctx->stopReason;
    }
    lease.stop();
    try {
        // Another worker took the job over (this one's lease ran out): its charge and its end are
        // that worker's now.
        const auto state = m_queue.state(job.id);
        if (!state || !state->current) {
            qInfo().noquote() << "job" << job.id << "is no longer this worker's";
            co_return;
        }
        // Tried for longer than the retry deadline (since its first claim here, or since its
        // publish began): a failure that may pass ends it all the same, and its charge goes back.
        const bool overdue = failure && (ctx->publishStands || transient) && pastRetryDeadline(job.id);
        if (overdue)
            failure = QStringLiteral("The job did not finish within %1 s of trying: %2").arg(m_queue.leasing().retryDeadlineSeconds).arg(*failure);
        if (failure && ctx->publishStands && !overdue) {
            // Its writes could not be removed: the job keeps its mark and stays running, and once
            // its lease has run out the next claim finishes the publish or removes it; the charge
            // then follows what stays.
            again = true;
            qWarning().noquote() << "job" << job.id << "keeps its publish for the next claim to finish or remove:" << *failure;
            co_return;
        }
        if (failure && ctx->publishStands) {
            // Given up: the mark is lifted so the job can fail, and the charge goes back; the part
            // of the deck it could not remove stays as written.
            if (!m_queue.endPublish(job.id)) {
                qInfo().noquote() << "job" << job.id << "is no longer this worker's";
                co_return;
            }
            ctx->written = false;
        }
        if (!canceled && state->status == QLatin1String("canceled")) canceled = true;
        if (failure && transient && !overdue && !canceled && !ctx->written && m_queue.claimCount(job.id) < m_queue.leasing().maxClaims &&
            m_queue.handBack(job.id)) {
            // The gateway failed for a moment (its database stalled, say): the job keeps its
            // charge and runs again under its next claim, which the claim limit bounds as it
            // bounds a worker that dies; the last claim allowed fails it as below.
            again = true;
            qWarning().noquote() << "job" << job.id << "is left to its next claim after a failure of the backend:" << *failure;
            co_return;
        }
        // What a job wrote stays paid for, however it ends.
        if ((canceled || failure) && !ctx->written) m_queue.refund(job.id);
        if (canceled) {
            qInfo().noquote() << "job" << job.id << "canceled";
        } else if (failure) {
            // The client shows a job's last progress for a while after it ended: a failed job's
            // says why it failed, not the step it stopped at.
            try {
                m_queue.progress(job.id, progressJson(failedProgress(ctx->last, *failure)));
            } catch (const std::exception& e) {
                qWarning().noquote() << "job" << job.id << "keeps its last progress:" << failureText(e);
            }
            if (!m_queue.finish(job.id, false, failure, std::nullopt) && !ctx->written) giveBackIfStopped(job.id);
            qInfo().noquote() << "job" << job.id << "failed:" << *failure;
        } else {
            // The client shows a job's last progress until the job leaves its list: a finished job
            // reads as done, not as its last step. Refused when it was canceled meanwhile, which
            // the finish below sees as well.
            pauseAt("finishing");
            GenerationProgress done = doneProgress(ctx->last);
            // A run that saved its deck with a warning (without its audio) ends saying so, as a
            // run on the computer does.
            if (!ctx->warnings.isEmpty()) done.message = ctx->warnings.join(QLatin1Char(' '));
            m_queue.progress(job.id, progressJson(done));
            if (!m_queue.finish(job.id, true, std::nullopt, resultDeckId)) {
                if (!m_queue.state(job.id).value_or(JobState{}).current) {
                    qInfo().noquote() << "job" << job.id << "is no longer this worker's";
                    co_return;
                }
                // Canceled in the last moment (a job that wrote no cards): the job stays canceled
                // and its charge goes back.
                if (!ctx->written) giveBackIfStopped(job.id);
            }
            qInfo().noquote() << "job" << job.id << "completed";
        }
    } catch (const std::exception& e) {
        qWarning().noquote() << "job" << job.id << "could not be finished:" << failureText(e);
    }
}

bool JobRunner::pastRetryDeadline(const QString& jobId) {
    const qint64 limitMs = qint64(m_queue.leasing().retryDeadlineSeconds) * 1000;
    const auto first = m_firstClaimed.constFind(jobId);
    qint64 triedMs = first != m_firstClaimed.constEnd() && first->isValid() ? first->elapsed() : 0;
    try {
        if (const auto publishing = m_queue.publishingAgeMs(jobId)) triedMs = std::max(triedMs, *publishing);
    } catch (const std::exception& e) {
        qWarning().noquote() << "job" << jobId << "publish age not read:" << failureText(e);
    }
    return triedMs >= limitMs;
}

QCoro::Task<std::optional<QString>> JobRunner::work(std::shared_ptr<Context> ctx, ClaimedJob job, JobRequest request) {
    // A deck job taken over while it published: what it recorded is finished or removed first,
    // whatever else changed since (its deck is written and paid for).
    if (std::holds_alternative<DeckGenerationJob>(request) || std::holds_alternative<DeckExpansionJob>(request))
        if (const auto resumed = co_await resumePublish(ctx, job)) co_return resumed;
    co_await checkJob(job);
    throwIfCanceled(*ctx);
    if (auto* r = std::get_if<DeckGenerationJob>(&request)) co_return co_await generateDeck(ctx, job, *r);
    if (auto* r = std::get_if<DeckExpansionJob>(&request)) co_return co_await expandDeck(ctx, job, *r);
    if (auto* r = std::get_if<DeckPreviewJob>(&request)) co_return co_await renderPreview(ctx, *r);
    if (auto* r = std::get_if<DomainBackfillJob>(&request)) {
        co_await backfillDomains(ctx, *r);
        co_return job.deckId;
    }
    if (auto* r = std::get_if<GrammarAuditJob>(&request)) {
        co_await auditGrammar(ctx, *r);
        co_return std::nullopt;
    }
    if (auto* r = std::get_if<MasterCategorySyncJob>(&request)) {
        co_await syncMasterCategories(ctx, *r);
        co_return std::nullopt;
    }
    if (auto* r = std::get_if<MasterDomainApplyJob>(&request)) {
        co_await applyMasterDomains(ctx, *r);
        co_return std::nullopt;
    }
    if (auto* r = std::get_if<MasterLanguageBackfillJob>(&request)) {
        co_await backfillMasterLanguages(ctx, *r, job.userId);
        co_return std::nullopt;
    }
    if (auto* r = std::get_if<MasterLanguageRegenerateJob>(&request)) {
        co_await regenerateMasterLanguages(ctx, *r);
        co_return std::nullopt;
    }
    const QString kind = std::get<UnknownJob>(request).kind;
    throw JobFailure(QStringLiteral("Jobs of the kind \"%1\" are not worked by this worker.").arg(kind));
}
