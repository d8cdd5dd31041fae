/*
 * Builds the worker's settings in layers, where a later source replaces what an earlier one gave:
 * defaults, the backend's file, the gateway address passed in, then the worker's own file. The own
 * file is read through one lookup object that also tells which keys nobody asked for, so misspelt
 * names stop the start. The checks for a gateway address, a key and a database login come last,
 * when every layer has had its say. The result is either complete or empty with a message.
 */
#include "worker_settings.h"

#include "gateway_config.h"
#include "settings_values.h"
#include "platform/env_file.h"

#include <QCoreApplication>
#include <QHostInfo>

#include <tuple>

// `error` must not be null: each failing path writes to it before returning nothing.
std::optional<WorkerSettings> WorkerSettings::load(const QString& workerConfig, const QString& backendConfig,
                                                   const QString& gatewayUrl, QString* error) {
    WorkerSettings s;
    QString backendWorkerConfig;  // the backend file's worker_config
    if (!backendConfig.isEmpty()) {
        QString why;
        const auto backend = GatewayConfig::load(backendConfig, &why);
        if (!backend) {
            *error = QStringLiteral("backend configuration: %1").arg(why);
            return std::nullopt;
        }
        s.database = PgLogin{backend->dbHost, backend->dbPort, backend->dbName, backend->dbUser, backend->dbPassword};
        s.link = backend->dbLink();
        s.serviceRoleKey = QString::fromUtf8(backend->serviceRoleKey);
        backendWorkerConfig = backend->workerConfig;
        // The public address wins over host and port. With neither, the address stays empty here
        // and a later layer has to supply it, or the check near the end fails.
        if (!backend->publicUrl.isEmpty()) s.gatewayUrl = QUrl(backend->publicUrl);
        else if (backend->port > 0) s.gatewayUrl = QUrl(QStringLiteral("http://%1:%2").arg(backend->host).arg(backend->port));
    }
    if (!gatewayUrl.isEmpty()) s.gatewayUrl = QUrl(gatewayUrl);
    // The backend's file may name the worker's own file (the local backend does).
    QString ownConfig = workerConfig;
    // A path given by the caller wins over the one the backend's file names. If both are empty no
    // file is read, and the lookups below find nothing and leave the earlier layers as they are.
    if (ownConfig.isEmpty() && !backendConfig.isEmpty()) ownConfig = backendWorkerConfig;
    if (!ownConfig.isEmpty()) {
        const auto values = envfile::load(ownConfig);
        if (!values) {
            *error = QStringLiteral("cannot read the worker configuration %1").arg(ownConfig);
            return std::nullopt;
        }
        s.values = *values;
    }
    // Every key of the worker's file is one read below or one of the application's settings.
    const SettingsValues own(s.values);
    // Trimmed, so a key holding only spaces counts as not set and cannot blank out an earlier
    // layer.
    const auto value = [&own](const char* key) { return own.value(QString::fromLatin1(key)).trimmed(); };
    if (!value("SUPABASE_URL").isEmpty()) s.gatewayUrl = QUrl(value("SUPABASE_URL"));
    if (!value("SUPABASE_SERVICE_ROLE_KEY").isEmpty()) s.serviceRoleKey = value("SUPABASE_SERVICE_ROLE_KEY");
    if (!value("DB_HOST").isEmpty()) s.database.host = value("DB_HOST");
    if (!value("DB_PORT").isEmpty()) s.database.port = value("DB_PORT").toInt();
    if (!value("DB_NAME").isEmpty()) s.database.database = value("DB_NAME");
    if (!value("DB_USER").isEmpty()) s.database.user = value("DB_USER");
    // Tested by presence and taken untrimmed, unlike its neighbours: spaces may belong to a
    // password, and an empty one can replace the backend's.
    if (own.contains(QStringLiteral("DB_PASSWORD"))) s.database.password = own.value(QStringLiteral("DB_PASSWORD"));
    bool ok = false;
    // An absent, malformed or non-positive number keeps the default without an error: "0" or "2s"
    // leaves 2000 ms. The lease and session time-outs below follow the same rule.
    const int poll = value("WORKER_POLL_MS").toInt(&ok);
    if (ok && poll > 0) s.pollIntervalMs = poll;
    const int lease = value("WORKER_LEASE_SECONDS").toInt(&ok);
    if (ok && lease > 0) s.leasing.leaseSeconds = lease;
    const int claims = value("WORKER_MAX_CLAIMS").toInt(&ok);
    if (ok && claims > 0) s.leasing.maxClaims = claims;
    const int retries = value("WORKER_RETRY_DEADLINE_SECONDS").toInt(&ok);
    if (ok && retries > 0) s.leasing.retryDeadlineSeconds = retries;
    for (const auto& [key, timeout] : {std::pair{"DB_STATEMENT_TIMEOUT_MS", &s.timeouts.statementMs},
                                       std::pair{"DB_LOCK_TIMEOUT_MS", &s.timeouts.lockMs},
                                       std::pair{"DB_IDLE_IN_TRANSACTION_TIMEOUT_MS", &s.timeouts.idleInTransactionMs}}) {
        const int ms = value(key).toInt(&ok);
        if (ok && ms > 0) *timeout = ms;
    }
    // Stricter than the numbers above: a value that is present but unusable stops the load. A
    // DB_DEADLINE_MS of 50 fails against its least of 100, while a DB_TCP_USER_TIMEOUT_MS of 0 is
    // accepted.
    for (const auto& [key, field, least] : {std::tuple{"DB_DEADLINE_MS", &s.link.deadlineMs, 100},
                                             std::tuple{"DB_KEEPALIVE_IDLE", &s.link.keepaliveIdle, 1},
                                             std::tuple{"DB_KEEPALIVE_INTERVAL", &s.link.keepaliveInterval, 1},
                                             std::tuple{"DB_KEEPALIVE_COUNT", &s.link.keepaliveCount, 1},
                                             std::tuple{"DB_TCP_USER_TIMEOUT_MS", &s.link.tcpUserTimeoutMs, 0}}) {
        if (value(key).isEmpty()) continue;
        const int n = value(key).toInt(&ok);
        if (!ok || n < least) {
            *error = QStringLiteral("%1 must be a whole number of %2 or more").arg(QString::fromLatin1(key)).arg(least);
            return std::nullopt;
        }
        *field = n;
    }
    // The TLS settings, checked as the gateway checks its own.
    if (const auto tls = GatewayConfig::tlsFromValues(own, s.link, error, true)) s.link = *tls;
    else return std::nullopt;
    s.workerId = value("WORKER_ID");
    own.acceptWhere(settings::isApplicationKey);
    // Must stay after the last read of a worker key, since a key looked up only later would be
    // reported as unknown.
    if (const QStringList unknown = own.unknown(); !unknown.isEmpty()) {
        *error = QStringLiteral("worker configuration %1: %2: not a setting of tivorn-worker (see docs/configuration.md)")
                     .arg(ownConfig, settings::describeUnknown(unknown));
        return std::nullopt;
    }
    // Host name plus process id keeps workers on one machine apart: process 4711 on host "alpha"
    // becomes "alpha-4711".
    if (s.workerId.isEmpty())
        s.workerId = QStringLiteral("%1-%2").arg(QHostInfo::localHostName()).arg(QCoreApplication::applicationPid());

    if (!s.gatewayUrl.isValid() || s.gatewayUrl.isEmpty()) {
        *error = QStringLiteral("no gateway address (SUPABASE_URL, or the backend configuration's public_url)");
        return std::nullopt;
    }
    if (s.serviceRoleKey.isEmpty()) {
        *error = QStringLiteral("no service-role key (SUPABASE_SERVICE_ROLE_KEY, or the backend configuration)");
        return std::nullopt;
    }
    if (s.database.host.isEmpty() || s.database.database.isEmpty() || s.database.user.isEmpty()) {
        *error = QStringLiteral("no database login (DB_HOST, DB_NAME, DB_USER, or the backend configuration)");
        return std::nullopt;
    }
    // The catalogue services read the backend's address and key from the configuration.
    s.values.insert(QStringLiteral("SUPABASE_URL"), s.gatewayUrl.toString());
    // Replaces any anon key from the file, so code reading `values` acts with the service role.
    s.values.insert(QStringLiteral("SUPABASE_ANON_KEY"), s.serviceRoleKey);
    return s;
}
