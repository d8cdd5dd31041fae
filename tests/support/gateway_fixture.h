#pragma once
// The local backend as a running process: a throwaway PostgreSQL cluster with the backend schema
// (plus any extra SQL a test needs), and tivorn-backend on a free loopback port with freshly
// generated secrets. The one gateway fixture of the integration tests.

#include "pg_cluster.h"

#include <QHash>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <QVariantList>

#include <memory>

class GatewayFixture final {
public:
    // `backendBinary`: the tivorn-backend program; empty: the one in this build tree.
    explicit GatewayFixture(QString backendBinary = {});
    // A second gateway on a cluster that another fixture owns and has started; this one leaves
    // the cluster running when it stops.
    explicit GatewayFixture(PgCluster& sharedCluster, QString backendBinary = {});
    // Another gateway beside `peer` (started first), as several gateways behind one balancer run:
    // its cluster, a copy of its configuration (the same secrets and keys; `extraConfig` of
    // start() over it) and its data folder; it applies no SQL files of its own.
    explicit GatewayFixture(GatewayFixture& peer);
    ~GatewayFixture();
    GatewayFixture(const GatewayFixture&) = delete;
    GatewayFixture& operator=(const GatewayFixture&) = delete;

    // Starts the cluster (when it owns one), applies each file of `sqlFiles` as the superuser, then
    // the gateway. `extraConfig` holds further key=value settings a test needs in the gateway's
    // configuration (e.g. a worker command); they win over the fixture's own, which turn sign-up
    // confirmation off and raise the sign-in rate limits. On failure returns false and error() says why.
    bool start(const QStringList& sqlFiles = {}, const QStringList& extraConfig = {});
    // Ends the gateway and the cluster it owns; nothing is left running.
    void stop();
    // Ends the gateway at once, as a crash would (SIGKILL), and waits until it is gone; the
    // cluster keeps running.
    void killGateway();
    // Starts the gateway again with the configuration and data folder it had (after
    // killGateway()); false when it does not start, and error() says why.
    bool restartGateway();

    // The gateway process's environment from its next start on (by default the test program's).
    void setGatewayEnvironment(const QProcessEnvironment& env) { m_gateway.setProcessEnvironment(env); }

    // What the gateway wrote to its log (its standard error) so far.
    QByteArray log() const;
    QString error() const { return m_error; }
    QUrl url() const { return m_url; }
    QString anonKey() const { return config(QStringLiteral("anon_key")); }
    QString serviceRoleKey() const { return config(QStringLiteral("service_role_key")); }
    QString jwtSecret() const { return config(QStringLiteral("jwt_secret")); }
    // A value of the gateway's generated configuration.
    QString config(const QString& key) const { return m_config.value(key); }
    // All of it, as read from its file.
    QHash<QString, QString> configValues() const { return m_config; }
    PgCluster& cluster() { return *m_cluster; }
    // The gateway's data folder (stored objects and the like): its own, or its peer's.
    QString dataDir() const { return m_peer ? m_peer->dataDir() : m_dir.filePath(QStringLiteral("data")); }
    // The running gateway's process id (0 when it is not running).
    qint64 processId() const { return m_gateway.processId(); }
    // The running gateway's resident memory in bytes (-1 when it cannot be read).
    qint64 residentBytes() const;
    // A bound on the growth of the gateway's memory, given as it holds for the normal build. A gateway
    // built with AddressSanitizer (as this program then is) also keeps freed blocks in its quarantine
    // (256 MiB by default), red zones around every block and the shadow memory resident, so there the
    // bound measures the sanitizer: it is widened to three times `bytes` plus the quarantine. One built
    // with ThreadSanitizer keeps four bytes of shadow for every byte the program touched, besides the
    // memory of the accesses it remembers: eight times `bytes` plus the same.
    static constexpr qint64 growthBound(qint64 bytes) {
#if defined(__SANITIZE_ADDRESS__)
        return 3 * bytes + qint64(256) * 1024 * 1024;
#elif defined(__SANITIZE_THREAD__)
        return 8 * bytes + qint64(256) * 1024 * 1024;
#else
        return bytes;
#endif
    }
    // A time limit of a whole transfer, given as it holds for the normal build; a gateway built with
    // ThreadSanitizer checks every access it makes, and moves bulk data several times slower.
    static constexpr int timeBound(int ms) {
#if defined(__SANITIZE_THREAD__)
        return 4 * ms;
#else
        return ms;
#endif
    }
    // The realtime socket's address, joined with the anon key.
    QUrl realtimeUrl() const;

    static QString defaultBackendBinary();

    // The process environment with the variables the JavaScript conformance suites read:
    // TIVORN_GATEWAY_URL, TIVORN_ANON_KEY, TIVORN_SERVICE_ROLE_KEY, TIVORN_JWT_SECRET, TIVORN_DATA_DIR.
    QProcessEnvironment clientEnvironment() const;

    // Runs one statement as the superuser (no row-level security), with positional bind values.
    // False when it fails; error() then says why.
    bool exec(const QString& sql, const QVariantList& values = {});
    // The first column of the first row a superuser query answers; invalid when none or on failure.
    QVariant value(const QString& sql, const QVariantList& values = {});
    // Sets the server-controlled application-metadata role of the user with this e-mail. The
    // user's next token (sign-in or refresh) carries it.
    bool setAppRole(const QString& email, const QString& role);

private:
    bool fail(const QString& message);
    bool launch();

    QString m_binary;
    std::unique_ptr<PgCluster> m_ownCluster;
    PgCluster* m_cluster = nullptr;
    GatewayFixture* m_peer = nullptr;
    QTemporaryDir m_dir;
    QProcess m_gateway;
    QUrl m_url;
    QHash<QString, QString> m_config;
    QString m_error;
};
