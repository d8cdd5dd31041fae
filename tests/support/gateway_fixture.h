#pragma once
// The local backend as the client meets it: a throwaway PostgreSQL cluster with the backend schema
// and tivorn-backend serving it on a free loopback port. The one gateway fixture of the client's
// tests; the binary comes from the test's build (TIVORN_BACKEND_BIN).

#include "pg_cluster.h"

#include <QHash>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QVariantList>

class GatewayFixture final {
public:
    // `settings` are extra keys of the gateway's configuration file (max_initial_balance_tokens=...).
    explicit GatewayFixture(QString backendBinary, QHash<QString, QString> settings = {});
    ~GatewayFixture();
    GatewayFixture(const GatewayFixture&) = delete;
    GatewayFixture& operator=(const GatewayFixture&) = delete;

    // Cluster, configuration and server. On failure returns false and error() says why.
    bool start();
    // Ends the server and removes the cluster; also done by the destructor.
    void stop();

    QString error() const { return m_error; }
    // "http://127.0.0.1:<port>"
    QString url() const { return m_url; }
    QString anonKey() const { return m_config.value(QStringLiteral("anon_key")); }
    QString serviceRoleKey() const { return m_config.value(QStringLiteral("service_role_key")); }
    PgCluster& cluster() { return m_cluster; }

    // One statement as the database superuser, with positional bind values; empty on success,
    // else the database's message.
    QString exec(const QString& sql, const QVariantList& binds = {});

private:
    QString m_binary;
    QHash<QString, QString> m_settings;
    PgCluster m_cluster;
    QTemporaryDir m_dir;
    QProcess m_process;
    QHash<QString, QString> m_config;
    QString m_url;
    QString m_error;
};
