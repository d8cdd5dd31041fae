#pragma once
// What the worker needs to know: the database (for the queue), the gateway (for the catalogue,
// with the service-role key), and the providers. Read from the worker's own configuration file
// (key=value, the application's configuration keys for the providers) on top of the backend's
// configuration file that the gateway hands its workers (TIVORN_BACKEND_CONFIG).

#include "job_queue.h"
#include "pg_connection.h"

#include <QHash>
#include <QString>
#include <QUrl>

#include <optional>

struct WorkerSettings {
    PgLogin database;
    QUrl gatewayUrl;
    QString serviceRoleKey;
    QString workerId;
    // How often the queue is looked at when no notification arrives.
    int pollIntervalMs = 2000;
    // WORKER_LEASE_SECONDS, WORKER_MAX_CLAIMS and WORKER_RETRY_DEADLINE_SECONDS: how long a claim
    // holds unrenewed before another worker may take the job over, how often a job may be taken
    // over before it fails, and how long a job is tried again after failures that may pass.
    JobLeasing leasing;
    // DB_STATEMENT_TIMEOUT_MS, DB_LOCK_TIMEOUT_MS and DB_IDLE_IN_TRANSACTION_TIMEOUT_MS: the
    // time-outs of every database session of the worker. A worker paused inside one of its queue
    // transactions loses that session (and the rows it locked) once the last has passed.
    PgTimeouts timeouts{8000, 4000, 10000};
    // How the worker reaches its database: the backend's file's db_deadline, db_keepalive_*,
    // db_tcp_user_timeout and db_ssl* settings, or the worker's own DB_DEADLINE_MS,
    // DB_KEEPALIVE_IDLE, DB_KEEPALIVE_INTERVAL, DB_KEEPALIVE_COUNT, DB_TCP_USER_TIMEOUT_MS,
    // DB_SSLMODE, DB_SSLROOTCERT, DB_SSLCERT and DB_SSLKEY over them. A claim, a heartbeat or a
    // result written waits at most the deadline.
    PgLink link;
    // Every value of the worker's configuration file; the provider keys among them configure
    // the generation pipeline. Never logged.
    QHash<QString, QString> values;

    // `workerConfig` may be empty (everything from the backend's file and the environment).
    // On failure: none, and `error` says which setting is missing or unreadable.
    static std::optional<WorkerSettings> load(const QString& workerConfig, const QString& backendConfig,
                                              const QString& gatewayUrl, QString* error);
};
