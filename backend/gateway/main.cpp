// tivorn-backend: the local server that speaks the hosted backend's HTTP APIs on one port.
//
//   tivorn-backend CONFIG                       serve with the key=value configuration file CONFIG
//   tivorn-backend --init-config PATH [k=v...]  write a new configuration with fresh secrets

#include "auth_module.h"
#include "backend_services.h"
#include "database_clock.h"
#include "gateway_config.h"
#include "gateway_server.h"
#include "models/token_pricing.h"
#include "services/current_token_pricing.h"
#include "pg_connection.h"
#include "request_context.h"
#include "rest_module.h"
#include "schema_cache.h"
#include "schema_migrations.h"
#include "services/api_config.h"
#include "storage_module.h"

#include <QCoreApplication>
#include <QDir>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

enum class Readiness { Ready, Waiting, Refused };

// What a start needs of the database before anything is served: a schema as new as this build's
// (its record of migrations), the schema's shape, the database's clock, and the storage folder
// claimed for this database. Waiting: the database could not be asked (`why` says what failed);
// Refused: it answered, and this gateway must not serve it (`why` says why and what to do).
Readiness prepare(const PgLogin& login, const QString& dataDir, SchemaCache& schema, QString* why) {
    PgConnection& conn = PgConnection::forThread(login, 0);
    const schema_migrations::Check migrations = schema_migrations::check(conn);
    if (!migrations.read) {
        *why = migrations.error.message;
        return Readiness::Waiting;
    }
    if (migrations.noRecord || !migrations.missing.isEmpty()) {
        *why = schema_migrations::describe(migrations);
        return Readiness::Refused;
    }
    PgError dbError;
    if (!schema.reload(conn, &dbError)) {
        *why = QStringLiteral("cannot read the schema: %1").arg(dbError.message);
        return Readiness::Waiting;
    }
    // Tokens are judged on the database's clock from the first request on.
    if (!DatabaseClock::process().read(conn, &dbError)) {
        *why = QStringLiteral("cannot read the database's clock: %1").arg(dbError.message);
        return Readiness::Waiting;
    }
    // The stored files are served from, and swept in, this database's own folder only.
    if (!dataDir.isEmpty() && !StorageModule::claimFolder(conn, dataDir, why)) return Readiness::Refused;
    return Readiness::Ready;
}

}  // namespace

