#pragma once
// The backend as client tests meet it: a throwaway PostgreSQL cluster with the schema applied and
// a tivorn-backend process in front of it on a free loopback port. The one gateway fixture of
// the client's integration tests; nothing is left running when it is stopped or destroyed.

#include "pg_cluster.h"

#include <QHash>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

class GatewayFixture final {
public:
    // `backendBinary`: the tivorn-backend executable (tests get it as a compile definition).
    explicit GatewayFixture(QString backendBinary);
    ~GatewayFixture();
    GatewayFixture(const GatewayFixture&) = delete;
    GatewayFixture& operator=(const GatewayFixture&) = delete;

    // Starts the cluster and the gateway. On failure returns false and error() says why.
    bool start();
    void stop();
    QString error() const { return m_error; }

    // "http://127.0.0.1:<port>", the project address a SupabaseClient is given.
    QString url() const { return m_url; }
    QString anonKey() const { return m_config.value(QStringLiteral("anon_key")); }
    PgCluster& cluster() { return m_cluster; }

    // Runs one statement as the superuser (no row-level security), with positional bind values.
    // False when it fails; error() then says why.
    bool exec(const QString& sql, const QVariantList& values = {});
    // Sets the server-controlled application-metadata role of the user with this e-mail. The
    // user's next token (sign-in or refresh) carries it.
    bool setAppRole(const QString& email, const QString& role);

private:
    QString m_backendBinary;
    PgCluster m_cluster;
    QTemporaryDir m_dir;
    QProcess m_gateway;
    QString m_url;
    QHash<QString, QString> m_config;
    QString m_error;
};
