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
#include "services/api_config.h"
#include "storage_module.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>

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
    SchemaCache schema;
    {
        PgConnection& conn = PgConnection::forThread({config->dbHost, config->dbPort, config->dbName, config->dbUser, config->dbPassword}, 0);
        PgError dbError;
        if (!schema.reload(conn, &dbError)) {
            std::fprintf(stderr, "tivorn-backend: cannot read the schema: %s\n", qUtf8Printable(dbError.message));
            return 1;
        }
        // Tokens are judged on the database's clock from the first request on.
        DatabaseClock::process().read(conn);
        // The stored files are served from, and swept in, this database's own folder only.
        QString folderError;
        if (!config->dataDir.isEmpty() && !StorageModule::claimFolder(conn, config->dataDir, &folderError)) {
            std::fprintf(stderr, "tivorn-backend: %s\n", qUtf8Printable(folderError));
            return 1;
        }
    }

    GatewayServer server(*config);
    auto auth = std::make_unique<AuthModule>(*config);
    AuthModule* authModule = auth.get();
    server.addModule(std::move(auth));
    server.addModule(std::make_unique<RestModule>(*config, schema));
    auto* services = backend_services::add(server, *config, args.front());
    const quint16 port = server.listen();
    if (port == 0) {
        std::fprintf(stderr, "tivorn-backend: cannot listen on %s:%d\n", qUtf8Printable(config->host), config->port);
        return 1;
    }
    authModule->setPublicUrl(QStringLiteral("http://%1:%2").arg(config->host).arg(port));
    backend_services::setPublicUrl(services, QStringLiteral("http://%1:%2").arg(config->host).arg(port));
    std::printf("tivorn-backend listening on http://%s:%u\n", qUtf8Printable(config->host), port);
    std::fflush(stdout);
    return app.exec();
}