static int usage() {
    std::fprintf(stderr,
                 "usage: tivorn-backend CONFIG\n"
                 "       tivorn-backend --init-config PATH [key=value ...]\n");
    return 2;
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) return usage();

    if (args.front() == QLatin1String("--init-config")) {
        if (args.size() < 2) return usage();
        QHash<QString, QString> overrides;
        for (const QString& kv : args.mid(2)) {
            const qsizetype eq = kv.indexOf('=');
            if (eq <= 0) return usage();
            overrides.insert(kv.left(eq), kv.mid(eq + 1));
        }
        if (const auto error = writeNewConfig(args.at(1), overrides)) {
            std::fprintf(stderr, "tivorn-backend: %s\n", qUtf8Printable(*error));
            return 1;
        }
        std::printf("tivorn-backend: wrote %s\n", qUtf8Printable(args.at(1)));
        return 0;
    }

    QString error;
    auto config = GatewayConfig::load(args.front(), &error);
    if (!config) {
        std::fprintf(stderr, "tivorn-backend: %s\n", qUtf8Printable(error));
        return 1;
    }
    // What a token is worth and the free sign-up budget, worked out by the application's own
    // estimator over the application settings the file carries (the built-in defaults otherwise),
    // so the server gives a new account exactly what the application would.
    ApiConfig::setValues(config->applicationValues);
    const TokenPricing pricing = currentTokenPricing();
    config->tokenUnitUsd = pricing.unitUsd;
    config->freeSignupBalanceUsd = pricing.freeSignupBudgetUsd;
    if (!config->dataDir.isEmpty() && !QDir().mkpath(config->dataDir)) {
        std::fprintf(stderr, "tivorn-backend: cannot create data_dir %s\n", qUtf8Printable(config->dataDir));
        return 1;
    }

    PgConnection::setLink(config->dbLink());
    PgConnection::setSessionTimeouts({config->statementTimeoutMs, config->lockTimeoutMs, config->idleInTransactionTimeoutMs});
    PgConnection::setTokenLifetime(config->jwtExpirySeconds);
    request_context::setStatementTimeouts(config->statementTimeoutMs, config->anonStatementTimeoutMs);
    const PgLogin login{config->dbHost, config->dbPort, config->dbName, config->dbUser, config->dbPassword};
    SchemaCache schema;
    QString why;
    Readiness ready = prepare(login, config->dataDir, schema, &why);
    if (ready == Readiness::Refused) {
        std::fprintf(stderr, "tivorn-backend: %s\n", qUtf8Printable(why));
        return 1;
    }

    GatewayServer server(*config);
    AuthModule* authModule = nullptr;
    backend_services::Services* services = nullptr;
    // The modules, once the database has answered (the storage module sweeps its folder as it
    // is made), and the address they tell mails and workers.
    const auto addModules = [&](quint16 port) {
        auto auth = std::make_unique<AuthModule>(*config);
        authModule = auth.get();
        server.addModule(std::move(auth));
        server.addModule(std::make_unique<RestModule>(*config, schema));
        services = backend_services::add(server, *config, args.front());
        authModule->setPublicUrl(QStringLiteral("http://%1:%2").arg(config->host).arg(port));
        backend_services::setPublicUrl(services, QStringLiteral("http://%1:%2").arg(config->host).arg(port));
    };
    if (ready == Readiness::Waiting) {
        // Started before its database answers: every request is answered 503 until it does.
        server.setUnavailable(QStringLiteral("The database cannot be reached yet: %1").arg(why.trimmed()));
    }
    const quint16 port = server.listen();
    if (port == 0) {
        std::fprintf(stderr, "tivorn-backend: cannot listen on %s:%d\n", qUtf8Printable(config->host), config->port);
        return 1;
    }
    if (ready == Readiness::Ready) addModules(port);
    std::printf("tivorn-backend listening on http://%s:%u\n", qUtf8Printable(config->host), port);
    std::fflush(stdout);

    // Waiting: the database is asked again on a thread of its own, after 1 s, then 2, 4, 8 and
    // every 10 s, a line in the log each time, until it answers (then the modules are added and
    // requests served) or refuses this gateway for good (an older schema, another database's
    // folder: the gateway ends, saying why).
    std::mutex waitMutex;
    std::condition_variable waitWake;
    bool stopWaiting = false;
    std::thread waiter;
    if (ready == Readiness::Waiting) {
        waiter = std::thread([&, why]() mutable {
            int pause = 1;
            for (;;) {
                std::fprintf(stderr, "tivorn-backend: the database cannot be reached (%s); trying again in %d s\n",
                             qUtf8Printable(why.trimmed()), pause);
                {
                    std::unique_lock lock(waitMutex);
                    if (waitWake.wait_for(lock, std::chrono::seconds(pause), [&] { return stopWaiting; })) return;
                }
                const Readiness now = prepare(login, config->dataDir, schema, &why);
                if (now == Readiness::Waiting) {
                    server.setUnavailable(QStringLiteral("The database cannot be reached yet: %1").arg(why.trimmed()));
                    pause = std::min(pause * 2, 10);
                    continue;
                }
                QMetaObject::invokeMethod(&app, [&, now, why, port] {
                    if (now == Readiness::Refused) {
                        std::fprintf(stderr, "tivorn-backend: %s\n", qUtf8Printable(why));
                        QCoreApplication::exit(1);
                        return;
                    }
                    addModules(port);
                    server.setUnavailable({});
                    std::fprintf(stderr, "tivorn-backend: the database answers; serving\n");
                });
                return;
            }
        });
    }
    const int status = app.exec();
    if (waiter.joinable()) {
        {
            std::lock_guard lock(waitMutex);
            stopWaiting = true;
        }
        waitWake.notify_all();
        waiter.join();
    }
    return status;
}
