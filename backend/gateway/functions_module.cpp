#include "functions_module.h"

#include "database_clock.h"
#include "request_context.h"
#include "storage_module.h"

#include <QDateTime>

#include <cstdio>

namespace {

ApiResponse runtimeError(int status, const char* message) {
    return ApiResponse::json(status, Json{{"code", status}, {"message", message}});
}

// A database that cannot be reached (or did not answer in time) answers 503 saying so; any other
// failure of the database is the function's own.
ApiResponse databaseFailure(const PgError& error) {
    if (isConnectionLoss(error)) return ApiResponse::json(503, Json{{"error", error.message.toStdString()}});
    return ApiResponse::json(500, Json{{"error", "Internal error."}});
}

}  // namespace

FunctionsModule::FunctionsModule(const GatewayConfig& config, FunctionSettings settings)
    : m_login{config.dbHost, config.dbPort, config.dbName, config.dbUser, config.dbPassword}, m_config(config), m_settings(std::move(settings)) {
    if (m_settings.dataDir.isEmpty()) m_settings.dataDir = config.dataDir;
}

void FunctionsModule::setPublicUrl(const QString& url) {
    QMutexLocker lock(&m_urlMutex);
    m_settings.publicUrl = m_config.publicUrl.isEmpty() ? url : m_config.publicUrl;
}

ApiResponse FunctionsModule::handle(const ApiRequest& request, const QString& subPath) {
    using Body = FunctionReply (*)(const FunctionCall&);
    static const QHash<QString, Body> functions{
        {QStringLiteral("delete-account"), &edge_functions::deleteAccount},
        {QStringLiteral("share-deck"), &edge_functions::shareDeck},
        {QStringLiteral("list-users"), &edge_functions::listUsers},
        {QStringLiteral("admin-user"), &edge_functions::adminUser},
        {QStringLiteral("fly-worker"), &edge_functions::flyWorker},
    };
    RequestIdentity identity = RequestIdentity::resolve(request, m_config, DatabaseClock::process().nowSeconds());
    if (identity.key != RequestIdentity::KeyState::Ok) return apiKeyRefusal(identity.key);
    const Body body = functions.value(subPath, nullptr);
    if (!body) return ApiResponse::json(404, Json{{"code", "NOT_FOUND"}, {"message", "Requested function was not found"}});
    if (request.method != "POST") return runtimeError(405, "Method not allowed");
    if (!identity.bearerGiven) return runtimeError(401, "Missing authorization header");
    if (!identity.ok()) return runtimeError(401, "Invalid JWT");

    // A share is counted with the request's BEGIN, in one round trip, and committed by itself; a
    // share refused before that (its body not JSON) is counted alone first.
    const bool countShare = subPath == QLatin1String("share-deck") && !identity.userId.isEmpty();
    PgConnection& conn = PgConnection::forThread(m_login, 0);
    const auto shareRefusal = [&](const RateLimiter::Verdict& verdict) -> std::optional<ApiResponse> {
        if (verdict.counted()) return std::nullopt;
        if (verdict.kind == RateLimiter::Verdict::Kind::Failed) return databaseFailure(verdict.error);
        ApiResponse refusal = ApiResponse::json(
            429, Json{{"error", QStringLiteral("Too many shares; try again in %1 seconds.").arg(verdict.retryAfter).toStdString()}});
        refusal.withHeader("Retry-After", QByteArray::number(verdict.retryAfter));
        return refusal;
    };

    Json input = Json::object();
    if (!request.body.trimmed().isEmpty()) {
        input = parseRequestJson(request.body);
        if (!input.is_object()) {
            if (countShare)
                if (auto refusal = shareRefusal(m_shares.attempt(conn, identity.userId, m_config.shareRatePerUser, m_config.authRateWindowSeconds)))
                    return *refusal;
            return ApiResponse::json(400, Json{{"error", "The request body must be a JSON object."}});
        }
    }

    FunctionSettings settings;
    {
        QMutexLocker lock(&m_urlMutex);
        settings = m_settings;
    }
    // A signed-out session's token (or a banned or deleted user's) is refused here as by the data
    // API, and the functions decide by the stored role: the claims they see carry the user's
    // application metadata as stored now, not the copy the token took when it was issued.
    const PgStatement claims{"SELECT auth.request_claims($1::jsonb)::text", {json::dump(identity.claims)}};
    std::vector<PgResult> results;
    if (countShare) {
        conn.rollback();
        RateLimiter::Verdict failed{RateLimiter::Verdict::Kind::Failed, 0, {}};
        std::optional<PgStatement> take =
            m_shares.attemptStatement(conn, identity.userId, m_config.shareRatePerUser, m_config.authRateWindowSeconds, &failed.error);
        if (!take) return *shareRefusal(failed);
        results = conn.execPipeline({*take, {"BEGIN", {}, true}, claims});
        if (auto refusal = shareRefusal(RateLimiter::verdictOf(results.front()))) {
            conn.rollback();
            return *refusal;
        }
        results.erase(results.begin());
    } else {
        results = conn.beginWith({claims});
    }
    if (!results[0].ok) {
        conn.rollback();
        return databaseFailure(results[0].error);
    }
    const PgResult& live = results[1];
    if (!live.ok) {
        conn.rollback();
        return request_context::sessionEnded(live) ? runtimeError(401, "Invalid JWT") : databaseFailure(live.error);
    }
    const Json stored = json::parse(live.scalar().value_or(QByteArray()));
    if (!stored.is_object()) {
        conn.rollback();
        return ApiResponse::json(500, Json{{"error", "Internal error."}});
    }
    identity.claims = stored;
    FunctionReply reply;
    try {
        reply = body(FunctionCall{identity, input, conn, settings});
    } catch (...) {
        conn.rollback();
        throw;
    }
    if (reply.status < 400) {
        if (const PgResult committed = conn.commit(); !committed.ok) {
            conn.rollback();
            return databaseFailure(committed.error);
        }
        // The removed objects' files are listed by the database: they go with whatever else is
        // listed once their grace has passed (unless a backup holds removals off, when they wait
        // for a later sweep).
        if (!reply.removedObjects.isEmpty()) StorageModule::sweepRemovedFiles(conn, m_settings.dataDir, m_settings.freedFileGraceSeconds);
    } else {
        conn.rollback();
    }
    return ApiResponse::json(reply.status, reply.body);
}
